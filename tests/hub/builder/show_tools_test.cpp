/*
 * Checks the tools an agent uses to show things to the person: their definitions, the text a call
 * gets back, and the chat entries made from calls. Nothing is drawn; a tool name and JSON input go
 * in, and an acceptance or a refusal in words for the agent comes out. The wrappers for a space
 * and for an app put these checks in front of another executor, and the tests record in a list
 * which calls went on to it. Making a chat entry is a separate step on the same input, and tagging
 * then works on entries that already exist.
 */
#include "hub/builder/show_tools.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/builder/builder_tools.h"
#include "hub/core/config.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

using base::json;
using tessary::testing::namesOf;

// n elements made by f(i).
template <class F>
json listOf(int n, F f) {
  // Starts as an array, because a default value would be null and not an empty list when n is 0.
  json out = json::array();
  for (int i = 0; i < n; ++i) out.push_back(f(i));
  return out;
}

// The number counts from 1 and the selector from 0: mark(0) is n 1 with "#m0".
json mark(int i) { return json{{"n", i + 1}, {"selector", "#m" + std::to_string(i)}}; }
// Leaves the index unused, so listOf(6, screen) gives six screens of the same name; a repeated
// name is no reason for a refusal.
json screen(int) { return json{{"name", "Home"}, {"items", {{{"kind", "heading"}, {"label", "Hi"}}}}}; }
json look(const std::string& label, const std::string& css) {
  return json{{"label", label}, {"css", css}};
}

TEST(ShowTools, DefinitionsComeInTheirOrderAsFreshCopies) {
  // The order is part of the contract here: the checks below and in the app tests pick definitions
  // by index.
  EXPECT_EQ(namesOf(showTools()), (std::vector<std::string>{"show_on_app", "ask_on_app",
                                                            "note_assumptions", "storyboard",
                                                            "options"}));
  EXPECT_EQ(namesOf(spaceShowTools()), (std::vector<std::string>{"show_on_space", "ask_on_space"}));
  json a = showTools();
  // Changes the caller's copy. If the definitions were handed out from shared storage, the next
  // call would show the changed text.
  a[0]["description"] = "changed";
  EXPECT_NE(showTools()[0]["description"], "changed");
  // A mark on a space is found by an id, where a mark on an app has a selector or the element's
  // text.
  EXPECT_EQ(spaceShowTools()[0]["input_schema"]["properties"]["marks"]["items"]["required"],
            json::array({"n", "id"}));
  // Index 3 is the storyboard. Its schema lists the same seven kinds, in the same order, as the
  // refusal text in the next test.
  EXPECT_EQ(showTools()[3]["input_schema"]["properties"]["screens"]["items"]["properties"]["items"]
                       ["items"]["properties"]["kind"]["enum"],
            json::array({"heading", "text", "list", "field", "button", "picture", "number"}));
}

TEST(ShowTools, ChecksAnswerTheAgent) {
  // Shared by two cases: a wrong kind and a missing label get one and the same sentence.
  const std::string kinds =
      "each item needs a kind (heading, text, list, field, button, picture, number) and a label";
  struct Case {
    const char* name;
    const char* tool;
    // In these braces a list of pairs that each start with a string becomes an object, and other
    // lists become arrays. An array holding one object therefore needs one more pair of braces
    // than the object alone.
    json input;
    bool ok;
    std::string text;  // the whole text, or its beginning when ok
  };
  // Counts are tried at and just past their limits, such as 6 and 7 marks, with elements that are
  // valid in themselves, so that only the count can be the cause. A selector of blanks counts as
  // missing, and so does a text that is a number. The pins in the accepted answer are counted from
  // the list: six marks give "6 numbered pin(s)", even without their n.
  const Case cases[] = {
      {"7 marks", "show_on_app", {{"marks", listOf(7, mark)}}, false, "give 1 to 6 marks"},
      {"no marks", "show_on_app", {{"marks", json::array()}}, false, "give 1 to 6 marks"},
      {"marks not a list", "show_on_app", {{"marks", "#a"}}, false, "give 1 to 6 marks"},
      {"6 marks without n", "show_on_app",
       {{"marks", listOf(6, [](int i) { return json{{"text", "Total " + std::to_string(i)}}; })}},
       true, "The person will see 6 numbered pin(s) on the app when you finish. Number the lines "
             "of your reply the same way."},
      {"a mark that points nowhere", "show_on_app",
       {{"marks", {{{"n", 1}, {"selector", "  "}, {"text", 5}}}}}, false,
       "each mark needs a selector or the element's text"},
      {"a mark that is no object", "show_on_app", {{"marks", {"#a"}}}, false,
       "each mark needs a selector or the element's text"},
      {"one choice", "ask_on_app", {{"question", "Which?"}, {"choices", {{{"label", "A"}, {"text", "x"}}}}},
       false, "give 2 to 4 choices"},
      {"choices with labels and texts only", "ask_on_app",
       {{"choices", listOf(2, [](int i) { return json{{"label", "L"}, {"text", std::to_string(i)}}; })}},
       true, "The choices are outlined on the app. The person's tap comes as their next ask. Change "
             "nothing now; end your turn with a few words such as \"Tap the one you mean.\" (the "
             "question is already shown; don't repeat it)."},
      {"a choice without a label", "ask_on_app",
       {{"choices", listOf(2, [](int i) { return json{{"label", i ? "L" : " "}, {"text", "t"}}; })}},
       false, "each choice needs a label, and a selector or the element's text"},
      {"6 assumptions", "note_assumptions",
       {{"items", listOf(6, [](int) { return json{{"note", "Tax is 8%"}}; })}}, false,
       "give 1 to 5 assumptions"},
      {"an assumption without a note", "note_assumptions", {{"items", {{{"setting", "taxRate"}}}}},
       false, "each assumption needs a note"},
      {"an assumption", "note_assumptions", {{"items", {{{"note", "Tax is 8%"}}}}}, true,
       "The person will see them when you finish and can confirm or change each. Don't repeat "
       "them in your reply."},
      {"7 screens", "storyboard", {{"screens", listOf(7, screen)}}, false, "give 1 to 6 screens"},
      {"a screen without a name", "storyboard",
       {{"screens", {screen(0), {{"items", {{{"kind", "text"}, {"label", "x"}}}}}}}}, false,
       "each screen needs a name"},
      {"13 items", "storyboard",
       {{"screens", {{{"name", "Home"}, {"items", listOf(13, [](int) {
                                          // Valid in itself, so the thirteenth item, one over the
                                          // limit of 12, is what gets refused.
                                          return json{{"kind", "text"}, {"label", "x"}};
                                        })}}}}},
       false, "each screen needs 1 to 12 items"},
      {"a kind outside the seven", "storyboard",
       {{"screens", {{{"name", "Home"}, {"items", {{{"kind", "slider"}, {"label", "x"}}}}}}}}, false,
       kinds},
      {"an item without a label", "storyboard",
       {{"screens", {{{"name", "Home"}, {"items", {{{"kind", "button"}}}}}}}}, false, kinds},
      {"6 screens", "storyboard", {{"screens", listOf(6, screen)}}, true,
       "The person sees the screens drawn and can change them. Their \"Build this\" comes as "
       "their next ask. Write no code now; end your turn with a few words."},
      {"one option", "options", {{"options", {look("A", "a{}")}}}, false, "give 2 or 3 options"},
      {"four options", "options", {{"options", listOf(4, [](int) { return look("A", "a{}"); })}},
       false, "give 2 or 3 options"},
      {"an option without a label", "options", {{"options", {look("A", "a{}"), look("", "a{}")}}},
       false, "each option needs a label"},
      {"a look with url(", "options",
       {{"options", {look("A", "a{}"), look("Calm", "body{background:url(x.png)}")}}}, false,
       "the CSS of \"Calm\": no url(), @import or scripts"},
      {"a look with a style tag", "options",
       {{"options", {look("A", "a{}</style><script>x()</script>"), look("B", "a{}")}}}, false,
       "the CSS of \"A\": it has markup in it"},
      {"two looks", "options", {{"options", {look("A", "a{color:red}"), look("B", "a{}")}}}, true,
       "The person sees each option on their own app. When they pick one, Tessary adds its CSS "
       "to the app and you are told. Write no code now; end your turn with a few words."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = showToolLocal(c.tool, c.input);
    // An empty result means the tool is not one of these, so it has to be ruled out before the
    // answer is read.
    ASSERT_TRUE(got.has_value());
    // Compares the complete object, so an extra field or a reworded sentence fails too. The
    // wording matters because it tells the agent how to end its turn.
    EXPECT_EQ(*got, (json{{"ok", c.ok}, {"text", c.text}}));
  }
  // The tools of a space and the walkthrough have their checks elsewhere. The empty result lets a
  // caller tell "not mine" from a refusal.
  EXPECT_FALSE(showToolLocal("show_on_space", json::object()).has_value());
  EXPECT_FALSE(showToolLocal("walkthrough", json::object()).has_value());
}

TEST(ShowTools, CSSProblems) {
  struct Case {
    std::string css;
    // An empty string means that the CSS is accepted.
    const char* want;
  };
  // The escape cases spell a forbidden word in another way. In CSS "\72" is the letter r by its
  // hexadecimal code, so "u\72l(" reads as "url("; with six digits, one space after them still
  // belongs to the escape. A backslash before a letter that is no hexadecimal digit gives that
  // letter, so "u\rl(" is "url(" again. The text must therefore be unescaped and compared without
  // regard to case before the words are looked for.
  const Case cases[] = {
      {"body{color:red}", ""},
      {"body{background:url(x.png)}", "no url(), @import or scripts"},
      {"a{}</style>", "it has markup in it"},
      {std::string(4001, 'a'), "longer than 4000 characters"},
      {std::string(4000, 'a'), ""},
      {"  \n\t", "empty"},
      {"", "empty"},
      {"a{}<!-- x", "it has markup in it"},
      {"a{}<SCRIPT>", "it has markup in it"},
      {"@IMPORT 'x';", "no url(), @import or scripts"},
      {"a{width:expression(1)}", "no url(), @import or scripts"},
      {"a{b:JavaScript:x}", "no url(), @import or scripts"},
      // The page reads escapes and any letter case.
      {"body{background:URL(x)}", "no url(), @import or scripts"},
      {"body{background:u\\72l(x)}", "no url(), @import or scripts"},
      {"body{background:u\\000072 l(x)}", "no url(), @import or scripts"},
      {"body{background:\\55\\52\\4c(x)}", "no url(), @import or scripts"},
      {"body{background:u\\rl(x)}", "no url(), @import or scripts"},
      {"\\40 import 'x';", "no url(), @import or scripts"},
      {"a{}\\3c/style>", "it has markup in it"},
      // An escaped backslash is no escape of what follows.
      {"a{content:'\\\\72'}", ""},
      {"a{content:'\\'}", ""},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, because two of the cases are about 4000 letters long and would flood a
    // failure message.
    SCOPED_TRACE(c.css.substr(0, 40));
    EXPECT_EQ(cssProblem(c.css), c.want);
  }
  // Bytes count, not characters: 2001 two-byte letters are too long.
  std::string wide;
  // In UTF-8 this makes 2001 × 2 = 4002 bytes, two over the limit, though the text has far fewer
  // than 4000 characters.
  for (int i = 0; i < 2001; ++i) wide += "é";
  EXPECT_EQ(cssProblem(wide), "longer than 4000 characters");
}

TEST(ShowTools, SpaceChecksAndTheirExecutor) {
  struct Case {
    const char* tool;
    json input;
    bool ok;
    const char* text;
  };
  // In the accepted call the second mark has no n and still counts, so the answer speaks of 2
  // pins: the id is what a mark cannot do without. Ids with the prefixes "g:" and "h:" pass like
  // plain app ids.
  const Case cases[] = {
      {"show_on_space", {{"marks", listOf(7, [](int) { return json{{"n", 1}, {"id", "a"}}; })}},
       false, "give 1 to 6 marks"},
      {"show_on_space", {{"marks", {{{"n", 1}, {"id", " "}}}}}, false,
       "each mark needs an id: an app's id, \"h:<holder>\" or \"g:<group>\""},
      {"show_on_space", {{"marks", {{{"n", 1}, {"id", "g:orders"}}, {{"id", "notes"}}}}}, true,
       "The person sees 2 numbered pin(s) on the drawing. Number the lines of your reply the same "
       "way."},
      {"ask_on_space", {{"choices", {{{"label", "A"}, {"id", "a"}}}}}, false, "give 2 to 4 choices"},
      {"ask_on_space", {{"choices", {{{"label", "A"}, {"id", "a"}}, {{"label", "B"}}}}}, false,
       "each choice needs a label and an id"},
      {"ask_on_space", {{"choices", {{{"label", "A"}, {"id", "a"}}, {{"label", "B"}, {"id", "h:x"}}}}},
       true,
       "The choices are outlined on the drawing; the person's pick comes as their next ask. "
       "Change nothing now; end your turn with a few words."},
  };
  std::vector<std::string> passed;
  // Wraps an executor that writes down what reaches it. The lambda holds passed by reference, so
  // the list has to outlive run.
  core::LocalTools run = withSpaceShow([&](const std::string& name, const json& input) {
    passed.push_back(name + " " + input.dump());
    return json{{"ok", true}, {"text", "next"}};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run(c.tool, c.input), (json{{"ok", c.ok}, {"text", c.text}}));
  }
  // Refused calls stay here as well: a bad show_on_space is answered at once and never reaches the
  // inner executor.
  EXPECT_TRUE(passed.empty());
  // Another name goes on with its input unchanged, and the inner answer comes back as it is.
  EXPECT_EQ(run("read_space", json{{"a", 1}}), (json{{"ok", true}, {"text", "next"}}));
  EXPECT_EQ(passed, (std::vector<std::string>{"read_space {\"a\":1}"}));
}

// Shares its name with the type that withOnApp returns. Inside the tests the plain name means this
// fixture, so the type is written builder::OnApp.
class OnApp : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Config cfg = core::Defaults();
    // A desk without a port is enough, since the tests only have tools wrapped for a key and call
    // them.
    cfg.DeskPort = 0;
    desk = apphost::Desk::NewDesk(cfg);
  }
  std::shared_ptr<apphost::Desk> desk;
};

TEST_F(OnApp, ASpaceKeyChangesNothingAndAnAppKeyAddsTheToolsAndTheNote) {
  // Stands for the tools a conversation already has; they must stay in front of the added ones.
  json own = json::array({json{{"name", "read_file"}}});
  std::vector<std::string> passed;
  auto next = [&](const std::string& name, const json&) {
    passed.push_back(name);
    return json{{"ok", true}, {"text", "next"}};
  };

  // Two reasons to leave everything alone: the key is a space's, or showing is switched off. In
  // the third case the key is an app's and only the switch decides.
  for (const auto& [key, enabled] : std::vector<std::pair<std::string, bool>>{
           {"space:x", true}, {"space:home-2", true}, {"notes", false}}) {
    SCOPED_TRACE(key);
    builder::OnApp same = withOnApp(*desk, key, enabled, own, next);
    EXPECT_EQ(same.tools, own);
    EXPECT_EQ(same.note, "");
    // With nothing added, even the name show_on_app goes to next. Its own check would have
    // answered "give 1 to 6 marks" to this empty input.
    EXPECT_EQ(same.run("show_on_app", json::object())["text"], "next");
  }

  // These look like space keys but are not: a capital letter, a hyphen right after the colon, and
  // nothing after it. Each is treated as an app's key.
  for (const char* key : {"Space:x", "notes", "space:-x", "space:"}) {
    SCOPED_TRACE(key);
    // The loop above and the earlier rounds have left names in the list, which would spoil the
    // comparison at the end of this round.
    passed.clear();
    builder::OnApp on = withOnApp(*desk, key, true, own, next);
    // The conversation's own tool comes first, then three of the five show tools and the
    // walkthrough. The storyboard and the assumptions are left out.
    EXPECT_EQ(namesOf(on.tools), (std::vector<std::string>{"read_file", "show_on_app", "ask_on_app",
                                                           "options", "walkthrough"}));
    // The description is written anew for a discussion, but the schema stays the same, so one
    // check of the input serves both uses.
    EXPECT_NE(on.tools[1]["description"], showTools()[0]["description"]);
    EXPECT_EQ(on.tools[1]["input_schema"], showTools()[0]["input_schema"]);
    EXPECT_EQ(on.tools[4], walkToolDef());
    EXPECT_TRUE(on.note.starts_with("\nShowing on the app. The person sees the app beside this "
                                    "conversation, and you can answer on it:\n"))
        << on.note;
    // The note is the text that tells the agent about these tools, so it has to name the four that
    // were added.
    for (const char* tool : {"show_on_app", "ask_on_app", "options", "walkthrough"}) {
      EXPECT_NE(on.note.find(tool), std::string::npos) << tool;
    }
    // An empty input makes each check answer with its own refusal, which proves that the call was
    // handled here and not by next.
    EXPECT_EQ(on.run("show_on_app", json::object())["text"], "give 1 to 6 marks");
    EXPECT_EQ(on.run("options", json::object())["text"], "give 2 or 3 options");
    EXPECT_EQ(on.run("walkthrough", json{{"title", " "}})["text"],
              "give the walkthrough a title (the flow it shows)");
    // The two tools a discussion is not offered go on like any other name.
    on.run("storyboard", json::object());
    on.run("read_file", json::object());
    // The four added tools are missing from the list although three of them were called above.
    EXPECT_EQ(passed, (std::vector<std::string>{"storyboard", "read_file"}));
  }
}

TEST(ChatShowEntry, MakesTheEntryOfEachCallThatGivesSomethingToDraw) {
  struct Case {
    const char* tool;
    json input;
    json want;
  };
  // Two choices with labels only. showToolLocal would refuse them for lack of a selector or text,
  // but the entry is made all the same: it looks at the number, not at the content of each.
  json two = json::array({{{"label", "A"}}, {{"label", "B"}}});
  // The entry takes over the lists as they are, even elements such as 1 or "x", and drops fields
  // it has no use for, like the note beside the marks. A question that is no string, here 3,
  // becomes empty. Too short a list gives null, as do a blank title and an unrelated tool. A title
  // is trimmed, and the entries of a space carry their chat tag from the start.
  const Case cases[] = {
      {"show_on_app", {{"marks", {{{"n", 1}}}}, {"note", "x"}}, {{"role", "marks"}, {"marks", {{{"n", 1}}}}}},
      {"show_on_app", {{"marks", json::array()}}, nullptr},
      {"ask_on_app", {{"question", "Which?"}, {"choices", two}},
       {{"role", "choose"}, {"question", "Which?"}, {"choices", two}}},
      {"ask_on_app", {{"question", 3}, {"choices", two}},
       {{"role", "choose"}, {"question", ""}, {"choices", two}}},
      {"ask_on_app", {{"choices", {{{"label", "A"}}}}}, nullptr},
      {"note_assumptions", {{"items", {"x"}}}, {{"role", "assumed"}, {"items", {"x"}}}},
      {"storyboard", {{"screens", {1}}}, {{"role", "storyboard"}, {"title", ""}, {"screens", {1}}}},
      {"options", {{"options", {look("A", "a{}")}}}, nullptr},
      {"options", {{"question", "Q"}, {"options", two}},
       {{"role", "options"}, {"question", "Q"}, {"options", two}}},
      {"walkthrough", {{"title", "  Add an item "}}, {{"role", "walk"}, {"title", "Add an item"}}},
      {"walkthrough", {{"title", "  "}}, nullptr},
      {"show_on_space", {{"marks", {{{"id", "a"}}}}},
       {{"role", "smarks"}, {"marks", {{{"id", "a"}}}}, {"chat", "space"}}},
      {"ask_on_space", {{"question", "Q"}, {"choices", two}},
       {{"role", "schoose"}, {"question", "Q"}, {"choices", two}, {"chat", "space"}}},
      {"write_file", {{"path", "a"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    EXPECT_EQ(chatShowEntry(c.tool, c.input), c.want);
  }
  // An input that is not an object gives null too, as no field can be read from it.
  EXPECT_EQ(chatShowEntry("show_on_app", json::array()), nullptr);
}

TEST(TagChat, MarksTheEntriesOfADiscussionOrASpace) {
  // Nine entries with a role and a bare string, which the tagging has to step over.
  const json entries = json::parse(R"([{"role":"marks"},{"role":"choose"},{"role":"options"},
    {"role":"walk"},{"role":"smarks"},{"role":"schoose"},{"role":"storyboard"},{"role":"assumed"},
    {"role":"ai"},"x"])");
  // Works on a copy, because tagChat changes the list in place and the same entries serve every
  // key. "-" stands for an entry without a tag and "?" for an element that is no object.
  auto tagged = [&](const std::string& key) {
    json e = entries;
    tagChat(e, key);
    std::vector<std::string> chats;
    for (const json& x : e) chats.push_back(x.is_object() ? x.value("chat", "-") : "?");
    return chats;
  };
  // The first six roles get a tag. The storyboard, the assumptions and the plain answer do not,
  // and the string stays as it was.
  const std::vector<std::string> discuss = {"discuss", "discuss", "discuss", "discuss", "discuss",
                                            "discuss", "-",       "-",       "-",       "?"};
  // The tag is the bare word "discuss"; the app and thread after the colon do not go into it.
  EXPECT_EQ(tagged("discuss:notes/t1"), discuss);
  std::vector<std::string> space = discuss;
  // The same six positions with the other word, so both kinds of key choose the entries by the
  // same roles.
  for (auto& s : space) s = s == "discuss" ? "space" : s;
  EXPECT_EQ(tagged("space:home"), space);
  std::vector<std::string> none(10, "-");
  none[9] = "?";
  // A plain app key leaves the entries without a tag.
  EXPECT_EQ(tagged("notes"), none);
  // The prefix is matched with its letter case, so a capital D makes this an ordinary key.
  EXPECT_EQ(tagged("Discuss:x"), none);
}

}  // namespace
}  // namespace tessary::builder
