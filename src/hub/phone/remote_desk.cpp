#include "hub/phone/remote_desk.h"

#include <unistd.h>

#include <array>
#include <limits.h>
#include <mutex>

#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/chat.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/core/runner.h"
#include "hub/phone/chat_log.h"

namespace tessary::phone {
namespace {

using base::json;

constexpr std::array<std::string_view, 10> kPhoneRoutes = {
    "system", "project", "project_ask", "space_build", "build_state",
    "build_stop", "chat", "threads", "discuss", "agent",
};
// A missing op reads as "", which is not listed, so a project call without an op is refused too.
constexpr std::array<std::string_view, 5> kProjectOps = {"get", "status", "diff", "run", "chat"};

constexpr const char* kNoDesk = "Tessary's apps are switched off on this computer";
constexpr const char* kRemoteOff =
    "phone access is off on this computer: in Tessary there, Settings → Phone → Let my phone work on "
    "this computer";

// Guards the hooks. Readers copy them under the lock and call them after it is released, so a slow
// hook never holds up setRemoteNeighbours.
std::mutex neighboursMu;
RemoteNeighbours& neighbours() {
  static RemoteNeighbours n;
  return n;
}
RemoteNeighbours currentNeighbours() {
  std::lock_guard lock(neighboursMu);
  return neighbours();
}

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto item : list) {
    if (item == s) return true;
  }
  return false;
}

// ^[a-z0-9][a-z0-9-]{0,47}$
bool spaceIDForm(std::string_view s) {
  // No '.' or '/' gets through, so an accepted id stays a single directory name when phoneChatPath
  // builds a path from it.
  if (s.empty() || s.size() > 48 || s[0] == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool spaceChatID(std::string_view id) { return id.starts_with("space:") && spaceIDForm(id.substr(6)); }

bool agentChatID(std::string_view id) {
  if (!id.starts_with("agent:")) return false;
  // "agent:" with nothing or only blanks after it passes, and "_all" is named because spaceIDForm
  // refuses the underscore.
  std::string_view key = base::trimSpace(id.substr(6));
  return key.empty() || key == "_all" || spaceIDForm(key);
}

// The body as an object; anything else is an empty one.
json bodyObject(std::string_view body) {
  auto v = base::parseJSON(body);
  return v && v->is_object() ? std::move(*v) : json::object();
}

// A missing key and a value that is not a string both read as "". Where presence itself matters,
// as with "log" in phoneRemoteCheck, bodyKey is asked directly.
std::string textKey(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool flagKey(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Always yields some text: "<nil>" without an id, and the JSON text of an id that is not a string,
// so 7 becomes "7".
std::string idText(const json& space) {
  auto it = space.find("id");
  if (it == space.end()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return base::toJSON(*it);
}

// A non-empty string wins, then a non-empty "en" entry of an object; {"name":{"de":"Haus"}} has
// neither and gives "My apps".
std::string spaceName(const json& space) {
  auto it = space.find("name");
  if (it != space.end()) {
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    if (it->is_object()) {
      auto en = it->find("en");
      if (en != it->end() && en->is_string() && !en->get_ref<const std::string&>().empty()) {
        return en->get<std::string>();
      }
    }
  }
  return "My apps";
}

}  // namespace

void setRemoteNeighbours(RemoteNeighbours n) {
  std::lock_guard lock(neighboursMu);
  neighbours() = std::move(n);
}

base::ordered_json phoneSpaceJSON(const PhoneSpace& s) {
  base::ordered_json out = {{"id", s.id}, {"name", s.name}, {"icon", s.icon}, {"apps", s.apps}};
  if (!s.code.empty()) out["code"] = s.code;
  if (!s.machine.empty()) out["machine"] = s.machine;
  if (s.research) out["research"] = true;
  return out;
}

bool phoneRemoteOn(const core::Hub& hub) { return core::currentConfig(hub.Cfg).PhoneRemote; }

std::string shownHostName(std::string_view host) {
  if (host.ends_with(".local")) host.remove_suffix(6);
  return std::string(host);
}

std::string computerName() {
  // gethostname need not terminate a name it cuts short, so the array starts zeroed and its last
  // byte is kept out of the call.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return shownHostName(name);
}

// Returns "" when the call may go on, otherwise the words deskRemote puts after "not from the
// phone: ". A body that is not an object counts as an empty one; its id is then "", which chat,
// discuss and threads refuse.
std::string phoneRemoteCheck(const std::string& route, std::string_view body) {
  json b = bodyObject(body);
  std::string id = textKey(b, "id");
  std::string op = textKey(b, "op");
  bool hasLog = builder::bodyKey(b, "log") != nullptr;
  if (route == "chat") {
    // A "log" key refuses the call even beside an allowed op: {"id":"space:home","op":"new"}
    // passes, but not with "log" added.
    if ((spaceChatID(id) || agentChatID(id)) && !hasLog && (op.empty() || op == "new")) return "";
    return "only reading a space's chat, or starting a new one";
  }
  if (route == "discuss") return spaceChatID(id) ? "" : "only a space's discussions";
  if (route == "project") return op == "chat" && hasLog ? "only reading the Code chat" : "";
  if (route == "threads") {
    std::string thread = textKey(b, "thread");
    // Naming a thread is allowed only together with "new": true, so
    // {"id":"space:home","thread":"t1"} is refused.
    if (spaceChatID(id) && !flagKey(b, "delete") && (thread.empty() || flagKey(b, "new"))) return "";
    return "only listing or starting a space's discussions";
  }
  return "";
}

std::vector<PhoneSpace> spacesForPhone() {
  auto hooks = currentNeighbours();
  std::vector<PhoneSpace> out;
  if (!hooks.spacesValue) return out;
  auto value = base::parseJSON(hooks.spacesValue());
  if (!value || !value->is_object()) return out;
  auto list = value->find("spaces");
  if (list == value->end() || !list->is_array()) return out;
  for (const auto& space : *list) {
    if (!space.is_object()) continue;
    auto archived = space.find("archived");
    if (archived != space.end() && archived->is_boolean() && archived->get<bool>()) continue;
    PhoneSpace s;
    s.id = idText(space);
    s.name = spaceName(space);
    auto icon = space.find("icon");
    // A blank icon counts as none, but one that is kept goes out untrimmed.
    bool hasIcon = icon != space.end() && icon->is_string() && !base::trimSpace(icon->get_ref<const std::string&>()).empty();
    s.icon = hasIcon ? icon->get<std::string>() : "📁";
    auto research = space.find("research");
    s.research = research != space.end() && research->is_boolean() && research->get<bool>();
    auto groups = space.find("groups");
    if (groups != space.end() && groups->is_array()) {
      for (const auto& g : *groups) {
        if (!g.is_object()) continue;
        auto ids = g.find("ids");
        // Adds up the groups' id lists, so groups of 3 and 2 give 5, and an id listed in both
        // counts twice.
        if (ids != g.end() && ids->is_array()) s.apps += static_cast<int64_t>(ids->size());
      }
    }
    if (hooks.codeProject) {
      if (auto code = hooks.codeProject(s.id)) {
        s.code = code->first;
        s.machine = code->second;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

ChatPlace phoneChatPath(apphost::Desk* desk, const std::string& route, std::string_view body) {
  json b = bodyObject(body);
  std::string space = textKey(b, "space");
  std::string prompt(base::trimSpace(textKey(b, "prompt")));
  if (prompt.empty()) return {};
  auto hooks = currentNeighbours();
  if (route == "discuss") {
    if (!desk || !hooks.discussLog) return {};
    std::string id = textKey(b, "id"), thread = textKey(b, "thread");
    auto path = hooks.discussLog(*desk, id, thread);
    if (!path) return {};
    ChatPlace place{*path, prompt, {}};
    if (hooks.inDiscussion) {
      place.within = [in = hooks.inDiscussion, weak = desk->weak_from_this(), id, thread](
                         const std::function<void()>& write) {
        auto d = weak.lock();
        if (!d) return false;
        return in(*d, id, thread, write);
      };
    }
    return place;
  }
  if (route == "project_ask") {
    if (!spaceIDForm(space) || !hooks.codeChatLog) return {};
    return {hooks.codeChatLog(space), prompt};
  }
  if (route == "space_build") {
    if (!spaceIDForm(space)) return {};
    return {core::DataDir() + "/desk-spaces/" + space + "/chat.json", prompt};
  }
  return {};
}

base::Response phoneChatCall(apphost::Desk& desk, const base::Request& r, const std::string& route,
                             const std::string& body) {
  ChatPlace place = phoneChatPath(&desk, route, body);
  if (place.path.empty()) return builder::appsAPI(desk, r, route);
  size_t earlier;
  {
    std::lock_guard lock(chatLogLock());
    earlier = readChatLog(place.path).size();
  }
  auto copy = std::make_shared<TeeCopy>();
  auto turn = std::make_shared<builder::TurnAtEnd>(place.path);
  base::Response w;
  {
    builder::TurnWrittenAtEnd atEnd(turn);
    w = builder::appsAPI(desk, r, route);
  }
  teeWriter(w, copy, [copy, place, earlier, turn] {
    if (copy->status() != 200 || copy->contentType().find("ndjson") == std::string::npos) return;
    auto write = [&] { phoneChatTurn(place.path, place.prompt, earlier, copy->bytes(), "phone", turn.get()); };
    if (!place.within) return write();
    if (!place.within(write)) base::Logf("phone: the discussion was deleted during its turn: the turn is not kept");
  });
  return w;
}

base::Response deskRemote(core::Hub& hub, const base::Request& r, const std::string& route) {
  auto desk = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
  if (!desk) return core::Hub::fail(503, kNoDesk);
  // Comes before every route, so with phone access off even the list of spaces is withheld.
  if (!phoneRemoteOn(hub)) {
    return core::Hub::writeJSON(409, json{{"ok", false}, {"error", kRemoteOff}, {"code", "remote_off"}});
  }
  // Answered before the allowlist, which does not name "spaces" and would refuse it.
  if (route == "spaces") {
    base::Logf("phone: the spaces");
    base::ordered_json list = base::ordered_json::array();
    for (const auto& s : spacesForPhone()) list.push_back(phoneSpaceJSON(s));
    return core::Hub::writeJSON(200, base::ordered_json{{"ok", true}, {"spaces", std::move(list)},
                                                        {"computer", computerName()}});
  }
  if (!oneOf(kPhoneRoutes, route)) return core::Hub::fail(409, "not from the phone: " + route);
  if (r.bodyTooLarge || r.body.size() > kRemoteBodyMax) return core::Hub::fail(400, "too big");
  json b = bodyObject(r.body);
  std::string op = textKey(b, "op");
  std::string space = textKey(b, "space");
  if (route == "project" && !oneOf(kProjectOps, op)) {
    return core::Hub::fail(409, "not from the phone: " + op + " (it stays at the computer)");
  }
  if (std::string why = phoneRemoteCheck(route, r.body); !why.empty()) {
    return core::Hub::fail(409, "not from the phone: " + why);
  }
  base::Logf("phone: %s%s%s", route, op.empty() ? "" : " " + op, space.empty() ? "" : " " + space);
  base::Request fwd = r;
  std::erase_if(fwd.headers, [](const auto& h) { return h.first == "origin"; });
  // The length is set from the body being forwarded, whatever the incoming request declared.
  fwd.contentLength = fwd.body.size();
  return phoneChatCall(*desk, fwd, route, fwd.body);
}

}  // namespace tessary::phone
