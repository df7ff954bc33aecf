#include "hub/agents/mcp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/net/http_client.h"
#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/identity.h"

namespace tessary::agents {

using base::format;

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;
// Blanks around a line do not count against the limit; this much of them is
// read before a line is judged too long.
constexpr size_t kBlankSlack = size_t{1} << 20;
// A tool call waits 135 s, above the phone's 120 s answer time. A shell
// command waits as long as it may run (900 s), or as long as a production
// question may wait (5 minutes) and its run then take (600 s): a call
// given up sooner would tell the agent it failed while the person can still
// allow it.
constexpr auto kToolCallLimit = std::chrono::seconds(135);
constexpr auto kCommandCallLimit = std::chrono::seconds(5 * 60 + 600 + 60);

std::string answerLine(const json& id, std::string_view member, const json& value) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += base::toJSON(id);
  line += ",\"";
  line += member;
  line += "\":";
  line += base::toJSON(value);
  line += '}';
  return line;
}

const std::string* stringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::mutex& memoryMu() {
  static std::mutex mu;
  return mu;
}

MemoryLoader& memoryLoaderStore() {
  static MemoryLoader loader;
  return loader;
}

MemoryLoader memoryLoader() {
  std::lock_guard lock(memoryMu());
  return memoryLoaderStore();
}

json toolFailure(const std::string& tool, std::string_view why) {
  json item = {{"type", "text"}, {"text", format("%s failed: %s", tool, why)}};
  return json{{"content", json::array({std::move(item)})}, {"isError", true}};
}

// A body read as a JSON object; anything else is an empty one.
json bodyObject(const std::string& body) {
  if (body.empty()) return json::object();
  auto v = base::parseJSON(body);
  if (!v || !v->is_object()) return json::object();
  return std::move(*v);
}

// The hub's own words in an error answer ({"error": {"message"}}), if any.
const std::string* hubErrorWords(const json& body) {
  if (auto e = body.find("error"); e != body.end() && e->is_object()) return stringField(*e, "message");
  return nullptr;
}

// The hub's own words from an error answer, else the start of the body.
std::string hubMessage(const std::string& body) {
  json v = bodyObject(body);
  if (const std::string* m = hubErrorWords(v)) return *m;
  std::string text = base::oneLine(base::trimSpace(body));
  if (text.empty()) return "(no answer text)";
  return text.size() > 300 ? text.substr(0, 300) : text;
}

// The build's address on the hub, as the back-end wired it.
class HubLink {
 public:
  // The settings the back-end put in our environment, read once.
  [[nodiscard]] static base::Result<HubLink> fromEnv(const std::string& buildID) {
    HubLink link;
    std::string scheme = base::envOr("CORVANE_HUB_SCHEME");
    if (scheme.empty()) scheme = "http";
    if (scheme != "http" && scheme != "https") {
      return base::fail(format("CORVANE_HUB_SCHEME %q is neither http nor https", scheme));
    }
    // An empty port would quietly mean port 80.
    std::string port = base::envOr("CORVANE_HUB_PORT");
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return base::fail(format("CORVANE_HUB_PORT %q is not a port number", port));
    }
    link.https_ = scheme == "https";
    link.token_ = base::envOr("CORVANE_HUB_TOKEN");
    if (std::string file = base::envOr(kHubTokenFileEnv); link.token_.empty() && !file.empty()) {
      auto token = base::readFileLimited(file, 4096);
      if (!token) return base::fail(token.error().context("reading the hub token"));
      link.token_ = std::string(base::trimSpace(*token));
    }
    link.base_ = scheme + "://127.0.0.1:" + port + "/hub/build/" + buildID;
    return link;
  }

  [[nodiscard]] base::Result<base::HttpResponse> send(std::string method, std::string_view action,
                                                      std::string body, std::chrono::milliseconds timeout,
                                                      std::stop_token stop = {}) const {
    base::HttpRequest req;
    // A stop closes the connection: the hub then ends what the call waits
    // for (a production question) as it does for an agent that left.
    req.stop = std::move(stop);
    req.method = std::move(method);
    req.url = base_ + "/" + std::string(action);
    req.body = std::move(body);
    req.timeout = timeout;
    req.redirects = base::RedirectMode::none;
    req.proxy = base::ProxyUse::none;
    req.headers = {{"authorization", "Bearer " + token_}, {"content-type", "application/json"}};
    if (https_) {
      // Only the hub's own certificate will do; it names no host.
      auto pem = base::readFile(core::certPath());
      if (!pem) return base::fail(pem.error().context(req.method + " " + req.url));
      req.tls.pinnedCertPEM = std::move(*pem);
    }
    return base::httpRequest(req);
  }

 private:
  bool https_ = false;
  std::string token_;
  std::string base_;
};

}  // namespace

namespace detail {

std::optional<json> mcpTool(const json& hubTool) {
  if (!hubTool.is_object()) return std::nullopt;
  json tool = json::object();
  auto name = hubTool.find("name");
  tool["name"] = name != hubTool.end() ? *name : json("");
  const std::string* description = stringField(hubTool, "description");
  tool["description"] = description ? *description : "";
  // Clients reject the whole list when one schema is not an object's, so a
  // schema without its type gets it and one that is no object is replaced.
  auto schema = hubTool.find("input_schema");
  if (schema != hubTool.end() && schema->is_object()) {
    json fixed = *schema;
    fixed["type"] = "object";
    tool["inputSchema"] = std::move(fixed);
  } else {
    tool["inputSchema"] = json{{"type", "object"}, {"properties", json::object()}};
  }
  return tool;
}

json mcpCallResult(const json& toolResult) {
  json content = json::array();
  const std::string* text = toolResult.is_object() ? stringField(toolResult, "text") : nullptr;
  content.push_back(json{{"type", "text"}, {"text", text ? *text : ""}});
  if (toolResult.is_object()) {
    const std::string* image = stringField(toolResult, "image_b64");
    if (image && !image->empty()) {
      const std::string* mime = stringField(toolResult, "image_mime");
      content.push_back(json{{"type", "image"},
                             {"data", *image},
                             {"mimeType", mime && !mime->empty() ? *mime : "image/jpeg"}});
    }
  }
  bool ok = toolResult.is_object() && toolResult.contains("ok") && toolResult["ok"] == true;
  return json{{"content", std::move(content)}, {"isError", !ok}};
}

}  // namespace detail

namespace {

// The answer to one request (a parsed line), or none.
std::optional<std::string> answerRequest(const MCPServer& server, const json& req, std::stop_token cancelled) {
  std::string method;
  if (auto m = req.find("method"); m != req.end()) {
    if (!m->is_string()) return std::nullopt;
    method = m->get<std::string>();
  }
  auto idIt = req.find("id");
  bool hasID = idIt != req.end();
  if (!hasID && !server.answerWithoutID) return std::nullopt;
  // The known methods are answered without an id too, with a null one.
  json id = hasID ? *idIt : json(nullptr);
  json params = json::object();
  if (auto p = req.find("params"); p != req.end() && p->is_object()) params = *p;

  if (method == "initialize") {
    if (server.onInitialize) {
      const std::string* client = nullptr;
      if (auto info = params.find("clientInfo"); info != params.end() && info->is_object()) {
        client = stringField(*info, "name");
      }
      server.onInitialize(client ? *client : "");
    }
    const std::string* asked = stringField(params, "protocolVersion");
    json result = {
        {"protocolVersion", asked && !asked->empty() ? *asked : server.defaultProtocol},
        {"capabilities", {{"tools", json::object()}}},
        {"serverInfo", {{"name", server.name}, {"version", server.version}}},
    };
    if (!server.instructions.empty()) result["instructions"] = server.instructions;
    return answerLine(id, "result", result);
  }
  if (method == "ping") return answerLine(id, "result", json::object());
  if (method == "tools/list") {
    return answerLine(id, "result", json{{"tools", server.tools ? server.tools() : json::array()}});
  }
  if (method == "tools/call") {
    const std::string* name = stringField(params, "name");
    json arguments = json::object();
    if (auto a = params.find("arguments"); a != params.end() && a->is_object()) arguments = *a;
    std::string tool = name ? *name : "";
    json result;
    // A tool that throws (out of memory, a library's own exception) fails
    // its call, never the server.
    try {
      if (server.cancellableCall) result = server.cancellableCall(tool, arguments, cancelled);
      else result = server.call ? server.call(tool, arguments) : detail::mcpCallResult(json::object());
    } catch (const std::exception& e) {
      result = toolFailure(tool, e.what());
    } catch (...) {
      result = toolFailure(tool, "unknown exception");
    }
    return answerLine(id, "result", result);
  }
  if (!hasID) return std::nullopt;
  std::string message = server.unknownMethod ? server.unknownMethod(method)
                                             : format("unknown method %v", method);
  return answerLine(id, "error", json{{"code", kMethodNotFound}, {"message", message}});
}

// The client's progressToken of a tools/call, or null.
json progressToken(const json& req) {
  auto method = req.find("method");
  if (method == req.end() || *method != "tools/call") return nullptr;
  auto params = req.find("params");
  if (params == req.end() || !params->is_object()) return nullptr;
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return nullptr;
  auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return nullptr;
  return *token;
}

// Requests taken from the input, answered in order by one thread; the
// reader finds by id those the client cancels. A waiting request is kept as
// its line, so what waits costs the bytes that were read, and is parsed again
// when its turn comes.
class RequestQueue {
 public:
  RequestQueue(const MCPServer& server, int out) : server_(server), out_(out) {
    worker_ = std::jthread([this] { work(); });
  }
  ~RequestQueue() { finish(); }

  // Takes one line of input.
  void take(std::string_view line) {
    auto parsed = base::parseJSON(line);
    if (!parsed || !parsed->is_object()) return;
    const json& req = *parsed;
    if (auto m = req.find("method"); m != req.end() && *m == "notifications/cancelled") {
      auto params = req.find("params");
      if (params != req.end() && params->is_object()) {
        if (auto id = params->find("requestId"); id != params->end()) cancel(*id);
      }
      return;
    }
    auto item = std::make_shared<Item>();
    auto id = req.find("id");
    item->hasID = id != req.end();
    if (item->hasID) item->id = *id;
    std::unique_lock lock(mu_);
    if (waiting_.size() >= server_.maxWaiting || waitingBytes_ + line.size() > server_.maxWaitingBytes) {
      lock.unlock();
      // Answered at once, out of turn: waiting its turn is what it cannot do.
      if (item->hasID) {
        std::string message = format("busy: at most %d requests of %d bytes in all wait behind the one that "
                                     "runs; send this again once it has answered",
                                     server_.maxWaiting, server_.maxWaitingBytes);
        write(answerLine(item->id, "error", json{{"code", kServerBusy}, {"message", message}}) + "\n");
      }
      return;
    }
    item->line.assign(line);
    waitingBytes_ += item->line.size();
    auto at = waiting_.insert(waiting_.end(), std::move(item));
    if ((*at)->hasID) byID_.emplace(idKey((*at)->id), at);
    cv_.notify_all();
  }

  // Answers what was taken, then ends the worker; the first write error.
  base::Status finish() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mu_);
    return writeError_;
  }

  base::Status writeError() {
    std::lock_guard lock(mu_);
    return writeError_;
  }

 private:
  struct Item {
    bool hasID = false;  // without one: a notification
    json id;
    std::string line;
    std::stop_source cancel;
  };
  using Waiting = std::list<std::shared_ptr<Item>>;

  // Ids as their JSON text: 7 and 7.0 are one id, as they compare equal.
  static std::string idKey(const json& id) { return base::toJSON(id); }

  // mu_ held: takes the waiting request at `at` out of the line.
  void unqueueLocked(Waiting::iterator at) {
    if ((*at)->hasID) {
      auto [from, to] = byID_.equal_range(idKey((*at)->id));
      for (auto it = from; it != to; ++it) {
        if (it->second == at) {
          byID_.erase(it);
          break;
        }
      }
    }
    waitingBytes_ -= (*at)->line.size();
    waiting_.erase(at);
  }

  void cancel(const json& id) {
    if (id.is_null()) return;
    std::lock_guard lock(mu_);
    if (running_ && running_->hasID && running_->id == id) running_->cancel.request_stop();
    auto [from, to] = byID_.equal_range(idKey(id));
    std::vector<Waiting::iterator> gone;
    for (auto it = from; it != to; ++it) gone.push_back(it->second);
    for (auto at : gone) unqueueLocked(at);
  }

  void work() {
    for (;;) {
      std::shared_ptr<Item> item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ended_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        item = waiting_.front();
        unqueueLocked(waiting_.begin());
        running_ = item;
      }
      std::optional<std::string> answer;
      if (auto req = base::parseJSON(item->line); req && req->is_object()) {
        item->line = std::string();  // the parsed request holds it now
        json token = progressToken(*req);
        std::jthread progress;
        if (!token.is_null()) {
          int64_t first = base::nowMs() + server_.progressEvery.count();
          progress = std::jthread([this, token, first, stop = item->cancel.get_token()](std::stop_token done) {
            sendProgress(token, first, done, stop);
          });
        }
        answer = answerRequest(server_, *req, item->cancel.get_token());
      }
      bool cancelled = item->cancel.stop_requested();
      {
        std::lock_guard lock(mu_);
        running_.reset();
      }
      if (answer && !cancelled) {
        answer->push_back('\n');
        write(*answer);
      }
    }
  }

  // Every progressEvery by the program's clock until `done`; looked at
  // often, so a clock a test moves is followed.
  void sendProgress(const json& token, int64_t next, std::stop_token done, std::stop_token cancelled) {
    auto look = std::min(server_.progressEvery, std::chrono::milliseconds(250));
    int64_t n = 0;
    while (base::waitFor(done, look)) {
      if (cancelled.stop_requested()) return;
      if (base::nowMs() < next) continue;
      next = base::nowMs() + server_.progressEvery.count();
      json note = {{"jsonrpc", "2.0"},
                   {"method", "notifications/progress"},
                   {"params", {{"progressToken", token}, {"progress", ++n}}}};
      write(base::toJSON(note) + "\n");
    }
  }

  void write(const std::string& line) {
    std::lock_guard lock(outMu_);
    if (auto st = base::sys::writeAll(out_, line, "standard output"); !st) {
      std::lock_guard l(mu_);
      if (writeError_) writeError_ = st;
    }
  }

  const MCPServer& server_;
  int out_;
  std::mutex outMu_;  // one line at a time
  std::mutex mu_;
  std::condition_variable cv_;
  Waiting waiting_;
  std::unordered_multimap<std::string, Waiting::iterator> byID_;
  size_t waitingBytes_ = 0;
  std::shared_ptr<Item> running_;
  bool ended_ = false;
  base::Status writeError_;
  std::jthread worker_;  // last: it ends first
};

}  // namespace

std::optional<std::string> answerMCPLine(const MCPServer& server, std::string_view raw) {
  std::string_view line = base::trimSpace(raw);
  if (line.empty()) return std::nullopt;
  auto parsed = base::parseJSON(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return answerRequest(server, *parsed, {});
}

base::Status serveMCP(const MCPServer& server, int in, int out) {
  RequestQueue requests(server, out);
  std::string buf;
  size_t start = 0;    // where the next line begins
  size_t scanned = 0;  // buf[start, scanned) holds no newline
  bool eof = false;
  while (true) {
    size_t nl = buf.find('\n', std::max(start, scanned));
    if (nl == std::string::npos && !eof) {
      if (buf.size() - start > server.maxLine + kBlankSlack) {
        (void)requests.finish();
        return base::fail(format("an input line is longer than %d bytes", server.maxLine));
      }
      if (auto st = requests.writeError(); !st) {
        (void)requests.finish();
        return st;
      }
      // Moves the unfinished line to the front once per read, not per line.
      buf.erase(0, start);
      start = 0;
      scanned = buf.size();
      size_t old = buf.size();
      buf.resize(old + kReadChunk);
      ssize_t n = ::read(in, buf.data() + old, kReadChunk);
      int err = errno;
      buf.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) {
        if (err == EINTR) continue;
        (void)requests.finish();
        return base::fail(base::Error::fromErrno("read", "standard input", err));
      }
      if (n == 0) eof = true;
      continue;
    }
    if (nl == std::string::npos && start == buf.size()) return requests.finish();
    size_t end = nl == std::string::npos ? buf.size() : nl;
    std::string_view line = base::trimSpace(std::string_view(buf).substr(start, end - start));
    if (line.size() > server.maxLine) {
      (void)requests.finish();
      return base::fail(format("an input line is longer than %d bytes", server.maxLine));
    }
    if (!line.empty()) requests.take(line);
    start = nl == std::string::npos ? buf.size() : nl + 1;
  }
}

void setMemoryLoader(MemoryLoader loader) {
  std::lock_guard lock(memoryMu());
  memoryLoaderStore() = std::move(loader);
}

base::Status MCPServe(const std::string& buildID) {
  return MCPServe(buildID, STDIN_FILENO, STDOUT_FILENO);
}

base::Status MCPServe(const std::string& buildID, int in, int out) {
  HubLink hub = TRY(HubLink::fromEnv(buildID));

  auto listed = TRY(hub.send("GET", "tools", "", std::chrono::seconds(30)));
  // Running on without the build's tools would leave the agent working
  // blind; a hub that does not know the build (404) still gets the server.
  if (listed.status == 401 || listed.status >= 500) {
    return base::fail(format("the hub answered %d for the tools of build %s: %s", listed.status,
                             buildID, hubMessage(listed.body)));
  }
  json tools = json::array();
  json body = bodyObject(listed.body);
  if (auto list = body.find("tools"); list != body.end() && list->is_array()) {
    for (const auto& t : *list) {
      if (auto tool = detail::mcpTool(t)) tools.push_back(std::move(*tool));
    }
  }

  std::optional<MemoryTools> memory;
  if (base::envOr("CORVANE_HUB_MEMORY") == "1") {
    if (auto loader = memoryLoader()) {
      auto loaded = loader(base::envOr("VELLUMARK_PROJECT"));
      if (loaded) {
        memory = std::move(*loaded);
        if (memory->tools.is_array()) {
          for (const auto& t : memory->tools) tools.push_back(t);
        }
      } else {
        std::fprintf(stderr, "corvane mcp: memory: %s\n", loaded.error().message().c_str());
      }
    }
  }

  std::string source = "hub build " + buildID;
  MCPServer server;
  server.name = "corvane";
  server.version = "1";
  server.tools = [&] { return tools; };
  server.unknownMethod = [](const std::string& method) {
    return format("unknown method %v", method);
  };
  server.cancellableCall = [&](const std::string& name, const json& arguments, std::stop_token cancelled) -> json {
    if (memory && memory->call && (name.starts_with("memory_") || name.starts_with("journal_"))) {
      auto answer = memory->call(name, arguments, source);
      std::string text = answer ? *answer : answer.error().message();
      return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})},
                  {"isError", !answer.has_value()}};
    }
    auto posted = hub.send("POST", "call",
                           base::toJSON(json{{"name", name}, {"input", arguments}}),
                           name == "run_command" ? kCommandCallLimit : kToolCallLimit, cancelled);
    if (!posted) {
      return detail::mcpCallResult(
          json{{"ok", false}, {"text", "hub error: " + posted.error().message()}});
    }
    // A body that is no JSON object reads as an empty one: a failed result
    // with no text. A refusal in the hub's own form (a build that has
    // ended: "no such build") carries no tool result: its words go to the
    // agent instead of an empty text.
    json answer = bodyObject(posted->body);
    if (const std::string* words = hubErrorWords(answer); words && posted->status != 200) {
      return detail::mcpCallResult(json{{"ok", false}, {"text", "hub error: " + *words}});
    }
    return detail::mcpCallResult(answer);
  };
  return serveMCP(server, in, out);
}

}  // namespace tessary::agents
