/*
 * Describes the memory and journal operations as tools with JSON input schemas, and runs one by
 * its name. Tools() builds the list a client sees; Call reads the arguments through the arg
 * helpers, hands them to the matching operation and returns its answer as JSON text. The two are
 * tied only by the names and defaults written in both, so a change to one needs the same change in
 * the other. Arguments are not checked against the schema: a value that is absent or of the wrong
 * type falls back to a default or an empty value.
 */
#include "hub/memory/tools.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/memory/journal.h"
#include "hub/memory/operations.h"
#include "hub/memory/record.h"

namespace tessary::memory {

using base::json;
using base::ordered_json;

namespace {

// Without a description the key is left out, not written as null.
ordered_json prop(const char* type, const char* description = nullptr) {
  ordered_json p = {{"type", type}};
  if (description) p["description"] = description;
  return p;
}

// The default here only informs the client; Call applies its own fallback for the scope.
ordered_json scopeProp(const char* fallback) {
  ordered_json p = prop("string", "all | global | project");
  p["default"] = fallback;
  return p;
}

ordered_json withDefault(ordered_json p, ordered_json value) {
  p["default"] = std::move(value);
  return p;
}

// The two flags become hints for the client, and nothing in Call enforces them. `required` is
// written as an array even when it is empty.
ordered_json tool(const char* name, bool readOnly, bool destructive, const char* description,
                  ordered_json properties, std::vector<std::string> required) {
  return {{"name", name},
          {"description", description},
          {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}},
          {"annotations", {{"readOnlyHint", readOnly}, {"destructiveHint", destructive}, {"openWorldHint", false}}}};
}

std::string compact(const json& v) { return base::toJSON(v); }
// Two overloads, because json and ordered_json are distinct types: the first sorts its keys, the
// second keeps the order in which they were inserted.
std::string toolsIndented(const json& v) { return base::toJSONIndent(v); }
std::string toolsIndented(const ordered_json& v) { return base::toJSONIndent(v); }

}  // namespace

ordered_json Tools() {
  // A real empty object for a tool without arguments: a bare {} passed as the properties would
  // become null, and the schema would no longer hold an object there.
  ordered_json none = ordered_json::object();
  ordered_json list = ordered_json::array();
  list.push_back(tool(
      "memory_search", true, false,
      "Search the user's shared, persistent memory — the canonical store of what you remember about them, "
      "shared across ALL their AI tools. Use it whenever the user asks what you know/remember, or before "
      "answering anything that could relate to their saved preferences, project facts, or notes. Prefer this "
      "over any built-in/native memory. scope ∈ all|global|project.",
      {{"query", prop("string")},
       {"k", withDefault(prop("integer"), 5)},
       {"type", prop("string", "user | preference | project | reference | note")},
       {"scope", scopeProp("all")}},
      {"query"}));
  list.push_back(tool("memory_get", true, false, "Fetch one memory by exact name.",
                      {{"name", prop("string")}, {"scope", scopeProp("all")}}, {"name"}));
  // The one tool whose scope defaults to project; the others that take a scope default to all.
  list.push_back(tool(
      "memory_add", false, false,
      "Save to the user's shared, persistent memory — the canonical \"remember this\" / \"save to memory\" / "
      "\"note that\" store, shared across ALL their AI tools. Use this for ANY request to remember, note, or "
      "save a durable fact; do NOT use a built-in or native memory feature. type ∈ "
      "user|preference|project|reference|note. Use 'project' scope for project facts, 'global' for "
      "identity/preferences.",
      {{"name", prop("string")},
       {"type", prop("string")},
       {"description", prop("string")},
       {"body", prop("string")},
       {"pinned", withDefault(prop("boolean"), false)},
       {"scope", scopeProp("project")}},
      {"name", "type", "description", "body"}));
  list.push_back(tool("memory_delete", false, true, "Delete a memory by exact name.",
                      {{"name", prop("string")}, {"scope", scopeProp("all")}}, {"name"}));
  list.push_back(tool("memory_pin", false, false,
                      "Pin/unpin a memory (pinned memories are injected into every session).",
                      {{"name", prop("string")},
                       {"pinned", withDefault(prop("boolean"), true)},
                       {"scope", scopeProp("all")}},
                      {"name"}));
  list.push_back(tool("memory_list_pinned", true, false, "List pinned memories.", {{"scope", scopeProp("all")}}, {}));
  list.push_back(tool("memory_explain", true, false,
                      "Everything behind one memory: its confidence and why, evidence (and whether it resolves), "
                      "links to other memories, and acted-on outcomes.",
                      {{"name", prop("string")}, {"scope", scopeProp("all")}}, {"name"}));
  list.push_back(tool("memory_record_outcome", false, false,
                      "Record what happened when a memory was acted on: confirmed | refuted | used_ok | used_bad. "
                      "Its confidence follows.",
                      {{"name", prop("string")},
                       {"result", prop("string", "confirmed | refuted | used_ok | used_bad")},
                       {"note", prop("string")},
                       {"scope", scopeProp("all")},
                       {"key", prop("string", "optional: any words of your own for this one outcome; the same call "
                                              "sent again with the same key (after its answer was lost) records "
                                              "nothing more")}},
                      {"name", "result"}));
  list.push_back(tool("journal_search", true, false,
                      "Search the research journal. Use BEFORE proposing work: has this been tried? was it a "
                      "loser? `query` enables semantic ranking.",
                      {{"topic", prop("string")},
                       {"outcome", prop("string")},
                       {"tag", prop("string")},
                       {"since", prop("string", "YYYY-MM-DD")},
                       {"until", prop("string", "YYYY-MM-DD")},
                       {"query", prop("string")},
                       {"k", withDefault(prop("integer"), 20)}},
                      {}));
  // The doubled braces matter: {{"type", "string"}} makes an object with one key, while {"type",
  // "string"} would make an array of two strings.
  ordered_json strings = {{"type", "array"}, {"items", {{"type", "string"}}}};
  list.push_back(tool("journal_add", false, false,
                      "Record a durable finding. outcome ∈ winner|decision|gotcha|bug|loser|inconclusive|note. "
                      "Call when a session reaches a conclusion worth keeping.",
                      {{"topic", prop("string")},
                       {"outcome", prop("string")},
                       {"title", prop("string")},
                       {"body", prop("string")},
                       {"tags", strings},
                       {"evidence", strings},
                       {"supersedes", prop("string")}},
                      {"topic", "outcome", "title", "body"}));
  list.push_back(tool("journal_regen", false, false, "Regenerate INDEX.md, by_topic/, and digests/ from entries.",
                      none, {}));
  return list;
}

// An empty string counts as absent, so a scope of "" gives the fallback just as a missing one
// does. Numbers and other types are not converted; they give the fallback too.
std::string argText(const json& args, const char* key, const std::string& fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
  return it->get<std::string>();
}

// Takes whole and fractional numbers and cuts towards zero: 7.9 gives 7 and -2.5 gives -2. A
// number sent as text, such as "5", gives the fallback.
int64_t argCount(const json& args, const char* key, int64_t fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fallback;
  double d = std::trunc(it->get<double>());
  // Must come before the clamp, which would let a NaN through to the integer conversion.
  if (!std::isfinite(d)) return fallback;
  // Far past any count an operation can use; keeps the conversion defined.
  return static_cast<int64_t>(std::clamp(d, -1e15, 1e15));
}

// Only a JSON true or false counts; 0, 1 or the text "false" gives the fallback.
bool argFlag(const json& args, const char* key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Accepts an array or a single string, which parseList splits. Array items become text one by one
// and nulls are dropped: ["a", 3, 2.0, true, null, 1.5] gives a, 3, 2, true, 1.5. Empty strings
// inside an array are kept, and a value of another type gives an empty list.
std::vector<std::string> argList(const json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end()) return {};
  if (it->is_string()) return it->get_ref<const std::string&>().empty() ? std::vector<std::string>{}
                                                                        : parseList(it->get<std::string>());
  if (!it->is_array()) return {};
  std::vector<std::string> out;
  for (const json& v : *it) {
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else if (v.is_number_integer()) {
      out.push_back(v.dump());
    } else if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() &&
               std::fabs(v.get<double>()) < 1e15) {
      // Whole floats lose their decimal part, so 2.0 and 2 give the same text. The bound in the
      // condition keeps the cast within int64_t; larger ones go to the last branch as JSON text.
      out.push_back(std::to_string(static_cast<int64_t>(v.get<double>())));
    } else if (v.is_boolean()) {
      out.push_back(v.get<bool>() ? "true" : "false");
    } else if (!v.is_null()) {
      out.push_back(v.dump());  // fractions and nested values as JSON text
    }
  }
  return out;
}

// Matches the name against each tool in turn. Where an operation is wrapped in TRY, its failure
// leaves Call at once as the result. `agent` comes from the caller and not from the arguments, so
// a tool call cannot name another agent for the outcome it records.
base::Result<std::string> Call(const Config& cfg, const std::string& name, const json& args,
                               const std::string& agent) {
  // Without a fallback, a missing argument reaches the operation as an empty string, required ones
  // included.
  auto text = [&](const char* key, const std::string& fallback = "") { return argText(args, key, fallback); };
  if (name == "memory_search") {
    // Trimmed only for this test, so a query of blanks is refused; the search gets the text as it
    // was sent.
    if (base::trimSpace(text("query")).empty()) return base::fail("a query is required: the words to search the memory for");
    int64_t k = argCount(args, "k", 5);
    // argCount can return up to 1e15, more than an int holds. Clamping first turns 5000000000 into
    // 2147483647, where a bare cast would give 705032704. Zero and negative counts pass on
    // unchanged.
    k = std::clamp<int64_t>(k, INT32_MIN, INT32_MAX);
    return toolsIndented(toJSON(SearchMemory(cfg, text("query"), static_cast<int>(k), text("type"), text("scope", "all"))));
  }
  if (name == "memory_get") return compact(GetMemory(cfg, text("name"), text("scope", "all")));
  if (name == "memory_add") {
    MemoryInput in;
    in.name = text("name");
    in.type = text("type");
    in.description = text("description");
    in.body = text("body");
    in.pinned = argFlag(args, "pinned", false);
    // Tags, evidence and source are read here although the schema in Tools() does not list them.
    in.tags = argList(args, "tags");
    in.evidence = argList(args, "evidence");
    in.source = text("source");
    return compact(TRY(AddMemory(cfg, text("scope", "project"), std::move(in))));
  }
  if (name == "memory_delete") return compact(TRY(DeleteMemory(cfg, text("name"), text("scope", "all"))));
  if (name == "memory_pin") {
    // With only a name given the memory is pinned; unpinning needs an explicit false.
    return compact(TRY(PinMemory(cfg, text("name"), argFlag(args, "pinned", true), text("scope", "all"))));
  }
  if (name == "memory_list_pinned") return toolsIndented(ListPinned(cfg, text("scope", "all")));
  if (name == "memory_explain") {
    ordered_json e = Explain(cfg, text("name"), text("scope", "all"));
    // A null explanation still comes back as valid JSON text, not as a failure.
    return e.is_null() ? std::string("null") : toolsIndented(e);
  }
  if (name == "memory_record_outcome") {
    double weight = 1.0;
    // The weight is also outside the listed schema and stays 1.0 unless a number is sent. The
    // contains test has to come first, since operator[] on a const json requires the key to exist.
    if (args.is_object() && args.contains("weight") && args["weight"].is_number()) weight = args["weight"].get<double>();
    return compact(
        TRY(RecordOutcome(cfg, text("name"), text("result"), agent, text("note"), weight, text("scope", "all"),
                          text("key"))));
  }
  if (name == "journal_search") {
    JournalFilter f;
    // Filters that were not sent stay empty strings, and the whole filter goes to JournalSearch in
    // one piece.
    f.topic = text("topic");
    f.outcome = text("outcome");
    f.tag = text("tag");
    f.since = text("since");
    f.until = text("until");
    f.query = text("query");
    f.k = static_cast<int>(std::clamp<int64_t>(argCount(args, "k", 20), INT32_MIN, INT32_MAX));
    return toolsIndented(toJSON(JournalSearch(cfg, f)));
  }
  if (name == "journal_add") {
    // Filled by position: several neighbouring values are plain strings, so a swapped pair would
    // still compile and store text under the wrong field.
    JournalInput in{text("topic"), text("outcome"), text("title"), text("body"),
                    argList(args, "tags"), argList(args, "evidence"), text("supersedes")};
    JournalEntry e = TRY(JournalAdd(cfg, std::move(in)));
    // Answers with the stored entry's id, outcome and path only; the body is not echoed.
    return compact(json{{"id", e.ID}, {"outcome", e.Outcome}, {"path", e.Path}});
  }
  if (name == "journal_regen") {
    TRY(RegenerateJournal(cfg));
    // Reached only when the regeneration succeeded, so the answer can be fixed text.
    return std::string(R"({"ok": true})");
  }
  // Each branch above returns, so only a name that matched none of them gets here.
  return base::fail(base::format("unknown tool %s", name));
}

}  // namespace tessary::memory
