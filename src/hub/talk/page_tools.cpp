/*
 * Runs the page tools that the AI calls by name and answers each call with an ok flag and a text.
 * A call enters through pageTool, which picks the function for the name; that function reads its
 * inputs as trimmed texts, asks a hook or the app host for data, and builds plain lines for the
 * model to read. The hooks sit in one process-wide slot and have to be set before the tools that
 * need them can do more than say they are not part of the build. Failures come back as answers
 * with ok false, carrying the reason.
 */
#include "hub/talk/page_tools.h"

#include <time.h>

#include <algorithm>

#include "base/sys/hook_slot.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/gallery.h"
#include "hub/apphost/install.h"
#include "hub/apphost/market.h"

namespace tessary::talk {
namespace {

using base::json;

// The one slot that setPageNeighbours fills and the tools read. As a static inside the function it
// is built on first use, so it does not depend on the order in which other files' globals are set
// up.
base::HookSlot<PageNeighbours>& pageSlot() {
  static base::HookSlot<PageNeighbours> slot;
  return slot;
}

json answer(bool ok, std::string text) { return {{"ok", ok}, {"text", std::move(text)}}; }

// Builds one tool definition with its JSON schema. The "required" key is left out when no input is
// required, instead of being written as an empty list.
json def(const char* name, const char* description, json properties, std::vector<std::string> required = {}) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return {{"name", name}, {"description", description}, {"input_schema", std::move(schema)}};
}

json strings(std::initializer_list<const char*> names) {
  json props = json::object();
  for (const char* n : names) props[n] = {{"type", "string"}};
  return props;
}

// A missing key, a number and a list all give "", so a tool can't tell an input left out from one
// of the wrong type and treats both as not given.
std::string textIn(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return std::string(base::trimSpace(it->get<std::string>()));
}

// The match of `contains`: empty matches everything.
bool matches(const std::string& lowered, std::initializer_list<const std::string*> fields) {
  if (lowered.empty()) return true;
  // `lowered` has to come in lower case already: the fields are lowered here but it is not, so
  // "Notes" would never be found while "notes" finds "My Notes". Only ASCII letters are folded; an
  // accented capital matches itself alone.
  for (const std::string* f : fields) {
    if (base::toLowerASCII(*f).find(lowered) != std::string::npos) return true;
  }
  return false;
}

// Local time to the minute. The division drops the milliseconds and the format drops the seconds:
// 61000 becomes 61 s, shown as 00:01 where the local zone is UTC. localtime_r fills our own
// struct, since calls on several threads would share localtime's.
std::string localMinute(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Each line carries src, app, thread and path in the form in which read_document wants them back,
// so the model can copy them from here into its next call.
json listDocuments(apphost::Desk& d, const json& input) {
  const auto& nb = pageSlot().get();
  if (!nb.listDocuments) return answer(false, "the Documents page is not part of this build yet");
  std::string contains = textIn(input, "contains");
  std::string lowered = base::toLowerASCII(contains);
  std::string out;
  size_t lines = 0;
  for (const auto& doc : nb.listDocuments(d)) {
    if (!matches(lowered, {&doc.name, &doc.path, &doc.title, &doc.app})) continue;
    // Checked before a line is added, so the note about more appears only when a further match
    // exists: 120 matches print 120 lines and no note, 121 print 120 lines and the note. The list
    // comes newest first, so the oldest matches are the ones left out.
    if (lines == kPageDocLines) {
      out += "\u2026 (more: narrow it with contains)\n";
      break;
    }
    out += base::format("src=%s app=%s", doc.src, doc.app);
    if (!doc.thread.empty()) out += base::format(" thread=%s", doc.thread);
    out += base::format(" path=%s (%s, %d bytes, %s)", doc.path, doc.kind, doc.size, localMinute(doc.when));
    if (!doc.title.empty()) out += base::format(" \u2014 %s", doc.title);
    out += "\n";
    ++lines;
  }
  // Finding nothing is a good answer, not a failure. The text repeats `contains` as it was typed,
  // not the lowered copy.
  if (out.empty()) return answer(true, "(no documents" + (contains.empty() ? "" : " with " + contains) + ")");
  return answer(true, out);
}

// The hook decides whether the document exists and may be read; its error text goes to the model
// as it is. What is done with a document that was read depends on its "kind" alone.
json readDocument(apphost::Desk& d, const json& input) {
  const auto& nb = pageSlot().get();
  if (!nb.readDocument) return answer(false, "the Documents page is not part of this build yet");
  auto doc = nb.readDocument(d, textIn(input, "src"), textIn(input, "app"), textIn(input, "thread"),
                             textIn(input, "path"));
  if (!doc) return answer(false, doc.error().message());
  std::string kind = doc->value("kind", "");
  // The read itself worked here, but there is no text to hand over, so the answer is a refusal
  // that tells the model where the person can see the file.
  if (kind == "pdf" || kind == "image") {
    return answer(false, "a PDF or a picture can't be read here: the person sees it on the Documents page");
  }
  // The hook's value keeps its keys in file order; converting it to json first gives the sorted
  // order that plainValue's form promises.
  if (kind == "office") return answer(true, plainValue(json((*doc)["office"])));
  std::string text = doc->value("text", "");
  if (doc->value("cut", false)) text += "\n\u2026 (cut: the file is longer)";
  return answer(true, text);
}

// Joins three sources for each line: the market index, the descriptions from galleryAbout and what
// is installed here. Only the index is needed. Without the descriptions the apps are still listed,
// but `contains` can then match the id and the name only.
json galleryApps(apphost::Desk& d, const json& input) {
  auto index = apphost::fetchMarket({});
  if (!index) return answer(false, "the Gallery did not answer: " + index.error().message());
  auto about = galleryAbout();
  std::vector<apphost::MarketApp> entries = std::move(*index);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string lowered = base::toLowerASCII(textIn(input, "contains"));
  std::string out;
  for (const auto& e : entries) {
    // An entry without a bundle URL is not listed, whatever `contains` says.
    if (e.bundleURL.empty()) continue;
    const std::string& id = apphost::entryApp(e);
    std::string description;
    // The description is looked up under the app's id first and under the entry's own id only when
    // the first is absent from the map. A description found empty under the app's id therefore
    // ends the search.
    if (auto it = about.find(id); it != about.end()) {
      description = it->second;
    } else if (auto byID = about.find(e.id); byID != about.end()) {
      description = byID->second;
    }
    if (!matches(lowered, {&id, &e.name, &description})) continue;
    out += base::format("%s \u2014 %s (version %d)", id, e.name, e.version);
    // Both versions on a line show whether an update is due, as in "(version 7), installed
    // (version 5)". An app that is in use here but has no installed version above 0 is marked as
    // installed without a number.
    if (int64_t have = apphost::installedVersion(d, id); have > 0) {
      out += base::format(", installed (version %d)", have);
    } else if (apphost::app(d.dirs(), id, apphost::AppFacts::inUse)) {
      out += ", installed";
    }
    if (!description.empty()) out += ": " + description;
    out += "\n";
  }
  if (out.empty()) return answer(true, "(no Gallery app matches)");
  return answer(true, out);
}

// Fetches the index anew instead of relying on an earlier gallery_apps call, as nothing is kept
// between calls. `pick` points into `*index`, so the index has to live until the install is done.
json galleryInstall(apphost::Desk& d, const json& input) {
  std::string id = textIn(input, "id");
  auto index = apphost::fetchMarket({});
  if (!index) return answer(false, "the Gallery did not answer: " + index.error().message());
  const apphost::MarketApp* pick = apphost::galleryEntry(*index, id);
  if (!pick) return answer(false, "no Gallery app " + id + " for this computer: gallery_apps lists them");
  const std::string& appID = apphost::entryApp(*pick);
  auto mine = apphost::app(d.dirs(), appID, apphost::AppFacts::inUse);
  // Has to come before the install: a Gallery app and an app of the person's can share an id, and
  // the person's must not be replaced. Either sign of ownership is enough to refuse.
  if (apphost::ownsApp(d, appID) || (mine && mine->own)) {
    return answer(false, "the person's own app is called " + appID + ": the Gallery's is not installed over it");
  }
  auto installed = apphost::installGalleryEntry(d, *pick);
  if (!installed) return answer(false, installed.error().message());
  base::Logf("desk: Tessary's AI installed %s %d from the Gallery", appID, pick->version);
  return answer(true, base::format("installed %s (version %d); it is among the person's apps now", installed->name,
                                   pick->version));
}

}  // namespace

void setPageNeighbours(PageNeighbours n) { pageSlot().set(std::move(n)); }

const std::map<std::string, std::string>& hubPageNames() {
  static const std::map<std::string, std::string> names = {
      {"services", "Services (where apps' backends run on servers, and their services)"},
      {"docs", "Documents (files that discussions wrote, apps saved and runs left)"},
      {"gallery", "Gallery (apps from Vellumark to install)"},
      {"components", "Components (libraries of code modules that apps and services are built from)"},
      {"teams", "Teams (team spaces, their members and team apps)"},
      {"settings",
       "Settings (this computer, Tessary and its AI, language and look, notes, reminders, backups, machines, "
       "Tessary's log)"},
      {"phone", "Phone (pairing a phone with this computer, getting Tessary on a phone, what the phone may reach here)"},
  };
  return names;
}

// These names, the definitions in pageToolDefs and the branches of pageTool have to agree. A tool
// defined but without a branch would be offered to the model and then answered with "no such
// tool".
const std::set<std::string>& pageToolNames() {
  static const std::set<std::string> names = {"list_documents", "read_document",   "gallery_apps",  "gallery_install",
                                              "list_components", "read_component", "test_component"};
  return names;
}

// The descriptions are what the model goes by when it picks a tool, so they have to follow what
// the functions do. "required" only tells the model: pageTool does not check it, and a missing
// input reaches the tool as "".
json pageToolDefs() {
  json defs = json::array();
  defs.push_back(def("list_documents",
                     "The Documents page's list, newest first: src (discuss, data, run), app, thread, path, title, "
                     "size, when. contains: only those whose name, path or title has this text.",
                     strings({"contains"})));
  // thread is not among the required inputs because list_documents prints one only for documents
  // that have it.
  defs.push_back(def("read_document",
                     "Read one document from list_documents (src, app, thread when given, path). Text comes back as "
                     "text; a Word or Excel file as its text; a PDF or picture can't be read here.",
                     strings({"src", "app", "thread", "path"}), {"src", "app", "path"}));
  defs.push_back(def("list_components",
                     "The Components page: every library (Tessary's own folder or one the person chose) and its "
                     "components: version, what it offers (its interface), last test result, which apps use which "
                     "version.",
                     json::object()));
  defs.push_back(def("read_component",
                     "One component: its README, component.json and file list (lib and comp ids from "
                     "list_components).",
                     strings({"lib", "comp"}), {"lib", "comp"}));
  defs.push_back(def("test_component", "Run a component's tests on this computer and get the result and output.",
                     strings({"lib", "comp"}), {"lib", "comp"}));
  defs.push_back(def("gallery_apps",
                     "The apps the Gallery offers this computer: id, name, version, what it is for, and whether it "
                     "is installed (and at which version). contains: only those whose id, name or description has "
                     "this text.",
                     strings({"contains"})));
  defs.push_back(def("gallery_install",
                     "When the person asks: install (or update) one Gallery app by id, from Vellumark' catalogue, "
                     "checked as the Gallery's Install button checks it. Its saved data is kept on an update.",
                     strings({"id"}), {"id"}));
  return defs;
}

json pageTool(apphost::Desk& d, const std::string& name, const json& input) {
  if (name == "list_documents") return listDocuments(d, input);
  if (name == "read_document") return readDocument(d, input);
  if (name == "gallery_apps") return galleryApps(d, input);
  if (name == "gallery_install") return galleryInstall(d, input);
  if (name == "list_components" || name == "read_component" || name == "test_component") {
    const auto& nb = pageSlot().get();
    if (!nb.components) return answer(false, "the Components page is not part of this build yet");
    // The hook gets exactly "lib" and "comp", both present and both texts, even when the model
    // sent neither or added other keys.
    json trimmed = json::object();
    for (const char* key : {"lib", "comp"}) trimmed[key] = textIn(input, key);
    return nb.components(d, name, trimmed);
  }
  return answer(false, "no such tool: " + name);
}

// Each failure on the way (no hook, no answer, no JSON list) gives an empty map and no error, so
// galleryApps goes on without descriptions.
std::map<std::string, std::string> galleryAbout() {
  std::map<std::string, std::string> out;
  const auto& nb = pageSlot().get();
  if (!nb.galleryGet) return out;
  auto body = nb.galleryGet("gallery/index.json", kGalleryIndexLimit);
  if (!body) return out;
  auto list = base::parseJSON(*body);
  if (!list || !list->is_array()) return out;
  // Checked over the whole list before anything is taken: [{"id":"a"}, 5] gives an empty map. An
  // object without a text id, by contrast, is only skipped in the loop below.
  for (const auto& e : *list) {
    if (!e.is_object()) return {};
  }
  for (const auto& e : *list) {
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    auto about = e.find("description");
    // A missing description is stored as "", and when an id occurs twice the later entry wins.
    out[id->get<std::string>()] = about != e.end() && about->is_string() ? about->get<std::string>() : "";
  }
  return out;
}

// Works through nested values by calling itself: {"b":[1,null],"a":"x"} becomes "map[a:x b:[1
// <nil>]]". Texts get no quotes or escapes, so the result is for reading and can't be parsed back.
std::string plainValue(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += " ";
      first = false;
      out += it.key() + ":" + plainValue(*it);
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += " ";
      out += plainValue(v[i]);
    }
    return out + "]";
  }
  if (v.is_null()) return "<nil>";
  // Only numbers and booleans are left at this point, and their JSON form is already plain.
  return base::toJSON(v);
}

}  // namespace tessary::talk
