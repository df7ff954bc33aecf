/*
 * Downloads an agent vendor's install script, runs it, and keeps its latest output and its outcome
 * for callers to poll. StartInstall publishes one InstallJob in a process-wide slot and starts a
 * detached thread, which fetches the script to a temporary file, runs it, looks for the agent's
 * binary and records the end. InstallState and CancelInstall copy the shared pointer from the slot
 * and then work on the job alone. The slot's mutex may be held while a job's mutex is taken, so
 * code holding a job's mutex must not reach for the slot.
 */
#include "hub/agents/agent_install.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/brain.h"
#include "hub/agents/pipe_reader.h"
#include "hub/agents/signin.h"
#include "hub/core/dirs.h"
#include "hub/core/version.h"

namespace tessary::agents {

namespace {

// Under test only: scheme, host and port that replace the vendors'.
constexpr const char* kTestBaseVar = "TESSARY_AGENT_INSTALL_BASE";
constexpr size_t kMaxScript = 2'097'152;
constexpr auto kFetchLimit = std::chrono::seconds(60);
constexpr auto kInstallLimit = std::chrono::minutes(15);
constexpr size_t kKeepLines = 6;
constexpr size_t kLineBytes = 300;
// Bounds the memory held for output that contains no line break.
constexpr size_t kPieceMax = 1 << 20;

InstallScript vendorScript(const char* base, const char* path, std::vector<std::string> hosts) {
  InstallScript s;
  std::string origin = base;
  // The replacement origin brings its own host list, since hopAllowed would otherwise refuse it.
  // Trailing slashes go because path begins with one.
  if (core::underTest()) {
    if (auto over = base::getEnv(kTestBaseVar); over && !over->empty()) {
      origin = *over;
      while (origin.ends_with("/")) origin.pop_back();
      auto parts = base::parseURL(origin);
      hosts = {parts ? parts->scheme + "://" + parts->host : origin};
    }
  }
  s.url = origin + path;
  s.command = {"bash"};
  s.hosts = std::move(hosts);
  return s;
}

// A hop is allowed when it is HTTPS on one of the listed hosts; under the
// test override a listed entry may name its own scheme ("http://host").
base::Status hopAllowed(const std::string& url, const std::vector<std::string>& hosts) {
  auto parts = base::parseURL(url);
  // An address with a user part is refused even when its host is listed.
  if (parts && !parts->hasUser) {
    for (const auto& h : hosts) {
      if (h.find("://") != std::string::npos) {
        if (parts->scheme + "://" + parts->host == h) return {};
      } else if (parts->scheme == "https" && parts->host == h && parts->port == 443) {
        return {};
      }
    }
  }
  return base::fail(base::format("%s is not one of the vendor's download addresses", url));
}

// Shared by the install thread and the callers that poll or cancel. The shared pointer keeps it
// alive for the detached thread, even after the slot has moved on to a newer job.
class InstallJob {
 public:
  std::mutex mu;
  InstallStatus st;  // mu
  std::stop_source cancel;
  // A cancel and the time limit both stop the job through the same stop source; this flag tells a
  // caller's cancel from the timer.
  std::atomic<bool> cancelled{false};

  void line(std::string_view piece) {
    std::string l(base::trimSpace(stripANSI(piece)));
    if (l.empty()) return;
    if (l.size() > kLineBytes) {
      // Moves back to the start of a character so the cut leaves none half done. If a three-byte
      // character begins at byte 299, byte 300 is a continuation byte, and the line is cut to 299
      // bytes.
      size_t cut = kLineBytes;
      while (cut > 0 && (static_cast<unsigned char>(l[cut]) & 0xC0) == 0x80) --cut;
      l.resize(cut);
    }
    std::lock_guard lock(mu);
    st.Lines.push_back(std::move(l));
    if (st.Lines.size() > kKeepLines) st.Lines.erase(st.Lines.begin());
  }

  // Sets the whole result under one lock, so a poll never sees Done without its outcome.
  void finish(bool ok, const std::string& path, const std::string& error) {
    std::string id;
    {
      std::lock_guard lock(mu);
      st.Running = false;
      st.Done = true;
      st.OK = ok;
      st.Binary = path;
      if (!ok) st.Error = error;
      id = st.Agent;
    }
    base::Logf("install: %s finished ok=%v %s", id, ok, ok ? "" : error);
    // Called after the lock is released, because the callback may ask for the install state, which
    // takes mu again.
    if (auto fn = onAuthChange()) fn();
  }

  InstallStatus state() {
    std::lock_guard lock(mu);
    return st;
  }

  std::string newestLine() {
    std::lock_guard lock(mu);
    return st.Lines.empty() ? "" : st.Lines.back();
  }
};

// The mutex guards only the pointer; the status inside the job has its own. A finished job stays
// here until the next start, so its result can still be read.
struct CurrentInstall {
  std::mutex mu;
  std::shared_ptr<InstallJob> job;
};
CurrentInstall& currentInstall() {
  static CurrentInstall c;
  return c;
}

// Returns the path of a temporary file that the caller must delete. On failure no file is left
// behind.
base::Result<std::string> fetchScript(std::stop_token stop, const InstallScript& script) {
  base::HttpRequest req;
  req.url = script.url;
  req.headers = {{"User-Agent", std::string("vellumark-tessary/") + core::kVersion}};
  req.timeout = kFetchLimit;
  req.maxBytes = kMaxScript + 1;
  req.stop = stop;
  req.checkURL = [&](const std::string& hop) { return hopAllowed(hop, script.hosts); };
  auto r = base::httpRequest(req);
  if (!r) {
    if (r.error().kind() == base::ErrorKind::tooLarge) {
      return base::fail("the installer is larger than expected — not run");
    }
    return base::fail("could not download the installer: " + r.error().message());
  }
  if (r->status != 200) {
    return base::fail(base::format("could not download the installer: %s answered %s", script.url,
                                   base::statusLine(r->status)));
  }
  // The request allows one byte more than the limit, so this test and the tooLarge error above end
  // in the same message.
  if (r->body.size() > kMaxScript) return base::fail("the installer is larger than expected — not run");
  // A network's sign-in or error page can come with status 200, and bash must not be given HTML.
  // The start is trimmed and lower-cased so that blanks and letter case do not hide it.
  std::string head = base::toLowerASCII(base::trimSpace(std::string_view(r->body).substr(0, 200)));
  if (head.starts_with("<!doctype") || head.starts_with("<html")) {
    return base::fail(
        "the installer download returned a web page instead of a script — check the network and "
        "try again");
  }
  std::string ext;
  std::string_view u = script.url;
  size_t slash = u.find_last_of("/\\");
  size_t dot = u.rfind('.');
  // A dot counts only after the last slash: "/install.sh" gives ".sh", while a dot in the host
  // name alone gives no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = std::string(u.substr(dot));
  }
  std::string tmpl = base::tempDir() + "/vellumark-install-XXXXXX" + ext;
  // mkstemps replaces the X's in tmpl itself, so from here on tmpl is the real path. It must be
  // told the length of the ending to find them. The file needs no execute permission, as it is
  // passed to the command as an argument.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
  if (fd < 0) return base::fail(base::Error::fromErrno("open", tmpl, errno));
  auto written = base::sys::writeAll(fd, r->body, tmpl);
  int closed = ::close(fd);
  // Saved at once, because the unlink below may change errno.
  int closeErr = errno;
  if (!written || closed != 0) {
    ::unlink(tmpl.c_str());
    return base::fail(!written ? written.error() : base::Error::fromErrno("close", tmpl, closeErr));
  }
  base::Logf("install: the installer from %s has SHA-256 %s", r->finalUrl.empty() ? script.url : r->finalUrl,
             base::sha256Hex(r->body));
  return tmpl;
}

// Runs on its own detached thread, so the job and the config are held by value. brain and inst are
// plain pointers and must outlive the thread.
void runInstall(std::shared_ptr<InstallJob> job, const Brain* brain, const Installer* inst,
                core::Config cfg) {
  InstallScript script = inst->Script();
  base::Logf("install: %s from %s", brain->ID(), script.url);
  job->line("Downloading the installer from " + script.url);
  auto deadline = std::chrono::steady_clock::now() + kInstallLimit;
  // The 15-minute limit ends the context like a cancel does.
  std::stop_source& stop = job->cancel;
  std::atomic<bool> timedOut{false};
  // The wait's condition is always false, so it ends only at the deadline or when the timer itself
  // is told to stop. Leaving the function early does the latter through the jthread destructor, so
  // a failed download does not sit out the 15 minutes.
  std::jthread timer([&stop, &timedOut, deadline](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_until(lock, own, deadline, [] { return false; }) && !own.stop_requested()) {
      timedOut = true;
      stop.request_stop();
    }
  });
  auto path = fetchScript(stop.get_token(), script);
  if (!path) {
    job->finish(false, "", path.error().message());
    return;
  }
  struct Outcome {
    bool ok = false;
    std::string path, error;
  };
  // Wrapped in a lambda so that each early return still passes through the single unlink and
  // finish after it.
  Outcome out = [&]() -> Outcome {
  base::SpawnOptions so;
  so.argv = script.command;
  so.argv.push_back(*path);
  so.cwd = base::userHomeDir();
  auto env = cleanEnvMap();
  // The script's own settings are laid over the cleaned environment and win. An entry splits at
  // its first "=", so a value may contain more of them; an entry without one is skipped.
  for (const auto& e : script.env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  so.env = std::move(env);
  so.pipeStdin = false;
  so.pipeStdout = true;
  // Errors share the output pipe, so they too can become the newest line that a failure message
  // quotes.
  so.stderrTo = base::StderrTo::stdout_;
  auto spawned = base::Child::spawn(so);
  if (!spawned) return {false, "", "could not run the installer: " + spawned.error().message()};
  auto child = std::make_shared<base::Child>(std::move(*spawned));
  // If the stop came while the child was being started, the callback runs at once in this
  // constructor, so a cancel in that gap is not lost.
  std::stop_callback kill(stop.get_token(), [child] { child->killTree(); });
  int fd = child->stdoutFd();
  std::atomic<bool> exited{false};
  std::thread reader([job, fd, &exited] {
    std::string rest;
    readUntilExit(fd, exited, [&](std::string_view chunk) {
      rest.append(chunk);
      // The same string is read and refilled: whole pieces go to the job, and the unfinished end
      // stays for the next chunk.
      for (const auto& piece : scanLinesOrCR(rest, rest)) job->line(piece);
      if (rest.size() > kPieceMax) {
        job->line(rest);
        rest.clear();
      }
    });
    if (!rest.empty()) job->line(rest);
  });
  int code = child->wait();
  // Set only after wait has returned and before the join, since the reader watches this flag. The
  // join must come before the lambda returns, because the reader refers to the local flag.
  exited = true;
  reader.join();
  timer.request_stop();

  // Checked before the exit code, as a child killed by the timer would otherwise be reported as a
  // failed installer.
  if (timedOut) return {false, "", "the install took too long and was stopped"};
  // A cancel that comes too late to stop a successful script is ignored, and the normal result is
  // reported.
  if (job->cancelled && code != 0) return {false, "", "cancelled"};
  std::string bin = brain->Binary(cfg);
  // The binary decides success, not the exit code: a script that ends with an error after putting
  // the agent in place still counts as installed.
  if (found(bin)) {
    std::string full = bin;
    if (auto looked = base::lookPath(bin, base::envOr("PATH"))) full = *looked;
    forgetAuth(full);
    return {true, full, ""};
  }
  if (code != 0) {
    std::string last = job->newestLine();
    return {false, "", "the installer failed" + (last.empty() ? "" : ": " + last)};
  }
  return {false, "", "the installer finished but " + brain->Label() + " is still not found"};
  }();
  // The script goes before the end is reported.
  ::unlink(path->c_str());
  job->finish(out.ok, out.path, out.error);
}

}  // namespace

InstallScript claudeInstallScript() {
  return vendorScript("https://claude.ai", "/install.sh", {"claude.ai", "downloads.claude.ai"});
}

InstallScript codexInstallScript() {
  InstallScript s = vendorScript("https://github.com", "/openai/codex/releases/latest/download/install.sh",
                                 {"github.com", "objects.githubusercontent.com",
                                  "release-assets.githubusercontent.com"});
  // Must keep the NAME=value form, or runInstall skips it.
  s.env = {"CODEX_NON_INTERACTIVE=1"};
  return s;
}

// Empty texts, empty lists and a zero number are left out; the three state flags are written in
// every case.
base::ordered_json installToJSON(const InstallStatus& s) {
  base::ordered_json j = base::ordered_json::object();
  j["agent"] = s.Agent;
  j["label"] = s.Label;
  if (s.Number != 0) j["number"] = s.Number;
  j["running"] = s.Running;
  j["done"] = s.Done;
  j["ok"] = s.OK;
  if (!s.Binary.empty()) j["binary"] = s.Binary;
  if (!s.Lines.empty()) j["lines"] = s.Lines;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

base::Result<InstallStatus> StartInstall(const std::string& id, const core::Config& cfg) {
  const Brain* brain = BrainByID(id);
  if (!brain) return base::fail("no such agent: " + id);
  const auto* inst = dynamic_cast<const Installer*>(brain);
  if (!inst) return base::fail(brain->Label() + " is installed from its own website");
  auto& cur = currentInstall();
  // Held from the running check until the new job is in the slot, so two calls at once cannot both
  // start an install.
  std::lock_guard lock(cur.mu);
  if (cur.job && cur.job->state().Running) return base::fail("an install is already running");
  auto job = std::make_shared<InstallJob>();
  job->st.Number = newTaskNumber();
  job->st.Agent = brain->ID();
  job->st.Label = brain->Label();
  job->st.Running = true;
  cur.job = job;
  // Copied before the thread starts, so the caller gets the job as running even if the install
  // fails at once.
  InstallStatus first = job->state();
  std::thread(runInstall, job, brain, inst, cfg).detach();
  return first;
}

InstallStatus InstallState() {
  std::shared_ptr<InstallJob> job;
  {
    auto& cur = currentInstall();
    std::lock_guard lock(cur.mu);
    job = cur.job;
  }
  return job ? job->state() : InstallStatus{};
}

void CancelInstall(int64_t number) {
  std::shared_ptr<InstallJob> job;
  {
    auto& cur = currentInstall();
    std::lock_guard lock(cur.mu);
    job = cur.job;
  }
  // The number keeps a late cancel meant for an earlier install from stopping the current one; 0
  // matches whichever job is in the slot.
  if (!job || (number != 0 && job->state().Number != number)) return;
  // Set before the stop request. In the other order the child could die and be reported as a
  // failure before the flag is seen.
  job->cancelled = true;
  job->cancel.request_stop();
}

// Removes escape sequences that open with ESC and "[": a green "OK" comes out as plain "OK". Other
// escape characters stay.
std::string stripANSI(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Starts past the "[", which itself lies in the 64 to 126 range that ends a sequence. A
      // sequence cut off by the end of the text is dropped.
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 64 && text[j] <= 126)) ++j;
      if (j >= text.size()) break;
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

// A carriage return ends a piece too, so progress that redraws one line shows up step by step.
// "10%\r20%\r\nend" gives "10%", "20%" and an empty piece, with "end" left in rest; the job
// ignores empty pieces.
std::vector<std::string> scanLinesOrCR(std::string_view text, std::string& rest) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      pieces.emplace_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  // text may be a view of rest itself. The new string is complete before the assignment, and the
  // pieces are copies, so nothing is read after rest changes.
  rest = std::string(text.substr(from));
  return pieces;
}

}  // namespace tessary::agents
