#include "hub/builder/app_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/json.h"
#include "fakes/idle_build.h"
#include "hub/builder/history.h"
#include "hub/core/dirs.h"
#include "test_support.h"
#include "fakes/no_builder.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using apphost::Desk;
using base::json;
using tessary::testing::addApp;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shared by two refusals, a plain path and an oddly written one, which must give the same
// sentence.
const char* const kComponentsText =
    "_components/ holds pinned copies of library components: they are replaced on every update, "
    "so a change here would be lost. Change the component in its own Build (Components page), "
    "then update";

// Keeps the order of the definitions, because the tests compare the order of the tools as well as
// their names.
std::vector<std::string> toolNamesOf(const json& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d["name"]);
  return out;
}

// The result points into defs, so it is good only while the ToolSet holding them lives. It is null
// when no definition has the name.
const json* defOf(const json& defs, const std::string& name) {
  for (const auto& d : defs)
    if (d["name"] == name) return &d;
  return nullptr;
}

// Gives each test two apps of the person's own (notes, tasks), one from the market folder
// (weather) and a folder outside every app. The file contents matter: listings check their byte
// sizes and edits count words in them.
class AppToolsTest : public ::testing::Test {
 protected:
  // The order matters: old data goes first, the hooks are set next, and the desk and its apps are
  // made last.
  void SetUp() override {
    // These folders are under DataDir, not under tmp. The tests reuse the same app ids and check
    // exact numbers of snapshots, so nothing may be left over from an earlier test.
    for (const char* name : {"apps", "desk-apps-history", "drive-apps"})
      fs::remove_all(core::DataDir() + "/" + name);
    apphost::setAppNeighbours({});
    AppToolNeighbours n;
    // Reads the member at call time, so a test can fill aliases after SetUp. It holds this, which
    // is why TearDown has to replace the hooks before the fixture is gone.
    n.aliases = [this](Desk&) { return aliases; };
    setAppToolNeighbours(std::move(n));
    core::Config cfg = core::Defaults();
    cfg.DeskPort = 0;
    // Both folders are inside tmp, so every test starts with no apps except the ones added below.
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = Desk::NewDesk(cfg);
    // The word "twice" stands two times in app.js for the ambiguous edit, and the file is 25 bytes
    // long, as the listing test expects. data/kv.json is there to show that saved data is left out
    // of listings.
    notes = addApp(mine(), "notes", R"({"name":"Notes"})",
                   {{"index.html", "<p>notes</p>"},
                    {"app.js", "one\ntwo twice twice\nthree"},
                    {"data/kv.json", "{}"},
                    {"_components/lib/x.js", "pinned"}});
    tasks = addApp(mine(), "tasks", R"({"name":"Tasks","description":"Lists tasks"})",
                   {{"index.html", "<p>tasks</p>"}, {"main.py", "print(1)\n"}, {"data/kv.json", "{}"}});
    // Put in the market folder instead of mine(), which is what makes the tools treat it as a
    // Gallery app: readable, but not to be changed.
    gallery = addApp(desk->dirs().market, "weather", R"({"name":"Weather"})",
                     {{"index.html", "<p>sun</p>"}});
    // Lies beside the app folders in tmp. The link tests point at it and then check that its
    // contents did not change.
    outside = tmp.file("outside");
    fs::create_directories(outside);
    writeAll(outside + "/secret.txt", "key");
  }
  void TearDown() override {
    setAppToolNeighbours({});
    apphost::setAppNeighbours({});
  }

  std::string mine() const { return desk->dirs().mine; }

  // The json parameter lets a test pass a bare brace list of keys and values as the tool's input.
  json call(ToolSet& t, const std::string& name, const json& input) { return t.run(name, input); }

  // Declared before desk and therefore destroyed after it, so the folders are still there when the
  // fixture lets go of the desk.
  TempDir tmp;
  std::shared_ptr<Desk> desk;
  std::map<std::string, std::string> aliases;
  std::string notes, tasks, gallery, outside;
};

// One refused call and the sentence it must answer, used by the general refusals and by those
// about links.
struct Refusal {
  const char* name;
  const char* tool;
  json input;
  std::string want;     // the whole text, or its start when `prefix`
  bool prefix = false;
};

TEST_F(AppToolsTest, RefusalsAnswerTheirSentences) {
  // 2,097,153 bytes, one more than the limit. WritesUpToTwoMegabytes checks that exactly 2,097,152
  // still pass.
  const std::string big(2 * 1024 * 1024 + 1, 'x');
  const Refusal cases[] = {
      {"climbing out", "write_file", {{"path", "../x.txt"}, {"content", "x"}},
       "a path inside the app's folder, please: ../x.txt"},
      {"the folder itself", "write_file", {{"path", "."}, {"content", "x"}},
       "a path inside the app's folder, please: ."},
      {"climbing out to read", "read_file", {{"path", "a/../../tasks/index.html"}},
       "a path inside the app's folder, please: a/../../tasks/index.html"},
      {"no path", "write_file", {{"path", "  "}, {"content", "x"}}, "path is required"},
      {"path not a string", "read_file", {{"path", 3}}, "path is required"},
      {"unknown tool with a path", "frobnicate", {{"path", "x"}}, "no such tool: frobnicate"},
      {"unknown tool without a path", "frobnicate", json::object(), "no such tool: frobnicate"},
      {"missing file", "read_file", {{"path", "nope.txt"}}, "no such file: nope.txt"},
      {"edit of a missing file", "edit_file", {{"path", "nope.txt"}, {"old", "a"}, {"new", "b"}},
       "no such file: nope.txt"},
      {"too large", "write_file", {{"path", "big.txt"}, {"content", big}},
       "more than 2 MB in one file: split it"},
      {"manifest cut short", "write_file", {{"path", "plugin.json"}, {"content", "{"}},
       "not saved: plugin.json would not be valid JSON (", true},
      {"manifest null", "write_file", {{"path", "plugin.json"}, {"content", "null"}},
       "not saved: plugin.json must be a JSON object. The file is unchanged"},
      {"manifest array", "write_file", {{"path", "plugin.json"}, {"content", "[]"}},
       "not saved: plugin.json would not be valid JSON (", true},
      {"old empty", "edit_file", {{"path", "app.js"}, {"old", ""}, {"new", "b"}}, "old is empty"},
      {"old missing", "edit_file", {{"path", "app.js"}, {"old", "four"}, {"new", "b"}},
       "old text not found in app.js — read the file again"},
      {"old twice", "edit_file", {{"path", "app.js"}, {"old", "twice"}, {"new", "b"}},
       "old text appears 2 times in app.js — include more context so it is unique"},
      {"pinned component", "delete_file", {{"path", "_components/lib/x.js"}}, kComponentsText},
      {"pinned component, written oddly", "write_file",
       {{"path", "/_components\\lib/./x.js"}, {"content", "x"}}, kComponentsText},
      {"no Python backend", "run_python", {{"function", "go"}},
       "the app has no Python backend yet: add \"python\" to plugin.json's permissions and write "
       "main.py"},
      {"unknown other app", "read_file", {{"app", "ghost"}, {"path", "x"}},
       "no app ghost on this computer: other_apps lists them"},
      {"data file as code", "read_other_app", {{"app", "tasks"}, {"path", "data/kv.json"}},
       "not one of tasks's code files: data/kv.json"},
      {"other app unknown", "read_other_app", {{"app", "ghost"}},
       "no app ghost on this computer: other_apps lists them"},
      {"Gallery app is read-only", "write_file",
       {{"app", "weather"}, {"path", "index.html"}, {"content", "x"}},
       "Weather came from outside (the Gallery, the phone or a team), so it is read-only: copy it "
       "first (Duplicate, or copy_apps in a space) and change the copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, so nothing a table remembers from one call can affect the next.
    ToolSet t = appTools(*desk, "notes");
    json got = call(t, c.tool, c.input);
    EXPECT_EQ(got["ok"], false);
    // In the cases with a prefix, the text after the opening bracket comes from the JSON parser,
    // so only the start is compared.
    if (c.prefix)
      EXPECT_THAT(got["text"].get<std::string>(), StartsWith(c.want));
    else
      EXPECT_EQ(got["text"], c.want);
  }
  // Nothing refused was written.
  EXPECT_FALSE(fs::exists(mine() + "/x.txt"));
  EXPECT_FALSE(fs::exists(notes + "/big.txt"));
  // Comparing whole files also catches a write that happened before its refusal was answered.
  EXPECT_EQ(readAll(notes + "/plugin.json"), R"({"name":"Notes"})");
  EXPECT_EQ(readAll(notes + "/app.js"), "one\ntwo twice twice\nthree");
  EXPECT_EQ(readAll(notes + "/_components/lib/x.js"), "pinned");
  EXPECT_EQ(readAll(gallery + "/index.html"), "<p>sun</p>");
}

TEST_F(AppToolsTest, ManifestRefusalsNameTheParserAndTheFix) {
  // The text is broken JSON, but the check looks only at files called plugin.json; an empty string
  // means no objection.
  EXPECT_EQ(badManifest("a/notes.json", "{"), "");
  EXPECT_EQ(badManifest("plugin.json", R"({"name":"x"})"), "");
  // The last part of the path decides, so a plugin.json in a subfolder is held to the same rule.
  std::string cut = badManifest("sub/plugin.json", "{");
  EXPECT_THAT(cut, HasSubstr("), and the app would stop opening. The file is unchanged: read it "
                             "again and fix the edit (quotes inside strings need \\\", and new "
                             "lines \\n)"));
  EXPECT_NE(cut, badManifest("plugin.json", "[]"));  // the parser's own words differ
}

TEST_F(AppToolsTest, FileToolsWriteReadEditListAndDelete) {
  ToolSet t = appTools(*desk, "notes");
  struct Step {
    const char* name;
    const char* tool;
    json input;
    std::string want;
  };
  // The steps run in order on one table and build on each other. a.txt goes from "aaa" to "Xa" to
  // "a", which is why the listing shows 1 byte. "aa" would match "aaa" twice if overlaps counted,
  // and the edit would be refused as ambiguous; counted without overlaps it matches once. js/deep
  // can be deleted as a folder only because its one file was deleted the step before.
  const Step steps[] = {
      {"write into a new folder", "write_file", {{"path", "js/deep/a.txt"}, {"content", "aaa"}},
       "wrote js/deep/a.txt (3 bytes)"},
      {"leading slash stays inside", "write_file", {{"path", "/index.html"}, {"content", "<b>hi</b>"}},
       "wrote /index.html (9 bytes)"},
      {"read back", "read_file", {{"path", "js/deep/a.txt"}}, "aaa"},
      {"non-overlapping count", "edit_file", {{"path", "js/deep/a.txt"}, {"old", "aa"}, {"new", "X"}},
       "edited js/deep/a.txt"},
      {"read edited", "read_file", {{"path", "js/deep/a.txt"}}, "Xa"},
      {"missing new deletes", "edit_file", {{"path", "js/deep/a.txt"}, {"old", "X"}},
       "edited js/deep/a.txt"},
      {"read a pinned component", "read_file", {{"path", "_components/lib/x.js"}}, "pinned"},
      {"list", "list_files", json::object(),
       "_components/lib/x.js  6\napp.js  25\nindex.html  9\njs/deep/a.txt  1\nplugin.json  16\n"},
      {"delete", "delete_file", {{"path", "js/deep/a.txt"}}, "deleted js/deep/a.txt"},
      {"delete an empty folder", "delete_file", {{"path", "js/deep"}}, "deleted js/deep"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    json got = call(t, s.tool, s.input);
    EXPECT_EQ(got["ok"], true) << got["text"];
    EXPECT_EQ(got["text"], s.want);
  }
  // The path "/index.html" was taken from the app's folder, not from the root of the disk, so the
  // app's own page was replaced.
  EXPECT_EQ(readAll(notes + "/index.html"), "<b>hi</b>");
  EXPECT_FALSE(fs::exists(notes + "/js/deep"));
  struct stat st;
  // Must hold before the next line, because st is not filled in when stat fails. The mask 0777
  // drops the file type bits, leaving the permissions: the owner writes, everyone reads.
  ASSERT_EQ(::stat((notes + "/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  fs::create_directories(notes + "/js");
  writeAll(notes + "/js/keep.txt", "k");
  // delete_file does not delete recursively: a folder with something in it is refused, and
  // keep.txt is what makes this one not empty.
  json notEmpty = call(t, "delete_file", {{"path", "js"}});
  EXPECT_EQ(notEmpty["ok"], false);
  EXPECT_THAT(notEmpty["text"].get<std::string>(), StartsWith("could not delete js: remove "));

  // An edit that would break the manifest leaves it as it was.
  json broke = call(t, "edit_file", {{"path", "plugin.json"}, {"old", "\"name\":\"Notes\"}"}, {"new", ""}});
  // Replacing the old text with nothing would leave a single "{". The manifest check therefore has
  // to judge the text after the edit, and do so before saving it.
  EXPECT_EQ(broke["ok"], false);
  EXPECT_THAT(broke["text"].get<std::string>(), StartsWith("not saved: plugin.json would not be valid JSON ("));
  EXPECT_EQ(readAll(notes + "/plugin.json"), R"({"name":"Notes"})");
}

// Two calls of one agent editing one file at once: each reads, changes and
// writes the file as one step, so neither edit is lost.
TEST_F(AppToolsTest, EditsOfOneFileAtOnceAreAllKept) {
  constexpr int kCalls = 8;
  std::string body;
  for (int i = 0; i < kCalls; i++) body += "line " + std::to_string(i) + " old\n";
  for (int round = 0; round < 20; round++) {
    writeAll(notes + "/list.txt", body);
    ToolSet t = appTools(*desk, "notes");
    std::vector<std::thread> calls;
    std::vector<json> answers(kCalls);
    for (int i = 0; i < kCalls; i++)
      calls.emplace_back([&, i] {
        answers[i] = t.run("edit_file", {{"path", "list.txt"},
                                         {"old", "line " + std::to_string(i) + " old"},
                                         {"new", "line " + std::to_string(i) + " new"}});
      });
    for (auto& c : calls) c.join();
    std::string want;
    for (int i = 0; i < kCalls; i++) {
      ASSERT_EQ(answers[i]["ok"], true) << answers[i]["text"];
      want += "line " + std::to_string(i) + " new\n";
    }
    ASSERT_EQ(readAll(notes + "/list.txt"), want) << "round " << round;
  }
}

// The upper edge of the size limit: 2 * 1024 * 1024 = 2,097,152 bytes are accepted.
TEST_F(AppToolsTest, WritesUpToTwoMegabytes) {
  ToolSet t = appTools(*desk, "notes");
  json got = call(t, "write_file", {{"path", "big.txt"}, {"content", std::string(2097152, 'x')}});
  EXPECT_EQ(got["text"], "wrote big.txt (2097152 bytes)");
}

// The paths used here look harmless as text, with no "..", so the refusals depend on following the
// links on disk.
TEST_F(AppToolsTest, LinksLeadingOutOfTheAppAreRefused) {
  fs::create_symlink(outside, notes + "/out");
  fs::create_symlink(outside + "/secret.txt", notes + "/secret.txt");
  // The target does not exist, so a check that looks only at existing files would miss it, and a
  // write through the link would create new.txt outside the app.
  fs::create_symlink(outside + "/new.txt", notes + "/dangling.txt");
  // This link is in tasks and is read with read_other_app, which refuses with a different sentence
  // from the file tools.
  fs::create_symlink(outside + "/secret.txt", tasks + "/secret.txt");
  fs::create_symlink("index.html", notes + "/home.html");  // stays inside: fine
  ToolSet t = appTools(*desk, "notes");
  const Refusal cases[] = {
      {"read through a folder link", "read_file", {{"path", "out/secret.txt"}},
       "a path inside the app's folder, please: out/secret.txt"},
      {"read a file link", "read_file", {{"path", "secret.txt"}},
       "a path inside the app's folder, please: secret.txt"},
      {"write through a folder link", "write_file", {{"path", "out/new.txt"}, {"content", "x"}},
       "a path inside the app's folder, please: out/new.txt"},
      {"write over a link to nothing yet", "write_file", {{"path", "dangling.txt"}, {"content", "x"}},
       "a path inside the app's folder, please: dangling.txt"},
      {"edit a file link", "edit_file", {{"path", "secret.txt"}, {"old", "key"}, {"new", "x"}},
       "a path inside the app's folder, please: secret.txt"},
      {"delete through a folder link", "delete_file", {{"path", "out/secret.txt"}},
       "a path inside the app's folder, please: out/secret.txt"},
      {"another app's file link", "read_other_app", {{"app", "tasks"}, {"path", "secret.txt"}},
       "path escapes the repository: secret.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = call(t, c.tool, c.input);
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["text"], c.want);
  }
  EXPECT_EQ(readAll(outside + "/secret.txt"), "key");
  // Neither the folder link nor the dangling link may have let the new file through.
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  EXPECT_EQ(call(t, "read_file", {{"path", "home.html"}})["text"], "<p>notes</p>");
}

// Calls readWindow directly. offset is the first line, counted from 1, and limit is the number of
// lines; 0 for either means its default.
TEST_F(AppToolsTest, ReadWindowShowsLinesAndWhatFollows) {
  std::string file = tmp.file("three.txt");
  writeAll(file, "a\nb\nc");
  std::string lines;
  // 5,000 lines of 99 letters and a line break make 500,000 bytes, enough to pass both the default
  // line count and the byte limit.
  for (int i = 1; i <= 5000; i++) lines += std::string(99, 'y') + "\n";
  std::string many = tmp.file("many.txt");
  writeAll(many, lines);
  struct Case {
    const char* name;
    std::string file;
    int64_t offset, limit;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"middle line", file, 2, 1, true, "b\n\n… (lines 2–2 of 3)"},
      {"all lines", file, 0, 0, true, "a\nb\nc"},
      {"to the end", file, 2, 10, true, "b\nc"},
      {"past the end", file, 4, 0, true, "(past the end: the file has 3 lines)"},
      {"missing", tmp.file("none"), 1, 1, false, "no such file: shown.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = readWindow(c.file, "shown.txt", c.offset, c.limit);
    EXPECT_EQ(got["ok"], c.ok);
    EXPECT_EQ(got["text"], c.want);
  }
  // 2,000 lines of 100 bytes pass 120,000 bytes: the text is cut.
  const std::string cutNote = "\n… (cut: read a smaller window with offset/limit)";
  std::string cut = readWindow(many, "many.txt", 0, 0)["text"];
  // The cut leaves exactly 120,000 bytes of text, 1,200 of the lines here, and the note is added
  // on top of that.
  EXPECT_EQ(cut.size(), 120000 + cutNote.size());
  EXPECT_TRUE(cut.ends_with(cutNote));
  // A file ending in a line break has an empty last line.
  writeAll(file, "a\n");
  EXPECT_EQ(readWindow(file, "f", 3, 0)["text"], "(past the end: the file has 2 lines)");
}

// A table keeps a version of another app before its own first change there and remembers having
// done so. The number of snapshots therefore grows per table, not per write.
TEST_F(AppToolsTest, AnotherOwnAppGetsOneVersionBeforeItsFirstChange) {
  // Empties the captured log, so that the count further down sees only lines written by this test.
  LogCapture::get().take();
  ToolSet t = appTools(*desk, "notes");
  ASSERT_EQ(call(t, "write_file", {{"path", "a.txt"}, {"content", "1"}})["ok"], true);
  // Naming the table's own app in the app key is the same as leaving the key out: no version is
  // kept.
  ASSERT_EQ(call(t, "write_file", {{"app", "notes"}, {"path", "b.txt"}, {"content", "1"}})["ok"], true);
  EXPECT_TRUE(snapshots("notes").empty());  // the session's own app is kept by its starter

  // The spaces around the id are trimmed before the app is looked up.
  ASSERT_EQ(call(t, "write_file", {{"app", " tasks "}, {"path", "a.txt"}, {"content", "1"}})["ok"], true);
  ASSERT_EQ(call(t, "edit_file", {{"app", "tasks"}, {"path", "a.txt"}, {"old", "1"}, {"new", "2"}})["ok"], true);
  EXPECT_EQ(readAll(tasks + "/a.txt"), "2");
  EXPECT_EQ(snapshots("tasks").size(), 1u);
  auto lines = LogCapture::get().take();
  // Two changes through the same table, the write and the edit, give one log line, just as they
  // give one snapshot.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "desk: tasks changed from another context (notes)"), 1);

  // Reading changes nothing and needs no version; a new table keeps a new one.
  ToolSet fresh = appTools(*desk, "notes");
  EXPECT_EQ(call(fresh, "read_file", {{"app", "tasks"}, {"path", "a.txt"}})["text"], "2");
  EXPECT_EQ(snapshots("tasks").size(), 1u);
  // Deleting counts as a change too. This table has not changed tasks before, so the total goes
  // from one version to two.
  ASSERT_EQ(call(fresh, "delete_file", {{"app", "tasks"}, {"path", "a.txt"}})["ok"], true);
  EXPECT_EQ(snapshots("tasks").size(), 2u);

  // A Gallery app reads, never changes, and gets no version.
  EXPECT_EQ(call(t, "read_file", {{"app", "weather"}, {"path", "index.html"}})["text"], "<p>sun</p>");
  EXPECT_TRUE(snapshots("weather").empty());
}

// A runner whose only running build is the one of the app it names.
class BusyBuilder : public fakes::NoBuilder {
 public:
  explicit BusyBuilder(std::string slot) : slot_(std::move(slot)) {}
  std::shared_ptr<core::Build> ActiveFor(const std::string& slot) override {
    return slot == slot_ ? build_ : nullptr;
  }
  std::shared_ptr<core::Build> Active() override { return build_; }
  std::vector<std::shared_ptr<core::Build>> Running() override { return {build_}; }

 private:
  std::string slot_;
  // Must not be null, since a null answer from ActiveFor means that no build is running.
  std::shared_ptr<core::Build> build_ = std::make_shared<fakes::IdleBuild>();
};

TEST_F(AppToolsTest, AnAppBeingBuiltElsewhereIsNotChanged) {
  // The slot of an app is "desk-app:" followed by its id. With this builder tasks counts as busy
  // and notes does not.
  desk->SetBuilder(std::make_shared<BusyBuilder>("desk-app:tasks"));
  ToolSet t = appTools(*desk, "notes");
  json got = call(t, "write_file", {{"app", "tasks"}, {"path", "a.txt"}, {"content", "1"}});
  EXPECT_EQ(got["text"],
            "Tasks is being built right now in its own Build: change it when that build is done, or "
            "ask there");
  EXPECT_FALSE(fs::exists(tasks + "/a.txt"));
  // The refusal comes before a version is kept, so a call that changes nothing leaves no snapshot
  // behind.
  EXPECT_TRUE(snapshots("tasks").empty());
  // Its own build's table changes it; reading from elsewhere still works.
  ToolSet own = appTools(*desk, "tasks");
  // The builder still reports tasks as busy here, but the block is for tables of other apps, not
  // for the table of tasks itself.
  EXPECT_EQ(call(own, "write_file", {{"path", "a.txt"}, {"content", "1"}})["ok"], true);
  EXPECT_EQ(call(t, "read_file", {{"app", "tasks"}, {"path", "a.txt"}})["text"], "1");
}

TEST_F(AppToolsTest, TargetsComeFromTheTableTheAppKeyAndAliases) {
  // Old id on the left, present id on the right. Both the file tools and read_other_app look ids
  // up here.
  aliases["old-tasks"] = "tasks";
  ToolSet t = appTools(*desk, "notes");
  EXPECT_EQ(call(t, "read_file", {{"app", "old-tasks"}, {"path", "index.html"}})["text"], "<p>tasks</p>");
  EXPECT_EQ(call(t, "read_other_app", {{"app", "old-tasks"}, {"path", "./main.py"}})["text"], "print(1)\n");
  // Without a path, read_other_app lists the code files with their sizes. data/kv.json is not
  // among them, in line with the refusal to read it as code.
  EXPECT_EQ(call(t, "read_other_app", {{"app", "tasks"}})["text"],
            "index.html  12\nmain.py  9\nplugin.json  44\n");

  // An empty id makes a table with no app of its own, as a space uses it. Each call then has to
  // name its app, and the schema says so by listing app as required.
  ToolSet space = appTools(*desk, "");
  const json* list = defOf(space.defs, "list_files");
  // Stops the test here if the tool is missing, because the next line follows the pointer.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((*list)["input_schema"]["required"], json::array({"app"}));
  EXPECT_EQ(call(space, "list_files", json::object())["text"],
            "which app? give app: its id (list_apps shows them)");
  EXPECT_EQ(call(space, "view_attachment", {{"name", "a.png"}})["text"],
            "which app? give app: its id (list_apps shows them)");
  EXPECT_EQ(call(space, "list_files", {{"app", "weather"}})["text"], "index.html  10\nplugin.json  18\n");
  std::string all = call(space, "other_apps", json::object())["text"];
  // Files under data/ are not counted: notes has five files with its manifest, and four are
  // reported. The description follows only where the manifest has one.
  EXPECT_EQ(all,
            "notes — Notes (made here, 4 files)\n"
            "tasks — Tasks (made here, 3 files): Lists tasks\n"
            "weather — Weather (Gallery, 2 files)\n");
  // The table's own app is left out of the list, so notes is gone from it here.
  EXPECT_EQ(call(t, "other_apps", json::object())["text"],
            "tasks — Tasks (made here, 3 files): Lists tasks\n"
            "weather — Weather (Gallery, 2 files)\n");

  // The table's own app gone, or not the person's own, is gone for a build.
  ToolSet ghost = appTools(*desk, "ghost");
  EXPECT_EQ(call(ghost, "list_files", json::object())["text"], "the app is gone");
  ToolSet outsider = appTools(*desk, "weather");
  EXPECT_EQ(call(outsider, "list_files", json::object())["text"], "the app is gone");
  // The same app that a build table calls gone can be opened in this mode, because looking does
  // not change it.
  ToolSet look = appTools(*desk, "weather", ToolMode::lookOnly);
  EXPECT_EQ(call(look, "list_files", json::object())["text"], "index.html  10\nplugin.json  18\n");
}

TEST_F(AppToolsTest, OtherAppsCutsLongDescriptions) {
  std::string desc(200, 'd');
  // 200 letters, of which 160 are kept and followed by "…". The app has just its manifest, so it
  // reports 1 file.
  addApp(mine(), "long", R"({"name":"Long","description":")" + desc + "\"}");
  ToolSet t = appTools(*desk, "notes");
  std::string text = call(t, "other_apps", json::object())["text"];
  EXPECT_THAT(text, HasSubstr("long — Long (made here, 1 files): " + std::string(160, 'd') + "…\n"));
}

// A discussion may read the code of any app here, but saved data only of the app it is about, and
// it may not act.
TEST_F(AppToolsTest, LookOnlyKeepsOtherAppsDataAndServerActionsClosed) {
  ToolSet t = appTools(*desk, "notes", ToolMode::lookOnly);
  EXPECT_EQ(call(t, "read_file", {{"app", "tasks"}, {"path", "data/kv.json"}})["text"],
            "another app's saved data is not for a discussion: read its code, or discuss that app");
  EXPECT_EQ(call(t, "read_file", {{"app", "tasks"}, {"path", "index.html"}})["text"], "<p>tasks</p>");
  EXPECT_EQ(call(t, "read_file", {{"path", "data/kv.json"}})["text"], "{}");  // its own data
  // The tool is known in this mode and answers with a reason, unlike an unknown name, which gets
  // "no such tool".
  EXPECT_EQ(call(t, "server_action", json::object())["text"], "a discussion looks, it doesn't act: ask in Build");
}

TEST_F(AppToolsTest, TableDefinitionsInOrder) {
  ToolSet t = appTools(*desk, "notes");
  // Compares the whole list, so a tool added, removed or moved has to be changed here as well.
  EXPECT_EQ(toolNamesOf(t.defs),
            (std::vector<std::string>{"list_files", "read_file", "write_file", "edit_file",
                                      "delete_file", "run_python", "read_log", "see_app",
                                      "view_attachment", "keep_attachment", "other_apps",
                                      "read_other_app", "app_deployments", "record_deployment",
                                      "read_build_chat"}));
  const json& read = *defOf(t.defs, "read_file");
  // app is not required in a table that has its own app, unlike in the table of a space.
  EXPECT_EQ(read["input_schema"]["required"], json::array({"path"}));
  EXPECT_EQ(read["input_schema"]["properties"]["app"]["description"],
            "Another of the person's apps to work on (its id, from other_apps); this app when left out.");
  // The key is absent altogether, not present as an empty list.
  EXPECT_FALSE(defOf(t.defs, "other_apps")->at("input_schema").contains("required"));
  EXPECT_FALSE(defOf(t.defs, "other_apps")->at("input_schema")["properties"].contains("app"));
  EXPECT_EQ(defOf(t.defs, "record_deployment")->at("input_schema")["required"],
            json::array({"machine", "dir"}));
  // Not among the definitions above, yet run() knows the name and explains why it cannot be used.
  EXPECT_EQ(call(t, "list_assets", json::object())["text"], "the Assets app is not on this computer");

  // The asset tools come with the Assets app, for tables made after it.
  addApp(mine(), "assets", R"({"name":"Assets"})");
  // t was made before the Assets app was added. What a table offers is settled in appTools(), so t
  // keeps refusing.
  EXPECT_EQ(call(t, "list_assets", json::object())["text"], "the Assets app is not on this computer");
  ToolSet later = appTools(*desk, "notes");
  auto names = toolNamesOf(later.defs);
  // The asset tools go in just before read_build_chat, which stays last; the last four names show
  // both.
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"list_assets", "view_asset", "copy_asset", "read_build_chat"}));
  EXPECT_TRUE(defOf(later.defs, "copy_asset")->at("input_schema")["properties"].contains("app"));
}

TEST_F(AppToolsTest, RecordDeploymentTakesOnlyTheOfferedKeys) {
  // Filled by the hook below, which holds it by reference. The hook must not run after the test
  // body ends, and TearDown clears it.
  json seen;
  AppToolNeighbours n;
  n.registerDeployment = [&](Desk&, const std::string& who, const json& record) -> base::Result<json> {
    EXPECT_EQ(who, "builder");
    seen = record;
    // Stands in for a registration that fails, so the last call can show how its error reaches the
    // answer.
    if (record.contains("port") && !record["port"].is_number())
      return base::fail("json: cannot unmarshal string into port");
    json saved = record;
    saved["id"] = "dep-1";
    return saved;
  };
  // Works on the saved record, so it is asked after the registration has succeeded. One folder
  // clashes with two apps, the others with none.
  n.clashesOf = [](Desk&, const json& saved) {
    return saved["dir"] == "~/shared" ? std::vector<std::string>{"tasks", "weather"} : std::vector<std::string>{};
  };
  setAppToolNeighbours(std::move(n));
  ToolSet t = appTools(*desk, "notes");

  // Mixes offered keys with id, status and sums, which are not offered.
  json got = call(t, "record_deployment",
                  {{"machine", ""}, {"dir", "~/notes"}, {"id", "dep-of-someone-else"},
                   {"status", "ok"}, {"sums", {{"a", "b"}}}, {"app", "notes"}, {"cron", "notes-job"}});
  EXPECT_EQ(got["text"], "recorded as dep-1 (this computer:~/notes); the person sees it on Tessary's Services page");
  // id, status and sums were dropped before the hook was called, so a caller cannot point at
  // another record by giving its id. An empty machine is passed on as it is and shown as "this
  // computer" only in the answer.
  EXPECT_EQ(seen, (json{{"machine", ""}, {"dir", "~/notes"}, {"cron", "notes-job"}, {"app", "notes"}}));

  // via is shown in brackets after the machine. A clash does not undo the registration; it adds a
  // warning to the same answer.
  got = call(t, "record_deployment", {{"machine", "pi"}, {"via", "gate"}, {"dir", "~/shared"}});
  EXPECT_EQ(got["text"],
            "recorded as dep-1 (pi (via gate):~/shared); the person sees it on Tessary's Services "
            "page. CLASH: that folder is also registered for tasks, weather: move this app to its "
            "own folder");

  got = call(t, "record_deployment", {{"machine", "pi"}, {"dir", "~/n"}, {"port", "8080"}});
  // The error from the hook becomes the text unchanged, with ok set to false.
  EXPECT_EQ(got, (json{{"ok", false}, {"text", "json: cannot unmarshal string into port"}}));
}

TEST_F(AppToolsTest, RunPythonCallsTheAppsFunction) {
  // The app needs both the "python" permission and a main.py before run_python will call into it.
  addApp(mine(), "calc", R"({"name":"Calc","permissions":["python"]})",
         {{"main.py",
           "def echo(args):\n    return args\n"
           "def shout(args):\n    print('hey')\n    return 'done'\n"}});
  ToolSet t = appTools(*desk, "calc");
  struct Case {
    const char* name;
    json input;
    bool ok;
    std::string want;
  };
  // The longest name allowed. One more letter, 65 in all, is refused by the name check.
  const std::string long64(64, 'a');
  // Missing args reach the function as an empty object, so echo returns {}. What shout prints
  // comes after its result under its own heading, without the final line break. The refused names
  // never reach Python.
  const Case cases[] = {
      {"no args", {{"function", "echo"}}, true, "{}"},
      {"args as given", {{"function", "echo"}, {"args", {{"n", 2}}}}, true, R"({"n":2})"},
      {"printed", {{"function", "shout"}}, true, "done\n\n[printed]\nhey"},
      {"private name", {{"function", "_setup"}}, false, "not a callable function name: _setup"},
      {"digit first", {{"function", "2fast"}}, false, "not a callable function name: 2fast"},
      {"dash", {{"function", "a-b"}}, false, "not a callable function name: a-b"},
      {"65 letters", {{"function", long64 + "a"}}, false, "not a callable function name: " + long64 + "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = call(t, "run_python", c.input);
    EXPECT_EQ(got["ok"], c.ok) << got["text"];
    EXPECT_EQ(got["text"], c.want);
  }
  // 64 letters is a callable name: Python itself answers that there is none.
  json missing = call(t, "run_python", {{"function", long64}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_THAT(missing["text"].get<std::string>(), HasSubstr(long64));
  // Comes after the last run_python call and while tmp still holds the app's folder.
  desk->py().closeAll();
}

TEST_F(AppToolsTest, PythonAnswersBecomeToolResults) {
  // Longer than the 600 characters of traceback that are kept.
  std::string tb(700, 't');
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::string want;
  };
  // A string result is shown without quotes, while other results are written as JSON with "<"
  // escaped. The traceback is trimmed first and then cut from the front: 700 t and the x make 701
  // characters, and the last 600 are 599 t and the x. The end is kept because Python puts the
  // failing line and the error there.
  const Case cases[] = {
      {"not JSON", "oops", false, "the app's Python answered something that is not JSON"},
      {"text result", R"({"ok":true,"result":"hi"})", true, "hi"},
      {"empty result", R"({"ok":true,"result":""})", true, "(no output)"},
      {"list result", R"({"ok":true,"result":[1,"<"]})", true, R"([1,"\u003c"])"},
      {"error with traceback", R"({"ok":false,"error":"boom","traceback":"  )" + tb + R"(x  "})", false,
       "boom\n" + tb.substr(0, 599) + "x"},
      {"no error text", R"({"ok":false})", false, "the tool failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = pyToolResult(c.line);
    EXPECT_EQ(got["ok"], c.ok);
    EXPECT_EQ(got["text"], c.want);
  }
}

TEST_F(AppToolsTest, BuildChatTailSpeaksForBoth) {
  ToolSet t = appTools(*desk, "notes");
  EXPECT_EQ(call(t, "read_build_chat", json::object())["text"],
            "(the builder has no conversation about this app)");
  fs::create_directories(apphost::histDir("tasks"));
  // Four entries give two lines of talk: the tool entry and the one with empty text are skipped.
  // The file is written after the table was made, so the chat has to be read at the time of the
  // call.
  writeAll(apphost::histDir("tasks") + "/chat.json",
           R"([{"role":"user","text":"a tracker"},{"role":"tool","text":"x"},{"role":"ai","text":"made it"},{"role":"ai","text":""}])");
  EXPECT_EQ(call(t, "read_build_chat", {{"app", "tasks"}})["text"],
            "The person: a tracker\n\nThe builder: made it");
}

}  // namespace
}  // namespace tessary::builder
