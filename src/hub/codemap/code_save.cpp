/*
 * Turns a hand edit into a checked write of one file in the person's own app, with a version kept
 * first, and finds or opens that code for them. codeSave goes from refusals on the app and the
 * path, through a compare of the caller's hash with the file and a syntax check, to the kept
 * version and an atomic write; only then is the app looked at for errors. It takes desk.appsMu
 * first, then the app folder's lock, then the manifest lock for plugin.json, and that order must
 * stay. findPicked and openInEditor take none of these locks.
 */
#include "hub/codemap/code_save.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/apphost/python_runtime.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/chrome.h"
#include "hub/builder/history.h"
#include "hub/builder/log_ring.h"
#include "hub/builder/see_app.h"
#include "hub/code/comp_versions.h"
#include "hub/codemap/code_view.h"
#include "hub/docs/documents.h"

namespace tessary::codemap {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

constexpr const char* kSaveCantChange = "that file can't be changed here";
constexpr const char* kSaveTooLong = "too long to change here; open it in your editor";
constexpr const char* kSaveChangedSince = "the file changed since you opened it (a build, or another window): open it again";
constexpr auto kPythonParseWait = std::chrono::seconds(15);
constexpr auto kLookRenderWait = std::chrono::seconds(3);

// Exit code 3 is this program's own sign for a syntax error. An exception it doesn't catch ends
// Python with 1, so pythonParses can tell bad text from a run that failed otherwise.
constexpr const char* kPythonParseProgram =
    "import ast,sys\ntry:\n ast.parse(sys.stdin.read(), sys.argv[1])\nexcept SyntaxError as e:\n print(f'line "
    "{e.lineno}: {e.msg}'); sys.exit(3)";

base::Error saveRefusal(std::string m) { return base::Error(std::move(m)); }

std::string saveExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return base::toLowerASCII(path.substr(dot));
}

// ".." and "." resolved, backslashes read as "/".
std::string saveRelPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string rel = fs::path(base::trimSpace(path)).lexically_normal().generic_string();
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  return rel.empty() ? "." : rel;
}

std::vector<std::string> pickedTexts(const json& v, size_t most) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& x : v) {
    if (out.size() >= most) break;
    if (x.is_string()) out.push_back(x.get<std::string>());
  }
  return out;
}

std::string pickedText(const json& el, const char* key) {
  auto it = el.find(key);
  return it != el.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string contentHash(std::string_view bytes) { return base::sha256Hex(bytes); }

// The text is parsed but not run, and goes in over stdin, so nothing of it is on disk before the
// check has passed. A machine without Python is no reason to refuse a save.
base::Status pythonParses(const std::string& rel, const std::string& text) {
  auto py = apphost::pythonBinary();
  if (!py) return {};
  base::RunOptions o;
  o.spawn.argv = {*py, "-c", kPythonParseProgram, rel};
  o.spawn.stderrTo = base::StderrTo::discard;
  o.input = text;
  o.timeout = kPythonParseWait;
  o.keepHead = 4000;
  o.drainAfterExit = std::chrono::milliseconds(200);
  auto run = base::runProcess(o);
  // Only exit code 3 refuses the text. A failed start, the timeout or another exit code says
  // nothing about it, so the save goes on.
  if (!run || run->timedOut || run->exitCode != 3) return {};
  return base::fail(saveRefusal(base::format("the Python doesn't parse: %s", std::string(base::trimSpace(run->output)))));
}

// Runs after the file is written, so an error found here is reported and undoes nothing. Without a
// browser or a desk port no page can be loaded, and the answer is just done false.
ordered_json lookAfterSave(apphost::Desk& desk, const std::string& app) {
  if (!builder::chromeBinary() || desk.cfg().DeskPort == 0) return ordered_json{{"done", false}};
  builder::startLogRing();
  // The ring's sequence number, not a count of the app's last 80 lines: an
  // app that has logged 80 lines already would hide every new error.
  int64_t seq = builder::logsAfter(INT64_MAX).value("seq", int64_t{0});
  auto shot = builder::seeApp(desk, app, "", 1280, 860, false);
  if (!shot) return ordered_json{{"done", false}, {"note", shot.error().message()}};
  // The page's lines reach the desk as requests of their own, which may be
  // handled after the browser has ended: wait (a little) for the bridge's
  // line that closes every load.
  std::string rendered = " " + app + "/render ";
  // Read once before the loop, so a render line that is already there ends the wait at once.
  // Otherwise the ring is read again every 50 ms until 3 s are over, and the errors of the last
  // read are answered even if no render line came.
  auto lines = builder::logsAfter(seq)["lines"];
  for (auto until = std::chrono::steady_clock::now() + kLookRenderWait; std::chrono::steady_clock::now() < until;) {
    bool done = false;
    for (const auto& l : lines)
      if (l.is_string() && l.get_ref<const std::string&>().find(rendered) != std::string::npos) done = true;
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = builder::logsAfter(seq)["lines"];
  }
  ordered_json errors = ordered_json::array();
  // The spaces on both sides keep other apps out: for "notes" the marker is " notes/error ", which
  // a line of "my-notes" doesn't match.
  std::string marker = " " + app + "/error ";
  for (const auto& line : lines) {
    if (!line.is_string()) continue;
    const std::string& l = line.get_ref<const std::string&>();
    if (size_t at = l.find(marker); at != std::string::npos) errors.push_back(l.substr(at + marker.size()));
  }
  return ordered_json{{"done", true}, {"errors", errors}};
}

// The hash is that of the file as the caller opened it, and is empty for a new file. A refusal
// before the version is kept leaves the app's folder as it was.
base::Result<ordered_json> codeSave(apphost::Desk& desk, const std::string& id, const std::string& path,
                                    const std::string& text, const std::string& hash) {
  std::unique_lock lock(desk.appsMu);
  // Not part way through an Undo or Restore, which has the app's manifest
  // out: the file is then read as the Undo leaves it.
  auto lookUp = [&] {
    auto held = builder::holdAppFolders(desk.dirs(), id);
    return apphost::app(desk.dirs(), id);
  };
  auto app = TRY(lookUp());
  if (!app.own || app.id.find("--t-") != std::string::npos)
    return base::fail(saveRefusal("only your own apps can be changed here; make your copy first"));
  if (auto b = desk.builder(); b && b->ActiveFor("desk-app:" + app.id))
    return base::fail(saveRefusal("a build is changing this app right now; edit it when the build is done"));
  // The checks read the normalised path, so "a/../data/kv.json" is refused as "data/kv.json". A
  // leading "." stops ".git/x" as well as "../x", and "/." stops a hidden name further down.
  std::string rel = saveRelPath(path);
  auto full = code::compPath(app.dir, path);
  if (!full || rel == "." || base::startsWith(rel, "data/") || base::startsWith(rel, ".") ||
      rel.find("/.") != std::string::npos || !editableExt(rel))
    return base::fail(saveRefusal(kSaveCantChange));
  if (text.size() > kCodeMax) return base::fail(saveRefusal(kSaveTooLong));
  if (!base::utf8::valid(text)) return base::fail(saveRefusal("not text"));

  std::string disk;
  bool onDisk = false;
  struct ::stat st {};
  // A file over kCodeMax can't be read below. Both ways out refuse; the hash only decides whether
  // the person hears that it changed or that it is too long.
  if (::stat(full->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kCodeMax)) {
    auto sum = base::sha256File(*full);
    if (!sum || *sum != hash) return base::fail(saveRefusal(kSaveChangedSince));
    return base::fail(saveRefusal(kSaveTooLong));
  }
  if (auto read = base::readRegularFile(*full, kCodeMax)) {
    disk = std::move(*read);
    onDisk = true;
    // A file that holds the text already is no conflict: a save sent again
    // after its answer was lost.
    if (contentHash(disk) != hash && disk != text) return base::fail(saveRefusal(kSaveChangedSince));
  } else if (!hash.empty()) {
    return base::fail(saveRefusal("the file is gone since you opened it"));
  }
  // Stands before the syntax checks, so a file sent back as it is succeeds even if its JSON or
  // Python is broken, and no version is kept for it.
  if (text == disk) return ordered_json{{"unchanged", true}, {"hash", onDisk ? contentHash(disk) : hash}};
  std::string ext = saveExtension(rel);
  if (ext == ".json" && !base::parseJSON(text))
    return base::fail(saveRefusal("not valid JSON: check the commas, quotes and brackets"));
  if (ext == ".py") TRY(pythonParses(rel, text));
  // Kept and written under one hold of the folder's lock: a delete, Undo or
  // Restore that moves the folder comes before or after the two, never
  // between, where the write would make the folder again around one file.
  auto folder = builder::holdAppFolder(app);
  auto version = builder::snapshotHeld(app);
  if (!version)
    return base::fail(saveRefusal(base::format("could not keep the version before this change: %v", version.error().message())));
  // plugin.json has other writers in the program: the check that it is as
  // the person opened it and the write are one step against them.
  std::unique_lock<std::mutex> held;
  // held stays empty for other files, which is why its unlock below is conditional. A plugin.json
  // that can't be read here is left to the check inside changeFileAtomic.
  if (fs::path(*full).filename() == "plugin.json") {
    held = std::unique_lock(apphost::manifestLock(fs::path(*full).parent_path().string()));
    auto now = base::readRegularFile(*full, kCodeMax);
    if (now && contentHash(*now) != hash) return base::fail(saveRefusal(kSaveChangedSince));
  }
  // The file is checked again as it is written, in one step against every
  // other write of it: an agent's edit from another build (a space's) that
  // landed while the version was kept is not written over. A failed write
  // leaves the old file in place, and is said: the version just kept is the
  // file as it still is.
  bool changedMeanwhile = false;
  base::Status wrote = base::makeDirs(fs::path(*full).parent_path().string(), 0755);
  if (wrote) {
    wrote = base::changeFileAtomic(
        *full, 0644, [&](const std::optional<std::string>& now) -> base::Result<std::optional<std::string>> {
          // Compares with the bytes read at the start, not with the hash. A file that appeared
          // (onDisk false, now set), vanished or got other bytes stops the write.
          if (now.has_value() != onDisk || (now && *now != disk)) {
            changedMeanwhile = true;
            return base::fail(saveRefusal(kSaveChangedSince));
          }
          return std::optional<std::string>(text);
        });
  }
  if (held) held.unlock();
  folder.unlock();
  if (changedMeanwhile) return base::fail(wrote.error());
  if (!wrote) {
    base::Logf("desk: %s: the hand edit of %s was not written: %s", app.id, rel, wrote.error().message());
    return base::fail(saveRefusal("not saved: " + wrote.error().message()));
  }
  if (ext == ".py") desk.py().closeApp(app.id);
  // Let go before the look, which starts a browser and may wait for seconds, so that others who
  // need appsMu aren't held up by it.
  lock.unlock();
  base::Logf("desk: %s changed by hand: %s (version %s kept)", app.id, rel, *version);
  return ordered_json{{"version", *version}, {"hash", contentHash(text)}, {"look", lookAfterSave(desk, app.id)}};
}

pickedEl pickedElOf(const json& el) {
  pickedEl p;
  if (!el.is_object()) return p;
  p.tag = pickedText(el, "tag");
  p.id = pickedText(el, "id");
  p.text = pickedText(el, "text");
  if (auto it = el.find("classes"); it != el.end()) p.classes = pickedTexts(*it, 6);
  if (auto it = el.find("attrs"); it != el.end()) p.attrs = pickedTexts(*it, 9);
  return p;
}

// Each probe is a plain text search over the lines, in a fixed order: id, attributes, text,
// classes. A line found twice keeps the `by` of its first probe, and since the search stops at
// kMaxPlaces, later probes only fill the places that earlier ones left.
std::vector<placeFound> findPicked(const std::string& folder, const pickedEl& el) {
  struct Probe {
    std::string needle;
    const char* by;
  };
  std::vector<Probe> probes;
  if (!el.id.empty()) {
    // The id as HTML writes it, as a quoted string and as a selector: save gives id="save",
    // 'save', "save" and #save.
    for (auto n : {"id=\"" + el.id + "\"", "'" + el.id + "'", "\"" + el.id + "\"", "#" + el.id})
      probes.push_back({n, "id"});
  }
  for (const auto& a : el.attrs)
    if (!a.empty()) probes.push_back({a, "attribute"});
  std::string words(base::trimSpace(el.text));
  if (!words.empty() && words.size() <= 120) {
    probes.push_back({words, "text"});
    // The files are searched line by line, so a text with a break in it can be found only by its
    // first line.
    if (size_t br = words.find('\n'); br != std::string::npos && br >= 1) {
      std::string first(base::trimSpace(std::string_view(words).substr(0, br)));
      if (!first.empty()) probes.push_back({first, "text"});
    }
  }
  for (const auto& c : el.classes) {
    // Names of one or two letters would match too much. For btn the needles are .btn, then btn
    // right after a quote, then btn between a space and a quote.
    if (c.size() < 3) continue;
    for (auto n : {"." + c, "\"" + c, " " + c + "\""}) probes.push_back({n, "class"});
  }
  struct Source {
    std::string path, text;
    std::vector<std::string_view> lines;
  };
  std::vector<Source> files;
  auto paths = builder::appFiles(folder, builder::WithData::no);
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    auto role = codeRole(p);
    if (role != "screen" && role != "logic" && role != "style" && role != "backend") continue;
    auto text = codeText(folder + "/" + p);
    if (!text) continue;
    files.push_back({p, std::move(*text), {}});
  }
  // Split only now that files has stopped growing: a push_back may move the Sources, and a short
  // string's bytes can move with it, which would leave the views dangling.
  for (auto& f : files) {
    std::string_view rest(f.text);
    while (true) {
      size_t end = rest.find('\n');
      f.lines.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  std::vector<placeFound> out;
  for (const auto& probe : probes) {
    for (const auto& f : files) {
      for (size_t i = 0; i < f.lines.size(); i++) {
        if (f.lines[i].find(probe.needle) == std::string_view::npos) continue;
        int64_t line = static_cast<int64_t>(i) + 1;
        bool seen = std::any_of(out.begin(), out.end(),
                                [&](const placeFound& p) { return p.path == f.path && p.line == line; });
        if (seen) continue;
        out.push_back({f.path, line, probe.by, std::string(base::trimSpace(f.lines[i]))});
        if (out.size() >= kMaxPlaces) return out;
      }
    }
  }
  return out;
}

// Tries fixed install places first, then the names on PATH, and stops at the first that starts.
// The answer is "vscode" whichever of them it was.
base::Result<std::string> openInEditor(const std::string& folder) {
  std::vector<std::string> candidates;
  if (auto local = base::getEnv("LOCALAPPDATA"); local && !local->empty())
    candidates.push_back(*local + "/Programs/Microsoft VS Code/bin/code.cmd");
  candidates.push_back("/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code");
  std::string pathList = base::envOr("PATH");
  for (const char* name : {"code", "code-insiders", "codium"}) {
    if (auto found = base::lookPath(name, pathList)) candidates.push_back(*found);
  }
  for (const auto& c : candidates) {
    if (!base::fileExists(c) || base::isDir(c)) continue;
    base::SpawnOptions o;
    o.argv = {c, folder};
    o.pipeStdin = false;
    o.pipeStdout = false;
    o.stderrTo = base::StderrTo::discard;
    if (base::spawnReaped(o)) return std::string("vscode");
  }
  TRY(docs::showInFolder(folder + "/plugin.json"));
  return std::string("folder");
}

}  // namespace tessary::codemap
