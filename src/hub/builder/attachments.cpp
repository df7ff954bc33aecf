/*
 * Turns the files sent with an ask into plain files an agent can open, and removes them again.
 * Data goes from JSON to Attachment records, through a check of type and size, then through
 * decoding, renaming and document conversion into the _attached folder. The agent then knows each
 * file by its saved name, which the notes list and the view and keep tools look up. App builds
 * call the steps one by one and clean up themselves; withAttachments and withAskAttachments bundle
 * them with a wrapped executor and a cleanup function. The one shared setting is the document
 * converter, kept behind a mutex.
 */
#include "hub/builder/attachments.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/builder/app_tools.h"

namespace tessary::builder {

// The leading blank line sets this apart from the note it is appended to. The extern declaration
// in the header gives it external linkage; a namespace-scope const would otherwise be visible in
// this source only.
const char* const kSketchNote =
    "\n\nSketches and mark-ups. A picture may be the person's own drawing: a hand-drawn sketch (on "
    "paper, or in Tessary's sketch pad, named sketch…) or marks drawn over a still of the app "
    "(named markup…). Tessary numbers each mark on the picture, and the ask shows where they were "
    "talking as they drew it: [mark 1], [mark 2]. Read \"this\", \"here\" or \"that\" next to "
    "[mark N] as that mark. Handwriting and dictation are easily misread, so names, numbers and "
    "exact wording taken from them are guesses until the person confirms them.\n- From a sketch "
    "of something new (an app, its screens, a layout, or a space's groups, app holders and "
    "arrows): before changing anything, reply with what you understood (the parts and how they "
    "connect, a short list, with the mark numbers) and ask about what is unclear (names, numbers, "
    "exact rules). Change things only after they confirm or correct it.\n- From a mark-up of "
    "changes to something that exists: say in one line per mark what you will change, then do "
    "it. If a mark is unclear, ask about it first and change nothing yet.";

namespace {

using base::json;

// In bytes. It limits what one view returns, not what is saved, so keepAttachment still copies a
// longer file whole.
constexpr size_t kTextCut = 120000;
// Worded as an answer to the agent: the view and keep tools return it as their text.
constexpr const char* kBadName = "the name of an attached file, as the ask lists it";

struct Kind {
  const char* mime;
  const char* ext;  // the converter's extension; "" for files kept as they are
};
// checkAttachments refuses a type not listed here. An entry with an extension also needs a
// converter that understands that extension, or saving the file fails.
constexpr Kind kAccepted[] = {
    {"image/jpeg", ""},
    {"image/png", ""},
    {"image/webp", ""},
    {"image/gif", ""},
    {"text/plain", ""},
    {"text/csv", ""},
    {"text/markdown", ""},
    {"text/tab-separated-values", ""},
    {"application/json", ""},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/pdf", ".pdf"},
};

// The match is exact, so "text/plain; charset=utf-8" is not accepted. The pointer leads into the
// static table and stays valid; null means the type is not accepted.
const Kind* kindOf(std::string_view mime) {
  for (const Kind& k : kAccepted) {
    if (mime == k.mime) return &k;
  }
  return nullptr;
}

// Guards the slot below, which start-up code writes and request threads read.
std::mutex officeMu;
// A function-local static is built on first use, so a setter that runs during static
// initialisation still finds it constructed. Reach it only with officeMu held.
OfficeAsText& officeSlot() {
  static OfficeAsText fn;
  return fn;
}
// Returns a copy, so a slow conversion runs without the lock and a setOfficeAsText call meanwhile
// cannot destroy the function in use.
OfficeAsText officeAsText() {
  std::lock_guard lock(officeMu);
  return officeSlot();
}

json attachResult(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }

// A missing key and a value of another type both give "". Later checks turn that into a refusal:
// an empty mime matches no accepted type, and an empty name fails attachPath.
std::string attachString(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The decoded size as the limit reckons it, from the text alone.
int64_t decodedSize(const std::string& data) { return static_cast<int64_t>(data.size() / 4) * 3; }

bool b64Digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding, and nothing else.
base::Result<std::string> decodeStd(const std::string& data) {
  // Counts the padding seen so far; after the first "=" no digit may follow.
  size_t pad = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '=') {
      // Padding may stand only in the last two places, and in the last but one only if another "="
      // follows. "QQ==" passes; "QQ=A" fails at byte 2.
      if (i + 2 < data.size() || (i + 2 == data.size() && data[i + 1] != '=')) {
        return base::fail(base::format("illegal base64 data at input byte %d", i));
      }
      ++pad;
      continue;
    }
    if (pad > 0 || !b64Digit(c)) {
      return base::fail(base::format("illegal base64 data at input byte %d", i));
    }
  }
  // Reports where the incomplete group of four begins: 5 digits give 5 / 4 * 4 = byte 4.
  if (data.size() % 4 != 0) {
    return base::fail(base::format("illegal base64 data at input byte %d", data.size() / 4 * 4));
  }
  auto out = base::base64Decode(data);
  if (!out) return base::fail(std::string("illegal base64 data at input byte 0"));
  return *out;
}

// The last path element, where "/" and "\" both separate.
std::string_view lastElement(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Makes a bare ASCII file name from whatever the sender called the file. Each run of other
// characters becomes one dash: "my photo (1).png" gives "my-photo-1-.png". The bytes of an
// accented or Chinese letter count as such characters too.
std::string safeName(std::string_view given, size_t n) {
  std::string out;
  bool inRun = false;
  for (char c : lastElement(given)) {
    if (nameChar(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  // Trimming dots and dashes at both ends rules out hidden names, "." and "..", and names that
  // read as command options. If nothing is left, the file's place in the list names it, such as
  // "file-3".
  size_t a = out.find_first_not_of("-.");
  if (a == std::string::npos) return base::format("file-%d", n);
  size_t b = out.find_last_not_of("-.");
  return out.substr(a, b - a + 1);
}

// "photo.jpg" -> "photo-2.jpg"; "notes" -> "notes-2".
std::string numbered(const std::string& name, int k) {
  // The last dot counts, so a converted "data.xlsx.csv" becomes "data.xlsx-2.csv" and keeps the
  // extension that tells its type.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return base::format("%s-%d", name, k);
  return base::format("%s-%d%s", name.substr(0, dot), k, name.substr(dot));
}

// realpath allocates its answer with malloc, hence free as the deleter. Empty when the path or a
// part of it does not exist.
std::optional<std::string> resolvedPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> p(::realpath(path.c_str(), nullptr), &::free);
  if (!p) return std::nullopt;
  return std::string(p.get());
}

// Where a path really leads: its deepest existing ancestor with its links
// resolved, the rest appended as it stands.
std::optional<std::string> physical(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path rest;
  while (true) {
    struct stat st;
    // lstat sees a dangling link as existing, and resolving it then fails, so the path is refused.
    // With stat the walk would step past the link and take it for a name yet to be created.
    if (::lstat(p.c_str(), &st) == 0) {
      auto real = resolvedPath(p.string());
      if (!real) return std::nullopt;
      std::filesystem::path out(*real);
      if (!rest.empty()) out /= rest;
      return out.lexically_normal().string();
    }
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    // Puts the name in front of what was gathered before. If /app/img is a link to /srv/pics,
    // /app/img/new/a.png gathers "a.png", then "new/a.png", and ends as /srv/pics/new/a.png.
    rest = rest.empty() ? p.filename() : p.filename() / rest;
    p = p.parent_path();
  }
}

// The character after the root must be "/", or /apps/ab would count as lying in /apps/a. Give the
// root without a trailing slash.
bool within(const std::string& path, const std::string& root) {
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          path[root.size()] == '/');
}

}  // namespace

void setOfficeAsText(OfficeAsText fn) {
  std::lock_guard lock(officeMu);
  officeSlot() = std::move(fn);
}

std::vector<Attachment> attachmentsFromJSON(const json& list) {
  std::vector<Attachment> out;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    if (!item.is_object()) {
      // An empty record keeps the item's place; checkAttachments then refuses the ask for its
      // empty type instead of the item vanishing unnoticed.
      out.push_back({});
      continue;
    }
    out.push_back({attachString(item, "name"), attachString(item, "mime"), attachString(item, "data")});
  }
  return out;
}

// Run before saving. The size is judged on the encoded text, so an oversized file is turned away
// without being decoded; whether the base64 is well formed only shows in saveAttachments.
base::Status checkAttachments(const std::vector<Attachment>& list) {
  if (list.size() > kMaxAttachments) {
    return base::fail(
        base::Error::badRequest(base::format("at most %d files with one ask", kMaxAttachments)));
  }
  for (const Attachment& a : list) {
    if (!kindOf(a.mime)) {
      return base::fail(base::Error::badRequest(base::format(
          "%s: pictures (JPEG, PNG, WebP, GIF), text files, PDFs, and Excel, Word or PowerPoint "
          "files (.xlsx, .docx, .pptx) only",
          a.name)));
    }
    if (decodedSize(a.data) > kMaxAttachmentBytes) {
      return base::fail(
          base::Error::badRequest(base::format("%s is too large (4 MB at most)", a.name)));
    }
  }
  return {};
}

base::Result<std::vector<std::string>> saveAttachments(const std::string& folder,
                                                       const std::vector<Attachment>& list) {
  std::vector<std::string> names;
  if (list.empty()) return names;
  std::string dir = folder + "/" + kAttachedDir;
  TRY(base::makeDirs(dir, 0755));
  std::set<std::string> taken;
  size_t n = 0;
  for (const Attachment& a : list) {
    ++n;
    auto bytes = decodeStd(a.data);
    if (!bytes) return base::fail(base::format("%s: %s", a.name, bytes.error()));
    std::string content = std::move(*bytes);
    std::string name = safeName(a.name, n);
    // pictureMime later goes by the file name alone, so a JPEG must carry a JPEG extension:
    // "photo.png" sent as image/jpeg is saved as "photo.jpg". safeName leaves no leading dot, so
    // the stem is never empty.
    if (a.mime == "image/jpeg") {
      std::string lower = base::toLowerASCII(name);
      if (!lower.ends_with(".jpg") && !lower.ends_with(".jpeg")) {
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.resize(dot);
        name += ".jpg";
      }
    }
    // From here on the file is its extracted text. The suffix is added to the full name,
    // "budget.xlsx" to "budget.xlsx.csv", so the original type still shows.
    if (const Kind* k = kindOf(a.mime); k && *k->ext) {
      OfficeAsText convert = officeAsText();
      if (!convert) return base::fail(base::format("%s: the document readers are not set up", a.name));
      auto text = convert(content, k->ext);
      if (!text) return base::fail(base::format("%s: %s", a.name, text.error()));
      content = std::move(text->text);
      name += text->suffix;
    }
    // Compared after all renaming, because different given names can end up the same. Three files
    // called a.png become a.png, a-2.png and a-3.png; a number already taken is skipped.
    if (taken.contains(name)) {
      int k = 2;
      while (taken.contains(numbered(name, k))) ++k;
      name = numbered(name, k);
    }
    taken.insert(name);
    TRY(base::writeFileAtomic(dir + "/" + name, content, 0644));
    names.push_back(name);
  }
  return names;
}

// For app builds, whose tools include keep_attachment; withAttachments words its own note without
// it. Pass the names saveAttachments returned, since the tools find files by those. One picture is
// enough to add the sketch paragraph, once.
std::string attachNote(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string note = base::format(
      "\n\nThe person attached %d file(s) to this ask: %s. Look at each with view_attachment "
      "before you start (a picture comes back as an image: a sketch, a form, a screenshot of what "
      "they want). They are here for this build only. To use a picture in the app itself (a logo, "
      "a background), copy it in with keep_attachment.",
      names.size(), base::join(names, ", "));
  for (const std::string& name : names) {
    if (!pictureMime(name).empty()) return note + kSketchNote;
  }
  return note;
}

base::Result<Attached> withAttachments(const std::string& folder,
                                       const std::vector<Attachment>& list, json tools,
                                       core::LocalTools run) {
  Attached out;
  out.tools = std::move(tools);
  out.run = std::move(run);
  // Callers can run cleanup without testing it, even when nothing was attached.
  out.cleanup = [] {};
  if (list.empty()) return out;
  std::string dir = folder + "/" + kAttachedDir;
  // Holds its own copy of the path, as it outlives this call as the cleanup.
  auto removeDir = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  if (auto made = base::makeDirs(folder, 0755); !made) return base::fail(made.error());
  auto names = saveAttachments(folder, list);
  // A failure midway leaves the earlier files on disk, so the whole folder goes.
  if (!names) {
    removeDir();
    return base::fail(names.error());
  }
  if (!out.tools.is_array()) out.tools = json::array();
  out.tools.push_back(viewAttachmentTool());
  // The previous executor is moved into the lambda before out.run is assigned, so every other tool
  // name still reaches it.
  out.run = [folder, next = std::move(out.run)](const std::string& name, const json& input) {
    if (name == "view_attachment") {
      return viewAttachment(folder, input.is_object() ? attachString(input, "name") : "");
    }
    if (!next) return attachResult(false, "no such tool: " + name);
    return next(name, input);
  };
  out.note = base::format(
      "\n\nThe person attached %d file(s) to this ask: %s. Look at each with view_attachment "
      "before you answer (a picture comes back as an image). They are here for this ask only.",
      names->size(), base::join(*names, ", "));
  for (const std::string& name : *names) {
    if (!pictureMime(name).empty()) {
      out.note += kSketchNote;
      break;
    }
  }
  out.cleanup = removeDir;
  return out;
}

base::Result<Attached> withAskAttachments(const std::string& folder, const std::vector<Attachment>& list,
                                          json tools, core::LocalTools run) {
  if (list.empty()) return withAttachments(folder, list, std::move(tools), std::move(run));
  static std::atomic<int64_t> next{0};
  const std::string shared = folder + "/" + kAttachedDir;
  // The counter separates asks within one millisecond, the clock those of different runs of the
  // program. As withAttachments adds its own _attached, files land in
  // <folder>/_attached/<ms>-<n>/_attached/.
  const std::string own = base::format("%s/%d-%d", shared, base::nowMs(), ++next);
  auto removeOwn = [own, shared] {
    std::error_code ec;
    std::filesystem::remove_all(own, ec);
    // Only once empty: another ask may still use its folder there.
    std::filesystem::remove(shared, ec);
  };
  auto attached = withAttachments(own, list, std::move(tools), std::move(run));
  if (!attached) {
    // withAttachments has removed only the inner _attached; this also takes the ask's folder and,
    // if empty, the shared one.
    removeOwn();
    return attached;
  }
  attached->cleanup = removeOwn;
  return attached;
}

// Takes the name as the agent gives it, so separators of either kind, "." and ".." are refused,
// which keeps the result directly inside _attached. It does not look whether the file exists.
base::Result<std::string> attachPath(const std::string& folder, std::string_view name) {
  if (name.empty() || lastElement(name) != name || name == "." || name == "..") {
    return base::fail(base::Error::badRequest(kBadName));
  }
  return folder + "/" + kAttachedDir + "/" + std::string(name);
}

std::string pictureMime(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return "";
  std::string lower = base::toLowerASCII(ext);
  if (lower == ".gif") return "image/gif";
  if (lower == ".jpg" || lower == ".jpeg") return "image/jpeg";
  if (lower == ".png") return "image/png";
  if (lower == ".webp") return "image/webp";
  return "";
}

json viewAttachment(const std::string& folder, const std::string& name) {
  auto path = attachPath(folder, name);
  if (!path) return attachResult(false, path.error().message());
  auto content = base::readFile(*path);
  if (!content) return attachResult(false, "no attached file " + name);
  if (std::string mime = pictureMime(name); !mime.empty()) {
    // Whole kilobytes, rounded down: 1,536 bytes read as 1 KB, 900 as 0 KB.
    json out = attachResult(true, base::format("%s, a picture (%d KB):", name, content->size() / 1024));
    out["image_b64"] = base::base64Encode(*content);
    out["image_mime"] = mime;
    return out;
  }
  // The cut falls at a byte count, which may be inside a multi-byte character, hence trimRune
  // before the text goes into JSON.
  if (content->size() > kTextCut) {
    std::string cut(base::trimRune(std::string_view(*content).substr(0, kTextCut)));
    return attachResult(true, cut + "\n… (cut)");
  }
  return attachResult(true, std::move(*content));
}

json keepAttachment(const std::string& appDir, const std::string& name, const std::string& path) {
  auto from = attachPath(appDir, name);
  if (!from) return attachResult(false, from.error().message());
  json refused = attachResult(false, "a path inside the app's folder, please (not under _attached/): " + path);

  auto dest = base::jail(appDir, path);
  if (!dest) return refused;
  // The destination as the file system will follow it: a link inside the
  // app that leads out of it (or into _attached) must not carry the copy
  // there.
  auto root = resolvedPath(appDir);
  auto real = physical(*dest);
  // Both sides must be resolved before they are compared; an app folder itself reached through a
  // link would otherwise seem not to contain its own files.
  if (!root || !real) return refused;
  std::string attached = *root + "/" + kAttachedDir;
  if (*real == *root || !within(*real, *root) || within(*real, attached)) return refused;
  // jail's answer too, so a name that only reads as _attached counts.
  auto lexicalRoot = base::jail(appDir, "");
  if (lexicalRoot && (*dest == *lexicalRoot || within(*dest, *lexicalRoot + "/" + kAttachedDir))) {
    return refused;
  }

  auto content = base::readFile(*from);
  if (!content) return attachResult(false, "no attached file " + name);
  // A copy over the manifest is a write of it: held to the same guard and
  // lock, so the app keeps opening and a change of it meanwhile is not lost.
  std::unique_lock<std::mutex> manifest;
  // Judged by the resolved name, so a link that leads to plugin.json is locked as well. The lock
  // lasts until the function returns and so spans both the check and the write.
  if (std::filesystem::path(*real).filename() == "plugin.json") {
    manifest = std::unique_lock(apphost::manifestLock(std::filesystem::path(*dest).parent_path().string()));
  }
  if (auto why = badManifest(*real, *content); !why.empty()) return attachResult(false, why);
  std::string parent = std::filesystem::path(*real).parent_path().string();
  if (auto made = base::makeDirs(parent, 0755); !made) return attachResult(false, made.error().message());
  // Writes to the resolved path, the one that passed the checks above, rather than to the path as
  // the agent gave it.
  if (auto wrote = base::writeFileAtomic(*real, *content, 0644); !wrote) {
    return attachResult(false, wrote.error().message());
  }
  return attachResult(true, "copied " + name + " to " + path);
}

// The name here must equal the one withAttachments' executor compares with, or calls fall through
// to the next executor.
json viewAttachmentTool() {
  return json{
      {"name", "view_attachment"},
      {"description",
       "See a file the person attached to this ask (the ask lists their names): a picture comes "
       "back as an image, a text file as its text."},
      {"input_schema",
       {{"type", "object"},
        {"properties", {{"name", {{"type", "string"}}}}},
        {"required", json::array({"name"})}}},
  };
}

}  // namespace tessary::builder
