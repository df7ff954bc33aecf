// The Documents list, its lookups and reads, and the desk op "documents",
// over a desk with real app folders and stored background runs; one case
// against the running program.
#include "hub/docs/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "base/text/json.h"
#include "doc_fixtures.h"
#include "fakes/desk_program.h"
#include "hub/docs/doc_budget.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/runs.h"
#include "hub/core/dirs.h"
#include "test_support.h"
#include "fakes/no_builder.h"

namespace tessary::docs {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;
using namespace std::chrono_literals;

// A run store needs a builder; none of these runs is started.
class IdleBuilder : public fakes::NoBuilder {
 public:
  // The fixture hands the desk one of these in SetUp; every run in these tests is a stored file
  // already marked done.
  core::AgentChoice agent() override { return {"claude", "Claude Code"}; }
};

// Sets a file's modification time, in ms since the epoch.
void touchAt(const std::string& path, int64_t ms) {
  // Both entries of the array are set, so the access time moves along with the modification time.
  // The remainder becomes nanoseconds: 5'000'250 ms gives 5000 s and 250'000'000 ns. `ms` must not
  // be negative, as a negative remainder would make a tv_nsec that utimensat refuses.
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = ms / 1000;
  t[0].tv_nsec = t[1].tv_nsec = (ms % 1000) * 1'000'000;
  // AT_SYMLINK_NOFOLLOW changes a link itself, not its target. A failed ASSERT returns from this
  // helper alone; the calling test is marked failed but goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Makes the parent folders first, so a test can name a deep path straight away. The default
// content is one byte, "x", which TheOp expects back as the text of report.csv.
void put(const std::string& path, const std::string& bytes = "x") {
  fs::create_directories(fs::path(path).parent_path());
  writeAll(path, bytes);
}

// A file of `size` bytes that takes no room on disk.
void sparse(const std::string& path, off_t size) {
  // The file must exist before truncate can lengthen it. The added range is a hole that reads as
  // zero bytes, so a size limit can be tested at 25 or 30 MiB without writing that much.
  put(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Each test gets a new temporary folder with three apps: "reports" for the rules on an app's own
// files, "many" for the limit per app, and "runner" for files recorded by background runs. Tests
// change this tree freely, then go through listDocuments, docFile or the op.
class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    setDocNeighbours({});
    // Runs are stored under core::DataDir(), not under tmp_, so they outlive a test. Without this,
    // runs written by an earlier test would show up in the list of the next.
    fs::remove_all(core::DataDir() + "/runs");
    cfg_ = core::Defaults();
    cfg_.DeskPort = 0;
    cfg_.PluginsRepo = tmp_.file("repo");
    cfg_.AppsDir = tmp_.file("apps");
    fs::create_directories(cfg_.AppsDir);
    outside_ = tmp_.file("outside");
    // The target of the away.csv link really exists, so a refusal to open that link can't come
    // from a missing file.
    put(outside_ + "/secret.csv", "a,b\n");
    put(outside_ + "/x.csv", "a,b\n");

    reports_ = addApp("reports", "Reports", "📊");
    // Three of these are meant to be listed: report.csv, data/plan.md and deep.md. Each of the
    // others breaks one rule: not a report at the top level, a hidden or cache folder, a hidden
    // name, a name without a kind, or, for deeper.md, one folder level too many. AnAppsOwnFiles
    // depends on exactly this set.
    for (const char* f : {"report.csv", "index.html", "notes.md", "main.py", "data/plan.md",
                          "data/.cache/x.md", "data/node_modules/a.md", "data/__pycache__/b.md",
                          "data/x/README", "data/.hidden.md", "data/.git/config",
                          "data/d1/d2/d3/d4/d5/deep.md", "data/d1/d2/d3/d4/d5/d6/deeper.md"}) {
      put(reports_ + "/" + f);
    }
    // One link leads out of the app and one stays inside it. Neither is expected in the list, but
    // docFile must still open near.csv by its path and refuse away.csv.
    fs::create_symlink(outside_ + "/secret.csv", reports_ + "/data/away.csv");
    fs::create_symlink("../report.csv", reports_ + "/data/near.csv");

    std::string many = addApp("many", "Many", "");
    // Counting from 1000 keeps every name at four digits, so name order equals number order: t1000
    // to t1399, of which the first 300 end at t1299.
    for (int i = 0; i < 400; ++i) put(many + "/data/t" + std::to_string(1000 + i) + ".csv");

    addApp("runner", "Runner", "🏃");
    // This file is recorded by both r1 and r2, which is how RunOutputs checks that a path is
    // listed once and takes its title from the run queued later.
    runOut_ = tmp_.file("work/out.md");
    put(runOut_, "# out\n");
    put(tmp_.file("work/gone.md"));
    put(tmp_.file("work/far.md"));
    // r1 also records a relative path and a file that is deleted below; r2 records a file that was
    // not created and has no known kind; r3 ran on a remote, so its path doesn't count here even
    // though far.md exists on this machine. Of all these records one document is left.
    writeRun("runner", "r1", 100, "first", {runOut_, "out.md", tmp_.file("work/gone.md")});
    writeRun("runner", "r2", 200, "second", {runOut_, tmp_.file("work/none.bin")});
    writeRun("runner", "r3", 300, "remote", {tmp_.file("work/far.md")}, "box");
    fs::remove(tmp_.file("work/gone.md"));

    // The desk is made over folders and run files already on disk. Apps added afterwards are found
    // too: TheListStopsAt2000 relies on that.
    desk_ = apphost::Desk::NewDesk(cfg_);
    desk_->SetBuilder(std::make_shared<IdleBuilder>());
  }

  // A folder with a plugin.json is all an app needs here. An empty icon leaves the key out of the
  // manifest instead of storing an empty string. The returned folder has no trailing slash.
  std::string addApp(const std::string& id, const std::string& name, const std::string& icon) {
    std::string dir = cfg_.AppsDir + "/" + id;
    json m = {{"name", name}};
    if (!icon.empty()) m["icon"] = icon;
    put(dir + "/plugin.json", base::toJSON(m));
    return dir;
  }

  // Writes the stored form of a finished run directly, so no run has to be started. `queued`
  // decides which run is the newer, and a non-empty `remote` marks files that are not this
  // machine's.
  void writeRun(const std::string& app, const std::string& id, int64_t queued,
                const std::string& label, const std::vector<std::string>& files,
                const std::string& remote = "") {
    apphost::RunMeta m;
    m.id = id;
    m.app = app;
    m.label = label;
    m.status = "done";
    m.queued = queued;
    m.files = files;
    m.remote = remote;
    put(core::DataDir() + "/runs/" + app + "/" + id + ".json",
        base::toJSON(apphost::runMetaJSON(m)));
  }

  // Filters the whole list by app id, not by display name, and keeps its order. The overall limit
  // has therefore already been applied to what comes back.
  std::vector<DocItem> itemsOf(const std::string& app) {
    std::vector<DocItem> out;
    for (auto& item : listDocuments(*desk_)) {
      if (item.app == app) out.push_back(item);
    }
    return out;
  }

  // `raw` lets a test compare the exact answer, key order included, while `body` gives access to
  // single fields. `body` is null when the answer is not JSON.
  struct Answer {
    int status;
    json body;
    std::string raw;
  };
  // Calls the handler directly, with no server between. Every answer, refusals with status 400
  // included, has to be JSON with the same content type. The checks are EXPECT because gtest's
  // ASSERT macros can't be used in a function that returns a value.
  Answer call(const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    auto w = documentsAPI(*desk_, r);
    auto j = base::parseJSON(w.body);
    EXPECT_TRUE(j.has_value()) << w.body;
    EXPECT_EQ(*w.header("content-type"), "application/json; charset=utf-8");
    return {w.status, j ? *j : json(), w.body};
  }

  // Members are destroyed in reverse order, so tmp_, declared first, outlives the desk that works
  // on its folders.
  TempDir tmp_;
  core::Config cfg_;
  std::string outside_, reports_, runOut_;
  std::shared_ptr<apphost::Desk> desk_;
};

// The kind comes from the last extension of the last path part, in any letter case. Both slash and
// backslash end a folder, so "dir.md\\x" has no kind; "archive.tar.gz" is judged by "gz"; and a
// bare ".md" still counts as Markdown.
TEST(DocKind, Table) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"a.md", "md"},        {"A.MARKDOWN", "md"},  {"x.txt", "text"},   {"run.log", "text"},
      {"t.csv", "csv"},      {"t.TSV", "csv"},      {"p.html", "html"},  {"p.htm", "html"},
      {"n.ipynb", "ipynb"},  {"r.pdf", "pdf"},      {"i.png", "image"},  {"i.JPG", "image"},
      {"i.jpeg", "image"},   {"i.gif", "image"},    {"i.webp", "image"}, {"i.svg", "image"},
      {"w.docx", "office"},  {"w.xlsx", "office"},  {"w.pptx", "office"}, {"README", ""},
      {"a.py", ""},          {"dir.md/README", ""}, {"dir.md\\x", ""},    {".md", "md"},
      {"archive.tar.gz", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docKind(c.name), c.kind);
  }
}

TEST_F(Documents, AnAppsOwnFiles) {
  std::vector<std::string> paths;
  for (const auto& item : itemsOf("reports")) {
    EXPECT_EQ(item.src, "data");
    EXPECT_EQ(item.name, "Reports");
    EXPECT_EQ(item.icon, "📊");
    paths.push_back(item.path);
  }
  // The list is ordered by modification time, and these files were written moments apart, so the
  // paths are sorted before they are compared.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"data/d1/d2/d3/d4/d5/deep.md", "data/plan.md",
                                             "report.csv"}));
  EXPECT_EQ(itemsOf("many").size(), 300u);
  // The walk goes in name order, so the first 300 names are the ones kept.
  auto many = appDocFiles(*apphost::app(desk_->dirs(), "many"));
  // ASSERT, because front() and back() on an empty vector would be undefined.
  ASSERT_EQ(many.size(), 300u);
  EXPECT_EQ(many.front().path, "data/t1000.csv");
  EXPECT_EQ(many.back().path, "data/t1299.csv");
}

TEST_F(Documents, RunOutputs) {
  auto items = itemsOf("runner");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].src, "run");
  EXPECT_EQ(items[0].path, runOut_);
  EXPECT_EQ(items[0].title, "second");
  EXPECT_EQ(items[0].kind, "md");
  // "# out\n" is 6 bytes.
  EXPECT_EQ(items[0].size, 6);
}

TEST_F(Documents, NewestFirstAndTiesKeepTheGatheringOrder) {
  // report.csv and the run's output get the same time to make a tie between two apps. Files left
  // alone carry the current time, far later than 5000 s after the epoch, so they sort ahead and
  // can't slip into the tie.
  touchAt(reports_ + "/report.csv", 5'000'000);
  touchAt(reports_ + "/data/plan.md", 9'000'000);
  touchAt(runOut_, 5'000'000);
  touchAt(reports_ + "/data/d1/d2/d3/d4/d5/deep.md", 1'000);
  auto all = listDocuments(*desk_);
  ASSERT_GE(all.size(), 3u);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].when, all[i].when);
  std::vector<std::string> tail;
  for (const auto& item : all) {
    if (item.when == 5'000'000) tail.push_back(item.app + ":" + item.path);
  }
  // Apps come in their list order (by name): Many, Reports, Runner.
  EXPECT_EQ(tail, (std::vector<std::string>{"reports:report.csv", "runner:" + runOut_}));
  EXPECT_EQ(all.back().path, "data/d1/d2/d3/d4/d5/deep.md");
}

TEST_F(Documents, TheListStopsAt2000) {
  // Seven apps of 300 files give 2100 documents, and the fixture adds 304 (300, 3 and 1), for 2404
  // in all. Each app holds exactly the limit per app, so what cuts the list is the overall limit.
  for (int a = 0; a < 7; ++a) {
    std::string dir = addApp("bulk" + std::to_string(a), "Bulk", "");
    for (int i = 0; i < 300; ++i) put(dir + "/data/" + std::to_string(i) + ".md");
  }
  EXPECT_EQ(listDocuments(*desk_).size(), 2000u);
}

TEST_F(Documents, DocFileResolves) {
  // Files of an app are expected as resolved paths, so near.csv must come back as the report.csv
  // it points to. The recorded run file is expected under the path the run stored.
  auto real = [](const std::string& p) { return fs::canonical(p).string(); };
  struct Case {
    const char* name;
    std::string src, app, path, want;
  } cases[] = {
      {"top file", "data", "reports", "report.csv", real(reports_ + "/report.csv")},
      {"data file", "data", "reports", "data/plan.md", real(reports_ + "/data/plan.md")},
      {"backslashes", "data", "reports", "data\\plan.md", real(reports_ + "/data/plan.md")},
      {"a link that stays inside", "data", "reports", "data/near.csv",
       real(reports_ + "/report.csv")},
      {"recorded run file", "run", "runner", runOut_, runOut_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = docFile(*desk_, c.src, c.app, "", c.path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(Documents, DocFileRefuses) {
  // The team's report.csv exists and would be allowed in an ordinary app, so the refusal has to
  // come from the app's id.
  std::string team = "shared--t-0123456789abcdef01234567";
  addApp(team, "Team", "");
  put(cfg_.AppsDir + "/" + team + "/report.csv");
  // The NUL case passes its length, 11 + 1 + 4 = 16 bytes, because a string built from the bare
  // literal would end at the NUL and lose ".csv".
  struct Case {
    const char* name;
    std::string src, app, path, error;
  } cases[] = {
      {"climbs out", "data", "reports", "../secret.csv", "no such document"},
      {"climbs out of data", "data", "reports", "data/../../x.csv", "no such document"},
      {"hidden folder", "data", "reports", "data/.git/config", "no such document"},
      {"cache folder", "data", "reports", "data/__pycache__/b.md", "no such document"},
      {"link leading outside", "data", "reports", "data/away.csv", "no such document"},
      {"a source page at the top", "data", "reports", "index.html", "no such document"},
      {"no kind", "data", "reports", "data/x/README", "no such document"},
      {"missing", "data", "reports", "data/missing.csv", "no such document"},
      {"absolute", "data", "reports", "/etc/passwd", "no such document"},
      // The open would stop at the NUL, at the app's manifest.
      {"a NUL before the kind", "data", "reports", std::string("plugin.json\0.csv", 16), "no such document"},
      {"run path not recorded", "run", "runner", tmp_.file("work/far.md"), "no such document"},
      {"relative run path", "run", "runner", "out.md", "no such document"},
      {"another app's run file", "run", "reports", runOut_, "no such document"},
      {"bad id", "data", "Bad!", "report.csv", "bad plugin id: \"Bad!\""},
      {"unknown app", "data", "nope", "report.csv", "no app \"nope\""},
      {"team app", "data", team, "report.csv", "a team's files stay with the team"},
      {"space before spaces exist", "space", "space:home", "plan.md", "no such document"},
      {"discussion before discussions exist", "discuss", "reports", "a.md", "no such document"},
      {"unknown src", "web", "reports", "report.csv", "no such document"},
      {"empty", "", "", "", "no such document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = docFile(*desk_, c.src, c.app, "", c.path);
    ASSERT_FALSE(got.has_value()) << *got;
    // The whole message is compared. Paths that are forbidden, unrecorded or missing all give the
    // same words, so the answer doesn't tell whether a forbidden file exists.
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(Documents, AppDocOK) {
  // appDocOK judges the path alone: several of the accepted ones don't exist in any app. Dot parts
  // are resolved first, so "data/../report.csv" counts as the top-level report.csv, while one more
  // ".." climbs out and is refused. A Markdown file passes under data/ but not as notes.md at the
  // top.
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"report.csv", true},          {"REPORT.PDF", true},          {"notes.md", false},
      {"index.html", false},         {"data/a/b.md", true},         {"data/a/./b.md", true},
      {"data//b.txt", true},         {"data/.x/b.md", false},       {"data/node_modules/b.md", false},
      {"data/b", false},             {"a/report.csv", false},       {"data/../report.csv", true},
      {"data/../../report.csv", false}, {"./report.csv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(appDocOK(c.path), c.ok);
  }
}

TEST_F(Documents, ReadsByKind) {
  std::string d = tmp_.file("read/");
  put(d + "a.md", "# Plan\n");
  // The three bad bytes in a row must become one replacement mark and the cut-off \xc3 at the end
  // another. The literal is split before "b" because b is a hex digit and would be read as part of
  // \xfd.
  put(d + "bad.txt", "a\xff\xfe\xfd" "b\xc3");
  put(d + "notes.py", "print(1)\n");
  // A PNG signature followed by zero bytes is enough: the picture's bytes are passed on in base64,
  // not decoded.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0');
  put(d + "i.png", png);
  put(d + "w.docx", tessary::testing::docxOf(tessary::testing::wpara("Weekly plan", "Title") +
                                              tessary::testing::wpara("Monday")));
  put(d + "broken.docx", "not a zip");
  sparse(d + "big.pdf", 30 * 1024 * 1024);
  // The limit itself is allowed and one byte more is refused. The size in the message is in whole
  // units of 1024 * 1024, so 26'214'401 bytes still reads "25 MB".
  sparse(d + "edge.png", 25 * 1024 * 1024);
  sparse(d + "over.png", 25 * 1024 * 1024 + 1);
  // The name has a readable kind, so the refusal must come from this being a folder.
  fs::create_directories(d + "folder.md");

  struct Case {
    const char* name;
    std::string file;
    TextOnly textOnly;
    std::string wantJSON;  // exact, or empty when `error` is set
    std::string error;
  } cases[] = {
      {"markdown", d + "a.md", TextOnly::no, R"({"kind":"md","text":"# Plan\n"})", ""},
      {"invalid runs, one mark each", d + "bad.txt", TextOnly::no,
       "{\"kind\":\"text\",\"text\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"}", ""},
      {"unknown kind reads as text", d + "notes.py", TextOnly::no,
       R"({"kind":"","text":"print(1)\n"})", ""},
      {"text only", d + "notes.py", TextOnly::yes, R"({"kind":"text","text":"print(1)\n"})", ""},
      {"picture", d + "i.png", TextOnly::no,
       R"({"kind":"image","mime":"image/png","b64":")" + base::base64Encode(png) + "\"}", ""},
      {"picture as text only", d + "i.png", TextOnly::yes, "", ""},
      {"office", d + "w.docx", TextOnly::no,
       R"({"kind":"office","office":{"blocks":[{"level":0,"text":"Weekly plan","type":"h"},)"
       R"({"text":"Monday","type":"p"}],"kind":"docx"}})",
       ""},
      {"office that does not read", d + "broken.docx", TextOnly::no, "", "can't read it: "},
      {"big pdf", d + "big.pdf", TextOnly::no, "",
       "30 MB is too big to show here: open it from its folder"},
      {"25 MiB is not too big", d + "edge.png", TextOnly::no, "", ""},
      {"one byte more is", d + "over.png", TextOnly::no, "",
       "25 MB is too big to show here: open it from its folder"},
      {"a folder", d + "folder.md", TextOnly::no, "", "no such document"},
      {"missing", d + "none.md", TextOnly::no, "", "no such document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readDocument(c.file, c.textOnly);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // An expected error is compared by its beginning, which leaves the reason after "can't read
      // it: " open. A row with neither JSON nor error checks just that the read succeeds.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (!c.wantJSON.empty()) {
      EXPECT_EQ(base::toJSON(*got), c.wantJSON);
    }
  }
  // The table leaves this answer open because the bytes after the signature don't matter here. The
  // first byte, 0x89, is not valid UTF-8 and turns into one mark before "PNG".
  auto asText = readDocument(d + "i.png", TextOnly::yes);
  ASSERT_TRUE(asText.has_value());
  EXPECT_EQ((*asText)["kind"], "text");
  EXPECT_TRUE((*asText)["text"].get<std::string>().starts_with("\xef\xbf\xbdPNG"));
}

TEST_F(Documents, LongTextIsCutAtACharacter) {
  std::string d = tmp_.file("long/");
  put(d + "five.log", std::string(5 * 1024 * 1024, 'l'));
  // "é" straddles the 4 MiB mark: its first byte is the last one read.
  put(d + "split.txt", std::string(kTextLimit - 1, 'a') + "\xc3\xa9" + "tail");
  put(d + "exact.txt", std::string(kTextLimit, 'e'));
  auto five = readDocument(d + "five.log");
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ((*five)["text"].get<std::string>().size(), kTextLimit);
  EXPECT_EQ((*five)["cut"], true);
  auto split = readDocument(d + "split.txt");
  ASSERT_TRUE(split.has_value());
  // The half character is dropped, not replaced by a mark, so the text is one byte shorter than
  // the limit.
  EXPECT_EQ((*split)["text"].get<std::string>(), std::string(kTextLimit - 1, 'a'));
  EXPECT_EQ((*split)["cut"], true);
  auto exact = readDocument(d + "exact.txt");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ((*exact)["text"].get<std::string>().size(), kTextLimit);
  // A file of exactly the limit is complete, so the key is absent rather than false.
  EXPECT_FALSE(exact->contains("cut"));
}

// An app saves a new version of a document (a rename over it) or something
// else takes its name just as it is read: the answer is the file that was
// looked at, whole, never a version judged by the other's size and cut, nor
// a wait on a FIFO.
TEST_F(Documents, ADocumentReplacedAsItIsReadIsTheFileLookedAt) {
  std::string d = tmp_.file("replaced/");
  std::string pdf = "%PDF-1.4\n" + std::string(1000, 'p') + "\n%%EOF\n";
  std::string docx = tessary::testing::docxOf(tessary::testing::wpara("Old plan"));
  auto renameOver = [](std::string with) {
    // `with` is captured by value, since the parameter is gone by the time the hook calls this.
    return [with](const std::string& file) { ASSERT_EQ(::rename(with.c_str(), file.c_str()), 0); };
  };
  // mkfifo fails on a name that exists, so the file has to be unlinked first.
  auto fifoOver = [](const std::string& file) {
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  };
  // Either replacement would give an error if it were the one read: the PDF is over the size limit
  // and the other is no ZIP archive. An answer with the old content therefore shows that the file
  // looked at is the file read.
  sparse(d + "new.pdf", 30 * 1024 * 1024);
  put(d + "new.docx", "not a zip any more");
  struct Case {
    const char* name;
    std::string file, bytes;
    std::function<void(const std::string&)> replace;
    std::string wantJSON;
  } cases[] = {
      {"a report saved over by a larger one", d + "report.pdf", pdf, renameOver(d + "new.pdf"),
       R"({"kind":"pdf","mime":"application/pdf","b64":")" + base::base64Encode(pdf) + "\"}"},
      {"a Word file saved over", d + "plan.docx", docx, renameOver(d + "new.docx"),
       R"({"kind":"office","office":{"blocks":[{"text":"Old plan","type":"p"}],"kind":"docx"}})"},
      {"a FIFO in its place", d + "notes.md", "# Notes\n", fifoOver, R"({"kind":"md","text":"# Notes\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file, c.bytes);
    bool replaced = false;
    // The hook is called from inside readDocument, on the reading thread, between the look at the
    // file and the read. The flag limits it to one replacement, as a second rename would find its
    // source gone.
    detail::setLookedAtHook([&](const std::string& file) {
      if (file != c.file || replaced) return;
      replaced = true;
      c.replace(file);
    });
    // The read runs on its own thread so that a blocked one can be noticed. launch::async is
    // needed: a deferred call would not start until get().
    auto reading = std::async(std::launch::async, [&] { return readDocument(c.file); });
    // Opening a FIFO for writing with O_NONBLOCK fails when nobody is reading, so this can't block
    // in turn. If a reader is there, closing the writer gives it end of file, and get() below can
    // return.
    if (reading.wait_for(30s) != std::future_status::ready) {
      // A read waiting at the FIFO: a writer that comes and goes ends it.
      int w = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "the read waited on what took the document's name";
    }
    // get() waits for the reader to finish before the hook is removed. The hook refers to `c` and
    // `replaced`, so it must not stay set beyond this round.
    auto got = reading.get();
    detail::setLookedAtHook(nullptr);
    EXPECT_TRUE(replaced);
    if (!got) {
      ADD_FAILURE() << got.error().message();
      continue;
    }
    std::string json = base::toJSON(*got);
    // A plain comparison, with the first 120 bytes on failure, keeps long base64 out of the test
    // log.
    EXPECT_TRUE(json == c.wantJSON) << json.size() << " bytes: " << json.substr(0, 120);
  }
}

TEST_F(Documents, AHugeDeckStopsAtTheDocumentBudget) {
  // Slides of 1 MiB that zip to almost nothing: the parts are read until
  // what they unpacked reaches the document's budget, and the slides read
  // by then are the answer.
  constexpr size_t kSlides = 300;
  std::vector<tessary::testing::BigEntry> entries;
  for (size_t n = 1; n <= kSlides; ++n) {
    // The head opens an XML comment, the fill pads it to 1 MiB and the tail closes it, so each
    // slide is large to unpack but has one short line of text.
    entries.push_back({base::format("ppt/slides/slide%d.xml", n),
                       R"(<p:sld xmlns:a="a" xmlns:p="p"><!--)", "x", size_t(1) << 20,
                       base::format("--><a:p><a:r><a:t>slide %d</a:t></a:r></a:p></p:sld>", n)});
  }
  // The first slide's size is used for all of them. Slides 10 to 99 are one byte longer and 100 to
  // 300 two bytes, because of the number in their text.
  const size_t slideBytes = entries[0].size();
  // If the whole deck fitted the budget, the reading would not stop early and the test would show
  // nothing.
  ASSERT_GT(kSlides * slideBytes, kDocumentBudget);
  tessary::testing::writeBigZip(reports_ + "/deck.pptx", entries);
  auto a = call(R"({"op":"read","src":"data","app":"reports","path":"deck.pptx"})");
  ASSERT_EQ(a.body["ok"], true) << a.raw.substr(0, 300);
  const json& slides = a.body["office"]["slides"];
  // The division rounds down: a slide that would go past the budget is left out whole, and the
  // answer is still a success.
  ASSERT_EQ(slides.size(), kDocumentBudget / slideBytes) << a.raw.substr(0, 300);
  for (size_t i = 0; i < slides.size(); ++i) {
    EXPECT_EQ(base::toJSON(slides[i]),
              base::format(R"({"n":%d,"text":["slide %d"]})", i + 1, i + 1));
  }
}

TEST_F(Documents, TheOp) {
  // These are pieces without braces, to be joined after an "op" key. The run's path goes through
  // jsonString because it is a real path that has to be quoted.
  std::string item = R"("src":"data","app":"reports","path":"report.csv")";
  std::string runItem = R"("src":"run","app":"runner","path":)" + base::jsonString(runOut_);
  // The rows also fix the order of the checks. The size comes before parsing, so 20001 spaces are
  // "too large", not bad JSON. The document is looked up before the op is judged, so "zap" is
  // reported as unknown only when the item exists. Refusals about a document have status 200; a
  // malformed request has 400.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"empty body", "", 200, R"({"ok":false,"error":"no such document"})"},
      {"too large", std::string(20001, ' '), 400, R"({"ok":false,"error":"request too large"})"},
      {"not an object", "[1]", 400, R"({"ok":false,"error":"the body is not a JSON object"})"},
      {"not JSON", "{", 400, ""},
      {"a key of another type", R"({"op":"read","path":3})", 400,
       R"({"ok":false,"error":"\"path\" must be a string"})"},
      {"read", R"({"op":"read",)" + item + "}", 200, R"({"ok":true,"kind":"csv","text":"x"})"},
      {"keys in any case", R"({"OP":"read","Src":"data","APP":"reports","path":"report.csv"})",
       200, R"({"ok":true,"kind":"csv","text":"x"})"},
      {"unknown op on an item", R"({"op":"zap",)" + item + "}", 200,
       R"({"ok":false,"error":"unknown op \"zap\""})"},
      {"unknown op on no item", R"({"op":"zap"})", 200,
       R"({"ok":false,"error":"no such document"})"},
      {"deleting an app's file", R"({"op":"delete",)" + item + "}", 200,
       R"({"ok":false,"error":"an app's files are the app's: change or remove them in the app"})"},
      {"deleting a run's file", R"({"op":"delete",)" + runItem + "}", 200,
       R"({"ok":false,"error":"an app's files are the app's: change or remove them in the app"})"},
      {"a path outside", R"({"op":"read","src":"data","app":"reports","path":"../x.csv"})", 200,
       R"({"ok":false,"error":"no such document"})"},
      {"the 30 MB PDF", R"({"op":"read","src":"data","app":"reports","path":"big.pdf"})", 200,
       R"({"ok":false,"error":"30 MB is too big to show here: open it from its folder"})"},
  };
  sparse(reports_ + "/big.pdf", 30 * 1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.raw, c.answer);
    }
    // The "not JSON" row leaves its answer empty because the parser's wording is not fixed here,
    // but `ok` must still be false.
    EXPECT_EQ(a.body["ok"], c.status == 200 && c.answer.starts_with(R"({"ok":true)"));
  }
  // The refused deletes above must have left both files in place.
  EXPECT_TRUE(fs::exists(reports_ + "/report.csv"));
  EXPECT_TRUE(fs::exists(runOut_));

  auto list = call(R"({"op":"list"})");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["ok"], true);
  size_t many = 0;
  for (const auto& d : list.body["docs"]) {
    if (d["app"] == "many") ++many;
  }
  EXPECT_EQ(many, 300u);
}

TEST_F(Documents, DocItemKeys) {
  // The two empty strings after the name are left out of the JSON altogether, and the rest keep
  // this key order.
  DocItem item{"run", "runner", "Runner", "", "", "second", "/w/out.md", 6, 7, "md"};
  EXPECT_EQ(base::toJSON(docItemJSON(item)),
            R"({"src":"run","app":"runner","name":"Runner","title":"second","path":"/w/out.md",)"
            R"("size":6,"when":7,"kind":"md"})");
}

// A stand-in file manager first on PATH that writes down its arguments.
class ShowInFolder : public Documents {
 protected:
  void SetUp() override {
    Documents::SetUp();
    bin_ = tmp_.file("bin");
    record_ = tmp_.file("shown.txt");
    // The script writes one argument per line, so the record shows exactly what it was started
    // with.
    put(bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_ + "'\n");
    fs::permissions(bin_ + "/xdg-open", fs::perms::owner_all);
    // getenv gives null for an unset variable, and a std::string can't be built from null.
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
  }
  // PATH belongs to the whole process, so a changed one would reach the tests that run later.
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // The op can answer before the script has written anything, so this polls for up to 10 s. The
  // final newline tells a finished record from a file just created; an empty result means the time
  // ran out.
  std::string waitForRecord() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string got = fs::exists(record_) ? readAll(record_) : "";
      if (got.ends_with("\n")) return got;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  std::string bin_, record_, oldPath_;
};

TEST_F(ShowInFolder, StartsTheFileManagerOnTheFolder) {
  ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  auto a = call(R"({"op":"show","src":"data","app":"reports","path":"data/plan.md"})");
  EXPECT_EQ(a.raw, R"({"ok":true})");
  // The manager is given the folder that holds the document, not the document itself.
  EXPECT_EQ(waitForRecord(), fs::canonical(reports_ + "/data").string() + "\n");
}

TEST_F(ShowInFolder, AManagerThatDoesNotStart) {
  ::setenv("PATH", tmp_.file("empty").c_str(), 1);
  // PATH now names a folder that was not created, so no xdg-open can be found. The error has to
  // reach the caller and name the program that didn't start.
  auto shown = showInFolder(reports_ + "/report.csv");
  ASSERT_FALSE(shown.has_value());
  EXPECT_TRUE(shown.error().message().starts_with("can't open the folder on this computer: "))
      << shown.error().message();
  EXPECT_NE(shown.error().message().find("xdg-open"), std::string::npos);
}

TEST(DocumentsProgram, TheOpOnTheRunningProgram) {
  TempDir tmp;
  put(tmp.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + tmp.file("shown") + "'\n");
  fs::permissions(tmp.file("bin/xdg-open"), fs::perms::owner_all);
  put(tmp.file("apps/reports/plugin.json"), R"({"name":"Reports"})");
  put(tmp.file("apps/reports/report.csv"), "a,b\n1,2\n");
  put(tmp.file("apps/reports/index.html"), "<p>app</p>");
  // PATH is passed to the program instead of being set in the test's process, so there is nothing
  // to restore afterwards.
  tessary::testing::Program program(tmp, "{}", {{"PATH", tmp.file("bin") + ":/usr/bin:/bin"}});
  auto st = program.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();

  auto list = program.post("/api/apps/documents", R"({"op":"list"})");
  ASSERT_EQ(list.status, 200) << list.body;
  auto docs = base::parseJSON(list.body);
  ASSERT_TRUE(docs.has_value());
  // One document: index.html lies beside report.csv, but at the top level it is the app's page and
  // is left out.
  ASSERT_EQ((*docs)["docs"].size(), 1u) << list.body;
  EXPECT_EQ((*docs)["docs"][0]["path"], "report.csv");

  auto read = program.post("/api/apps/documents",
                           R"({"op":"read","src":"data","app":"reports","path":"report.csv"})");
  EXPECT_EQ(read.body, R"({"ok":true,"kind":"csv","text":"a,b\n1,2\n"})");
  auto big = program.post("/api/apps/documents", std::string(20001, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"({"ok":false,"error":"request too large"})");
  auto shown = program.post("/api/apps/documents",
                            R"({"op":"show","src":"data","app":"reports","path":"report.csv"})");
  EXPECT_EQ(shown.body, R"({"ok":true})");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Here the file's existence is enough, as its content is not compared, so there is no wait for a
  // final newline.
  while (!fs::exists(tmp.file("shown")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(fs::exists(tmp.file("shown")));
}

}  // namespace
}  // namespace tessary::docs
