// Streamed calls to the person's own model service: the event reader, the
// three families' assemblers, and the call on the wire at a stand-in.
#include "hub/agents/own_stream.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/sys/env.h"
#include "fakes/model_server.h"
#include "hub/agents/services.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeModelServer;
using fakes::FakeResponse;
using namespace std::chrono_literals;

// Gives the whole input to the reader in one call and keeps the data of each event in the order it
// was delivered, so a case can compare plain lists.
std::vector<std::string> eventsOf(std::string_view bytes) {
  std::vector<std::string> out;
  sseEvents(bytes, [&](const std::string& d) { out.push_back(d); });
  return out;
}

// Writes each event as one data line and a blank line, which is what closes an event. The object
// {"a":1} becomes `data: {"a":1}` and two line ends.
std::string sse(const std::vector<json>& events) {
  std::string out;
  // A JSON string goes out bare, without quotes, so a list can also hold "[DONE]" or text that is
  // not JSON; other values are serialised.
  for (const auto& e : events)
    out += "data: " + (e.is_string() ? e.get<std::string>() : base::toJSON(e)) + "\n\n";
  return out;
}

// Only what the assemblers and the error texts need. The name decides how the expected sentences
// begin ("Claude could not answer" or "My AI could not answer"), and the model "m" turns up in the
// Google path. Key and address are added by at() for calls on the wire.
OwnCall callOf(const std::string& kind) {
  OwnCall c;
  c.ID = kind == "openai" ? "custom" : kind;
  c.Name = kind == "anthropic" ? "Claude" : "My AI";
  c.Kind = kind;
  c.Model = "m";
  return c;
}

TEST(SseEvents, SplitsEventsAsTheLinesSay) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // Each row holds the raw bytes and the data the callback must see. In "two data lines join" the
  // blank line comes after both lines, so there is one event with a line end in its middle. "data:
  // last" has no blank line after it and is delivered because the input ends.
  const Case cases[] = {
      {"blank after data: or none", "data: a\n\ndata:a\n\n", {"a", "a"}},
      {"two data lines join", "data: one\ndata: two\n\n", {"one\ntwo"}},
      {"carriage returns dropped", "data: x\r\n\r\ndata: y\r\n\r\n", {"x", "y"}},
      {"DONE skipped, later data still read", "data: [DONE]\n\ndata: after\n\n", {"after"}},
      {"other lines ignored", ": ping\nevent: message\nid: 4\ndata: z\n\n", {"z"}},
      {"pending event at the end", "data: last", {"last"}},
      {"empty data skipped", "data:\n\n\n\ndata: q\n\n", {"q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eventsOf(c.bytes), c.want);
  }
}

// Feeding one byte at a time puts the field name, the JSON and each "\r\n" pair across several
// calls, so the reader has to carry its state from one feed to the next.
TEST(SseEvents, BytesMaySplitAnywhere) {
  std::string bytes = "data: {\"a\":1}\r\n\r\ndata: b\ndata: c\n\n";
  std::vector<std::string> got;
  SseReader r([&](const std::string& d) { got.push_back(d); });
  // The view covers only `ch`, which changes in the next round. Bytes needed later must have been
  // copied by the reader before feed returns.
  for (char ch : bytes) r.feed(std::string_view(&ch, 1));
  r.end();
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "b\nc"}));
}

// The limit is on a line still being collected, not on the stream. The event finished before it
// stays delivered; the long line and what follows are dropped.
TEST(SseEvents, ALineOverSixteenMebibytesEndsTheReading) {
  std::vector<std::string> got;
  SseReader r([&](const std::string& d) { got.push_back(d); });
  EXPECT_TRUE(r.feed("data: first\n\ndata: "));
  // 16 MiB and 10 more bytes, 16,777,226 in all, with no line end among them. They continue the
  // "data: " left open by the feed before.
  std::string big((size_t{16} << 20) + 10, 'x');
  EXPECT_FALSE(r.feed(big));
  // The refusal lasts: a blank line and a well-formed event do not bring the reader back, and
  // end() does not deliver the half-read line either.
  EXPECT_FALSE(r.feed("\n\ndata: later\n\n"));
  r.end();
  EXPECT_EQ(got, (std::vector<std::string>{"first"}));
}

// Plain text pieces are merged into one part, while thoughts and calls keep their own parts in the
// order they came. The sink gets the plain text alone, and the chunk that is not JSON is passed
// over without spoiling the answer.
TEST(StreamGoogle, JoinsPlainTextAndKeepsEverythingElse) {
  std::vector<std::string> pieces;
  TextSink sink = [&](const std::string& p) { pieces.push_back(p); };
  // The signature sits beside functionCall in the same part. Comparing the whole part at the end
  // shows that unknown neighbours of a call survive.
  json fc = {{"functionCall", {{"name", "write_file"}, {"args", {{"path", "a"}}}}},
             {"thoughtSignature", "sig2"}};
  std::vector<json> events = {
      json{{"candidates",
            json::array(
                {{{"content", {{"parts", json::array({{{"text", "hm"}, {"thought", true}}})}}}}})}},
      json{{"candidates",
            json::array({{{"content",
                           {{"parts", json::array({{{"text", "more"}, {"thought", true}}})}}}}})}},
      "not json",
  };
  for (auto& e : FakeModelServer::googleChunks({"Hel", "lo"}, json::array({fc})))
    events.push_back(e);
  // A signature arriving on a later text piece moves to the joined part.
  events.insert(
      events.begin() + 5,
      json{{"candidates",
            json::array(
                {{{"content",
                   {{"parts", json::array({{{"text", "!"}, {"thoughtSignature", "sig1"}}})}}}}})}});
  OwnAnswer a = streamGoogle(sse(events), sink);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo", "!"}));
  json parts = a.answer["candidates"][0]["content"]["parts"];
  // Seven useful pieces come down to four parts: two thoughts, one text, one call. The check stops
  // the test here, since the indexes below need all four.
  ASSERT_EQ(parts.size(), 4u) << parts.dump();
  EXPECT_EQ(parts[0], (json{{"text", "hm"}, {"thought", true}}));
  EXPECT_EQ(parts[1], (json{{"text", "more"}, {"thought", true}}));
  EXPECT_EQ(parts[2], (json{{"text", "Hello!"}, {"thoughtSignature", "sig1"}}));
  EXPECT_EQ(parts[3], fc);
  EXPECT_EQ(a.answer["candidates"][0]["finishReason"], "STOP");
  EXPECT_EQ(a.answer["usageMetadata"]["totalTokenCount"], 10);
}

// Three kinds of block come in pieces and each becomes one part, in block order. Only the text
// block's pieces go to the sink; thinking and tool input are assembled silently.
TEST(StreamAnthropic, AssemblesToolInputAndKeepsThinkingForTheNextTurn) {
  std::vector<std::string> pieces;
  // The tool input is split inside a key and inside a value, so no piece is JSON by itself. It can
  // be parsed only once joined: {"path":"a.html"}.
  json blocks = json::array({
      {{"thinking", {"Let me ", "think"}}, {"signature", "SIG"}},
      {{"text", {"On ", "it."}}},
      {{"tool", "tu_1"}, {"name", "write_file"}, {"json", {"{\"pa", "th\":\"a.h", "tml\"}"}}},
  });
  OwnAnswer a = streamAnthropic(
      sse(FakeModelServer::anthropicEvents(blocks, "tool_use")),
      [&](const std::string& p) { pieces.push_back(p); }, callOf("anthropic"));
  ASSERT_EQ(a.status, 200) << a.answer.dump();
  EXPECT_EQ(pieces, (std::vector<std::string>{"On ", "it."}));
  json parts = a.answer["candidates"][0]["content"]["parts"];
  ASSERT_EQ(parts.size(), 3u) << parts.dump();
  // The thinking block is kept in the service's own form, with its signature, because the service
  // expects a signed block back unchanged when the conversation goes on after a tool call.
  EXPECT_EQ(parts[0]["claude_block"],
            (json{{"type", "thinking"}, {"thinking", "Let me think"}, {"signature", "SIG"}}));
  EXPECT_EQ(parts[1], (json{{"text", "On it."}}));
  EXPECT_EQ(parts[2]["functionCall"]["name"], "write_file");
  EXPECT_EQ(parts[2]["functionCall"]["args"], (json{{"path", "a.html"}}));
}

// Three ways for an answer to fail after the stream began: the length limit gives 422, a missing
// ending gives 502, and an error event gives 502. Text already handed to the sink is not taken
// back.
TEST(StreamAnthropic, StopReasonsAndErrorEvents) {
  std::vector<std::string> pieces;
  auto sink = [&](const std::string& p) { pieces.push_back(p); };
  OwnAnswer full = streamAnthropic(
      sse(FakeModelServer::anthropicEvents(json::array({{{"text", {"long"}}}}), "max_tokens")),
      sink, callOf("anthropic"));
  EXPECT_EQ(full.status, 422);
  EXPECT_EQ(pieces, (std::vector<std::string>{"long"}));
  EXPECT_TRUE(base::toJSON(full.answer).find("ran out of room") != std::string::npos);

  // A stream cut before its stop reason is not taken for max_tokens: it is
  // a cut answer, though its text already reached the callback.
  pieces.clear();
  auto events = FakeModelServer::anthropicEvents(json::array({{{"text", {"part"}}}}), "max_tokens");
  // Drops message_delta and message_stop. The stop reason travels in message_delta, so what is
  // left has the full text and no word on why it ended.
  events.resize(events.size() - 2);
  OwnAnswer cut = streamAnthropic(sse(events), sink, callOf("anthropic"));
  EXPECT_EQ(cut.status, 502);
  EXPECT_EQ(cut.answer, (json{{"error", {{"message", "the answer stopped part way"}}}}));
  EXPECT_EQ(pieces, (std::vector<std::string>{"part"}));

  // This error has a type but no message, so a general sentence stands in for it. The bare type is
  // not shown to the person.
  OwnAnswer failed =
      streamAnthropic(sse({json{{"type", "error"}, {"error", {{"type", "overloaded_error"}}}}}),
                      sink, callOf("anthropic"));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.answer,
            (json{{"error", {{"message", "the service stopped in the middle of its answer"}}}}));
  EXPECT_EQ(errorText(failed, callOf("anthropic")),
            "Claude could not answer (error 502): the service stopped in the middle of its answer");
}

// The pieces of one call are gathered although another call arrives between them. The calls come
// out in the order they were first seen.
TEST(StreamOpenAI, ToolCallsComeTogetherFromPieces) {
  std::vector<json> events = FakeModelServer::chatToolChunks("c1", "edit_file", {"{\"a\"", ":1}"});
  // Wraps one tool_calls entry in the chunk around it, so that the inserts below differ only in
  // the entry.
  auto call = [](const json& entry) {
    return json{{"choices", json::array({{{"delta", {{"tool_calls", json::array({entry})}}}}})}};
  };
  // Index 64 is out of reach; an entry without an index is a new call.
  events.insert(events.begin() + 1, call(json{{"index", 64}, {"function", {{"name", "nope"}}}}));
  // Inserted at the same place as the entry before, so it lands ahead of it. The stream reads:
  // name of edit_file, read_log, index 64, then the two argument pieces, which must still reach
  // edit_file and not the newest call.
  events.insert(
      events.begin() + 1,
      call(json{{"id", "c2"}, {"function", {{"name", "read_log"}, {"arguments", "{}"}}}}));
  OwnAnswer a = streamOpenAI(sse(events), nullptr);
  ASSERT_EQ(a.status, 200);
  json parts = a.answer["candidates"][0]["content"]["parts"];
  // Two, not three: the entry with index 64 leaves no part behind and does not fail the answer.
  ASSERT_EQ(parts.size(), 2u) << parts.dump();
  EXPECT_EQ(parts[0]["functionCall"]["name"], "edit_file");
  EXPECT_EQ(parts[0]["functionCall"]["args"], (json{{"a", 1}}));
  EXPECT_EQ(parts[1]["functionCall"]["name"], "read_log");

  // A text piece comes first, so the error arrives in a stream already begun. Its own message is
  // passed on, unlike an error event that has none.
  OwnAnswer failed = streamOpenAI(
      sse({FakeModelServer::chatChunks({"x"})[0], json{{"error", {{"message", "boom"}}}}}),
      nullptr);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.answer["error"]["message"], "boom");
}

// Runs generateStream against a local fake server. Each test scripts the responses for a path
// first, makes the call, then looks at the answer, the requests received and the waits asked for.
class OwnStreamCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(core::HomeDir());
    // Puts a recorder in place of the wait between attempts, so a test can check the delay in
    // milliseconds.
    detail::setOwnWaitForTest([this](std::chrono::milliseconds d) { waits_.push_back(d.count()); });
  }
  // The recorder holds `this`, and the setting outlives the fixture. Left in place, a later wait
  // would write to a destroyed object.
  void TearDown() override { detail::setOwnWaitForTest(nullptr); }
  // Completes callOf() with a key and the fake's address. The Google base goes down to /models
  // because the model's name is appended to it, giving /v1beta/models/m:streamGenerateContent.
  OwnCall at(const std::string& kind) {
    OwnCall c = callOf(kind);
    c.Key = "sk-stream";
    c.Base = kind == "google" ? model_.url("/v1beta/models") : model_.url("/v1");
    return c;
  }
  // One request form, Google's contents and parts, is used for the three families. Answers are
  // likewise read from candidates, so the translation happens inside the call.
  json ask() {
    return json{{"contents",
                 json::array({{{"role", "user"}, {"parts", json::array({{{"text", "hi"}}})}}})}};
  }

  // Its list of requests grows through a test, also when a new script is set, so tests compare
  // counts or take the last one.
  FakeModelServer model_;
  std::vector<int64_t> waits_;
};

// Proves by time that pieces are handed over as they are read. If the answer were collected first
// and delivered at the end, the first piece would be about as late as the return and the 400 ms
// check would fail.
TEST_F(OwnStreamCallTest, PiecesReachTheCallbackWhileTheStreamIsStillOpen) {
  model_.script(fakes::kChatPath,
                {FakeModelServer::events(FakeModelServer::chatChunks({"one ", "two"}), 300ms)});
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> got;
  OwnAnswer a = generateStream(
      ask(), [&](const std::string& p) { got.emplace_back(p, std::chrono::steady_clock::now()); },
      at("openai"));
  // Taken right after the return and from the same steady clock as the pieces, so a change of the
  // system time cannot disturb the difference.
  auto ended = std::chrono::steady_clock::now();
  ASSERT_EQ(a.status, 200) << a.answer.dump();
  EXPECT_EQ(a.answer["candidates"][0]["content"]["parts"][0]["text"], "one two");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "one ");
  // The first piece came before the server wrote the rest.
  EXPECT_GE(ended - got[0].second, 400ms);
  auto req = model_.requests().back();
  EXPECT_EQ(req.header("accept"), "text/event-stream");
  EXPECT_EQ(json::parse(req.body)["stream"], true);
}

// Google's streaming is chosen by the method name in the path and by alt=sse in the query, so the
// body must not carry the "stream" flag the chat request has. The call also works without a
// callback.
TEST_F(OwnStreamCallTest, GoogleAsksForTheStreamedForm) {
  model_.script(fakes::kGooglePath,
                {FakeModelServer::events(FakeModelServer::googleChunks({"a"}))});
  OwnAnswer a = generateStream(ask(), nullptr, at("google"));
  EXPECT_EQ(a.status, 200);
  auto req = model_.requests().back();
  EXPECT_EQ(req.path, "/v1beta/models/m:streamGenerateContent");
  EXPECT_EQ(req.query, "alt=sse");
  EXPECT_FALSE(json::parse(req.body).contains("stream"));
}

TEST_F(OwnStreamCallTest, RepeatsBeforeTheStreamOnlyAndReadsAWholeAnswer) {
  // The first request gets the 503 and the repeat gets a plain JSON answer, not an event stream.
  // That answer is still read, but it has no pieces, so the callback is not called.
  model_.script(
      fakes::kMessagesPath,
      {FakeModelServer::failure(503, "busy"),
       FakeModelServer::anthropicBlocks(json::array({{{"type", "text"}, {"text", "whole"}}}))});
  int calls = 0;
  OwnAnswer a = generateStream(
      ask(), [&](const std::string&) { ++calls; }, at("anthropic"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.answer["candidates"][0]["content"]["parts"][0]["text"], "whole");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(waits_, (std::vector<int64_t>{4000}));
  EXPECT_EQ(model_.requests().size(), 2u);

  // An error inside a begun stream is the answer: no repeat.
  model_.script(
      fakes::kMessagesPath,
      {FakeModelServer::events({json{{"type", "error"}, {"error", {{"message", "overloaded"}}}}})});
  OwnAnswer failed = generateStream(ask(), nullptr, at("anthropic"));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.answer["error"]["message"], "overloaded");
  // The two requests of the first part and one for this stream. A repeat would have made it four.
  EXPECT_EQ(model_.requests().size(), 3u);

  model_.script(fakes::kMessagesPath, {FakeModelServer::failure(400, "bad")});
  OwnAnswer bad = generateStream(ask(), nullptr, at("anthropic"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorText(bad, at("anthropic")), "Claude could not answer (error 400): bad");
}

// Each family's stream, whole and cut at the stand-in: a stream is an
// answer only when the service itself said it was over.
struct StreamShape {
  const char* name;
  // Goes to at(), which picks the base address and the name used in the expected error text.
  const char* kind;
  const char* path;
  // In sending order. The cases take a prefix of it or leave off its last event, so the order must
  // stay that of a real stream.
  std::vector<json> events;
  // How many events of the whole stream a cut one keeps.
  size_t cutAt;
  // What the whole stream's answer holds (its text, or its call's name).
  const char* tool;  // empty: a text answer "Hello"
  // What reaches the callback, whole or cut: every cut comes after the text.
  const char* shown;
};

// Every cut falls before the event that gives the reason for ending. For the text shapes it falls
// after the last piece: chat text keeps 2 of 4 events and has shown "Hello" by then. The call
// shapes with split arguments are left holding `{"pa`, which is not complete JSON.
std::vector<StreamShape> streamShapes() {
  // The same name and arguments as the calls sent in pieces below, so one check serves the three
  // families.
  json fc = {{"functionCall", {{"name", "write_file"}, {"args", {{"path", "a"}}}}}};
  return {
      // pieces, pieces, end chunk
      {"google text", "google", fakes::kGooglePath, FakeModelServer::googleChunks({"Hel", "lo"}),
       2, "", "Hello"},
      // piece, the call's chunk, end chunk: cut before the end
      {"google call", "google", fakes::kGooglePath,
       FakeModelServer::googleChunks({"Hel"}, json::array({fc})), 2, "write_file", "Hel"},
      // message_start, block start, 2 deltas, block stop, message_delta, message_stop
      {"anthropic text", "anthropic", fakes::kMessagesPath,
       FakeModelServer::anthropicEvents(json::array({{{"text", {"Hel", "lo"}}}})), 4, "", "Hello"},
      // message_start, text block (4), tool start, first input piece: cut
      {"anthropic call", "anthropic", fakes::kMessagesPath,
       FakeModelServer::anthropicEvents(
           json::array({{{"text", {"Hel"}}},
                        {{"tool", "tu_1"},
                         {"name", "write_file"},
                         {"json", {"{\"pa", "th\":\"a\"}"}}}}),
           "tool_use"),
       6, "write_file", "Hel"},
      // 2 pieces, finish, [DONE]
      {"chat text", "openai", fakes::kChatPath, FakeModelServer::chatChunks({"Hel", "lo"}), 2, "",
       "Hello"},
      // the call's name, first argument piece: cut
      {"chat call", "openai", fakes::kChatPath,
       FakeModelServer::chatToolChunks("c1", "write_file", {"{\"pa", "th\":\"a\"}"}), 2,
       "write_file", ""},
  };
}

TEST_F(OwnStreamCallTest, AStreamIsAnAnswerOnlyWhenTheServiceEndedIt) {
  using Cut = FakeModelServer::Cut;
  for (const auto& shape : streamShapes()) {
    struct Case {
      const char* name;
      FakeResponse response;
      bool whole;
    };
    std::vector<json> lastMissing = shape.events;
    lastMissing.pop_back();  // message_stop, "[DONE]": the reason before it is enough
    // The last case sends every event and then breaks the connection. It counts as whole because
    // the reason for ending was already read, so the broken connection no longer matters.
    std::vector<Case> cases = {
        {"whole", FakeModelServer::events(shape.events), true},
        {"closed early", FakeModelServer::cutEvents(shape.events, shape.cutAt, Cut::closed), false},
        {"connection dropped",
         FakeModelServer::cutEvents(shape.events, shape.cutAt, Cut::dropped), false},
        {"dropped after its end",
         FakeModelServer::cutEvents(shape.events, shape.events.size(), Cut::dropped), true},
    };
    // Google's last event is the chunk carrying finishReason itself. Without it the stream would
    // be a cut one, so this case fits only the other two families.
    if (std::string(shape.kind) != "google")
      cases.push_back({"last event missing", FakeModelServer::events(lastMissing), true});
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(shape.name) + ": " + c.name);
      model_.script(shape.path, {c.response});
      // The fake is shared by all shapes and cases, so only the growth in this round says how
      // often this case asked.
      size_t before = model_.requests().size();
      std::string shown;
      OwnAnswer a = generateStream(
          ask(), [&](const std::string& p) { shown += p; }, at(shape.kind));
      // Never asked again: the text shown would come twice.
      EXPECT_EQ(model_.requests().size(), before + 1);
      // A cut stream is reported through status and answer; `error` stays unset in the cut cases
      // as in the whole ones.
      EXPECT_FALSE(a.error);
      EXPECT_EQ(shown, shape.shown);
      if (c.whole) {
        ASSERT_EQ(a.status, 200) << a.answer.dump();
        json parts = a.answer["candidates"][0]["content"]["parts"];
        // An empty string begins with its terminating zero, so this is true only for the shapes
        // with a call. The call is looked for at the back because text may stand before it.
        if (*shape.tool) {
          EXPECT_EQ(parts.back()["functionCall"]["name"], shape.tool) << parts.dump();
          EXPECT_EQ(parts.back()["functionCall"]["args"], (json{{"path", "a"}}));
        } else {
          EXPECT_EQ(parts[0]["text"], "Hello");
        }
        continue;
      }
      ASSERT_EQ(a.status, 502) << a.answer.dump();
      std::string message = a.answer["error"]["message"];
      std::string said = errorText(a, at(shape.kind));
      // A response closed in order leaves nothing to add to the sentence. A dropped connection
      // adds a colon and the cause, whose wording is not fixed, so only its beginning is compared.
      if (std::string(c.name) == "closed early") {
        EXPECT_EQ(message, "the answer stopped part way");
      } else {
        // What broke the reading is named, the address is not.
        EXPECT_TRUE(message.starts_with("the answer stopped part way: ")) << message;
        EXPECT_EQ(message.find("127.0.0.1"), std::string::npos) << message;
      }
      EXPECT_TRUE(said.starts_with(at(shape.kind).Name +
                                   " could not answer (error 502): the answer stopped part way"))
          << said;
    }
  }
}

// An answer the service ended at its length limit is cut too: streamed in
// a build, or whole in a one-shot, for every family.
TEST_F(OwnStreamCallTest, AnAnswerEndedAtTheLengthLimitIsNoAnswer) {
  // The whole-answer forms of the limit: finishReason "MAX_TOKENS" here and finish_reason "length"
  // in the chat form below. Both hold usable text, "Hal", which must not pass for an answer.
  json googleWhole = {
      {"candidates",
       json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", "Hal"}}})}}},
                     {"finishReason", "MAX_TOKENS"}}})}};
  json chatWhole = {
      {"choices", json::array({{{"message", {{"role", "assistant"}, {"content", "Hal"}}},
                                {"finish_reason", "length"}}})}};
  struct Case {
    const char* kind;
    const char* path;
    std::vector<json> streamed;
    FakeResponse whole;
    std::string said;
  };
  // The common end of the sentence. Only its subject differs: "it" for the person's own service,
  // "Claude" for Anthropic.
  const std::string room =
      "ran out of room in one answer. Say \"continue\", or ask for a smaller step.";
  const std::string mine = "My AI could not answer (error 422): it " + room;
  const Case cases[] = {
      {"google", fakes::kGooglePath,
       FakeModelServer::googleChunks({"Hal"}, json::array(), "MAX_TOKENS"),
       FakeResponse::json(200, base::toJSON(googleWhole)), mine},
      {"openai", fakes::kChatPath, FakeModelServer::chatChunks({"Hal"}, "length"),
       FakeResponse::json(200, base::toJSON(chatWhole)), mine},
      {"anthropic", fakes::kMessagesPath,
       FakeModelServer::anthropicEvents(json::array({{{"text", {"Hal"}}}}), "max_tokens"),
       FakeModelServer::anthropicBlocks(json::array({{{"type", "text"}, {"text", "Hal"}}}),
                                        "max_tokens"),
       "Claude could not answer (error 422): Claude " + room},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    model_.script(c.path, {FakeModelServer::events(c.streamed)});
    std::string shown;
    OwnAnswer a = generateStream(ask(), [&](const std::string& p) { shown += p; }, at(c.kind));
    EXPECT_EQ(shown, "Hal");
    EXPECT_EQ(a.status, 422) << a.answer.dump();
    EXPECT_EQ(errorText(a, at(c.kind)), c.said);

    // A new script on the same path, since oneShot reads a whole answer and not a stream.
    model_.script(c.path, {c.whole});
    json one = oneShot("hi", "", {}, at(c.kind));
    // The text field holds the explanation, not the partial "Hal", so a caller that shows it shows
    // the reason.
    EXPECT_EQ(one, (json{{"ok", false}, {"text", c.said}}));
  }
}

}  // namespace
}  // namespace tessary::agents
