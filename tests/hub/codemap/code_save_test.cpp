// Hand edits through the code op: the refusals in their order, the kept
// version, the Python and JSON checks, Undo, a save during an Undo; the
// search for a picked element; the app's folder handed to an editor or the
// file manager.
#include "hub/codemap/code_save.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "../code/code_fixture.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "code_view_fixture.h"
#include "fakes/idle_build.h"
#include "fakes/during_undo.h"
#include "file_size_limit.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "fakes/no_builder.h"

namespace tessary::codemap {
namespace {

using tessary::testing::EnvGuard;
using tessary::testing::LogCapture;

class BusyBuilder : public fakes::NoBuilder {
 public:
  explicit BusyBuilder(std::string slot) : slot_(std::move(slot)) {}
  std::shared_ptr<core::Build> ActiveFor(const std::string& slot) override {
    return slot == slot_ ? build_ : nullptr;
  }
  std::shared_ptr<core::Build> Active() override { return build_; }
  std::vector<std::shared_ptr<core::Build>> Running() override { return {build_}; }
  std::string slot_;

 private:
  std::shared_ptr<core::Build> build_ = std::make_shared<fakes::IdleBuild>();
};

class Saves : public CodeViewTest {
 protected:
  json save(const std::string& path, const std::string& text, const std::string& hash) {
    return call({{"op", "save"}, {"id", "shop"}, {"path", path}, {"text", text}, {"hash", hash}}).body;
  }
  std::string error(const std::string& path, const std::string& text, const std::string& hash) {
    json a = save(path, text, hash);
    EXPECT_EQ(a.value("ok", true), false) << a.dump();
    return a.value("error", "");
  }
  size_t versions() const { return builder::snapshots("shop").size(); }
  std::string expectRefusedSave(const std::string& id) {
    return refused({{"op", "save"}, {"id", id}, {"path", "index.html"}, {"text", "x"}, {"hash", ""}});
  }
  std::string dir_;
  void SetUp() override {
    CodeViewTest::SetUp();
    dir_ = addApp("shop", R"({"name":"Shop"})");
  }
};

TEST_F(Saves, ANewFileThenTheHashGuards) {
  LogCapture::get().take();
  json first = save("app2.js", "let a = 1;\n", "");
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  EXPECT_EQ(first["hash"], contentHashOf("let a = 1;\n"));
  EXPECT_EQ(first["look"], json::parse(R"({"done":false})"));  // the desk is on no port
  EXPECT_EQ(readAll(dir_ + "/app2.js"), "let a = 1;\n");
  EXPECT_EQ(modeOf(dir_ + "/app2.js"), 0644u);
  EXPECT_EQ(versions(), 1u);
  EXPECT_EQ(first["version"], builder::snapshots("shop")[0]);
  EXPECT_TRUE(LogCapture::get().contains("desk: shop changed by hand: app2.js (version " +
                                         first["version"].get<std::string>() + " kept)"));
  // The hash of the first save lets a second through; an empty one not.
  json second = save("app2.js", "let a = 2;\n", first["hash"]);
  ASSERT_EQ(second.value("ok", false), true) << second.dump();
  EXPECT_EQ(error("app2.js", "let a = 3;\n", ""),
            "the file changed since you opened it (a build, or another window): open it again");
  EXPECT_EQ(error("app2.js", "let a = 3;\n", first["hash"]),
            "the file changed since you opened it (a build, or another window): open it again");
  EXPECT_EQ(readAll(dir_ + "/app2.js"), "let a = 2;\n");
  // The same text again: unchanged, no new version.
  json same = save("app2.js", "let a = 2;\n", second["hash"]);
  EXPECT_EQ(same, json::parse(R"({"ok":true,"unchanged":true,"hash":")" + second["hash"].get<std::string>() + "\"}"));
  EXPECT_EQ(versions(), 2u);
  // An empty text for a file that is not there: unchanged, nothing made.
  EXPECT_EQ(save("blank.js", "", "")["unchanged"], true);
  EXPECT_FALSE(fs::exists(dir_ + "/blank.js"));
  EXPECT_EQ(error("gone.js", "x", "abc"), "the file is gone since you opened it");
  // Undo puts the file back as the save found it.
  auto app = apphost::app(desk_->dirs(), "shop");
  ASSERT_TRUE(builder::revertApp(*app));
  EXPECT_EQ(readAll(dir_ + "/app2.js"), "let a = 1;\n");
}

TEST_F(Saves, RefusalsChangeNothing) {
  put(dir_ + "/big.txt", std::string(600001, 'b'));
  put(dir_ + "/data.json", "{}");
  std::string big = readAll(dir_ + "/big.txt");
  struct Case {
    const char* name;
    std::string path, text;
    bool hashOfDisk;
    std::string error;
  } cases[] = {
      {"a hidden file", ".env", "A=1", false, "that file can't be changed here"},
      {"under data", "data/x.json", "{}", false, "that file can't be changed here"},
      {"data through dots", "x/../data/x.json", "{}", false, "that file can't be changed here"},
      {"a picture", "logo.png", "x", false, "that file can't be changed here"},
      {"a hidden folder", "src/.hidden/a.js", "x", false, "that file can't be changed here"},
      {"outside", "../other/a.js", "x", false, "that file can't be changed here"},
      {"the folder", ".", "x", false, "that file can't be changed here"},
      {"too long", "a.txt", std::string(600001, 'x'), false, "too long to change here; open it in your editor"},
      {"a long file on disk", "big.txt", "short", true, "too long to change here; open it in your editor"},
      {"a trailing comma", "data.json", "{\"a\": 1,}", true, "not valid JSON: check the commas, quotes and brackets"},
      {"JSON in capitals", "DATA.JSON", "[1,", false, "not valid JSON: check the commas, quotes and brackets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hash;
    if (c.hashOfDisk) hash = contentHashOf(readAll(dir_ + "/" + c.path));
    EXPECT_EQ(error(c.path, c.text, hash), c.error);
  }
  EXPECT_EQ(versions(), 0u);
  EXPECT_EQ(readAll(dir_ + "/big.txt"), big);
  EXPECT_EQ(readAll(dir_ + "/data.json"), "{}");
  EXPECT_FALSE(fs::exists(dir_ + "/DATA.JSON"));

  // A marketplace app and a build running on the app.
  put(core::DataDir() + "/apps/market/plugin.json", R"({"name":"Market"})");
  EXPECT_EQ(expectRefusedSave("market"), "only your own apps can be changed here; make your copy first");
  fs::remove_all(core::DataDir() + "/apps/market");
  auto busy = std::make_shared<BusyBuilder>("desk-app:shop");
  desk_->SetBuilder(busy);
  EXPECT_EQ(error("index.html", "<p>x</p>", contentHashOf("<p>shop</p>")),
            "a build is changing this app right now; edit it when the build is done");
  EXPECT_EQ(versions(), 0u);
  // After the build the same save goes through, a version kept first.
  busy->slot_ = "";
  EXPECT_EQ(save("index.html", "<p>x</p>", contentHashOf("<p>shop</p>")).value("ok", false), true);
  EXPECT_EQ(versions(), 1u);
}

// A write the disk refuses is a failed save: the page must not say
// "Saved" over a file that is still the old one.
TEST_F(Saves, AWriteThatFailsIsNotSaidToBeSaved) {
  put(dir_ + "/lib", "a file where a folder would go");
  put(dir_ + "/app.js", "let a = 1;\n");
  struct Case {
    const char* name;
    std::string path, text;
    bool fullDisk;
  } cases[] = {
      {"a full disk", "app.js", std::string(20000, 'x'), true},
      {"a file where the folder should be", "lib/x.js", "let x;\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool was = fs::exists(dir_ + "/" + c.path);
    std::string before = was ? readAll(dir_ + "/" + c.path) : "";
    json a;
    {
      std::optional<tessary::testing::FileSizeLimit> full;
      if (c.fullDisk) full.emplace(8000);
      a = save(c.path, c.text, was ? contentHashOf(before) : "");
    }
    EXPECT_EQ(a.value("ok", true), false) << a.dump();
    EXPECT_TRUE(a.value("error", "").starts_with("not saved: ")) << a.dump();
    EXPECT_EQ(fs::exists(dir_ + "/" + c.path), was);
    if (was) {
      EXPECT_EQ(readAll(dir_ + "/" + c.path), before);
    }
  }
}

// The answer to a save was lost and the person presses Save again: the
// file already holds their text, which is no conflict.
TEST_F(Saves, ASaveSentAgainAfterItsAnswerWasLost) {
  put(dir_ + "/app.js", "let a = 1;\n");
  std::string opened = contentHashOf("let a = 1;\n");
  json first = save("app.js", "let a = 2;\n", opened);
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  json again = save("app.js", "let a = 2;\n", opened);
  EXPECT_EQ(again, json({{"ok", true}, {"unchanged", true}, {"hash", contentHashOf("let a = 2;\n")}}));
  EXPECT_EQ(versions(), 1u);
  // Another text with the old hash is still the conflict it was.
  EXPECT_EQ(error("app.js", "let a = 3;\n", opened),
            "the file changed since you opened it (a build, or another window): open it again");
  EXPECT_EQ(readAll(dir_ + "/app.js"), "let a = 2;\n");
}

// An agent of another build (a space's) edits the file while the save keeps
// the version before it: the save finds the file changed as it writes, and
// leaves the agent's edit in place.
TEST_F(Saves, AnEditLandingWhileTheVersionIsKeptIsNotWrittenOver) {
  // Files enough that keeping the version takes a while.
  for (int i = 0; i < 400; ++i) put(dir_ + "/parts/p" + std::to_string(i) + ".js", std::string(2000, 'x'));
  put(dir_ + "/app.js", "let a = 1;\n");
  std::string keeping = builder::histDir("shop");
  std::atomic<bool> wrote{false};
  std::thread agent([&] {
    // As soon as the version is being laid down.
    while (!fs::exists(keeping) || fs::is_empty(keeping)) std::this_thread::yield();
    ASSERT_TRUE(base::writeFileAtomic(dir_ + "/app.js", "let a = 'agent';\n", 0644));
    wrote = true;
  });
  json a = save("app.js", "let a = 2;\n", contentHashOf("let a = 1;\n"));
  agent.join();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(readAll(dir_ + "/app.js"), "let a = 'agent';\n") << a.dump();
  EXPECT_EQ(a.value("ok", true), false) << a.dump();
  EXPECT_EQ(a.value("error", ""), "the file changed since you opened it (a build, or another window): open it again");
}

// A save while an Undo has the app's files out (its manifest with them)
// waits for the Undo: it finds the file the Undo put back, not the one the
// person opened, and says so, instead of "no app".
TEST_F(Saves, ASaveDuringAnUndoFindsTheFileTheUndoPutBack) {
  put(dir_ + "/app.js", "let a = 1;\n");
  auto app = apphost::app(desk_->dirs(), "shop");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  ASSERT_TRUE(builder::snapshot(*app).has_value());
  put(dir_ + "/app.js", "let a = 2;\n");

  json answer;
  auto undone = tessary::testing::duringUndo(
      "moved-old", [&] { answer = save("app.js", "let a = 3;\n", contentHashOf("let a = 2;\n")); },
      [&] { return builder::revertApp(*app); });
  ASSERT_TRUE(undone.has_value()) << undone.error().message();
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
  EXPECT_EQ(answer.value("error", ""),
            "the file changed since you opened it (a build, or another window): open it again");
  EXPECT_EQ(readAll(dir_ + "/app.js"), "let a = 1;\n");
}

// A delete of the app once a save has kept its version, before its write:
// the delete waits for the write and takes the saved file to the trash with
// the app, instead of the write making the app's folder again around it.
TEST_F(Saves, ADeleteDuringASaveTakesTheSavedFileWithTheApp) {
  put(dir_ + "/app.js", "let a = 1;\n");
  auto app = apphost::app(desk_->dirs(), "shop");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  base::Status deleted;
  json answer;
  tessary::testing::duringUndo(
      "kept", [&] { deleted = builder::deleteApp(*desk_, *app); },
      [&] {
        answer = save("lib/more.js", "let b = 2;\n", "");
        return 0;
      });
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_FALSE(fs::exists(dir_)) << "the app's folder was made again";
  auto gone = builder::trash(*desk_);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(readAll(builder::histDir("shop") + "/" + gone[0].at + "/lib/more.js"), "let b = 2;\n");
}

TEST_F(Saves, PythonThatDoesNotParseIsRefused) {
  put(dir_ + "/main.py", "x = 1\n");
  std::string broken = "import os\n\n\ndef f(:\n    pass\n";
  // Without any Python on the computer the file is saved. This comes first:
  // once found, the apps' Python is kept for the life of the process.
  {
    EnvGuard env;
    ::setenv("PATH", tmp_.file("empty-bin").c_str(), 1);
    EXPECT_EQ(save("main.py", broken, contentHashOf("x = 1\n")).value("ok", false), true);
    EXPECT_EQ(readAll(dir_ + "/main.py"), broken);
  }
  put(dir_ + "/main.py", "x = 1\n");
  size_t kept = versions();
  std::string got = error("main.py", broken, contentHashOf("x = 1\n"));
  EXPECT_EQ(got.rfind("the Python doesn't parse: line 4: ", 0), 0u) << got;
  EXPECT_EQ(readAll(dir_ + "/main.py"), "x = 1\n");
  EXPECT_EQ(versions(), kept);
  EXPECT_EQ(save("main.py", "x = 2\n", contentHashOf("x = 1\n")).value("ok", false), true);
}

class Picks : public CodeViewTest {};

TEST_F(Picks, ProbesInOrderAtMostEight) {
  std::string dir = addApp("shop", R"({"name":"Shop"})");
  put(dir + "/index.html",
      "<main>\n<button id=\"buy\" class=\"big go\" data-x=\"1\">Buy now</button>\n<p class=\"big\">Buy now</p>\n</main>\n");
  put(dir + "/app.js", "const b = document.querySelector('#buy');\nel.id = \"buy\";\n// Buy now\n");
  put(dir + "/a/app.css", ".big { color: red }\n.go{}\n");
  put(dir + "/notes.md", "Buy now\n");
  put(dir + "/data/page.html", "id=\"buy\"\n");
  json el = {{"tag", "button"}, {"id", "buy"}, {"classes", {"big", "go"}}, {"text", "Buy now"}, {"attrs", {"data-x=\"1\""}}};
  json got = ok({{"op", "find"}, {"id", "shop"}, {"el", el}});
  // The id probes come in their order (a double-quoted id before "#buy"),
  // then the attribute, the text and the classes.
  json want = json::parse(R"([
    {"path":"index.html","line":2,"by":"id","text":"<button id=\"buy\" class=\"big go\" data-x=\"1\">Buy now</button>"},
    {"path":"app.js","line":2,"by":"id","text":"el.id = \"buy\";"},
    {"path":"app.js","line":1,"by":"id","text":"const b = document.querySelector('#buy');"},
    {"path":"app.js","line":3,"by":"text","text":"// Buy now"},
    {"path":"index.html","line":3,"by":"text","text":"<p class=\"big\">Buy now</p>"},
    {"path":"a/app.css","line":1,"by":"class","text":".big { color: red }"}
  ])");
  EXPECT_EQ(got["found"], want);
  // A class of two letters is never searched; text over 120 bytes neither.
  json quiet = {{"classes", {"go"}}, {"text", std::string(121, 'B')}};
  EXPECT_EQ(ok({{"op", "find"}, {"id", "shop"}, {"el", quiet}})["found"], json());
  EXPECT_EQ(refused({{"op", "find"}, {"id", "shop"}}), "nothing picked");
  // At most eight places.
  std::string many;
  for (int i = 0; i < 20; i++) many += "<b class=\"row\"></b>\n";
  put(dir + "/many.html", many);
  EXPECT_EQ(ok({{"op", "find"}, {"id", "shop"}, {"el", {{"classes", {"row"}}}}})["found"].size(), 8u);
}

TEST_F(Picks, OpenHandsTheFolderToAnEditorOrTheFileManager) {
  std::string dir = addApp("shop", R"({"name":"Shop"})");
  EnvGuard env;
  ::unsetenv("LOCALAPPDATA");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // Without an editor: plugin.json shown in the file manager.
  {
    code::FileManager fm(tmp_.file("fm-bin"));
    auto shown = fm.expect();
    EXPECT_EQ(ok({{"op", "open"}, {"id", "shop"}})["with"], "folder");
    std::string got = shown.get();
    EXPECT_NE(got.find(dir), std::string::npos) << got;
  }
  // A recording `code` first on PATH.
  code::FileManager editor(tmp_.file("code-bin"), "code");
  auto opened = editor.expect();
  EXPECT_EQ(ok({{"op", "open"}, {"id", "shop"}})["with"], "vscode");
  EXPECT_EQ(opened.get(), dir + "\n");
  // Not the person's own app.
  put(core::DataDir() + "/apps/market/plugin.json", R"({"name":"Market"})");
  EXPECT_EQ(refused({{"op", "open"}, {"id", "market"}}), "only your own apps open in your editor; make your copy first");
  fs::remove_all(core::DataDir() + "/apps/market");
}

}  // namespace
}  // namespace tessary::codemap
