// Paths from outside through the library's real routes: a NUL in a page
// path, and a FIFO where a page or a picture belongs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "hub/library/pages.h"
#include "hub/library/panel_routes.h"
#include "library_fixture.h"

namespace tessary::library {
namespace {

namespace fs = std::filesystem;
using base::json;

// Adds to the site fixture what both tests need: the page and panel routes, a snapshot of a
// collection's files, and a request helper that can free a blocked handler.
class LibraryPathsTest : public SiteTest {
 protected:
  // The routes and the signal setting go in before the base set-up, so they already apply to
  // whatever it starts.
  void SetUp() override {
    installPages(siteRoutes());
    installPanelRoutes(siteRoutes());
    // A write released from a stuck FIFO must not end the test program.
    oldPipe_ = ::signal(SIGPIPE, SIG_IGN);
    SiteTest::SetUp();
  }
  // The base fixture is taken down while SIGPIPE is still ignored; the earlier setting returns
  // last, so a late write to a closed pipe can't end the program.
  void TearDown() override {
    SiteTest::TearDown();
    ::signal(SIGPIPE, oldPipe_);
  }

  // Every file of the collection but its history, with its bytes.
  std::map<std::string, std::string> files(const Collection& c) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(c.dir()); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), c.dir()).string();
      // Git's own folder changes with ordinary commands, so it is left out and not descended into.
      // Commits are compared through HEAD instead.
      if (rel == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      // Folders and pipes are noted by name alone. That makes a new empty folder show up as a
      // difference, and it avoids reading a FIFO, which would wait for a writer.
      out[rel] = it->is_regular_file() ? read(it->path().string()) : "(" + rel + ")";
    }
    return out;
  }

  // The same-site headers of the side panel's own page.
  Headers panel() const {
    return {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}, {"Sec-Fetch-Site", "same-origin"}};
  }

  // One call that must answer at once. A handler stuck on the FIFO is let go
  // (both ends opened and closed), so a failing run still ends.
  HttpResponse prompt(const std::string& method, const std::string& path, const std::string& body,
                      Headers headers, const std::string& fifo) {
    HttpResponse a = loopbackCall(port_, method, path, body, std::move(headers), std::chrono::seconds(20));
    // Status 0 means no answer came within the 20 seconds. Opening the FIFO for both reading and
    // writing doesn't wait for a partner on Linux, and it wakes a handler blocked in its own open.
    // After the close, a reader sees the end of the file and a writer gets an error.
    if (a.status == 0) {
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    return a;
  }

  sighandler_t oldPipe_ = SIG_DFL;
};

// Adds the zero byte as a single character, because a string built from a plain literal would end
// at that byte and lose the rest.
std::string nul(std::string_view before, std::string_view after) {
  return std::string(before) + '\0' + std::string(after);
}

std::string escapes(const std::string& path) {
  return json{{"error", "path escapes the repository: " + path}, {"ok", false}}.dump();
}

// A path such as "collection.json", NUL, ".md" ends in .md when looked at as a C++ string, yet a
// system call reads it up to the NUL and would reach collection.json. Each row sends such a path
// through a different route and expects a refusal, with files and history left as they were.
TEST_F(LibraryPathsTest, APathWithANulChangesAndShowsNothing) {
  Collection c = make("plans");
  write(c.dir() + "/guide.md", "# Guide\n");
  gitOK(c.dir(), {"add", "."});
  gitOK(c.dir(), {"commit", "-q", "-m", "guide"});
  const std::map<std::string, std::string> before = files(c);
  const std::string head(base::trimSpace(gitOK(c.dir(), {"rev-parse", "HEAD"})));
  // What the collection.json write would put there: a mount of any folder.
  const std::string mount = R"({"mounts": [{"name": "etc", "path": "/etc"}]})";
  auto writeBody = [&](const std::string& path) {
    return json{{"path", path}, {"content", mount}, {"message", "m"}, {"agent", "a"}}.dump();
  };
  const std::string metaMd = nul("collection.json", ".md");
  // The form of a refusal depends on the route. API writes and panel actions answer 200 with "ok"
  // false, an API read answers 404 with JSON, and the page and picture views answer 404 with plain
  // text. In the GET rows the NUL travels as %00.
  struct Case {
    const char* name;
    std::string method, path, body;
    Headers headers;
    int status;
    std::string answer;
  } cases[] = {
      {"writing the collection's description", "POST", "/api/c/plans/write", writeBody(metaMd), {}, 200, escapes(metaMd)},
      {"writing a script", "POST", "/api/c/plans/write", writeBody(nul("x.sh", ".md")), {}, 200,
       escapes(nul("x.sh", ".md"))},
      {"writing git's settings", "POST", "/api/c/plans/write", writeBody(nul(".gitattributes", ".md")), {}, 200,
       escapes(nul(".gitattributes", ".md"))},
      {"writing code in a new folder", "POST", "/api/c/plans/write", writeBody(nul("sub/run.py", ".md")), {}, 200,
       escapes(nul("sub/run.py", ".md"))},
      {"moving a page to a script", "POST", "/api/c/plans/move",
       json{{"from", "guide.md"}, {"to", nul("run.sh", ".md")}, {"message", "m"}}.dump(), {}, 200,
       escapes(nul("run.sh", ".md"))},
      {"moving the description away", "POST", "/api/c/plans/move",
       json{{"from", metaMd}, {"to", "moved.md"}, {"message", "m"}}.dump(), {}, 200, escapes(metaMd)},
      {"trashing the description", "POST", "/api/c/plans/trash", json{{"path", metaMd}}.dump(), {}, 200,
       escapes(metaMd)},
      {"reading the description", "GET", "/api/c/plans/read?path=collection.json%00.md", "", {}, 404,
       escapes(metaMd)},
      {"the description as a page", "GET", "/library/plans/collection.json%00.md", "", {}, 404,
       "path escapes the repository: " + metaMd + "\n"},
      {"the description as a picture", "GET", "/library/plans/collection.json%00.png", "", {}, 404,
       "not found\n"},
      {"a new page in a folder", "POST", "/library/plans/_new",
       json{{"title", "Run"}, {"folder", nul("run.sh", "")}}.dump(), panel(), 200,
       json{{"error", "path escapes the repository: " + nul("run.sh", "")}, {"ok", false}}.dump()},
      {"the Library tab moving a page to a script", "POST", "/library/_apply",
       json{{"ops", {{{"op", "move"}, {"collection", "plans"}, {"path", "guide.md"}, {"to", nul("run.sh", ".md")}}}}}
           .dump(),
       panel(), 200,
       json{{"ok", false},
            {"error", "Move guide.md to " + nul("run.sh", ".md") +
                          " (in plans): path escapes the repository: " + nul("run.sh", ".md")},
            {"commits", nullptr}}
           .dump()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Headers headers = k.headers;
    // API posts need the bearer token, while the panel's posts rely on the same-site headers
    // already in their rows. The token makes sure a refusal is about the path and not about
    // access.
    if (k.path.starts_with("/api/") && k.method == "POST") headers.push_back({"Authorization", "Bearer " + token_});
    HttpResponse a = call(k.method, k.path, k.body, headers);
    EXPECT_EQ(a.status, k.status) << a.body;
    if (k.answer.starts_with("{")) {
      EXPECT_EQ(parsed(a), json::parse(k.answer)) << a.body;
    } else {
      EXPECT_EQ(a.body, k.answer);
    }
    // Both checks are needed: the snapshot sees files that were never committed, and HEAD sees a
    // commit that left the files as they were.
    if (files(c) != before || base::trimSpace(gitOK(c.dir(), {"rev-parse", "HEAD"})) != head) {
      ADD_FAILURE() << "the collection changed";
      // Undone, so that the next row starts from the same collection.
      gitOK(c.dir(), {"reset", "-q", "--hard", head});
      // The reset restores tracked files but leaves untracked ones in place; clean removes those,
      // and -d includes new folders.
      gitOK(c.dir(), {"clean", "-fdq"});
    }
  }
  // The same routes still take honest paths.
  EXPECT_EQ(parsed(post("/api/c/plans/write", writeBody("notes.md")))["ok"], true);
  // The same text comes back as the content of an ordinary page, so the refusals above came from
  // the paths and not from what was being written.
  EXPECT_EQ(parsed(call("GET", "/api/c/plans/read?path=notes.md"))["content"], mount);
}

// Opening a FIFO in the usual way waits until the other end is opened, so a handler that did so
// would hang. Each route has to notice that the entry is no regular file and answer at once.
TEST_F(LibraryPathsTest, AFifoWhereAPageBelongsAnswersAtOnceAndHoldsNoLaterWrite) {
  Collection c = make("plans");
  const std::string page = c.dir() + "/pipe.md";
  const std::string picture = c.dir() + "/pipe.png";
  ASSERT_EQ(::mkfifo(page.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(picture.c_str(), 0644), 0);
  const Headers token = {{"Authorization", "Bearer " + token_}};
  // Each row names the FIFO its request touches, so that prompt can free a handler stuck on that
  // one.
  struct Case {
    const char* name;
    std::string method, path, body;
    Headers headers;
    std::string fifo;
    int status;
    std::string answer;
  } cases[] = {
      {"a write", "POST", "/api/c/plans/write", R"({"path": "pipe.md", "content": "x", "message": "m"})", token,
       page, 200, R"({"error":"not a page","ok":false})"},
      {"a read", "GET", "/api/c/plans/read?path=pipe.md", "", {}, page, 404, R"({"error":"no page pipe.md","ok":false})"},
      {"the page view", "GET", "/library/plans/pipe.md", "", {}, page, 404, "no page pipe.md\n"},
      {"a picture", "GET", "/library/plans/pipe.png", "", {}, picture, 404, "not found\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HttpResponse a = prompt(k.method, k.path, k.body, k.headers, k.fifo);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.body, k.answer);
  }
  // An ordinary write after the four requests shows that none of them left the collection blocked.
  HttpResponse later = post("/api/c/plans/write", R"({"path": "later.md", "content": "# Later\n", "message": "m"})");
  EXPECT_EQ(parsed(later)["ok"], true) << later.body;
  EXPECT_EQ(read(c.dir() + "/later.md"), "# Later\n");
  struct stat st{};
  // Looks at the entry without opening it. The pipe must still be there, which shows that the
  // refused write didn't put a regular file in its place.
  ASSERT_EQ(::lstat(page.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace tessary::library
