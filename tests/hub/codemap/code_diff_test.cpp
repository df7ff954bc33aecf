// Line diffs: the hunks of two texts, the bounds of the edit search and of
// the answer, the diff of an app's kept versions, and the counts against
// GNU diff on generated pairs.
#include "hub/codemap/code_diff.h"

#include <random>

#include <gtest/gtest.h>

#include "base/sys/process.h"
#include "code_view_fixture.h"
#include "hub/builder/history.h"

namespace tessary::codemap {
namespace {

std::string textOf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

json hunksOf(const std::string& a, const std::string& b, int64_t* added = nullptr, int64_t* removed = nullptr) {
  auto r = unifiedHunks(splitLines(a), splitLines(b), 3);
  if (added) *added = r.added;
  if (removed) *removed = r.removed;
  return json::parse(base::toJSON(hunksJSON(r.hunks)));
}

std::vector<std::string> numbered(int n, const std::string& prefix = "l") {
  std::vector<std::string> out;
  for (int i = 1; i <= n; i++) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(SplitLines, FinalBreakAndCarriageReturns) {
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_EQ(splitLines("a"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(splitLines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(splitLines("a\n\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(splitLines("a\r\nb"), (std::vector<std::string_view>{"a\r", "b"}));
}

TEST(UnifiedHunks, SmallCases) {
  int64_t added = 0, removed = 0;
  EXPECT_EQ(hunksOf("a\nb\nc\n", "a\nx\nc\n", &added, &removed),
            json::parse(R"([{"a":1,"b":1,"lines":[" a","-b","+x"," c"]}])"));
  EXPECT_EQ(added, 1);
  EXPECT_EQ(removed, 1);
  // Only the final line break differs: the same lines, no hunk.
  EXPECT_EQ(hunksOf("a\nb", "a\nb\n", &added, &removed), json::array());
  EXPECT_EQ(added + removed, 0);
  // An added file of three lines.
  EXPECT_EQ(hunksOf("", "x\ny\nz\n", &added, &removed),
            json::parse(R"([{"a":1,"b":1,"lines":["+x","+y","+z"]}])"));
  EXPECT_EQ(added, 3);
  // Six equal lines between two changes part them, five do not.
  auto ten = numbered(10);
  auto at1and8 = ten, at1and7 = ten;
  at1and8[0] = at1and7[0] = "X";
  at1and8[7] = "Y";
  at1and7[6] = "Y";
  json two = hunksOf(textOf(ten), textOf(at1and8));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], json::parse(R"({"a":1,"b":1,"lines":["-l1","+X"," l2"," l3"," l4"]})"));
  EXPECT_EQ(two[1], json::parse(R"({"a":5,"b":5,"lines":[" l5"," l6"," l7","-l8","+Y"," l9"," l10"]})"));
  json one = hunksOf(textOf(ten), textOf(at1and7));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["a"], 1);
  EXPECT_EQ(one[0]["lines"].size(), 12u);
  // A change in the middle of a long text begins three lines before it.
  auto forty = numbered(40), changed = numbered(40);
  changed[19] = "twenty";
  EXPECT_EQ(hunksOf(textOf(forty), textOf(changed)),
            json::parse(R"([{"a":17,"b":17,"lines":[" l17"," l18"," l19","-l20","+twenty"," l21"," l22"," l23"]}])"));
}

TEST(UnifiedHunks, TheEditBoundAndTheLineBound) {
  // 1,001 lines each replaced: 2,002 edits, past the bound of 2,000, so the
  // middle part is all removed, then all added.
  auto head = numbered(3, "h"), tail = numbered(3, "t");
  std::vector<std::string> a = head, b = head;
  for (int i = 0; i < 1001; i++) {
    a.push_back("old" + std::to_string(i));
    b.push_back("new" + std::to_string(i));
  }
  a.insert(a.end(), tail.begin(), tail.end());
  b.insert(b.end(), tail.begin(), tail.end());
  auto ops = diffLines(splitLines(textOf(a)), splitLines(textOf(b)));
  ASSERT_EQ(ops.size(), 3u + 2002u + 3u);
  for (size_t i = 3; i < 3 + 1001; i++) ASSERT_EQ(ops[i].K, '-') << i;
  for (size_t i = 3 + 1001; i < 3 + 2002; i++) ASSERT_EQ(ops[i].K, '+') << i;
  // Within the bound the search interleaves them.
  std::vector<std::string> sa = head, sb = head;
  for (int i = 0; i < 999; i++) {
    sa.push_back("old" + std::to_string(i));
    sb.push_back("new" + std::to_string(i));
  }
  auto within = myers(splitLines(textOf(sa)), splitLines(textOf(sb)));
  EXPECT_EQ(within.size(), 3u + 999u * 2);

  // More than 1,500 hunk lines: the last hunk is the marker, the counts whole.
  std::vector<std::string> x, y;
  for (int i = 0; i < 4000; i++) {
    x.push_back("line" + std::to_string(i));
    y.push_back(i % 10 == 0 ? "changed" + std::to_string(i) : "line" + std::to_string(i));
  }
  int64_t added = 0, removed = 0;
  json hunks = hunksOf(textOf(x), textOf(y), &added, &removed);
  EXPECT_EQ(added, 400);
  EXPECT_EQ(removed, 400);
  ASSERT_FALSE(hunks.empty());
  EXPECT_EQ(hunks.back()["lines"], json::parse(R"x([" … (more changes not shown)"])x"));
  size_t shown = 0;
  for (size_t i = 0; i + 1 < hunks.size(); i++) shown += hunks[i]["lines"].size();
  EXPECT_LE(shown, 1500u);
}

// The added and removed counts equal GNU diff's minimal ones on generated
// pairs (lines drawn from a small alphabet, so many equal lines repeat).
TEST(UnifiedHunks, CountsMatchGNUDiffMinimal) {
  TempDir tmp;
  std::mt19937 rng(20261217);
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    int n = 1 + static_cast<int>(rng() % 120);
    std::vector<std::string> a;
    for (int i = 0; i < n; i++) a.push_back(std::string(1, static_cast<char>('a' + rng() % 6)));
    std::vector<std::string> b;
    for (const auto& l : a) {
      unsigned r = rng() % 10;
      if (r == 0) continue;
      if (r == 1) b.push_back(std::string(1, static_cast<char>('a' + rng() % 6)));
      b.push_back(r == 2 ? "z" : l);
    }
    if (round % 7 == 0) b.clear();
    std::string ta = textOf(a), tb = textOf(b);
    writeAll(tmp.file("a"), ta);
    writeAll(tmp.file("b"), tb);
    base::RunOptions o;
    o.spawn.argv = {"diff", "--minimal", tmp.file("a"), tmp.file("b")};
    auto run = base::runProcess(o);
    ASSERT_TRUE(run);
    int64_t gnuAdded = 0, gnuRemoved = 0;
    for (auto line : splitLines(run->output)) {
      if (!line.empty() && line[0] == '>') gnuAdded++;
      if (!line.empty() && line[0] == '<') gnuRemoved++;
    }
    int64_t added = 0, removed = 0;
    hunksOf(ta, tb, &added, &removed);
    EXPECT_EQ(added, gnuAdded);
    EXPECT_EQ(removed, gnuRemoved);
    // The operations rebuild both texts.
    std::string back, forth;
    for (const auto& op : diffLines(splitLines(ta), splitLines(tb))) {
      if (op.K != '+') back += std::string(op.Text) + "\n";
      if (op.K != '-') forth += std::string(op.Text) + "\n";
    }
    EXPECT_EQ(back, ta);
    EXPECT_EQ(forth, tb);
  }
}

TEST_F(CodeViewTest, DiffOfKeptVersions) {
  std::string dir = addApp("shop", R"({"name":"Shop","permissions":["storage"]})");
  put(dir + "/app.js", "a\nb\nc\n");
  put(dir + "/same.bin", std::string("\0\1\2", 3));
  put(dir + "/gone.txt", "bye\n");
  put(dir + "/eol.txt", "a\nb");
  auto app = apphost::app(desk_->dirs(), "shop");
  ASSERT_TRUE(app);
  auto first = builder::snapshot(*app);
  ASSERT_TRUE(first);
  // The change after the first version.
  put(dir + "/app.js", "a\nx\nc\nfetch('https://api.example.net/q')\n");
  put(dir + "/same.bin", std::string("\0\3\2", 3));
  put(dir + "/new.txt", "one\ntwo\nthree\n");
  put(dir + "/eol.txt", "a\nb\n");
  put(dir + "/pic.png", std::string("\x89PNG\0\0", 6));
  put(dir + "/plugin.json", R"({"name":"Shop","permissions":["storage","net"]})");
  std::filesystem::remove(dir + "/gone.txt");
  // Nothing changes between the two versions' own texts but the newest is
  // compared with the app's present files.
  auto second = builder::snapshot(*app);
  ASSERT_TRUE(second);
  put(dir + "/app.js", "a\nx\nc\nfetch('https://api.example.net/q')\nmore\n");

  json d = ok({{"op", "diff"}, {"id", "shop"}, {"at", *first}});
  EXPECT_EQ(d["from"], *first);
  EXPECT_EQ(d["to"], *second);
  json paths = json::array();
  for (const auto& f : d["files"]) paths.push_back(f["path"]);
  EXPECT_EQ(paths, json::parse(R"(["app.js","eol.txt","gone.txt","new.txt","pic.png","plugin.json"])"));
  // Only the final line break: changed, with the same lines and no hunk.
  EXPECT_EQ(d["files"][1], json::parse(R"({"added":0,"removed":0,"path":"eol.txt","status":"changed","hunks":null})"));
  d["files"].erase(1);
  EXPECT_EQ(d["files"][0], json::parse(R"x({"added":2,"removed":1,"path":"app.js","status":"changed",
     "hunks":[{"a":1,"b":1,"lines":[" a","-b","+x"," c","+fetch('https://api.example.net/q')"]}]})x"));
  EXPECT_EQ(d["files"][1]["status"], "removed");
  EXPECT_EQ(d["files"][2]["hunks"], json::parse(R"([{"a":1,"b":1,"lines":["+one","+two","+three"]}])"));
  EXPECT_EQ(d["files"][3], json::parse(R"({"binary":true,"path":"pic.png","status":"added"})"));
  EXPECT_EQ(d["reach_added"], json::parse(R"({"permissions":["net"],"hosts":["api.example.net"],"calls":["yes"]})"));

  json newest = ok({{"op", "diff"}, {"id", "shop"}, {"at", *second}});
  EXPECT_EQ(newest["to"], "");
  ASSERT_EQ(newest["files"].size(), 1u);
  EXPECT_EQ(newest["files"][0]["added"], 1);
  EXPECT_EQ(newest["reach_added"], json::object());

  EXPECT_EQ(refused({{"op", "diff"}, {"id", "shop"}, {"at", "nope"}}), "no such version");
  // Two equal folders: an empty list.
  put(dir + "/app.js", "a\nx\nc\nfetch('https://api.example.net/q')\n");
  json none = ok({{"op", "diff"}, {"id", "shop"}, {"at", *second}});
  EXPECT_EQ(none["files"], json::array());
}

}  // namespace
}  // namespace tessary::codemap

namespace tessary::codemap {
namespace {

// Many files, compared on several threads: the entries keep their order, and
// a host that an unchanged file names already is not new.
TEST(DiffFolders, ManyFilesInOrderAndOnlyNewReach) {
  TempDir tmp;
  std::string a = tmp.file("a"), b = tmp.file("b");
  put(a + "/plugin.json", "{}");
  put(b + "/plugin.json", "{}");
  for (int i = 0; i < 40; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%02d.js", i);
    std::string text = "// file " + std::to_string(i) + "\n";
    if (i == 3) text += "const k = 'https://keep.example.net';\n";
    put(a + name, text);
    if (i % 5 == 0) text += "const u = 'https://new" + std::to_string(i) + ".example.net';\n";
    if (i == 9) text += "fetch('https://keep.example.net')\n";
    put(b + name, text);
  }
  json got = json::parse(base::toJSON(diffFolders(a, b)));
  json paths = json::array();
  for (const auto& f : got["files"]) paths.push_back(f["path"]);
  EXPECT_EQ(paths, json::parse(R"(["f00.js","f05.js","f09.js","f10.js","f15.js","f20.js","f25.js","f30.js","f35.js"])"));
  EXPECT_EQ(got["reach_added"]["hosts"], json::parse(R"(["new0.example.net","new10.example.net","new15.example.net",
    "new20.example.net","new25.example.net","new30.example.net","new35.example.net","new5.example.net"])"));
  EXPECT_EQ(got["reach_added"]["calls"], json::parse(R"(["yes"])"));
}

// A text longer than the cap read for the view: the files differ where the
// view reads them not, and still the file is listed as changed.
TEST(DiffFolders, TextsThatDifferPastTheCapAreChanged) {
  TempDir tmp;
  std::string a = tmp.file("a"), b = tmp.file("b");
  put(a + "/plugin.json", "{}");
  put(b + "/plugin.json", "{}");
  std::string head;
  while (head.size() <= kCodeMax) head += "const line = 'abcdefghijklmnopqrstuvwxyz';\n";
  struct Case {
    const char* name;
    std::string before, after;
    bool listed;
  };
  const Case cases[] = {
      {"a line changed past the cap", head + "old();\n", head + "new();\n", true},
      {"a line added past the cap", head, head + "more();\n", true},
      {"the same long text", head + "same();\n", head + "same();\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(a + "/big.js", c.before);
    put(b + "/big.js", c.after);
    json got = json::parse(base::toJSON(diffFolders(a, b)));
    if (!c.listed) {
      EXPECT_EQ(got["files"], json::array());
      continue;
    }
    ASSERT_EQ(got["files"].size(), 1u);
    EXPECT_EQ(got["files"][0]["path"], "big.js");
    EXPECT_EQ(got["files"][0]["status"], "changed");
  }
}

}  // namespace
}  // namespace tessary::codemap
