// Website spaces: a new website app from a kind of site and a look, with a
// space of its own and its planned pages; an own app made a website; and
// the desk's website-space ops "kit", "map", "new" and "make".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/sites/hosting.h"

namespace tessary::sites {

inline constexpr size_t kSiteNameRunes = 40;
inline constexpr const char* kSiteIcon = "🌐";
inline constexpr const char* kNewAppIcon = "🧩";

struct NewSite {
  std::string space, app;
};
// `begun`, when given, is filled once the app and its space are there, so a
// planning error that leaves them can be gone on with: given filled, the
// site is planned in them instead of in a new app and space.
[[nodiscard]] base::Result<NewSite> newSite(apphost::Desk& desk, const std::string& name, const std::string& kind,
                                            const std::string& look, NewSite* begun = nullptr);
[[nodiscard]] base::Status markSite(const std::string& dir, const std::string& icon, const std::string& label);
// Takes the site spaces' lock (the look and the make are one step).
[[nodiscard]] base::Result<std::string> siteSpace(apphost::Desk& desk, const std::string& appID,
                                                  const std::string& name, const std::string& icon);
std::string siteSpaceOf(const std::string& appID);
// The answer of "kit", "map", "new" or "make"; none for any other op.
std::optional<base::json> siteSpaceOp(apphost::Desk& desk, const SiteSpaceAsk& ask);

namespace detail {
// Tests: called as a new site reaches a step ("plan": its app and space are
// there, its pages not yet planned) and as an app's site space is looked
// for ("space-wait": before the look; "space": none was there, one is about
// to be made).
void setNewSiteStep(std::function<void(std::string_view step)> step);
}  // namespace detail

}  // namespace tessary::sites
