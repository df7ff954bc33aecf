// Agent sign-in: whether Claude Code or Codex is signed in (a short-lived
// cache refreshed in the background), the refusal of work with an agent
// that says it is not, and one sign-in at a time run from the program: the
// agent's login command hidden, its address caught, the person's code
// passed on. Any thread may call these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/config.h"

namespace tessary::agents {

class Brain;

// The optional interface of a back-end that signs in through the program.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::vector<std::string> StatusArgs() const = 0;
  // "yes", "no" or "" (cannot be told).
  virtual std::string AuthFrom(int exitCode, std::string_view out) const = 0;
  virtual std::vector<std::string> LoginArgs() const = 0;
  virtual bool LoginNeedsCode() const = 0;
};

// The two readings of a status command.
std::string claudeAuthFrom(int exitCode, std::string_view out);
std::string codexAuthFrom(int exitCode, std::string_view out);

struct SignInStatus {
  // Which sign-in this is: a page that shows one names it, so what it sends
  // (a code, a cancel) never reaches one begun after it.
  int64_t Number = 0;
  std::string Agent, Label;
  bool Running = false;
  std::string URL;
  bool NeedsCode = false;
  bool CodeSent = false;
  bool Done = false;
  bool OK = false;
  std::string Error;
};
base::ordered_json signInToJSON(const SignInStatus& s);

// Runs the status command once (10 s at most).
std::string checkAuth(const Signer& signer, const std::string& exe);
void storeAuth(const std::string& exe, const std::string& state);
// Drops the cached answer (after an install).
void forgetAuth(const std::string& exe);
// The cached answer at once; a check runs in the background when it is
// older than 2 minutes.
std::string AuthState(const Brain& brain, const std::string& exe);
namespace detail {
// Returns once no background check of AuthState runs.
void waitForAuthChecks();
}  // namespace detail

// What agentServices().requireSignedIn runs (RequireSignedIn of services.h):
// a cached "yes" or unknown answer younger than 2 minutes stands, anything
// else is asked again (the status command, on the caller's thread).
std::optional<base::Error> checkSignedIn(const Brain& brain, const std::string& exe);

using AuthChange = std::function<void()>;
void OnAuthChange(AuthChange callback);
AuthChange onAuthChange();

[[nodiscard]] base::Result<SignInStatus> StartSignIn(const Brain& brain, const std::string& exe);
[[nodiscard]] base::Result<SignInStatus> SignInAgent(const std::string& id, const core::Config& cfg);
SignInStatus SignInState();
// `number`, when not 0, names the sign-in meant: another one is not waiting
// for that code, nor stopped.
[[nodiscard]] base::Status SignInCode(const std::string& code, int64_t number = 0);
void CancelSignIn(int64_t number = 0);

// A new number for a sign-in or an install as it begins: larger than any
// given before, also by an earlier run of the program.
int64_t newTaskNumber();

// The last non-empty line, a code prompt ("Paste code ... >") cut away.
std::string lastLine(std::string_view text);

// The cleaned environment of an agent as a map.
std::map<std::string, std::string> cleanEnvMap();

}  // namespace tessary::agents
