/*
 * Gives the build tools their common parts: JSON shapes, lenient argument readers, and file
 * changes that answer the agent with a result instead of an error. Writing and editing both end in
 * savedFile, which checks the new text before it touches the disk. CopyFirst stands apart from the
 * file functions and does not run by itself, so a tool has to call ensure before its change.
 */
#include "hub/code/tool_kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "base/sys/files.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/code/tree.h"

namespace tessary::code {

using base::json;

json toolResult(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }

json toolDef(const char* name, const char* description, json properties,
             std::vector<std::string> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return json{{"name", name}, {"description", description}, {"input_schema", std::move(schema)}};
}

std::string textArg(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<int64_t> numberArg(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  // Casting a double beyond the int64_t range is undefined, so large values are clamped first;
  // 9e18 lies just below 2^63, about 9.22e18. Within the range the fraction is cut towards zero:
  // 2.9 gives 2 and -2.9 gives -2.
  if (d > 9e18) return INT64_MAX;
  if (d < -9e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(d));
}

std::string CopyFirst::ensure() {
  std::lock_guard lock(mu_);
  if (!ran_) {
    // Set before the copy runs, so a failed copy is not tried a second time. The lock is held
    // during the copy, which makes later callers wait for its outcome.
    ran_ = true;
    if (auto st = copy_(); !st) error_ = st.error().message();
  }
  if (error_.empty()) return "";
  return "could not keep a copy first, so nothing changed: " + error_;
}

std::string listFilesText(const std::string& root,
                          const std::function<bool(const std::string& name)>& skip) {
  std::string out;
  (void)walkTree(root, Errors::skip, [&](const TreeEntry& e) {
    if (e.type == EntryType::dir) return skip(e.name) ? Step::skip : Step::go;
    struct ::stat st;
    // lstat gives the size of a link itself, not of its target. An entry that has vanished since
    // its folder was read is left out.
    if (::lstat((root + "/" + e.rel).c_str(), &st) != 0) return Step::go;
    out += e.rel + " (" + std::to_string(st.st_size) + " bytes)\n";
    return Step::go;
  });
  return out;
}

size_t countOccurrences(std::string_view text, std::string_view what) {
  if (what.empty()) return base::utf8::runeCount(text) + 1;
  size_t n = 0;
  // The search goes on behind the match, so "aa" is found once in "aaa".
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

namespace {

json savedFile(const std::string& file, const std::string& text, const FileRules& rules) {
  // The check comes before the folder is made and the file written, so a refused text leaves the
  // old file as it was.
  if (rules.check) {
    if (std::string problem = rules.check(file, text); !problem.empty()) return toolResult(false, problem);
  }
  auto parent = std::filesystem::path(file).parent_path().string();
  if (auto st = base::makeDirs(parent, 0755); !st) return toolResult(false, st.error().message());
  if (auto st = base::writeFileAtomic(file, text, 0644); !st) return toolResult(false, st.error().message());
  ::chmod(file.c_str(), 0644);
  return toolResult(true, rules.done);
}

}  // namespace

json writeFileTool(const std::string& file, const std::string& content, const FileRules& rules) {
  if (content.size() > rules.maxBytes) return toolResult(false, rules.tooLarge);
  return savedFile(file, content, rules);
}

json editFileTool(const std::string& file, const std::string& old, const std::string& with,
                  const FileRules& rules) {
  auto text = base::readRegularFile(file, kMostReadBytes);
  if (!text) return toolResult(false, "no such file");
  size_t n = countOccurrences(*text, old);
  // With exactly one match, the find below can hit no other place. The empty text needs its own
  // test: in an empty file its count is 0 + 1 = 1, which would pass.
  if (old.empty() || n != 1) {
    return toolResult(false, "the text to replace is found " + std::to_string(n) +
                                 " times: it must be there exactly once");
  }
  std::string changed = *text;
  changed.replace(changed.find(old), old.size(), with);
  return savedFile(file, changed, rules);
}

json deleteFileTool(const std::string& file, const FileRules& rules) {
  // unlink does not remove a folder, so rmdir gets the second try. For a link, unlink removes the
  // link and leaves its target.
  if (::unlink(file.c_str()) != 0 && ::rmdir(file.c_str()) != 0) return toolResult(false, "no such file");
  return toolResult(true, rules.done);
}

}  // namespace tessary::code
