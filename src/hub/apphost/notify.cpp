/*
 * Delivers desktop notifications and decides whether one may go out. An app's notice enters
 * through notifyApp, which asks the preferences switch, then the per-key minute limit, and only
 * then calls notify; a direct call to notify skips both gates. notify runs whichever notifier
 * current holds: the desktop's, the log file's or one set by setNotifier. Preferences are read
 * from disk at each call, so a change takes effect without a restart.
 */
#include "hub/apphost/notify.h"

#include <fcntl.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/dirs.h"
#include "platform/notify.h"

namespace tessary::apphost {
namespace {

constexpr size_t kTitleChars = 120;
constexpr size_t kBodyChars = 300;
constexpr int64_t kAppMinuteMs = 60'000;
constexpr const char* kAppName = "Vellumark Tessary";

struct Chosen {
  std::mutex mu;
  std::optional<Notifier> notifier;  // empty until the first call
};

Chosen& chosen() {
  static Chosen c;
  return c;
}

// Gives a copy, so the lock is released before the notifier runs: a slow one does not hold up
// other threads, and a replacement cannot destroy it in mid-call.
Notifier current() {
  auto& c = chosen();
  std::lock_guard lock(c.mu);
  if (!c.notifier) {
    std::string log = base::envOr("VELLUMARK_NOTIFY_LOG");
    c.notifier = log.empty() ? Notifier(desktopNotify) : notifyLog(log);
  }
  return *c.notifier;
}

// The top-level object of desk_prefs.json; none when it is missing or
// unreadable.
std::optional<base::json> deskPrefs() {
  base::json prefs;
  if (!base::readJSONFile(core::DataDir() + "/desk_prefs.json", prefs) || !prefs.is_object()) {
    return std::nullopt;
  }
  return prefs;
}

struct Replies {
  const char* lang;
  const char* one;
  const char* several;
};
// The first row is the fallback for an unknown or empty language. Each plural text is a format
// pattern and must keep its one %d.
constexpr Replies kNewReplies[] = {
    {"en", "1 new reply", "%d new replies"},
    {"zh", "1 条新回复", "%d 条新回复"},
    {"zh-hant", "1 則新回覆", "%d 則新回覆"},
    {"es", "1 respuesta nueva", "%d respuestas nuevas"},
    {"pt", "1 resposta nova", "%d respostas novas"},
};

struct AppTimes {
  std::mutex mu;
  std::map<std::string, int64_t> last;  // key -> ms of the last attempt
};

AppTimes& appTimes() {
  static AppTimes t;
  return t;
}

}  // namespace

base::Status notify(const std::string& title, const std::string& body) {
  return current()(title, body);
}

void setNotifier(Notifier n) {
  auto& c = chosen();
  std::lock_guard lock(c.mu);
  // Emptying the optional makes the next current() read the environment again.
  c.notifier = n ? std::optional<Notifier>(std::move(n)) : std::nullopt;
}

base::Status desktopNotify(const std::string& title, const std::string& body) {
  auto shown =
      platform::showNotification(kAppName, clip(title, kTitleChars), clip(body, kBodyChars));
  switch (shown.outcome) {
    case platform::NotifyOutcome::shown:
      return {};
    case platform::NotifyOutcome::unavailable: {
      static std::once_flag told;
      std::call_once(told, [&] {
        base::Logf("notify: desktop notifications are not shown on this computer (%s)",
                   shown.error);
      });
      return {};
    }
    case platform::NotifyOutcome::failed:
      break;
  }
  return base::fail(shown.error);
}

Notifier notifyLog(std::string path) {
  return
      [path = std::move(path)](const std::string& title, const std::string& body) -> base::Status {
        // clip turns line feeds into blanks, so the one added at the end is the record's only one.
        std::string line = clip(title, kTitleChars) + "\t" + clip(body, kBodyChars) + "\n";
        return base::appendRecord(path, line, 0600);
      };
}

// Counts characters, not bytes, so a multi-byte character is never split. With n = 5, "abcdefg"
// keeps four characters and becomes "abcd…".
std::string clip(std::string_view text, size_t n) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::string_view s = base::trimSpace(flat);
  if (base::utf8::runeCount(s) <= n) return std::string(s);
  std::string out;
  size_t pos = 0;
  // Written as kept + 1 < n because n - 1 would wrap around when n is 0.
  for (size_t kept = 0; kept + 1 < n && pos < s.size(); ++kept) {
    pos += base::utf8::decode(s, pos).size;
  }
  out.assign(s.substr(0, pos));
  out += "…";
  return out;
}

bool notifyOn() {
  auto prefs = deskPrefs();
  if (!prefs) return true;
  auto it = prefs->find("notify_off");
  // A value of another type, such as the text "true", leaves notifications on.
  return it == prefs->end() || !(it->is_boolean() && it->get<bool>());
}

std::string deskLang() {
  auto prefs = deskPrefs();
  if (!prefs) return "";
  auto it = prefs->find("lang");
  return it != prefs->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string newRepliesText(int64_t n) {
  std::string lang = deskLang();
  const Replies* row = &kNewReplies[0];
  for (const auto& r : kNewReplies) {
    if (lang == r.lang) row = &r;
  }
  // Only exactly 1 takes the singular; 0 gives "0 new replies".
  return n == 1 ? row->one : base::format(row->several, n);
}

base::Status notifyApp(const std::string& key, const std::string& title, const std::string& body) {
  if (!notifyOn()) return {};
  {
    auto& t = appTimes();
    std::lock_guard lock(t.mu);
    int64_t now = base::nowMs();
    auto it = t.last.find(key);
    // After an attempt at 100,000 ms, one at 159,999 is refused and one at 160,000 goes through. A
    // refused attempt does not move the stored time, so repeated tries cannot extend the wait.
    if (it != t.last.end() && now - it->second < kAppMinuteMs) {
      return base::fail("one notification a minute per app");
    }
    // Stored before the attempt: a failed one counts too.
    t.last[key] = now;
  }
  if (auto st = notify(title, body); !st) {
    base::Logf("notify: %s: %v", key, st.error());
    return st;
  }
  return {};
}

}  // namespace tessary::apphost
