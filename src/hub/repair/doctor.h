// "Fix Tessary", the repair assistant's AI conversation: each ask is the
// Builder's one side build, opened with the health check's findings,
// carrying the person's notes and acting only through the repair tools.
// The conversation goes on across asks through desk-doctor/session and is
// compacted when it grows long; its chat is desk-doctor/chat.json. The
// request thread runs the whole ask and streams until the build ends.
#pragma once

#include <cstddef>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/apphost/desk.h"

namespace tessary::repair {

inline constexpr size_t kDoctorBodyLimit = 45'139'242;

// The standing instructions of every ask (the person's notes follow).
extern const char* const kDoctorBrief;

// The "answer is ready" text in the desk language; empty for a language
// without one (the notification's own default then).
std::string doctorReadyText(const std::string& lang);

// The ask's prompt: the carried recap, the findings, the page sentence for
// a known page, the person's words and the attachments' paragraph.
std::string doctorPrompt(const std::string& recap, const std::string& findings, const std::string& page,
                         const std::string& words, const std::string& attachedNote);

// The desk op "doctor".
base::Response doctorAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::repair
