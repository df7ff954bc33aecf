/*
 * Answers Chrome's native-messaging requests over a pair of file descriptors and writes the
 * manifests that let Chrome find and start this host. NativeHost reads one length-prefixed JSON
 * frame at a time, lets reply() probe the app's local port and start the app on "wake", and writes
 * one frame back. Registration works the other way round: it gathers the extension ids, lists them
 * as allowed origins in a manifest, and stores that in the data folder and in Chrome's folders.
 */
#include "hub/core/chrome_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/net/http_client.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/core/version.h"
#include "platform/chrome.h"

namespace tessary::core {
namespace {

using namespace std::chrono_literals;

// The maker's build settings: with no store id only unpacked ids are
// allowed and nothing is offered from the store.
constexpr const char* kStoreExtensionID = "";

enum class Read { full, ended, failed };

// Reads exactly `n` bytes; `ended` when the input ends before the first
// byte or inside them, with `got` the bytes read.
Read readExact(int fd, char* buf, size_t n, size_t& got, int& err) {
  got = 0;
  // A pipe may deliver a frame in pieces, so this reads on from got until n bytes are in. With n
  // at 0 it returns full without reading, which lets an empty frame through.
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r == 0) return Read::ended;
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return Read::failed;
    }
    got += static_cast<size_t>(r);
  }
  return Read::full;
}

// Any command other than "wake", including an empty one, only reports whether the app answers. For
// "wake" the order of the branches matters: the program is started only when there is a port and
// nothing answers on it yet.
base::ordered_json reply(const std::string& cmd, int port, const std::string& program) {
  bool ok = false, started = false;
  std::string error;
  if (cmd != "wake") {
    ok = port > 0 && deskAnswers(port);
  } else if (port <= 0) {
    error = "Tessary's apps are off in its settings (no port for apps)";
  } else if (deskAnswers(port)) {
    ok = true;
  } else if (auto st = startApp(program); !st) {
    error = "could not start Vellumark Tessary: " + st.error().message();
  } else {
    started = true;
    auto until = std::chrono::steady_clock::now() + 25s;
    // Probes before it looks at the clock, so ok holds the latest answer even when time runs out.
    // A probe may itself take 1.5 seconds, so the wait can run a little past 25.
    while (!(ok = deskAnswers(port)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(400ms);
    }
    if (!ok) error = base::format("Vellumark Tessary started but its apps did not answer on port %d", port);
  }
  base::ordered_json r = {{"ok", ok}, {"port", port}, {"started", started}, {"version", kVersion}};
  if (!error.empty()) r["error"] = error;
  return r;
}

}  // namespace

// The port is read once, so a changed setting takes effect with the next host process. The loop
// ends with success when the input closes at a frame's header, and with an error when it closes
// inside a body.
base::Status NativeHost(const std::vector<std::string>&, int in, int out, const std::string& program) {
  auto cfg = Load();
  int port = cfg ? cfg->DeskPort : Defaults().DeskPort;
  for (;;) {
    char head[4];
    size_t got = 0;
    int err = 0;
    Read r = readExact(in, head, 4, got, err);
    if (r == Read::ended) return {};
    if (r == Read::failed) return base::fail(base::Error::fromErrno("read", "standard input", err));
    uint32_t length;
    std::memcpy(&length, head, 4);  // the machine's own byte order, as Chrome writes it
    // Checked before the body is allocated, so a wrong length cannot ask for up to 4 GiB.
    if (length > kNativeFrameLimit) return base::fail(base::format("native host: frame of %d bytes", length));
    std::string body(length, '\0');
    r = readExact(in, body.data(), length, got, err);
    if (r == Read::ended) {
      return base::fail(base::format("native host: the input ended after %d of a frame's %d bytes", got, length));
    }
    if (r == Read::failed) return base::fail(base::Error::fromErrno("read", "standard input", err));
    std::string cmd;
    // Text that is not a JSON object, or has no string "cmd", leaves cmd empty and still gets a
    // status reply.
    if (auto v = base::parseJSON(body); v && v->is_object()) {
      if (auto it = v->find("cmd"); it != v->end() && it->is_string()) cmd = it->get<std::string>();
    }
    std::string text = base::toJSON(reply(cmd, port, program));
    // The prefix counts the bytes of the JSON text alone, not its own four.
    auto n = static_cast<uint32_t>(text.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &n, 4);
    frame += text;
    TRY(base::sys::writeAll(out, frame, "standard output"));
  }
}

// Goes straight to the loopback address, without proxy or redirects, and accepts nothing but
// status 200, so another server that redirects or answers 404 on this port does not count as the
// app.
bool deskAnswers(int port) {
  base::HttpRequest r;
  r.timeout = 1500ms;
  r.connectTimeout = 1500ms;
  r.redirects = base::RedirectMode::none;
  r.proxy = base::ProxyUse::none;
  r.maxBytes = size_t{16} << 20;
  auto got = base::httpGet(base::format("http://127.0.0.1:%d/api/plugins", port), r);
  return got && got->status == 200;
}

// Success means the process was spawned, not that it answers yet; reply() polls for that.
base::Status startApp(const std::string& program) {
  base::SpawnOptions o;
  o.argv = {launcher(program)};
  o.pipeStdin = false;
  o.pipeStdout = false;
  o.stderrTo = base::StderrTo::discard;
  // Holds none of Chrome's pipes and outlives the host.
  o.newSession = true;
  TRY(base::Child::spawn(o));
  return {};
}

std::string launcher(const std::string& program) { return platform::chromeLauncher(program); }

std::string nativeHostManifest(const std::string& path, const std::vector<std::string>& ids) {
  base::json origins = base::json::array();
  // Chrome expects each origin to end in a slash and accepts no wildcards here, so each id gets an
  // entry of its own.
  for (const auto& id : ids) origins.push_back("chrome-extension://" + id + "/");
  base::json m = {{"allowed_origins", origins},
            {"description", "Vellumark Tessary — starts Tessary for its Chrome side panel"},
            {"name", kNativeHostName},
            {"path", path},
            {"type", "stdio"}};
  return base::toJSONIndent(m) + "\n";
}

std::string UnpackedExtensionID(const std::string& path) {
  std::string hex = base::hexEncode(base::sha256(platform::extensionIDPathBytes(path)).substr(0, 16));
  // Chrome writes ids with the letters a to p in place of hex digits: 0-9 become a-j and a-f
  // become k-p, so "3f" turns into "dp". The 16 hash bytes kept above give 32 letters. As the hash
  // is over the path, moving the folder changes the id.
  for (char& c : hex) c = static_cast<char>(c <= '9' ? 'a' + (c - '0') : 'k' + (c - 'a'));
  return hex;
}

std::vector<std::string> ExtensionIDs(const std::string& extDir) {
  std::vector<std::string> ids;
  auto add = [&](std::string id) {
    // Drops empty and repeated ids, so the manifest names each extension once, in the order found.
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    ids.push_back(std::move(id));
  };
  add(kStoreExtensionID);
  std::error_code ec;
  auto abs = std::filesystem::absolute(extDir, ec);
  add(UnpackedExtensionID(ec ? extDir : abs.string()));
  std::string home = base::userHomeDir();
  if (home.empty()) return ids;
  for (const std::string& place : {home + "/Desktop", home}) {
    for (const char* name : {"Tessary for Chrome", "Desk extension"}) {
      std::string at = place + "/" + name;
      struct ::stat st;
      // lstat looks at the entry itself, so a symbolic link counts under its own path, even if its
      // target is gone.
      if (::lstat(at.c_str(), &st) == 0) add(UnpackedExtensionID(at));
    }
  }
  return ids;
}

base::Result<std::string> RegisterChrome(const std::string& extDir, const std::string& program) {
  // Chrome needs an absolute path in the manifest on Linux and macOS, so a relative one is refused
  // before anything is written.
  if (!std::filesystem::path(program).is_absolute()) {
    return base::fail("chrome: the hub's own path is not absolute: " + program);
  }
  auto ids = ExtensionIDs(extDir);
  int count = TRY(registerChrome(program, ids));
  std::string text = base::format("native host %s registered for %d Chrome profile(s), extension ids %s",
                            kNativeHostName, count, base::join(ids, " "));
  if (*kStoreExtensionID) text += "; Tessary for Chrome offered from the Web Store on Chrome's next start";
  return text;
}

// Chrome reads native hosts from manifest files here: the data folder's copy
// and the same bytes in Google Chrome's per-user folder.
base::Result<int> registerChrome(const std::string& program, const std::vector<std::string>& ids) {
  std::string manifest = nativeHostManifest(launcher(program), ids);
  std::string file = std::string(kNativeHostName) + ".json";
  // The data folder's copy is written first, so it exists even when no Chrome folder is found. A
  // failed write stops the loop and leaves the earlier copies in place.
  TRY(base::writeIfChanged(DataDir() + "/" + file, manifest));
  auto folders = platform::chromeHostFolders(base::userHomeDir());
  if (folders.empty()) return base::fail("chrome: cannot find your home folder for Chrome's native hosts");
  for (const auto& folder : folders) TRY(base::writeIfChanged(folder + "/" + file, manifest));
  return 1;
}

}  // namespace tessary::core
