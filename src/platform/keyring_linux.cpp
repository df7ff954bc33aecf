/*
 * Stores secrets either in the Secret Service or in files, behind the same get, set and remove.
 * The first call that needs the store runs decide() once, and its answer then holds for every
 * Keyring in the process. Names are checked before either store is touched, so both accept the
 * same ones. In the Secret Service an entry is found by scope and name; in the file store the
 * folder stands for the scope and the file name for the entry.
 */
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/keyring.h"
#include "platform/session_bus.h"

namespace tessary::platform {
namespace {

// Look-ups match on the schema name as well as the two attributes, so renaming any of them would
// leave stored entries unfound. The null attribute name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.vellumark.tessary.key",
                                 SECRET_SCHEMA_NONE,
                                 {{"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Files are the default, so decide() can give up early by setting only why.
struct Choice {
  std::once_flag once;
  KeyringKind kind = KeyringKind::files;
  std::string why;
};

Choice& choice() {
  static Choice c;
  return c;
}

// Takes the error over and frees it; the text is copied first, and a null error is allowed.
std::string takeError(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// A look-up of an entry that nobody stores tells whether a Secret Service
// answers, without creating anything.
void decide() {
  Choice& c = choice();
  // With no bus there is nobody to ask, so the probe is skipped.
  if (!haveSessionBus()) {
    c.why = "no desktop session bus";
    return;
  }
  GError* err = nullptr;
  gchar* found =
      secret_password_lookup_sync(schema(), nullptr, &err, "scope", "", "name", "probe", nullptr);
  if (err) {
    c.why = "no Secret Service on the session bus: " + takeError(err);
    return;
  }
  if (found) secret_password_free(found);
  c.kind = KeyringKind::secretService;
}

const Choice& chosen() {
  Choice& c = choice();
  // Threads that arrive during the first decision wait for it. Nothing writes the choice
  // afterwards, so it is read without a lock.
  std::call_once(c.once, decide);
  return c;
}

// Reads errno, so call it before any other call that could change it.
std::string errnoText(const char* call, const std::string& path) {
  return std::string(call) + " " + path + ": " + std::strerror(errno);
}

// The name becomes a file name in the file store, so a slash must not pass. Refusing a leading dot
// also rules out "." and "..": "mail.key-1" passes, while "a/b" and ".key" do not.
bool safeName(const std::string& name) {
  if (name.empty() || name.size() > 100) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.';
    if (!ok) return false;
  }
  return name[0] != '.';
}

KeyringAnswer failed(std::string why) { return KeyringAnswer{false, std::move(why)}; }

// The folder with mode 0700, made when missing and tightened when looser.
KeyringAnswer ensureDir(const std::string& dir) {
  // EEXIST says only that something has this name; the checks below find out what it is.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(errnoText("mkdir", dir));
  struct stat st {};
  // lstat does not follow links, so a link to a folder is refused as not a folder.
  if (::lstat(dir.c_str(), &st) != 0) return failed(errnoText("lstat", dir));
  if (!S_ISDIR(st.st_mode)) return failed(dir + " is not a folder");
  // A folder found with mode 0755, for example, is set to 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return failed(errnoText("chmod", dir));
  }
  return {};
}

// Writes the secret to a temporary file beside the final one and renames it into place, so a
// reader finds the old secret or the new one, not half of either.
KeyringAnswer writeSecretFile(const std::string& dir, const std::string& name,
                              const std::string& secret) {
  if (auto made = ensureDir(dir); !made.ok) return made;
  std::string path = dir + "/" + name;
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on a new file, which is why a leftover from an interrupted write is unlinked
  // first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errnoText("open", tmp));
  size_t done = 0;
  while (done < secret.size()) {
    // write may take fewer bytes than asked: if 10 of 30 go out, the next round starts at byte 10.
    ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is made before close and unlink, either of which may change errno.
      auto why = errnoText("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return failed(why);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto why = errnoText("fsync", tmp);
    ::unlink(tmp.c_str());
    return failed(why);
  }
  // The rename replaces an existing entry in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto why = errnoText("rename", path);
    ::unlink(tmp.c_str());
    return failed(why);
  }
  return {};
}

std::optional<std::string> readSecretFile(const std::string& path) {
  // A missing file and a link at this path both end as no entry.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) break;
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

}  // namespace

// dir_ is built from scope_, not from the parameter, which has been moved from by then. This
// relies on scope_ being declared before dir_.
Keyring::Keyring(std::string scope, std::string folder)
    : scope_(std::move(scope)), dir_(scope_ + "/" + folder) {}

KeyringKind Keyring::kind() const { return chosen().kind; }
std::string Keyring::whyFiles() const { return chosen().why; }

std::optional<std::string> Keyring::get(const std::string& name) const {
  // A name that is not allowed reads as missing, whereas set and remove give a reason.
  if (!safeName(name)) return std::nullopt;
  if (kind() == KeyringKind::files) return readSecretFile(dir_ + "/" + name);
  GError* err = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &err, "scope", scope_.c_str(),
                                             "name", name.c_str(), nullptr);
  if (err) {
    g_error_free(err);
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  // The copy is needed because libsecret's buffer is released on the next line.
  std::string out(found);
  secret_password_free(found);
  return out;
}

KeyringAnswer Keyring::set(const std::string& name, const std::string& secret) const {
  if (!safeName(name)) return failed("not a key name: " + name);
  if (kind() == KeyringKind::files) return writeSecretFile(dir_, name, secret);
  GError* err = nullptr;
  // The label is for people looking through their keyring; look-ups use scope and name.
  std::string label = "Vellumark Tessary: " + name;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &err, "scope", scope_.c_str(),
                                           "name", name.c_str(), nullptr);
  if (err) return failed("the keyring refused the key: " + takeError(err));
  // A refusal can also come without an error object.
  if (!ok) return failed("the keyring refused the key");
  return {};
}

KeyringAnswer Keyring::remove(const std::string& name) const {
  if (!safeName(name)) return failed("not a key name: " + name);
  if (kind() == KeyringKind::files) {
    std::string path = dir_ + "/" + name;
    // ENOENT means the entry is already gone, which is the result wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(errnoText("unlink", path));
    return {};
  }
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "scope", scope_.c_str(), "name", name.c_str(),
                             nullptr);
  // Only an error counts as failure; the call's own result is ignored, since false without an
  // error means that nothing matched.
  if (err) return failed("the keyring could not forget the key: " + takeError(err));
  return {};
}

}  // namespace tessary::platform
