/*
 * Checks how memory records, text files with front matter, are parsed, listed, created, pinned and
 * given claim fields. The tests write files into one folder under the fixture's root, call the
 * record functions on them, and compare either the parsed entry or the exact bytes left on disk.
 * Exact bytes matter because the rewriting functions must leave the lines they do not own as they
 * were. The last test also uses a shared change hook to slip an edit into the middle of a rewrite,
 * and clears it after each case.
 */
#include "hub/memory/record.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "hub/memory/confidence.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

using tessary::testing::readAll;

class RecordTest : public MemoryTest {
 protected:
  std::string dir() { return root_.path() + "/mem"; }
  // The cache is new on each call, so no claim carries over from an earlier read.
  std::optional<Record> read(const std::string& name, const std::string& text) {
    write(dir() + "/" + name, text);
    ClaimCache cache;
    return readRecord(dir() + "/" + name, cache);
  }
  // The defaults are accepted by createMemoryFile as they stand, so a test sets just the field it
  // is about.
  MemoryInput input(std::string name, std::string body = "b") {
    MemoryInput in;
    in.name = std::move(name);
    in.type = "note";
    in.body = std::move(body);
    return in;
  }
};

TEST_F(RecordTest, FrontMatterRules) {
  struct Case {
    // Also the file's stem, which becomes the record's name when no closed front matter gives one,
    // as in "unclosed", "crlf" and "unknown".
    const char* name;
    const char* text;
    const char* wantName;
    // Without recognised front matter the whole text is the body, trimmed at its ends: "crlf"
    // loses its final line break but keeps the inner ones.
    const char* wantBody;
    uint8_t type;
  } cases[] = {
      {"unclosed", "---\nname: x\nbody", "unclosed", "---\nname: x\nbody", kTypeNote},
      {"crlf", "---\r\nname: x\r\n---\r\nbody\r\n", "crlf", "---\r\nname: x\r\n---\r\nbody", kTypeNote},
      {"plain", "---\nname: \"'quoted'\"\ntype: Reference\n---\n  body  \n", "quoted", "body",
       kTypeReference},
      {"nested", "---\nmetadata:  \n  name: inner\n# name: comment\n---\nb", "inner", "b", kTypeNote},
      {"dashes", "---\nname: n\ndescription: ends---\n---\nb\n---\nmore", "n", "b\n---\nmore",
       kTypeNote},
      {"unknown", "---\ntype: bogus\n---\nb", "unknown", "b", kTypeNote},
      {"doc", "---\ntype: doc\n---\nb", "doc", "b", kTypeDoc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(std::string(c.name) + ".md", c.text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->entry.Name, c.wantName);
    EXPECT_EQ(r->entry.Body, c.wantBody);
    EXPECT_EQ(r->entry.Type, c.type);
  }
  // Dashes at the end of a value do not close the block; a line of its own does. The text joins
  // name, description and body with newlines.
  auto d = read("d.md", "---\nname: d\ndescription: ends---\n---\nb");
  EXPECT_EQ(d->entry.Description, "ends---");
  EXPECT_EQ(d->text, "d\nends---\nb");
}

TEST_F(RecordTest, ValuesListsDatesAndFlags) {
  EXPECT_EQ(parseList("[a, 'b', \"c\"]"), parseList("a,b , c"));
  EXPECT_EQ(parseList(" [ ] "), std::vector<std::string>{});
  // Empty items are dropped, not kept as empty strings.
  EXPECT_EQ(parseList("x,,y"), (std::vector<std::string>{"x", "y"}));
  for (const char* on : {"Yes", "ON", " true ", "1"}) EXPECT_TRUE(parseFlag(on)) << on;
  for (const char* off : {"no", "off", "", "2"}) EXPECT_FALSE(parseFlag(off)) << off;

  struct tm mid {};
  // tm_year counts from 1900 and tm_mon from 0, so this is 1 March 2024. The -1 lets mktime work
  // out daylight saving for the local zone.
  mid.tm_year = 124, mid.tm_mon = 2, mid.tm_mday = 1, mid.tm_isdst = -1;
  int64_t midnight = std::mktime(&mid);
  EXPECT_EQ(dateToUnix("2024-03-01"), midnight);
  // The time counts from local midnight, 36000 seconds on, so the trailing Z does not switch the
  // result to UTC.
  EXPECT_EQ(dateToUnix("2024-03-01T10:00:00Z"), midnight + 10 * 3600);
  EXPECT_EQ(dateToUnix("2024-03-01T10:00"), 0);
  // An impossible day gives 0, as unreadable text does, instead of rolling over into March.
  EXPECT_EQ(dateToUnix("2024-02-30"), 0);
  EXPECT_EQ(dateToUnix("soon"), 0);
}

TEST_F(RecordTest, FlagsFromTheFrontMatter) {
  auto r = read("f.md",
                "---\npinned: yes\nsuperseded_by: [cl_a]\ncontradicts: cl_b\n"
                "valid_until: 2001-01-01\nscan: Flagged\n---\nb");
  // Comparing the whole word also catches a bit set by mistake. The past valid_until gives the
  // stale bit, and scan matches despite its capital.
  EXPECT_EQ(r->entry.Flags, uint32_t(kFlagPinned | kFlagSuperseded | kFlagContradicted |
                                     kFlagStale | kFlagFlagged | kFlagHasEdges));
  EXPECT_FLOAT_EQ(r->entry.Confidence, 0.1f);
  auto plain = read("p.md", "---\nrelates: [x]\nas_of: 2024-03-01\n---\nb");
  EXPECT_EQ(plain->entry.Flags, uint32_t(kFlagHasEdges));
  // A float near this timestamp steps by 128 seconds, so the expected value must go through the
  // same cast.
  EXPECT_FLOAT_EQ(plain->entry.AsOf, static_cast<float>(dateToUnix("2024-03-01")));
  EXPECT_FLOAT_EQ(plain->entry.Confidence, 0.6f);
}

TEST_F(RecordTest, ScanKeepsTheFirstOfANameAndSkipsEmptyBodies) {
  write(dir() + "/b.md", "---\nname: same\n---\nfirst");
  write(dir() + "/c.md", "---\nname: same\n---\nsecond");
  // This body is only white space, so it trims to nothing and the record is left out of the scan.
  write(dir() + "/a.md", "---\nname: empty\n---\n  \n");
  write(dir() + "/README.md", "---\nname: readme\n---\nx");
  write(dir() + "/notes.txt", "x");
  auto recs = scanMemoryDir(dir());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].entry.Body, "first");
  // The lookup trims the name it is given but, as the last check shows, compares case exactly.
  EXPECT_EQ(findByName(dir(), " same "), dir() + "/b.md");
  EXPECT_EQ(findByName(dir(), "readme"), "");
  EXPECT_EQ(findByName(dir(), "Same"), "");
}

TEST_F(RecordTest, CreateWritesTheRecordAndRefuses) {
  MemoryInput in = input("  My Note ", "  the body \n");
  in.description = " d ";
  in.pinned = true;
  // Tags are trimmed, lowercased and stripped of blanks and repeats, so these four become [a, b].
  in.tags = {"A", " a", "", "B"};
  in.evidence = {" run:42 ", ""};
  in.source = "web";
  in.confidence = 0.00001234;
  in.valid_until = "2030-01-01";
  in.as_of = "2024-01-02";
  auto path = createMemoryFile(dir(), kDefaultMemoryTypes, in);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir() + "/my-note.md");
  std::string text = readAll(*path);
  // The id is generated, so it is read back from the file before the full text can be compared.
  std::string id = frontmatterValue(*path, "id");
  EXPECT_EQ(text, "---\nname: My Note\ndescription: d\ntype: note\nid: " + id +
                      "\nas_of: 2024-01-02\nvalid_until: 2030-01-01\nconfidence: 1.234e-05\n"
                      "source: web\npinned: true\ntags: [a, b]\nevidence: [run:42]\n---\nthe body\n");
  EXPECT_EQ(id.size(), 15u);
  // The search starts after a three-character prefix; the other twelve must come from this
  // 32-character alphabet.
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 3), std::string::npos);

  struct Refusal {
    MemoryInput in;
    std::string message;
  } refusals[] = {
      {input(" "), "name must be non-empty"},
      {input("x", " \n"), "body must be non-empty"},
      {[&] { auto i = input("x"); i.type = "Note"; return i; }(),
       "unknown type \"Note\"; valid: [user preference project reference note]"},
      {input("My Note"), "a memory named \"My Note\" already exists at " + *path +
                             "; pass overwrite to replace it"},
  };
  for (auto& r : refusals) {
    SCOPED_TRACE(r.message);
    auto res = createMemoryFile(dir(), kDefaultMemoryTypes, r.in);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), r.message);
    EXPECT_TRUE(isErrWrite(res.error()));
  }

  // Overwriting keeps both the path and the id, so references to the id still hold after the body
  // changes.
  MemoryInput over = input("My Note", "new body");
  over.overwrite = true;
  auto again = createMemoryFile(dir(), kDefaultMemoryTypes, over);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(frontmatterValue(*path, "id"), id);

  // Another name with the same slug.
  auto clash = createMemoryFile(dir(), kDefaultMemoryTypes, input("my note!"));
  ASSERT_TRUE(clash.has_value());
  std::string file = std::filesystem::path(*clash).filename().string();
  // The name differs from "My Note", so this is no duplicate, but both slugs are my-note. The new
  // file gets a six-digit hex suffix instead of replacing the first.
  EXPECT_EQ(file.size(), std::string("my-note-abcdef.md").size()) << file;
  EXPECT_EQ(file.rfind("my-note-", 0), 0u);
  // Position 8 is just past "my-note-". The first character that is not hex must be the dot of
  // ".md", three from the end.
  EXPECT_EQ(file.find_first_not_of("0123456789abcdef", 8), file.size() - 3);
}

TEST_F(RecordTest, OneLineValuesCannotAddKeys) {
  // Written as given, the line break would start a front matter line of its own and pin the
  // record. It becomes a space instead.
  MemoryInput in = input("evil\npinned: true");
  in.description = "x\r\nconfidence: 1\n---\n";
  in.tags = {"t\nscan: ok"};
  in.source = "s\n---";
  auto path = createMemoryFile(dir(), kDefaultMemoryTypes, in);
  ASSERT_TRUE(path.has_value());
  ClaimCache cache;
  auto r = readRecord(*path, cache);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->entry.Name, "evil pinned: true");
  EXPECT_EQ(r->entry.Flags & kFlagPinned, 0u);
  EXPECT_EQ(r->entry.Body, "b");
  auto [fm, body] = parseFrontmatter(readAll(*path));
  EXPECT_FALSE(fm.contains("pinned"));
  EXPECT_FALSE(fm.contains("confidence"));
  EXPECT_FALSE(fm.contains("scan"));
  EXPECT_EQ(findByName(dir(), "evil pinned: true"), *path);
}

TEST_F(RecordTest, SlugRules) {
  EXPECT_EQ(makeSlug("Hello, World!"), "hello-world");
  EXPECT_EQ(makeSlug("東京"), "memory");
  EXPECT_EQ(makeSlug("..."), "memory");
  // The full slug would be 81 characters. It is cut short, and the hyphen that would then end it
  // goes too.
  EXPECT_EQ(makeSlug(std::string(79, 'a') + " b"), std::string(79, 'a'));
  EXPECT_EQ(normTags({" X", "x", "Y", ""}), (std::vector<std::string>{"x", "y"}));
}

TEST_F(RecordTest, HandWrittenFileGainsClaimFieldsOnce) {
  std::string path = dir() + "/hand.md";
  write(path, "---\nname: hand\nextra: keep\n---\nbody\n");
  struct ::stat st {};
  // The time is taken before the rewrite, which changes it, because the expected id and as_of both
  // derive from it.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  EXPECT_TRUE(ensureClaimFields(path));
  EXPECT_EQ(readAll(path), "---\nname: hand\nextra: keep\nid: " + assignClaimID("hand", mtime) +
                               "\nas_of: " + localDate(st.st_mtim.tv_sec) + "\n---\nbody\n");
  std::string once = readAll(path);
  // With both fields present there is nothing to add: the call reports no change and the bytes
  // stay the same.
  EXPECT_FALSE(ensureClaimFields(path));
  EXPECT_EQ(readAll(path), once);
  write(dir() + "/none.md", "no front matter");
  EXPECT_FALSE(ensureClaimFields(dir() + "/none.md"));
}

TEST_F(RecordTest, PinAndUnpin) {
  // The indented pinned line counts as the key, so pinning replaces it instead of adding a second
  // one. Unpinning removes the line and does not write false.
  write(dir() + "/p.md", "---\nname: p\n pinned: no\n---\nb");
  auto on = setPinned(dir(), "p", true);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(readAll(*on), "---\nname: p\npinned: true\n---\nb");
  ASSERT_TRUE(setPinned(dir(), "p", false).has_value());
  EXPECT_EQ(readAll(*on), "---\nname: p\n---\nb");
  // Unpinning without a pinned line still rewrites and reports the file.
  EXPECT_EQ(*setPinned(dir(), "p", false), *on);
  // An unknown name is a success with an empty path, not an error.
  EXPECT_EQ(*setPinned(dir(), "nobody", true), "");
  write(dir() + "/bare.md", "plain");
  write(dir() + "/named.md", "---\nname: bare\n");  // never closed: no front matter
  EXPECT_EQ(*setPinned(dir(), "bare", true), "");
}

// The person saves the record in their editor while a writer rewrites its
// own lines (a reindex giving a hand-written record its claim fields, a
// pin): the save lands between the writer's read and its rename, and both
// stay. A record the person deleted meanwhile is not brought back.
TEST_F(RecordTest, AHandSaveDuringARewriteIsKept) {
  struct Case {
    const char* name;
    std::string saved;  // what the editor saves meanwhile ("" deletes the file)
    std::function<bool(const std::string& path)> rewrite;
    std::string want;  // "" for no file
  };
  const std::string before = "---\nname: hand\n---\nfirst draft\n";
  // This save already has id and as_of, so the claim fields rewrite must add nothing, while the
  // pin must add its line to this text and not to the first draft.
  const std::string saved = "---\nname: hand\nid: c-1\nas_of: 2026-01-02\n---\nsecond draft, saved\n";
  auto claimFields = [](const std::string& path) { return ensureClaimFields(path); };
  // True only when setPinned returns no error, so the deleted case expects an error here, unlike a
  // name that was never found.
  auto pin = [this](const std::string&) { return setPinned(dir(), "hand", true).has_value(); };
  const Case cases[] = {
      {"claim fields", saved, claimFields, saved},
      {"pin", saved, pin, "---\nname: hand\nid: c-1\nas_of: 2026-01-02\npinned: true\n---\nsecond draft, saved\n"},
      {"claim fields, deleted", "", claimFields, ""},
      {"pin, deleted", "", pin, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir() + "/hand.md";
    write(path, before);
    int saves = 0;
    detail::setSharedChangeHook([&](const std::string& at) {
      // Only the first call for this path saves. A rewrite that starts over after noticing the
      // save can then finish, and saves still counts its later calls.
      if (at != path || saves++ > 0) return;
      if (c.saved.empty()) {
        ASSERT_EQ(::unlink(path.c_str()), 0);
      } else {
        write(path, c.saved);
      }
    });
    bool changed = c.rewrite(path);
    // The hook refers to this iteration's locals, so it must be cleared before they go out of
    // scope.
    detail::setSharedChangeHook({});
    // Without this check a hook that never ran could let a case pass with no save in between.
    EXPECT_GT(saves, 0);
    if (c.want.empty()) {
      EXPECT_FALSE(changed);
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(readAll(path), c.want);
    }
    // No copy of the rewrite is left beside it.
    std::vector<std::string> names;
    // The iterator lists hidden files too, so a leftover temporary file would show up under any
    // name.
    for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{"hand.md"});
  }
}

}  // namespace
}  // namespace tessary::memory::testing
