/*
 * Implements both ends of the tray's line protocol. In the child, runTray runs the icon on the
 * calling thread while a second thread reads label lines; when that input ends, the icon quits. In
 * the window, trayHost starts the child, and its reader thread turns the child's lines into
 * callbacks. Closing the child's input is the normal way to end it, and mu_ keeps that from
 * happening in the middle of a label write.
 */
#include "shell/tray.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/sys/embedded.h"
#include "base/sys/log.h"
#include "base/text/text.h"
#include "platform/tray.h"
#include "shell/modes.h"

namespace tessary::shell {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Reads `fd` line by line (without the newline) until it ends. A line
// longer than kMaxLine is dropped whole.
void eachLine(int fd, const std::function<void(const std::string&)>& take) {
  // Holds the unfinished line between reads. Text left without a newline when the input ends is
  // not delivered.
  std::string pending;
  bool skipping = false;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // While skipping, what stands before this newline is the tail of a line already dropped; the
      // next line counts again.
      if (!skipping) take(pending.substr(0, nl));
      skipping = false;
      pending.erase(0, nl + 1);
    }
    if (pending.size() > kMaxLine) {
      pending.clear();
      skipping = true;
    }
  }
}

std::string blanked(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::string trayLabelsLine(const std::string& open, const std::string& quit, const std::string& tooltip) {
  // Blanking keeps the line at four tab-separated fields, the number runTray insists on: a label
  // "a\tb" is sent as "a b".
  return "labels\t" + blanked(open) + "\t" + blanked(quit) + "\t" + blanked(tooltip) + "\n";
}

int runTray() {
  ::signal(SIGPIPE, SIG_IGN);  // a gone window shows as a failed write
  std::mutex outMu;
  auto say = [&outMu](const char* line) {
    std::lock_guard lock(outMu);
    std::fprintf(stdout, "%s\n", line);
    // Output to a pipe is normally buffered, so without the flush the window would not see the
    // line in time.
    std::fflush(stdout);
  };

  platform::Tray tray;
  if (auto icon = base::embeddedFile("assets/icon/tessary.ico")) tray.setIcon(*icon);
  tray.setTooltip("Vellumark Tessary");
  size_t open = tray.addItem("Open Vellumark Tessary");
  tray.addSeparator();
  size_t quit = tray.addItem("Quit Vellumark Tessary");
  tray.setHandlers({
      .shown = [&] { say("ready"); },
      .leftClick = [&] { say("open"); },
      .chosen = [&](size_t item) { say(item == open ? "open" : item == quit ? "quit" : ""); },
  });

  std::thread input([&] {
    eachLine(STDIN_FILENO, [&](const std::string& line) {
      auto fields = base::split(line, "\t");
      if (fields.size() != 4 || fields[0] != "labels") return;
      tray.setTitle(open, std::string(fields[1]));
      tray.setTitle(quit, std::string(fields[2]));
      tray.setTooltip(std::string(fields[3]));
    });
    // Makes run() below return, after which the thread can be joined.
    tray.quit();
  });
  tray.run();
  input.join();
  return 0;
}

trayHost::trayHost(std::vector<std::string> command) : command_(std::move(command)) {}

trayHost::~trayHost() {
  stop();
  if (!reader_.joinable()) return;
  {
    // A child that does not end when its input does is not waited for long.
    std::unique_lock lock(mu_);
    // stop() has closed the child's input; the reader sets outputEnded_ once the child has exited.
    // After two seconds without that the child is killed, which lets the join below finish. The
    // callbacks run on the reader thread, so they must not destroy this object.
    if (!ended_.wait_for(lock, std::chrono::seconds(2), [this] { return outputEnded_; }) && child_) {
      child_->killTree();
    }
  }
  reader_.join();
}

void trayHost::start(std::function<void()> open, std::function<void()> quit, std::function<void()> ended) {
  if (reader_.joinable()) return;  // the child is never started twice
  base::SpawnOptions so;
  so.argv = command_;
  if (so.argv.empty()) {
    std::string self = SelfExe();
    so.argv = {self.empty() ? "?" : self, "--tray"};
  }
  so.stderrTo = base::StderrTo::inherit;
  auto child = base::Child::spawn(so);
  if (!child) {
    base::Logf("tray: %s", child.error().message());
    return;
  }
  {
    // child_ is set before the reader starts and not replaced afterwards, so read() can use it
    // without the lock. After a failed spawn there is no reader, and start may be tried again.
    std::lock_guard lock(mu_);
    child_.emplace(std::move(*child));
    in_ = true;
  }
  reader_ = std::thread([this, open = std::move(open), quit = std::move(quit), ended = std::move(ended)] {
    read(open, quit, ended);
  });
}

void trayHost::read(std::function<void()> open, std::function<void()> quit, std::function<void()> ended) {
  eachLine(child_->stdoutFd(), [&](const std::string& line) {
    if (line == "ready") alive_ = true;
    else if (line == "open" && open) open();
    else if (line == "quit" && quit) quit();
  });
  alive_ = false;
  bool byItself;
  {
    std::lock_guard lock(mu_);
    // If in_ is still true, stop() was not called and the child ended by itself; only then does
    // `ended` run. It is called without mu_, so it may call stop() or labels().
    byItself = in_;
  }
  if (byItself && ended) ended();
  child_->wait();
  std::lock_guard lock(mu_);
  outputEnded_ = true;
  ended_.notify_all();
}

void trayHost::labels(const std::string& open, const std::string& quit, const std::string& tooltip) {
  std::string line = trayLabelsLine(open, quit, tooltip);
  std::lock_guard lock(mu_);
  if (!in_) return;
  // Write errors are not reported: a gone child has no tray to label.
  for (size_t done = 0; done < line.size();) {
    // A write may take only part of the line, so the loop goes on from `done`. The lock is held
    // throughout, so lines from two threads do not mix.
    ssize_t n = ::write(child_->stdinFd(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void trayHost::stop() {
  {
    std::lock_guard lock(mu_);
    // in_ is true only while child_ exists with its input open, so stopping before a start, or
    // twice, does nothing here.
    if (in_) child_->closeStdin();
    in_ = false;
  }
  alive_ = false;
}

}  // namespace tessary::shell
