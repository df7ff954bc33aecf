// The person's secrets (API keys), one entry per name within a scope (the
// program's home folder, so separate copies keep separate keys). They go to
// the Secret Service through libsecret when one answers on the session bus
// (the stand-in for the Windows credential store); else to one 0600 file per
// name in a 0700 folder inside the scope. Which store serves is decided on
// the first call and kept for the process. Any thread may call.
#pragma once

#include <optional>
#include <string>

namespace tessary::platform {

enum class KeyringKind { secretService, files };

struct KeyringAnswer {
  bool ok = true;
  std::string error;  // why, when not ok; never holds the secret
};

class Keyring {
 public:
  // `scope` is an absolute folder; the file store lives in `scope`/`folder`.
  Keyring(std::string scope, std::string folder);

  KeyringKind kind() const;
  // Why the Secret Service is not used, when kind() is files.
  std::string whyFiles() const;

  // None when the entry is missing or cannot be read.
  std::optional<std::string> get(const std::string& name) const;
  KeyringAnswer set(const std::string& name, const std::string& secret) const;
  // A missing entry is no error.
  KeyringAnswer remove(const std::string& name) const;

 private:
  std::string scope_;
  std::string dir_;
};

}  // namespace tessary::platform
