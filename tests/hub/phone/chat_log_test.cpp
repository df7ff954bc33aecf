// A turn recorded in a chat log, and the copy of a streamed answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/net/http_server.h"
#include "base/text/json.h"
#include "hub/phone/chat_log.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using base::json;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Writes events the way an answer streams them, one JSON object per line with a newline after
// each. An empty list gives an empty string.
std::string lines(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += base::toJSON(e) + "\n";
  return out;
}

class ChatLog : public ::testing::Test {
 protected:
  TempDir dir;
  // Uses dir, so it must stay declared after it: members are initialised in that order.
  std::string log = dir.file("agent/chat.json");
};

TEST_F(ChatLog, ATurnBecomesThePersonsEntryAndTheAnswersEntries) {
  // An empty "from" leaves that key out of the person's entry. The delta is not recorded, since
  // the assistant event repeats the full text; pings and lines that aren't JSON are skipped, and
  // an empty answer becomes a note.
  struct Case {
    const char* name;
    std::string answer;
    std::string from;
    json entries;
  } cases[] = {
      {"an answer",
       lines({{{"type", "start"}}, {{"type", "delta"}, {"text", "Hel"}}, {{"type", "assistant"}, {"text", "Hello"}},
              {{"type", "ping"}}, {{"type", "done"}}}),
       "phone",
       json::array({{{"from", "phone"}, {"role", "user"}, {"text", "hi"}}, {{"role", "ai"}, {"text", "Hello"}}})},
      {"an error",
       lines({{{"type", "error"}, {"message", "the agent failed: no key"}}, {{"type", "done"}}}), "",
       json::array({{{"role", "user"}, {"text", "hi"}}, {{"role", "bad"}, {"text", "the agent failed: no key"}}})},
      {"steps and junk lines",
       "not json\r\n" +
           lines({{{"type", "tool_call"}, {"name", "read_file"}, {"input", {{"path", "a.py"}}}},
                  {{"type", "assistant"}, {"text", "Done"}}}),
       "",
       json::array({{{"role", "user"}, {"text", "hi"}},
                    {{"role", "steps"}, {"steps", json::array({"read_file a.py"})}},
                    {{"role", "ai"}, {"text", "Done"}}})},
      {"nothing", "", "",
       json::array({{{"role", "user"}, {"text", "hi"}}, {{"role", "note"}, {"text", "The AI did not answer."}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a log; removing a file that doesn't exist is no error here.
    std::filesystem::remove(log);
    phoneChatTurn(log, "hi", 0, c.answer, c.from);
    EXPECT_EQ(json::parse(readAll(log)), c.entries);
  }
}

TEST_F(ChatLog, ATurnGoesWhereTheLogEndedAndTheNewest150Stay) {
  json entries = json::array();
  for (int i = 0; i < 150; i++) entries.push_back({{"role", "note"}, {"text", std::to_string(i)}, {"x", {1, 2}}});
  writeAll(log, base::toJSON(entries));
  {
    // The braces release the lock before phoneChatTurn works on the same log.
    std::lock_guard lock(chatLogLock());
    EXPECT_EQ(readChatLog(log).size(), 150u);
  }
  // Two entries added by the page while the turn ran stay after it.
  json later = entries;
  later.push_back({{"role", "user"}, {"text", "page 1"}});
  later.push_back({{"role", "ai"}, {"text", "page 2"}});
  writeAll(log, base::toJSON(later));
  // 150 is the log's length when the turn began, so the turn goes in there, ahead of the page's
  // two entries. That makes 154 entries, and the oldest four, "0" to "3", are cut.
  phoneChatTurn(log, "q", 150, lines({{{"type", "assistant"}, {"text", "a"}}}), "");
  json got = json::parse(readAll(log));
  ASSERT_EQ(got.size(), 150u);
  // Notes "4" to "149" fill indexes 0 to 145, which puts the turn at 146 and 147 and the page's
  // entries last.
  EXPECT_EQ(got[0]["text"], "4");
  EXPECT_EQ(got[0]["x"], json({1, 2}));  // entries pass through unchanged
  EXPECT_EQ(got[146], (json{{"role", "user"}, {"text", "q"}}));
  EXPECT_EQ(got[147], (json{{"role", "ai"}, {"text", "a"}}));
  EXPECT_EQ(got[148]["text"], "page 1");
  EXPECT_EQ(got[149]["text"], "page 2");
  EXPECT_EQ(testing::modeOf(log), 0644u);

  // An earlier length past a log that shrank means its end; a log that is
  // not a list counts as empty.
  writeAll(log, "{\"not\":\"a list\"}");
  EXPECT_TRUE(readChatLog(log).empty());
  // Position 9 lies past the empty log, so the turn goes at its end: the question, and the note
  // for a missing answer.
  phoneChatTurn(log, "q", 9, "", "");
  EXPECT_EQ(json::parse(readAll(log)).size(), 2u);
}

// A stream that takes what is written and can be told to refuse.
class SinkStream final : public base::ResponseStream {
 public:
  bool write(std::string data) override {
    // Refuses before storing, so got holds accepted data only.
    if (refuse) return false;
    got += data;
    return true;
  }
  void end() override { ended = true; }
  // Stays false even when refusing, so a writer learns of the refusal only from the result of
  // write().
  bool gone() const override { return false; }
  std::stop_token goneToken() const override { return {}; }
  // The timer never fires and its cancel function does nothing; post() runs its function at once,
  // on the same thread.
  std::function<void()> after(std::chrono::milliseconds, std::function<void()>) override { return [] {}; }
  void post(std::function<void()> fn) override { fn(); }
  std::string got;
  bool refuse = false, ended = false;
};

TEST(TeeWriter, CopiesWhatTheAnswerSendsAsItPasses) {
  base::Response w;
  w.status = 200;
  w.setHeader("content-type", "application/x-ndjson; charset=utf-8");
  w.stream = [](std::shared_ptr<base::ResponseStream> s) {
    s->write("{\"type\":\"start\"}\n");
    s->write("{\"type\":\"done\"}\n");
    s->end();
  };
  auto copy = std::make_shared<TeeCopy>();
  // Replaces w.stream with a copying version. Status and content type can be read straight away,
  // but the bytes arrive only when the stream runs.
  teeWriter(w, copy);
  EXPECT_EQ(copy->status(), 200);
  EXPECT_EQ(copy->contentType(), "application/x-ndjson; charset=utf-8");
  auto sink = std::make_shared<SinkStream>();
  w.stream(sink);
  EXPECT_EQ(sink->got, "{\"type\":\"start\"}\n{\"type\":\"done\"}\n");
  EXPECT_TRUE(sink->ended);
  EXPECT_EQ(copy->bytes(), sink->got);

  // A refused write is not copied; a plain answer's body is.
  base::Response plain;
  plain.status = 409;
  plain.body = "{\"ok\":false}";
  auto other = std::make_shared<TeeCopy>();
  // There is no stream here, so the body is copied during the call itself.
  teeWriter(plain, other);
  EXPECT_EQ(other->status(), 409);
  EXPECT_EQ(other->bytes(), "{\"ok\":false}");
  base::Response refused;
  refused.stream = [](std::shared_ptr<base::ResponseStream> s) { s->write("lost"); };
  auto none = std::make_shared<TeeCopy>();
  teeWriter(refused, none);
  auto closed = std::make_shared<SinkStream>();
  closed->refuse = true;
  refused.stream(closed);
  // The copy takes a chunk only if the real stream accepted it, so it never holds more than the
  // receiver was given.
  EXPECT_EQ(none->bytes(), "");
}

}  // namespace
}  // namespace tessary::phone
