// Desktop notifications: the one replaceable notifier, the switch in the
// desk preferences that turns them all off, the limit of one a minute per
// app, and the desk's language for texts meant for the person. Any thread
// may call these; the notifier's choice and the per-key times are guarded
// by locks of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::apphost {

using Notifier = std::function<base::Status(const std::string& title, const std::string& body)>;

// Shows one notification now, through the notifier chosen at the first
// call: the desktop's, or with VELLUMARK_NOTIFY_LOG set, one line appended
// to that file. A caller that honours the switch asks notifyOn first.
[[nodiscard]] base::Status notify(const std::string& title, const std::string& body);

// Replaces the notifier for the rest of the process (tests); an empty one
// goes back to the choice by the environment.
void setNotifier(Notifier n);

// The desktop's notifier: the title clipped to 120 characters and the body
// to 300. Without a desktop session the first call logs why once, and this
// and every later call drop the notification without an error.
[[nodiscard]] base::Status desktopNotify(const std::string& title, const std::string& body);

// The notifier that appends "<title>\t<body>\n" (clipped to 120 and 300) to
// `path`, made with mode 0600 when missing.
Notifier notifyLog(std::string path);

// Line feeds as blanks, trimmed, then at most n characters, the last one
// "…" when the text was longer.
std::string clip(std::string_view text, size_t n);

// False exactly when desk_prefs.json holds "notify_off": true. Read afresh.
bool notifyOn();
// The desk preferences' "lang" text, or empty. Read afresh.
std::string deskLang();
// "1 new reply" / "%d new replies" in the desk's language (English when it
// has no row).
std::string newRepliesText(int64_t n);

// A notification on behalf of one app: nothing (and no error) while
// notifications are off; at most one a minute per key, else the error
// "one notification a minute per app". The key is the app's id, or
// "replies:<id>" for its new-replies notices.
[[nodiscard]] base::Status notifyApp(const std::string& key, const std::string& title,
                                     const std::string& body);

}  // namespace tessary::apphost
