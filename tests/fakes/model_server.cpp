#include "fakes/model_server.h"

namespace tessary::fakes {

using core::json;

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
  FakeResponse r = queue.front();
  if (queue.size() > 1) queue.pop_front();
  return r;
}

FakeResponse FakeModelServer::googleText(const std::string& text) {
  json a = {
      {"candidates",
       json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", text}}})}}},
                     {"finishReason", "STOP"}}})}};
  return FakeResponse::json(200, core::toJSON(a));
}

FakeResponse FakeModelServer::anthropicBlocks(const json& content, const std::string& stop) {
  json a = {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"content", content},
            {"stop_reason", stop}};
  return FakeResponse::json(200, core::toJSON(a));
}

FakeResponse FakeModelServer::chatText(const std::string& text) {
  json a = {{"id", "c1"},
            {"choices", json::array({{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", text}}},
                                      {"finish_reason", "stop"}}})}};
  return FakeResponse::json(200, core::toJSON(a));
}

FakeResponse FakeModelServer::failure(int status, const std::string& message) {
  return FakeResponse::json(status, core::toJSON(json{{"error", {{"message", message}}}}));
}

std::string FakeModelServer::basesVar() const {
  std::string v = "google=" + url("/v1beta/models") + ",anthropic=" + url("/v1");
  for (const char* id : {"openai", "openrouter", "mistral", "zhipu", "qwen", "deepseek"}) {
    v += std::string(",") + id + "=" + url("/v1");
  }
  return v;
}

}  // namespace tessary::fakes
