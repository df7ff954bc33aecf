/*
 * Turns a space's system model into three things: a short text for prompts, a JSON view of one
 * part, and the answers of a tool and an HTTP operation. The entry points that take a desk build
 * the model with systemOf and give its failure their own form: an empty string, an ok:false text
 * or a 404. They then hand the model to brief or part, which only read it. systemAPI also acts on
 * the space: it can look at it first, which has to come before the model is built, and it passes
 * the model's problems on to the tasks.
 */
#include "hub/services/system_view.h"

#include <chrono>

#include "base/sys/clock.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/services/look_space.h"
#include "hub/spaces/space_docs.h"
#include "hub/spaces/tasks.h"

namespace tessary::services {
namespace {

using base::json;
using base::ordered_json;
using namespace std::chrono_literals;

// Limits the look that systemAPI can start; the request's own r.gone token is passed along with
// it.
constexpr auto kLookDeadline = 25s;
constexpr size_t kBriefProblems = 6;
constexpr size_t kBriefTasks = 8;
constexpr size_t kBriefDocs = 6;
constexpr size_t kGlanceRunes = 60;

// Decides whether tasks alone are enough for brief to say something. A build task never is, even
// while open.
bool openNonBuild(const spaces::SpaceTask& t) {
  return (t.state == "open" || t.state == "doing") && t.kind != "build";
}

std::string hereOr(const std::string& machine) { return machine.empty() ? "this computer" : machine; }

// Returns the first match as a pointer into m.parts, so it is good only while the model lives and
// its parts are not changed. Null when no part has the id.
const sysPart* partByID(const systemModel& m, const std::string& id) {
  for (const auto& p : m.parts)
    if (p.id == id) return &p;
  return nullptr;
}

// A heading is written whenever the group differs from that of the part listed before, so parts of
// one group must stand together in the model: groups A, B, A would print [A] twice. The comparison
// starts from an empty name, so ungrouped parts at the top get no heading, and [no group] shows
// only after a named group.
void briefParts(std::string& out, const systemModel& m) {
  std::string group;
  for (const auto& p : m.parts) {
    if (p.kind != "app" && p.kind != "planned") continue;
    if (p.group != group) out += "[" + (p.group.empty() ? std::string("no group") : p.group) + "]\n";
    group = p.group;
    std::string line = "- " + p.name;
    // The "h:" of a planned part is dropped here, so "h:mail" is shown as "mail". part() accepts
    // that short form, so the id as shown can be used to ask for the part.
    if (p.kind == "planned") {
      line += " (planned, " + (p.id.starts_with("h:") ? p.id.substr(2) : p.id) + ")";
    } else {
      line += " (" + p.id + ")";
    }
    // The state "planned" is left out because the bracket before it already says so.
    if (!p.state.empty() && p.state != "planned") line += ": " + p.state;
    if (!p.where.empty()) line += " on " + base::join(base::firstN(p.where, 2), ", ");
    if (!p.glance.empty()) line += " · " + base::utf8::headRunes(p.glance, kGlanceRunes);
    out += line + "\n";
  }
}

// m.code must hold a value, as it is dereferenced unchecked; brief tests it before calling.
void briefCode(std::string& out, const systemModel& m, int64_t now) {
  const auto& c = *m.code;
  size_t mainParts = 0;
  std::vector<std::string> comps;
  for (const auto& p : m.parts) {
    if (p.kind == "code") ++mainParts;
    if (p.kind == "component") comps.push_back(p.name);
  }
  out += base::format("Code: %s:%s, %d main parts, %d files changed", hereOr(c.machine), c.path, mainParts, c.changed);
  // An empty age is taken to mean that the code map has not been read yet.
  std::string read = base::ago(c.mapAt, now);
  out += read.empty() ? " (not mapped yet)" : " (map read " + read + ")";
  out += "\n";
  if (!c.host.empty()) out += "Its git host: " + c.host + "\n";
  if (!c.repos.empty()) {
    out += base::format("In %d git repositories: %s", c.repos.size(), base::join(c.repos, "; ")) + "\n";
  }
  if (!comps.empty()) out += "Components on the code map: " + base::join(base::firstN(comps, 8), ", ") + "\n";
  std::vector<std::string> onCode;
  // Prefers the part's name. Without one, the target of a link loses its "code:" prefix, so
  // "code:src/ui" reads "src/ui", while the source keeps its whole id.
  auto nameOf = [&](const std::string& id, bool to) {
    if (const auto* p = partByID(m, id); p && !p->name.empty()) return p->name;
    if (to && id.starts_with("code:")) return id.substr(5);
    return id;
  };
  for (const auto& l : m.links) {
    // A works_on link counts whatever its source. A uses link counts only if it does not start at
    // a code: id, which keeps links going out from the code itself off the list of apps.
    if (l.kind == "works_on" || (l.kind == "uses" && !l.from.starts_with("code:"))) {
      onCode.push_back(nameOf(l.from, false) + " → " + nameOf(l.to, true));
    }
  }
  if (!onCode.empty()) {
    out += "Apps on the code (their files name it, or they pin it): " + base::join(base::firstN(onCode, 8), "; ") +
           "\n";
  }
}

// An empty list goes out as null, not as [], so readers of the part view must accept null under
// its list keys.
ordered_json listOrNull(ordered_json list) { return list.empty() ? ordered_json(nullptr) : std::move(list); }

// A missing key and a value of another type both read as empty, so a part sent as the number 5
// counts as no part asked for.
std::string bodyText(const json& body, std::string_view key) {
  const json* v = base::memberFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}
// Only a JSON true counts; 1 or the string "true" reads as false.
bool bodyFlag(const json& body, std::string_view key) {
  const json* v = base::memberFold(body, key);
  return v && v->is_boolean() && v->get<bool>();
}

base::Response jsonAnswer(int status, const ordered_json& body) {
  base::Response w;
  base::writeJSONTo(w, status, body);
  return w;
}
base::Response failAnswer(int status, const std::string& error) {
  ordered_json o = ordered_json::object();
  o["ok"] = false;
  o["error"] = error;
  return jsonAnswer(status, o);
}

}  // namespace

// Problems, documents, copies or marked machines alone give no brief: it takes code, a folder, an
// app, a planned part or an open task that is not a build. The order of the sections matters,
// because the cut at the end drops the last ones first.
std::string brief(const systemModel& m, int64_t now) {
  bool any = m.code.has_value() || !m.folders.empty();
  for (const auto& p : m.parts) any = any || p.kind == "app" || p.kind == "planned";
  bool openTasks = false;
  for (const auto& t : m.tasks) openTasks = openTasks || openNonBuild(t);
  if (!any && !openTasks) return "";

  std::string out =
      "The system this space holds, as Tessary last saw it (read_system has the detail; part: <id> for one part):\n";
  if (!m.problems.empty()) {
    out += "Needs attention:\n";
    for (size_t i = 0; i < m.problems.size(); ++i) {
      // With 9 problems, six are written and the seventh turn prints "- and 3 more" and stops.
      if (i == kBriefProblems) {
        out += base::format("- and %d more\n", m.problems.size() - kBriefProblems);
        break;
      }
      const auto& p = m.problems[i];
      out += "- " + p.what;
      if (std::string seen = base::ago(p.since, now); !seen.empty()) out += " (seen " + seen + ")";
      out += "\n";
    }
  }
  if (openTasks) {
    // Build tasks do not open this section, but once it is open they are listed too, except those
    // with an "h:" id, the prefix planned parts carry in briefParts.
    std::vector<spaces::SpaceTask> list;
    for (const auto& t : m.tasks)
      if (!(t.kind == "build" && t.id.starts_with("h:"))) list.push_back(t);
    out += "Open tasks (the person's list in the space's Tasks tab; tasks to add or close them):\n";
    out += spaces::tasksText(list, 0, kBriefTasks);
  }
  if (!m.docs.empty()) {
    out += "The space's documents (space_docs reads one):\n";
    std::string docs = spaces::spaceDocsText(m.docs, kBriefDocs);
    // The next section adds its text directly, so this one has to end its line.
    if (!docs.ends_with("\n")) docs += "\n";
    out += docs;
  }
  briefParts(out, m);

  std::vector<std::string> flows;
  for (const auto& l : m.links)
    if (l.kind == "flow") flows.push_back(base::format("%s → %s: %d %s this week", l.from, l.to, l.n, l.label));
  if (!flows.empty()) out += "Moving between apps: " + base::join(base::firstN(flows, 4), "; ") + "\n";

  if (m.code) briefCode(out, m, now);

  if (!m.folders.empty()) {
    std::vector<std::string> folders;
    for (const auto& f : m.folders) folders.push_back(hereOr(f.machine) + ":" + f.path + (f.edit ? " (editable)" : ""));
    out += "Folders in Files: " + base::join(base::firstN(folders, 4), ", ") + "\n";
  }

  // Unlike the flows and folders, these names are not shortened to the first few: one left out
  // would read as a machine without the mark.
  std::vector<std::string> prod;
  for (const auto& e : m.machines)
    if (!e.production.empty()) prod.push_back(e.name);
  if (!prod.empty()) {
    out += "Marked production by the person: " + base::join(prod, ", ") +
           ". There, deploys and service changes are theirs to do on Tessary's page, and your commands that change "
           "anything wait for their yes.\n";
  }

  if (!m.copies.empty()) {
    std::vector<std::string> copies;
    for (const auto& c : m.copies) {
      copies.push_back(base::format("%s on %s (%d deployments)", c.name, base::join(c.machines, ", "), c.deploys));
    }
    out += "Copies of this system (copy_system; their deployments show as (name) where): " + base::join(copies, "; ") +
           ". Deploy a change to a copy first when the person asks for that.\n";
  }

  if (!m.changes.empty()) {
    std::vector<std::string> changes;
    // Takes the first four as stored, so the model has to hold the newest changes first for the
    // label to be true.
    for (size_t i = 0; i < m.changes.size() && i < 4; ++i) {
      const auto& c = m.changes[i];
      changes.push_back(c.part + " " + c.what + " " + base::ago(c.at, now));
    }
    out += "Last changes: " + base::join(changes, "; ") + "\n";
  }

  // The limits count runes, not bytes. A text of exactly 2,500 stays whole; one of 2,501 is cut to
  // 2,460 and gets a 30-rune ending, 2,490 in all. A longer ending needs a lower kBriefCut to stay
  // within kBriefMax.
  if (base::utf8::runeCount(out) > kBriefMax) {
    out = base::utf8::headRunes(out, kBriefCut) + "\n… (read_system has the rest)\n";
  }
  return out;
}

// The first match in model order wins. From there on the found part's own id is used, so a request
// for "mail" that finds "h:mail" still collects the links and problems stored under the full id.
std::optional<ordered_json> part(const systemModel& m, const std::string& id) {
  const sysPart* found = nullptr;
  for (const auto& p : m.parts) {
    if (p.id == id || (p.kind == "planned" && p.id == "h:" + id)) {
      found = &p;
      break;
    }
  }
  if (!found) return std::nullopt;
  const std::string& pid = found->id;
  ordered_json in = ordered_json::array(), out = ordered_json::array(), problems = ordered_json::array(),
               services = ordered_json::array();
  // A link from the part to itself appears in both lists.
  for (const auto& l : m.links) {
    if (l.to == pid) in.push_back(sysLinkJSON(l));
    if (l.from == pid) out.push_back(sysLinkJSON(l));
  }
  // Problems below the part count as its own: "shop/web" belongs to "shop". The slash is required,
  // so "shop2" does not.
  for (const auto& p : m.problems)
    if (p.part == pid || p.part.starts_with(pid + "/")) problems.push_back(sysProblemJSON(p));
  for (const auto& p : m.parts)
    if (p.kind == "service" && p.of == pid) services.push_back(sysPartJSON(p));
  ordered_json view = ordered_json::object();
  view["links_in"] = listOrNull(std::move(in));
  view["links_out"] = listOrNull(std::move(out));
  view["part"] = sysPartJSON(*found);
  view["problems"] = listOrNull(std::move(problems));
  view["services"] = listOrNull(std::move(services));
  return view;
}

// The error is dropped, so a caller cannot tell a failure from a space with nothing to tell.
std::string systemBrief(apphost::Desk& desk, const std::string& spaceID) {
  auto m = systemOf(desk, spaceID);
  if (!m) return "";
  return brief(*m, base::nowMs());
}

json readSystemRun(apphost::Desk& desk, const std::string& spaceID, const json& input) {
  auto m = systemOf(desk, spaceID);
  if (!m) return json{{"ok", false}, {"text", m.error().message()}};
  std::string id;
  // A part that is missing, not a string or only blanks leaves the id empty, which asks for the
  // whole system.
  if (input.is_object()) {
    if (auto it = input.find("part"); it != input.end() && it->is_string()) {
      id = std::string(base::trimSpace(it->get<std::string>()));
    }
  }
  if (id.empty()) return json{{"ok", true}, {"text", base::toJSONIndent(systemJSON(*m), " ")}};
  auto view = part(*m, id);
  if (!view) return json{{"ok", false}, {"text", "no part " + id + " in this space"}};
  return json{{"ok", true}, {"text", base::toJSONIndent(*view, " ")}};
}

base::Response systemAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kSystemBodyLimit, body); !read) return failAnswer(400, read.error().message());
  if (!body.is_object()) return failAnswer(400, "the body is not a JSON object");
  const std::string space = bodyText(body, "space");
  const std::string want = bodyText(body, "part");
  // Runs before systemOf so that the model can take in what the look found. force has an effect
  // only together with look.
  if (bodyFlag(body, "look")) lookSpace(desk, core::Cancel(r.gone, kLookDeadline), space, bodyFlag(body, "force"));
  auto m = systemOf(desk, space);
  if (!m) return failAnswer(404, m.error().message());
  // A request for one part returns here, before the problems are handed to the tasks.
  if (!want.empty()) {
    auto view = part(*m, want);
    if (!view) return failAnswer(404, "no such part");
    ordered_json o = ordered_json::object();
    o["ok"] = true;
    o["part"] = std::move(*view);
    return jsonAnswer(200, o);
  }
  // The list is passed on even when it is empty, so the tasks' side also hears that no problem is
  // left.
  std::vector<spaces::SysProblem> problems;
  for (const auto& p : m->problems) problems.push_back({p.part, p.what});
  spaces::seeProblemTasks(space, problems);
  const int64_t now = base::nowMs();
  // These start as an empty object or array, so with no entries they go out as {} or [], not as
  // the null that part() uses.
  ordered_json glances = ordered_json::object(), unread = ordered_json::object(), flows = ordered_json::array();
  for (const auto& [id, g] : m->glances) glances[id] = g.toJSON();
  for (const auto& [id, n] : m->unread) unread[id] = n;
  for (const auto& f : m->flows) flows.push_back(f.toJSON());
  ordered_json o = ordered_json::object();
  o["ok"] = true;
  o["system"] = systemJSON(*m);
  o["brief"] = brief(*m, now);
  o["glances"] = std::move(glances);
  o["unread"] = std::move(unread);
  o["flows"] = std::move(flows);
  return jsonAnswer(200, o);
}

}  // namespace tessary::services
