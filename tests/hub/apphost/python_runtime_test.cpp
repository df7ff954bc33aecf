// Which Python the apps use, and the set-up of the private copy from a
// stand-in download server serving small archives made here.
#include "hub/apphost/python_runtime.h"

#include "hub/apphost/py_pool.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/unpack.h"
#include "fakes/http_server.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tessary::testing::TempDir;

// The smallest program that passes the version check, which wants the text 3 on standard output.
// Several tests also compare a file with this text to tell which copy is in place.
constexpr const char* kPrints3 = "#!/bin/sh\necho 3\n";

// Writes an executable shell script, making its folders first. The ASSERTs need a function
// returning void and leave only this helper on failure, so the calling test goes on to its own
// checks. The chmod at the end gives mode 0755 whatever the umask took away.
void script(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::makeDirs(fs::path(path).parent_path().string()));
  ASSERT_TRUE(base::writeFile(path, text, 0755));
  ::chmod(path.c_str(), 0755);
}

using base::sha256Hex;

// One member of a test archive. Only a file has its content written as data; a dir ignores it, and
// the two link kinds carry no bytes of their own.
struct Entry {
  std::string name;
  enum Kind { file, dir, link, hardlink } kind = file;
  std::string content;  // a file's bytes, a link's target
  mode_t perm = 0644;
};

// A .tar.gz of these entries, names and links written exactly as given.
std::string tarGz(const std::vector<Entry>& entries) {
  // The write callback appends to this string through its address, so it has to stay in place
  // until the archive is closed.
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        // The callback tells libarchive how many bytes it took. Returning the full count means
        // nothing is offered twice.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.perm);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size goes into the tar header, ahead of the data, so it has to be set before the
        // header is written. Without it the body would not be stored.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::link:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case Entry::hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        // In tar a hard link is a member that names an earlier path in the same archive. No size
        // is set, so it has a header and no body.
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == Entry::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing pushes the last compressed blocks and the gzip trailer through the callback. Returning
  // the string before this would give a cut-off archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A working stand-in for the standalone build, padded so that the download
// comes in many pieces.
std::string goodArchive() {
  std::string pad;
  // An xorshift generator with a fixed start, so the padding is the same on each run. Its output
  // looks random and gzip cannot shrink it, which keeps the archive near 300,000 bytes. The start
  // must not be zero: shifts and xors would then give zero for ever.
  uint32_t x = 2463534242u;
  for (int i = 0; i < 300000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    pad += static_cast<char>(x);
  }
  // The entries differ in form on purpose: a folder, a name starting with "./", a symlink, a hard
  // link given by its path in the archive, a name with backslashes, and a file outside python/.
  // SetsUpThePrivateCopy checks that the python/ part is stripped from the names and that
  // other/outside.txt is left out.
  return tarGz({
      {"python/", Entry::dir, "", 0755},
      {"./python/bin/python3", Entry::file, kPrints3, 0755},
      {"python/bin/python", Entry::link, "python3"},
      {"python/lib/pad.bin", Entry::file, pad},
      {"python/lib/same.bin", Entry::hardlink, "python/lib/pad.bin"},
      {"python\\lib\\win.txt", Entry::file, "w"},
      {"other/outside.txt", Entry::file, "x"},
  });
}

fakes::FakeResponse bytes(std::string body) {
  fakes::FakeResponse r;
  r.body = std::move(body);
  return r;
}

// Gives the permission bits in octal, or the word link or missing, so one comparison covers both
// kind and mode: st_mode 0100755 masked with 0777 gives "755". It uses lstat, so a link is
// reported as itself even when its target is gone. A folder gives its octal mode like a file.
std::string modeText(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char b[8];
  std::snprintf(b, sizeof b, "%o", st.st_mode & 0777);
  return S_ISLNK(st.st_mode) ? "link" : b;
}

// Gives each test a computer without Python: PATH holds one empty folder, the private copy is
// removed, and the download address points at the local server. A test then adds just the scripts
// it needs to bin_ or to the private folder.
class PythonRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can put the real search path back for later tests in this process.
    oldPath_ = base::envOr("PATH");
    bin_ = tmp_.path() + "/bin";
    ASSERT_TRUE(base::makeDirs(bin_));
    base::setEnv("PATH", bin_);
    std::error_code ec;
    // A private copy left by an earlier test would be found and chosen. The error_code form keeps
    // a failed removal from throwing out of SetUp.
    fs::remove_all(core::DataDir() + "/python", ec);
    // The choice of Python is kept between calls, so it is dropped once PATH and the private
    // folder are in their new state; otherwise a path from an earlier test could be answered.
    detail::forgetPython();
    serve(goodArchive());
  }
  // The order matters. A set-up may still be running on its own thread, so TearDown waits for it
  // before it takes away the observer and the environment that the set-up works with. The kept
  // choice is dropped after PATH is back.
  void TearDown() override {
    EXPECT_TRUE(detail::waitSetupIdle(std::chrono::seconds(30)));
    detail::observeSetup(nullptr);
    base::setEnv("PATH", oldPath_);
    base::unsetEnv("TESSARY_PYTHON_URL");
    base::unsetEnv("TESSARY_PYTHON_SHA256");
    detail::forgetPython();
    setPySetup([](PythonStatus& s) { s = PythonStatus{}; });
  }

  // Points the download at the stand-in, with the digest of `archive`
  // (or `digest` when given).
  void serve(const std::string& archive, std::string digest = "") {
    // Remembers the exact bytes served, so a test can compute their digest or serve them again in
    // another way without building a second archive.
    archive_ = archive;
    server_.route("GET", "/py.tar.gz", bytes(archive));
    base::setEnv("TESSARY_PYTHON_URL", server_.url("/py.tar.gz"));
    // Without a digest the right one is computed, so the download passes its check. A test that
    // wants a mismatch hands in its own.
    base::setEnv("TESSARY_PYTHON_SHA256", digest.empty() ? sha256Hex(archive) : digest);
  }

  std::string target() const { return privatePythonDir(); }

  TempDir tmp_;
  // archive_ holds what was last given to serve(). Tests that change the route directly leave it
  // as it was.
  std::string oldPath_, bin_, archive_;
  fakes::FakeHttpServer server_;
};

// Runs one script per case through checkPython3 and compares the whole error text, as it ends up
// inside the messages that a person reads.
TEST(PythonCheck, AcceptsOnlyAPythonThatPrints3) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* script;  // nullptr: no such file
    std::chrono::milliseconds limit;
    std::string error;   // empty: usable
  };
  // An answer may have one line after the 3, naming the interpreter; a third line makes it wrong,
  // and its line breaks are shown as \n in the error. For a failure the reason is the last line of
  // standard error that is not blank, so first, the last line and an empty line give "the last
  // line". The script that never answers uses exec, so the sleep is the very process the check
  // started.
  const Case cases[] = {
      {"prints 3", kPrints3, std::chrono::seconds(10), ""},
      {"a Python 2", "#!/bin/sh\necho 2\n", std::chrono::seconds(10), "it printed \"2\", not 3"},
      {"fails and says why", "#!/bin/sh\necho first >&2\necho 'the last line' >&2\necho >&2\nexit 2\n",
       std::chrono::seconds(10), "exit status 2: the last line"},
      {"fails quietly", "#!/bin/sh\nexit 1\n", std::chrono::seconds(10), "exit status 1"},
      {"never answers", "#!/bin/sh\nexec /bin/sleep 30\n", std::chrono::milliseconds(200),
       "it did not answer within 200ms"},
      {"names its interpreter", "#!/bin/sh\necho 3\necho /bin/sh\n", std::chrono::seconds(10), ""},
      {"a Python 2 naming its interpreter", "#!/bin/sh\necho 2\necho /bin/sh\n",
       std::chrono::seconds(10), "it printed \"2\", not 3"},
      {"more than a version and a file", "#!/bin/sh\necho 3\necho a\necho b\n",
       std::chrono::seconds(10), "it printed \"3\\na\\nb\", not 3"},
  };
  // A new name per case (py0, py1 and so on) keeps one case from running the script of another.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.file("py" + std::to_string(i++));
    script(path, c.script);
    auto st = checkPython3(path, c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // ASSERT here, because reading the error of a successful result in the next line would make
      // no sense.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // A path with no file behind it is an error too; its wording is left open.
  EXPECT_FALSE(checkPython3(tmp.file("missing"), std::chrono::seconds(1)));
}

// A launcher may print, after the 3, the path of the interpreter it ran. That path is taken when
// it is absolute and the file exists. With no second line, an empty one, a relative path or a
// missing file, the launcher itself is the answer.
TEST(PythonCheck, GivesTheInterpreterThatRan) {
  TempDir tmp;
  std::string real = tmp.file("real/python3"), launcher = tmp.file("launcher");
  // The named file has to exist, or the first case would fall back to the launcher like the last
  // one.
  script(real, kPrints3);
  const std::pair<std::string, std::string> cases[] = {
      {"#!/bin/sh\necho 3\necho " + real + "\n", real},
      {"#!/bin/sh\necho 3\n", launcher},
      {"#!/bin/sh\necho 3\necho\n", launcher},
      {"#!/bin/sh\necho 3\necho relative/python3\n", launcher},
      {"#!/bin/sh\necho 3\necho " + tmp.file("missing") + "\n", launcher},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The same path gets new text in each round, so the loop also shows that checkedInterpreter
    // looks afresh on each call and keeps no answer by path.
    script(launcher, text);
    auto exe = checkedInterpreter(launcher, std::chrono::seconds(10));
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(*exe, want);
  }
}

// The answer comes from the text of the path alone, so Windows paths can be tested on any system.
// The WindowsApps folder marks the stub, in whatever letter case; a Python installed elsewhere on
// Windows is accepted.
TEST(PythonCheck, TheStoreStubIsNoPython) {
  EXPECT_TRUE(windowsStub(R"(C:\Users\ann\AppData\Local\Microsoft\WindowsApps\python3.exe)"));
  EXPECT_TRUE(windowsStub(R"(c:\users\ann\appdata\local\MICROSOFT\WINDOWSAPPS\python.exe)"));
  EXPECT_FALSE(windowsStub("/usr/bin/python3"));
  EXPECT_FALSE(windowsStub(R"(C:\Python312\python.exe)"));
}

TEST(PythonAsset, PinnedAddressForThisPlatform) {
  // The variable overrides the address, so it has to be gone for the built-in one to be given.
  base::unsetEnv("TESSARY_PYTHON_URL");
  PyAsset a = pyAsset();
  // The plus sign between the Python version and the build tag is part of the file name and must
  // travel as %2B; the check below makes sure that no bare plus is left.
  EXPECT_THAT(a.url, StartsWith(std::string(kPythonDownloadBase) + "20260929/cpython-3.12.14%2B20260929-"));
  EXPECT_THAT(a.url, ::testing::EndsWith("-unknown-linux-gnu-install_only_stripped.tar.gz"));
  EXPECT_EQ(a.url.find('+'), std::string::npos);
  // Never offered without a pinned digest to check it against.
  EXPECT_EQ(a.ok, a.sha256.size() == 64);
  EXPECT_EQ(a.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Follows one choice through its life: nothing found, the private copy, a system Python that is
// noticed only after forgetPython, the kept choice, and the fall back to the private copy when the
// chosen file goes.
TEST_F(PythonRuntimeTest, ChoosesThePersonsPythonFirstAndKeepsTheChoice) {
  EXPECT_EQ(pythonBinary().error().message(),
            "Python 3 is not on this computer — open Vellumark Tessary and press Set up Python");

  // A Python 2 named "python" and no python3: the private copy is used.
  script(bin_ + "/python", "#!/bin/sh\necho 2\n");
  // Puts a working private copy in place by hand, with no download, since only the choice is under
  // test here.
  script(privatePythonExe(target()), kPrints3);
  auto chosen = pythonBinary();
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, privatePythonExe(target()));
  PythonStatus st = PythonState();
  EXPECT_EQ(st.source, "hub");
  EXPECT_EQ(st.version, "3.12.14");

  // A python3 on the search path is noticed only when the choice is made
  // afresh, and then wins.
  script(bin_ + "/python3", kPrints3);
  // The new python3 is already there, but the earlier choice still holds because its file still
  // exists.
  EXPECT_EQ(*pythonBinary(), privatePythonExe(target()));
  detail::forgetPython();
  EXPECT_EQ(*pythonBinary(), bin_ + "/python3");
  EXPECT_EQ(PythonState().source, "system");
  // The version is known for the private copy, which is a pinned build. For a system Python it
  // stays empty.
  EXPECT_EQ(PythonState().version, "");

  // A kept choice is not checked again while its file exists...
  script(bin_ + "/python3", "#!/bin/sh\necho 2\n");
  EXPECT_EQ(*pythonBinary(), bin_ + "/python3");
  // ...and made afresh once it is gone.
  ::unlink((bin_ + "/python3").c_str());
  // The script named python still prints 2 and is passed over again, so the search ends at the
  // private copy.
  EXPECT_EQ(*pythonBinary(), privatePythonExe(target()));
}

// Two answers are kept apart: pythonBinary and PythonState give the launcher that was found, while
// pythonInterpreter gives the file the launcher named, which is what apps run.
TEST_F(PythonRuntimeTest, AppsRunTheInterpreterBehindALauncher) {
  // A version manager's shim on the search path names the file it runs.
  std::string real = tmp_.file("versions/3/bin/python3");
  script(real, kPrints3);
  script(bin_ + "/python3", "#!/bin/sh\necho 3\necho " + real + "\n");
  EXPECT_EQ(*pythonBinary(), bin_ + "/python3");
  EXPECT_EQ(PythonState().path, bin_ + "/python3");
  EXPECT_EQ(*pythonInterpreter(), real);
  // Once that file is gone, the launcher itself runs.
  ::unlink(real.c_str());
  EXPECT_EQ(*pythonInterpreter(), bin_ + "/python3");

  // A Python that names itself, or nothing, runs as found.
  detail::forgetPython();
  script(bin_ + "/python3", kPrints3);
  EXPECT_EQ(*pythonInterpreter(), bin_ + "/python3");
  ::unlink((bin_ + "/python3").c_str());
  // With the launcher gone and no private copy there is nothing left to run, so this is an error
  // and not an old path.
  EXPECT_FALSE(pythonInterpreter());
}

// The whole set-up, from download to a finished copy: the files and their modes, what must not be
// left behind, the single request, the status afterwards, the progress reports and the log.
TEST_F(PythonRuntimeTest, SetsUpThePrivateCopy) {
  std::mutex mu;
  std::vector<int> progress;
  detail::observeSetup([&](const PythonStatus& s) {
    // Reports can come from another thread than the one reading the list below, so both sides take
    // the lock.
    std::lock_guard lock(mu);
    // Only reports of a running set-up are kept. The status goes back to progress 0 at the end,
    // and that 0 after 100 would break the check for rising order.
    if (s.running) progress.push_back(s.progress);
  });
  tessary::testing::LogCapture::get().take();
  auto st = EnsurePython(std::stop_token(), std::chrono::minutes(1));
  ASSERT_TRUE(st) << st.error().message();

  const std::string t = target();
  EXPECT_EQ(modeText(t + "/bin/python3"), "755");
  EXPECT_EQ(modeText(t + "/bin/python"), "link");
  EXPECT_EQ(fs::read_symlink(t + "/bin/python"), "python3");
  EXPECT_EQ(modeText(t + "/lib/pad.bin"), "644");
  // The hard link in the archive names python/lib/pad.bin. Its target needs the same stripping as
  // the entry names, or this file would have nothing to link to.
  EXPECT_EQ(tessary::testing::readAll(t + "/lib/same.bin"), tessary::testing::readAll(t + "/lib/pad.bin"));
  // The entry was written as python\lib\win.txt, so backslashes count as separators and do not end
  // up inside a file name.
  EXPECT_EQ(tessary::testing::readAll(t + "/lib/win.txt"), "w");
  EXPECT_EQ(modeText(t + "/other"), "missing");
  // The new copy is unpacked beside the target under this name or a similar one, and nothing of it
  // may stay after success.
  EXPECT_EQ(modeText(t + ".new"), "missing");
  for (const auto& e : fs::directory_iterator(fs::path(t).parent_path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".download-")));
  }

  auto reqs = server_.requestsTo("/py.tar.gz");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), "vellumark-tessary/" TESSARY_VERSION);

  PythonStatus state = PythonState();
  EXPECT_EQ(state.path, privatePythonExe(t));
  EXPECT_EQ(state.source, "hub");
  EXPECT_EQ(state.version, "3.12.14");
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.progress, 0);
  // The JSON is compared as text, which also pins the order of the keys. Progress 0 and an empty
  // error are left out of it.
  EXPECT_EQ(base::toJSON(pythonStatusJSON(state)),
            R"({"path":")" + privatePythonExe(t) +
                R"(","source":"hub","version":"3.12.14","running":false,"can_set_up":true})");

  std::lock_guard lock(mu);
  // At least the start, one step in between and 100. Fewer would mean that the download was not
  // reported while it ran.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), 0);  // {running: true}
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // The search starts at the second report because the start itself counts as 0, and a first piece
  // below one percent may report 0 again. From there on no two neighbours may be equal.
  EXPECT_EQ(std::adjacent_find(progress.begin() + 1, progress.end()), progress.end())
      << "each percent is reported once";
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains("python: setting up Python 3.12.14 for Tessary's apps in " + t));
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains("python: ready (" + privatePythonExe(t) + ")"));
}

TEST_F(PythonRuntimeTest, AWrongDigestInstallsNothingAndKeepsTheOldCopy) {
  // It prints 2, so EnsurePython does not take it for a usable Python and goes on to the download.
  script(target() + "/bin/python3", "#!/bin/sh\necho 2\n");  // an old copy that no longer runs
  // Sixty-four letters have the length of a real digest, so the set-up starts and fails only when
  // the downloaded bytes are compared.
  serve(goodArchive(), std::string(64, 'a'));
  auto st = EnsurePython(std::stop_token(), std::chrono::minutes(1));
  ASSERT_FALSE(st);
  // The message shows the first 12 digits of the digest it found, here taken from the very bytes
  // that were served.
  std::string got = sha256Hex(archive_).substr(0, 12);
  EXPECT_EQ(st.error().message(),
            "the Python download does not match its checksum (got " + got + "…) — not installed");
  EXPECT_EQ(tessary::testing::readAll(target() + "/bin/python3"), "#!/bin/sh\necho 2\n");
  EXPECT_EQ(modeText(target() + ".new"), "missing");
  // The failure is kept in the set-up state too, so it can still be shown after the call that
  // failed is over.
  PythonStatus state = PythonSetupState();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.error, st.error().message());
}

// Each case fails at a later step than the one before can reach: the request, the test run of the
// unpacked copy, and the unpacking itself. After each, neither the target nor its .new folder may
// exist, so the next case starts clean.
TEST_F(PythonRuntimeTest, DownloadAndTestFailures) {
  struct Case {
    const char* name;
    fakes::FakeResponse answer;
    std::string archive;  // served digest is of this
    std::string error;
  };
  std::string runsNot = tarGz({{"python/bin/python3", Entry::file, "#!/bin/sh\nexit 4\n", 0755}});
  std::string climbs = tarGz({{"python/../evil.txt", Entry::file, "x"}});
  const Case cases[] = {
      {"status", fakes::FakeResponse::text(404, "no"), "", "could not download Python: 404 Not Found"},
      {"does not run", bytes(runsNot), runsNot,
       "the unpacked Python does not run on this computer (exit status 4)"},
      {"unsafe archive", bytes(climbs), climbs,
       "could not unpack Python: unsafe path \"python/../evil.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", "/py.tar.gz", c.answer);
    // The digest belongs to the bytes being served, so the last two cases pass the checksum and
    // fail where they are meant to. The 404 is reported as such, although its body does not match
    // the digest either.
    base::setEnv("TESSARY_PYTHON_SHA256", sha256Hex(c.archive));
    auto st = EnsurePython(std::stop_token(), std::chrono::minutes(1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(PythonSetupState().error, c.error);
    EXPECT_EQ(modeText(target()), "missing");
    EXPECT_EQ(modeText(target() + ".new"), "missing");
  }
  // With python/ stripped, the entry would become ../evil.txt inside the target folder, which is
  // this place beside it.
  EXPECT_EQ(modeText(fs::path(target()).parent_path().string() + "/evil.txt"), "missing");
}

TEST_F(PythonRuntimeTest, OneSetUpAtATime) {
  // The download holds until the test lets it go, and sends no length.
  std::promise<void> go;
  // A shared future can be copied, which the streaming lambda needs, as it is stored in the
  // response and may be copied with it.
  std::shared_future<void> released = go.get_future().share();
  std::string archive = archive_;  // the one whose digest is pinned
  fakes::FakeResponse slow;
  slow.stream = [released, archive](fakes::FakeStream& out) {
    out.write(archive.substr(0, 1000));
    // Waits until the test has looked at the running state. Should the test leave early,
    // destroying the promise also ends this wait, so the server does not hang.
    released.wait();
    out.write(archive.substr(1000));
  };
  server_.route("GET", "/py.tar.gz", slow);
  std::mutex mu;
  std::vector<int> progress;
  detail::observeSetup([&](const PythonStatus& s) {
    std::lock_guard lock(mu);
    progress.push_back(s.progress);
  });
  // The set-up thread may still report after an early ASSERT: not into
  // these locals once they are gone.
  struct Unobserve {
    // It is declared after the mutex and the list, so it is destroyed first and the observer is
    // gone before they are.
    ~Unobserve() { detail::observeSetup(nullptr); }
  } unobserve;

  StartPythonSetup();
  // Once the request has come in, the set-up is surely under way, and the checks below do not
  // depend on timing.
  ASSERT_TRUE(server_.waitForRequests(1));
  EXPECT_TRUE(PythonSetupState().running);
  // The same missing Python gives another message while a set-up runs: the person is told to wait,
  // not to press the button.
  EXPECT_EQ(pythonBinary().error().message(),
            "Python is being set up on this computer for Tessary's apps — try again in a minute");
  // A second set-up while one runs returns at once and does nothing.
  EXPECT_TRUE(EnsurePython(std::stop_token(), std::chrono::minutes(1)));
  // A Python that appears meanwhile wins once the set-up is done.
  script(bin_ + "/python3", kPrints3);
  go.set_value();
  ASSERT_TRUE(detail::waitSetupIdle(std::chrono::seconds(30)));

  // One request in all shows that the EnsurePython call made meanwhile did not start a download of
  // its own.
  EXPECT_EQ(server_.requestsTo("/py.tar.gz").size(), 1u);
  EXPECT_EQ(PythonSetupState().error, "");
  EXPECT_EQ(modeText(target() + "/bin/python3"), "755");
  PythonStatus state = PythonState();
  // The private copy was installed in full, yet the choice goes to the Python on the search path.
  EXPECT_EQ(state.source, "system");
  EXPECT_EQ(state.path, bin_ + "/python3");
  std::lock_guard lock(mu);
  // A percentage needs the total length, which a streamed answer does not send, so the reports
  // stay at 0.
  for (int p : progress) EXPECT_EQ(p, 0) << "no length, no progress";
}

// Two set-ups at once (two threads here stand for the program and its MCP
// server, which take the same lock): each downloads, and they unpack in
// turn, so the copy ends whole and the second keeps the first's.
TEST_F(PythonRuntimeTest, TwoSetUpsAtOnceEndWithOneWholeCopy) {
  // Each download holds until its partner's has come too, so both unpack
  // at the same moment.
  struct Pairs {
    std::mutex mu;
    std::condition_variable cv;
    int came = 0;
  };
  auto pairs = std::make_shared<Pairs>();
  fakes::FakeResponse paired;
  paired.stream = [pairs, archive = archive_](fakes::FakeStream& out) {
    {
      std::unique_lock lock(pairs->mu);
      // Rounds the arrival number up to the next even one. The first request gives (1+1)/2*2 = 2
      // and waits; the second gives (2+1)/2*2 = 2 and goes on at once, waking the first. The third
      // gives 4, so each round forms a new pair.
      int want = (++pairs->came + 1) / 2 * 2;
      pairs->cv.notify_all();
      // The limit keeps a request whose partner never comes from blocking the server for ever.
      pairs->cv.wait_for(lock, std::chrono::seconds(20), [&] { return pairs->came >= want; });
    }
    out.write(archive);
  };
  server_.route("GET", "/py.tar.gz", paired);
  const std::string url = server_.url("/py.tar.gz"), digest = sha256Hex(archive_);
  const std::string t = target(), parent = fs::path(t).parent_path().string();
  const std::string name = fs::path(t).filename().string();
  // Calls installPython directly, since EnsurePython returns at once when a set-up already runs in
  // this process and the two would never meet.
  auto install = [&] {
    return installPython(std::stop_token(), std::chrono::steady_clock::now() + std::chrono::minutes(1),
                         url, digest, t);
  };
  // What a set-up stopped midway left behind goes.
  ASSERT_TRUE(base::makeDirs(t + ".new/bin"));
  // A second form of left-over, hidden and ending in six letters. The listing of the folder in
  // each round shows that both are cleared away.
  ASSERT_TRUE(base::makeDirs(parent + "/." + name + ".new-AbCdEf/lib"));
  // Which thread unpacks first is left to chance, so the race is run three times.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Both start with no copy in place, so the first to get its turn has to install.
    fs::remove_all(t);
    base::Status a, b;
    std::thread other([&] { b = install(); });
    a = install();
    // The other thread writes b, so it may be read only after the join.
    other.join();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(tessary::testing::readAll(t + "/bin/python3"), kPrints3);
    EXPECT_EQ(fs::file_size(t + "/lib/pad.bin"), 300000u);
    EXPECT_EQ(fs::file_size(t + "/lib/same.bin"), 300000u);
    EXPECT_EQ(fs::read_symlink(t + "/bin/python"), "python3");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent)) names.push_back(e.path().filename().string());
    // Just the copy and its lock file remain: no download, no unpacking folder and no old
    // left-over.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(name, name + ".lock"));
  }

  // A copy that runs is kept: apps may be running it.
  struct stat before{}, after{};
  ASSERT_EQ(::stat((t + "/bin/python3").c_str(), &before), 0);
  // The server answers only in pairs, so a single install would sit out the whole wait.
  std::thread other([&] { (void)install(); });  // its partner in the download
  ASSERT_TRUE(install());
  other.join();
  ASSERT_EQ(::stat((t + "/bin/python3").c_str(), &after), 0);
  // A copy put in place anew would be another file with its own inode number. The same number
  // means that the running files were left alone.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// A call that finds no Python fails at once with a message and starts the set-up in the
// background, so no app call waits for a download.
TEST_F(PythonRuntimeTest, AnAppCallWithoutPythonStartsTheSetUp) {
  App app;
  app.id = "calc";
  app.dir = tmp_.path() + "/calc";
  ASSERT_TRUE(base::makeDirs(app.dir));
  PyPool pool(tmp_.path() + "/pyrt");

  // No build to set up: the chooser's own error.
  base::unsetEnv("TESSARY_PYTHON_URL");
  // On a platform with a pinned build this call would start a real download from the internet, so
  // the part is run only where there is none.
  if (!pyAsset().ok) {
    auto line = pool.call(app, "f", nullptr);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(),
              "Python 3 is not on this computer — open Vellumark Tessary and press Set up Python");
  }

  serve(archive_);
  auto line = pool.call(app, "f", nullptr);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(),
            "Python is being set up on this computer for Tessary's apps — try again in a minute");
  // The call has already returned its error, so the request seen here comes from the set-up it
  // started.
  ASSERT_TRUE(server_.waitForRequests(1));
  ASSERT_TRUE(detail::waitSetupIdle(std::chrono::seconds(30)));
  EXPECT_EQ(PythonSetupState().error, "");
  EXPECT_EQ(modeText(privatePythonExe(target())), "755");
}

// With a usable Python on the search path EnsurePython succeeds without asking the server for
// anything.
TEST_F(PythonRuntimeTest, NothingToDoWhenAPythonIsThere) {
  script(bin_ + "/python3", kPrints3);
  EXPECT_TRUE(EnsurePython(std::stop_token(), std::chrono::minutes(1)));
  EXPECT_EQ(server_.requests().size(), 0u);
}

// At start nothing runs a Python that is there: it is checked when an app
// needs it. Only a computer without any sets one up, and a stop ends that.
TEST_F(PythonRuntimeTest, StartRunsNoPythonAndSetsUpOnlyWhenNoneIsThere) {
  std::string ran = tmp_.path() + "/ran";
  script(bin_ + "/python3", "#!/bin/sh\ntouch " + ran + "\necho 3\n");
  std::stop_source service;
  StartPythonSetupIfMissing(service.get_token());
  // There is no event to wait for when nothing should happen, so this leaves time for a wrongly
  // started set-up to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(PythonSetupState().running);
  EXPECT_EQ(server_.requests().size(), 0u);

  fs::remove(bin_ + "/python3");
  std::promise<void> never;
  std::shared_future<void> held = never.get_future().share();
  fakes::FakeResponse slow;
  slow.stream = [held](fakes::FakeStream& out) {
    // One byte starts the answer, and then the server holds it, so the set-up is caught in the
    // middle of its download.
    out.write("x");
    held.wait_for(std::chrono::seconds(20));
  };
  server_.route("GET", "/py.tar.gz", slow);
  StartPythonSetupIfMissing(service.get_token());
  ASSERT_TRUE(server_.waitForRequests(1));
  EXPECT_TRUE(PythonSetupState().running);
  service.request_stop();
  // The limit of 10 seconds is shorter than the 20 the server holds on. Becoming idle in time can
  // therefore only come from the stop.
  ASSERT_TRUE(detail::waitSetupIdle(std::chrono::seconds(10)));
  // A stopped set-up is reported as an error and not as a quiet success.
  EXPECT_NE(PythonSetupState().error, "");
  // Lets the server's handler return now, so that the end of the test need not wait for it.
  never.set_value();
}

// Each archive must be refused with the exact path or link at fault in the message. For the hard
// link the message names the target, as the name of the link itself is fine.
TEST(Untar, NothingLandsOutsideTheFolder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"dot-dot", {{"python/../evil", Entry::file, "x"}}, "unsafe path \"python/../evil\""},
      {"deeper dot-dot", {{"python/a/../../evil", Entry::file, "x"}}, "unsafe path \"python/a/../../evil\""},
      {"absolute link", {{"python/l", Entry::link, "/etc"}}, "unsafe link \"python/l\" -> \"/etc\""},
      {"link climbing out", {{"python/a/l", Entry::link, "../../evil"}},
       "unsafe link \"python/a/l\" -> \"../../evil\""},
      // Each link looks harmless alone; through the first, the second would
      // point one folder up.
      {"a path through a link",
       {{"python/l", Entry::link, "."}, {"python/l/m", Entry::link, "../evil"}, {"python/m/f", Entry::file, "x"}},
       "unsafe path \"python/l/m\""},
      {"a hard link to outside", {{"python/h", Entry::hardlink, "python/../../etc/passwd"}},
       "unsafe path \"python/../../etc/passwd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string archive = tmp.file("a.tar.gz");
    tessary::testing::writeAll(archive, tarGz(c.entries));
    // The folder lies two levels deep, so a step out of it lands in deep/ and two steps land in
    // the temporary folder. Both places can then be checked without touching anything else.
    std::string into = tmp.path() + "/deep/into";
    auto st = base::untarGz(archive, into, "python/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(modeText(tmp.path() + "/deep/evil"), "missing");
    EXPECT_EQ(modeText(tmp.path() + "/evil"), "missing");
  }
}

// The other side of the test above: links that stay inside are kept exactly as written, even "."
// and "../lib", and a later entry of the same name replaces an earlier one.
TEST(Untar, KeepsLinksInsideAndSkipsOtherEntries) {
  TempDir tmp;
  std::string archive = tmp.file("a.tar.gz");
  tessary::testing::writeAll(archive, tarGz({
                                 {"python/lib/x.txt", Entry::file, "x"},
                                 {"python/bin/up", Entry::link, "../lib/x.txt"},
                                 {"python/self", Entry::link, "."},
                                 {"python/bin/up", Entry::link, "../lib"},  // replaces the first
                                 {"pythonic/no.txt", Entry::file, "n"},
                                 {"python", Entry::dir, ""},
                             }));
  std::string into = tmp.path() + "/into";
  auto st = base::untarGz(archive, into, "python/");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fs::read_symlink(into + "/bin/up"), "../lib");
  // Read through the link, which shows that its relative target leads to the right folder from
  // where it was unpacked.
  EXPECT_EQ(tessary::testing::readAll(into + "/bin/up/x.txt"), "x");
  EXPECT_EQ(fs::read_symlink(into + "/self"), ".");
  // pythonic/ begins with the same letters as python/ but is another folder, so the prefix has to
  // match with its slash.
  EXPECT_EQ(modeText(into + "/no.txt"), "missing");
  EXPECT_EQ(modeText(tmp.path() + "/pythonic"), "missing");
}

}  // namespace
}  // namespace tessary::apphost
