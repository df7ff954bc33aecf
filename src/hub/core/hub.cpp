#include "hub/core/hub.h"

#include <openssl/crypto.h>

#include <filesystem>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/log_peer.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/event_stream.h"
#include "hub/core/runner.h"
#include "hub/core/tool_call.h"

namespace tessary::core {
namespace {

// Body limits in bytes. Hub::route gives them to the server before the body is read, and the
// routes that parse their body here check the same constant again, so one change moves both.
constexpr size_t kActionBody = 2'000'000;
constexpr size_t kBuildBody = 5'000'000;
constexpr size_t kBuildCallBody = 50'000'000;
constexpr size_t kAIBody = 16'000'000;
constexpr size_t kSharedBody = 64'000'000;
constexpr size_t kPushBody = 200'000'000;
constexpr size_t kPlanBody = 200'000;
constexpr size_t kAgentBody = 4096;
constexpr size_t kPhoneBody = 64'000'000;

// The ids agentSwitch accepts besides "auto"; they are compared after lowercasing, so keep them in
// lower case.
const char* const kAgentIDs[] = {"claude", "codex", "qwen", "antigravity", "gemini", "opencode"};

base::Response notYet(const std::string& what) {
  return Hub::fail(501, what + " is not part of this build yet");
}

// A value of a JSON object by key, also in another letter case.
const base::json* keyOf(const base::json& obj, std::string_view key) {
  // An exact match wins over one in another case. Only the stored key is lowercased, so key itself
  // must be given in lower case. The result points into obj and is good only while obj lives
  // unchanged.
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::toLowerASCII(it.key()) == key) return &*it;
  }
  return nullptr;
}

std::string stringOf(const base::json& obj, std::string_view key) {
  const base::json* v = keyOf(obj, key);
  // A missing key and a value that is not a string both give "", so callers cannot tell them
  // apart.
  return v && v->is_string() ? v->get<std::string>() : "";
}

base::Response noContent() {
  base::Response w;
  w.status = 204;
  return w;
}

}  // namespace

// One table for the process, built on first use. The routes test an entry before calling it, and
// an empty one gets a "not part of this build" answer. It is read without a lock, so it must be
// filled before requests are served.
HubRoutes& hubRoutes() {
  static HubRoutes routes;
  return routes;
}

// The parameter cfg is moved from first, so everything after reads the member Cfg. PluginsRepo is
// built from it, which needs Cfg to be declared before PluginsRepo in the class.
Hub::Hub(std::string token, bool tls, Config cfg)
    : Cfg(std::move(cfg)), Token(std::move(token)), TLS(tls),
      PluginsRepo(Cfg.PluginsRepo, Cfg.PluginsGit) {
  if (!Cfg.AppsRepo.empty()) Apps = std::make_unique<AppsRepo>(Cfg.AppsRepo);
  builder = NewBuilder(Token, TLS ? "https" : "http", Cfg);
  // The registry lies beside the plugins folder: "/x/plugins" gives "/x/apps.json".
  registry = (std::filesystem::path(Cfg.PluginsRepo).parent_path() / "apps.json").string();
}

namespace {
// The error answer, unlogged.
base::Response errorAnswer(int status, const std::string& text) {
  // The ordered kind keeps "error" ahead of "type" in the text sent.
  base::ordered_json body = base::ordered_json::object();
  body["error"] = base::ordered_json{{"message", text}, {"type", "hub_error"}};
  body["type"] = "error";
  base::Response w;
  w.status = status;
  w.setHeader("content-type", "application/json");
  w.body = base::toJSON(body);
  return w;
}

constexpr const char* kNoToken = "wrong or missing token — re-pair the phone";

// Hub::fail logged as a line of the request's peer.
base::Response failFrom(const base::Request& r, int status, const std::string& text) {
  // Used for token refusals, where the log line should tell which peer was turned away; Hub::fail
  // has no request to take that from.
  base::logFromPeer(r.remoteAddress, base::format("%d %s", status, text));
  return errorAnswer(status, text);
}
}  // namespace

base::Response Hub::fail(int status, const std::string& text) {
  base::Logf("%d %s", status, text);
  return errorAnswer(status, text);
}

namespace {
// One body for both JSON kinds, so sorted and ordered objects get the same header and the same
// handling of encoding errors.
template <typename J>
base::Response jsonAnswer(int status, const J& value) {
  base::Response w;
  w.status = status;
  w.setHeader("content-type", "application/json; charset=utf-8");
  // An encoding error leaves the body empty.
  auto text = base::encodeJSON(value);
  if (text) w.body = std::move(*text);
  return w;
}
}  // namespace

base::Response Hub::writeJSON(int status, const base::json& value) { return jsonAnswer(status, value); }
base::Response Hub::writeJSON(int status, const base::ordered_json& value) { return jsonAnswer(status, value); }

base::Response Hub::writeBytes(std::string bytes, const std::string& contentType) {
  base::Response w;
  w.setHeader("content-type", contentType);
  w.body = std::move(bytes);
  return w;
}

base::Response Hub::fileErr(const base::Error& e) {
  // Only a missing file becomes 404; other read errors are answered as 400 with their own text.
  if (e.is(base::ErrorKind::notFound)) return fail(404, "no such file");
  return fail(400, e.message());
}

bool Hub::authed(const base::Request& r) const {
  std::string token;
  const std::string* auth = r.header("authorization");
  // The scheme is matched in any letter case, and "bearer " is 7 characters, so the token starts
  // at 7. When this header is present in that form, x-api-key is not looked at, even if the bearer
  // token is wrong.
  if (auth && base::toLowerASCII(auth->substr(0, 7)) == "bearer ") {
    token = auth->substr(7);
  } else {
    token = r.headerOr("x-api-key");
  }
  // Constant time, so the token cannot be guessed byte by byte.
  return token.size() == Token.size() && !Token.empty() &&
         CRYPTO_memcmp(token.data(), Token.data(), Token.size()) == 0;
}

std::pair<std::shared_ptr<Build>, std::string> Hub::buildRoute(const std::string& path) {
  // "/hub/build/abc/call" splits into "", "hub", "build", "abc" and "call", hence five pieces with
  // an empty first one. Any other shape gives a null build, which callers answer with 404 just as
  // they do an unknown id.
  auto pieces = base::split(path, "/");
  if (pieces.size() != 5 || !pieces[0].empty() || pieces[1] != "hub" || pieces[2] != "build") {
    return {nullptr, ""};
  }
  return {builder->Get(pieces[3]), pieces[4]};
}

base::RouteInfo Hub::route(const base::Request& head) const {
  base::RouteInfo info;
  const std::string& p = head.path;
  // The health check is the one request let through without a token.
  info.inlineHandler = head.method == "GET" && p == "/health";
  // Without the token nothing of the body is read.
  if (!info.inlineHandler && !authed(head)) {
    info.refusal = failFrom(head, 401, kNoToken);
    return info;
  }
  // Other methods keep the default limit of RouteInfo.
  if (head.method != "POST") return info;
  // The closing slash tells starting a build from talking to one: "/hub/build" may send 5,000,000
  // bytes, "/hub/build/abc/call" 50,000,000. Paths not named here, such as "/hub/photo", get the
  // phone limit at the end, so a new route with a smaller need must be added to this chain.
  if (p.starts_with("/hub/action/")) info.maxBody = kActionBody;
  else if (p == "/hub/build") info.maxBody = kBuildBody;
  else if (p.starts_with("/hub/build/")) info.maxBody = kBuildCallBody;
  else if (p == "/hub/ai") info.maxBody = kAIBody;
  else if (p == "/hub/shared") info.maxBody = kSharedBody;
  else if (p == "/hub/sync/push") info.maxBody = kPushBody;
  else if (p == "/hub/plan") info.maxBody = kPlanBody;
  else if (p == "/hub/agent") info.maxBody = kAgentBody;
  else info.maxBody = kPhoneBody;
  return info;
}

base::Response Hub::ServeHTTP(const base::Request& r) {
  if (r.method == "GET" && r.path == "/health") {
    base::json body = {{"ok", true}, {"corvane", true}};
    // Anyone may learn that the hub is up; which agent it uses is told only to a caller with the
    // token.
    if (authed(r)) {
      auto agent = builder->agent();
      body["agent"] = agent.id;
      body["agent_label"] = agent.label;
    }
    return writeJSON(200, body);
  }
  // Checked again here, so the handler does not depend on route having been asked first.
  if (!authed(r)) return failFrom(r, 401, kNoToken);
  if (r.method == "GET") return get(r);
  if (r.method == "POST") return post(r);
  return fail(404, "unknown route");
}

base::Response Hub::get(const base::Request& r) {
  const std::string& p = r.path;
  auto& ext = hubRoutes();
  if (p == "/hub/sync/manifest") {
    auto m = PluginsRepo.Manifest();
    if (!m) return fail(400, m.error().message());
    return writeJSON(200, *m);
  }
  if (p == "/hub/sync/file") {
    auto bytes = PluginsRepo.Read(r.query("plugin"), r.query("path"));
    if (!bytes) return fileErr(bytes.error());
    return writeBytes(std::move(*bytes), "application/octet-stream");
  }
  if (p.starts_with("/hub/build/")) {
    auto [build, action] = buildRoute(p);
    if (!build) return fail(404, "no such build");
    if (action != "tools") return fail(404, "unknown build route");
    return writeJSON(200, base::json{{"tools", build->Tools()}});
  }
  if (p == "/hub/input/targets") {
    return ext.inputRoute ? ext.inputRoute(*this, r, "") : notYet("phone input");
  }
  if (p.starts_with("/hub/outbox")) {
    // The prefix is 11 characters and has no closing slash, so the handler gets "" for the bare
    // path and "/7" for "/hub/outbox/7". The plan route below cuts 10, slash included, and passes
    // "42" for "/hub/plan/42".
    return ext.outboxRoute ? ext.outboxRoute(*this, r, p.substr(11)) : notYet("the phone outbox");
  }
  if (p.starts_with("/hub/plan/")) {
    return ext.planStatus ? ext.planStatus(*this, r, p.substr(10)) : notYet("plans");
  }
  if (p == "/hub/actions") {
    if (!ext.actionList) return notYet("hub actions");
    return writeJSON(200, base::json{{"actions", ext.actionList(*this)}});
  }
  if (p == "/hub/agents") return writeJSON(200, base::json{{"agents", builder->Agents()}});
  if (p == "/hub/apps") {
    auto bytes = base::readFile(registry);
    // A registry that cannot be read is answered as an empty list, not an error. One that can be
    // read is sent as it stands, without being parsed.
    if (!bytes) return writeJSON(200, base::json{{"apps", base::json::array()}});
    return writeBytes(std::move(*bytes), "application/json");
  }
  if (p.starts_with("/hub/repo/")) {
    // Apps exists only when the settings name an apps repository, so this check guards each use of
    // it below. An unknown path under the prefix falls through to the 404 at the end.
    if (!Apps) return fail(404, "this hub has no apps_repo configured");
    if (p == "/hub/repo/file") {
      auto bytes = Apps->Read(r.query("path"));
      if (!bytes) return fileErr(bytes.error());
      return writeBytes(std::move(*bytes), "application/octet-stream");
    }
    if (p == "/hub/repo/tree") {
      std::string dir = r.query("path");
      auto files = Apps->Tree(dir);
      if (!files) return fail(400, files.error().message());
      base::ordered_json body = base::ordered_json::object();
      body["dir"] = dir;
      body["files"] = *files;
      return writeJSON(200, body);
    }
    if (p == "/hub/repo/refresh") {
      base::ordered_json body = base::ordered_json::object();
      body["ok"] = true;
      body["head"] = Apps->Refresh();
      return writeJSON(200, body);
    }
  }
  return fail(404, "unknown route");
}

base::Response Hub::post(const base::Request& r) {
  const std::string& p = r.path;
  auto& ext = hubRoutes();
  base::json body;
  auto readBody = [&](size_t limit) -> std::optional<base::Response> {
    auto st = readJSON(r, limit, body);
    if (!st) return fail(400, st.error().message());
    return std::nullopt;
  };

  if (p.starts_with("/hub/action/")) {
    std::string name = p.substr(12);
    if (auto bad = readBody(kActionBody)) return *bad;
    if (!body.is_object()) return fail(400, "json: cannot unmarshal into a map");
    if (!ext.runAction) return notYet("hub actions");
    base::json answer = ext.runAction(*this, name, body);
    std::string ok = answer.contains("ok") ? base::toJSON(answer["ok"]) : "null";
    std::string shown = base::maskSecrets(name).text;
    base::Logf("action %s: ok=%s", std::string(base::trimRune(std::string_view(shown).substr(0, 40))), ok);
    return writeJSON(200, answer);
  }
  if (p.starts_with("/hub/outbox")) {
    return ext.outboxRoute ? ext.outboxRoute(*this, r, p.substr(11)) : notYet("the phone outbox");
  }
  if (p == "/hub/photo") return ext.photoAnswer ? ext.photoAnswer(*this, r, "") : notYet("photos");
  if (p == "/hub/tv") return ext.tvRoute ? ext.tvRoute(*this, r, "") : notYet("TV screens");
  if (p == "/hub/peek") return ext.peekAnswer ? ext.peekAnswer(*this, r, "") : notYet("peeks");
  if (p == "/hub/input") return ext.inputRoute ? ext.inputRoute(*this, r, "") : notYet("phone input");
  if (p == "/hub/plan") return ext.planPropose ? ext.planPropose(*this, r, "") : notYet("plans");
  if (p.starts_with("/hub/desk/")) {
    return ext.deskRemote ? ext.deskRemote(*this, r, p.substr(10)) : notYet("remote use of the desk");
  }
  if (p == "/hub/build") {
    if (auto bad = readBody(kBuildBody)) return *bad;
    BuildRequest req;
    if (auto st = buildRequestFromJSON(body, req); !st) return fail(400, st.error().message());
    if (base::trimSpace(req.Prompt).empty()) return fail(400, "prompt is required");
    return streamBuild(r, std::move(req));
  }
  if (p.starts_with("/hub/build/")) {
    auto [build, action] = buildRoute(p);
    if (!build) return fail(404, "no such build");
    if (auto bad = readBody(kBuildCallBody)) return *bad;
    if (!body.is_object()) return fail(400, "json: cannot unmarshal into a map");
    if (action == "call") {
      std::string name = body.contains("name") && body["name"].is_string()
                             ? body["name"].get<std::string>()
                             : "";
      base::json input = body.contains("input") && body["input"].is_object() ? body["input"]
                                                                       : base::json::object();
      // Masked before the cut, so a key is never logged half-recognised.
      std::string shown = base::maskSecrets(std::string_view(base::toJSON(input)).substr(0, 8192)).text;
      base::Logf("build %s: %s %s", build->ID().substr(0, 8), name,
           std::string(base::trimRune(std::string_view(shown).substr(0, 120))));
      ToolCallScope caller(r.gone);
      return writeJSON(200, build->Call(name, input));
    }
    if (action == "cancel") {
      build->Cancel();
      return noContent();
    }
    if (action == "tool_result") {
      if (build->Deliver(body)) return noContent();
      return fail(404, "no such call_id (timed out?)");
    }
    return fail(404, "unknown build route");
  }
  if (p == "/hub/agent") return agentSwitch(r);
  if (p == "/hub/ai") {
    // The switch and the agent as the person last saved them.
    Config now = currentConfig(Cfg);
    if (!now.allowAI()) {
      return writeJSON(200, base::json{{"ok", false},
                                 {"text", "this computer is not answering AI calls from mini-apps "
                                          "(Vellumark Tessary → what this computer does)"}});
    }
    if (auto bad = readBody(kAIBody)) return *bad;
    std::string prompt = stringOf(body, "prompt");
    if (base::trimSpace(prompt).empty()) return fail(400, "prompt is required");
    base::json images = base::json::array();
    if (const base::json* list = keyOf(body, "images"); list && list->is_array()) {
      for (const auto& img : *list) {
        images.push_back(base::json{{"mime", stringOf(img, "mime")}, {"data", stringOf(img, "data")}});
      }
    }
    base::json answer = ext.oneShot ? ext.oneShot(prompt, stringOf(body, "system"),
                                            stringOf(body, "model"), images, now)
                              : base::json{{"ok", false},
                                     {"text", "one-shot AI answers are not part of this build yet"}};
    return writeJSON(200, answer);
  }
  if (p == "/hub/shared") {
    // As saved now: a phone's next push is refused as soon as sharing is off.
    if (!currentConfig(Cfg).SharedData) return writeJSON(200, base::json{{"ok", false}, {"off", true}});
    if (auto bad = readBody(kSharedBody)) return *bad;
    if (!ext.sharedPut) return fail(400, "phone-shared data is not part of this build yet");
    const base::json* apps = keyOf(body, "apps");
    auto taken = ext.sharedPut(*this, stringOf(body, "device"), apps ? *apps : base::json::object());
    if (!taken) return fail(400, taken.error().message());
    return writeJSON(200, base::json{{"ok", true}, {"taken", *taken}});
  }
  if (p == "/hub/sync/push") {
    if (auto bad = readBody(kPushBody)) return *bad;
    auto payload = pushPayloadFromJSON(body);
    if (!payload) return fail(400, payload.error().message());
    auto pushed = PluginsRepo.Push(payload->message, payload->plugins, payload->removePlugins);
    if (!pushed) return fail(400, pushed.error().message());
    return writeJSON(200, *pushed);
  }
  return fail(404, "unknown route");
}

base::Response Hub::agentSwitch(const base::Request& r) {
  if (r.bodyTooLarge || r.body.size() > kAgentBody) return fail(400, "bad json");
  auto v = base::parseJSON(r.body);
  if (!v || !v->is_object()) return fail(400, "bad json");
  const base::json* agentValue = v->contains("agent") ? &(*v)["agent"] : keyOf(*v, "agent");
  if (agentValue && !agentValue->is_string() && !agentValue->is_null()) return fail(400, "bad json");
  std::string id = base::toLowerASCII(base::trimSpace(agentValue && agentValue->is_string()
                                              ? agentValue->get<std::string>()
                                              : std::string()));
  bool known = id == "auto" || std::find(std::begin(kAgentIDs), std::end(kAgentIDs), id) !=
                                   std::end(kAgentIDs);
  if (!known) return fail(400, "no such agent");
  auto choose = [&id](Config& c) -> base::Status {
    c.Agent = id;
    return {};
  };
  // Through the runner when there is one, so the settings it hands the
  // pages name the new agent too.
  Runner* runner = activeRunner();
  auto saved = runner ? runner->UpdateConfig(choose) : UpdateConfig(choose);
  if (!saved) return fail(500, saved.error().message());
  if (!builder->switchAgent(id)) return fail(400, "no such agent");
  base::Logf("agent: switched to %s", builder->agent().label);
  return writeJSON(200, base::json{{"ok", true}, {"agents", builder->Agents()}});
}

base::Response Hub::streamBuild(const base::Request&, BuildRequest req) {
  // A null build means that one is already running, answered as a conflict. The first argument of
  // start is left null here.
  auto build = builder->start(nullptr, std::move(req));
  if (!build) return fail(409, "a build is already running on the hub");
  // The callback may outlive the hub, so it holds the builder weakly and does nothing if that is
  // gone. The build is held strongly, so it is still there when Finish needs it.
  std::weak_ptr<Builder> weak = builder;
  // The end runs on a worker thread, where Finish may wait for the build.
  return streamEvents(build, "phone", [weak, build] {
    if (auto b = weak.lock()) b->Finish(build);
  });
}

std::string hubAddress(const std::string& bind, int port) {
  if (bind.find(':') != std::string::npos) return base::format("[%s]:%d", bind, port);
  return base::format("%s:%d", bind, port);
}

int freePort(const std::string& bind, int port) {
  // Tries the 49 ports after the given one by really listening on each: for 8080 these are 8081 to
  // 8129. If none opens, the answer is still 8081. The result is a suggestion and reserves
  // nothing, since the trial server is gone on return and another program may take the port.
  for (int p = port + 1; p <= port + 49; ++p) {
    base::ServerOptions o;
    o.binds = {hubAddress(bind, p)};
    o.ioThreads = 1;
    if (auto s = base::HttpServer::listen(o)) return p;
  }
  return port + 1;
}

base::Result<std::unique_ptr<base::HttpServer>> Listen(const std::optional<base::TlsIdentity>& cert,
                                           const Config& cfg) {
  base::ServerOptions o;
  o.name = "hub";
  o.binds = {hubAddress(cfg.Bind, cfg.Port)};
  o.tls = cert;
  o.headerTimeout = std::chrono::seconds(30);
  auto s = base::HttpServer::listen(o);
  if (!s) {
    // Only a taken port gets the long message, and only then are other ports tried; other errors
    // are passed on unchanged.
    if (base::isAddrInUse(s.error())) {
      return base::fail(base::format(
          "port %d is already in use on this machine (another hub, or some other service); pick "
          "a free one in Settings — it rides in the pairing link, so phones that paired before "
          "must scan again (%d is free)",
          cfg.Port, freePort(cfg.Bind, cfg.Port)));
    }
    return base::fail(s.error());
  }
  return s;
}

base::Status Serve(std::stop_token stop, base::HttpServer& server, std::shared_ptr<Hub> hub) {
  base::HttpHandlers h;
  // Both handlers hold their own share of the hub, so it lives as long as the server keeps them.
  // The server is taken by reference and must outlive this call.
  h.route = [hub](const base::Request& head) { return hub->route(head); };
  h.handle = [hub](const base::Request& r) { return hub->ServeHTTP(r); };
  base::serveUntil(stop, server, std::move(h), std::chrono::seconds(2));
  return {};
}

}  // namespace tessary::core
