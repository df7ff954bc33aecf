// A D-Bus bus of a test's own (what dbus-run-session starts, without its
// service activation), and the Python stand-ins that sit on it and report
// what they see as lines.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/sys/process.h"
#include "base/sys/result.h"
#include "test_support.h"

namespace tessary::testing {

class PrivateBus {
 public:
  explicit PrivateBus(const TempDir& dir) : dir_(dir) {}
  ~PrivateBus();
  [[nodiscard]] base::Status start();
  const std::string& address() const { return address_; }

 private:
  const TempDir& dir_;
  std::optional<base::Child> daemon_;
  std::string address_;
};

// A script of tests/fakes/ run by the system's Python (it has GObject's
// bindings); its output lines are queued, and it is up once it says "ready".
class BusScript {
 public:
  BusScript() = default;
  ~BusScript();
  [[nodiscard]] base::Status start(const std::string& script, const std::map<std::string, std::string>& env);
  // One line to the script's standard input.
  void send(const std::string& line);
  LineQueue& lines() { return lines_; }
  // Ends the script by closing its input.
  void finish();

 private:
  std::optional<base::Child> child_;
  std::thread reader_;
  LineQueue lines_;
};

// The stand-in logind (tests/fakes/logind.py) on a private bus that the
// program reaches as its system bus (DBUS_SYSTEM_BUS_ADDRESS). Its lines:
// "inhibit <what>\t<who>\t<why>\t<mode>" per request and "released <n>" when
// the n-th request's descriptor is closed.
class FakeLogind {
 public:
  explicit FakeLogind(const TempDir& dir) : bus_(dir) {}
  [[nodiscard]] base::Status start();
  const std::string& address() const { return bus_.address(); }
  LineQueue& lines() { return script_.lines(); }

 private:
  PrivateBus bus_;
  BusScript script_;
};

}  // namespace tessary::testing
