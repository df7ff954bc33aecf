/*
 * Works out what sharing an app would send and what stands in the way. inspectApp reads the files
 * chosen by shareFiles once, scans each for secrets and links, then searches their joined text for
 * calls that add a permission or are forbidden. Python shape, declared hosts and team data lists
 * follow, and the size limits come last. Problems are gathered in refused so that they can be
 * shown together; a file that cannot be read ends the inspection with an error. shareInfoJSON
 * turns the result into the answer.
 */
#include "hub/teams/inspect.h"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <utility>

#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/app_ops.h"
#include "hub/teams/install.h"
#include "hub/teams/team_apps.h"

namespace tessary::teams {
namespace {

using base::json;
using base::ordered_json;

// A pattern and the words that name what it finds.
struct Named {
  // Keeps the pointer, not a copy, so words must be a string literal or otherwise outlive the
  // object.
  Named(const char* w, const char* pattern) : words(w), re(pattern) {}
  const char* words;
  RE2 re;
};
using NamedList = std::vector<std::unique_ptr<Named>>;

// An RE2 can be neither copied nor moved, so each row is built on the heap and the vector holds
// pointers.
NamedList namedList(std::initializer_list<std::pair<const char*, const char*>> rows) {
  NamedList v;
  for (const auto& [words, re] : rows) v.push_back(std::make_unique<Named>(words, re));
  return v;
}

// Tested on each line in this order; the first that matches names it.
const NamedList& secretPatterns() {
  // Compiled once, on first use. The broad assignment pattern stands last, so a line with a
  // recognisable token gets the more exact name.
  static const NamedList kPatterns = namedList({
      {"a private key", R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----)"},
      {"a Bearer token", R"(\bBearer\s+[A-Za-z0-9._~+/=-]{16,})"},
      {"an AWS access key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
      {"an API key (sk-…)", R"(\bsk-(?:proj-|ant-)?[A-Za-z0-9_-]{20,})"},
      {"a GitHub token", R"(\bgh[pousr]_[A-Za-z0-9]{30,}\b|\bgithub_pat_[A-Za-z0-9_]{20,})"},
      {"a Google API key", R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
      {"a Slack token", R"(\bxox[baprs]-[A-Za-z0-9-]{10,})"},
      {"a Stripe key", R"(\b(?:sk|rk)_live_[A-Za-z0-9]{16,})"},
      {"a key or password in the code",
       R"((?i)(?:api[_-]?key|api[_-]?secret|secret[_-]?key|access[_-]?token|auth[_-]?token|client[_-]?secret|)"
       R"(\bpassword\b|\bpasswd\b)["']?\s*[:=]\s*["'][A-Za-z0-9_./+=-]{16,}["'])"},
  });
  return kPatterns;
}

const NamedList& forbiddenUses() {
  // Searched in the joined text of the app's non-binary files, so a hit in a comment or a string
  // counts too.
  static const NamedList kUses = namedList({
      {"hub actions (ostrel.hub)", R"(\bostrel\.hub\s*\(|\bhubActions\s*\()"},
      {"reading other apps' data (ostrel.apps.read)", R"(\bapps\.read\s*\()"},
      {"this computer's agent or workspaces", R"(bridge/[^\n]{0,80}/(?:agent|workspace|runs|recipes)\b)"},
  });
  return kUses;
}

// A host after "https://", ended by one of the characters a link ends with.
const RE2& hostAfterHTTPS() {
  static const RE2 kHost(R"(https://([A-Za-z0-9.-]*\.[A-Za-z]{2,63})(?:[:/"'`?#\s]|$))");
  return kHost;
}

bool teamDataNameOK(std::string_view name) {
  // One to 32 characters, beginning with a letter: "orders_2" passes, "2orders" and "Orders" do
  // not.
  static const RE2 kName(R"(^[a-z][a-z0-9_]{0,31}$)");
  return RE2::FullMatch(name, kName);
}

// A list of texts, or none when the value is not one.
std::optional<std::vector<std::string>> textList(const json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : *v) {
    // One element that is not text voids the whole list, instead of leaving a shorter list that
    // looks complete.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<TeamDataDecl>> teamDataList(const json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<TeamDataDecl> out;
  for (const json& e : *v) {
    if (!e.is_object()) return std::nullopt;
    const json* name = base::memberFold(e, "name");
    const json* write = base::memberFold(e, "write");
    // A missing or null name or write becomes an empty string here and is refused by inspectApp;
    // another type voids the whole list.
    if ((name && !name->is_string() && !name->is_null()) || (write && !write->is_string() && !write->is_null())) {
      return std::nullopt;
    }
    out.push_back({name && name->is_string() ? name->get<std::string>() : "",
                   write && write->is_string() ? write->get<std::string>() : ""});
  }
  return out;
}

// Looks at the first character of each path part: "src/.cache/x" is hidden, "src/a.b" is not.
// Parts are split at "/", so backslashes must be converted first.
bool hiddenPath(std::string_view path) {
  for (size_t at = 0; at < path.size();) {
    if (path[at] == '.') return true;
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return false;
}

}  // namespace

bool binaryFile(std::string_view bytes) {
  // A zero byte after the first 8192 goes unnoticed, and such a file is handled as text.
  return bytes.substr(0, std::min<size_t>(bytes.size(), 8192)).find('\0') != std::string_view::npos;
}

std::vector<SecretHit> scanSecrets(std::string_view path, std::string_view bytes) {
  std::vector<SecretHit> hits;
  if (binaryFile(bytes)) return hits;
  int number = 0;
  // Runs while at equals the size too, so an empty file is one empty line and a final newline adds
  // one. Neither shifts the numbers of the lines before it.
  for (size_t at = 0; at <= bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(at, end - at);
    ++number;
    for (const auto& p : secretPatterns()) {
      if (RE2::PartialMatch(line, p->re)) {
        // The hit carries the file, the line and the kind of secret, not the matched text, so the
        // answer does not repeat the secret.
        hits.push_back({std::string(path), number, p->words});
        break;
      }
    }
    at = end + 1;
  }
  return hits;
}

std::vector<std::string> shareFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (std::string path : builder::appFiles(dir, builder::WithData::no)) {
    // Has to happen before hiddenPath, which knows "/" as the separator.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!hiddenPath(path)) out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> normHosts(const std::vector<std::string>& hosts) {
  std::set<std::string> kept;
  for (const auto& entry : hosts) {
    std::string h(base::trimSpace(entry));
    if (h.size() >= 8 && h.starts_with("https://")) h = h.substr(8);
    if (h.size() >= 7 && h.starts_with("http://")) h = h.substr(7);
    h = base::toLowerASCII(base::trimSpace(h));
    if (!h.empty() && h.back() == '/') h.pop_back();
    if (!h.empty()) kept.insert(h);
  }
  return {kept.begin(), kept.end()};
}

std::vector<std::string> pyFunctions(std::string_view source) {
  // Anchored at the start of a line, so methods and nested functions, which are indented, are left
  // out. "async def load(" gives "load"; "_load" fails on its first character.
  static const RE2 kDef(R"((?m)^(?:async\s+)?def\s+([A-Za-z][A-Za-z0-9_]*)\s*\()");
  std::set<std::string> names;
  // A view that moves forward with each match; the source is not copied or changed.
  re2::StringPiece in(source.data(), source.size());
  std::string name;
  while (RE2::FindAndConsume(&in, kDef, &name)) names.insert(name);
  return {names.begin(), names.end()};
}

base::Result<ShareInfo> inspectApp(const apphost::App& app) {
  ShareInfo info;
  // Both are granted whether or not plugin.json asks for them.
  std::set<std::string> perms = {"kv", "files"};
  for (const auto& p : app.permissions) {
    // Checked first, so a permission on the refused list cannot be let through by a later branch.
    if (refusedTeamPermission(p)) {
      info.refused.push_back(base::format("plugin.json asks for %q, which team apps may not have in this version", p));
    } else if (p == "ai" || p == "net" || p == "notify" || p == "reminders") {
      perms.insert(p);
    } else if (p != "python" && p != "kv" && p != "files") {
      // "python" in the list passes without a word but adds nothing here; that permission follows
      // from app.python further down.
      info.refused.push_back(base::format("plugin.json asks for %q, which team apps do not offer", p));
    }
  }

  std::string text;
  std::set<std::string> detected;
  for (const auto& path : shareFiles(app.dir)) {
    if (!depotPathOK(path)) {
      // The file is skipped unread, so it is missing from the size, the bodies and the scans. The
      // entry in refused is the one trace it leaves.
      info.refused.push_back("a file name the depot does not accept: " + path);
      continue;
    }
    std::string bytes = TRY(base::readFile(app.dir + "/" + path));
    info.files.push_back(path);
    info.size += static_cast<int64_t>(bytes.size());
    for (auto& hit : scanSecrets(path, bytes)) info.secrets.push_back(std::move(hit));
    if (!binaryFile(bytes)) {
      text += bytes;
      // Keeps the last word of one file from running into the first word of the next and forming a
      // match that is in neither.
      text += '\n';
      re2::StringPiece in(bytes.data(), bytes.size());
      std::string host;
      while (RE2::FindAndConsume(&in, hostAfterHTTPS(), &host)) {
        host = base::toLowerASCII(host);
        if (teamHostOK(host)) detected.insert(host);
      }
    }
    // Moves the bytes away, so it must stay after the last use of them in this round.
    info.bodies.emplace(path, std::move(bytes));
  }

  if (text.find("ostrel.notify(") != std::string::npos || text.find("corvane.notify(") != std::string::npos) {
    perms.insert("notify");
  }
  if (text.find(".remind.set(") != std::string::npos) perms.insert("reminders");
  for (const auto& use : forbiddenUses()) {
    if (RE2::PartialMatch(text, use->re)) {
      info.refused.push_back(std::string("the code uses ") + use->words + ", which team apps may not use");
    }
  }

  if (app.python) {
    perms.insert("python");
    info.python = "sandboxed";
    info.pyEntry = *app.python;
    // Path and body are each followed by a zero byte, which marks where one ends and the next
    // begins. The paths come sorted from shareFiles, so the digest does not depend on the folder's
    // listing order.
    std::string joined;
    for (const auto& path : info.files) {
      if (!path.ends_with(".py")) continue;
      const std::string& body = info.bodies[path];
      joined += path;
      joined += '\0';
      joined += body;
      joined += '\0';
      info.py[path] = body;
    }
    info.digest = base::sha256Hex(joined);
    // An entry file that does not travel, for example a hidden one, leaves functions empty.
    if (auto entry = info.bodies.find(info.pyEntry); entry != info.bodies.end()) {
      info.functions = pyFunctions(entry->second);
    }
  }
  info.permissions.assign(perms.begin(), perms.end());

  // Tells a missing or unusable hosts list from an empty one: without a list the detected hosts
  // are used, while a declared empty list means no hosts.
  std::optional<std::vector<std::string>> declaredHosts;
  if (auto raw = base::readFile(app.dir + "/plugin.json")) {
    if (auto m = base::parseJSON(*raw); m && m->is_object()) {
      declaredHosts = textList(base::memberFold(*m, "hosts"));
      std::set<std::string> names;
      for (const auto& d : teamDataList(base::memberFold(*m, "team_data")).value_or(std::vector<TeamDataDecl>{})) {
        // A repeated name is refused as well. The first one was entered in names and stays in the
        // result.
        bool ok = teamDataNameOK(d.name) && !names.count(d.name) &&
                  (d.write == "everyone" || d.write == "admins" || d.write == "own");
        if (!ok) {
          info.refused.push_back(base::format("plugin.json team_data has a list the team depot does not accept: %q", d.name));
          continue;
        }
        names.insert(d.name);
        info.teamData.push_back(d);
      }
      if (info.teamData.size() > 8) info.refused.push_back("plugin.json team_data has more than 8 lists");
    }
  }
  info.hostsDetected.assign(detected.begin(), detected.end());
  // Without the net permission hosts stays empty, though hostsDetected still reports the links
  // found.
  if (perms.count("net")) info.hosts = declaredHosts ? normHosts(*declaredHosts) : info.hostsDetected;

  if (info.files.empty()) info.refused.push_back("the app has no files");
  // Exactly 1,000 files or exactly 20,971,520 bytes still pass.
  if (info.files.size() > kShareMaxFiles) info.refused.push_back("the app has more than 1,000 files");
  if (info.size > kShareMaxBytes) info.refused.push_back("the app is bigger than 20 MB");
  return info;
}

ordered_json shareInfoJSON(const ShareInfo& info) {
  ordered_json o;
  o["files"] = jsonList(info.files);
  o["size"] = info.size;
  o["permissions"] = jsonList(info.permissions);
  o["hosts"] = jsonList(info.hosts);
  o["hosts_detected"] = jsonList(info.hostsDetected);
  o["python"] = info.python;
  o["refused"] = jsonList(info.refused);
  o["secrets"] = ordered_json::array();
  for (const auto& s : info.secrets) o["secrets"].push_back({{"file", s.file}, {"line", s.line}, {"what", s.what}});
  // The Python keys are left out altogether for an app without Python, and the lists below when
  // they are empty, so a reader must allow for missing keys.
  if (info.python != "none") {
    o["py"] = ordered_json::object();
    for (const auto& [path, body] : info.py) o["py"][path] = body;
    o["digest"] = info.digest;
    o["py_entry"] = info.pyEntry;
    if (!info.functions.empty()) o["functions"] = jsonList(info.functions);
  }
  if (!info.teamData.empty()) {
    o["team_data"] = ordered_json::array();
    for (const auto& d : info.teamData) o["team_data"].push_back({{"name", d.name}, {"write", d.write}});
  }
  return o;
}

}  // namespace tessary::teams
