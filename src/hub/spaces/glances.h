// What an app says on its card without being opened: the "_glance" value of
// its key-value data, read with its "_flow" declarations through a cache
// keyed by the data file's size and modification time, and the desk op
// `glances` that hands the desk the glances, the unread inbox replies and
// the flows of a list of apps. The cache is process-wide under a lock of its
// own, held only to look up or store an entry; any request thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/spaces/flows.h"

namespace tessary::spaces {

inline constexpr size_t kGlancesBody = 100'000;
inline constexpr size_t kGlancesMaxApps = 500;
inline constexpr size_t kGlanceTextMax = 60;
inline constexpr size_t kGlanceDueMax = 200;

struct Glance {
  std::string text;
  bool attention = false;
  std::vector<double> due;  // ms since 1970
  std::string dueText;      // "{n}" stands for how many are due

  // {text, attention (when true), due (when any), dueText (when set)}.
  base::ordered_json toJSON() const;
};

// A glance from a "_glance" value (an object, or a text holding one); none
// when it does not fit or says nothing.
std::optional<Glance> parseGlance(const base::json& value);

// Shared between callers and only read.
struct GlanceRead {
  std::shared_ptr<const Glance> glance;
  std::shared_ptr<const DeclaredFlows> flows;
};
// The app's glance and declared flows; none and none without data/kv.json.
// An unchanged file costs one stat. Takes the glance cache lock.
GlanceRead glanceOf(apphost::Desk& d, const apphost::App& app);

// POST /api/apps/glances {"IDs":[...]}.
base::Response glancesAPI(apphost::Desk& d, const base::Request& r);

// What the glances need of the app inboxes, filled in at start-up. Unset:
// no app has unread replies.
struct GlanceNeighbours {
  // Replies in the app's inbox newer than its seen mark; 0 without an inbox.
  std::function<int64_t(const std::string& appID)> unread;
};
void setGlanceNeighbours(GlanceNeighbours n);
// The app's unread inbox replies through the neighbours; 0 while unset.
int64_t unreadReplies(const std::string& appID);

namespace detail {
// How many times a data file was read for a glance (tests).
size_t glanceFileReads();
}  // namespace detail

}  // namespace tessary::spaces
