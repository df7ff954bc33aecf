/*
 * Gives the agent of a component build its tools: componentBuildTools describes them and
 * componentBuildLocal returns the executor that runs them. Each call goes through CompBuild::call,
 * which picks the work by the tool's name and answers with a tool result, also when it refuses.
 * Changes take one path: the file's place is resolved, the component is copied aside, and then the
 * shared file tools work under the rules set here, which have metaProblem look at a
 * component.json. Reads and test runs need no copy. One CompBuild is shared by all calls of an
 * ask, and the tools do not reassign its members.
 */
#include "hub/code/comp_build_tools.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/code/comp_tests.h"
#include "hub/code/comp_versions.h"
#include "hub/code/tool_kit.h"
#include "hub/core/tool_call.h"

namespace tessary::code {
namespace {

using base::json;

constexpr size_t kMostWriteBytes = 1'048'576;
constexpr int64_t kReadLines = 2000;
// Applied after testComponent has already cut the output by bytes; the end is kept because a test
// run's verdict stands there.
constexpr size_t kTestTailLines = 80;

json compPathProp() {
  return {{"type", "string"},
          {"description", "a path inside the component, e.g. core.py, tests/test_core.py, component.json"}};
}

// A value of the wrong kind somewhere in a component.json.
struct WrongKind {
  std::string path;
  MetaKind want;
  std::string found;
};

// Null would come out as "object", so every caller deals with null before asking.
std::string kindFound(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

// Null passes as if the key were absent; whether a required key is missing is judged later, in
// metaProblem.
std::optional<WrongKind> wrongText(const json& v, const std::string& path) {
  if (v.is_null() || v.is_string()) return std::nullopt;
  return WrongKind{path, MetaKind::string, kindFound(v)};
}

std::optional<WrongKind> wrongTexts(const json& v, const std::string& path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return WrongKind{path, MetaKind::list, kindFound(v)};
  for (const auto& item : v) {
    if (auto w = wrongText(item, path)) return w;
  }
  return std::nullopt;
}

// The first value of a known key whose kind is wrong, in key order.
std::optional<WrongKind> wrongKindIn(const json& meta) {
  for (const char* key : {"name", "version", "about"}) {
    if (auto it = meta.find(key); it != meta.end()) {
      if (auto w = wrongText(*it, key)) return w;
    }
  }
  for (const char* key : {"offers", "depends"}) {
    if (auto it = meta.find(key); it != meta.end()) {
      if (auto w = wrongTexts(*it, key)) return w;
    }
  }
  if (auto it = meta.find("parts"); it != meta.end() && !it->is_null()) {
    if (!it->is_array()) return WrongKind{"parts", MetaKind::list, kindFound(*it)};
    for (const auto& part : *it) {
      if (part.is_null()) continue;
      if (!part.is_object()) return WrongKind{"parts", MetaKind::object, kindFound(part)};
      for (const char* key : {"id", "name", "icon", "about", "path"}) {
        if (auto f = part.find(key); f != part.end()) {
          if (auto w = wrongText(*f, std::string("parts.") + key)) return w;
        }
      }
      if (auto f = part.find("facts"); f != part.end()) {
        // facts also reads from one text.
        if (!f->is_string()) {
          if (auto w = wrongTexts(*f, "parts.facts")) return w;
        }
      }
    }
  }
  if (auto it = meta.find("part_word"); it != meta.end()) {
    if (auto w = wrongText(*it, "part_word")) return w;
  }
  return std::nullopt;
}

std::string decoderMessage(const std::exception& e) {
  std::string m = e.what();
  // The JSON library starts its messages with a tag such as "[json.exception.parse_error.101] ",
  // which tells the agent nothing; the text after it is kept.
  if (auto p = m.find("] "); p != std::string::npos) m = m.substr(p + 2);
  return m;
}

// The state of one ask's executor.
struct CompBuild {
  // Not owned: the desk must outlive the executor. Only the library tool uses it.
  apphost::Desk* desk = nullptr;
  std::string comp;
  std::string folder;
  LibraryInfo lib;
  // Shared by all calls of the ask, so that one copy, taken before the first change, serves them
  // all.
  std::shared_ptr<CopyFirst> copy;

  FileRules rules() const {
    FileRules r;
    r.maxBytes = kMostWriteBytes;
    r.tooLarge = "a file of 1 MB at most";
    r.done = "done: run_tests next";
    // Looks at the last element of the path only, so a file named component.json in a subfolder is
    // held to the same rules. An empty answer means that nothing is wrong.
    r.check = [](const std::string& file, const std::string& text) {
      auto slash = file.rfind('/');
      std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
      return name == "component.json" ? metaProblem(text) : std::string();
    };
    return r;
  }

  // Serves both read tools; `root` is this component's folder or another's, and the path is
  // resolved inside it. The offset is the number of lines to skip, so 0 starts at the first line.
  json readIn(const std::string& root, const json& input) const {
    auto file = compPath(root, textArg(input, "path"));
    if (!file) return toolResult(false, file.error().message());
    auto text = base::readRegularFile(*file, kMostReadBytes);
    if (!text) return toolResult(false, "no such file");
    auto lines = base::split(*text, "\n");
    const auto count = static_cast<int64_t>(lines.size());
    int64_t first = 0, shown = kReadLines;
    // An offset past the end becomes the line count and gives empty text instead of a range
    // outside the vector. Zero and negative numbers count as not given.
    if (auto o = numberArg(input, "offset"); o && *o > 0) first = std::min(*o, count);
    if (auto l = numberArg(input, "limit"); l && *l > 0) shown = *l;
    // Compares with the lines that are left instead of adding first, as first + shown could
    // overflow with a huge limit. With 4500 lines and no arguments, end is 2000 and the note says
    // 2500 more lines at offset 2000, which is the offset to ask for next.
    int64_t end = shown > count - first ? count : first + shown;
    std::vector<std::string> part(lines.begin() + first, lines.begin() + end);
    std::string out = base::join(part, "\n");
    if (end < count) out += base::format("\n\u2026 (%d more lines: offset %d)", count - end, end);
    return toolResult(true, std::move(out));
  }

  json change(const std::string& name, const json& input) {
    auto file = compPath(folder, textArg(input, "path"));
    if (!file) return toolResult(false, file.error().message());
    // Must come before any of the tools below touches a file: without the copy there would be
    // nothing for Undo to put back, so a copy that fails refuses the change.
    if (std::string refused = copy->ensure(); !refused.empty()) return toolResult(false, refused);
    FileRules r = rules();
    if (name == "write_file") return writeFileTool(*file, textArg(input, "content"), r);
    if (name == "edit_file") return editFileTool(*file, textArg(input, "old"), textArg(input, "new"), r);
    // Only delete_file is left here, since call() sends no other name. The component's own
    // component.json may be rewritten but not deleted.
    if (*file == folder + "/component.json")
      return toolResult(false, "component.json stays: it says what the component is");
    return deleteFileTool(*file, r);
  }

  json runTests() const {
    // Ends with the build's stop; else only the five-minute limit applies.
    auto run = testComponent(core::toolCallGone(), comp, lib);
    if (!run) return toolResult(false, run.error().message());
    std::string text = (run->result.passed ? "PASSED: " : "FAILED: ") + run->result.line + "\n\n" +
                       base::lastLines(base::trimSpace(run->output), kTestTailLines);
    // Failing tests give a failed tool result that still carries the output, so the agent sees
    // what to mend.
    return toolResult(run->result.passed, std::move(text));
  }

  json library() const {
    // Looked up again instead of using `lib`, which is as old as the ask: versions, offers and
    // users may have changed since.
    auto now = findLibrary(*desk, lib.id);
    if (!now) return toolResult(false, now.error().message());
    std::string out;
    for (const auto& c : now->components) {
      out += base::format("%s %s%s: %s", c.id, c.meta.version, c.id == comp ? " (this one)" : "",
                          c.meta.about);
      if (!c.meta.offers.empty()) out += "\n  offers: " + base::join(c.meta.offers, "; ");
      if (!c.usedBy.empty()) out += "\n  used by (pinned): " + base::join(c.usedBy, ", ");
      out += "\n";
    }
    return toolResult(true, std::move(out));
  }

  json call(const std::string& name, const json& input) {
    if (name == "list_files") {
      return toolResult(true, listFilesText(folder, [](const std::string& n) {
                          return n == ".git" || n == "__pycache__";
                        }));
    }
    if (name == "read_file") return readIn(folder, input);
    if (name == "read_other") {
      std::string other = textArg(input, "comp");
      // The id becomes part of the root that readIn resolves paths against, so it has to be
      // checked before it is joined; the path check inside that root cannot judge the root itself.
      if (!validCompID(other)) return toolResult(false, kNoSuchComponent);
      return readIn(lib.folder + "/" + other, input);
    }
    if (name == "write_file" || name == "edit_file" || name == "delete_file") return change(name, input);
    if (name == "run_tests") return runTests();
    if (name == "library") return library();
    return toolResult(false, "no such tool: " + name);
  }
};

}  // namespace

std::string jsonKind(MetaKind kind) {
  switch (kind) {
    case MetaKind::boolean: return "true or false";
    case MetaKind::list: return "a list";
    case MetaKind::object: return "an object";
    case MetaKind::string: return "a string";
  }
  return "a value";
}

// Goes from form to content: valid JSON, an object, the right kinds, then a name and a version.
// Each step relies on the one before it.
std::string metaProblem(std::string_view text) {
  auto parsed = base::parseJSON(text);
  if (!parsed) {
    try {
      // Parsed again only for the place of the fault, which the error names.
      [[maybe_unused]] json again = json::parse(text);
    } catch (const json::parse_error& e) {
      return base::format("component.json is not valid JSON at byte %d: %s", e.byte, decoderMessage(e));
    } catch (const std::exception& e) {
      return "component.json is not readable: " + decoderMessage(e);
    }
    // Reached when the second parse accepts what base::parseJSON refused; the first error is then
    // the one to report.
    return "component.json is not readable: " + parsed.error().message();
  }
  if (parsed->is_null()) return "component.json must keep \"name\" and \"version\"";
  if (!parsed->is_object())
    return "component.json is not readable: it must be one JSON object, not " + kindFound(*parsed);
  if (auto w = wrongKindIn(*parsed)) {
    return base::format(
        "component.json: %q must be %s, not %s (parts is a list of {id, name, icon, about, path, facts: "
        "[short strings]}; offers and depends are lists of strings)",
        w->path, jsonKind(w->want), w->found);
  }
  ComponentMeta m;
  (void)readComponentMeta(*parsed, m);
  // Blank counts as missing: a name of spaces only is trimmed to nothing and refused.
  if (base::trimSpace(m.name).empty() || base::trimSpace(m.version).empty())
    return "component.json must keep \"name\" and \"version\"";
  return "";
}

// The names here must match the ones CompBuild::call compares with; a tool it does not know is
// answered with "no such tool". The last list of a definition holds the arguments that must be
// given.
json componentBuildTools() {
  json path = compPathProp();
  return json::array({
      toolDef("list_files", "The component's files, with sizes.", json::object()),
      toolDef("read_file", "Read one of its files (offset/limit: lines, for long ones).",
              {{"path", path}, {"offset", {{"type", "integer"}}}, {"limit", {{"type", "integer"}}}}, {"path"}),
      toolDef("write_file",
              "Create or replace one of its files, whole. The component is copied aside before the ask's "
              "first change (Undo).",
              {{"path", path}, {"content", {{"type", "string"}}}}, {"path", "content"}),
      toolDef("edit_file", "Replace one exact, unique piece of text in one of its files.",
              {{"path", path}, {"old", {{"type", "string"}}}, {"new", {{"type", "string"}}}},
              {"path", "old", "new"}),
      toolDef("delete_file", "Delete one of its files.", {{"path", path}}, {"path"}),
      toolDef("run_tests",
              "Run its tests on this computer (Tessary's Python; the library's test command if it has one) "
              "and get the result and output. Run it after every change.",
              json::object()),
      toolDef("library",
              "The other components in this library: id, version, what each offers, who uses it. Use them "
              "instead of writing the same again.",
              json::object()),
      toolDef("read_other", "Read a file of another component in this library (read-only).",
              {{"comp", {{"type", "string"}}}, {"path", path}}, {"comp", "path"}),
  });
}

core::LocalTools componentBuildLocal(apphost::Desk& desk, const std::string& comp, const LibraryInfo& lib) {
  auto b = std::make_shared<CompBuild>();
  b->desk = &desk;
  b->comp = comp;
  b->folder = lib.folder + "/" + comp;
  b->lib = lib;
  // The callback holds its own copies of comp and lib, so it does not depend on the caller's
  // references, which may be gone when the first change comes.
  b->copy = std::make_shared<CopyFirst>([comp, lib]() -> base::Status {
    TRY(snapshotComponent(comp, lib));
    return {};
  });
  // The executor owns the state through the shared pointer: copies of it work on the same
  // CompBuild and so share its one copy aside.
  return [b](const std::string& name, const json& input) { return b->call(name, input); };
}

}  // namespace tessary::code
