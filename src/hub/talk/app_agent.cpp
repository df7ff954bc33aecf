/*
 * Lets an app start an agent session whose tools are Python functions of that app. appAgent checks
 * the app's permissions and backend, decodes the request and splits its tool list in two: the
 * definitions the agent sees, and a table from tool name to Python function. The run callback
 * looks in that table whenever the agent calls a tool. An optional memory folder must lie inside
 * the home folder. Only when these checks have passed is the build started and its events streamed
 * back.
 */
#include "hub/talk/app_agent.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/app_tools.h"
#include "hub/builder/router.h"
#include "hub/core/event_stream.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;

constexpr size_t kToolNameMax = 64;
// As long as an app build's ask waits for the build stopped before it.
constexpr auto kStoppedWait = std::chrono::seconds(12);

// A letter or "_" first, then letters, digits and "_"; 1 to 64 characters.
bool toolName(std::string_view s) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (s.empty() || s.size() > kToolNameMax || !letter(s[0])) return false;
  for (char c : s) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

struct AgentAsk {
  std::string prompt, system, session, model, memoryProject;
  json tools = json::array();
};

// The body's keys, each of its type when present.
base::Result<AgentAsk> decodeAsk(const json& body) {
  if (!body.is_object()) return base::fail("the body is not a JSON object");
  AgentAsk a;
  // An absent or null key leaves the field empty; only a value of another type fails, and TRY then
  // ends decodeAsk with that error.
  auto text = [&](const char* key, std::string& out) -> base::Status {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) return base::fail(base::format("%q must be a string", key));
    out = it->get<std::string>();
    return {};
  };
  TRY(text("prompt", a.prompt));
  TRY(text("system", a.system));
  TRY(text("session_id", a.session));
  TRY(text("model", a.model));
  TRY(text("memory_project", a.memoryProject));
  if (auto it = body.find("tools"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("\"tools\" must be a list");
    for (const auto& t : *it) {
      if (!t.is_object()) return base::fail("each of \"tools\" must be an object");
      // Checks types only: a tool without a name gets through here and is refused in appAgent,
      // where its empty name fails toolName.
      for (const char* key : {"name", "description", "py"}) {
        auto v = t.find(key);
        if (v != t.end() && !v->is_null() && !v->is_string()) {
          return base::fail(base::format("tools: %q must be a string", key));
        }
      }
      if (auto s = t.find("input_schema"); s != t.end() && !s->is_null() && !s->is_object()) {
        return base::fail("tools: \"input_schema\" must be an object");
      }
    }
    a.tools = *it;
  }
  return a;
}

std::string fieldText(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Result<std::string> memoryProjectDir(const std::string& path) {
  fs::path given(path);
  if (!given.is_absolute()) return base::fail(base::format("%q is not an absolute path", path));
  // "/home/me/a/../plans/" becomes "/home/me/plans": the loop drops the trailing slash but leaves
  // a bare "/" alone.
  std::string clean = given.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::error_code ec;
  if (!fs::is_directory(clean, ec)) return base::fail(base::format("%q is not a folder", clean));
  std::string home = base::userHomeDir();
  if (home.empty()) return base::fail("the home folder is not known");
  // Both sides are resolved before they are compared, so a home folder reached through a link
  // still matches, and a link inside it that leads elsewhere does not count as inside. A path that
  // cannot be resolved is compared as given.
  auto resolved = [](const std::string& p) {
    std::error_code e;
    fs::path r = fs::canonical(p, e);
    return e ? fs::path(p) : r;
  };
  fs::path rel = resolved(clean).lexically_relative(resolved(home));
  std::string relText = rel.string();
  // With home "/home/me", the folder "/home/me/plans" gives "plans" and passes; the home itself
  // gives "." and "/srv/x" gives "../../srv/x", both refused. Testing for "../" with its slash
  // lets a folder named "..notes" through.
  if (relText.empty() || relText == "." || relText == ".." || relText.starts_with("../")) {
    return base::fail(base::format("%q is not inside your home folder", clean));
  }
  return clean;
}

base::Response appAgent(apphost::Desk& desk, const base::Request&, const apphost::App& app,
                        const json& body) {
  auto has = [&](const char* p) {
    for (const auto& x : app.permissions) {
      if (x == p) return true;
    }
    return false;
  };
  if (!has("ai") || !has("python")) {
    return builder::errorAnswer(
        403, "an agent session needs the \"ai\" and \"python\" permissions in plugin.json");
  }
  if (!app.python) {
    return builder::errorAnswer(
        400, "this app has no Python backend (main.py), so it has no tools to give an agent");
  }
  auto builder = desk.builder();
  if (!builder) return builder::errorAnswer(503, "the hub is not running");
  auto ask = decodeAsk(body);
  if (!ask) return builder::errorAnswer(400, "bad request: " + ask.error().message());
  if (base::trimSpace(ask->prompt).empty()) return builder::errorAnswer(400, "prompt is required");

  auto table = std::make_shared<std::map<std::string, std::string>>();
  json defs = json::array();
  for (const auto& t : ask->tools) {
    std::string name = fieldText(t, "name");
    if (!toolName(name)) {
      return builder::errorAnswer(400, base::format("tool name %q: letters, digits and _ only", name));
    }
    std::string fn = fieldText(t, "py");
    // Without "py" the tool's name is also the function's name. A function may not begin with "_"
    // although a tool may, so a tool "_sum" needs a "py" such as "sum".
    if (fn.empty()) fn = name;
    if (!toolName(fn) || fn[0] == '_') {
      return builder::errorAnswer(
          400, base::format("tool %s: python function %q is not callable from an agent", name, fn));
    }
    auto schema = t.find("input_schema");
    json input = schema != t.end() && schema->is_object()
                     ? *schema
                     : json{{"type", "object"}, {"properties", json::object()}};
    (*table)[name] = fn;
    // The Python function's name is left out here and kept in the table, so the definitions carry
    // only the tool's own name.
    defs.push_back({{"name", name}, {"description", fieldText(t, "description")}, {"input_schema", input}});
  }
  // Also the answer to a body without "tools", whose list stays the empty default.
  if (defs.empty()) return builder::errorAnswer(400, "an agent session needs at least one tool");
  std::string memory;
  if (!ask->memoryProject.empty()) {
    auto dir = memoryProjectDir(ask->memoryProject);
    if (!dir) return builder::errorAnswer(400, "memory_project: " + dir.error().message());
    memory = *dir;
  }

  // The callback outlives this call, so it takes its own copy of the app and shares the table, but
  // holds the desk weakly: a long session does not keep the desk alive.
  std::weak_ptr<apphost::Desk> weak = desk.shared_from_this();
  apphost::App target = app;
  core::LocalTools run = [weak, target, table](const std::string& name, const json& input) -> json {
    auto it = table->find(name);
    if (it == table->end()) return json{{"ok", false}, {"text", "no such tool: " + name}};
    auto d = weak.lock();
    if (!d) return json{{"ok", false}, {"text", "the hub is not running"}};
    // Input that is not an object becomes an empty one. A failed call goes back to the agent as a
    // tool result with ok false and the error's text.
    auto line = d->py().call(target, it->second, input.is_object() ? input : json::object());
    if (!line) return json{{"ok", false}, {"text", line.error().message()}};
    return builder::pyToolResult(*line);
  };
  core::BuildRequest req;
  req.Project = "app:" + app.id;
  req.Prompt = ask->prompt;
  req.System = ask->system;
  req.Model = ask->model;
  req.ModelChosen = !base::trimSpace(ask->model).empty();
  req.SessionID = ask->session;
  req.Tools = defs;
  req.MemoryProject = memory;
  // A session its app stopped by going away (a reload of its frame) holds
  // its place until its agent has ended: the new one waits for that.
  if (!builder->WhyBusy(req.Project).empty()) {
    base::Logf("%s/agent: the agent is busy; a stopped session is given time to end", app.id);
    // The wait has a limit and its outcome is not looked at here: start below decides whether the
    // place is free, and a refusal becomes the 409.
    builder->AfterStop(req.Project, kStoppedWait);
  }
  auto build = builder->start(std::move(run), std::move(req));
  if (!build) {
    return builder::errorAnswer(
        409, "the agent is busy with another session or build on this computer — try again when it "
             "finishes");
  }
  base::Logf("%s/agent: session %s (%d tools)", app.id, build->ID().substr(0, 8), defs.size());
  // The callback holds both the builder and the build, so they stay alive for Finish after this
  // function has returned.
  return core::streamEvents(build, app.id, [builder, build] { builder->Finish(build); });
}

}  // namespace tessary::talk
