// The AI's arrangement of a space: one table of records and inputs with the
// answer or the refusal each gives and what it stores, and the nearest
// frame of a point.
#include "hub/spaces/arrange.h"

#include <functional>

#include <gtest/gtest.h>

#include "hub/spaces/space_fixture.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

using base::json;

// Two groups on a drawing arranged by hand, a holder in the second.
json baseRecord() {
  // In "pos" an app stands under its bare id, a holder under "h:" and a component under "c:". The
  // cases lean on a few details: the note at 410,10 lies inside the frame of Two (x 400 to 700, y
  // 0 to 200), the frame of One has a colour and that of Two has none, and l1 ends at the holder
  // while l2 starts at a component.
  return json::parse(R"({
    "id": "s", "kind": "own", "name": "S", "hidden": ["b"], "pack": "p1",
    "groups": [{"id": "g1", "name": "One", "label": {"en": "One"}, "ids": ["a", "b"]},
               {"id": "g2", "name": "Two", "ids": ["c"]}],
    "canvas": {
      "hand": true, "view": {"x": 1, "y": 2, "z": 1},
      "frames": [{"gid": "g1", "name": "One", "x": 0, "y": 0, "w": 300, "h": 200, "color": "#111"},
                 {"gid": "g2", "name": "Two", "x": 400, "y": 0, "w": 300, "h": 200}],
      "pos": {"a": {"x": 20, "y": 50}, "b": {"x": 150, "y": 50}, "c": {"x": 420, "y": 50},
              "h:h1": {"x": 560, "y": 50}, "c:lib/x": {"x": 0, "y": 900}},
      "holders": [{"id": "h1", "gid": "g2", "gname": "Two", "name": "Planner", "icon": "🗓",
                   "purpose": "plans", "brief": ""}],
      "links": [{"id": "l1", "from": "a", "to": "h:h1", "label": "feeds"},
                {"id": "l2", "from": "c:lib/x", "to": "a", "label": ""}],
      "notes": [{"id": "n1", "x": 410, "y": 10, "text": "near two"}]
    }
  })");
}

// The same groups as in baseRecord(), with no frames or colours. Cases about holders, links, notes
// or tidying send it so that the groups themselves change nothing.
json twoGroups() {
  return json::parse(R"([{"id": "g1", "name": "One", "ids": ["a", "b"]}, {"id": "g2", "name": "Two", "ids": ["c"]}])");
}

// One row of the table. A refused row compares the message and checks that nothing was stored; an
// accepted one compares the answer and then runs check, if there is one, on the space as stored.
struct Case {
  const char* name;
  json recordPatch;  // merged into baseRecord()
  json input;
  std::string want;  // the answer, or the refusal
  bool refused;
  std::function<void(const json& stored)> check;
};

// Four apps exist on the computer but the record places a, b and c. That leaves d as an app which
// is known and yet not part of the space, unlike "zz", which is not known at all.
class Arrange : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    for (const char* id : {"a", "b", "c", "d"}) addApp(id, {{"name", std::string("App ") + id}});
  }
};

TEST_F(Arrange, OneTableOfArrangements) {
  // One group over the limit of 30. The first holds a, b and c, so the count is the only thing
  // wrong with this input; otherwise the refusal could come from the rule that no app of the space
  // may be left out.
  json groups31 = json::array();
  for (int i = 0; i < 31; ++i) groups31.push_back({{"name", "G" + std::to_string(i)}, {"ids", json::array()}});
  groups31[0]["ids"] = {"a", "b", "c"};
  // The longer answer for a drawing without the "hand" mark, where frames and positions in the
  // input are ignored and the person is told so.
  const std::string laidOut =
      "saved: 2 groups, 1 apps to build, 1 links, 1 notes. Tessary laid the drawing out along the arrows (the "
      "person hasn't arranged it by hand), so places you gave were not used. The person sees it now and can "
      "undo it.";
  std::vector<Case> cases = {
      {"no groups", {}, {{"groups", json::array()}}, "groups: 1 to 30", true, nullptr},
      {"31 groups", {}, {{"groups", groups31}}, "groups: 1 to 30", true, nullptr},
      {"groups not a list", {}, {{"groups", "g1"}}, "groups: 1 to 30", true, nullptr},
      {"an app the space holds left out",
       {},
       {{"groups", json::parse(R"([{"id":"g1","ids":["a"]}, {"id":"g2","ids":[]}])")}},
       "every app the space holds stays in a group; missing: b, c",
       true,
       nullptr},
      {"an app neither here nor in the space",
       {},
       {{"groups", json::parse(R"([{"id":"g1","name":"One","ids":["a","b","c","zz"]}])")}},
       R"(group "One": no app "zz" on this computer (list_apps))",
       true,
       nullptr},
      {"an app in two groups",
       {},
       {{"groups", json::parse(R"([{"name":"X","ids":["a","b"]},{"name":"Y","ids":["c","a"]}])")}},
       R"(app "a" is in two groups)",
       true,
       nullptr},
      {"a bad colour",
       {},
       {{"groups", json::parse(R"([{"name":"X","ids":["a","b","c"],"color":"#abcd"}])")}},
       R"(group "X": color is #rgb or #rrggbb)",
       true,
       nullptr},
      {"a frame out of range",
       {},
       {{"groups", json::parse(R"([{"name":"X","ids":["a","b","c"],"frame":{"x":0,"y":0,"w":20001,"h":1}}])")}},
       R"(group "X": frame w is a number within ±20000)",
       true,
       nullptr},
      {"a self-link",
       {},
       {{"groups", twoGroups()}, {"links", json::parse(R"([{"from":"g:One","to":"a"},{"from":"a","to":"a"}])")}},
       "link 2: from and to are apps of this space, \"g:<group>\" or \"h:<holder>\", different, with a label of "
       "at most 80 characters",
       true,
       nullptr},
      {"a link by a group's name and a holder's name",
       {},
       {{"groups", twoGroups()}, {"links", json::parse(R"([{"from":"g:One","to":"h:Planner","label":" next "}])")}},
       "saved: 2 groups, 1 apps to build, 1 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // Ends may be given by name but are stored by id: "g:One" becomes "g:g1" and "h:Planner"
         // becomes "h:h1". A later rename therefore doesn't break the arrow. The label is trimmed,
         // and a link sent without an id gets a new one of eight characters.
         const json& l = s["canvas"]["links"][0];
         EXPECT_EQ(l["from"], "g:g1");
         EXPECT_EQ(l["to"], "h:h1");
         EXPECT_EQ(l["label"], "next");
         EXPECT_EQ(l["id"].get<std::string>().size(), 8u);
       }},
      {"links not given: arrows that still resolve stay, component arrows go",
       {},
       {{"groups", twoGroups()}},
       "saved: 2 groups, 1 apps to build, 1 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) { EXPECT_EQ(base::toJSON(s["canvas"]["links"]), R"([{"from":"a","id":"l1","label":"feeds","to":"h:h1"}])"); }},
      {"a holder icon of nine characters",
       {},
       {{"groups", twoGroups()},
        {"holders", json::parse(R"([{"name":"Cook","icon":"123456789","group":"g1"},{"name":"Shop","icon":" 🛒 "}])")}},
       "saved: 2 groups, 2 apps to build, 0 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // An icon that is too long is replaced by the default instead of refusing the whole
         // arrangement; one that fits is kept, trimmed. The group may be given by id, as here, or
         // by name, and both gid and gname are filled in from it.
         const json& h = s["canvas"]["holders"];
         EXPECT_EQ(h[0]["icon"], "🧩");
         EXPECT_EQ(h[0]["gid"], "g1");
         EXPECT_EQ(h[0]["gname"], "One");
         EXPECT_EQ(h[1]["icon"], "🛒");
         // The planner was not named again: it and its place go, and so
         // does the arrow to it.
         EXPECT_FALSE(s["canvas"]["pos"].contains("h:h1"));
         // Links were not given, so the stored ones are kept as far as both ends still exist. l1
         // ended at the planner and l2 started at a component, which leaves none.
         EXPECT_EQ(s["canvas"]["links"].size(), 0u);
       }},
      {"a holder named again without its id keeps its id and place",
       {},
       {{"groups", twoGroups()}, {"holders", json::parse(R"([{"name":"Planner","group":"Two","purpose":"more"}])")}},
       "saved: 2 groups, 1 apps to build, 1 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // The holder is matched by its name and takes over the stored id. The id matters because
         // the place in "pos" and the arrow l1 both refer to "h:h1"; with a new id the two would
         // be lost, and the answer would not count 1 link.
         EXPECT_EQ(s["canvas"]["holders"][0]["id"], "h1");
         EXPECT_EQ(s["canvas"]["holders"][0]["purpose"], "more");
         EXPECT_EQ(s["canvas"]["pos"]["h:h1"], json::parse(R"({"x":560,"y":50})"));
       }},
      {"a holder in a group not given",
       {},
       {{"groups", twoGroups()}, {"holders", json::parse(R"([{"name":"Planner","group":"Three"}])")}},
       R"(holder "Planner": group "Three" is not one of the groups given)",
       true,
       nullptr},
      {"notes of width 50 and 800",
       {},
       {{"groups", twoGroups()},
        {"notes", json::parse(R"([{"x":1,"y":2,"text":" thin ","w":50},{"x":3,"y":4,"text":"wide","w":800}])")}},
       "saved: 2 groups, 1 apps to build, 1 links, 2 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // A width of 50 is dropped and the note is still stored, while 800 is kept as given. The
         // text is trimmed. Notes that are given replace the stored list, so n1 is gone and the
         // answer counts 2.
         const json& n = s["canvas"]["notes"];
         EXPECT_FALSE(n[0].contains("w"));
         EXPECT_EQ(n[0]["text"], "thin");
         EXPECT_EQ(n[1]["w"], 800);
         EXPECT_EQ(n[1]["x"], 3);
       }},
      {"a note without text",
       {},
       {{"groups", twoGroups()}, {"notes", json::parse(R"([{"x":1,"y":2,"text":"   "}])")}},
       "note 1: x, y and a text of at most 1000 characters",
       true,
       nullptr},
      {"a preset space becomes own",
       {{"kind", "preset"}},
       {{"groups", twoGroups()}},
       "saved: 2 groups, 1 apps to build, 1 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // Arranging a preset makes it the person's own, whatever else the input holds.
         EXPECT_EQ(s["kind"], "own");
         // What the arrangement does not name stays.
         EXPECT_EQ(s["hidden"], json::parse(R"(["b"])"));
         EXPECT_EQ(s["pack"], "p1");
         EXPECT_EQ(s["canvas"]["view"], json::parse(R"({"x":1,"y":2,"z":1})"));
         EXPECT_EQ(s["canvas"]["hand"], true);
         // A group keeps id, name and ids only.
         EXPECT_EQ(base::toJSON(s["groups"][0]), R"({"id":"g1","ids":["a","b"],"name":"One"})");
       }},
      {"one frame moved by one unit on a drawing arranged by hand",
       {},
       {{"groups", json::parse(R"([
          {"id":"g1","name":"One","ids":["a","b"],"frame":{"x":0,"y":0,"w":300,"h":200}},
          {"id":"g2","name":"Two","ids":["c"],"frame":{"x":401,"y":0,"w":300,"h":200}}])")}},
       "saved: 2 groups, 1 apps to build, 1 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // The frame of Two moved from x 400 to 401, so the places of what stood in it, c and the
         // holder, are dropped. The frame of One came with the rectangle it already had, so a and
         // b stay where they were. The place of the component "c:lib/x" goes as well, as it is
         // neither an app nor a holder of the space.
         EXPECT_EQ(base::toJSON(s["canvas"]["pos"]), R"({"a":{"x":20,"y":50},"b":{"x":150,"y":50}})");
         EXPECT_EQ(s["canvas"]["frames"].size(), 2u);
         EXPECT_EQ(s["canvas"]["frames"][1]["x"], 401);
         // The note keeps its place: this is no tidy.
         EXPECT_EQ(s["canvas"]["notes"][0]["x"], 410);
       }},
      {"an app moved to another group loses its place",
       {},
       {{"groups", json::parse(R"([{"id":"g1","name":"One","ids":["a"]},{"id":"g2","name":"Two","ids":["c","b"]}])")}},
       "saved: 2 groups, 1 apps to build, 1 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // The app b went from One to Two, and its old place lay in the frame of One. What stayed
         // in its group keeps its place, the holder included.
         EXPECT_EQ(base::toJSON(s["canvas"]["pos"]), R"({"a":{"x":20,"y":50},"c":{"x":420,"y":50},"h:h1":{"x":560,"y":50}})");
       }},
      {"tidy on a drawing arranged by hand",
       {},
       {{"groups", twoGroups()}, {"tidy", true}, {"positions", json::parse(R"({"a":{"x":5,"y":6},"h:Planner":{"x":7,"y":8}})")}},
       "saved: 2 groups, 1 apps to build, 1 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // Tidying drops the stored places and keeps those that came with the same input. So b and
         // c have none, a has the new one, and "h:Planner" is stored under the holder's id.
         EXPECT_EQ(base::toJSON(s["canvas"]["pos"]), R"({"a":{"x":5,"y":6},"h:h1":{"x":7,"y":8}})");
         // The note loses its coordinates but remembers a group: its old place, 410,10, is inside
         // the frame of Two, so gid is g2. The nearest frame has to be looked up before the frames
         // are cleared.
         EXPECT_EQ(base::toJSON(s["canvas"]["notes"]), R"([{"gid":"g2","id":"n1","text":"near two","x":null,"y":null}])");
         // The stored frames go whole, the colour of One with them.
         EXPECT_EQ(s["canvas"]["frames"], json::array());
       }},
      {"a position of no app of the space",
       {},
       {{"groups", twoGroups()}, {"positions", json::parse(R"({"d":{"x":5,"y":6}})")}},
       R"(positions: "d" is not an app of this space, or its x/y are not numbers within ±20000)",
       true,
       nullptr},
      {"not arranged by hand: only colours are kept and places ignored",
       {{"canvas", {{"hand", nullptr}}}},
       {{"groups", json::parse(R"([
          {"id":"g1","name":"One","ids":["a","b"],"color":"#abc","frame":{"x":0,"y":0,"w":300,"h":200}},
          {"id":"g2","name":"Two","ids":["c"],"frame":{"x":400,"y":0,"w":300,"h":200}}])")},
        {"positions", json::parse(R"({"a":{"x":5,"y":6}})")}},
       laidOut,
       false,
       [](const json& s) {
         // The patch removed "hand", so the rectangles in the input are ignored. One has a colour
         // and leaves an entry with nothing but that; Two has none and leaves no entry.
         EXPECT_EQ(base::toJSON(s["canvas"]["frames"]), R"([{"color":"#abc","gid":"g1","name":"One"}])");
         // Both the stored places and the one given for a are dropped.
         EXPECT_EQ(s["canvas"]["pos"], json::object());
         // Waiting under the frame it was nearest to when placed.
         EXPECT_EQ(s["canvas"]["notes"][0]["gid"], "g2");
         EXPECT_TRUE(s["canvas"]["notes"][0]["x"].is_null());
         // An arrangement by this call does not itself mark the drawing as arranged by hand.
         EXPECT_FALSE(s["canvas"].contains("hand"));
       }},
      {"a colour given on a drawing arranged by hand goes on its kept frame",
       {},
       {{"groups", json::parse(R"([{"id":"g1","name":"One","ids":["a","b"]},{"id":"g2","name":"Two","ids":["c"],"color":"#0f0"}])")}},
       "saved: 2 groups, 1 apps to build, 1 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // A group sent without a frame keeps its stored rectangle. The new colour goes on the
         // frame of Two, and One, for which no colour was sent, keeps #111.
         EXPECT_EQ(base::toJSON(s["canvas"]["frames"]),
                   R"([{"color":"#111","gid":"g1","h":200,"name":"One","w":300,"x":0,"y":0},{"color":"#0f0","gid":"g2","h":200,"name":"Two","w":300,"x":400,"y":0}])");
       }},
      {"a repeated group id",
       {},
       {{"groups", json::parse(R"([{"id":"g1","name":"One","ids":["a"]},{"id":"g1","name":"Again","ids":["b","c"]}])")}},
       "saved: 2 groups, 1 apps to build, 1 links, 1 notes. The person sees it now and can undo it.",
       false,
       [](const json& s) {
         // The first group with the id keeps it, and the second gets a new one: the letter g and
         // eight more characters. Two groups under one id would leave it open which of them a
         // frame, a holder or a "g:" link belongs to.
         EXPECT_EQ(s["groups"][0]["id"], "g1");
         std::string second = s["groups"][1]["id"];
         EXPECT_NE(second, "g1");
         EXPECT_EQ(second.size(), 9u);
         EXPECT_EQ(second[0], 'g');
         // The planner's group g2 is gone: it moves to the first group.
         EXPECT_EQ(s["canvas"]["holders"][0]["gid"], "g1");
         // The holder changed its group, so it loses its place just as an app does that moves to
         // another group.
         EXPECT_FALSE(s["canvas"]["pos"].contains("h:h1"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once for the test; here it runs again for each row. The rows
    // count version files, none after a refusal and exactly one after a success, so nothing may be
    // left over from the row before.
    SetUp();
    json record = baseRecord();
    // An empty patch in the table is a JSON null, and merging a null would replace the whole
    // record by null. Inside a patch a null removes just that key: {"canvas":{"hand":null}} takes
    // out "hand" and leaves the frames and places.
    if (!c.recordPatch.is_null()) record.merge_patch(c.recordPatch);
    storeSpaces(json::array({record}));
    // Kept as raw text, to show that a refusal leaves the file byte for byte as it was.
    std::string before = tessary::testing::readAll(prefsFile());
    auto got = applySpace(*desk, "s", c.input);
    if (c.refused) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(tessary::testing::readAll(prefsFile()), before);
      // A refusal must not leave a version behind either, so the input has to be checked in full
      // before anything is kept.
      EXPECT_TRUE(versionFiles("s").empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // One accepted arrangement makes one version file, however many parts of the space it changes.
    EXPECT_EQ(versionFiles("s").size(), 1u);
    if (c.check) c.check(storedSpace("s"));
  }
}

TEST_F(Arrange, AMissingSpaceIsRefused) {
  auto got = applySpace(*desk, "nope", {{"groups", twoGroups()}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no such space");
}

TEST(NearestFrame, TheClosestRectangleWinsAndTheFirstOnATie) {
  // The first frame has a colour and no rectangle, as drawings not arranged by hand store them,
  // and must be passed over. The last has no size and counts as the single point 150,500.
  json frames = json::parse(R"([
    {"gid":"colour-only","color":"#fff"},
    {"gid":"left","x":0,"y":0,"w":100,"h":100},
    {"gid":"right","x":300,"y":0,"w":100,"h":100},
    {"gid":"point","x":150,"y":500}])");
  // The point 200,50 is 100 from the right edge of "left" and 100 from the left edge of "right",
  // so the tie goes to the one listed first. At 250,50 the distances are 150 and 50, and "right"
  // wins. From 150,480 "point" is 20 away.
  struct Case {
    double x, y;
    const char* gid;
  } cases[] = {{50, 50, "left"}, {390, 10, "right"}, {200, 50, "left"}, {250, 50, "right"}, {150, 480, "point"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gid);
    EXPECT_EQ(nearestFrame(frames, c.x, c.y), c.gid);
  }
  // With no rectangle to measure against the answer is an empty id.
  EXPECT_EQ(nearestFrame(json::parse(R"([{"gid":"x"}])"), 0, 0), "");
}

}  // namespace
}  // namespace tessary::spaces
