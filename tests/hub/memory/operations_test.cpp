/*
 * Checks searching, ranking, rebuilding and changing records by calling the memory operations in
 * the test's own process. Records are Markdown files with front matter; Reindex turns them into
 * one index file per scope, and searches rank from that file. The scoring test skips the files and
 * fills an Index by hand. A Config knows the project found when it was loaded, so the project
 * folder has to exist before the LoadConfig that should see it. No model is installed in the fresh
 * memory home, so the hashing embedder makes the vectors.
 */
#include "hub/memory/operations.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "hub/memory/embedder.h"
#include "hub/memory/reindex.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

using base::json;
using tessary::testing::readAll;

class OperationsTest : public MemoryTest {
 protected:
  std::string globalDir() { return memHome_ + "/memory"; }
  // Writes straight into the global folder and leaves the index alone. The front text must end in
  // a newline, because the closing --- is appended directly to it.
  void record(const std::string& file, const std::string& front, const std::string& body) {
    write(globalDir() + "/" + file, "---\n" + front + "---\n" + body + "\n");
  }
  std::vector<std::string> names(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.Name);
    return out;
  }
};

// A float holds present-day seconds in steps of 128, which is far too little to move a freshness
// measured in days at four decimals.
Entry vecEntry(std::string name, float conf, float asOf) {
  Entry e;
  e.Name = std::move(name);
  e.Confidence = conf;
  e.AsOf = asOf;
  return e;
}

TEST_F(OperationsTest, ScoringFreshnessAndTrust) {
  // A fixed clock keeps the ages, and so the expected scores, the same on each run.
  const int64_t now = 1750000000;
  Index ix;
  ix.Dim = 2;
  ix.Entries = {vecEntry("old", 1, float(now - 180 * 86400)),
                vecEntry("future", 1, float(now + 86400 * 30)), vecEntry("low", 0.4f, 0),
                vecEntry("edge", 0.5f, 0), vecEntry("other", 1, 0)};
  // Two values per entry, in entry order: the first four point the same way as the query {1, 0},
  // and the fifth is at a right angle to it, with cosine 0.
  ix.Vectors = {1, 0, 1, 0, 1, 0, 1, 0, 0, 1};
  ix.Entries[4].Type = kTypeReference;
  SearchWeights w;
  w.nowSeconds = now;
  // The limit is inclusive: confidence 0.4 is dropped and 0.5 stays.
  w.minTrust = 0.5;
  auto s = searchIndex(ix, {1, 0}, 25, "", w);
  std::vector<std::string> got;
  for (const auto& c : s) got.push_back(ix.Entries[c.pos].Name);
  // The entry "edge" has date 0 and still outranks "old". Date 0 therefore means undated; read as
  // 1970 it would have decayed to almost nothing. "other" is listed last although its cosine is 0.
  EXPECT_EQ(got, (std::vector<std::string>{"future", "edge", "old", "other"}));
  Hit old = hitOf(ix.Entries[0], s[2].score, s[2].fresh);
  // Freshness decays exponentially: an age of 180 days gives exp(-1) = 0.36788, rounded to 0.3679.
  // Cosine and confidence are both 1 here, so the score equals the freshness.
  EXPECT_EQ(old.Fresh, 0.3679);
  EXPECT_EQ(old.Score, 0.3679);
  // A date 30 days ahead is held at 1; the bare formula would give exp(30 / 180), about 1.18.
  EXPECT_EQ(hitOf(ix.Entries[1], s[0].score, s[0].fresh).Fresh, 1);

  // With weighting off, age no longer counts, so "old" and "future" tie at cosine 1 and the limit
  // of 2 keeps just these.
  w.weighting = false;
  s = searchIndex(ix, {1, 0}, 2, "", w);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].pos, 0u);  // ties keep index order
  EXPECT_EQ(s[1].pos, 1u);
  EXPECT_EQ(s[0].fresh, 1);
  // The type filter finds "other" despite its cosine of 0, and an unknown type matches nothing
  // rather than being ignored.
  EXPECT_EQ(searchIndex(ix, {1, 0}, 25, "reference", w).size(), 1u);
  EXPECT_TRUE(searchIndex(ix, {1, 0}, 25, "bogus", w).empty());

  Config cfg;
  cfg.Trust["halflife_days"] = ConfigValue::ofInteger(0);
  // A configured 0 is a real value and is not replaced by the default of 180.
  EXPECT_EQ(cfg.trustFloat("halflife_days", 180), 0);
  w.weighting = true;
  w.minTrust = 0;
  w.halflifeDays = -1;  // no decay
  s = searchIndex(ix, {1, 0}, 25, "", w);
  EXPECT_EQ(s[0].fresh, 1);
}

TEST_F(OperationsTest, SearchGivesKHitsFromBothScopes) {
  for (int i = 0; i < 7; i++) {
    record("g" + std::to_string(i) + ".md", "name: garden " + std::to_string(i) + "\n",
           "tomato plants in the garden number " + std::to_string(i));
  }
  makeProject();
  write(work_ + "/.vellumark/memory/p.md", "---\nname: project garden\ntype: reference\n---\n"
                                           "tomato plants in the garden\n");
  Config cfg = LoadConfig();
  ASSERT_FALSE(cfg.ProjectRoot.empty());
  EXPECT_TRUE(SearchMemory(cfg, "tomato", 5, "", "all").empty());  // no index yet
  EXPECT_TRUE(IndexStale(cfg, "global"));
  auto built = Reindex(cfg, "all");
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ((*built)["global"]["n_entries"], 7);
  EXPECT_EQ((*built)["project"]["n_entries"], 1);
  EXPECT_FALSE(IndexStale(cfg, "global"));

  // A count of 0 falls back to 5. Eight records match across the two scopes, and the merged list
  // is cut to five with the project's record among them.
  auto hits = SearchMemory(cfg, "tomato garden", 0, "", "all");
  EXPECT_EQ(hits.size(), 5u);
  std::vector<std::string> got = names(hits);
  EXPECT_NE(std::find(got.begin(), got.end(), "project garden"), got.end());
  for (size_t i = 1; i < hits.size(); i++) EXPECT_LE(hits[i].Score, hits[i - 1].Score);
  // The garden records name no type and are not taken as references, so one hit is left.
  EXPECT_EQ(SearchMemory(cfg, "tomato", 20, "reference", "all").size(), 1u);
  EXPECT_EQ(SearchMemory(cfg, "tomato", 20, "", "global").size(), 7u);
  EXPECT_TRUE(SearchMemory(cfg, "tomato", 20, "", "nowhere").empty());
  // The body comes back without the newline that record() put at its end.
  EXPECT_EQ(GetMemory(cfg, "garden 3", "all")["body"], "tomato plants in the garden number 3");
  EXPECT_TRUE(GetMemory(cfg, "garden 3", "project").is_null());
}

// A link counts when its target exists. "old fact" is dropped because cl_new is there; "lone"
// names the absent cl_gone, so it stays and is merely flagged. "new fact" lists two corroborated
// ids, of which cl_base exists, giving 1. Both the corroboration count and the contradicted flag
// belong to the record that holds the link, not to its target.
TEST_F(OperationsTest, LinksDropDemoteAndCount) {
  record("a.md", "name: new fact\nid: cl_new\ncorroborates: [cl_base, cl_missing]\n",
         "the meeting is on monday");
  record("b.md", "name: old fact\nid: cl_old\nsuperseded_by: [cl_new]\n", "the meeting is on monday?");
  record("c.md", "name: base\nid: cl_base\n", "meeting monday");
  record("d.md", "name: doubter\nid: cl_doubt\ncontradicts: [cl_new]\n", "meeting on tuesday");
  record("e.md", "name: lone\nsuperseded_by: [cl_gone]\n", "the meeting is on monday!");
  Config cfg = LoadConfig();
  ASSERT_TRUE(Reindex(cfg, "global").has_value());
  auto all = SearchMemory(cfg, "the meeting is on monday", 10, "", "global");
  std::vector<std::string> got = names(all);
  EXPECT_EQ(std::count(got.begin(), got.end(), "old fact"), 0);
  ASSERT_EQ(std::count(got.begin(), got.end(), "lone"), 1);
  for (const Hit& h : all) {
    SCOPED_TRACE(h.Name);
    EXPECT_EQ(h.Superseded, h.Name == "lone");
    EXPECT_EQ(h.Corroboration, h.Name == "new fact" ? 1 : 0);
    EXPECT_EQ(h.Contradicted, h.Name == "doubter");
  }

  // Direct: the lower hit contradicting the higher one is halved; the other
  // way round nothing changes.
  std::vector<Hit> hits(2);
  // These hits carry a name, a score and a path, so postRank has to take the ids and links from
  // the files at Src.
  hits[0].Name = "high";
  hits[0].Score = 0.8;
  hits[0].Src = globalDir() + "/hi.md";
  hits[1].Name = "low";
  hits[1].Score = 0.6;
  hits[1].Src = globalDir() + "/lo.md";
  write(hits[0].Src, "---\nid: cl_hi\n---\nx");
  write(hits[1].Src, "---\nid: cl_lo\ncontradicts: cl_hi\n---\nx");
  auto ranked = postRank(hits, 5);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[1].Score, 0.3);
  EXPECT_TRUE(ranked[1].Contradicted);
  write(hits[0].Src, "---\nid: cl_hi\ncontradicts: cl_lo\n---\nx");
  write(hits[1].Src, "---\nid: cl_lo\n---\nx");
  ranked = postRank(hits, 5);
  EXPECT_EQ(ranked[0].Score, 0.8);
  EXPECT_FALSE(ranked[0].Contradicted);
  // A count of 0 is left out of the JSON.
  EXPECT_EQ(toJSON(ranked[0]).dump().find("corroboration_count"), std::string::npos);
}

TEST_F(OperationsTest, RebuildsReuseVectorsAndFollowFormat) {
  record("a.md", "name: alpha\n", "first body");
  record("b.md", "name: beta\n", "second body");
  Config cfg = LoadConfig();
  auto first = Reindex(cfg, "global");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["global"]["embedded"], 2);
  ASSERT_TRUE(PinMemory(cfg, "alpha", true, "all").has_value());
  auto pinned = ListPinned(cfg, "all");
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0]["name"], "alpha");
  auto again = Reindex(cfg, "global");
  // Pinning alpha costs no new embedding: both vectors are carried over.
  EXPECT_EQ((*again)["global"]["embedded"], 0);
  EXPECT_EQ((*again)["global"]["reused"], 2);
  // Without a project, Reindex skips that scope and still succeeds, while scopeDirAndBin reports
  // an error for it.
  EXPECT_TRUE(Reindex(cfg, "project")->empty());
  EXPECT_EQ(Reindex(cfg, "all")->size(), 1u);
  EXPECT_EQ(scopeDirAndBin(cfg, "project").error().message(),
            "no project scope — this folder has no .vellumark/ (memory is global)");

  // An untagged file whose vectors match this embedder is reused.
  std::string bin = cfg.MemoryGlobalBin();
  auto ix = ReadIndex(bin);
  // WriteIndex is handed entries alone, so each one needs its own copy of its vector before the
  // write.
  for (size_t i = 0; i < ix->Entries.size(); i++) {
    ix->Entries[i].Vec.assign(ix->vec(i).begin(), ix->vec(i).end());
  }
  ASSERT_TRUE(WriteIndex(bin, ix->Entries, 384, false, "").has_value());
  EXPECT_EQ((*Reindex(cfg, "global"))["global"]["reused"], 2);
  // Another embedder's file is embedded again.
  ASSERT_TRUE(WriteIndex(bin, ix->Entries, 384, false, "bge-small-en-v1.5").has_value());
  // The vectors are the same as in the untagged file; the foreign name alone makes both records be
  // embedded again.
  EXPECT_EQ((*Reindex(cfg, "global"))["global"]["embedded"], 2);

  // A version-1 file is rebuilt by the next search; a missing one is not built.
  std::string bytes = readAll(bin);
  // Byte 4 holds the version that FileVersion reads; the rest of the file stays as it was.
  bytes[4] = 1;
  write(bin, bytes);
  EXPECT_EQ(FileVersion(bin), 1);
  EXPECT_FALSE(SearchMemory(cfg, "first", 5, "", "all").empty());
  EXPECT_EQ(FileVersion(bin), 2);
  std::filesystem::remove(bin);
  EXPECT_TRUE(SearchMemory(cfg, "first", 5, "", "all").empty());
  EXPECT_FALSE(std::filesystem::exists(bin));

  // Deleting the last record removes the index file.
  ASSERT_TRUE(Reindex(cfg, "global").has_value());
  ASSERT_EQ((*DeleteMemory(cfg, "alpha", "all"))["removed"].size(), 1u);
  ASSERT_EQ((*DeleteMemory(cfg, "beta", "all"))["removed"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(bin));
  // Deleting an unknown name is no error; the list of removed paths is just empty.
  EXPECT_TRUE((*DeleteMemory(cfg, "beta", "all"))["removed"].empty());

  Config f32 = cfg;
  f32.EmbedDtype = "float32";
  record("c.md", "name: gamma\n", "third");
  ASSERT_TRUE(Reindex(f32, "global").has_value());
  EXPECT_EQ(readAll(bin)[16], 2);
  // The setting is matched by exact case: "float32" gives 2 in byte 16, "Float32" gives 1. No
  // record changes in between, so a rebuild rewrites the file even when the setting alone differs.
  f32.EmbedDtype = "Float32";
  ASSERT_TRUE(Reindex(f32, "global").has_value());
  EXPECT_EQ(readAll(bin)[16], 1);
}

// An index made by another embedder (the hashing one, while the model was
// downloading) is made again by the next read, which then ranks by this
// embedder's vectors rather than the other's.
TEST_F(OperationsTest, AnIndexOfAnotherEmbedderIsMadeAgainBeforeASearch) {
  record("a.md", "name: orchard\n", "apples and pears grow in the orchard");
  record("b.md", "name: network\n", "routers and switches carry the packets");
  Config cfg = LoadConfig();
  ASSERT_TRUE(Reindex(cfg, "global").has_value());
  std::string bin = cfg.MemoryGlobalBin();
  EXPECT_EQ(FileEmbedder(bin), GetEmbedder(cfg)->Name());
  EXPECT_EQ(names(SearchMemory(cfg, "apples and pears", 1, "", "global")), std::vector<std::string>{"orchard"});

  // The other embedder's vectors: each record holds what this one gives
  // the other record.
  auto ix = ReadIndex(bin);
  ASSERT_TRUE(ix.has_value());
  ASSERT_EQ(ix->Entries.size(), 2u);
  for (size_t i = 0; i < 2; i++) ix->Entries[i].Vec.assign(ix->vec(1 - i).begin(), ix->vec(1 - i).end());
  ASSERT_TRUE(WriteIndex(bin, ix->Entries, 384, false, "bge-small-en-v1.5").has_value());
  EXPECT_EQ(FileEmbedder(bin), "bge-small-en-v1.5");

  // Ranked by the swapped vectors, "network" would come first; getting "orchard" shows that the
  // rebuild ran before the ranking.
  EXPECT_EQ(names(SearchMemory(cfg, "apples and pears", 1, "", "global")), std::vector<std::string>{"orchard"});
  EXPECT_EQ(FileEmbedder(bin), GetEmbedder(cfg)->Name());
  // An untagged file is left to the rebuild's own test of its vectors.
  ASSERT_TRUE(WriteIndex(bin, ix->Entries, 384, false, "").has_value());
  (void)SearchMemory(cfg, "apples and pears", 1, "", "global");
  // Still empty: a missing name does not count as another embedder's, unlike the named file above.
  EXPECT_EQ(FileEmbedder(bin), "");
}

TEST_F(OperationsTest, AddDeleteAndOutcomesAcrossScopes) {
  MemoryInput in;
  in.name = "shared";
  in.type = "note";
  in.body = "in both places";
  auto global = AddMemory(LoadConfig(), "project", in);  // no project yet
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ((*global)["scope"], "global");
  makeProject();
  Config cfg = LoadConfig();
  // An empty scope picks the project once there is one. The Config had to be loaded again for
  // that.
  auto project = AddMemory(cfg, "", in);
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ((*project)["scope"], "project");
  auto removed = DeleteMemory(cfg, "shared", "all");
  ASSERT_TRUE(removed.has_value());
  // Scope "all" removes the record from both places and lists the global path first.
  EXPECT_EQ((*removed)["removed"], json::array({(*global)["path"], (*project)["path"]}));

  record("hand.md", "name: hand\nevidence: [file:present.txt#L2, web:x]\n", "written by hand");
  write(work_ + "/present.txt", "x");
  // "maybe" is not an accepted result, so the call fails, yet by then the record, written without
  // an id, has been given one. A failed call can therefore still change the file.
  auto bad = RecordOutcome(cfg, "hand", "maybe", "", "", 1, "all");
  ASSERT_FALSE(bad.has_value());
  std::string id = frontmatterValue(globalDir() + "/hand.md", "id");
  EXPECT_EQ(id.rfind("cl_", 0), 0u);  // the id came first
  auto ok = RecordOutcome(cfg, "hand", "confirmed", "tester", "", 1, "all");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (json{{"scope", "global"}, {"claim", id}, {"result", "confirmed"}}));
  // An unknown name is a success that holds null, not an error.
  EXPECT_TRUE(RecordOutcome(cfg, "nobody", "confirmed", "", "", 1, "all")->is_null());
  auto hits = SearchMemory(cfg, "written by hand", 5, "", "all");
  ASSERT_FALSE(hits.empty());
  // One confirmation multiplies 0.7 by 2 / (1 + exp(-0.4)), about 1.1974, which gives 0.8382. No
  // Reindex is called here, yet the hit already carries the outcome.
  EXPECT_EQ(hits[0].Trust, round4(float(0.7 * 2 / (1 + std::exp(-0.4)))));

  auto ex = Explain(cfg, "hand", "all");
  EXPECT_EQ(ex["scope"], "global");
  EXPECT_EQ(ex["id"], id);
  EXPECT_EQ(ex["outcomes_net"], 1);
  EXPECT_EQ(ex["outcomes"].size(), 1u);
  EXPECT_EQ(ex["source"], "local");
  EXPECT_EQ(ex["scan"], "ok");
  EXPECT_TRUE(ex["signer"].is_null());
  // The file has a single line, so #L2 points past its end and still resolves: the file being
  // there is enough. For the web entry the answer is null, neither true nor false.
  EXPECT_EQ(ex["evidence"][0]["resolves"], true);
  EXPECT_TRUE(ex["evidence"][1]["resolves"].is_null());
  EXPECT_EQ(ex["confidence"]["base"], 0.6);
  // Iteration follows the object's own order, so this holds Explain to sorted top-level keys.
  std::vector<std::string> keys;
  for (auto it = ex.begin(); it != ex.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_TRUE(Explain(cfg, "nobody", "all").is_null());
}

}  // namespace
}  // namespace tessary::memory::testing
