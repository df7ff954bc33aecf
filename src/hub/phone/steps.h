// Named steps of the phone's longer changes to an app (a bring laid out
// beside its folder, a bundle's files listed), where tests hold a thread to
// place another writer between two steps. Any thread may call.
#pragma once

#include <functional>
#include <string_view>

namespace tessary::phone {

// Calls the hook tests set, if any.
void phoneStep(std::string_view step);

namespace detail {
// "laid": bringFromPhone has the app laid out, before it is swapped in.
// "listed": bundleFor has listed the app's files, before it reads them.
// "replies read": the inbox op has read the replies it answers with, before
// a fetch moves the seen mark.
// "replies fetched": the inbox loop has fetched an inbox, before it tells of
// the new replies.
// Empty: none.
void setStepHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace tessary::phone
