/*
 * Checks that a path given by name stays inside a root folder. jail joins a root and a relative
 * path and refuses a result that leaves the root by dots, by links or by a NUL; InsideOpener does
 * the same while opening a file. Most tests build a small tree in a temporary folder, with real
 * files outside the root, so a refusal can't be mistaken for a missing file. The helpers
 * insidePath, checkNoNUL and cleanPath are checked on text alone.
 */
#include "base/sys/jail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace tessary::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeAll;

// jail gives back an existing root with its links resolved, so the expected paths start from the
// same form. fs::canonical throws when the path does not exist, so the folder must be made first.
std::string real(const std::string& path) { return fs::canonical(path).string(); }

struct JailCase {
  const char* name;
  std::string relative;
  std::string want;  // relative to the root; "" is the root itself
};

TEST(Jail, PathsInsideTheRoot) {
  TempDir tmp;
  std::string root = tmp.file("repo");
  fs::create_directories(root);
  std::string r = real(root);
  // Both kinds of slash separate names and leading ones are dropped, so no path counts as
  // absolute. None of these files exists: a path is accepted before anything is created there. The
  // last case passes since "repo" is the root's own name, so "../repo/x" cleans to x below the
  // root.
  const JailCase cases[] = {
      {"plain", "a/b.txt", "a/b.txt"},
      {"backslashes", "a\\b\\c.txt", "a/b/c.txt"},
      {"mixed separators", "a\\b/c", "a/b/c"},
      {"absolute path taken as relative", "/etc/hosts", "etc/hosts"},
      {"backslash-rooted", "\\etc\\hosts", "etc/hosts"},
      {"many leading separators", "//\\/x", "x"},
      {"empty", "", ""},
      {"dot", ".", ""},
      {"dot slash", "./", ""},
      {"climbs back in", "a/../b", "b"},
      {"climbs to the root", "a/..", ""},
      {"repeated separators and dots", "a//b/./c/", "a/b/c"},
      {"name starting with two dots", "..a/b", "..a/b"},
      {"missing folders", "new/deeper/file.js", "new/deeper/file.js"},
      {"out and back in by the root's name", "../repo/x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = jail(root, c.relative);
    ASSERT_TRUE(got) << got.error().message();
    // For the root itself the result has no slash at the end.
    EXPECT_EQ(*got, c.want.empty() ? r : r + "/" + c.want);
  }
}

TEST(Jail, PathsThatEscape) {
  TempDir tmp;
  std::string root = tmp.file("repo");
  fs::create_directories(root);
  // Made for real, so that the refusal of "../repoevil/f" does not come from a missing folder.
  fs::create_directories(tmp.file("repoevil"));
  // In "a/../../x" the first ".." only undoes "a" and the second one leaves the root. The strings
  // with a NUL are given their full length, since a plain literal would end at the NUL: "csv.py",
  // the NUL and ".txt" make 6 + 1 + 4 = 11.
  const std::string cases[] = {
      "../x",
      "a/../../x",
      "..",
      "..\\x",
      "a\\..\\..\\x",
      "/../x",
      "\\..\\x",
      "../repoevil/f",  // shares the root's text as a prefix
      "a/b/../../../etc/passwd",
      // The system calls stop at a NUL: the file checked would not be the
      // file opened.
      std::string("collection.json\0.md", 19),
      std::string("csv.py\0.txt", 11),
      std::string("data/../helper.py\0.txt", 22),
      std::string("\0", 1),
      std::string("a/\0/../../x", 11),
  };
  for (const auto& rel : cases) {
    SCOPED_TRACE(rel);
    auto got = jail(root, rel);
    ASSERT_FALSE(got) << *got;
    // The message repeats the path as it was given, with its backslashes and any NUL.
    EXPECT_EQ(got.error().message(), "path escapes the repository: " + rel);
    EXPECT_TRUE(got.error().is(ErrorKind::badRequest));
  }
}

TEST(Jail, RootForms) {
  TempDir tmp;
  fs::create_directories(tmp.file("real/sub"));
  std::string r = real(tmp.file("real"));

  // Traces in one scope add up, so a failure further down also lists the earlier ones; the last
  // one added names the step that failed.
  SCOPED_TRACE("a linked root is resolved");
  fs::create_directory_symlink(tmp.file("real"), tmp.file("link"));
  auto got = jail(tmp.file("link"), "sub/x");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, r + "/sub/x");

  SCOPED_TRACE("an uncleaned root is cleaned");
  got = jail(tmp.path() + "//real/./sub/..", "x");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, r + "/x");

  SCOPED_TRACE("a root that does not exist yet is kept, cleaned");
  std::string base = real(tmp.path());
  got = jail(tmp.path() + "/missing/repo/", "a/b");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, base + "/missing/repo/a/b");

  SCOPED_TRACE("a missing root below a linked folder");
  got = jail(tmp.file("link") + "/nothing", "a");
  ASSERT_TRUE(got) << got.error().message();
  // The link stays in the result: a root that does not exist is not resolved, unlike the existing
  // linked root above.
  EXPECT_EQ(*got, tmp.file("link") + "/nothing/a");

  SCOPED_TRACE("the file system root");
  got = jail("/", "etc/hosts");
  ASSERT_TRUE(got) << got.error().message();
  // The root already ends in a slash, and joining must not make that "//etc/hosts".
  EXPECT_EQ(*got, "/etc/hosts");

  SCOPED_TRACE("a relative root is taken against the current folder");
  std::string before = fs::current_path().string();
  fs::current_path(tmp.path());
  got = jail("real", "x");
  // The current folder belongs to the whole process. It is put back before the assertion, which
  // would leave the test on failure, and before the temporary folder goes away.
  fs::current_path(before);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, r + "/x");
}

// Links inside the root may point anywhere inside it, never out of it.
TEST(Jail, LinksInsideTheRoot) {
  TempDir tmp;
  std::string root = tmp.file("repo");
  fs::create_directories(root + "/sub");
  fs::create_directories(tmp.file("outside"));
  testing::writeAll(tmp.file("outside/secret"), "s");
  std::string r = real(root);
  // A relative link target is read from the folder that holds the link, so "../outside/secret" in
  // the root leads to the folder beside it.
  fs::create_directory_symlink(tmp.file("outside"), root + "/out");
  fs::create_symlink("../outside/secret", root + "/rel");
  // The target does not exist, yet opening the link to create a file would make it outside the
  // root.
  fs::create_symlink(tmp.file("outside/none"), root + "/dangling");
  fs::create_directory_symlink(root + "/sub", root + "/in");
  fs::create_directory_symlink("sub", root + "/inrel");
  fs::create_symlink("loop", root + "/loop");
  // A link that leaves and comes back still ends inside.
  fs::create_directory_symlink("../repo/sub", root + "/roundtrip");
  // By its text this stays inside, at "out/secret" below the root, but "out" is itself a link to
  // the outside. Looking at one link only would miss it.
  fs::create_symlink("../out/secret", root + "/sub/chain");

  struct Case {
    const char* name;
    std::string relative;
    bool ok;
  };
  // In "out/new/file.txt" only "out" exists, so the links in the existing part must be followed
  // before the missing rest is added. The loop has no end to resolve to and is refused with the
  // same message as an escape.
  const Case cases[] = {
      {"folder link out", "out/secret", false},
      {"folder link out, new file", "out/new/file.txt", false},
      {"the link itself", "out", false},
      {"relative file link out", "rel", false},
      {"dangling link out", "dangling", false},
      {"link to a link out", "sub/chain", false},
      {"link loop", "loop", false},
      {"absolute link inside", "in/x.txt", true},
      {"relative link inside", "inrel/new/x", true},
      {"out and back in", "roundtrip/x", true},
      {"backslash through a link out", "out\\secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = jail(root, c.relative);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      // The path as named, not where its links lead.
      std::string rel = c.relative;
      EXPECT_EQ(*got, r + "/" + rel);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), "path escapes the repository: " + c.relative);
    }
  }
}

TEST(InsideOpener, OpensBeneathTheFolderOnly) {
  TempDir tmp;
  std::string root = tmp.path() + "/app";
  fs::create_directories(root + "/sub");
  writeAll(root + "/sub/page.html", "p");
  // Both "outer" and "climb" lead to this existing file, so only the check on leaving the folder
  // can keep them from opening.
  writeAll(tmp.path() + "/secret", "s");
  fs::create_symlink("sub/page.html", root + "/inner");
  fs::create_symlink(tmp.path() + "/secret", root + "/outer");
  fs::create_symlink("../secret", root + "/climb");
  struct Case {
    const char* rel;
    bool opens;
  };
  const Case cases[] = {
      {"sub/page.html", true}, {"inner", true}, {"outer", false}, {"climb", false},
      {"missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    InsideOpener opener(root);
    int fd = opener.open(c.rel, O_RDONLY);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) ::close(fd);
  }
  // The result is relative to the root, and an empty path becomes "." for the root itself. A path
  // that climbs out gives no value.
  EXPECT_EQ(insidePath("\\sub\\page.html"), "sub/page.html");
  EXPECT_EQ(insidePath("a/../../x"), std::nullopt);
  EXPECT_EQ(insidePath(""), ".");

  SCOPED_TRACE("a NUL, which the open would stop at");
  // 13 characters, the NUL and ".md" make 17. The part before the NUL names a real file, which a
  // plain open would find.
  const std::string nul("sub/page.html\0.md", 17);
  EXPECT_EQ(insidePath(nul), std::nullopt);
  InsideOpener opener(root);
  // Cleared first, so that the EXDEV below must come from this call.
  errno = 0;
  EXPECT_EQ(opener.open(nul, O_RDONLY), -1);
  EXPECT_EQ(errno, EXDEV);
  auto refused = checkNoNUL(nul);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path escapes the repository: " + nul);
  EXPECT_TRUE(refused.error().is(ErrorKind::badRequest));
  EXPECT_TRUE(checkNoNUL("sub/page.html"));
}

TEST(CleanPath, GoRules) {
  // Cleaning refuses nothing. A ".." at the file system root has nowhere to go and is dropped,
  // while a relative path keeps those it can't undo: in "a/../.." the first takes away "a" and the
  // second stays.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"//a//b/./c", "/a/b/c"},
      {"a/./", "a"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
  }
}

}  // namespace
}  // namespace tessary::base
