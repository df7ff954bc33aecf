#include "hub/agents/signin.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "hub/agents/brain.h"
#include "hub/agents/editors.h"
#include "hub/agents/pipe_reader.h"
#include "hub/agents/run.h"

namespace tessary::agents {

namespace {

constexpr auto kStatusLimit = std::chrono::seconds(10);
constexpr int64_t kTrustMs = 2 * 60 * 1000;
constexpr auto kLoginLimit = std::chrono::minutes(10);
constexpr size_t kLineMax = 1 << 20;
constexpr size_t kErrorTail = 400;
// A sign-in page's code is a line of some tens of characters. Held below
// the pipe's atomic write size, a code goes into the login's input whole
// or not at all, so the write never waits under the sign-in's lock.
constexpr size_t kMostCodeBytes = 2048;
static_assert(kMostCodeBytes + 1 <= PIPE_BUF);

struct AuthEntry {
  std::string state;
  int64_t at = 0;
  bool pending = false;
  uint64_t from = 0;  // the number of the check the answer came from
};

struct AuthCache {
  std::mutex mu;
  std::map<std::string, AuthEntry> entries;
  // Checks are numbered as they begin: one that began before the answer
  // held (a background check that read "no" while a sign-in finished) is
  // older, even when it ends later, and is not kept over it.
  uint64_t begun = 0;
  int checking = 0;               // background checks not yet ended
  std::condition_variable ended;  // one did
};
// These three are never destroyed: a background check or a sign-in may
// still run while the process exits.
AuthCache& cache() {
  static auto* c = new AuthCache;
  return *c;
}

struct Callback {
  std::mutex mu;
  AuthChange fn;
};
Callback& callback() {
  static auto* c = new Callback;
  return *c;
}

// onAuthChange hands out a copy, so the function runs with no lock held here and may itself call
// OnAuthChange.
void notifyChange() {
  if (auto fn = onAuthChange()) fn();
}

const Signer* signerOf(const Brain& brain) { return dynamic_cast<const Signer*>(&brain); }

// The cache lock is held.
uint64_t beginCheck(AuthCache& c) { return ++c.begun; }

// The answer of check `from`, unless a later one's is held. The cache lock
// is held.
void keepAnswer(AuthCache& c, const std::string& exe, const std::string& state, uint64_t from) {
  AuthEntry& e = c.entries[exe];
  if (e.from > from) return;
  e = AuthEntry{state, base::nowMs(), false, from};
}

// Runs the status command and keeps its answer as of its start.
std::string checkAndKeep(const Signer& signer, const std::string& exe) {
  auto& c = cache();
  uint64_t from;
  {
    std::lock_guard lock(c.mu);
    from = beginCheck(c);
  }
  std::string answer = checkAuth(signer, exe);
  std::lock_guard lock(c.mu);
  keepAnswer(c, exe, answer, from);
  return answer;
}

// One sign-in in progress or finished.
class SignIn {
 public:
  std::mutex mu;
  SignInStatus st;                       // mu
  std::shared_ptr<base::Child> cmd;      // stdin written under mu
  std::condition_variable cv;            // mu: the command ended or was cancelled
  bool ended = false;                    // mu
  bool cancelled = false;                // mu
  // Atomic because the reader looks at it between polls without taking `mu`.
  std::atomic<bool> exited{false};       // tells the reader
  std::mutex outMu;
  std::string output;  // outMu

  SignInStatus state() {
    std::lock_guard lock(mu);
    return st;
  }
  // Only leaves a request: waitLogin wakes up and does the killing. The error is set while still
  // running, so a finished sign-in keeps its own result.
  void stop() {
    std::lock_guard lock(mu);
    if (st.Running) st.Error = "cancelled";
    cancelled = true;
    cv.notify_all();
  }
};

struct Current {
  std::mutex mu;
  std::shared_ptr<SignIn> signIn;
};
Current& current() {
  static auto* c = new Current;
  return *c;
}

// The current sign-in when it is the one `number` names (any, for 0).
std::shared_ptr<SignIn> currentIf(int64_t number) {
  auto& cur = current();
  std::lock_guard lock(cur.mu);
  if (!cur.signIn || number == 0) return cur.signIn;
  std::lock_guard own(cur.signIn->mu);
  return cur.signIn->st.Number == number ? cur.signIn : nullptr;
}

// Runs on the reader thread. Chunks can end in the middle of a line, so the rest waits in
// `pending` until its line feed comes; what is left at the end counts as a line too.
void readLogin(const std::shared_ptr<SignIn>& s, int fd) {
  static const RE2 kURL(R"((https://\S+))");
  std::string pending;
  auto takeLine = [&](std::string line) {
    {
      std::lock_guard lock(s->outMu);
      s->output += line + "\n";
    }
    std::string url;
    if (RE2::PartialMatch(line, kURL, &url)) {
      // A link inside a sentence brings its punctuation along: a match that ends in ")." loses
      // both characters.
      while (!url.empty() && (url.back() == '.' || url.back() == ',' || url.back() == ')')) {
        url.pop_back();
      }
      std::lock_guard lock(s->mu);
      // The first link stays; later ones in the output do not replace it.
      if (s->st.URL.empty()) s->st.URL = url;
    }
  };
  readUntilExit(fd, s->exited, [&](std::string_view chunk) {
    pending.append(chunk);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      takeLine(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // More than 1 MiB without a line feed is taken as a line, which keeps `pending` from growing
    // without bound.
    if (pending.size() > kLineMax) {
      takeLine(pending);
      pending.clear();
    }
  });
  if (!pending.empty()) takeLine(pending);
}

void waitLogin(const std::shared_ptr<SignIn>& s, const Signer& signer, std::string exe,
               std::string id, std::thread reader) {
  int code = -1;
  std::thread reaper([s, &code] {
    code = s->cmd->wait();
    std::lock_guard lock(s->mu);
    s->ended = true;
    s->cv.notify_all();
  });
  bool timedOut = false;
  bool stop = false;
  {
    std::unique_lock lock(s->mu);
    auto deadline = std::chrono::steady_clock::now() + kLoginLimit;
    if (!s->cv.wait_until(lock, deadline, [&] { return s->ended || s->cancelled; })) {
      timedOut = true;
    }
    stop = timedOut || (s->cancelled && !s->ended);
  }
  // Cancelled or out of time: the whole tree goes.
  if (stop) s->cmd->killTree();
  reaper.join();
  s->exited = true;
  reader.join();
  std::string answer = checkAndKeep(signer, exe);
  bool ok = code == 0 && answer != "no";
  std::string out;
  {
    std::lock_guard lock(s->outMu);
    out = s->output;
  }
  {
    std::lock_guard lock(s->mu);
    s->st.Running = false;
    s->st.Done = true;
    s->st.OK = ok;
    if (!ok && s->st.Error.empty()) {
      if (timedOut) {
        s->st.Error = "the sign-in timed out — press Sign in to try again";
      } else if (!base::trimSpace(out).empty()) {
        std::string tail = out.size() > kErrorTail ? out.substr(out.size() - kErrorTail) : out;
        s->st.Error = lastLine(tail);
      } else {
        s->st.Error = "the sign-in did not finish";
      }
    }
  }
  base::Logf("sign-in: %s login finished ok=%v", id, ok);
  notifyChange();
}

}  // namespace

// The exit code is ignored; only a JSON object with a boolean "loggedIn" decides. A missing field
// or the string "true" gives unknown, not "no".
std::string claudeAuthFrom(int, std::string_view out) {
  auto v = base::parseJSON(std::string(base::trimSpace(out)));
  if (!v || !v->is_object()) return "";
  auto it = v->find("loggedIn");
  if (it == v->end() || !it->is_boolean()) return "";
  return it->get<bool>() ? "yes" : "no";
}

// The search minds upper and lower case, so "Not logged in" does not match "Logged in". With a
// nonzero exit code, "Logged in" alone gives unknown.
std::string codexAuthFrom(int exitCode, std::string_view out) {
  // Signed in with an API key, Codex says "API key configured - <key>".
  if (exitCode == 0 && (out.find("Logged in") != std::string_view::npos ||
                        out.find("API key configured") != std::string_view::npos)) {
    return "yes";
  }
  if (out.find("Not logged in") != std::string_view::npos) return "no";
  return "";
}

base::ordered_json signInToJSON(const SignInStatus& s) {
  base::ordered_json j = base::ordered_json::object();
  j["agent"] = s.Agent;
  j["label"] = s.Label;
  if (s.Number != 0) j["number"] = s.Number;
  j["running"] = s.Running;
  if (!s.URL.empty()) j["url"] = s.URL;
  j["needs_code"] = s.NeedsCode;
  if (s.CodeSent) j["code_sent"] = true;
  j["done"] = s.Done;
  j["ok"] = s.OK;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

std::map<std::string, std::string> cleanEnvMap() {
  std::map<std::string, std::string> env;
  for (const auto& entry : cleanEnv()) {
    size_t eq = entry.find('=');
    // Splits at the first equals sign, so "A=b=c" becomes A with the value "b=c"; entries without
    // a name are dropped.
    if (eq != std::string::npos && eq > 0) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Blocks until the status command ends or its 10 seconds are up, so call it without the cache's
// lock. Failure to run and a timeout both give unknown, never "no".
std::string checkAuth(const Signer& signer, const std::string& exe) {
  base::RunOptions o;
  o.spawn.argv = {exe};
  for (auto& a : signer.StatusArgs()) o.spawn.argv.push_back(a);
  o.spawn.env = cleanEnvMap();
  o.spawn.pipeStdin = false;
  o.spawn.stderrTo = base::StderrTo::stdout_;
  o.timeout = kStatusLimit;
  o.keepHead = 64 << 10;
  o.drainAfterExit = std::chrono::milliseconds(500);
  auto r = base::runProcess(o);
  if (!r || r->timedOut) return "";
  return signer.AuthFrom(r->exitCode, r->output);
}

void storeAuth(const std::string& exe, const std::string& state) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  keepAnswer(c, exe, state, beginCheck(c));
}

void forgetAuth(const std::string& exe) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  // A check begun before the install does not bring its answer back.
  c.entries[exe] = AuthEntry{"", 0, false, beginCheck(c)};
}

std::string AuthState(const Brain& brain, const std::string& exe) {
  const Signer* signer = signerOf(brain);
  if (!signer || !found(exe)) return "";
  auto& c = cache();
  std::string held;
  uint64_t from;
  {
    std::lock_guard lock(c.mu);
    AuthEntry& e = c.entries[exe];
    held = e.state;
    if (e.pending || base::nowMs() - e.at <= kTrustMs) return held;
    e.pending = true;
    ++c.checking;
    from = beginCheck(c);
  }
  auto ended = [] {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    --c.checking;
    c.ended.notify_all();
  };
  try {
    std::thread([signer, exe, held, ended, from] {
      std::string now = checkAuth(*signer, exe);
      {
        auto& c = cache();
        std::lock_guard lock(c.mu);
        keepAnswer(c, exe, now, from);
        now = c.entries[exe].state;
      }
      if (now != held) notifyChange();
      ended();
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(c.mu);
      c.entries[exe].pending = false;
    }
    ended();
    base::Logf("sign-in: %s (the check waits for the next ask)", e.what());
  }
  return held;
}

namespace detail {
void waitForAuthChecks() {
  auto& c = cache();
  std::unique_lock lock(c.mu);
  c.ended.wait(lock, [&] { return c.checking == 0; });
}
}  // namespace detail

std::optional<base::Error> checkSignedIn(const Brain& brain, const std::string& exe) {
  const Signer* signer = signerOf(brain);
  if (!signer || !found(exe)) return std::nullopt;
  {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    // A fresh answer that lets work go ahead is trusted; an unknown one as
    // long as a "yes", or every build would ask again (and more than once).
    // A "no" is asked again, in case the person has signed in since.
    auto it = c.entries.find(exe);
    if (it != c.entries.end() && it->second.state != "no" && it->second.at > 0 &&
        base::nowMs() - it->second.at < kTrustMs) {
      return std::nullopt;
    }
  }
  std::string answer = checkAndKeep(*signer, exe);
  if (answer != "no") return std::nullopt;
  if (fromClaudeDesktop(exe)) {
    return base::Error(
        "Claude needs a one-time sign-in on this computer: open Vellumark Tessary and press Sign "
        "in");
  }
  return base::Error(brain.Label() +
                     " is not signed in on this computer — open Vellumark Tessary and press Sign in");
}

void OnAuthChange(AuthChange fn) {
  auto& c = callback();
  std::lock_guard lock(c.mu);
  c.fn = std::move(fn);
}

AuthChange onAuthChange() {
  auto& c = callback();
  std::lock_guard lock(c.mu);
  return c.fn;
}

base::Result<SignInStatus> StartSignIn(const Brain& brain, const std::string& exe) {
  const Signer* signer = signerOf(brain);
  if (!signer) {
    return base::fail(brain.Label() + " signs in from its own command line — run it once in a terminal");
  }
  if (!found(exe)) return base::fail(brain.Label() + " is not installed on this computer");
  auto& cur = current();
  std::lock_guard curLock(cur.mu);
  if (cur.signIn) {
    bool running;
    {
      std::lock_guard lock(cur.signIn->mu);
      running = cur.signIn->st.Running;
    }
    if (running) cur.signIn->stop();
  }
  base::SpawnOptions so;
  so.argv = {exe};
  for (auto& a : signer->LoginArgs()) so.argv.push_back(a);
  so.env = cleanEnvMap();
  so.pipeStdin = true;
  so.pipeStdout = true;
  so.stderrTo = base::StderrTo::stdout_;
  auto spawned = base::Child::spawn(so);
  if (!spawned) {
    return base::fail("could not start " + brain.Label() + ": " + spawned.error().message());
  }
  auto s = std::make_shared<SignIn>();
  s->cmd = std::make_shared<base::Child>(std::move(*spawned));
  // A login that does not read (hung, or not yet at its prompt) must not
  // hold a code's write, and with it the sign-in's lock, for good.
  if (int in = s->cmd->stdinFd(); in >= 0) {
    int flags = ::fcntl(in, F_GETFL);
    if (flags >= 0) (void)::fcntl(in, F_SETFL, flags | O_NONBLOCK);
  }
  s->st.Number = newTaskNumber();
  s->st.Agent = brain.ID();
  s->st.Label = brain.Label();
  s->st.Running = true;
  s->st.NeedsCode = signer->LoginNeedsCode();
  cur.signIn = s;
  base::Logf("sign-in: %s login started", brain.ID());
  int fd = s->cmd->stdoutFd();
  std::thread reader([s, fd] { readLogin(s, fd); });
  std::thread(waitLogin, s, std::cref(*signer), exe, brain.ID(), std::move(reader)).detach();
  return s->state();
}

base::Result<SignInStatus> SignInAgent(const std::string& id, const core::Config& cfg) {
  const Brain* brain = BrainByID(id);
  if (!brain) brain = PickBrain(cfg);
  return StartSignIn(*brain, brain->Binary(cfg));
}

SignInStatus SignInState() {
  std::shared_ptr<SignIn> s;
  {
    auto& cur = current();
    std::lock_guard lock(cur.mu);
    s = cur.signIn;
  }
  return s ? s->state() : SignInStatus{};
}

base::Status SignInCode(const std::string& code, int64_t number) {
  std::string trimmed(base::trimSpace(code));
  if (trimmed.empty()) return base::fail("paste the code the sign-in page showed");
  if (trimmed.size() > kMostCodeBytes) {
    return base::fail("that is too long for a sign-in code: paste the code the sign-in page showed");
  }
  std::shared_ptr<SignIn> s = currentIf(number);
  if (!s) return base::fail("no sign-in is waiting for a code");
  std::lock_guard lock(s->mu);
  if (!s->st.Running || !s->st.NeedsCode) return base::fail("no sign-in is waiting for a code");
  std::string line = trimmed + "\n";
  ssize_t n;
  do {
    n = ::write(s->cmd->stdinFd(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return base::fail("the sign-in is not taking a code right now — wait a moment and send it again");
  }
  if (n < 0) return base::fail(base::Error::fromErrno("write", "the sign-in's input", errno));
  s->st.CodeSent = true;
  return {};
}

void CancelSignIn(int64_t number) {
  if (auto s = currentIf(number)) s->stop();
}

int64_t newTaskNumber() {
  static std::mutex mu;
  static int64_t last = 0;
  std::lock_guard lock(mu);
  // The clock's milliseconds, so that a page left from before a restart
  // names none of this run's.
  last = std::max(last + 1, base::nowMs());
  return last;
}

std::string lastLine(std::string_view text) {
  auto lines = base::split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line(base::trimSpace(*it));
    // The answer may follow the prompt on the same line: "Paste code here > Login failed" gives
    // "Login failed". A bare prompt becomes empty, and the line above it is tried.
    if (line.starts_with("Paste code")) {
      if (size_t gt = line.find('>'); gt != std::string::npos) {
        line = std::string(base::trimSpace(std::string_view(line).substr(gt + 1)));
      }
    }
    if (!line.empty()) return line;
  }
  return std::string(text);
}

}  // namespace tessary::agents
