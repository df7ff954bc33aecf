// Notes in prompts, the AI's additions and the desk's notes op.
#include "hub/spaces/notes_brief.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "hub/spaces/notes.h"
#include "space_fixture.h"

namespace tessary::spaces {
namespace {

using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Follows notes from where they are written to where they are read. Text goes in through
// writeNotes, addToNotes or the notesAPI route, and comes out through notesBrief for a prompt, or
// as written through readNotes and the route. A scope picks the notes: `tessary`, `space:` with an
// id, or an app's id. The route also answers with `updated`, which a page sends back with its next
// save so that a save on an older reading can be refused. This sample secret is masked in a brief,
// refused in an AI's addition and kept in the person's own save.
constexpr const char* kSecret = "password: hunter2hunter2";

class NotesBrief : public SpacesTest {
 protected:
  // `cook` sits in both `kitchen` and `home`, so its brief takes in the notes of two spaces. One
  // name is a plain string, the other a map by language with quotes inside; `empty` holds no app.
  void SetUp() override {
    SpacesTest::SetUp();
    addApp("cook", {{"name", "Cook"}});
    storeSpaces(json::array({
        {{"id", "kitchen"}, {"name", "Kitchen"}, {"groups", {{{"id", "g1"}, {"ids", {"cook"}}}}}},
        {{"id", "home"}, {"name", {{"en", "Home \"base\""}}}, {"groups", {{{"id", "g1"}, {"ids", {"cook"}}}}}},
        {{"id", "empty"}, {"groups", json::array()}},
    }));
  }
  void note(const std::string& scope, const std::string& text) {
    ASSERT_TRUE(writeNotes(*desk, scope, text).has_value());
  }
  json route(const json& body) { return answerOf(notesAPI, body); }
};

TEST_F(NotesBrief, SectionsInTheirOrder) {
  // Missing notes and notes of nothing but whitespace both give an empty brief, without even the
  // heading.
  EXPECT_EQ(notesBrief(*desk, "cook"), "");
  note("tessary", "  \n ");
  note("space:empty", "\n");
  EXPECT_EQ(notesBrief(*desk, "space:empty"), "");

  note("tessary", "The server is box1.");
  note("space:kitchen", "Kitchen notes");
  note("space:home", "Home notes");
  note("cook", "App notes\n\n");
  std::string brief = notesBrief(*desk, "cook");
  ASSERT_TRUE(brief.starts_with("\n\n# The person's notes (the Notes tab)\n\nWhat the person wrote on the Notes tab"));
  EXPECT_NE(brief.find("when the person says \"in Notes\", \"in my notes\", or \"I put it in Notes\", they mean"),
            std::string::npos);
  // Sections go from the widest scope to the narrowest, the spaces in their stored order. Quotes
  // in a space's name get a backslash, and the trailing newlines of the app's notes are dropped.
  EXPECT_TRUE(brief.ends_with(
      "keeps it in its data."
      "\n\n## Tessary's notes (for everything on this computer)\n\nThe server is box1."
      "\n\n## Notes of the space \"Kitchen\", which holds this app\n\nKitchen notes"
      "\n\n## Notes of the space \"Home \\\"base\\\"\", which holds this app\n\nHome notes"
      "\n\n## This app's notes\n\nApp notes"))
      << brief;
  EXPECT_TRUE(notesBrief(*desk, "space:kitchen")
                  .ends_with("## Tessary's notes (for everything on this computer)\n\nThe server is box1."
                             "\n\n## This space's notes\n\nKitchen notes"));
  EXPECT_TRUE(notesBrief(*desk, "tessary").ends_with("for everything on this computer)\n\nThe server is box1."));
}

TEST_F(NotesBrief, MaskedAndCut) {
  note("cook", std::string("Sign in with ") + kSecret + "\n");
  std::string brief = notesBrief(*desk, "cook");
  EXPECT_NE(brief.find("Sign in with password: [hidden]"), std::string::npos) << brief;
  EXPECT_EQ(brief.find("hunter2"), std::string::npos);

  std::string long_(30'000, 'a');
  // Spaces at 80, 161, 242 and so on leave runs of 80 letters. The last space before the limit of
  // 20,000 is at 19,925, so the kept text ends 74 letters into a run: the cut goes by length, not
  // by word.
  for (size_t i = 80; i < long_.size(); i += 81) long_[i] = ' ';
  note("cook", long_);
  std::string cut = notesBrief(*desk, "cook");
  std::string tail = "\n\n## This app's notes\n\n" + long_.substr(0, 20'000) + "\n…(longer: the rest is not shown)";
  EXPECT_TRUE(cut.ends_with(tail));
}

TEST_F(NotesBrief, AdditionsOfTheAI) {
  struct Case {
    std::string text;
    std::string error;
  } refusals[] = {
      {"  \n", "nothing to add"},
      {std::string(8'001, 'x'), "at most 8000 characters at a time"},
      {"the key is [hidden]", "what was hidden from you stays with the person: leave [hidden] values out"},
      {std::string("sign in: ") + kSecret, "that looks like it holds a password, key or token: notes from the AI never do"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text.substr(0, 30));
    auto st = addToNotes(*desk, "cook", c.text);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(readNotes(*desk, "cook"), "");

  std::string eight(8'000, 'y');
  ASSERT_TRUE(addToNotes(*desk, "cook", "  " + eight + "\n").has_value());
  // 2026-11-15 in the fixed clock, whatever the zone but the date line's.
  std::string first = readNotes(*desk, "cook");
  EXPECT_TRUE(first.starts_with("## Added in a discussion, 2026-11-1")) << first.substr(0, 40);
  EXPECT_TRUE(first.ends_with("\n\n" + eight + "\n"));
  ASSERT_TRUE(addToNotes(*desk, "cook", "The oven is on the left.").has_value());
  std::string both = readNotes(*desk, "cook");
  EXPECT_TRUE(both.starts_with(first.substr(0, first.size() - 1) + "\n\n## Added in a discussion, "));
  EXPECT_TRUE(both.ends_with("\n\nThe oven is on the left.\n"));
  // Added again after its answer was lost: the last section is that text.
  ASSERT_TRUE(addToNotes(*desk, "cook", " The oven is on the left. ").has_value());
  EXPECT_EQ(readNotes(*desk, "cook"), both);
  // Once another came between, the same words are a section of their own.
  ASSERT_TRUE(addToNotes(*desk, "cook", "Pans hang above.").has_value());
  ASSERT_TRUE(addToNotes(*desk, "cook", "The oven is on the left.").has_value());
  std::string four = readNotes(*desk, "cook");
  EXPECT_TRUE(four.ends_with("\n\nPans hang above.\n\n## Added in a discussion, " + four.substr(26, 10) +
                             "\n\nThe oven is on the left.\n"))
      << four.substr(four.size() - 120);
}

TEST_F(NotesBrief, TheRouteSavesUndoesAndRemoves) {
  json a = route({{"scope", "cook"}, {"text", std::string("Sign in: ") + kSecret}});
  EXPECT_EQ(a["text"], std::string("Sign in: ") + kSecret);
  EXPECT_EQ(a["hidden"], 1);
  EXPECT_GT(a["updated"].get<int64_t>(), 0);
  EXPECT_EQ(a["can_undo"], false);
  std::string file = *notesPath(*desk, "cook");
  struct ::stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  route({{"scope", "cook"}, {"text", "A"}});
  route({{"scope", "cook"}, {"text", "B"}});
  // Undo swaps the notes with the version before them: after the secret text, A and B, one undo
  // gives A and the next gives B again, not the secret text. A `text` sent along with `undo` is
  // ignored.
  EXPECT_EQ(route({{"scope", "cook"}, {"undo", true}, {"text", "ignored"}})["text"], "A");
  json again = route({{"scope", "cook"}, {"undo", true}});
  EXPECT_EQ(again["text"], "B");
  EXPECT_EQ(again["can_undo"], true);
  EXPECT_EQ(route({{"scope", "cook"}})["text"], "B");

  // Saving an empty text removes the file, and `updated` goes to 0, the value that stands for
  // having no file.
  json gone = route({{"scope", "cook"}, {"text", ""}});
  EXPECT_EQ(gone["text"], "");
  EXPECT_EQ(gone["updated"], 0);
  EXPECT_FALSE(std::filesystem::exists(file));

  EXPECT_EQ(route({{"scope", "space:kitchen"}, {"undo", true}}).dump(), R"({"error":"nothing to undo","ok":false})");
  EXPECT_EQ(route({{"scope", "space:Bad"}})["error"], "no such space");
  EXPECT_EQ(route({{"scope", "nope"}})["error"], "no such app");
  base::Request r;
  r.body = std::string(kNotesBodyLimit + 1, ' ');
  EXPECT_EQ(notesAPI(*desk, r).status, 400);
}

TEST_F(NotesBrief, ASaveOnNotesChangedSinceItsReadingIsRefused) {
  // Two tabs read the same notes; the first saves.
  json read = route({{"scope", "cook"}, {"text", "From the start"}});
  int64_t seen = read["updated"].get<int64_t>();
  json first = route({{"scope", "cook"}, {"text", "First tab"}, {"updated", seen}});
  int64_t now = first["updated"].get<int64_t>();
  EXPECT_GT(now, seen);

  struct Case {
    const char* name;
    json body;
    int status;
    std::string text;  // the notes after it
  };
  const Case cases[] = {
      {"a save on the older reading", {{"text", "Second tab"}, {"updated", seen}}, 409, "First tab"},
      {"an undo on the older reading", {{"undo", true}, {"updated", seen}}, 409, "First tab"},
      {"a save on a reading of no file", {{"text", "Second tab"}, {"updated", 0}}, 409, "First tab"},
      {"a reading names what it likes", {{"updated", seen}}, 200, "First tab"},
      {"a save on the newest reading", {{"text", "Second tab, after reading"}, {"updated", now}}, 200,
       "Second tab, after reading"},
      {"a save that names none, as other callers send", {{"text", "Any caller"}}, 200, "Any caller"},
  };
  // The cases share one set of notes and depend on their order. Refused saves and plain readings
  // leave `updated` alone, which is why `now` is still the newest reading in the fifth case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.body;
    body["scope"] = "cook";
    // Taken just before the save, because a 409 has to carry the current `updated` and not the one
    // the page sent.
    int64_t before = route({{"scope", "cook"}})["updated"].get<int64_t>();
    json a = answerOf(notesAPI, body, c.status);
    EXPECT_EQ(readNotes(*desk, "cook"), c.text);
    if (c.status == 409) {
      EXPECT_EQ(a, (json{{"error", kNotesChanged}, {"ok", false}, {"updated", before}}));
    } else {
      EXPECT_EQ(a["text"], c.text);
    }
  }
  // A wrong type is an error and does not count as a missing `updated`, which would let the save
  // through unchecked.
  EXPECT_EQ(answerOf(notesAPI, {{"scope", "cook"}, {"text", "x"}, {"updated", "yesterday"}}, 400)["error"],
            "updated: not a number");

  // The AI's addition moves the notes on too: a page that read before it is refused.
  int64_t beforeAI = route({{"scope", "cook"}})["updated"].get<int64_t>();
  ASSERT_TRUE(addToNotes(*desk, "cook", "The oven is on the left.").has_value());
  answerOf(notesAPI, {{"scope", "cook"}, {"text", "Over the AI's section"}, {"updated", beforeAI}}, 409);
  EXPECT_TRUE(readNotes(*desk, "cook").ends_with("The oven is on the left.\n"));
  // Emptied elsewhere: a save on the reading before is refused, one on the empty reading writes.
  int64_t full = route({{"scope", "cook"}})["updated"].get<int64_t>();
  route({{"scope", "cook"}, {"text", ""}});
  answerOf(notesAPI, {{"scope", "cook"}, {"text", "Back"}, {"updated", full}}, 409);
  EXPECT_EQ(route({{"scope", "cook"}, {"text", "Back"}, {"updated", 0}})["text"], "Back");

  // Each save moves `updated` on, also when the file's time is not behind
  // the clock (two saves in one tick of the file system's clock, or a clock
  // put back): a tab that read the time before still differs.
  std::string file = *notesPath(*desk, "cook");
  // The file system's own clock, not the test's.
  int64_t ahead = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() + 60'000;
  // UTIME_OMIT leaves the access time as it is; the modification time goes about a minute ahead,
  // in whole seconds. A save stamped with the clock's time alone would then give an `updated`
  // below `held`.
  struct ::timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ahead / 1000), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  int64_t held = route({{"scope", "cook"}})["updated"].get<int64_t>();
  json moved = route({{"scope", "cook"}, {"text", "Later"}, {"updated", held}});
  EXPECT_GT(moved["updated"].get<int64_t>(), held);
  answerOf(notesAPI, {{"scope", "cook"}, {"text", "Over it"}, {"updated", held}}, 409);
}

// An Undo the page sent again, with the key and the reading of one whose
// answer was lost, is answered as the first was while the notes stay as it
// left them: not refused as a change made elsewhere (whose Save mine would
// put back what the Undo took away), and not swapped a second time.
TEST_F(NotesBrief, AnUndoSentAgainWithItsKeyIsAnsweredAsTheFirst) {
  route({{"scope", "cook"}, {"text", "A"}});
  int64_t seen = route({{"scope", "cook"}, {"text", "B"}})["updated"].get<int64_t>();
  json first = route({{"scope", "cook"}, {"undo", true}, {"updated", seen}, {"key", "k1"}});
  EXPECT_EQ(first["text"], "A");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(route({{"scope", "cook"}, {"undo", true}, {"updated", seen}, {"key", "k1"}}), first);
    EXPECT_EQ(readNotes(*desk, "cook"), "A");
  }
  // The same key on other notes is their own Undo.
  note("space:kitchen", "Kitchen");
  answerOf(notesAPI, {{"scope", "space:kitchen"}, {"undo", true}, {"updated", seen}, {"key", "k1"}}, 409);
  EXPECT_EQ(readNotes(*desk, "space:kitchen"), "Kitchen");
  // Another key on the newest reading is a second Undo: B again.
  int64_t undone = first["updated"].get<int64_t>();
  EXPECT_EQ(route({{"scope", "cook"}, {"undo", true}, {"updated", undone}, {"key", "k2"}})["text"], "B");
  // Changed since the first (the second Undo, another tab's save): the
  // first's repeat is refused as any stale Undo is, and writes nothing.
  json refused = answerOf(notesAPI, {{"scope", "cook"}, {"undo", true}, {"updated", seen}, {"key", "k1"}}, 409);
  EXPECT_EQ(refused["error"], kNotesChanged);
  EXPECT_EQ(readNotes(*desk, "cook"), "B");
  EXPECT_EQ(route({{"scope", "cook"}, {"undo", true}, {"key", std::string(101, 'k')}}).dump(),
            R"({"error":"the key is too long","ok":false})");
  EXPECT_EQ(readNotes(*desk, "cook"), "B");
}

// A page whose save or Undo got no answer names that act's key as `after`
// in its next: notes as that act left them are the page's own, not a change
// made elsewhere, whichever of the two the program takes first; notes
// changed meanwhile by another are refused as ever.
TEST_F(NotesBrief, ASaveAfterAnActWhoseAnswerWasLostHoldsAgainstWhatThatOneLeft) {
  auto save = [&](const std::string& text, int64_t updated, const std::string& key, const std::string& after = "",
                  int status = 200) {
    return answerOf(notesAPI,
                    {{"scope", "cook"}, {"text", text}, {"updated", updated}, {"key", key}, {"after", after}}, status);
  };
  int64_t seen = route({{"scope", "cook"}, {"text", "one"}})["updated"].get<int64_t>();

  // The first lands, its answer lost: the later holds against what it wrote.
  save("one two", seen, "s1");
  EXPECT_EQ(save("one two three", seen, "s2", "s1")["text"], "one two three");
  // The later lands first: the first, late, is refused as changed.
  seen = route({{"scope", "cook"}})["updated"].get<int64_t>();
  save("one two three four", seen, "t2", "t1");
  save("one two three", seen, "t1", "", 409);
  EXPECT_EQ(readNotes(*desk, "cook"), "one two three four");

  // An Undo that landed unanswered is the page's own too.
  seen = route({{"scope", "cook"}})["updated"].get<int64_t>();
  route({{"scope", "cook"}, {"undo", true}, {"updated", seen}, {"key", "u1"}});
  EXPECT_EQ(save("one two three, typed on", seen, "s3", "u1")["text"], "one two three, typed on");

  // Written meanwhile by another tab: the page's next save is refused, as
  // is one naming a key of other notes.
  seen = route({{"scope", "cook"}})["updated"].get<int64_t>();
  save("mine", seen, "s4");
  route({{"scope", "cook"}, {"text", "the other tab's"}});
  save("mine, typed on", seen, "s5", "s4", 409);
  note("space:kitchen", "Kitchen");
  int64_t kitchen = route({{"scope", "space:kitchen"}})["updated"].get<int64_t>();
  answerOf(notesAPI, {{"scope", "space:kitchen"}, {"text", "Kitchen too"}, {"updated", kitchen}, {"key", "k1"}});
  save("mine, typed on", seen, "s6", "k1", 409);
  EXPECT_EQ(readNotes(*desk, "cook"), "the other tab's");
  EXPECT_EQ(save("x", seen, "s7", std::string(101, 'k')).dump(), R"({"error":"the key is too long","ok":false})");
}

}  // namespace
}  // namespace tessary::spaces
