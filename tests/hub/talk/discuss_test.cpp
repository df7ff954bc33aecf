// Threads, their documents and the discussion's own texts, on a desk with
// no program around it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include "base/sys/files.h"
#include "base/text/json.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "base/text/utf8.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_tools.h"
#include "hub/builder/history.h"
#include "hub/talk/discuss.h"
#include "hub/talk/threads.h"
#include "test_support.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// A rename while the discussion's turns touch the thread: the title given
// stays, and a thread deleted meanwhile does not come back.
TEST(DiscussThreads, ARenameDuringTurnsStaysAndADeletedThreadStaysGone) {
  const std::string target = "race-app";
  auto t = newThread(target, "first");
  ASSERT_TRUE(t) << t.error().message();
  for (int round = 1; round <= 50; ++round) {
    // Set only after the rename has returned, so the other thread can still be touching while the
    // rename runs. How much they overlap is left to the scheduler, which is why the race is run 50
    // times.
    std::atomic<bool> renamed{false};
    std::thread turns([&] {
      while (!renamed.load()) touchThread(target, t->id, "a question");
    });
    std::string title = "title " + std::to_string(round);
    // EXPECT rather than ASSERT while the other thread runs: ASSERT would return from the test at
    // once, and destroying a std::thread that was not joined ends the whole process.
    EXPECT_TRUE(renameThread(target, t->id, title));
    renamed.store(true);
    // Joined before reading, so a touch that was still under way when the rename returned has
    // finished and had its chance to put the old title back.
    turns.join();
    auto now = readThread(target, t->id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->title, title) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
  for (int round = 1; round <= 20; ++round) {
    // Each round needs a thread of its own, since the deletion uses it up.
    auto gone = newThread(target, "gone");
    ASSERT_TRUE(gone);
    std::atomic<bool> deleted{false};
    std::thread turns([&] {
      while (!deleted.load()) touchThread(target, gone->id, "a question");
    });
    EXPECT_TRUE(deleteThread(target, gone->id));
    deleted.store(true);
    turns.join();
    // The touches have ended by now. One that read the record before the deletion and wrote it
    // afterwards would make the thread readable again.
    EXPECT_FALSE(readThread(target, gone->id)) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(DiscussThreads, IdsRecordsTitlesAndTheMigration) {
  const std::string target = "notes-app";
  // Refused for, in turn: five characters, capitals, a hyphen, nothing at all, and 25 characters.
  for (const char* bad : {"abcde", "ABCDEF", "abc-def", "", "0123456789abcdef012345678"}) {
    EXPECT_FALSE(threadDir(target, bad)) << bad;
  }
  // Six characters are enough, and the thread need not exist: a folder path is given although the
  // listing below is still empty.
  ASSERT_TRUE(threadDir(target, "abcdef"));
  EXPECT_TRUE(listThreads(target).empty());

  auto t = newThread(target, "");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->id.size(), 12u);
  json meta = json::parse(readAll(*threadDir(target, t->id) + "/meta.json"));
  EXPECT_EQ(meta["docs"], 0);
  EXPECT_FALSE(meta.contains("legacy"));
  // Position 0 is the opening brace, so id has to be the first key written.
  EXPECT_EQ(threadJSON(*t).dump().find("\"id\""), 1u);

  // The folder's name wins over the record's id; a folder without a record
  // is no thread.
  std::string other = threadsDir(target) + "/zzzzzz9";
  writeAll(other + "/meta.json", R"({"id":"elsewhere","title":"x","created":1,"updated":1})");
  // The name would pass as an id, so only the absent meta.json keeps this folder out of the
  // listing.
  fs::create_directories(threadsDir(target) + "/nometa1");
  auto listed = listThreads(target);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id, "zzzzzz9");

  // The first question titles the thread, words joined, at most 60.
  std::string prompt;
  // Twenty times "word" and a tab make 100 characters. Joined by single spaces, the first twelve
  // words take 12 * 4 + 11 = 59, and the ellipsis is the 60th.
  for (int i = 0; i < 20; ++i) prompt += "word\t";
  prompt += std::string(100 - prompt.size(), 'x');
  touchThread(target, t->id, prompt);
  auto touched = readThread(target, t->id);
  ASSERT_TRUE(touched);
  // Counted in characters, not bytes: the ellipsis alone takes three bytes in UTF-8, so size()
  // would give 62.
  EXPECT_EQ(base::utf8::runeCount(touched->title), 60u);
  EXPECT_TRUE(touched->title.ends_with("…"));
  EXPECT_EQ(touched->title.substr(0, 10), "word word ");
  // The thread was made with an empty title, which the first touch filled; a later question must
  // leave it alone.
  touchThread(target, t->id, "second question");
  EXPECT_EQ(readThread(target, t->id)->title, touched->title);
  // Words are parted at any white space, as typed in any language.
  const std::pair<std::string, std::string> titles[] = {
      {"  a   b\nc ", "a b c"},
      {"\u3000价格\u3000\u3000怎么样\u3000", "价格 怎么样"},
      {"tea\u00a0prices\u2003now\u2028then", "tea prices now then"},
      {"caf\u00e9 \u00e0 la carte", "caf\u00e9 \u00e0 la carte"},
  };
  // The samples hold ideographic, no-break and em spaces and a line separator. The last one guards
  // against splitting by bytes: "à" is C3 A0 in UTF-8, and A0 taken alone would look like a
  // no-break space.
  for (const auto& [prompt, want] : titles) EXPECT_EQ(titleFromPrompt(prompt), want) << prompt;

  // The older single discussion becomes one legacy thread, once.
  const std::string hist = builder::histDir(target);
  writeAll(hist + "/discuss-docs/a.md", "# A");
  writeAll(hist + "/discuss-session", "s1");
  // Listing is what triggers the migration: the two threads from above plus the legacy one make
  // three.
  auto after = listThreads(target);
  ASSERT_EQ(after.size(), 3u);
  auto legacy = std::find_if(after.begin(), after.end(), [](const ThreadMeta& m) { return m.legacy; });
  ASSERT_NE(legacy, after.end());
  EXPECT_EQ(legacy->title, "");
  EXPECT_EQ(legacy->docs, 1);
  EXPECT_EQ(readAll(*threadDir(target, legacy->id) + "/session"), "s1");
  // With the old folder moved away there is nothing left to migrate, so the next listing still
  // counts three.
  EXPECT_FALSE(fs::exists(hist + "/discuss-docs"));
  EXPECT_EQ(listThreads(target).size(), 3u);
}

// Two pages listing an app's threads at once, the older discussion still
// beside them: it becomes one legacy thread, never a second empty one.
TEST(DiscussThreads, TwoListingsAtOnceMigrateTheOlderDiscussionOnce) {
  for (int round = 1; round <= 30; ++round) {
    // A new target each round, because a target's older discussion can be migrated only once.
    const std::string target = "migrate-race-" + std::to_string(round);
    const std::string hist = builder::histDir(target);
    writeAll(hist + "/discuss-docs/a.md", "# A");
    writeAll(hist + "/discuss-session", "s1");
    // The count must equal the number of threads started below; with fewer, those waiting at the
    // latch would never be released.
    std::latch together(4);
    std::vector<std::thread> pages;
    for (int i = 0; i < 4; ++i) {
      pages.emplace_back([&] {
        together.arrive_and_wait();
        (void)listThreads(target);
      });
    }
    for (auto& p : pages) p.join();
    auto listed = listThreads(target);
    // A second migration would show up here as two threads, and one that lost the files as a wrong
    // document count or session below.
    ASSERT_EQ(listed.size(), 1u) << "round " << round;
    EXPECT_TRUE(listed[0].legacy);
    EXPECT_EQ(listed[0].docs, 1);
    EXPECT_EQ(readAll(*threadDir(target, listed[0].id) + "/session"), "s1");
  }
}

TEST(DiscussDocs, NamesLimitsAndListing) {
  const std::string target = "space:work";
  auto t = newThread(target, "plan");
  ASSERT_TRUE(t);
  const std::string id = t->id;

  struct Case {
    std::string name, error;
  };
  // The first four come down to no name at all. "a/../../x.md" enters one folder and climbs two,
  // so it ends outside just like "../x.md". The message repeats the name as it was given.
  for (const Case& c : std::vector<Case>{{"", "a document needs a name"},
                                         {"  ", "a document needs a name"},
                                         {".", "a document needs a name"},
                                         {"/", "a document needs a name"},
                                         {"../x.md", "a name inside the discussion's documents, please: ../x.md"},
                                         {"a/../../x.md", "a name inside the discussion's documents, please: a/../../x.md"}}) {
    auto r = writeDoc(target, id, c.name, "x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The id is well formed but belongs to no thread, which is an error of its own.
  EXPECT_EQ(docPath(target, "abcdef123456", "a.md").error().message(), "no such discussion");

  // A leading slash is dropped, and below a backslash parts folders like a slash, so both
  // documents are read back under their plain relative names.
  ASSERT_TRUE(writeDoc(target, id, "/analysis.md", "# Analysis"));
  EXPECT_EQ(*readDoc(target, id, "analysis.md"), "# Analysis");
  ASSERT_TRUE(writeDoc(target, id, "notes\\pricing.md", "p1"));
  EXPECT_EQ(*readDoc(target, id, "notes/pricing.md"), "p1");
  // The limit itself is allowed: one byte more is refused, exactly kDocMaxBytes goes in.
  EXPECT_EQ(writeDoc(target, id, "big.md", std::string(kDocMaxBytes + 1, 'a')).error().message(),
            "more than 1 MB in one document: split it");
  EXPECT_TRUE(writeDoc(target, id, "big.md", std::string(kDocMaxBytes, 'a')));
  // The bytes FF and FE never occur in valid UTF-8.
  EXPECT_EQ(writeDoc(target, id, "bin.md", "\xff\xfe").error().message(), "a document is text");

  // A link in the folder is not a document.
  std::string root = *docsRoot(target, id);
  fs::create_symlink(root + "/analysis.md", root + "/link.md");
  std::set<std::string> names;
  for (const auto& d : listDocs(target, id)) names.insert(d.path);
  // The refused bin.md must have left nothing behind either. A set is compared, so the order of
  // the listing does not matter.
  EXPECT_EQ(names, (std::set<std::string>{"analysis.md", "notes/pricing.md", "big.md"}));

  // A folder that holds documents is not itself one, so it cannot be deleted by this call.
  EXPECT_EQ(deleteDoc(target, id, "notes").error().message(), "no such document: notes");
  EXPECT_EQ(readDoc(target, id, "gone.md").error().message(), "no such document: gone.md");
  ASSERT_TRUE(deleteDoc(target, id, "big.md"));

  // 200 documents: a new version goes in, a 201st name does not.
  for (int i = listDocs(target, id).size(); i < static_cast<int>(kDocMaxCount); ++i) {
    ASSERT_TRUE(writeDoc(target, id, "d" + std::to_string(i) + ".txt", "x"));
  }
  EXPECT_TRUE(writeDoc(target, id, "analysis.md", "again"));
  EXPECT_EQ(writeDoc(target, id, "one-more.md", "x").error().message(),
            "this discussion has 200 documents: delete some first");
}

TEST(DiscussTexts, BuildChatTailAndTheDataFolder) {
  TempDir tmp;
  const std::string app = "chatty";
  writeAll(builder::histDir(app) + "/chat.json",
           base::toJSON(json::array({json{{"role", "user"}, {"text", std::string(50'000, 'q')}}})));
  std::string tail = builder::buildChatTail(app);
  // Only the last 8000 characters of the 50,000 are kept, and the speaker's label is not counted
  // among them.
  EXPECT_EQ(tail, "The person: " + std::string(8000, 'q'));
  // Roles other than the two speakers and blank texts are left out. A conversation with nothing to
  // show gives an empty string, while a missing one gives a sentence saying so.
  writeAll(builder::histDir(app) + "/chat.json",
           base::toJSON(json::array({json{{"role", "tool"}, {"text", "x"}}, json{{"role", "ai"}, {"text", "  "}}})));
  EXPECT_EQ(builder::buildChatTail(app), "");
  EXPECT_EQ(builder::buildChatTail("nothing-here"), "(the builder has no conversation about this app)");
  writeAll(builder::histDir("space:work") + "/chat.json",
           base::toJSON(json::array({json{{"role", "user"}, {"text", "arrange"}}, json{{"role", "ai"}, {"text", "done"}}})));
  EXPECT_EQ(builder::buildChatTail("space:work"), "The person: arrange\n\nThe builder: done");

  std::string dir = tmp.file("app");
  // Nothing exists on disk yet, and a path that is not there does not count as saved data.
  EXPECT_FALSE(builder::inDataDir(dir, dir + "/data/kv.json"));
  writeAll(dir + "/data/kv.json", "{}");
  writeAll(dir + "/index.html", "<p>");
  // A second way into the data folder: the check has to follow links, since the path through
  // "saved" never mentions "data".
  fs::create_directory_symlink(dir + "/data", dir + "/saved");
  EXPECT_TRUE(builder::inDataDir(dir, dir + "/data/kv.json"));
  EXPECT_TRUE(builder::inDataDir(dir, dir + "/saved/kv.json"));
  EXPECT_TRUE(builder::inDataDir(dir, dir + "/./data"));
  EXPECT_FALSE(builder::inDataDir(dir, dir + "/index.html"));
}

TEST(DiscussTexts, TheAppRightNow) {
  TempDir tmp;
  core::Config cfg = core::Defaults();
  cfg.DeskPort = 0;
  // The desk's own apps folder lies in the temporary directory; the app below is filled in by hand
  // and handed over directly.
  cfg.AppsDir = tmp.file("mine");
  auto desk = apphost::Desk::NewDesk(cfg);
  apphost::App app;
  app.id = "shop";
  app.name = "Shop";
  app.description = "sells";
  app.version = 3;
  app.permissions = {"net", "kv"};
  app.dir = tmp.file("shop");
  app.own = false;
  writeAll(app.dir + "/plugin.json", "{}");
  // Five bytes here and one in the nested folder give the "2 file(s), 6 bytes" expected below;
  // plugin.json lies outside data and is not counted.
  writeAll(app.dir + "/data/kv.json", "12345");
  writeAll(app.dir + "/data/more/b.txt", "1");
  std::string s = discussState(*desk, app, true);
  EXPECT_TRUE(s.starts_with("The app right now\nname: Shop\nlink id: shop\ndescription: sells\nversion: 3\n"
                            "permissions: net, kv\nfiles:\n"))
      << s;
  EXPECT_NE(s.find("saved data: 2 file(s), 6 bytes (you may read it)\nsaved versions: 0\n"), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with("this app was not made on this computer: you can read it, and the person can make their "
                          "own copy to change\n"))
      << s;
  // Both switches are turned at once: owning the app removes the closing note about making a copy,
  // and the false argument changes the remark on reading the saved data.
  app.own = true;
  s = discussState(*desk, app, false);
  EXPECT_NE(s.find("(you may not read it)"), std::string::npos);
  EXPECT_EQ(s.find("not made on this computer"), std::string::npos);
}

}  // namespace
}  // namespace tessary::talk
