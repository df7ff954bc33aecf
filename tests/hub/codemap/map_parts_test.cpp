// The map builder over kept outputs of the folder-reading script: the
// section reader, the C++ parts, placeholders, the Python side's pieces and
// the person's settings.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/codemap/build_map.h"
#include "hub/codemap/map_settings.h"
#include "hub/codemap/py_side.h"
#include "hub/codemap/read_map.h"

namespace tessary::codemap {
namespace {

using base::json;
using Strings = std::vector<std::string>;

// Looks only at the top-level modules, not at their children. The pointer goes into the given map,
// so the map must outlive it and its modules must not change meanwhile; an unknown id gives null.
const CodeNode* part(const CodeMap& m, const std::string& id) {
  for (const auto& p : m.modules)
    if (p.id == id) return &p;
  return nullptr;
}

// A section starts at its marker and ends at the next line that begins with @@, whether or not
// that line is a known marker.
TEST(MapSections, MarkersEndSectionsWhereTheyBeginALine) {
  // In the first case "@@not a marker" closes the build text, so "more" is lost. In the second and
  // third, @@includes is glued to the last line of the build file: asking for it still finds it,
  // but it does not end the build text, which runs on to @@pyfiles.
  struct Case {
    const char* name;
    std::string output, marker, want;
  } cases[] = {
      {"a printed line beginning @@ ends the build text",
       "a.cpp\n@@status\n@@premake\npremake5.lua\nlib(\"a\")\n@@not a marker\nmore\n@@includes\nx y\n", "@@premake",
       "premake5.lua\nlib(\"a\")\n"},
      {"a build file without a final line break still has its includes",
       "a.cpp\n@@premake\npremake5.lua\nlib(\"a\")@@includes\nsrc net\n@@pyfiles\n", "@@includes", "src net\n"},
      {"the build text runs on to the next marker that begins a line",
       "a.cpp\n@@premake\npremake5.lua\nlib(\"a\")@@includes\nsrc net\n@@pyfiles\n", "@@premake",
       "premake5.lua\nlib(\"a\")@@includes\nsrc net\n"},
      {"a missing marker is empty, never another section", "a\n@@status\n?? a\n@@remote\nurl\n", "@@mains", ""},
      {"a marker right before the next one is empty", "a\n@@mains\n@@heads\nx\tline\n", "@@mains", ""},
      {"the last section runs to the end", "a\n@@deps\n#> go.mod\nmodule x", "@@deps", "#> go.mod\nmodule x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sections(c.output).section(c.marker), c.want);
  }
  // The file list is what stands before the first marker, with each line trimmed and blank lines
  // dropped.
  EXPECT_EQ(Sections("  a.cpp \n\n b/c.h\n@@status\nx\n").fileList(), (Strings{"a.cpp", "b/c.h"}));
  // Without a marker the whole output is the file list.
  EXPECT_EQ(Sections("only\nfiles\n").fileList(), (Strings{"only", "files"}));
}

// A rename counts for its new path, quotes around a path are taken off, and a status line without
// a path is passed over.
TEST(MapBuild, ChangedFilesCountRenamesAndQuotedPaths) {
  std::string out =
      "premake5.lua\nlibs/net/net.cpp\nlibs/net/sp ace.h\nlibs/net/old.h\n"
      "@@status\nR  libs/net/was.cpp -> libs/net/net.cpp\n?? \"libs/net/sp ace.h\"\n M\n"
      "@@premake\npremake5.lua\nlocal function lib(n, p) end\nlib(\"net\", \"libs/net/*\")\n@@includes\n";
  CodeMap m = buildCodeMap(out, {});
  EXPECT_EQ(m.buildFile, "premake5.lua");
  EXPECT_EQ(m.files, 4);
  const CodeNode* net = part(m, "libs/net");
  ASSERT_NE(net, nullptr);
  // Four files are listed, but premake5.lua lies outside libs/net, which leaves three.
  EXPECT_EQ(net->count, 3);
  // The two are net.cpp, the target of the rename, and "sp ace.h"; old.h has no status line.
  EXPECT_EQ(net->changed, 2);
}

// A call is a plain name directly followed by its bracket and closed on the same line. Comments,
// local lines, dotted names, a space before the bracket and calls that run over two lines all give
// nothing.
TEST(MapBuild, LuaCalls) {
  using Calls = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    // Each pair is the name and the raw text between the outer brackets, so a nested call such as
    // g(1) stays whole.
    Calls want;
  } cases[] = {
      {"lib(\"a\", \"b\")", {{"lib", "\"a\", \"b\""}}},
      {"  f(g(1), \"x\") -- note", {{"f", "g(1), \"x\""}}},
      {"-- lib(\"a\")\nlocal x = f(\"a\")\nlocal function lib(n) end", {}},
      {"a.b(\"x\")\nx (\"y\")", {}},
      {"app(\"split\", \"apps/split\",\n  { \"net\" })", {}},
      {"one(\"1\")\ntwo(\"2\")", {{"one", "\"1\""}, {"two", "\"2\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(luaCalls(c.text), c.want);
  }
}

// Calls count only for functions the build file itself declares with local function, so notlocal
// makes no part. The second app on apps/server adds nothing, because that folder already has its
// part, and split is not read because its call runs over two lines.
TEST(MapBuild, BuildFileParts) {
  std::string text =
      "local function lib(name, path) end\n"
      "local function app(name, path, deps) end\n"
      "local function test(name) end\n"
      "local function tool(name) end\n"
      "local common = { \"core\", \"nolib\" }\n"
      "lib(\"net\", \"libs/net/*\")\n"
      "lib(\"core\", \"./libs/core/\")\n"
      "lib(\"net\", \"libs/net2\")\n"
      "app(\"server\", \"apps/server\", { \"net\", \"server\", \"nothere\", table.unpack(common) })\n"
      "app(\"again\", \"apps/server\")\n"
      "app(\"split\", \"apps/split\",\n  { \"net\" })\n"
      "tool(\"cli\")\n"
      "test(\"net_test\")\n"
      "notlocal(\"x\", \"apps/x\")\n";
  // The tool and the test are given by name only, so their places are found in this list under the
  // base folder code; other/cli lies outside it and is not taken.
  Strings files = {"code/tools/cli/main.cpp", "code/tests/net_test.cpp", "other/cli/x.cpp"};
  auto got = premakeModules(text, "code", files);
  Strings ids, uses;
  // Joins kind, id and name into one string, so a single comparison covers all three and the
  // order.
  for (const auto& p : got.parts) ids.push_back(p.kind + ":" + p.id + ":" + p.name);
  EXPECT_EQ(ids, (Strings{"library:code/libs/net:net", "library:code/libs/core:core", "library:code/libs/net2:net",
                          "program:code/apps/server:server", "program:code/tools/cli:cli"}));
  // The later library of a shared name wins; names that are no library go.
  EXPECT_EQ(got.parts[3].uses, (Strings{"code/libs/net2", "code/libs/core"}));
  EXPECT_EQ(got.tests, (Strings{"code/tests/net_test.cpp"}));
  // A blank build text gives no parts even when there are files.
  EXPECT_TRUE(premakeModules("  \n", "", files).parts.empty());
}

// Files of one folder that share a stem become one unit, and a chain of folders with nothing
// beside it, such as a/b/c, becomes one folder node.
TEST(MapBuild, TreesUnitsAndHeadersFirst) {
  CodeNode net{.id = "libs/net", .name = "net", .kind = "library"};
  fillTree(net, {"libs/net/net.cpp", "libs/net/net.h", "libs/net/a/b/c/deep.cpp", "libs/net/notes.mdlab.md"},
           {"libs/net/net.h"});
  ASSERT_EQ(net.children.size(), 3u);
  EXPECT_EQ(net.children[0].id, "libs/net/a/b/c");
  EXPECT_EQ(net.children[0].name, "C");
  EXPECT_EQ(net.children[0].kind, "folder");
  EXPECT_EQ(net.children[1].id, "libs/net/net");
  // The header comes first although the source was listed first.
  EXPECT_EQ(net.children[1].files, (Strings{"libs/net/net.h", "libs/net/net.cpp"}));
  // Only net.h is in the changed set, and the unit and the module above it both count it.
  EXPECT_EQ(net.children[1].changed, 1);
  // Both endings of notes.mdlab.md are cut from the id.
  EXPECT_EQ(net.children[2].id, "libs/net/notes");
  // The count takes in deep.cpp, three folders down.
  EXPECT_EQ(net.count, 4);
  EXPECT_EQ(net.changed, 1);

  // All files in one sub-folder: its contents come up.
  CodeNode core{.id = "libs/core"};
  fillTree(core, {"libs/core/src/x.cpp", "libs/core/src/y.h"}, {});
  ASSERT_EQ(core.children.size(), 2u);
  // The src level is gone from the tree, but the ids keep the full path.
  EXPECT_EQ(core.children[0].id, "libs/core/src/x");
  EXPECT_EQ(core.count, 2);

  // The key puts 0 before headers and README.md and 1 before the rest, so a plain text sort brings
  // the first kind to the front. The ending is compared whole and without regard to case: .HPP is
  // a header, .html is not.
  struct Case {
    const char* path;
    const char* key;
  } keys[] = {{"a.h", "0a.h"},       {"a.HPP", "0a.HPP"}, {"a.html", "1a.html"},
              {"README.md", "0README.md"}, {"a.cpp", "1a.cpp"}, {"Makefile", "1Makefile"}};
  for (const auto& k : keys) EXPECT_EQ(headerFirst(k.path), k.key) << k.path;
}

TEST(MapBuild, PrettyDirAndTestsByName) {
  // Underscores and dashes turn into spaces and are trimmed at the ends. Short lower-case names
  // such as oms and io go to capitals, while Net, which already has one, stays as it is.
  struct Case {
    const char* in;
    const char* out;
  } names[] = {{"order_book", "Order book"}, {"oms", "OMS"}, {"_io_", "IO"}, {"my-lib.", "My lib"},
               {"Net", "Net"},               {"", ""}};
  for (const auto& n : names) EXPECT_EQ(prettyDir(n.in), n.out) << n.in;

  // The forms that match a name are a test_ prefix, a _test suffix and a .spec ending.
  Strings tests = {"tests/test_net.cpp", "tests/net_test.cc", "tests/network_test.cc", "tests/io_test.cc",
                   "tests/net.spec.cpp"};
  CodeNode net{.id = "libs/net"};
  net.children.push_back({.id = "libs/net/network", .kind = "unit"});
  // The test of network goes to the child of that name and not to net, although its name begins
  // with net.
  matchTests(net, tests);
  EXPECT_EQ(net.tests, (Strings{"tests/test_net.cpp", "tests/net_test.cc", "tests/net.spec.cpp"}));
  EXPECT_EQ(net.children[0].tests, (Strings{"tests/network_test.cc"}));
  CodeNode io{.id = "src/io"};
  matchTests(io, tests);
  // The part io gets no test although tests/io_test.cc carries its name.
  EXPECT_TRUE(io.tests.empty());
}

// Folders get a placeholder when no part covers them and they hold at least two files. Files at
// the root and hidden files are not counted, so docs has three, and single/x.py alone gives none.
TEST(MapBuild, Placeholders) {
  Strings files = {"README.md", ".gitignore", "docs/a.md", "docs/b.md", "docs/c.json", "single/x.py",
                   "docs/.hidden", "libs/net/net.cpp", "libs/net/extra.txt", "code/src/engine/a.cpp",
                   "code/src/engine/b.h", "code/tools/x.lua", "code/tools/y.lua", "mix/a.sh", "mix/b.py",
                   "scripts/a.sh", "scripts/b.sh", "scripts/old/c.sh"};
  // The part scripts also covers scripts/old, so neither comes back as a placeholder.
  std::vector<CodeNode> parts = {{.id = "libs/net", .kind = "library"}, {.id = "scripts", .kind = "tools"}};
  auto later = laterParts(files, parts, "code");
  Strings got;
  for (const auto& l : later) got.push_back(l.id + ":" + std::to_string(l.count) + ":" + l.note);
  // The largest count comes first, and equal counts are ordered by id.
  EXPECT_EQ(got, (Strings{"docs:3:Docs", "code/src/engine:2:C++", "code/tools:2:Build", "mix:2:Python"}));
  EXPECT_EQ(later[0].name, "Docs");
  EXPECT_EQ(later[0].kind, "later");

  Strings many;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 2 + i % 3; ++j) many.push_back("f" + std::to_string(i) + "/x" + std::to_string(j) + ".zz");
  later = laterParts(many, {}, "");
  ASSERT_EQ(later.size(), 10u);
  // Ids compare as text, so f11 comes before f2.
  EXPECT_EQ(later[0].id, "f11");  // four files, the id breaks the tie
  EXPECT_EQ(later[0].note, "");
  EXPECT_EQ(later[9].count, 2);
}

TEST(MapPython, Descriptions) {
  // The heads are the first lines of a file. In Python a docstring counts after comments and a
  // __future__ import, but not after another import. In a shell script it is the first comment
  // with words in it, past the #! line, the shellcheck line and the editor's mode line.
  struct Case {
    const char* path;
    Strings heads;
    const char* want;
  } cases[] = {
      {"fetch.py", {"\"\"\"fetch.py \u2014 gets the prices\"\"\""}, "gets the prices"},
      {"fetch.py", {"'''fetch - gets the prices'''"}, "gets the prices"},
      {"a.py", {"#!/usr/bin/env python3", "# a comment", "from __future__ import annotations", "\"\"\"", "Reads it.",
                "\"\"\""},
       "Reads it."},
      {"a.py", {"import os", "\"\"\"late\"\"\""}, ""},
      {"a.py", {"r\"\"\"Raw doc.\"\"\""}, "Raw doc."},
      {"a.py", {"# only a comment"}, ""},
      {"run.sh", {"#!/bin/bash", "# shellcheck disable=SC2086", "# runs it all"}, "runs it all"},
      {"run.sh", {"#!/bin/sh", "# -*- mode: sh -*-", "## run.sh: starts it"}, "starts it"},
      {"run.sh", {"#!/bin/sh", "echo", "#"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.heads[0]);
    // The file's own name and the dash after it are cut from the front, with or without the
    // ending: "fetch.py — gets the prices" becomes "gets the prices".
    EXPECT_EQ(headDoc(c.path, c.heads), c.want);
  }
  // A long description is cut to 160.
  EXPECT_EQ(headDoc("a.sh", {"# " + std::string(200, 'x')}).size(), 160u);
}

TEST(MapPython, ScriptGroups) {
  // The two programs differ in their flag, and that decides the group of a script that mentions
  // them: poke names trader and is live, drive names engine and is run.
  ProgramIndex programs = {{"trader", {"code/apps/trader", true}}, {"engine", {"code/apps/engine", false}}};
  PyFacts facts;
  facts.mentions["s/poke.py"] = {"trader"};
  facts.mentions["s/drive.py"] = {"engine"};
  CodeMapSettings groups;
  // The name fetch_prices fits both f* and fetch_* and goes to the longer pattern's group, while
  // fx fits only f*. A pattern may also be a full path with its ending.
  groups.groups = {{"f*", "Short"}, {"fetch_*", "Ingest now"}, {"s/special.sh", "Special"}};
  // The unit's name is enough for most cases. For s/misc, whose name says nothing, the note
  // decides, and without a note the group is other.
  struct Case {
    const char* id;
    const char* note;
    bool withGroups;
    const char* group;
  } cases[] = {
      {"s/fetch_prices", "", false, "data"},    {"s/deploy_live", "", false, "live"},
      {"s/poke", "", false, "live"},            {"s/check_x", "", false, "check"},
      {"s/misc", "sanity of it", false, "check"}, {"s/gen_config", "", false, "config"},
      {"s/run_all", "", false, "run"},          {"s/drive", "", false, "run"},
      {"s/plot_pnl", "", false, "analysis"},    {"s/misc", "does it work", false, "analysis"},
      {"s/misc", "on testnet", false, "live"},  {"s/misc", "", false, "other"},
      {"s/fetch_prices", "", true, "c-ingest-now"}, {"s/fx", "", true, "c-short"},
      {"s/special", "", true, "c-special"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + std::string(" ") + c.note);
    // Only s/special gets the .sh ending, because its pattern names the file s/special.sh.
    CodeNode unit{.id = c.id, .kind = "unit", .files = {std::string(c.id) + (std::string(c.id) == "s/special" ? ".sh" : ".py")},
                  .note = c.note};
    // A group from the settings gets the key c- and the slug of its title, which keeps it apart
    // from the built-in keys such as data.
    EXPECT_EQ(scriptGroup(unit, facts, programs, c.withGroups ? groups : CodeMapSettings{}).first, c.group);
  }
  // A run of other characters becomes one dash, and none is left at the ends.
  EXPECT_EQ(slugWord("  Ingest, now!! "), "ingest-now");
}

TEST(MapPython, ImportEdges) {
  Strings files = {"a/b/x.py", "a/w.py", "a/b/w.py", "a/x.py", "w.py", "pkg/__init__.py", "pkg/a.py",
                   "pkg/b.py", "main.py", "ns/mod.py", "self.py"};
  PyFacts facts;
  facts.imports["a/b/x.py"] = {{"..w", {}}};
  facts.imports["a/x.py"] = {{"..w", {}}};
  // The package pkg has an __init__.py, so the import also leads to that file. The folder ns has
  // none, so the second arrow goes to the folder, written "ns/".
  facts.imports["main.py"] = {{"pkg", {"a", "b"}}, {"ns", {"mod"}}};
  // A file that imports its own name gives no arrow to itself.
  facts.imports["self.py"] = {{"self", {}}};
  Strings got;
  for (const auto& e : importEdges(files, facts, {})) got.push_back(e.from + ">" + e.to + "@" + e.root);
  EXPECT_EQ(got, (Strings{"a/b/x.py>a/w.py@a", "a/x.py>w.py@", "main.py>pkg/a.py@", "main.py>pkg/b.py@",
                          "main.py>pkg/__init__.py@", "main.py>ns/mod.py@", "main.py>ns/@"}));
}

// Lines that do not have the form of their section, such as "bad line" and "notab", are skipped
// without an error.
TEST(MapPython, ReadsTheFourSections) {
  std::string out =
      "x\n@@imports\napp/m.py:from pkg.sub import (a, b as c, *) # why\napp/m.py:import os, json as j\n"
      "bad line\n@@mains\n app/m.py \n@@heads\napp/m.py\t\"\"\"m \u2014 the main\"\"\"\nnotab\n"
      "@@mentions\napp/m.py:trader\napp/m.py:trader\nweird:name.py:engine\n";
  PyFacts f = parsePyFacts(Sections(out));
  // One entry comes from the from line and two from "import os, json as j".
  ASSERT_EQ(f.imports["app/m.py"].size(), 3u);
  EXPECT_EQ(f.imports["app/m.py"][0].mod, "pkg.sub");
  // The alias, the star and the comment at the end are dropped, and the original name b is kept.
  EXPECT_EQ(f.imports["app/m.py"][0].names, (Strings{"a", "b"}));
  EXPECT_EQ(f.imports["app/m.py"][2].mod, "json");
  EXPECT_EQ(f.mains, (std::set<std::string>{"app/m.py"}));
  EXPECT_EQ(f.docs["app/m.py"], "the main");
  // The same mention twice is kept once.
  EXPECT_EQ(f.mentions["app/m.py"], (Strings{"trader"}));
  // The split is at the last colon, so a path may hold a colon itself.
  EXPECT_EQ(f.mentions["weird:name.py"], (Strings{"engine"}));
}

// Backslashes become slashes, then blanks, a leading ./ and outer slashes go. Two dots at the
// start of a path part empty the result, even in a/..b, and a name over 300 is refused, not cut.
TEST(MapSettings, CleanFolder) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\\b\\", "a/b"}, {"  ./x/ ", "x"},  {"./", ""},          {".", ""}, {"a/..b", ""},
      {"/abs/", "abs"},  {"..", ""},        {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), ""},          {"./.hidden", ".hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFolder(c.in), c.out) << c.in;
}

// Lists and maps over their limit lose the surplus, texts that are too long are cut, and entries
// whose folder or text comes out empty are dropped.
TEST(MapSettings, CleaningKeepsTheLimits) {
  CodeMapSettings s;
  s.tools = {"tools/", "tools", "./tools", " ", ".."};
  for (int i = 0; i < 70; ++i) s.hide.push_back("h" + std::to_string(i));
  s.names = {{"a", "   "}, {"b", std::string(70, 'n')}, {"..", "x"}};
  s.groups = {{"g", std::string(50, 'g')}};
  s.notes = {{"n", std::string(250, 'o')}};
  for (int i = 0; i < 450; ++i) s.notes["k" + std::to_string(i)] = "v";
  auto c = cleanCodeMapSettings(s);
  EXPECT_EQ(c.tools, (Strings{"tools"}));
  ASSERT_EQ(c.hide.size(), 60u);
  // The first sixty are kept in their order.
  EXPECT_EQ(c.hide[59], "h59");
  // The size is checked before the next line because [] on a map would add a missing entry. Of the
  // three names, a has a blank text and .. is no folder.
  EXPECT_EQ(c.names.size(), 1u);
  EXPECT_EQ(c.names["b"].size(), 60u);
  EXPECT_EQ(c.groups["g"].size(), 40u);
  // There are 451 notes going in.
  EXPECT_EQ(c.notes.size(), 400u);
  // A name cut at a character boundary.
  s = {};
  // The last letter takes two bytes, 61 in all. A cut at 60 would split it, so the whole letter
  // goes and 59 are left.
  s.names = {{"u", std::string(59, 'x') + "\u00e9"}};
  EXPECT_EQ(cleanCodeMapSettings(s).names["u"], std::string(59, 'x'));

  EXPECT_EQ(base::toJSON(codeMapSettingsJSON({})), "{}");
  s = {};
  s.names = {{"b", "B"}, {"a", "A"}};
  EXPECT_EQ(base::toJSON(codeMapSettingsJSON(s)), R"({"names":{"a":"A","b":"B"}})");
}

// The folder is taken out of the list it was in and then put into the one asked for, so it stands
// in one list at most. Both auto and an empty word stop after the first step.
TEST(MapSettings, MapAs) {
  CodeMapSettings start;
  start.tools = {"scripts", "other"};
  start.names = {{"scripts", "Mine"}};
  struct Case {
    const char* folder;
    const char* as;
    std::string error;
    Strings tools, libraries, components, hide;
  } cases[] = {
      {"./scripts/", "libraries", "", {"other"}, {"scripts"}, {}, {}},
      {"scripts", "auto", "", {"other"}, {}, {}, {}},
      {"scripts", "", "", {"other"}, {}, {}, {}},
      {"scripts", "component", "", {"other"}, {}, {"scripts"}, {}},
      {"scripts\\", "hide", "", {"other"}, {}, {}, {"scripts"}},
      {"scripts", "Tools", "as: tools, libraries, lanes, component, hide or auto", {}, {}, {}, {}},
      {"..", "tools", "which folder", {}, {}, {}, {}},
      {"./", "tools", "which folder", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + std::string(" as ") + c.as);
    auto got = codeMapAs(c.folder, c.as, start);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A refused call has no settings to compare, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->tools, c.tools);
    EXPECT_EQ(got->libraries, c.libraries);
    EXPECT_EQ(got->components, c.components);
    EXPECT_EQ(got->hide, c.hide);
    // The person's own name for the folder outlives a change of its kind.
    EXPECT_EQ(got->names, start.names);
  }
  CodeMapSettings full;
  for (int i = 0; i < 60; ++i) full.libraries.push_back("l" + std::to_string(i));
  auto got = codeMapAs("new", "libraries", full);
  ASSERT_TRUE(got);
  // The list already has the sixty entries it may hold, so the new folder is left out and the call
  // still succeeds.
  EXPECT_EQ(got->libraries, full.libraries);
}

// Hiding goes by the path from the root: scripts takes scripts/old and scripts/docs with it, while
// scriptsx and engine/scripts stay.
TEST(MapSettings, NamesNotesAndHiddenFolders) {
  CodeMap m;
  m.modules = {{.id = "scripts", .kind = "tools"},
               {.id = "scripts/old", .kind = "tools"},
               {.id = "scriptsx", .kind = "tools", .uses = {"scripts"}},
               {.id = "engine", .kind = "library",
                .children = {{.id = "engine/scripts", .name = "Scripts", .kind = "folder", .group = "run"},
                             {.id = "engine/net", .name = "Net", .kind = "folder", .group = "data"}}}};
  m.later = {{.id = "scripts/docs", .kind = "later"}, {.id = "docs", .name = "Docs", .kind = "later"}};
  CodeMapSettings s;
  s.hide = {"scripts"};
  // Names reach modules and their children but not placeholders, so docs keeps its own.
  s.names = {{"engine/scripts", "Tools inside"}, {"docs", "Not for placeholders"}};
  s.notes = {{"engine/net", "the wire"}};
  applyNames(m, s);
  Strings ids;
  for (const auto& p : m.modules) ids.push_back(p.id);
  EXPECT_EQ(ids, (Strings{"scriptsx", "engine"}));
  // Arrows to a hidden folder are not removed from the uses of others.
  EXPECT_EQ(m.modules[0].uses, (Strings{"scripts"}));
  ASSERT_EQ(m.later.size(), 1u);
  EXPECT_EQ(m.later[0].name, "Docs");
  const auto& kids = m.modules[1].children;
  EXPECT_EQ(kids[0].name, "Tools inside");
  // A child named by the person leaves its group, while a note alone, as on engine/net below,
  // leaves the group as it was.
  EXPECT_EQ(kids[0].group, "");
  EXPECT_EQ(kids[1].note, "the wire");
  EXPECT_EQ(kids[1].group, "data");
}

}  // namespace
}  // namespace tessary::codemap
