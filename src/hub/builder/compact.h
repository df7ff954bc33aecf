// Compaction of long agent sessions: each conversation counts the text its
// agent session has carried in "<session file>.size"; once the count
// reaches the threshold, the next ask starts a fresh session with a recap
// of the conversation's last turns from its chat.json. "<session
// file>.screen" remembers the last screen note sent in the session, so an
// unchanged page is sent once. The Builder runs one build per conversation,
// so these files are read and written without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/json.h"
#include "hub/core/builds.h"

namespace tessary::builder {

inline constexpr int64_t kCompactChars = 200'000;

// The threshold for a value of CORVANE_COMPACT_CHARS: a positive whole
// number replaces kCompactChars, anything else keeps it.
int64_t compactThresholdOf(std::string_view env);
// The threshold of this run, read from the environment once.
int64_t compactThreshold();

struct Compacted {
  std::string session;  // the session to resume; empty: a new one starts
  std::string recap;    // the recap that leads the prompt; may be empty
};
// Called before each ask with the session id that the ask would resume.
Compacted sessionCompact(const std::string& sessionPath, const std::string& chatPath,
                         const std::string& session);

// Records the session's size after a build that kept a session: what the
// resumed session had (0 when the build went on in another one), plus
// `turnSize`, plus the build's own count.
void sessionGrew(const std::string& sessionPath, const std::string& resumed,
                 const core::Build& build, int64_t turnSize);

// The recap of the chat's last turns; empty when it has none.
std::string chatRecap(const std::string& chatPath);

// The screen note for the prompt, a one-line reminder when the session was
// given the same note already, or nothing. Nothing is written: keepScreen
// marks the note as given once the ask that carries it has started, so a
// refused ask leaves the page to be sent with the next one.
struct ScreenOnce {
  std::string text;
  std::string digest;  // of a note to keep; empty for a reminder or nothing
};
ScreenOnce screenOnce(const std::string& sessionPath, const std::string& session, const base::json& screen);
void keepScreen(const std::string& sessionPath, const ScreenOnce& screen);

}  // namespace tessary::builder
