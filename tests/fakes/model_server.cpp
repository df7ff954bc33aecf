/*
 * Plays scripted model answers over a local HTTP server. The constructor routes POSTs on three API
 * paths to next(), which takes the answer from that path's queue, or a default success while the
 * queue is empty. The static builders keep no state: some make whole JSON answers, others make
 * event lists that events() or cutEvents() turns into a stream. A test hands such answers to
 * script() and points its client at url() or basesVar().
 */
#include "fakes/model_server.h"

#include <algorithm>

namespace tessary::fakes {

using base::json;

// The route pattern, not the request's own target, becomes the script key, so requests for
// different Gemini models draw from one queue. The handlers use mu_ and scripts_; http_ is
// declared after both, so it is destroyed first and joins its threads while they still exist.
FakeModelServer::FakeModelServer() {
  for (std::string path : {kGooglePath, kMessagesPath, kChatPath}) {
    http_.route("POST", path, [this, path](const FakeRequest&) { return next(path); });
  }
}

void FakeModelServer::script(const std::string& path, std::vector<FakeResponse> answers) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::deque<FakeResponse>(answers.begin(), answers.end());
}

FakeResponse FakeModelServer::next(const std::string& path) {
  std::lock_guard lock(mu_);
  auto& queue = scripts_[path];
  if (queue.empty()) {
    if (path == kGooglePath) return googleText("ok");
    if (path == kMessagesPath)
      return anthropicBlocks(json::array({{{"type", "text"}, {"text", "ok"}}}));
    return chatText("ok");
  }
  // The last answer is copied but not removed, so a script of A, B gives A, B, B and so on, and a
  // scripted queue never runs empty by use.
  FakeResponse r = queue.front();
  if (queue.size() > 1) queue.pop_front();
  return r;
}

FakeResponse FakeModelServer::googleText(const std::string& text) {
  json a = {
      {"candidates",
       json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", text}}})}}},
                     {"finishReason", "STOP"}}})}};
  return FakeResponse::json(200, base::toJSON(a));
}

FakeResponse FakeModelServer::anthropicBlocks(const json& content, const std::string& stop) {
  json a = {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"content", content},
            {"stop_reason", stop}};
  return FakeResponse::json(200, base::toJSON(a));
}

FakeResponse FakeModelServer::chatText(const std::string& text) {
  json a = {{"id", "c1"},
            {"choices", json::array({{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", text}}},
                                      {"finish_reason", "stop"}}})}};
  return FakeResponse::json(200, base::toJSON(a));
}

FakeResponse FakeModelServer::failure(int status, const std::string& message) {
  return FakeResponse::json(status, base::toJSON(json{{"error", {{"message", message}}}}));
}

FakeResponse FakeModelServer::events(std::vector<json> events, std::chrono::milliseconds gap) {
  FakeResponse r;
  r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  // The events are moved into the lambda and read without being changed, so a copy of this answer
  // can be played again when a script repeats it.
  r.stream = [events = std::move(events), gap](FakeStream& s) {
    for (const auto& e : events) {
      if (gap.count() > 0 && !s.sleep(gap)) return;
      // A string goes out as it is, because toJSON would put quotes around a marker such as
      // [DONE]. The empty line after the data ends the event for the reader.
      std::string data = e.is_string() ? e.get<std::string>() : base::toJSON(e);
      if (!s.write("data: " + data + "\n\n")) return;
    }
  };
  return r;
}

FakeResponse FakeModelServer::cutEvents(std::vector<json> events, size_t keep, Cut how) {
  // The min matters when keep is above the count: resize alone would pad the list with null
  // events. Keeping 5 of 3 leaves 3.
  events.resize(std::min(keep, events.size()));
  FakeResponse r = FakeModelServer::events(events);
  if (how == Cut::dropped) {
    r.stream = [inner = r.stream](FakeStream& s) {
      inner(s);
      s.cut();
    };
  }
  return r;
}

std::vector<json> FakeModelServer::googleChunks(const std::vector<std::string>& pieces,
                                                const json& lastParts, const std::string& finish) {
  std::vector<json> out;
  auto chunk = [](const json& parts) {
    return json{
        {"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}}}})}};
  };
  for (const auto& p : pieces) out.push_back(chunk(json::array({{{"text", p}}})));
  if (!lastParts.empty()) out.push_back(chunk(lastParts));
  // The finish reason travels in a last event of its own with empty parts, so pieces "a" and "b"
  // without lastParts give three events.
  json end = chunk(json::array());
  end["candidates"][0]["finishReason"] = finish;
  end["usageMetadata"] = {{"totalTokenCount", 10}};
  out.push_back(end);
  return out;
}

std::vector<json> FakeModelServer::chatChunks(const std::vector<std::string>& pieces,
                                              const std::string& finish) {
  std::vector<json> out;
  for (const auto& p : pieces) {
    out.push_back(json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", p}}}}})}});
  }
  out.push_back(
      json{{"choices",
            json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish}}})}});
  // A plain string, which events() sends unquoted. Two pieces thus give four entries: two deltas,
  // the finish and this marker.
  out.push_back("[DONE]");
  return out;
}

std::vector<json> FakeModelServer::chatToolChunks(const std::string& id, const std::string& name,
                                                  const std::vector<std::string>& argPieces) {
  auto delta = [](const json& call) {
    return json{{"choices",
                 json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({call})}}}}})}};
  };
  std::vector<json> out;
  // The id and name come once, in the first delta; later ones carry just the index and some
  // argument text. The pieces may split the arguments anywhere, since each is sent as a string.
  out.push_back(
      delta(json{{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}}}}));
  for (const auto& p : argPieces) {
    out.push_back(delta(json{{"index", 0}, {"function", {{"arguments", p}}}}));
  }
  out.push_back(json{
      {"choices",
       json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}})}});
  out.push_back("[DONE]");
  return out;
}

std::vector<json> FakeModelServer::anthropicEvents(const json& blocks, const std::string& stop) {
  std::vector<json> out;
  out.push_back(
      json{{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"content", json::array()}}}});
  int index = 0;
  for (const auto& b : blocks) {
    auto delta = [&](const json& d) {
      out.push_back(json{{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
    };
    if (b.contains("text")) {
      out.push_back(json{{"type", "content_block_start"},
                         {"index", index},
                         {"content_block", {{"type", "text"}, {"text", ""}}}});
      for (const auto& p : b["text"]) delta(json{{"type", "text_delta"}, {"text", p}});
    } else if (b.contains("tool")) {
      out.push_back(json{{"type", "content_block_start"},
                         {"index", index},
                         {"content_block",
                          {{"type", "tool_use"},
                           {"id", b["tool"]},
                           {"name", b["name"]},
                           {"input", json::object()}}}});
      for (const auto& p : b["json"])
        delta(json{{"type", "input_json_delta"}, {"partial_json", p}});
    } else if (b.contains("thinking")) {
      out.push_back(json{{"type", "content_block_start"},
                         {"index", index},
                         {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
      for (const auto& p : b["thinking"]) delta(json{{"type", "thinking_delta"}, {"thinking", p}});
      // The signature follows the last thinking piece and is sent even when the block has none,
      // then as "".
      delta(json{{"type", "signature_delta"}, {"signature", b.value("signature", "")}});
    }
    out.push_back(json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  out.push_back(json{{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}});
  out.push_back(json{{"type", "message_stop"}});
  return out;
}

std::string FakeModelServer::basesVar() const {
  // Each base stops short of its route: "/messages" added to the anthropic one gives
  // kMessagesPath.
  std::string v = "google=" + url("/v1beta/models") + ",anthropic=" + url("/v1");
  for (const char* id : {"openai", "openrouter", "mistral", "zhipu", "qwen", "deepseek"}) {
    v += std::string(",") + id + "=" + url("/v1");
  }
  return v;
}

}  // namespace tessary::fakes
