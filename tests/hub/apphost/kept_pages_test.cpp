// Pages and small files answered from the bytes kept of them: every answer
// is what the file holds at that request, and no app gets another's page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_host_fixture.h"
#include "base/sys/clock.h"
#include "base/text/text.h"
#include "hub/apphost/serving.h"

namespace tessary::apphost {
namespace {

using testing::kKit;
using testing::kShim;

// The file's times set `ago` seconds back, so that each change leaves
// another modification time whatever the file system's clock grain.
void age(const std::string& path, time_t ago) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - ago;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The program's clock a minute ahead, set before the desk's threads start:
// every file here has settled, so its bytes are kept after the first answer.
class KeptPages : public testing::AppHostServer {
 protected:
  void SetUp() override {
    base::setClockForTest([] {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + 60'000;
    });
    AppHostServer::SetUp();
  }
  void TearDown() override {
    AppHostServer::TearDown();
    base::setClockForTest(nullptr);
  }
  base::HttpResponse get(const std::string& path, const std::string& id) {
    return send("GET", path, at(id + ".localhost"));
  }
};

TEST_F(KeptPages, EachAnswerIsWhatTheFileHoldsNow) {
  std::string dir = addApp(mineDir(), "notes", "{}", {{"index.html", "<head>one"}, {"app.js", "let a = 1;"}});
  std::string page = dir + "/index.html";
  std::string script = dir + "/app.js";
  age(page, 100);
  age(script, 100);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get("/app/notes/", "notes").body, "<head>" + kShim + "one");
    EXPECT_EQ(get("/app/notes/app.js", "notes").body, "let a = 1;");
  }

  struct Change {
    const char* what;
    std::string page, script;
    bool replace;  // new files renamed over them, else written in place
    time_t ago;
  };
  const Change changes[] = {
      {"the same sizes in place", "<head>two", "let b = 2;", false, 90},
      {"replaced by a rename", "<head>three", "let c = 3;", true, 80},
      {"longer in place", "<head>four!!", "let d = 44;", false, 70},
      {"shorter in place", "<head>5", "let e=5", false, 60},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    for (const auto& [path, bytes] : {std::pair{page, c.page}, std::pair{script, c.script}}) {
      if (c.replace) {
        tessary::testing::writeAll(path + ".tmp", bytes);
        age(path + ".tmp", c.ago);
        ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
      } else {
        tessary::testing::writeAll(path, bytes);
        age(path, c.ago);
      }
    }
    std::string want = "<head>" + kShim + c.page.substr(6);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(get("/app/notes/", "notes").body, want);
      EXPECT_EQ(get("/app/notes/index.html", "notes").body, want);
      EXPECT_EQ(get("/app/notes/app.js", "notes").body, c.script);
    }
  }

  // A file gone is gone at once, and one in its place is read.
  ASSERT_EQ(::unlink(script.c_str()), 0);
  EXPECT_EQ(get("/app/notes/app.js", "notes").status, 404);
  tessary::testing::writeAll(script, "back");
  EXPECT_EQ(get("/app/notes/app.js", "notes").body, "back");
}

// The app's plugin.json is kept too, and watched: whoever changes it (an
// agent, git, a rebuild), the next request sees the change, in whichever of
// the roots it is made.
TEST_F(KeptPages, AManifestChangedByAnotherWriterIsSeenAtTheNextRequest) {
  namespace fs = std::filesystem;
  std::string dir = addApp(mineDir(), "notes", "{}",
                           {{"index.html", "<head>one"}, {"other.html", "<head>other"}});
  auto page = [&] {
    auto w = get("/app/notes/", "notes");
    return w.status == 200 ? w.body.substr(6 + kShim.size()) : std::to_string(w.status);
  };
  auto replace = [](const std::string& path, const std::string& bytes) {
    tessary::testing::writeAll(path + ".tmp", bytes);
    ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string page;
  };
  const Step steps[] = {
      {"as laid out", [] {}, "one"},
      {"edited in place",
       [&] { tessary::testing::writeAll(dir + "/plugin.json", R"({"entry":"other.html"})"); }, "other"},
      {"replaced by a rename", [&] { replace(dir + "/plugin.json", R"({"entry":"index.html"})"); }, "one"},
      {"the same app put in the repository, which comes first",
       [&] { addApp(pluginsDir(), "notes", "{}", {{"index.html", "<head>repo"}}); }, "repo"},
      {"taken out of the repository again", [&] { fs::remove_all(pluginsDir() + "/notes"); }, "one"},
      {"its plugin.json removed", [&] { ASSERT_EQ(::unlink((dir + "/plugin.json").c_str()), 0); }, "404"},
      {"rebuilt: a new folder swapped in",
       [&] {
         addApp(mineDir(), "notes.new", "{}", {{"index.html", "<head>rebuilt"}});
         fs::rename(dir, mineDir() + "/notes.old");
         fs::rename(mineDir() + "/notes.new", dir);
       },
       "rebuilt"},
      {"the apps folder itself swapped",
       [&] {
         addApp(mineDir() + ".new", "notes", "{}", {{"index.html", "<head>swapped"}});
         fs::rename(mineDir(), mineDir() + ".old");
         fs::rename(mineDir() + ".new", mineDir());
       },
       "swapped"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_EQ(page(), s.page);
    EXPECT_EQ(page(), s.page);
  }
}

// One connection kept open: every request on it meets the same I/O thread.
class Connection {
 public:
  explicit Connection(int port) : fd_(tessary::testing::connectLoopback(port)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The answers to `count` copies of `request`, each as "<status> <body>".
  std::vector<std::string> ask(const std::string& request, int count) {
    std::string requests;
    for (int i = 0; i < count; ++i) requests += request;
    if (::write(fd_, requests.data(), requests.size()) != static_cast<ssize_t>(requests.size())) return {};
    std::vector<std::string> out;
    while (static_cast<int>(out.size()) < count) {
      size_t end = got_.find("\r\n\r\n");
      size_t n = 0;
      if (end != std::string::npos) {
        std::string head = base::toLowerASCII(got_.substr(0, end));
        size_t len = head.find("content-length: ");
        n = len == std::string::npos ? 0 : std::stoul(head.substr(len + 16));
        if (got_.size() >= end + 4 + n) {
          out.push_back(head.substr(9, 3) + " " + got_.substr(end + 4, n));
          got_.erase(0, end + 4 + n);
          continue;
        }
      }
      char buf[4096];
      ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r <= 0) break;
      got_.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  int fd_;
  std::string got_;
};

// On one connection the same request meets the same I/O thread, which
// gives a page again from what it was made of while that holds: each
// change to any of it is seen by the next request.
TEST_F(KeptPages, APageGivenAgainIsRemadeWhenAnythingItWasMadeOfChanges) {
  namespace fs = std::filesystem;
  std::string dir = addApp(mineDir(), "notes", "{}",
                           {{"index.html", "<head>one"}, {"other.html", "<head>other page"}});
  age(dir + "/index.html", 100);
  age(dir + "/other.html", 100);
  age(dir + "/plugin.json", 100);
  const std::string request = "GET /app/notes/ HTTP/1.1\r\nHost: " + at("notes.localhost") + "\r\n\r\n";
  Connection one(port);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string answer;
  };
  const Step steps[] = {
      {"as laid out", [] {}, "200 <head>" + kShim + "one"},
      {"the page edited in place",
       [&] {
         tessary::testing::writeAll(dir + "/index.html", "<head>two, longer");
         age(dir + "/index.html", 90);
       },
       "200 <head>" + kShim + "two, longer"},
      {"another entry in its plugin.json",
       [&] {
         tessary::testing::writeAll(dir + "/plugin.json", R"({"entry":"other.html"})");
         age(dir + "/plugin.json", 80);
       },
       "200 <head>" + kShim + "other page"},
      {"the kit asked for",
       [&] {
         tessary::testing::writeAll(dir + "/plugin.json", R"({"entry":"other.html","kit":1})");
         age(dir + "/plugin.json", 70);
       },
       "200 <head>" + kShim + kKit + "other page"},
      {"a build button put in by the neighbours",
       [&] {
         ServingNeighbours nb;
         nb.buildButtonTag = [](Desk&, const base::Request&, const App&) { return std::string("<b>"); };
         setServingNeighbours(std::move(nb));
       },
       "200 <head>" + kShim + kKit + "<b>other page"},
      {"the app's folder gone", [&] { fs::remove_all(dir); }, "404 no app \"notes\"\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    auto answers = one.ask(request, 3);
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers) EXPECT_EQ(answer, s.answer);
  }
}

// "Not there" is given again the same way, until the file is made.
TEST_F(KeptPages, AFileNotThereIsFoundOnceItIsMade) {
  namespace fs = std::filesystem;
  std::string dir = addApp(mineDir(), "notes", "{}", {{"index.html", "<head>one"}});
  Connection one(port);
  auto ask = [&](const std::string& path) {
    return one.ask("GET " + path + " HTTP/1.1\r\nHost: " + at("notes.localhost") + "\r\n\r\n", 3);
  };
  const std::vector<std::string> missing(3, "404 no such file\n");
  EXPECT_EQ(ask("/app/notes/later.js"), missing);
  tessary::testing::writeAll(dir + "/later.js", "let x;");
  EXPECT_EQ(ask("/app/notes/later.js"), std::vector<std::string>(3, "200 let x;"));
  ASSERT_EQ(::unlink((dir + "/later.js").c_str()), 0);
  EXPECT_EQ(ask("/app/notes/later.js"), missing);

  // Below folders that are not there yet, and a folder without its index.
  EXPECT_EQ(ask("/app/notes/a/b/deep.js"), missing);
  EXPECT_EQ(ask("/app/notes/a/"), missing);
  fs::create_directories(dir + "/a/b");
  EXPECT_EQ(ask("/app/notes/a/"), missing);
  tessary::testing::writeAll(dir + "/a/b/deep.js", "deep");
  tessary::testing::writeAll(dir + "/a/index.html", "<head>a");
  EXPECT_EQ(ask("/app/notes/a/b/deep.js"), std::vector<std::string>(3, "200 deep"));
  EXPECT_EQ(ask("/app/notes/a/"), std::vector<std::string>(3, "200 <head>" + kShim + "a"));
}

TEST_F(KeptPages, TwoAppsPagesNeverMix) {
  // The same bytes in three apps, one of them the very same file (a hard
  // link): each app's answer has its own scripts put in.
  std::string kit = addApp(mineDir(), "kitted", R"({"kit": 1})", {{"index.html", "<head>same"}});
  std::string plain = addApp(mineDir(), "plain", "{}");
  std::string twin = addApp(mineDir(), "twin", R"({"kit": 1})", {{"index.html", "<head>same"}});
  age(kit + "/index.html", 100);
  age(twin + "/index.html", 100);
  ASSERT_EQ(::link((kit + "/index.html").c_str(), (plain + "/index.html").c_str()), 0);
  addApp(mineDir(), "other", "{}", {{"index.html", "<head>other"}, {"same.txt", "same"}});
  addApp(mineDir(), "more", "{}", {{"index.html", "<head>more"}, {"same.txt", "another"}});

  struct Case {
    const char* id;
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"kitted", "/app/kitted/", "<head>" + kShim + kKit + "same"},
      {"plain", "/app/plain/", "<head>" + kShim + "same"},
      {"twin", "/app/twin/", "<head>" + kShim + kKit + "same"},
      {"other", "/app/other/", "<head>" + kShim + "other"},
      {"more", "/app/more/", "<head>" + kShim + "more"},
      {"other", "/app/other/same.txt", "same"},
      {"more", "/app/more/same.txt", "another"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " in round " + std::to_string(round));
      auto w = get(c.path, c.id);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, c.body);
    }
  }
  // One app's name asked on another's origin is no way into its files.
  EXPECT_EQ(get("/app/kitted/", "plain").status, 302);
}

}  // namespace
}  // namespace tessary::apphost
