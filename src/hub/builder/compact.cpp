/*
 * Keeps a long AI session from growing without end: an ask either resumes its session or starts a
 * new one led by a recap of the chat's last turns. sessionCompact decides from the count in
 * ".size", which sessionGrew raises after a build, so the decision rests on what earlier builds
 * recorded. screenOnce and keepScreen split the screen note the same way, one reading ".screen"
 * before the ask and the other writing it afterwards.
 */
#include "hub/builder/compact.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/text.h"
#include "hub/builder/chat.h"

namespace tessary::builder {
namespace {

constexpr size_t kRecapLines = 10;
// Checked before a turn is added, so the recap may pass it by one turn: with lines of 2,005 bytes,
// five make 10,025 and a sixth still goes in, then 12,030 stops the seventh.
constexpr size_t kRecapBytes = 11'999;
constexpr size_t kLineBytes = 2000;
constexpr const char* kRecapLead =
    "(From Tessary: this conversation had grown long, so it continues in a new session to save "
    "tokens. You no longer have its earlier turns or what your tools returned then; look again "
    "when you need a detail. Its last turns, in short:)\n\n";
constexpr const char* kRecapEnd = "\n\n(End of the earlier conversation.)\n\n";
constexpr const char* kSameScreen =
    "\n\n(The app's page shows what it showed at the person's last question in this "
    "conversation.)";

// A missing or unreadable count is 0, so such a session passes for a short one and is resumed.
int64_t recordedSize(const std::string& sessionPath) {
  auto text = base::readFile(sessionPath + ".size");
  int64_t n = 0;
  if (!text || !base::parseInt(base::trimSpace(*text), n)) return 0;
  return n;
}

// The first 8 bytes of the note's SHA-256, in hex.
std::string digestOf(std::string_view note) { return base::sha256Hex(note).substr(0, 16); }

}  // namespace

// "0", "-5", "+5" and "abc" all give 200,000; "5000" gives 5,000.
int64_t compactThresholdOf(std::string_view env) {
  int64_t n = 0;
  if (!base::parseInt(env, n) || n <= 0 || env.starts_with("+")) return kCompactChars;
  return n;
}

int64_t compactThreshold() {
  static const int64_t threshold = compactThresholdOf(base::envOr("CORVANE_COMPACT_CHARS"));
  return threshold;
}

Compacted sessionCompact(const std::string& sessionPath, const std::string& chatPath,
                         const std::string& session) {
  if (session.empty()) return {};
  if (recordedSize(sessionPath) < compactThreshold()) return {session, ""};
  // The size stays until the new session is kept (sessionGrew then counts
  // it from 0): a build that ends before that, killed or failed at its
  // start, leaves the long session named and still counted as long, so the
  // next ask compacts again instead of resuming it.
  std::error_code ec;
  // Left in place, the old digest could later match in the new session, which would be told the
  // page is unchanged without ever having been given it.
  std::filesystem::remove(sessionPath + ".screen", ec);
  base::Logf("desk: a long conversation starts a new AI session with its last turns (%s)", sessionPath);
  return {"", chatRecap(chatPath)};
}

void sessionGrew(const std::string& sessionPath, const std::string& resumed,
                 const core::Build& build, int64_t turnSize) {
  std::string kept = build.KeptSession();
  if (kept.empty()) return;
  // Resuming at 150,000 with a turn of 20,000 and 40,000 seen records 210,000, so at the default
  // threshold the next ask compacts.
  int64_t before = !resumed.empty() && kept == resumed ? recordedSize(sessionPath) : 0;
  (void)base::writeFileAtomic(sessionPath + ".size", std::to_string(before + turnSize + build.Seen()), 0600);
}

std::string chatRecap(const std::string& chatPath) {
  base::json chat;
  if (!base::readJSONFile(chatPath, chat) || !chat.is_array()) return "";
  std::vector<std::string> lines;
  size_t bytes = 0;
  // Newest first, so the limits drop the oldest turns; the reverse below restores reading order.
  for (auto it = chat.rbegin(); it != chat.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    auto text = it->find("text");
    if (role == it->end() || !role->is_string() || text == it->end() || !text->is_string()) continue;
    std::string speaker;
    if (*role == "user") speaker = "The person";
    else if (*role == "ai") speaker = "You";
    else continue;
    std::string said = base::clipText(text->get<std::string>(), kLineBytes);
    if (said.empty()) continue;
    if (lines.size() >= kRecapLines || bytes > kRecapBytes) break;
    lines.push_back(speaker + ": " + said);
    bytes += lines.back().size();
  }
  if (lines.empty()) return "";
  std::reverse(lines.begin(), lines.end());
  return kRecapLead + base::join(lines, "\n\n") + kRecapEnd;
}

ScreenOnce screenOnce(const std::string& sessionPath, const std::string& session, const base::json& screen) {
  auto n = chatNeighbours();
  std::string note = n.screenNote ? n.screenNote(screen) : "";
  if (note.empty()) return {};
  std::string digest = digestOf(note);
  // A new session gets the whole note even when the digest matches.
  if (!session.empty()) {
    if (auto old = base::readFile(sessionPath + ".screen"); old && base::trimSpace(*old) == digest) {
      return {kSameScreen, ""};
    }
  }
  return {std::move(note), std::move(digest)};
}

void keepScreen(const std::string& sessionPath, const ScreenOnce& screen) {
  if (screen.digest.empty()) return;
  (void)base::makeDirs(std::filesystem::path(sessionPath).parent_path().string(), 0755);
  (void)base::writeFileAtomic(sessionPath + ".screen", screen.digest, 0600);
}

}  // namespace tessary::builder
