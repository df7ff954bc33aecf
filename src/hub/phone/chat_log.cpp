/*
 * Copies an AI answer while it streams to its reader and turns such a copy into entries of a chat
 * log on disk. teeWriter puts a TeeStream in front of the real stream; writes that the stream
 * accepts are offered to a shared TeeCopy, and the ended callback fires before the end is passed
 * on. phoneChatTurn parses the answer as NDJSON and inserts the turn at the position counted when
 * it began.
 */
#include "hub/phone/chat_log.h"

#include <utility>

#include "base/net/http_server.h"
#include "base/sys/files.h"
#include "hub/builder/build_state.h"
#include "hub/builder/chat.h"

namespace tessary::phone {
namespace {

using base::json;

// Passes everything on to the wrapped stream and keeps a copy.
class TeeStream final : public base::ResponseStream {
 public:
  TeeStream(std::shared_ptr<base::ResponseStream> inner, std::shared_ptr<TeeCopy> copy,
            std::function<void(TeeCopy&, std::string_view)> add, std::function<void()> ended)
      : inner_(std::move(inner)), copy_(std::move(copy)), add_(std::move(add)), ended_(std::move(ended)) {}
  ~TeeStream() override { finish(); }
  bool write(std::string data) override {
    // Copied first because the inner stream takes the string by move. It is kept only if the write
    // was accepted, so TeeCopy holds nothing that the stream turned away.
    std::string kept = data;
    bool ok = inner_->write(std::move(data));
    if (ok) add_(*copy_, kept);
    return ok;
  }
  // The turn is recorded before the reader sees the end, so a phone that
  // opens the chat right after finds it there.
  void end() override {
    finish();
    inner_->end();
  }
  bool gone() const override { return inner_->gone(); }
  std::stop_token goneToken() const override { return inner_->goneToken(); }
  std::function<void()> after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    return inner_->after(delay, std::move(fn));
  }
  void post(std::function<void()> fn) override { inner_->post(std::move(fn)); }
  void whenDelivered(std::function<void(bool)> fn) override { inner_->whenDelivered(std::move(fn)); }

 private:
  std::shared_ptr<base::ResponseStream> inner_;
  std::shared_ptr<TeeCopy> copy_;
  std::function<void(TeeCopy&, std::string_view)> add_;
  std::function<void()> ended_;
  // Both end and the destructor call finish, the latter for a writer that lets go without an end;
  // the flag lets ended_ run once.
  std::once_flag once_;

  void finish() {
    std::call_once(once_, [this] {
      if (ended_) ended_();
    });
  }
};

// The events of an NDJSON answer that become chat entries.
std::vector<json> keptEvents(std::string_view answer) {
  std::vector<json> out;
  size_t at = 0;
  while (at < answer.size()) {
    size_t nl = answer.find('\n', at);
    // A last line without a newline still counts: for "a", newline, "b" the second line spans 2 to
    // 3, then at becomes 4 and the loop stops.
    size_t end = nl == std::string_view::npos ? answer.size() : nl;
    // A line past the limit ends the reading there.
    if (end - at > kTurnLineMax) break;
    std::string_view line = answer.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    auto v = base::parseJSON(line);
    if (!v || !v->is_object()) continue;
    auto type = v->find("type");
    // An event with no type, or with a type that is not text, is kept.
    if (type != v->end() && type->is_string() && (*type == "delta" || *type == "ping")) continue;
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

std::mutex& chatLogLock() {
  static std::mutex mu;
  return mu;
}

json readChatLog(const std::string& path) {
  json v;
  if (!base::readJSONFile(path, v) || !v.is_array()) return json::array();
  return v;
}

void writeChatLog(const std::string& path, json entries) {
  if (!entries.is_array()) entries = json::array();
  if (entries.size() > builder::kChatKeep) {
    json kept = json::array();
    for (size_t i = entries.size() - builder::kChatKeep; i < entries.size(); i++) kept.push_back(std::move(entries[i]));
    entries = std::move(kept);
  }
  (void)builder::writeChatFile(path, base::toJSON(entries));
}

int TeeCopy::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string TeeCopy::contentType() const {
  std::lock_guard lock(mu_);
  return contentType_;
}

std::string TeeCopy::bytes() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void TeeCopy::set(int status, std::string contentType) {
  std::lock_guard lock(mu_);
  status_ = status;
  contentType_ = std::move(contentType);
}

void TeeCopy::add(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!data.empty() && buf_.size() < kTeeMax) buf_.append(data);
}

void teeWriter(base::Response& w, std::shared_ptr<TeeCopy> copy, std::function<void()> ended) {
  base::finishAnswer(w, [copy, ended = std::move(ended)](base::Response& answer) mutable {
    const std::string* type = answer.header("content-type");
    copy->set(answer.status, type ? *type : "");
    // A plain body is already whole, so it is copied and ended runs at once.
    if (!answer.stream) {
      copy->add(answer.body);
      if (ended) ended();
      return;
    }
    // The original stream function is kept as inner and handed a TeeStream instead of the real
    // stream. The lambda reaches the private TeeCopy::add through teeWriter's friendship, which
    // TeeStream lacks.
    answer.stream = [copy, ended = std::move(ended),
                     inner = std::move(answer.stream)](std::shared_ptr<base::ResponseStream> s) {
      inner(std::make_shared<TeeStream>(
          std::move(s), copy, [](TeeCopy& c, std::string_view d) { c.add(d); }, ended));
    };
  });
}

void phoneChatTurn(const std::string& path, const std::string& prompt, size_t earlier,
                   std::string_view answer, const std::string& from, builder::TurnAtEnd* held) {
  json user = {{"role", "user"}, {"text", prompt}};
  if (!from.empty()) user["from"] = from;
  // Parsed before chatLogLock is taken, so a long answer does not hold up other logs.
  json made = builder::chatEntriesOf(keptEvents(answer)).entries;
  // Expects the user's entry first; a turn of one entry means that the answer gave nothing to
  // record, and the note fills its place.
  auto write = [&](json turn) {
    if (turn.size() == 1) turn.push_back({{"role", "note"}, {"text", "The AI did not answer."}});
    std::lock_guard lock(chatLogLock());
    (void)builder::updateChat(path, [&](json& list) {
      // With earlier at 4 and 6 entries now, entries 0 to 3 stay in front, the turn follows, and
      // the 2 that arrived meanwhile come last.
      size_t at = std::min(earlier, list.size());
      json out = json::array();
      for (size_t i = 0; i < at; i++) out.push_back(std::move(list[i]));
      for (auto& e : turn) out.push_back(std::move(e));
      for (size_t i = at; i < list.size(); i++) out.push_back(std::move(list[i]));
      list = std::move(out);
    });
  };
  if (held) return held->write(std::move(user), std::move(made), write);
  json turn = json::array({std::move(user)});
  for (auto& e : made) turn.push_back(std::move(e));
  write(std::move(turn));
}

}  // namespace tessary::phone
