// Libraries and components: ids from names, the lenient word lists, the
// listing of own and chosen folders, and the desk ops that make and keep
// libraries and components.
#include "hub/code/libraries.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "code_fixture.h"
#include "test_support.h"

namespace tessary::code {
namespace {

using tessary::testing::LogCapture;
using tessary::testing::modeOf;

// Letters are lowered, spaces and dots become underscores, and underscores and dashes are stripped
// from both ends. ". leading dot" first turns into "__leading_dot" and then loses its front.
// Letters outside ASCII are dropped, not replaced, so "ÀB" is "b", and a name with nothing usable
// gives the empty id, which callers have to refuse. The result is cut at 48 characters.
TEST(CompSlug, Table) {
  struct Case {
    std::string name;
    std::string id;
  } cases[] = {
      {"My Feed.Reader", "my_feed_reader"},
      {"Café bot", "caf_bot"},
      {"--Tools--", "tools"},
      {"  Feed reader  ", "feed_reader"},
      {"a__b--c", "a__b--c"},        // runs are not merged
      {"x/y\\z:w", "xyzw"},          // other characters are dropped
      {"___", ""},
      {"日本語", ""},
      {"ÀB", "b"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {". leading dot", "leading_dot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compSlug(c.name), c.id);
  }
}

// An id starts with a lowercase letter or a digit and goes on with those, dashes and underscores.
// Ids are used as folder names, so dots and slashes are out. The two alphabet strings mark the
// length limit: 26 + 22 = 48 characters pass, and one more is refused.
TEST(ValidCompID, Table) {
  for (const char* good : {"a", "feed_reader", "0-x", "a-b_c", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv"})
    EXPECT_TRUE(validCompID(good)) << good;
  for (const char* bad : {"", "_a", "-a", "A", "a b", "../x", "a.b", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvw"})
    EXPECT_FALSE(validCompID(bad)) << bad;
}

// A single string is trimmed and becomes a list of one, or an empty list when blank, while strings
// inside a list keep their spaces. One entry of the wrong type refuses the whole list.
TEST(Words, Table) {
  struct Case {
    const char* name;
    json value;
    bool ok;
    Words want;
  } cases[] = {
      {"one string", "clock", true, {"clock"}},
      {"trimmed", "  clock ", true, {"clock"}},
      {"blank", "  ", true, {}},
      {"null", nullptr, true, {}},
      {"list", json::array({"a", " b "}), true, {"a", " b "}},
      {"a number", 3, false, {}},
      {"a list with a number", json::array({"a", 3}), false, {}},
      {"an object", json::object(), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Words got;
    EXPECT_EQ(readWords(c.value, got), c.ok);
    // After a refusal the content of got is not promised, so it is not compared.
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Behind, CountsOnlyEntriesWithAVersionThatDiffers) {
  EXPECT_EQ(behind({"a@1.2.0", "b@1.3.0", "c", "d@x@1.3.0"}, "1.3.0"), 1);
  EXPECT_EQ(behind({}, "1.0.0"), 0);
}

using Libraries = CodeTest;

TEST_F(Libraries, NothingListsNothingButStillGivesTheFolders) {
  auto list = ok({{"op", "list"}});
  EXPECT_EQ(list["libraries"], json::array());
  EXPECT_EQ(list["workspaces"], json::array());
  EXPECT_EQ(list["default_dir"], own());
  EXPECT_EQ(list["clone_dir"], base::userHomeDir() + "/components/");
}

TEST_F(Libraries, NewLibraryMakesItsFolderAndMarkerOnce) {
  LogCapture::get().take();
  // The spaces around the name are trimmed before it is stored, so the marker below says "Feeds".
  EXPECT_EQ(ok({{"op", "new_library"}, {"name", " Feeds "}})["lib"], "feeds");
  EXPECT_TRUE(LogCapture::get().contains("desk: components: new library feeds"));
  EXPECT_EQ(readAll(own() + "/feeds/tessary-library.json"),
            "{\n  \"name\": \"Feeds\",\n  \"icon\": \"\U0001F9E9\",\n  \"language\": \"python\"\n}\n");
  EXPECT_EQ(modeOf(own() + "/feeds/tessary-library.json"), 0644u);
  EXPECT_EQ(refused({{"op", "new_library"}, {"name", "feeds"}}), "there is a library feeds already");
  EXPECT_EQ(refused({{"op", "new_library"}, {"name", "???"}}), "a name with letters or digits, please");

  auto list = ok({{"op", "list"}});
  ASSERT_EQ(list["libraries"].size(), 1u);
  const json& l = list["libraries"][0];
  EXPECT_EQ(base::toJSON(l), base::toJSON(json::parse(
                                 R"({"id":"feeds","folder":")" + own() +
                                 R"(/feeds","chosen":false,"git":false,"name":"Feeds","icon":"🧩","language":"python","components":[]})")));
}

TEST_F(Libraries, AddedFoldersAreKeptByIdAndForgottenWithoutTheirFiles) {
  std::string home = base::userHomeDir();
  fs::create_directories(home + "/code/lib");
  fs::create_directories(tmp_.file("other/lib"));
  LogCapture::get().take();
  // The ~ is expanded before the path is kept: the file below holds the whole path, while the log
  // shows the short form. The id and the marker's name come from the last part of the path.
  EXPECT_EQ(ok({{"op", "add_folder"}, {"folder", "~/code/lib"}})["lib"], "lib");
  EXPECT_TRUE(LogCapture::get().contains("desk: components: library lib kept in ~/code/lib"));
  EXPECT_EQ(readAll(home + "/code/lib/tessary-library.json"),
            "{\n  \"name\": \"lib\",\n  \"icon\": \"\U0001F4C1\",\n  \"language\": \"python\"\n}\n");
  std::string folders = core::DataDir() + "/components-folders.json";
  EXPECT_EQ(readAll(folders), R"({"lib":")" + home + R"(/code/lib"})");
  EXPECT_EQ(modeOf(folders), 0600u);

  // The same folder again, written another way: the same id, nothing written.
  auto before = fs::last_write_time(folders);
  // The folder code/x does not exist, so the path has to be tidied as text; asking the file system
  // to walk through x would fail.
  EXPECT_EQ(ok({{"op", "add_folder"}, {"folder", home + "/code/./x/../lib/"}})["lib"], "lib");
  // An unchanged write time shows that the list was not even rewritten with the same content.
  EXPECT_EQ(fs::last_write_time(folders), before);
  // Another folder whose name gives the same id.
  EXPECT_EQ(ok({{"op", "add_folder"}, {"folder", tmp_.file("other/lib")}})["lib"], "lib-2");
  fs::create_directories(tmp_.file("___"));
  // "___" gives an empty id, so the name falls back to lib; lib and lib-2 are taken, which leaves
  // lib-3.
  EXPECT_EQ(ok({{"op", "add_folder"}, {"folder", tmp_.file("___")}})["lib"], "lib-3");

  // A path that starts neither at the root nor with ~ is refused, since it would depend on the
  // folder the program runs in.
  EXPECT_EQ(refused({{"op", "add_folder"}, {"folder", "code\\lib"}}), "the whole path of the folder, please");
  EXPECT_EQ(refused({{"op", "add_folder"}, {"folder", tmp_.file("none")}}),
            tmp_.file("none") + " is not a folder on this computer");

  // Forgetting a chosen library removes its entry only.
  ok({{"op", "forget"}, {"lib", "lib-2"}});
  auto list = ok({{"op", "list"}});
  EXPECT_EQ(libraryOf(list, "lib-2"), nullptr);
  EXPECT_NE(libraryOf(list, "lib"), nullptr);
  EXPECT_TRUE(fs::exists(tmp_.file("other/lib/tessary-library.json")));

  // An own library stays.
  ok({{"op", "new_library"}, {"name", "Mine"}});
  // Read after the new library is made and before the refusal, so the comparison below covers the
  // refused forget alone.
  auto was = readAll(folders);
  EXPECT_EQ(refused({{"op", "forget"}, {"lib", "mine"}}),
            "a library in Tessary's own folder stays: delete its folder to remove it");
  EXPECT_EQ(readAll(folders), was);
  EXPECT_TRUE(fs::is_directory(own() + "/mine"));
}

// A folder path with a NUL or another control character is no folder: it
// is refused, not kept as the folder before it.
TEST_F(Libraries, AFolderPathWithAControlCharacterIsRefused) {
  // Both lib and lib/x are real folders. A path cut at the NUL would therefore name an existing
  // folder and be taken, which is the mistake this test would catch.
  fs::create_directories(tmp_.file("lib/x"));
  // The length 7 keeps the NUL and what follows it in the string. The second value is how the
  // refusal has to show the path, with the control character written as an escape.
  for (const auto& [tail, shown] : {std::pair{std::string("/lib\0/x", 7), std::string("/lib\\x00/x")},
                                    std::pair{std::string("/lib\r/x"), std::string("/lib\\r/x")}}) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(refused({{"op", "add_folder"}, {"folder", tmp_.path() + tail}}),
              "a folder path without control characters, please: \"" + tmp_.path() + shown + "\"");
  }
  // The refusal has to come before anything is written: no list of folders, and no marker in lib,
  // the folder a cut path would have led to.
  EXPECT_FALSE(fs::exists(core::DataDir() + "/components-folders.json"));
  EXPECT_FALSE(fs::exists(tmp_.file("lib/tessary-library.json")));
}

TEST_F(Libraries, ListingOrderAndWhatIsNoComponent) {
  // Made in the order zeta, Alpha so that the listing below shows sorting by id and not the order
  // of making.
  ok({{"op", "new_library"}, {"name", "zeta"}});
  ok({{"op", "new_library"}, {"name", "Alpha"}});
  fs::create_directories(own() + "/My Lib");  // no library id
  put(own() + "/loose.txt");
  fs::create_directories(tmp_.file("chosen"));
  ok({{"op", "add_folder"}, {"folder", tmp_.file("chosen")}});
  // Listed by the id they were kept under even when the folder went away.
  fs::create_directories(tmp_.file("gone"));
  ok({{"op", "add_folder"}, {"folder", tmp_.file("gone")}, {"name", "Gone"}});
  fs::remove_all(tmp_.file("gone"));

  std::string lib = own() + "/alpha";
  // A folder whose name starts with a dot is passed over even though its component.json is a good
  // one.
  put(lib + "/.cache/component.json", R"({"name":"hidden","version":"1"})");
  fs::create_directories(lib + "/plain");
  // Without a name the component is listed under its folder's name, and that is no error.
  put(lib + "/only_version/component.json", R"({"version":"2.0.0"})");
  // A number is not a word list, so this component gets an error, but the name that could be read
  // is still shown.
  put(lib + "/bad_facts/component.json",
      R"({"name":"B","version":"1.0.0","parts":[{"id":"p","facts":3}]})");
  put(lib + "/word_facts/component.json",
      R"({"name":"W","version":"1.0.0","parts":[{"id":"p","facts":" clock "}],"part_word":"game"})");
  // A component whose file cannot be parsed stays in the listing with an error, so that it does
  // not vanish from the page.
  put(lib + "/not_json/component.json", "{nope");
  put(lib + "/stray.py");
  put(tmp_.file("chosen/.git/HEAD"), "ref");
  // This replaces the marker that add_folder wrote. A name that is not a string makes the marker
  // unreadable, and the listing then falls back to the id as the name and python as the language.
  put(tmp_.file("chosen/tessary-library.json"), R"({"name": 3})");

  auto list = ok({{"op", "list"}});
  std::vector<std::string> ids;
  for (const auto& l : list["libraries"]) ids.push_back(l["id"]);
  // Own libraries come first, then the chosen ones. "My Lib" is left out because a capital and a
  // space cannot be in an id, and loose.txt because it is no folder.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta", "chosen", "gone"}));

  std::vector<std::string> comps;
  for (const auto& c : (*libraryOf(list, "alpha"))["components"]) comps.push_back(c["id"]);
  // plain has no component.json and stray.py is a file, so neither is a component.
  EXPECT_EQ(comps, (std::vector<std::string>{"bad_facts", "not_json", "only_version", "word_facts"}));
  EXPECT_EQ((*componentOf(list, "alpha", "only_version"))["name"], "only_version");
  EXPECT_FALSE(componentOf(list, "alpha", "only_version")->contains("error"));
  EXPECT_EQ((*componentOf(list, "alpha", "bad_facts"))["error"], "component.json is not readable");
  EXPECT_EQ((*componentOf(list, "alpha", "bad_facts"))["name"], "B");
  EXPECT_EQ((*componentOf(list, "alpha", "not_json"))["error"], "component.json is not readable");
  EXPECT_EQ((*componentOf(list, "alpha", "word_facts"))["parts"],
            json::parse(R"([{"id":"p","facts":["clock"]}])"));
  EXPECT_EQ((*componentOf(list, "alpha", "word_facts"))["part_word"], "game");

  const json& chosen = *libraryOf(list, "chosen");
  EXPECT_EQ(chosen["chosen"], true);
  // The .git folder put into chosen above is what makes this true.
  EXPECT_EQ(chosen["git"], true);
  EXPECT_EQ(chosen["name"], "chosen");
  EXPECT_EQ(chosen["language"], "python");
  EXPECT_EQ(chosen["error"], "tessary-library.json is not readable");
  EXPECT_EQ((*libraryOf(list, "gone"))["error"], "the folder is not there");
}

TEST_F(Libraries, NewComponentLaysOutAPackageThatPassesItsTest) {
  ok({{"op", "new_library"}, {"name", "Feeds"}});
  LogCapture::get().take();
  EXPECT_EQ(ok({{"op", "new_component"}, {"lib", "feeds"}, {"name", "Feed reader"}, {"about", "Reads feeds"}})["comp"],
            "feed_reader");
  EXPECT_TRUE(LogCapture::get().contains("desk: components: new component feeds/feed_reader"));
  std::string dir = own() + "/feeds/feed_reader";
  EXPECT_EQ(readAll(dir + "/component.json"),
            "{\n  \"name\": \"Feed reader\",\n  \"version\": \"0.1.0\",\n  \"about\": \"Reads feeds\",\n"
            "  \"offers\": [\n    \"hello(name: str) -\\u003e str\"\n  ]\n}\n");
  EXPECT_EQ(readAll(dir + "/README.md"), "# Feed reader\n\nReads feeds\n\nUse: `from feed_reader import hello`\n");
  EXPECT_EQ(readAll(dir + "/tests/__init__.py"), "");
  EXPECT_EQ(modeOf(dir + "/__init__.py"), 0644u);

  // compSlug would leave the dash in "feed-reader", but a component id is also a Python module
  // name, as in "from feed_reader import hello". The dash therefore becomes an underscore, and the
  // name meets the component made above.
  EXPECT_EQ(refused({{"op", "new_component"}, {"lib", "feeds"}, {"name", "feed-reader"}}),
            "Feeds has a feed_reader already");
  // Any folder of that name counts as taken, even an empty one that the listing would not show.
  fs::create_directories(own() + "/feeds/empty_one");
  EXPECT_EQ(refused({{"op", "new_component"}, {"lib", "feeds"}, {"name", "Empty one"}}),
            "Feeds has a empty_one already");
  EXPECT_EQ(refused({{"op", "new_component"}, {"lib", "feeds"}, {"name", "!!"}}),
            "a name with letters or digits, please");

  // This runs the new package's own test for real, so Python has to be installed where the tests
  // run.
  auto t = ok({{"op", "test"}, {"lib", "feeds"}, {"comp", "feed_reader"}});
  EXPECT_EQ(t["passed"], true) << t["output"];
  // The line joins the test count and the verdict. The time between them differs from run to run,
  // so only the start and the end are compared.
  EXPECT_TRUE(t["line"].get<std::string>().starts_with("Ran 1 test in ")) << t["line"];
  EXPECT_TRUE(t["line"].get<std::string>().ends_with("s \u00B7 OK")) << t["line"];
  // No bytecode is left in the library.
  EXPECT_FALSE(fs::exists(dir + "/__pycache__"));
  EXPECT_FALSE(fs::exists(dir + "/tests/__pycache__"));
}

// Two tabs making the same component at once: one is made, with its own
// words, and the other is told the name is taken.
TEST_F(Libraries, OneNameMadeTwiceAtOnceIsOneComponent) {
  ok({{"op", "new_library"}, {"name", "Feeds"}});
  // What a make killed half-way left: not listed, and gone at the next make.
  put(own() + "/feeds/.making-feed_0/component.json", R"({"name":"Half","version":"0.1.0"})");
  // The half-made folder holds a readable component.json, but its name starts with a dot, which
  // keeps it out of the listing.
  EXPECT_EQ((*libraryOf(ok({{"op", "list"}}), "feeds"))["components"], json::array());
  constexpr int kTabs = 4;
  // A race may not show in one go, so it is run five times, each with a fresh name: round 0 makes
  // feed_0, round 1 feed_1.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::string name = "Feed " + std::to_string(round), id = "feed_" + std::to_string(round);
    // A starting gate: each thread counts itself in and waits until all four are there, so that
    // the calls overlap as much as possible.
    std::atomic<int> ready{0};
    // Sized before the threads start, so each one writes its own element without a lock. The
    // answers are read only after the joins.
    std::vector<OpAnswer> got(kTabs);
    std::vector<std::thread> tabs;
    for (int i = 0; i < kTabs; ++i) {
      tabs.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kTabs) std::this_thread::yield();
        got[i] = call({{"op", "new_component"}, {"lib", "feeds"}, {"name", name}, {"about", "tab " + std::to_string(i)}});
      });
    }
    for (auto& t : tabs) t.join();
    int made = -1, count = 0;
    for (int i = 0; i < kTabs; ++i) {
      if (got[i].body.value("ok", false)) {
        made = i;
        ++count;
      } else {
        EXPECT_EQ(got[i].body.value("error", ""), "Feeds has a " + id + " already") << got[i].raw;
      }
    }
    // With no winner or with two, made would not tell whose words to look for below, so the test
    // stops here.
    ASSERT_EQ(count, 1);
    json meta = json::parse(readAll(own() + "/feeds/" + id + "/component.json"));
    // The winner's number has to be in both component.json and README.md. A loser that wrote over
    // either file before being refused would show up as another tab's words.
    EXPECT_EQ(meta["about"], "tab " + std::to_string(made));
    EXPECT_EQ(readAll(own() + "/feeds/" + id + "/README.md"), "# " + name + "\n\ntab " + std::to_string(made) +
                                                                  "\n\nUse: `from " + id + " import hello`\n");
  }
  // No half-made folder is left beside them.
  for (const auto& e : fs::directory_iterator(own() + "/feeds"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// A make sent again with its key (its answer lost) is the component it
// made, even when the two arrive at once; the same key with other words, a
// make without a key, or a key whose component was removed since, is
// refused or makes anew as any make.
TEST_F(Libraries, AMakeSentAgainWithItsKeyGivesTheComponentItMade) {
  ok({{"op", "new_library"}, {"name", "Feeds"}});
  // The key marks one attempt to make something. Sending the very same request again is a repeat,
  // not a second make.
  const json make = {
      {"op", "new_component"}, {"lib", "feeds"}, {"name", "Parser"}, {"about", "Reads"}, {"key", "k1"}};
  std::vector<OpAnswer> got(2);
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i) both.emplace_back([&, i] { got[i] = call(make); });
  for (auto& t : both) t.join();
  // Which of the two did the making does not matter: both have to answer with the id, and neither
  // may be told that the name is taken.
  for (const auto& a : got) EXPECT_EQ(a.body.value("comp", ""), "parser") << a.raw;
  json other = make;
  other["about"] = "Writes";
  // The key matches only together with the words it was first sent with. Here the about text
  // differs, so this is an ordinary make of a name that is taken.
  EXPECT_EQ(refused(other), "Feeds has a parser already");
  EXPECT_EQ(refused({{"op", "new_component"}, {"lib", "feeds"}, {"name", "Parser"}, {"about", "Reads"}}),
            "Feeds has a parser already");
  // A remembered key is not enough by itself. If it were answered without looking at the disk, the
  // caller would be given a component that is no longer there.
  fs::remove_all(own() + "/feeds/parser");
  EXPECT_EQ(ok(make)["comp"], "parser");
  EXPECT_TRUE(fs::exists(own() + "/feeds/parser/component.json"));
  json longKey = make;
  longKey["key"] = std::string(101, 'k');
  // parser exists at this point, so getting this answer and not "already" shows that the key's
  // length is checked before the name.
  EXPECT_EQ(refused(longKey), "the key is too long");
}

// A new library sent again with its key (its answer lost) is the library it
// made; the same key with another name, or a make without a key, is
// refused or makes anew as any make.
TEST_F(Libraries, ANewLibrarySentAgainWithItsKeyGivesTheLibraryItMade) {
  const json make = {{"op", "new_library"}, {"name", "Feeds"}, {"key", "k1"}};
  std::vector<OpAnswer> got(2);
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i) both.emplace_back([&, i] { got[i] = call(make); });
  for (auto& t : both) t.join();
  for (const auto& a : got) EXPECT_EQ(a.body.value("lib", ""), "feeds") << a.raw;
  EXPECT_EQ(refused({{"op", "new_library"}, {"name", "Feeds"}}), "there is a library feeds already");
  // A new key is a new attempt, even with the same name, and so it meets the library that is
  // there.
  EXPECT_EQ(refused({{"op", "new_library"}, {"name", "Feeds"}, {"key", "k2"}}),
            "there is a library feeds already");
  // The same key with another name is not tied to the earlier library: it neither gives back feeds
  // nor is refused, but makes sinks.
  EXPECT_EQ(ok({{"op", "new_library"}, {"name", "Sinks"}, {"key", "k1"}})["lib"], "sinks");
  fs::remove_all(own() + "/feeds");
  // k1 has served for both Feeds and Sinks by now, and the Feeds folder is gone, so the library
  // has to be made anew.
  EXPECT_EQ(ok(make)["lib"], "feeds");
  EXPECT_TRUE(fs::exists(own() + "/feeds/tessary-library.json"));
  json longKey = make;
  longKey["key"] = std::string(101, 'k');
  EXPECT_EQ(refused(longKey), "the key is too long");
}

TEST_F(Libraries, ReadGivesTheReadmeAndAtMost300Files) {
  std::string dir = addComponent("big", "many", "1.0.0");
  // Counting from 1000 keeps the numbers at four digits, so sorting by name and by number agree:
  // f1000.py to f1295.py.
  for (int i = 0; i < 296; i++) put(dir + "/m/f" + std::to_string(1000 + i) + ".py");
  // Neither this file nor the one under __pycache__ is counted or listed; with them the total
  // below would be 303.
  put(dir + "/.git/config");
  put(dir + "/__pycache__/x.pyc");
  put(dir + "/README.md", "# Many\n");
  // component.json, __init__.py, README.md, tests/__init__.py, tests/test_it.py and 296 more.
  auto r = ok({{"op", "read"}, {"lib", "big"}, {"comp", "many"}});
  EXPECT_EQ(r["readme"], "# Many\n");
  EXPECT_EQ(r["folder"], dir);
  // The count is the true total, while the list stops at 300, so a reader can tell that a file was
  // left out.
  EXPECT_EQ(r["component"]["files"], 301);
  ASSERT_EQ(r["files"].size(), 300u);
  // The names are sorted by byte value: capital R comes before the underscore, and that before
  // small letters.
  EXPECT_EQ(r["files"][0], "README.md");
  EXPECT_EQ(r["files"][1], "__init__.py");
  EXPECT_EQ(r["files"][2], "component.json");
  EXPECT_EQ(r["files"][3], "m/f1000.py");

  // Ids are matched exactly: a capital letter does not find many.
  EXPECT_EQ(refused({{"op", "read"}, {"lib", "big"}, {"comp", "Many"}}), "no such component");
  EXPECT_EQ(refused({{"op", "read"}, {"lib", "big"}, {"comp", "nothing"}}), "no such component");
}

// A library taken from elsewhere (a clone) may hold links: a README.md that
// leads out of its component (to the person's keys) is not read out to the
// page or an agent; one that leads to a file of the component is.
TEST_F(Libraries, AReadmeLinkedOutOfItsComponentIsNotRead) {
  std::string dir = addComponent("cloned", "feeds", "1.0.0");
  put(tmp_.file("id_key"), "PRIVATE KEY\n");
  // The climb in the table goes up three folders from own()/cloned/feeds, to the folder that holds
  // own(). It reaches this file only while own() lies directly in the data folder; elsewhere the
  // link would lead nowhere and the case would prove nothing.
  put(core::DataDir() + "/secret.txt", "token\n");
  put(dir + "/docs/intro.md", "# Feeds\n");
  // The limit is the component's own folder, not the library's, so a neighbour in the same library
  // is out of bounds too.
  put(own() + "/cloned/other/notes.md", "other's notes\n");
  struct Case {
    const char* name;
    std::string target;
    const char* readme;
  } cases[] = {
      {"a file of the component", "docs/intro.md", "# Feeds\n"},
      {"its whole path", dir + "/docs/intro.md", "# Feeds\n"},
      {"a file outside the library", tmp_.file("id_key"), ""},
      {"a climb out of the library", "../../../secret.txt", ""},
      {"another component's file", "../other/notes.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A link cannot be created where a file already stands. Removing a link leaves its target
    // alone, so docs/intro.md is still there for the second case.
    fs::remove(dir + "/README.md");
    fs::create_symlink(c.target, dir + "/README.md");
    auto r = ok({{"op", "read"}, {"lib", "cloned"}, {"comp", "feeds"}});
    // A link that leads out does not fail the request: the rest is answered as usual and the
    // readme is empty.
    EXPECT_EQ(r["readme"], c.readme);
  }
}

TEST_F(Libraries, RequestsThatAreRefusedBeforeAnyOp) {
  ok({{"op", "new_library"}, {"name", "Feeds"}});
  // Requests that cannot be read get status 400, while those that are understood and turned down
  // get 200 with ok false. The first case shows the order of the checks: both its library and its
  // op are unknown, and the library is what gets reported. Workspace ops are known by name, so
  // their answer differs from that for an unknown op.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"unknown library", R"({"op":"frobnicate","lib":"nope"})", 200, "no library \"nope\""},
      {"unknown op", R"({"op":"frobnicate","lib":"feeds"})", 200, "unknown op \"frobnicate\""},
      {"keys in any case", R"({"OP":"frobnicate","Lib":"feeds"})", 200, "unknown op \"frobnicate\""},
      {"not a string", R"({"op":"list","lib":3})", 400, "\"lib\" must be a string"},
      {"not JSON", "{nope", 400, ""},
      {"too large", R"({"op":"list","name":")" + std::string(20'001 - 23, 'x') + "\"}", 400,
       "request too large"},
      {"a workspace op", R"({"op":"ws_list"})", 200, "ws_list is not part of this build yet"},
      {"a workspace undo", R"({"op":"ws_undo","ws":"a","module":"b"})", 200,
       "ws_undo is not part of this build yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = callRaw(c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.body["ok"], false);
    // An empty error in the table means that the text is not compared, only the status and ok.
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error);
    }
  }
  // Guards the arithmetic in the table: the text around the x's is 21 + 2 = 23 characters, so
  // 19,978 of them make 20,001. If the wording of that request changes, this fails and the 23 has
  // to change with it.
  EXPECT_EQ(std::string(R"({"op":"list","name":")" + std::string(20'001 - 23, 'x') + "\"}").size(), 20'001u);
}

}  // namespace
}  // namespace tessary::code
