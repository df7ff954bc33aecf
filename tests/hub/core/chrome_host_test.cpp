/*
 * Tests the program's side of Chrome's native messaging: answering framed JSON requests on
 * standard input, starting the desk when asked, and registering the host with Chrome. The first
 * fixture runs the real program as a child process with its own settings, while the wake tests
 * call NativeHost inside the test process over two pipes. Both routes build their input with the
 * same framing helper and split the output back into bodies, which are mostly compared byte for
 * byte. Settings have to be on disk before a host runs, and a port nobody listens on stands for a
 * desk that is down.
 */
#include "hub/core/chrome_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "hub/core/dirs.h"
#include "hub/core/version.h"
#include "test_support.h"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::freeLoopbackPort;
using testing::programPath;
using testing::readAll;
using testing::runWithEnv;
using testing::TempDir;
using testing::writeAll;

// The length goes out as four bytes in the machine's own byte order, as Chrome sends it. The
// 14-byte ping body thus becomes 18 bytes, starting 0e 00 00 00 on a little-endian machine.
std::string frame(const std::string& body) {
  auto n = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + body;
}

// The bodies of the frames in `bytes`; what is left after the last one is
// left out.
std::vector<std::string> frames(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 4) {
    uint32_t n;
    std::memcpy(&n, bytes.data(), 4);
    if (bytes.size() < 4 + n) break;
    out.emplace_back(bytes.substr(4, n));
    bytes.remove_prefix(4 + n);
  }
  return out;
}

// The answer expected while nothing listens on the port. Tests compare it as text, so the order of
// the fields counts too.
std::string downReply(int port) {
  return base::format(R"({"ok":false,"port":%d,"started":false,"version":"%s"})", port, kVersion);
}

// The real program as Chrome starts it, with its own settings.
class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir.file("home")); }
  // Call this before host(): each run is a new process, and it finds its settings through
  // CORVANE_HOME.
  void settings(const base::json& cfg) { writeAll(dir.file("home/config.json"), base::toJSON(cfg)); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path()}, {"CORVANE_HOME", dir.file("home")},
            {"CORVANE_DATA", dir.file("data")}, {"VELLUMARK_AGENT_FEED", "none:"}};
  }
  // Chrome passes the calling extension's origin as the first argument, so the same is done here.
  // The output also carries the program's error text, which is why failing runs can be checked
  // through it.
  base::RunResult host(const std::string& input) {
    return runWithEnv({programPath(), "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, env(), input);
  }
  TempDir dir;
};

TEST_F(HostProgram, AnswersEachFrameAndEndsCleanlyBetweenFrames) {
  int port = freeLoopbackPort();
  settings({{"desk_port", port}});
  auto r = host(frame(R"({"cmd":"ping"})") + frame("not json"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // A body that is not JSON gets the same answer as a ping and does not end the run.
  EXPECT_EQ(frames(r.output), (std::vector<std::string>{downReply(port), downReply(port)}));

  // Input that ends inside a length is a clean end too.
  r = host(frame(R"({"cmd":"ping"})") + std::string("\x05\x00", 2));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(frames(r.output), std::vector<std::string>{downReply(port)});
}

TEST_F(HostProgram, FramesAreLimitedToOneMebibyte) {
  int port = freeLoopbackPort();
  settings({{"desk_port", port}});
  std::string body = R"({"cmd":"ping"})";
  // Trailing spaces are valid JSON whitespace, so the body stays a proper ping while its size
  // lands exactly on the limit.
  body.resize(kNativeFrameLimit, ' ');
  auto r = host(frame(body));
  EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 200);
  EXPECT_EQ(frames(r.output), std::vector<std::string>{downReply(port)});

  body.push_back(' ');
  r = host(frame(body));
  EXPECT_EQ(r.exitCode, 1);
  // The error line is the whole output, so a frame one byte over the limit gets no answer frame at
  // all.
  EXPECT_EQ(r.output, "native host: native host: frame of 1048577 bytes\n");

  // A frame cut off before its end is a failure, not a clean end.
  r = host(frame(R"({"cmd":"ping"})").substr(0, 10));
  // Ten bytes hold the complete length and only six of the 14 body bytes it promises.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.output.starts_with("native host: native host: the input ended")) << r.output;
}

TEST_F(HostProgram, WakeWithTheAppsSwitchedOffStartsNothing) {
  settings({{"desk_port", 0}});
  auto r = host(frame(R"({"cmd":"wake"})"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The literal needs the delimiter j because the message itself contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(frames(r.output),
            std::vector<std::string>{base::format(
                R"j({"ok":false,"port":0,"started":false,"version":"%s","error":"Tessary's apps are off in its settings (no port for apps)"})j",
                kVersion)});
}

TEST(HostWithTheDesk, WakeFindsTheDeskUpAndTheDeskRegisteredChrome) {
  TempDir dir;
  // A program with a data folder of its own is a separate copy, which
  // registers nothing: this one keeps the default under its home.
  testing::Program p(dir, "", {{"CORVANE_DATA", ""}});
  ASSERT_TRUE(p.start());
  std::string data = dir.file(".local/share/vellumark-tessary");
  std::string id = UnpackedExtensionID(data + "/extension");
  // Registration has to be logged before the manifests are read, or the files might not exist yet.
  ASSERT_TRUE(p.waitForLog(
      "Chrome: native host com.vellumark.hub registered for 1 Chrome profile(s), extension ids " + id));
  std::string manifest = readAll(dir.file(".config/google-chrome/NativeMessagingHosts/com.vellumark.hub.json"));
  EXPECT_EQ(manifest, readAll(data + "/com.vellumark.hub.json"));
  auto m = base::parseJSON(manifest);
  ASSERT_TRUE(m) << manifest;
  EXPECT_EQ((*m)["path"], fs::canonical(programPath()).string());
  EXPECT_EQ((*m)["allowed_origins"], base::json::array({"chrome-extension://" + id + "/"}));

  std::map<std::string, std::string> env = {{"HOME", dir.path()}, {"CORVANE_HOME", dir.file("home")},
                                            {"CORVANE_DATA", ""}};
  auto r = runWithEnv({programPath(), "chrome-extension://" + id + "/"}, env,
                      frame(R"({"cmd":"wake"})") + frame(R"({"cmd":"ping"})"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The desk was already running, so wake reports started as false and matches the ping answer
  // exactly.
  std::string up = base::format(R"({"ok":true,"port":%d,"started":false,"version":"%s"})", p.deskPort(), kVersion);
  EXPECT_EQ(frames(r.output), (std::vector<std::string>{up, up}));
}

// The answers of one in-process host run over pipes.
std::vector<std::string> hostAnswers(const std::string& input, const std::string& program) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of a program the host starts. A desk that inherited out[1]
  // would hold the pipe open, and the read loop below would not see its end.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Nobody reads yet, so the input must fit in the pipe's buffer or this write blocks for good.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  // Runs on this thread until the input ends. The answers wait in the pipe meanwhile, so they must
  // fit in its buffer as well.
  auto st = NativeHost({}, in[0], out[1], program);
  EXPECT_TRUE(st) << st.error().message();
  ::close(in[0]);
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  return frames(got);
}

// A wake with the desk down starts the program given: here a script that
// runs the real program headless and notes its process id.
TEST(HostWake, StartsTheProgramAndWaitsForItsDesk) {
  TempDir dir;
  int port = freeLoopbackPort();
  // The host runs in this process and takes its settings from this process's environment, not from
  // the test's own folder.
  std::string home = base::envOr("CORVANE_HOME");
  fs::create_directories(home);
  fs::create_directories(dir.file("apps"));
  writeAll(home + "/config.json",
           base::toJSON(base::json{{"desk_port", port}, {"port", freeLoopbackPort()}, {"bind", "127.0.0.1"},
                       {"library_port", 0}, {"relay", ""}, {"tls", false}, {"apps_dir", dir.file("apps")},
                       {"auto_apps", false}, {"check_updates", false}}));
  std::string script = dir.file("stand-in");
  // Called without arguments, the script notes its process id and then uses exec, which keeps that
  // id, so the number in the file is the desk's own.
  writeAll(script, "#!/bin/sh\nif [ $# -eq 0 ]; then echo $$ > '" + dir.file("pid") + "'; exec '" +
                       programPath() + "' --headless; fi\nexec '" + programPath() + "' \"$@\"\n");
  ::chmod(script.c_str(), 0755);

  auto got = hostAnswers(frame(R"({"cmd":"wake"})"), script);

  // Written before the program's desk could answer.
  auto pid = static_cast<pid_t>(std::atoi(readAll(dir.file("pid")).c_str()));
  // An empty file would give 0, and kill with 0 signals the test's whole process group.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(got, std::vector<std::string>{base::format(
                      R"({"ok":true,"port":%d,"started":true,"version":"%s"})", port, kVersion)});
  // The desk goes on running after the host that started it has returned, so the test has to stop
  // it.
  EXPECT_TRUE(deskAnswers(port));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove(home + "/config.json");
}

TEST(HostWake, AProgramThatCannotStartIsNamedInTheAnswer) {
  int port = freeLoopbackPort();
  std::string home = base::envOr("CORVANE_HOME");
  fs::create_directories(home);
  writeAll(home + "/config.json", base::toJSON(base::json{{"desk_port", port}}));
  auto got = hostAnswers(frame(R"({"cmd":"wake"})"), "/nonexistent/vellumark-tessary");
  // Removed before the assertions, since a failing ASSERT leaves the test at once and the settings
  // would stay for later tests.
  fs::remove(home + "/config.json");
  ASSERT_EQ(got.size(), 1u);
  auto v = base::parseJSON(got[0]);
  ASSERT_TRUE(v) << got[0];
  EXPECT_EQ((*v)["ok"], false);
  EXPECT_EQ((*v)["started"], false);
  EXPECT_TRUE((*v)["error"].get<std::string>().starts_with("could not start Vellumark Tessary: ")) << got[0];
}

// Registration, with the person's home in a folder of the test's own.
class Registration : public ::testing::Test {
 protected:
  // HOME changes for the whole process, so TearDown must put it back; it runs even after a failed
  // ASSERT.
  void SetUp() override {
    oldHome = base::envOr("HOME");
    base::setEnv("HOME", home.path());
    fs::create_directories(ext.path());
  }
  void TearDown() override { base::setEnv("HOME", oldHome); }
  std::string hostFile() const {
    return home.file(".config/google-chrome/NativeMessagingHosts/com.vellumark.hub.json");
  }
  std::string oldHome;
  TempDir home, ext;
};

TEST_F(Registration, WritesTheManifestInTheDataFolderAndChromesFolder) {
  fs::create_directories(home.file("Desktop/Desk extension"));
  fs::create_directories(home.file("Tessary for Chrome"));
  fs::create_directory_symlink(ext.path(), home.file("Desk extension"));  // the same folder: once
  auto text = RegisterChrome(ext.path(), "/opt/vt/vellumark-tessary");
  ASSERT_TRUE(text) << text.error().message();
  // The order matters: the folder passed in comes first, then the two found under the home.
  std::vector<std::string> ids = {UnpackedExtensionID(ext.path()),
                                  UnpackedExtensionID(home.file("Desktop/Desk extension")),
                                  UnpackedExtensionID(home.file("Tessary for Chrome"))};
  EXPECT_EQ(*text, "native host com.vellumark.hub registered for 1 Chrome profile(s), extension ids " +
                       ids[0] + " " + ids[1] + " " + ids[2]);
  // Compared as exact text, which fixes the sorted keys, the two-space indent and the final
  // newline.
  std::string want = "{\n  \"allowed_origins\": [\n    \"chrome-extension://" + ids[0] +
                     "/\",\n    \"chrome-extension://" + ids[1] + "/\",\n    \"chrome-extension://" + ids[2] +
                     "/\"\n  ],\n  \"description\": \"Vellumark Tessary — starts Tessary for its Chrome side "
                     "panel\",\n  \"name\": \"com.vellumark.hub\",\n  \"path\": \"/opt/vt/vellumark-tessary\",\n"
                     "  \"type\": \"stdio\"\n}\n";
  EXPECT_EQ(readAll(hostFile()), want);
  EXPECT_EQ(readAll(DataDir() + "/com.vellumark.hub.json"), want);

  // Unchanged bytes are not written again.
  struct ::stat before, after;
  ASSERT_EQ(::stat(hostFile().c_str(), &before), 0);
  // Gives a rewrite time to show up as a different modification time.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(RegisterChrome(ext.path(), "/opt/vt/vellumark-tessary"));
  ASSERT_EQ(::stat(hostFile().c_str(), &after), 0);
  // A rewrite 20 ms later would usually fall in the same second, so the seconds alone would miss
  // it.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  auto relative = RegisterChrome(ext.path(), "bin/vellumark-tessary");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "chrome: the hub's own path is not absolute: bin/vellumark-tessary");
}

// Each half-byte becomes one letter, 0 as a up to 15 as p, so 16 bytes give 32 letters; a leading
// "da" stands for the byte 0x30.
TEST(UnpackedID, ChromesRuleForAFolderOnThisSystem) {
  // SHA-256 of the path's bytes, its first half in the letters a to p.
  EXPECT_EQ(UnpackedExtensionID("/home/ana/.local/share/vellumark-tessary/extension"),
            "daagodkmdebfhpibhgjkhkiikhogpbga");
  // Letter case is kept here; a link is hashed as the folder it leads to.
  EXPECT_NE(UnpackedExtensionID("/home/Ana/ext"), UnpackedExtensionID("/home/ana/ext"));
  TempDir d;
  fs::create_directory(d.file("real"));
  fs::create_directory_symlink(d.file("real"), d.file("link"));
  // The expected side is resolved as well, because the temporary folder may itself lie behind a
  // link.
  EXPECT_EQ(UnpackedExtensionID(d.file("link")), UnpackedExtensionID(fs::canonical(d.file("real")).string()));
}

}  // namespace
}  // namespace tessary::core
