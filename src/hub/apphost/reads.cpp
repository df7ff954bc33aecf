/*
 * Lets one app read what the person saved in another app, once the person has agreed. A read
 * passes through the gate, which checks what the reader declares, finds the target and looks up
 * the saved answer; with no answer yet, it hands back the address of a question page. Opening that
 * page makes a one-use ticket, and the posted answer spends the ticket and is saved in reads.json,
 * where the next read finds it. One lock guards both the tickets and each load-change-save of that
 * file; the replaceable hooks to neighbouring code have a lock of their own.
 */
#include "hub/apphost/reads.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/apphost/serving.h"
#include "hub/apphost/shared.h"
#include "hub/core/dirs.h"
#include "hub/core/runner.h"

namespace tessary::apphost {
namespace {

using base::json;
using base::Request;
using base::Response;
using base::Result;
using base::Status;
using base::fail;

constexpr size_t kAnswerBody = 4096;
// 13 random bytes: 18 URL-safe characters.
constexpr size_t kTokenBytes = 13;

// ---- readsNeighbours ------------------------------------------------------------

std::mutex readsNeighboursMu;
// The slot starts with an empty set of hooks, so a reader gets a usable object even before
// setReadsNeighbours has run. Callers hold readsNeighboursMu.
std::shared_ptr<const ReadsNeighbours>& readsNeighboursSlot() {
  static std::shared_ptr<const ReadsNeighbours> slot = std::make_shared<ReadsNeighbours>();
  return slot;
}

// Hands out a counted reference, so the hooks run with no lock held and stay alive even when
// setReadsNeighbours swaps in others meanwhile.
std::shared_ptr<const ReadsNeighbours> readsNeighbours() {
  std::lock_guard lock(readsNeighboursMu);
  return readsNeighboursSlot();
}

// ---- the open questions ----------------------------------------------------

struct AskTicket {
  // Both ids are fixed when the page is made. The posted answer carries only the token, so the
  // page cannot name other apps.
  std::string caller;
  std::string target;
  int64_t until = 0;  // ms since the epoch
};

// Guarded by readsMu.
std::map<std::string, AskTicket>& askTickets() {
  // Kept in memory only: a restart drops the open questions, and their pages then get the
  // "expired" answer.
  static std::map<std::string, AskTicket> tickets;
  return tickets;
}

// ---- the page's texts ------------------------------------------------------

struct AskTexts {
  const char* lang;
  const char* question;  // %s the reader's label, %s the target's
  const char* note;
  const char* no;
  const char* yes;
  const char* done;
};

// The first row is also the fallback. Each question needs exactly two %s, reader first and target
// second, because page() fills them by position.
constexpr AskTexts kReadAskTexts[] = {
    {"en", "%s wants to read what you saved in %s.", "It stays on this computer.", "Don’t allow",
     "Allow", "Done. You can close this tab."},
    {"zh", "“%s”想读取你在“%s”里保存的内容。", "内容只留在这台电脑上。", "不允许", "允许",
     "好了，可以关闭这个标签页。"},
    {"zh-hant", "「%s」想讀取你在「%s」裡儲存的內容。", "內容只留在這台電腦上。", "不允許",
     "允許", "好了，可以關閉這個分頁。"},
    {"es", "%s quiere leer lo que guardaste en %s.", "Se queda en este ordenador.",
     "No permitir", "Permitir", "Listo. Puedes cerrar esta pestaña."},
    {"pt", "%s quer ler o que você salvou em %s.", "Fica neste computador.", "Não permitir",
     "Permitir", "Pronto. Você pode fechar esta aba."},
};

const AskTexts& askTexts(std::string_view lang) {
  // The whole tag has to match, so "zh-hant" never falls to "zh", and a tag without a row, such as
  // "fr", gets English.
  for (const auto& t : kReadAskTexts) {
    if (lang == t.lang) return t;
  }
  return kReadAskTexts[0];
}

using base::htmlEscape;

// The result is already escaped and goes into the page as it is. Trimming removes the joining
// space when an app has no icon: "" and "Notes" give "Notes".
std::string label(const App& a) {
  return htmlEscape(base::trimSpace(a.icon + " " + a.name));
}

constexpr const char* kPageHead = R"(<!doctype html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vellumark Tessary</title>
<style>
:root { color-scheme: light dark; }
body { margin: 0; padding: 28px 24px;
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; background: #f6f6f8; color: #172033; }
@media (prefers-color-scheme: dark) { body { background: #111114; color: #eee; } }
.q { font-weight: bold; margin: 0 0 8px; }
.note { font-size: 13px; opacity: .7; margin: 0 0 22px; }
.row { display: flex; gap: 10px; }
button { flex: 1 1 0; font: inherit; padding: 10px 12px; border-radius: 8px; cursor: pointer; }
#n { background: transparent; color: inherit; border: 1px solid currentColor; }
#y { background: #0b7a6a; color: #fff; border: 1px solid #0b7a6a; }
button:disabled { opacity: .55; cursor: default; }
</style></head>
<body>
)";

// The token and the done text come in as JSON string literals, which a
// "</script>" inside can never end early ("<" is escaped).
constexpr const char* kScriptHead = "<script>\n(function () {\n";
// Uses `token` and `done`, which page() declares just before it inside the same function. Both
// buttons are disabled before the request goes out, since the token works once and a second click
// could only fail. A browser may refuse window.close(), so the result is shown as well, through
// textContent so that an error's text is never read as markup.
constexpr const char* kScriptBody = R"(
  var y = document.getElementById("y"), n = document.getElementById("n");
  function show(text) {
    var p = document.createElement("p");
    p.textContent = text;
    document.body.replaceChildren(p);
  }
  function answer(yes) {
    y.disabled = n.disabled = true;
    fetch("/api/allow", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ token: token, yes: yes }),
    })
      .then(function (r) { return r.text(); })
      .then(function (text) {
        var a = {};
        try { a = JSON.parse(text); } catch (e) {}
        if (!a || typeof a !== "object") a = {};
        try { window.close(); } catch (e) {}
        show(a.ok === true ? "\u2713 " + done : a.error ? String(a.error) : "?");
      })
      .catch(function (e) { show(String((e && e.message) || e)); });
  }
  y.addEventListener("click", function () { answer(true); });
  n.addEventListener("click", function () { answer(false); });
})();
</script>
</body></html>
)";

std::string page(const AskTexts& t, const App& reader, const App& target,
                 const std::string& token) {
  std::string out = kPageHead;
  // Only the note and button texts are escaped in this function; the labels arrive escaped, and
  // escaping them again would show the entities to the person.
  out += "<p class=\"q\">" + base::format(t.question, label(reader), label(target)) + "</p>\n";
  out += "<p class=\"note\">" + htmlEscape(t.note) + "</p>\n";
  out += "<div class=\"row\"><button id=\"n\" type=\"button\">" + htmlEscape(t.no) +
         "</button><button id=\"y\" type=\"button\">" + htmlEscape(t.yes) + "</button></div>\n";
  out += kScriptHead;
  out += "  var token = " + base::jsonString(token) + ", done = " + base::jsonString(t.done) + ";";
  out += kScriptBody;
  return out;
}

Response answerJSON(int status, const base::ordered_json& value) {
  Response w;
  base::writeJSONTo(w, status, value);
  return w;
}

// The page's script shows `error` whenever `ok` is not true, so this text is what the person
// reads.
Response answerError(int status, const std::string& text) {
  base::ordered_json a = base::ordered_json::object();
  a["ok"] = false;
  a["error"] = text;
  return answerJSON(status, a);
}

// ---- the gate --------------------------------------------------------------

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether the phones' copies are offered: the setting as saved now, so
// turning it off hides them without a restart.
bool sharingOn(const Desk& d) { return core::currentConfig(d.cfg()).SharedData; }

// The app of `id`: installed, else through its changed link, else (when
// the setting allows) the phone's copy; one updating at the moment is the
// installed app, never the phone's copy of it.
std::optional<App> findTarget(Desk& d, const std::string& id, const ReadsNeighbours& nb) {
  if (auto a = appPastSwaps(d.kvMu, d.dirs(), id)) return std::move(*a);
  // The hook may be unset. A link that is empty or leads to no installed app falls through to the
  // shared copy, which is looked up under the id first asked for.
  if (nb.aliases) {
    auto table = nb.aliases(d);
    if (auto it = table.find(id); it != table.end() && !it->second.empty()) {
      if (auto a = app(d.dirs(), it->second)) return std::move(*a);
    }
  }
  if (sharingOn(d)) return sharedApp(id);
  return std::nullopt;
}

// A stored string is handed over as the JSON it holds, else as itself.
json readValue(const json& stored) {
  // For example, the stored string "{\"a\":1}" comes back as an object, while "hello" does not
  // parse and stays a string.
  if (!stored.is_string()) return stored;
  auto parsed = base::parseJSON(stored.get_ref<const std::string&>());
  return parsed ? std::move(*parsed) : stored;
}

}  // namespace

// Not recursive: readsAll and writeReads leave locking to their caller, while moveReads takes this
// lock itself and so must not be called with it held.
std::mutex& readsMu() {
  static std::mutex mu;
  return mu;
}

std::string readsPath() { return core::DataDir() + "/reads.json"; }

// A missing or unreadable file gives an empty table, and an entry that is not true or false is
// skipped; to the gate both mean that the person has not answered yet.
ReadsTable readsAll() {
  ReadsTable table;
  json file;
  if (!base::readJSONFile(readsPath(), file) || !file.is_object()) return table;
  for (auto reader = file.begin(); reader != file.end(); ++reader) {
    if (!reader->is_object()) continue;
    for (auto target = reader->begin(); target != reader->end(); ++target) {
      if (target->is_boolean()) table[reader.key()][target.key()] = target->get<bool>();
    }
  }
  return table;
}

// Replaces the whole file, so the caller passes the complete table, loaded under the same hold of
// readsMu; otherwise an answer saved in between would be lost.
Status writeReads(const ReadsTable& table) {
  json file = json::object();
  for (const auto& [reader, targets] : table) file[reader] = json(targets);
  // Atomic: a failed write must leave the person's earlier answers in place.
  return base::writeFileAtomic(readsPath(), TRY(base::encodeJSON(file)), 0600);
}

// Carries the answers over when an app's id changes, in both roles. Moving "a" to "z" turns
// {"a":{"b":true},"c":{"a":false}} into {"z":{"b":true},"c":{"z":false}}. With an empty or
// unchanged id nothing happens.
Status moveReads(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return {};
  std::lock_guard lock(readsMu());
  ReadsTable table = readsAll();
  bool moved = false;
  if (auto it = table.find(from); it != table.end()) {
    auto answers = std::move(it->second);
    table.erase(it);
    // Merges into answers already kept under the new id; where both name the same target, the
    // moved one wins.
    for (auto& [target, yes] : answers) table[to][target] = yes;
    moved = true;
  }
  for (auto& [reader, targets] : table) {
    if (auto it = targets.find(from); it != targets.end()) {
      // Read before the erase, which ends the iterator's life.
      bool yes = it->second;
      targets.erase(it);
      targets[to] = yes;
      moved = true;
    }
  }
  if (!moved) return {};
  return writeReads(table);
}

// An error means the reader asked for something it may not ask for. An unknown target and a
// refusal both return the untouched outcome, so the reader cannot tell a missing app from a "no".
Result<ReadOutcome> readGate(Desk& d, const App& reader, const std::string& targetID) {
  if (targetID == reader.id) {
    return fail("an app reads its own data with ostrel.kv, not ostrel.apps.read");
  }
  if (!reader.own && !holds(reader.permissions, "read-apps")) {
    return fail("plugin.json does not declare the \"read-apps\" permission");
  }
  if (!reader.own && !holds(reader.reads, targetID)) {
    return fail(base::errorf("%q is not in this app's \"reads\" in plugin.json", targetID));
  }
  auto nb = readsNeighbours();
  // Runs before readsMu is taken, so that lock is never held while the target lookup uses kvMu.
  std::optional<App> target = findTarget(d, targetID, *nb);
  ReadOutcome out;
  if (!target) return out;

  std::optional<bool> answer;
  {
    std::lock_guard lock(readsMu());
    ReadsTable table = readsAll();
    if (auto r = table.find(reader.id); r != table.end()) {
      // Looked up under the id that was found, not the one asked for: when a changed link leads
      // from one id to another, the answer saved for the new id counts.
      if (auto t = r->second.find(target->id); t != r->second.end()) answer = t->second;
    }
  }
  // The person's own apps are let through without a question, whatever answer is saved. An empty
  // optional equals neither true nor false, so an unanswered pair passes both tests and reaches
  // the question.
  if (reader.own || answer == true) {
    out.kind = ReadOutcome::Kind::allowed;
    out.target = std::move(*target);
    return out;
  }
  if (answer == false) return out;
  out.kind = ReadOutcome::Kind::ask;
  // Carries the id that was found, because allowPage does not follow changed links.
  out.url = "/allow?c=" + base::urlEncodeQueryValue(reader.id) +
            "&t=" + base::urlEncodeQueryValue(target->id);
  return out;
}

// Gives null when there is nothing to hand over, an object with "need" and "url" when the person
// must be asked first, else the values by key.
Result<json> appsRead(Desk& d, const App& reader, const std::string& targetID, const json& keys) {
  ReadOutcome gate = TRY(readGate(d, reader, targetID));
  switch (gate.kind) {
    case ReadOutcome::Kind::nothing: return json(nullptr);
    case ReadOutcome::Kind::ask: return json{{"need", "allow"}, {"url", gate.url}};
    case ReadOutcome::Kind::allowed: break;
  }
  if (auto nb = readsNeighbours(); nb->noteFlowRead) nb->noteFlowRead(gate.target.id, reader.id);

  // Left empty, it means every key. That is the case when `keys` is no array or names no string:
  // [] reads everything, ["a", 3] reads only "a".
  std::optional<std::set<std::string>> wanted;
  if (keys.is_array()) {
    std::set<std::string> named;
    for (const auto& k : keys) {
      if (k.is_string()) named.insert(k.get<std::string>());
    }
    if (!named.empty()) wanted = std::move(named);
  }
  json value = json::object();
  size_t total = 0;
  for (const auto& [key, stored] : kvAll(gate.target)) {
    if (wanted && !wanted->contains(key)) continue;
    if (stored.is_string()) {
      total += key.size() + stored.get_ref<const std::string&>().size();
      // Going over the limit gives null for the whole read, never a part of it. Keys that were not
      // wanted are skipped earlier and do not count; a total of exactly kReadLimit still passes.
      if (total > kReadLimit) return json(nullptr);
    }
    value[key] = readValue(stored);
  }
  return value;
}

// Shows the question and opens a ticket for it. Each load makes a new token, so two tabs with the
// same question can each be answered.
Response allowPage(Desk& d, const Request& r) {
  auto reader = app(d.dirs(), r.query("c"));
  std::optional<App> target;
  std::string t = r.query("t");
  if (auto a = app(d.dirs(), t)) {
    target = std::move(*a);
  } else if (sharingOn(d)) {
    target = sharedApp(t);
  }
  if (!reader || !target) return base::plainAnswer(404, "no such app");

  std::string token = base::randURL(kTokenBytes);
  {
    std::lock_guard lock(readsMu());
    auto& tickets = askTickets();
    int64_t now = base::nowMs();
    // Unanswered tickets are cleared whenever a page opens, which keeps the map from growing
    // without end.
    std::erase_if(tickets, [now](const auto& kv) { return kv.second.until < now; });
    tickets[token] = AskTicket{reader->id, target->id, now + kAskLifeMs};
  }

  Response w;
  w.setHeader("content-type", "text/html; charset=utf-8");
  // A page shown again from a cache would carry a token that may already be spent.
  w.setHeader("cache-control", "no-store");
  // Together with frame-ancestors below, keeps other pages from embedding the buttons and drawing
  // a click the person did not mean. The policy still has to allow inline style and script, which
  // this page uses, and its own fetch to /api/allow.
  w.setHeader("x-frame-options", "DENY");
  w.setHeader("content-security-policy",
              "frame-ancestors 'none'; default-src 'none'; style-src 'unsafe-inline'; "
              "script-src 'unsafe-inline'; connect-src 'self'");
  w.body = page(askTexts(core::currentConfig(d.cfg()).Lang), *reader, *target, token);
  return w;
}

// Saves the person's choice, a "no" as well as a "yes", so that the gate stops asking. Answers 400
// for a malformed body, 403 for a refused host or a token with no live ticket, and 500 when saving
// fails.
Response allowAnswer(Desk&, const Request& r) {
  // An app's page must never answer its own question.
  if (appHostID(r)) return base::plainAnswer(403, "refused");
  json body;
  if (auto st = base::readJSON(r, kAnswerBody, body); !st) {
    return answerError(400, st.error().message());
  }
  if (!body.is_object()) return answerError(400, "the body is not a JSON object");
  std::string token;
  bool yes = false;
  for (auto it = body.begin(); it != body.end(); ++it) {
    std::string key = base::toLowerASCII(it.key());
    // Names match in any letter case; unknown names and nulls are passed over. A body without
    // "yes" therefore counts as a "no".
    if (it->is_null() || (key != "token" && key != "yes")) continue;
    if (key == "token") {
      if (!it->is_string()) return answerError(400, "\"token\": want a string");
      token = it->get<std::string>();
    } else {
      if (!it->is_boolean()) return answerError(400, "\"yes\": want true or false");
      yes = it->get<bool>();
    }
  }

  // Held through the save: of two posts with one token only the first finds the ticket, and no
  // other change to the file can slip between load and write.
  std::lock_guard lock(readsMu());
  auto& tickets = askTickets();
  auto it = tickets.find(token);
  if (it == tickets.end()) return answerError(403, "this question has expired: open the app again");
  // Taken out before the erase, which destroys the map's entry.
  AskTicket ticket = std::move(it->second);
  tickets.erase(it);  // one use, whatever follows
  // Needed although allowPage clears old tickets, since that happens only when another page is
  // opened.
  if (base::nowMs() > ticket.until) {
    return answerError(403, "this question has expired: open the app again");
  }
  ReadsTable table = readsAll();
  table[ticket.caller][ticket.target] = yes;
  if (auto st = writeReads(table); !st) return answerError(500, st.error().message());
  base::ordered_json ok = base::ordered_json::object();
  ok["ok"] = true;
  return answerJSON(200, ok);
}

// Replaces all hooks at once; a read under way finishes with the set it took.
void setReadsNeighbours(ReadsNeighbours n) {
  auto next = std::make_shared<const ReadsNeighbours>(std::move(n));
  std::lock_guard lock(readsNeighboursMu);
  readsNeighboursSlot() = std::move(next);
}

namespace detail {
// Also counts tickets past their time that no page load has cleared yet.
size_t openQuestions() {
  std::lock_guard lock(readsMu());
  return askTickets().size();
}
}  // namespace detail

}  // namespace tessary::apphost
