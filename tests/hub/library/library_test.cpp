#include "hub/core/git.h"
#include "hub/library/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "library_fixture.h"

namespace tessary::library {
namespace {

using testing::LogCapture;

// Keeps the order of the pages, so comparing the result checks the sorting as well as the set.
std::vector<std::string> paths(const std::vector<Page>& pages) {
  std::vector<std::string> out;
  for (const Page& p : pages) out.push_back(p.Path);
  return out;
}

TEST_F(LibraryTest, CreateMakesTheFilesAndOneCommitByTheHub) {
  Collection c = make("plans");
  EXPECT_EQ(c.Title, "plans");
  // Compared byte for byte: an empty title falls back to the name, and an empty description leaves
  // no key behind.
  EXPECT_EQ(read(root_ + "/plans/collection.json"), "{\n  \"title\": \"plans\"\n}\n");
  EXPECT_EQ(read(root_ + "/plans/index.md"), "# plans\n");
  // The log has no limit, so a single line also proves that there is a single commit. No agent is
  // involved, and the hub's name stands as both author and committer.
  std::string log = gitOK(c.dir(), {"log", "--format=%an <%ae>|%cn <%ce>|%s"});
  EXPECT_EQ(log, std::string("Vellumark Tessary <") + kAuthorEmail + ">|Vellumark Tessary <" +
                     kHubEmail + ">|create the collection\n");
  struct stat st;
  ASSERT_EQ(::stat(c.dir().c_str(), &st), 0);
  // The mask strips the file type bits. The fixture sets umask 022, so folders come out as 0777
  // less 022 = 0755 and files as 0666 less 022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((c.dir() + "/index.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The first three names break the rule for names; the last is a valid name already in use. 42
  // characters are refused here and 41 accepted after the loop, which pins the limit from both
  // sides.
  struct Case {
    std::string name, error;
  } refused[] = {
      {"Plans", "a collection name is lowercase letters, digits and dashes"},
      {"-x", "a collection name is lowercase letters, digits and dashes"},
      {std::string(42, 'a'), "a collection name is lowercase letters, digits and dashes"},
      {"plans", "collection \"plans\" exists"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto again = lib_->Create(r.name, "x", "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), r.error);
  }
  EXPECT_TRUE(lib_->Create(std::string(41, 'a'), "", ""));
}

TEST_F(LibraryTest, CollectionsListsValidNamesOnly) {
  // All six folders start with valid metadata, so the first three can be left out for their names
  // only.
  for (const std::string& name : std::vector<std::string>{"Notes", "-x", std::string(42, 'b'), "good", "bad-json", "no-title"}) {
    write(root_ + "/" + name + "/collection.json", "{\"title\": \"T " + name + "\"}");
  }
  // Without a title the name is used. The key "Agents" is capitalised on purpose: it is still read
  // as the collection's setting.
  write(root_ + "/no-title/collection.json", "{\"description\": \"d\", \"Agents\": \"read\"}");
  // Cut off in the middle, so it does not parse. The list skips such a collection silently, while
  // loading it by name below reports the parse error.
  write(root_ + "/bad-json/collection.json", "{\"title\": ");
  // A plain file among the folders must not turn up as a collection.
  write(root_ + "/.token", "x");
  auto list = lib_->Collections();
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"good", "no-title"}));
  EXPECT_EQ(list[1].Title, "no-title");
  EXPECT_EQ(list[1].Agents, "read");

  auto bad = lib_->Collection("bad-json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("collection \"bad-json\": collection.json: "));
  // A name that breaks the rule gets the same answer as a missing one, even though the folder is
  // there.
  EXPECT_EQ(lib_->Collection("Notes").error().message(), "no collection \"Notes\"");
  EXPECT_EQ(lib_->Collection("gone").error().message(), "no collection \"gone\"");
}

TEST_F(LibraryTest, PagesComeInNavOrderWithTitlesAndSections) {
  Collection c = make("plans");
  write(c.dir() + "/collection.json",
        R"({"title": "Plans", "nav": [{"section": "Start", "pages": ["b.md"]},
                                      {"section": "", "pages": ["a.md"]}]})");
  // The first level-one heading gives the title, even after other text, and the part from " — " on
  // is cut: "Weekly plan".
  write(c.dir() + "/a.md", "intro\n# Weekly plan — March\nbody");
  // A level-two heading gives no title, so the file name without its extension is used.
  write(c.dir() + "/b.md", "## only a sub-heading\n");
  // The heading starts after 4100 bytes, beyond the leading part that is searched for a title.
  write(c.dir() + "/c.md", std::string(4100, 'x') + "\n# Too late\n");
  // The extension counts in any letter case. The dash has nothing before it, so nothing is cut and
  // the title stays whole.
  write(c.dir() + "/guides/g.MD", "# — dash first\n");
  write(c.dir() + "/notes.txt", "not a page");
  // This file and the next two must not be listed: _trash and folders starting with a dot are
  // passed over, also further down the tree.
  write(c.dir() + "/_trash/2026-01-01/old.md", "# old");
  write(c.dir() + "/.hidden/h.md", "# hidden");
  write(c.dir() + "/sub/.git/x.md", "# in a dotted folder");
  c = load("plans");
  auto pages = c.Pages();
  // Pages named in the nav come first, in its order, and the rest follow sorted by path.
  EXPECT_EQ(paths(pages), (std::vector<std::string>{"b.md", "a.md", "c.md", "guides/g.MD", "index.md"}));
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0].Title, "b");
  EXPECT_EQ(pages[0].Section, "Start");
  EXPECT_EQ(pages[1].Title, "Weekly plan");
  EXPECT_EQ(pages[1].Section, "Other");  // an empty nav section counts as none
  EXPECT_EQ(pages[2].Title, "c");
  EXPECT_EQ(pages[3].Title, "— dash first");
  // A page that the nav does not name takes its folder as section.
  EXPECT_EQ(pages[3].Section, "guides");
  EXPECT_EQ(pages[4].Title, "plans");
  EXPECT_EQ(pages[4].Updated, localDate(base::nowMs()));
  EXPECT_FALSE(pages[4].ReadOnly);
}

TEST_F(LibraryTest, ResolveCleansPathsAndShowsMounts) {
  Collection c = make("plans");
  std::string outside = tmp_.path() + "/outside";
  write(outside + "/a.md", "# Outside A");
  write(outside + "/b.md", "# Outside B");
  // Two mounts show the same folder: "docs" is held to the files it lists, "all" has no list and
  // shows both.
  write(c.dir() + "/collection.json",
        R"({"title": "plans", "mounts": [{"name": "docs", "path": ")" + outside +
            R"(", "files": ["a.md"]}, {"name": "all", "path": ")" + outside + R"("}]})");
  write(c.dir() + "/guides/a.md", "# g");
  c = load("plans");

  // Leading ".." steps stop at the collection's top, so "../../x.md" becomes x.md inside it. That
  // file does not exist: resolve maps a path without asking whether there is a page. Backslashes
  // count as slashes, and a path with nothing left after cleaning names no page.
  struct Case {
    const char* path;
    std::string file;  // empty: refused with `error`
    bool readOnly;
    std::string error;
  } cases[] = {
      {"../../x.md", c.dir() + "/x.md", false, ""},
      {"/guides/a.md", c.dir() + "/guides/a.md", false, ""},
      {"guides\\a.md", c.dir() + "/guides/a.md", false, ""},
      {"docs/a.md", outside + "/a.md", true, ""},
      {"", "", false, "no page named"},
      {"/./", "", false, "no page named"},
      {".git/config", "", false, "not a page"},
      {"docs/b.md", "", false, "b.md is not shown from the mount docs"},
      {"docs/sub/a.md", "", false, "a mount shows only its top-level files"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = c.resolve(k.path);
    if (k.file.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->file, k.file);
    EXPECT_EQ(r->readOnly, k.readOnly);
  }
  auto pages = c.Pages();
  // Mounted pages are sorted in among the collection's own. docs/b.md is absent because the
  // mount's list leaves it out.
  EXPECT_EQ(paths(pages), (std::vector<std::string>{"all/a.md", "all/b.md", "docs/a.md",
                                                    "guides/a.md", "index.md"}));
  EXPECT_TRUE(pages[2].ReadOnly);
  // In the list a mounted page has its mount's name as section, while Read below returns the page
  // with an empty one.
  EXPECT_EQ(pages[2].Section, "docs");
  auto read = c.Read("docs/a.md");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, "# Outside A");
  EXPECT_TRUE(read->second.ReadOnly);
  EXPECT_EQ(read->second.Section, "");
  EXPECT_EQ(c.Read("missing.md").error().message(), "no page missing.md");
  // The mounted file lies outside the collection's repository, so no commit can tell who changed
  // it.
  EXPECT_EQ(c.LastChange("docs/a.md").by, "");
}

TEST_F(LibraryTest, LinksOutOfTheCollectionAreNotPages) {
  Collection c = make("plans");
  std::string secret = tmp_.path() + "/home-bashrc";
  write(secret, "export SECRET=1\n");
  // Three links: a file outside, a folder outside, and a page inside the collection. The last
  // target is relative and is resolved from the link's own folder.
  ASSERT_EQ(::symlink(secret.c_str(), (c.dir() + "/notes.md").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.path().c_str(), (c.dir() + "/up").c_str()), 0);
  ASSERT_EQ(::symlink("index.md", (c.dir() + "/alias.md").c_str()), 0);

  EXPECT_EQ(c.Read("notes.md").error().message(), "not a page");
  EXPECT_EQ(c.Read("up/home-bashrc").error().message(), "not a page");
  EXPECT_EQ(lib_->Write(c, "notes.md", "x", "why", "a").error().message(), "not a page");
  EXPECT_EQ(lib_->Write(c, "up/new.md", "x", "why", "a").error().message(), "not a page");
  // The refused writes must have left no trace: the linked file keeps its text, and no new.md
  // appears in the folder that "up" leads to.
  EXPECT_EQ(read(secret), "export SECRET=1\n");
  EXPECT_FALSE(testing::readAll(tmp_.path() + "/new.md").size());
  // The link that stays inside is listed as a page, the two that lead out are not.
  EXPECT_EQ(paths(c.Pages()), (std::vector<std::string>{"alias.md", "index.md"}));

  // A link that stays inside reads, but a write never goes through it.
  ASSERT_TRUE(c.Read("alias.md"));
  EXPECT_EQ(lib_->Write(c, "alias.md", "changed", "why", "a").error().message(), "not a page");
  EXPECT_EQ(read(c.dir() + "/index.md"), "# plans\n");
}

TEST_F(LibraryTest, WriteChecksRefuseWithTheirTexts) {
  Collection c = make("plans");
  // A file name that merely begins with two dots, not a step up. It can be read, as checked after
  // the loop, but agents may not write it.
  write(c.dir() + "/..notes.md", "two dots");
  std::string outside = tmp_.path() + "/m";
  write(outside + "/a.md", "a");
  write(c.dir() + "/collection.json",
        R"({"title": "plans", "mounts": [{"name": "docs", "path": ")" + outside + R"("}]})");
  c = load("plans");
  // Each row breaks one rule and is fine otherwise, so the error shows which check answered. A
  // reason made of blanks counts as none.
  struct Case {
    const char* path;
    std::string content, why, error;
  } cases[] = {
      {"notes.txt", "x", "w", "agents write markdown pages (.md) only"},
      {"_trash/a.md", "x", "w", "not a page agents may write"},
      {"..notes.md", "x", "w", "not a page agents may write"},
      {"docs/a.md", "x", "w", "docs/a.md is in a read-only mount"},
      {"a.md", "x", "  \n", "say why: a commit message is required"},
      {"a.md", std::string(kMaxPage + 1, 'x'), "w", "a page is at most 2 MB"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = lib_->Write(c, k.path, k.content, k.why, "agent");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.error);
  }
  EXPECT_TRUE(c.Read("..notes.md"));
  // Exactly the limit is accepted; one byte more was refused in the table.
  EXPECT_TRUE(lib_->Write(c, "big.md", std::string(kMaxPage, 'x'), "w", "agent"));

  // The setting closes the whole collection: a.md with text and reason would otherwise pass the
  // checks above.
  write(c.dir() + "/collection.json", R"({"agents": "read"})");
  c = load("plans");
  EXPECT_EQ(lib_->Write(c, "a.md", "x", "w", "a").error().message(),
            "agents may only read the collection plans");
}

TEST_F(LibraryTest, WriteMoveAndTrashCommitAsTheAgent) {
  Collection c = make("plans");
  auto id = lib_->Write(c, "guides/a.md", "# A\n", "first draft", "  Claude Code  ");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, base::trimSpace(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(gitOK(c.dir(), {"log", "-1", "--format=%an|%cn|%s"}), "Claude Code|Vellumark Tessary|first draft\n");
  LastChangeInfo last = c.LastChange("guides/a.md");
  EXPECT_EQ(last.by, "Claude Code");
  EXPECT_EQ(last.why, "first draft");
  EXPECT_EQ(last.on.size(), 10u);

  auto same = lib_->Write(c, "guides/a.md", "# A\n", "again", "x");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "nothing changed");

  std::string long80(80, 'n');
  ASSERT_TRUE(lib_->Write(c, "b.md", "b", "by a long name", long80));
  EXPECT_EQ(gitOK(c.dir(), {"log", "-1", "--format=%an"}), std::string(60, 'n') + "\n");
  ASSERT_TRUE(lib_->Write(c, "c.md", "c", "by nobody", " \t"));
  EXPECT_EQ(gitOK(c.dir(), {"log", "-1", "--format=%an"}), "an agent\n");
  // A name as a peer gives it (an MCP client's own name) is the author's
  // name only: never an address of its own, never a name git refuses.
  struct Named {
    std::string agent, author;
  } names[] = {
      {"Bob <bob@example.com>", "Bob bob@example.com"},
      {"<>", "an agent"},
      {"tool\n<x>", "toolx"},
      {"a>b", "ab"},
  };
  int n = 0;
  for (const auto& k : names) {
    SCOPED_TRACE(k.agent);
    auto made = lib_->Write(c, "named.md", std::to_string(n++), "named", k.agent);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(gitOK(c.dir(), {"log", "-1", "--format=%an|%ae"}), k.author + "|" + kAuthorEmail + "\n");
  }

  EXPECT_EQ(lib_->Move(c, "b.md", "c.md", "", "x").error().message(), "c.md exists");
  ASSERT_TRUE(lib_->Move(c, "b.md", "/old/b.md", "", "mover"));
  EXPECT_EQ(gitOK(c.dir(), {"log", "-1", "--format=%an|%s"}), "mover|move b.md to old/b.md\n");
  EXPECT_EQ(read(c.dir() + "/old/b.md"), "b");

  EXPECT_EQ(lib_->Trash(c, "nope.md", "", "x").error().message(), "no page nope.md");
  ASSERT_TRUE(lib_->Trash(c, "c.md", "", "x"));
  std::string today = localDate(base::nowMs());
  EXPECT_EQ(read(c.dir() + "/_trash/" + today + "/c.md"), "c");
  EXPECT_EQ(gitOK(c.dir(), {"log", "-1", "--format=%s"}), "to the trash: c.md\n");
  EXPECT_TRUE(c.Read("_trash/" + today + "/c.md"));
  for (const Page& p : c.Pages()) EXPECT_FALSE(p.Path.starts_with("_trash")) << p.Path;

  // The same path trashed twice and three times on one day: each copy keeps
  // its own place, the first its name.
  ASSERT_TRUE(lib_->Write(c, "c.md", "c2", "again", "x"));
  auto twice = lib_->Trash(c, "c.md", "", "x");
  ASSERT_TRUE(twice) << twice.error().message();
  ASSERT_TRUE(lib_->Write(c, "c.md", "c3", "and again", "x"));
  ASSERT_TRUE(lib_->Trash(c, "c.md", "", "x"));
  EXPECT_EQ(read(c.dir() + "/_trash/" + today + "/c.md"), "c");
  EXPECT_EQ(read(c.dir() + "/_trash/" + today + "/c-2.md"), "c2");
  EXPECT_EQ(read(c.dir() + "/_trash/" + today + "/c-3.md"), "c3");
  EXPECT_EQ(gitOK(c.dir(), {"status", "--porcelain"}), "");
}

// A second writer that lands while a move, a trash or a create waits for
// the library (an agent's write, the same act sent again from another tab)
// is seen by the act once it holds the lock: it refuses with its own text,
// and what the other writer made stays, with git and without.
TEST_F(LibraryTest, AnActSeesWhatLandedWhileItWaitedForTheLock) {
  struct Case {
    std::string name;
    std::string point;  // where the act waits for the lock
    std::function<void(const Collection&)> other;
    std::function<Status(const Collection&)> act;
    std::string refusal;
    std::function<void(const Collection&)> after;
  };
  auto status = [](auto r) -> Status {
    if (!r) return base::fail(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"a move onto a page written meanwhile", "move waits",
       [&](const Collection& c) { ASSERT_TRUE(lib_->Write(c, "b.md", "theirs\n", "theirs", "cli")); },
       [&](const Collection& c) { return status(lib_->Move(c, "a.md", "b.md", "", "ann")); }, "b.md exists",
       [&](const Collection& c) {
         EXPECT_EQ(read(c.dir() + "/b.md"), "theirs\n");
         EXPECT_EQ(read(c.dir() + "/a.md"), "mine\n");
       }},
      {"a trash of a page trashed meanwhile", "trash waits",
       [&](const Collection& c) { ASSERT_TRUE(lib_->Trash(c, "a.md", "", "cli")); },
       [&](const Collection& c) { return status(lib_->Trash(c, "a.md", "", "ann")); }, "no page a.md",
       [&](const Collection& c) {
         EXPECT_EQ(read(c.dir() + "/_trash/" + localDate(base::nowMs()) + "/a.md"), "mine\n");
       }},
      {"a create of a name made meanwhile", "create waits",
       [&](const Collection& c) { ASSERT_TRUE(lib_->Create(c.Name + "-new", "theirs", "")); },
       [&](const Collection& c) { return status(lib_->Create(c.Name + "-new", "mine", "")); }, "",
       [&](const Collection& c) { EXPECT_EQ(read(root_ + "/" + c.Name + "-new/index.md"), "# theirs\n"); }},
  };
  auto run = [&](const std::string& mode) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& k = cases[i];
      SCOPED_TRACE(mode + ": " + k.name);
      Collection c = make(mode + "-" + std::to_string(i));
      ASSERT_TRUE(lib_->Write(c, "a.md", "mine\n", "mine", "ann"));
      bool landed = false;
      detail::setActHookForTest([&](std::string_view point) {
        if (point != k.point || landed) return;
        landed = true;
        k.other(c);
      });
      Status st = k.act(c);
      detail::setActHookForTest(nullptr);
      ASSERT_TRUE(landed);
      ASSERT_FALSE(st) << "the act went through over the other writer's change";
      std::string refusal = k.refusal.empty() ? base::format("collection %q exists", c.Name + "-new") : k.refusal;
      EXPECT_EQ(st.error().message(), refusal);
      k.after(c);
      if (core::gitAvailable()) {
        EXPECT_EQ(gitOK(c.dir(), {"status", "--porcelain"}), "");
      }
    }
  };
  run("git");
  withoutGit();
  run("nogit");
}

TEST_F(LibraryTest, WithoutGitCreateAndWriteStillWork) {
  // Comes before make(), so the collection never gets a repository.
  withoutGit();
  Collection c = make("plans");
  EXPECT_FALSE(::access((c.dir() + "/.git").c_str(), F_OK) == 0);
  // The write succeeds with an empty id, since there is no commit to name. Callers cannot take an
  // empty id for a failure.
  auto id = lib_->Write(c, "a.md", "# A", "why", "x");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "");
  EXPECT_EQ(read(c.dir() + "/a.md"), "# A");
  ASSERT_TRUE(lib_->Move(c, "a.md", "b.md", "", "x"));
  EXPECT_EQ(read(c.dir() + "/b.md"), "# A");
  EXPECT_EQ(c.LastChange("b.md").by, "");
  EXPECT_TRUE(c.History("b.md", 5).empty());
  // Cloning cannot be done without git, so this Create fails instead of making an empty
  // collection.
  auto clone = lib_->Create("other", "", "/some/remote.git");
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().message(), "making a collection from /some/remote.git: " + core::errNoGit().message());
}

TEST_F(LibraryTest, CloneTakesTheRemoteAsAnAddressOnly) {
  // This file would appear if git took the remote's text as an option and ran the command in it.
  std::string marker = tmp_.path() + "/ran";
  auto r = lib_->Create("evil", "", "--upload-pack=touch " + marker);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git clone: ")) << r.error().message();
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  // A real remote: a clone with collection.json loads; one without stays
  // where it is and is no collection.
  Collection src = make("src");
  std::string remote = bareRemote();
  // The branch is named outright and the bare repository's HEAD pointed at it, so the clone checks
  // out files whatever git's default branch is.
  gitOK(src.dir(), {"push", "--quiet", remote, "HEAD:refs/heads/main"});
  gitOK(remote, {"symbolic-ref", "HEAD", "refs/heads/main"});
  auto cloned = lib_->Create("copy", "", remote);
  ASSERT_TRUE(cloned) << cloned.error().message();
  // The title comes from the cloned collection.json, not from the new name "copy".
  EXPECT_EQ(cloned->Title, "src");
  EXPECT_TRUE(hasRemote(cloned->dir()));

  std::string empty = tmp_.path() + "/empty";
  gitOK(tmp_.path(), {"init", "--quiet", empty});
  // A commit is needed for the clone to bring files, but there is no collection.json among them.
  // The clone works and loading then fails, with the files left in place.
  write(empty + "/x.md", "x");
  gitOK(empty, {"add", "."});
  gitOK(empty, {"commit", "--quiet", "-m", "x"});
  auto noMeta = lib_->Create("nometa", "", empty);
  ASSERT_FALSE(noMeta);
  EXPECT_EQ(noMeta.error().message(), "no collection \"nometa\"");
  EXPECT_EQ(read(root_ + "/nometa/x.md"), "x");
}

TEST_F(LibraryTest, ARefusedPushKeepsTheWriteAndLogsIt) {
  Collection src = make("plans");
  std::string remote = bareRemote();
  gitOK(src.dir(), {"remote", "add", "origin", remote});
  gitOK(src.dir(), {"push", "--quiet", "-u", "origin", "HEAD"});
  // The text goes to stderr, which git passes back to the pushing side. The log check below looks
  // for it there.
  write(remote + "/hooks/pre-receive", "#!/bin/sh\necho refused by the test >&2\nexit 1\n");
  ::chmod((remote + "/hooks/pre-receive").c_str(), 0755);
  LogCapture::get().take();
  auto id = lib_->Write(src, "a.md", "a", "why", "x");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->empty());
  bool logged = false;
  // take() hands over the captured lines. A single line must have both the library's prefix and
  // the hook's words, so the reader sees why the push failed.
  for (const auto& line : LogCapture::get().take()) {
    if (line.starts_with("library plans: push failed (kept here, the next sync retries): ") &&
        line.find("refused by the test") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(read(src.dir() + "/a.md"), "a");
}

}  // namespace
}  // namespace tessary::library
