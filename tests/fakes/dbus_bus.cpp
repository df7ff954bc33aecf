/*
 * Runs a private D-Bus daemon and Python scripts as child processes and ties their lives to the
 * objects that started them. The bus comes up first, because its address is known only once the
 * daemon has printed it, and that address is then handed to a script through its environment. A
 * script's output is drained by a thread into a queue, from which both the start-up handshake and
 * the tests take their lines. Destructors kill the children and wait for them.
 */
#include "fakes/dbus_bus.h"

#include <unistd.h>

#include <filesystem>

#include "base/text/text.h"

namespace tessary::testing {

namespace {

// The session bus's policy, with no service files: nothing is started on
// demand, so a test sees only the stand-ins it started.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Reads one byte at a time so that nothing past the newline is consumed. End of file or a read
// error also ends the line, so a daemon that dies early gives an empty string.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace

PrivateBus::~PrivateBus() {
  if (daemon_) {
    daemon_->killTree();
    daemon_->wait();
  }
}

base::Status PrivateBus::start() {
  // The object's own address is in the name, so two buses alive in the same directory don't share
  // sockets or configuration.
  std::string sockets = dir_.file("bus-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  std::filesystem::create_directories(sockets);
  std::string conf = sockets + "/bus.conf";
  std::string text = kBusConfig;
  text.replace(text.find("@DIR@"), 5, sockets);
  writeAll(conf, text);
  base::SpawnOptions so;
  // Without forking, the daemon stays our direct child, which the destructor can kill. Descriptor
  // 1 is the pipe that the address is read from below.
  so.argv = {"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile", "--print-address=1"};
  so.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  so.pipeStdin = false;
  so.stderrTo = base::StderrTo::discard;  // its notes on limits it may not raise
  auto c = base::Child::spawn(so);
  if (!c) return base::fail(c.error());
  daemon_.emplace(std::move(*c));
  address_ = readLine(daemon_->stdoutFd());
  if (address_.empty()) return base::fail("dbus-daemon printed no address");
  return {};
}

BusScript::~BusScript() {
  if (child_) {
    child_->killTree();
    child_->wait();
  }
  // Joined only after the kill: the reader runs until the script's output ends, and it uses
  // `child_` and `lines_`, which must outlive it.
  if (reader_.joinable()) reader_.join();
}

base::Status BusScript::start(const std::string& script, const std::map<std::string, std::string>& env) {
  std::string path = sourcePath() + "/tests/fakes/" + script;
  // Said at once, so the case fails with it and the next one runs.
  if (!std::filesystem::is_regular_file(path)) return base::fail("no stand-in at " + path);
  base::SpawnOptions so;
  so.argv = {"/usr/bin/python3", path};
  std::map<std::string, std::string> e = env;
  // `emplace` leaves an existing key alone, so a PATH given by the caller wins over this one.
  e.emplace("PATH", "/usr/bin:/bin");
  // Python buffers output to a pipe, so "ready" could otherwise sit unsent until the wait below
  // runs out.
  e.emplace("PYTHONUNBUFFERED", "1");
  so.env = e;
  so.stderrTo = base::StderrTo::inherit;
  auto c = base::Child::spawn(so);
  if (!c) return base::fail(c.error());
  child_.emplace(std::move(*c));
  reader_ = std::thread([this] { lines_.readFrom(child_->stdoutFd()); });
  // This takes the "ready" line off the queue, so tests see only what follows it. Silence for 20
  // seconds or any other first line is a failure.
  auto first = lines_.next(std::chrono::seconds(20));
  if (first != "ready") return base::fail(script + " did not start: " + first.value_or("no output"));
  return {};
}

void BusScript::send(const std::string& line) {
  if (!child_) return;
  std::string text = line + "\n";
  (void)!::write(child_->stdinFd(), text.data(), text.size());
}

void BusScript::finish() {
  if (child_) child_->closeStdin();
}

base::Status FakeLogind::start() {
  // The address is empty until the bus has started, so a failure here returns before the script is
  // launched.
  TRY(bus_.start());
  return script_.start("logind.py", {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}});
}

}  // namespace tessary::testing
