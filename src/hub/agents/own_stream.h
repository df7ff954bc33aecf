// Streamed answers: a reader of server-sent events and, for each family of
// model service, an assembler that turns its events into the neutral answer
// while each new piece of answer text goes to a callback at once. Readers
// hold only their own state; one reader serves one call on one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/agents/own_call.h"

namespace tessary::agents {

// Called with each new, non-empty piece of answer text, in order.
using TextSink = std::function<void(const std::string& piece)>;

// Splits bytes as they arrive into events and hands on each event's data
// (its "data:" lines joined by a line feed), skipping empty data and
// "[DONE]", which goes to `onDone` instead when one is given. A line over
// 16 MiB ends the reading.
class SseReader {
 public:
  explicit SseReader(std::function<void(const std::string& data)> handler,
                     std::function<void()> onDone = nullptr);
  // False once the reading has ended (a line too long).
  bool feed(std::string_view bytes);
  // The end of the stream: a pending event is handed on.
  void end();

 private:
  void line(std::string_view text);
  void dispatch();

  std::function<void(const std::string&)> handler_;
  std::function<void()> onDone_;
  std::string pending_;
  std::string data_;
  bool hasData_ = false;
  bool over_ = false;
};

void sseEvents(std::string_view bytes, const std::function<void(const std::string& data)>& handler);

// The message of a stream that ended before the service said its answer
// was whole: closed early, a failed read, or the time limit.
inline constexpr const char* kAnswerCut = "the answer stopped part way";

// Gathers one service family's stream events into its answer.
class StreamAssembler {
 public:
  virtual ~StreamAssembler() = default;
  virtual void event(const std::string& data) = 0;
  // The "[DONE]" event.
  virtual void done() {}
  // Whether the stream ended before its own end event, with no error event.
  virtual bool cut() const = 0;
  // What arrived, as the answer: status 200 for a stream that reached its
  // own end, else 502 with the error event's message or kAnswerCut. A cut
  // answer is never the person's whole answer, though its text has already
  // gone to the callback.
  virtual OwnAnswer end() = 0;
};

// "google", "anthropic", or (any other kind) chat completions.
std::unique_ptr<StreamAssembler> streamAssembler(const OwnCall& call, TextSink sink);

// Whole streams, read at once.
OwnAnswer streamGoogle(std::string_view bytes, const TextSink& sink);
OwnAnswer streamAnthropic(std::string_view bytes, const TextSink& sink, const OwnCall& call);
OwnAnswer streamOpenAI(std::string_view bytes, const TextSink& sink);

// An answer of a Gemini-style ("google") or OpenAI-style service that it
// ended at its length limit, refused as such (422); nothing for any other.
std::optional<OwnAnswer> outOfRoomIn(const base::json& answer, std::string_view kind);

// An answer that came whole although a stream was asked for.
OwnAnswer whole(const base::json& answer, const OwnCall& call);

// The streamed twin of generate: the same repeats before the stream
// begins; a stream once begun is never repeated (its text was shown), and
// one that is cut gives 502 with kAnswerCut and what cut it.
OwnAnswer generateStream(const base::json& request, const TextSink& sink, const OwnCall& call);

}  // namespace tessary::agents
