/*
 * Downloads the alert tool, checks its digest, puts it in place and enrolls it, here or on an SSH
 * machine. An install turns the output of "uname -sm" into a build name (remoteAsset), fetches
 * that build through fetchVerified, and only then writes or sends the bytes. Enrolling is a
 * separate, later step that needs the installed program, and it masks the code in the output it
 * returns. No state is shared between calls.
 */
#include "hub/machines/link_tool.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/net/http_client.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/build_settings.h"
#include "hub/machines/plan_hosts.h"

namespace tessary::machines {
namespace {

using core::detail::shellQuote;

// Bounds what a wrong or endless answer can make this process hold in memory: 64 KiB for the sums
// list, 64 MiB (67,108,864 bytes) for the program.
constexpr size_t kSumsLimit = 65536;
constexpr size_t kToolLimit = size_t{64} << 20;

std::string masked(std::string text, const std::string& code) {
  // An empty code would match at every position, and each insertion would lengthen the text, so
  // the loop would never end.
  if (code.empty()) return text;
  // Steps over the mask just written, so the search never looks inside it. Both lengths are in
  // bytes; the mask has more bytes than visible characters.
  for (size_t at = 0; (at = text.find(code, at)) != std::string::npos; at += std::string_view(kMaskedCode).size()) {
    text.replace(at, code.size(), kMaskedCode);
  }
  return text;
}

// Without a newline find() gives npos, and substr then returns the whole text.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

std::string linkHome() { return base::userHomeDir() + "/.local/bin/vellumark-link"; }

// Trailing slashes are cut because callers add their own "/" before the file name.
std::string linkBase() {
  std::string base = base::envOr("VELLUMARK_LINK_BASE");
  if (base.empty()) base = core::kLinkBase;
  while (base.ends_with("/")) base.pop_back();
  return base;
}

base::Result<std::string> fetchLimited(std::stop_token stop, const std::string& url, size_t limit) {
  base::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::milliseconds(0);
  req.maxBytes = limit;
  req.stop = std::move(stop);
  // Runs the address rule inside the request, so a redirect is held to it as well as the first
  // address.
  req.checkURL = base::secureHop;
  auto got = base::httpRequest(req);
  if (!got) {
    // Only the size error is reworded to name the address; other errors pass through as they are.
    if (got.error().kind() == base::ErrorKind::tooLarge) return base::fail(base::format("%s: larger than expected", url));
    return base::fail(got.error());
  }
  if (got->status != 200) return base::fail(base::format("%s: HTTP %d", url, got->status));
  return std::move(got->body);
}

base::Result<std::string> fetchChecked(std::stop_token stop, const std::string& base, const std::string& sums,
                                       const std::string& name, size_t limit) {
  // Refused before anything is fetched: the sums must not come over a
  // channel that could also change the program.
  TRY(base::secureHop(base + "/"));
  std::string list = TRY(fetchLimited(stop, base + "/" + sums, kSumsLimit));
  std::string want;
  // A line counts only when it has exactly two fields, digest then name, and the name is equal as
  // a whole: "vellumark-link-linux-amd64.sig" does not stand for "vellumark-link-linux-amd64". A
  // later match replaces an earlier one.
  for (const auto& line : base::split(list, "\n")) {
    auto f = hostFields(line);
    if (f.size() == 2 && f[1] == name) want = f[0];
  }
  // A name missing from the list ends here, before the program itself is downloaded.
  if (want.empty()) return base::fail(base::format("%s is not in SHA256SUMS", name));
  std::string bytes = TRY(fetchLimited(stop, base + "/" + name, limit));
  std::string got = base::sha256Hex(bytes);
  // Compared as text, so the list must spell its digests the way sha256Hex does. The bytes are
  // still only in memory, which is why a mismatch leaves nothing behind.
  if (got != want) {
    return base::fail(base::format("the download does not match SHA256SUMS (got %s…, want %s…): nothing was installed",
                                   got.substr(0, 12), want.substr(0, 12)));
  }
  return bytes;
}

base::Result<std::string> fetchVerified(std::stop_token stop, const std::string& build) {
  return fetchChecked(std::move(stop), linkBase(), "SHA256SUMS", "vellumark-link-" + build, kToolLimit);
}

// Different systems name the same processor differently, so several keys share a build: "Linux
// x86_64\n" becomes the key "Linux/x86_64" and gives "linux-amd64". Output that is not exactly two
// words is refused and quoted in the error.
base::Result<std::string> remoteAsset(const std::string& text) {
  auto f = hostFields(text);
  if (f.size() != 2) return base::fail(base::format("uname -sm said %q", std::string(base::trimSpace(text))));
  static const std::map<std::string, std::string> builds = {
      {"Linux/x86_64", "linux-amd64"},   {"Linux/amd64", "linux-amd64"},  {"Linux/aarch64", "linux-arm64"},
      {"Linux/arm64", "linux-arm64"},    {"Darwin/x86_64", "macos-amd64"}, {"Darwin/arm64", "macos-arm64"},
  };
  auto it = builds.find(f[0] + "/" + f[1]);
  if (it == builds.end()) return base::fail(base::format("Tessary Link has no build for %s %s", f[0], f[1]));
  return it->second;
}

core::ShResult installLink(const core::Cancel& cancel, const std::string& build, const std::string& path) {
  // Fetched before any folder is made, so a failed download leaves the disk untouched.
  auto bytes = fetchVerified(cancel.stop, build);
  if (!bytes) return {"", base::fail(bytes.error())};
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = base::makeDirs(dir, 0755); !st) return {"", st};
  // The copy sits in the same folder because rename() replaces a file in one step only within one
  // file system. Until then the old program stays whole and usable.
  std::string fresh = path + ".new";
  // plain write: the ".new" copy, renamed over the path when whole.
  if (auto st = base::writeFile(fresh, *bytes, 0755); !st) {
    ::unlink(fresh.c_str());
    return {"", st};
  }
  ::chmod(fresh.c_str(), 0755);
  if (std::rename(fresh.c_str(), path.c_str()) != 0) {
    // Kept before unlink(), which may change errno.
    int err = errno;
    ::unlink(fresh.c_str());
    return {"", base::fail(base::Error::fromErrno("rename", path, err))};
  }
  // Run only to show a version or state line after the install; its exit status does not change
  // the result, since the file is already in place.
  core::ShResult status = core::localTarget().sh(cancel, shellQuote(path) + " status", "");
  return {base::format("installed %s (%d bytes, SHA-256 checked)\n%s", path, bytes->size(), firstLine(status.output)),
          {}};
}

core::ShResult installLinkHere(const core::Cancel& cancel, const std::string& path) {
  core::ShResult uname = core::localTarget().sh(cancel, "uname -sm", "");
  if (!uname.ok()) return {uname.output, base::fail(base::format("uname: %v", uname.status.error()))};
  auto build = remoteAsset(uname.output);
  if (!build) return {"", base::fail(build.error())};
  return installLink(cancel, *build, path);
}

// The download and the check happen on this computer and the bytes are then sent over, so the
// other machine needs no internet access or download program.
core::ShResult installLinkRemote(const core::Cancel& cancel, const core::target& target) {
  core::ShResult uname = target.sh(cancel, "uname -sm", "");
  if (!uname.ok()) return {uname.output, base::fail(base::format("uname: %v", uname.status.error()))};
  auto build = remoteAsset(uname.output);
  if (!build) return {"", base::fail(build.error())};
  auto bytes = fetchVerified(cancel.stop, *build);
  if (!bytes) return {"", base::fail(bytes.error())};
  if (auto st = target.put(cancel, kRemoteLink, *bytes, 0755); !st) return {"", st};
  // Double quotes, not shellQuote, because the remote shell has to expand $HOME. The exit status
  // of the pipe is that of head, so a failing "status" shows up only in the text.
  core::ShResult status = target.sh(cancel, std::string("\"") + kRemoteLink + "\" status | head -n 1", "");
  std::string out = base::format("installed %s on %s (%d bytes, SHA-256 checked here)\n%s", kRemoteLink,
                                 target.label(), bytes->size(), status.output);
  return {out, status.status};
}

core::ShResult enrollLink(const core::Cancel& cancel, const std::string& path, const std::string& code,
                          const std::string& name) {
  if (code.empty()) return {"", base::fail("no enrollment code: make one on the phone (Alerts → Setup → Add)")};
  // Checked up front so the person is told which step is missing, not just that a shell command
  // failed.
  if (::access(path.c_str(), X_OK) != 0) {
    return {"", base::fail(base::format("%s is not installed: add a link.install step first", path))};
  }
  core::localTarget here;
  core::ShResult enroll =
      here.sh(cancel, shellQuote(path) + " enroll " + shellQuote(code) + " --name " + shellQuote(name), "");
  // The tool may repeat the code, so its output is masked before it can reach any return, on
  // failure too.
  std::string out = masked(enroll.output, code);
  if (!enroll.ok()) return {out, base::fail(base::format("enroll: %v", masked(enroll.status.error().message(), code)))};
  // Runs only after a successful enroll; its output is added to the enroll output, so both are
  // shown even when the test fails.
  core::ShResult test = here.sh(cancel, shellQuote(path) + " test", "");
  out += masked(test.output, code);
  if (!test.ok()) return {out, base::fail(base::format("test: %v", test.status.error()))};
  return {out, {}};
}

core::ShResult enrollLinkRemote(const core::Cancel& cancel, const core::target& target, const std::string& code,
                                const std::string& name) {
  if (code.empty()) return {"", base::fail("no enrollment code: make one on the phone (Alerts → Setup → Add)")};
  // Prefers the usual place and falls back to a copy on the PATH; with neither it exits 1. The
  // code is read from standard input, so it is not part of the script text, and "&&" keeps the
  // test from running after a failed enroll.
  std::string script = std::string("L=\"") + kRemoteLink +
                       "\"; [ -x \"$L\" ] || L=\"$(command -v vellumark-link)\" || { echo \"Tessary Link is not "
                       "installed: add link.install first\"; exit 1; }\n"
                       "read -r CODE; \"$L\" enroll \"$CODE\" --name " +
                       shellQuote(name) + " && \"$L\" test";
  core::ShResult r = target.sh(cancel, script, code + "\n");
  r.output = masked(std::move(r.output), code);
  if (!r.ok()) r.status = base::fail(masked(r.status.error().message(), code));
  return r;
}

}  // namespace tessary::machines
