/*
 * Pieces a streamed answer together into one neutral answer while passing its text on as it
 * arrives. SseReader cuts the bytes into lines and events and hands each event's data to the
 * assembler for the service's format. Every assembler's end follows one order: a reported error
 * wins, then a missing finish sign means the answer was cut, and only then is the answer built.
 * The reader's end must run before the assembler's, or a last event without its blank line is
 * lost. Unstreamed answers go through whole, which applies the same length-limit rule.
 */
#include "hub/agents/own_stream.h"

#include <vector>

#include "hub/agents/record_fields.h"

namespace tessary::agents {
namespace {

using base::json;

constexpr size_t kMostLine = size_t{16} << 20;
// Bounds the list that OpenAIStream grows to an index named by the service; without it one huge
// index would allocate as many entries.
constexpr size_t kMostCalls = 64;
constexpr const char* kStoppedMidway = "the service stopped in the middle of its answer";

using fields::member;

json parsedObject(const std::string& data) {
  auto parsed = base::parseJSON(data);
  return parsed && parsed->is_object() ? std::move(*parsed) : json();
}

// The chunk as an object; null for data that is not one, and for a chunk
// with an "error" object, which replaces `error`.
json chunkOrError(const std::string& data, json& error) {
  json chunk = parsedObject(data);
  if (!chunk.is_object()) return json();
  if (fields::object(chunk, "error")) {
    error = std::move(chunk);
    return json();
  }
  return chunk;
}

// The HTTP status was 200 when the stream began, so a failing one is set here for callers that
// look only at the status.
OwnAnswer cutAnswer() {
  return OwnAnswer{json{{"error", {{"message", kAnswerCut}}}}, 502, std::nullopt};
}

// An answer the service ended at its length limit is cut as surely as one
// whose connection broke; the Messages API's own case is fromAnthropic's.
bool outOfRoom(std::string_view kind, std::string_view reason) {
  return kind == "google" ? reason == "MAX_TOKENS" : kind != "anthropic" && reason == "length";
}

// The text opens in lower case because errorText places it after "could not answer (error 422): ".
OwnAnswer outOfRoomAnswer() {
  return OwnAnswer{json{{"error",
                         {{"message",
                           "it ran out of room in one answer. Say \"continue\", or ask for a "
                           "smaller step."}}}},
                   422, std::nullopt};
}

// A missing or empty message is replaced by a fixed one, so errorText has a cause to show.
OwnAnswer streamError(const json& error) {
  std::string m;
  if (const json* e = fields::object(error, "error")) m = fields::str(*e, "message");
  if (m.empty()) m = kStoppedMidway;
  return OwnAnswer{json{{"error", {{"message", m}}}}, 502, std::nullopt};
}

// Only parts like this go to the sink and are merged with each other; thoughts and function calls
// are stored as they came.
bool plainText(const json& part) {
  const json* text = member(part, "text");
  const json* thought = member(part, "thought");
  return text && text->is_string() && !(thought && *thought == true) &&
         !part.contains("functionCall");
}

class GoogleStream final : public StreamAssembler {
 public:
  explicit GoogleStream(TextSink sink) : sink_(std::move(sink)) {}

  void event(const std::string& data) override {
    json chunk = chunkOrError(data, error_);
    if (chunk.is_null()) return;
    if (const json* usage = member(chunk, "usageMetadata")) usage_ = *usage;
    const json* candidates = member(chunk, "candidates");
    if (!candidates || !candidates->is_array() || candidates->empty()) return;
    const json& first = (*candidates)[0];
    // Read before the content is checked, as a chunk may bring the reason and no parts; returning
    // first would make a finished answer look cut.
    if (std::string reason = fields::str(first, "finishReason"); !reason.empty()) reason_ = reason;
    const json* content = fields::object(first, "content");
    const json* parts = content ? member(*content, "parts") : nullptr;
    if (!parts || !parts->is_array()) return;
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      if (!plainText(part)) {
        parts_.push_back(part);
        continue;
      }
      std::string text = part["text"].get<std::string>();
      if (!text.empty() && sink_) sink_(text);
      // Neighbouring plain pieces grow into one part, and any other part ends the run: "Hel",
      // "lo", a function call and "x" give three parts, "Hello", the call and "x".
      if (parts_.empty() || !plainText(parts_.back())) {
        parts_.push_back(part);
        continue;
      }
      json& last = parts_.back();
      last["text"].get_ref<std::string&>() += text;
      // Pieces with empty text come this far too, since they may still carry a signature for the
      // run.
      if (part.contains("thoughtSignature") && !last.contains("thoughtSignature"))
        last["thoughtSignature"] = part["thoughtSignature"];
    }
  }

  // Only the last chunk carries a finish reason.
  bool cut() const override { return error_.is_null() && reason_.empty(); }

  OwnAnswer end() override {
    if (!error_.is_null()) return streamError(error_);
    if (cut()) return cutAnswer();
    if (outOfRoom("google", reason_)) return outOfRoomAnswer();
    json candidate = {{"content", {{"role", "model"}, {"parts", parts_}}}};
    if (!reason_.empty()) candidate["finishReason"] = reason_;
    json answer = {{"candidates", json::array({candidate})}};
    if (!usage_.is_null()) answer["usageMetadata"] = usage_;
    return OwnAnswer{answer, 200, std::nullopt};
  }

 private:
  TextSink sink_;
  json parts_ = json::array();
  std::string reason_;
  json usage_;
  json error_;
};

class AnthropicStream final : public StreamAssembler {
 public:
  AnthropicStream(TextSink sink, const OwnCall& call) : sink_(std::move(sink)), call_(call) {}

  void event(const std::string& data) override {
    json e = parsedObject(data);
    if (!e.is_object()) return;
    std::string_view type = fields::view(e, "type");
    if (type == "error") {
      error_ = e;
    } else if (type == "content_block_start") {
      const json* block = fields::object(e, "content_block");
      // Both lists grow together, so a block and its raw input share an index. Blocks are numbered
      // by arrival; the index in this event is not read.
      blocks_.push_back(block ? *block : json::object());
      inputs_.emplace_back();
    } else if (type == "content_block_delta") {
      json* block = blockAt(e);
      const json* delta = fields::object(e, "delta");
      if (!block || !delta) return;
      std::string_view kind = fields::view(*delta, "type");
      // In place: a long answer is never copied per piece.
      auto append = [&](const char* key, const char* from) {
        std::string piece = fields::str(*delta, from);
        json& field = (*block)[key];
        // get_ref throws on a value that is not a string, so a missing or other field is made ""
        // first.
        if (!field.is_string()) field = "";
        field.get_ref<std::string&>() += piece;
        return piece;
      };
      if (kind == "text_delta") {
        std::string piece = append("text", "text");
        if (!piece.empty() && sink_) sink_(piece);
      } else if (kind == "input_json_delta") {
        // The pieces are not JSON by themselves: {"a": and 1} parse only once joined, so they wait
        // here until the block stops. The pointer's distance from the start of blocks_ is the
        // index.
        inputs_[static_cast<size_t>(block - blocks_.data())] += fields::str(*delta, "partial_json");
      } else if (kind == "thinking_delta") {
        append("thinking", "thinking");
      } else if (kind == "signature_delta") {
        append("signature", "signature");
      }
    } else if (type == "content_block_stop") {
      json* block = blockAt(e);
      if (!block || fields::str(*block, "type") != "tool_use") return;
      // Empty or unreadable input becomes {}, so a tool call that streamed no arguments still has
      // an input object.
      json input = parsedObject(inputs_[static_cast<size_t>(block - blocks_.data())]);
      (*block)["input"] = input.is_object() ? input : json::object();
    } else if (type == "message_delta") {
      if (const json* delta = fields::object(e, "delta")) {
        if (std::string stop = fields::str(*delta, "stop_reason"); !stop.empty()) stop_ = stop;
      }
    } else if (type == "message_stop") {
      stopped_ = true;
    }
  }

  // The stop reason comes after the last block has ended.
  bool cut() const override { return error_.is_null() && stop_.empty() && !stopped_; }

  OwnAnswer end() override {
    if (!error_.is_null()) return streamError(error_);
    if (cut()) return cutAnswer();
    json content = json::array();
    // The blocks are moved out, so end can give the content only once. cut still works afterwards,
    // which attempts relies on, because it reads none of them.
    for (auto& b : blocks_) content.push_back(std::move(b));
    return fromAnthropic(json{{"content", content}, {"stop_reason", stop_}}, call_);
  }

 private:
  // A missing index means block 0. A negative or non-integer one, or one beyond the blocks started
  // so far, gives null and the event is ignored. The pointer is valid only until blocks_ grows.
  json* blockAt(const json& e) {
    size_t index = 0;
    if (const json* i = member(e, "index")) {
      if (!i->is_number_integer() && !i->is_number_unsigned()) return nullptr;
      auto n = i->get<int64_t>();
      if (n < 0) return nullptr;
      index = static_cast<size_t>(n);
    }
    return index < blocks_.size() ? &blocks_[index] : nullptr;
  }

  TextSink sink_;
  // A reference, not a copy: the OwnCall must outlive the assembler.
  const OwnCall& call_;
  std::vector<json> blocks_;
  std::vector<std::string> inputs_;
  std::string stop_;
  bool stopped_ = false;
  json error_;
};

class OpenAIStream final : public StreamAssembler {
 public:
  explicit OpenAIStream(TextSink sink) : sink_(std::move(sink)) {}

  void event(const std::string& data) override {
    json chunk = chunkOrError(data, error_);
    if (chunk.is_null()) return;
    const json* choices = member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return;
    const json& first = (*choices)[0];
    if (std::string reason = fields::str(first, "finish_reason"); !reason.empty()) reason_ = reason;
    const json* delta = fields::object(first, "delta");
    if (!delta) return;
    if (std::string piece = fields::str(*delta, "content"); !piece.empty()) {
      text_ += piece;
      if (sink_) sink_(piece);
    }
    const json* calls = member(*delta, "tool_calls");
    if (!calls || !calls->is_array()) return;
    for (const auto& c : *calls) {
      if (!c.is_object()) continue;
      Call* call = callFor(c);
      if (!call) continue;
      // A later id or name replaces the earlier one, while arguments arrive in pieces and are
      // appended; an empty id or name leaves the known one alone.
      if (std::string id = fields::str(c, "id"); !id.empty()) call->id = id;
      const json* fn = fields::object(c, "function");
      if (!fn) continue;
      if (std::string name = fields::str(*fn, "name"); !name.empty()) call->name = name;
      call->args += fields::str(*fn, "arguments");
    }
  }

  void done() override { done_ = true; }

  // The finish reason comes with the last piece; "[DONE]" after it.
  bool cut() const override { return error_.is_null() && reason_.empty() && !done_; }

  OwnAnswer end() override {
    if (!error_.is_null()) return streamError(error_);
    if (cut()) return cutAnswer();
    if (outOfRoom("openai", reason_)) return outOfRoomAnswer();
    json message = {{"role", "assistant"}, {"content", text_}};
    json toolCalls = json::array();
    for (const auto& c : calls_) {
      // Skips the gaps callFor can open: if the first entry names index 2, entries 0 and 1 exist
      // without a name.
      if (c.name.empty()) continue;
      toolCalls.push_back(json{{"id", c.id},
                               {"type", "function"},
                               {"function", {{"name", c.name}, {"arguments", c.args}}}});
    }
    if (!toolCalls.empty()) message["tool_calls"] = toolCalls;
    // Rebuilt in the shape of an unstreamed completion, so that fromOpenAI serves both paths.
    json completion = {
        {"choices", json::array({json{{"message", message}, {"finish_reason", reason_}}})}};
    return OwnAnswer{fromOpenAI(completion), 200, std::nullopt};
  }

 private:
  struct Call {
    std::string id, name, args;
  };

  // An entry without an index opens a new call at the end of the list; with one, the list grows to
  // reach it. Index 63 is the last accepted. The pointer is valid only until the next resize.
  Call* callFor(const json& entry) {
    size_t index = calls_.size();
    if (const json* i = member(entry, "index")) {
      if (!i->is_number_integer() && !i->is_number_unsigned()) return nullptr;
      auto n = i->get<int64_t>();
      if (n < 0 || n >= static_cast<int64_t>(kMostCalls)) return nullptr;
      index = static_cast<size_t>(n);
    }
    if (index >= kMostCalls) return nullptr;
    if (index >= calls_.size()) calls_.resize(index + 1);
    return &calls_[index];
  }

  TextSink sink_;
  std::string text_;
  std::vector<Call> calls_;
  std::string reason_;
  bool done_ = false;
  json error_;
};

// The result of feed is not needed: after an over-long line the assembler reports a cut unless an
// error or the finish had already come.
OwnAnswer readAll(std::string_view bytes, StreamAssembler& a) {
  SseReader reader([&a](const std::string& data) { a.event(data); }, [&a] { a.done(); });
  reader.feed(bytes);
  reader.end();
  return a.end();
}

}  // namespace

SseReader::SseReader(std::function<void(const std::string& data)> handler,
                     std::function<void()> onDone)
    : handler_(std::move(handler)), onDone_(std::move(onDone)) {}

// Chunks may break anywhere, so an unfinished line waits in pending_: "data: a" and then "b\n\n"
// give the line "data: ab" and the event "ab". Once over_ is set it stays set, and every later
// call returns false.
bool SseReader::feed(std::string_view bytes) {
  while (!over_ && !bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before the append, so a line that never ends cannot keep growing in memory.
      if (pending_.size() + bytes.size() > kMostLine) {
        over_ = true;
        break;
      }
      pending_.append(bytes);
      break;
    }
    if (pending_.empty()) {
      line(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole);
    }
    bytes.remove_prefix(nl + 1);
  }
  return !over_;
}

void SseReader::line(std::string_view text) {
  if (text.size() > kMostLine) {
    over_ = true;
    return;
  }
  // Lines may end in CRLF; a carriage return left in place would keep a blank line from ending its
  // event.
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.empty()) return dispatch();
  // Event names, ids and comments are dropped, so the assemblers must find all they need in the
  // data itself.
  if (!text.starts_with("data:")) return;
  text.remove_prefix(5);
  if (text.starts_with(' ')) text.remove_prefix(1);
  // Data lines of one event are joined by line feeds. hasData_ is asked rather than data_, so an
  // empty first line counts: "data:" and then "data: x" give "\nx".
  if (hasData_) data_ += '\n';
  data_.append(text);
  hasData_ = true;
}

void SseReader::dispatch() {
  hasData_ = false;
  // The buffer is kept for the next event: no allocation per event.
  if (data_ == "[DONE]") {
    // The marker is kept from the handler even when no onDone_ was given.
    if (onDone_) onDone_();
  } else if (!data_.empty()) {
    handler_(data_);
  }
  data_.clear();
}

void SseReader::end() {
  // A last line without its line feed still counts, unless it was too long.
  if (!over_ && !pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    line(rest);
  }
  // Hands over an event that the end of the bytes closed in place of a blank line.
  dispatch();
}

void sseEvents(std::string_view bytes,
               const std::function<void(const std::string& data)>& handler) {
  SseReader reader(handler);
  reader.feed(bytes);
  reader.end();
}

// Only the Anthropic assembler holds on to the call, for fromAnthropic at the end; the others need
// nothing from it after this choice.
std::unique_ptr<StreamAssembler> streamAssembler(const OwnCall& call, TextSink sink) {
  if (call.Kind == "google") return std::make_unique<GoogleStream>(std::move(sink));
  if (call.Kind == "anthropic") return std::make_unique<AnthropicStream>(std::move(sink), call);
  return std::make_unique<OpenAIStream>(std::move(sink));
}

OwnAnswer streamGoogle(std::string_view bytes, const TextSink& sink) {
  GoogleStream a(sink);
  return readAll(bytes, a);
}

OwnAnswer streamAnthropic(std::string_view bytes, const TextSink& sink, const OwnCall& call) {
  AnthropicStream a(sink, call);
  return readAll(bytes, a);
}

OwnAnswer streamOpenAI(std::string_view bytes, const TextSink& sink) {
  OpenAIStream a(sink);
  return readAll(bytes, a);
}

// Looks at the first choice only, and gives nothing when there is none or it ended for another
// reason.
std::optional<OwnAnswer> outOfRoomIn(const json& answer, std::string_view kind) {
  const bool google = kind == "google";
  const json* choices = member(answer, google ? "candidates" : "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  if (!outOfRoom(kind, fields::str((*choices)[0], google ? "finishReason" : "finish_reason"))) return std::nullopt;
  return outOfRoomAnswer();
}

// Anthropic answers leave first because fromAnthropic judges the length limit itself. The others
// are tested before translation, while the service's own finish reason is at hand; a "google"
// answer is neutral already and passes unchanged.
OwnAnswer whole(const json& answer, const OwnCall& call) {
  if (call.Kind == "anthropic") return fromAnthropic(answer, call);
  if (auto refused = outOfRoomIn(answer, call.Kind)) return std::move(*refused);
  if (call.Kind == "google") return OwnAnswer{answer, 200, std::nullopt};
  return OwnAnswer{fromOpenAI(answer), 200, std::nullopt};
}

}  // namespace tessary::agents
