/*
 * Checks library items and keeps them on disk, a palette as one record file and other items as a
 * record plus a media file. Input JSON goes through assetValidate, which gives an Asset whose id
 * is a digest of its content; write stores it under that id, and get reads it back and validates
 * it again before handing it out. add, update and remove hold assetsLock, which is not recursive,
 * so get, write and list take no lock and can be called under it.
 */
#include "hub/docs/assets.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/docs/address.h"

namespace tessary::docs {

using base::json;
using base::ordered_json;

// The editable keys. update accepts these alone, while assetValidate and list start from this list
// and add the keys of their own forms.
const std::vector<std::string_view> kAssetMetaKeys = {"title",   "collection", "tags",
                                                      "creator", "license",    "source"};

std::mutex& assetsLock() {
  static std::mutex mu;
  return mu;
}

namespace {

constexpr std::array<std::string_view, 5> kLicenses = {"own", "cc0", "cc-by", "licensed", "unknown"};

struct ExtRow {
  std::string_view ext, kind, mime;
};
// Lower case and compared exactly, so assetValidate lowers a name's extension before looking here.
// An upload must agree with its row by extension, declared type and leading bytes; a new row
// therefore also needs a branch in assetSignature, which refuses extensions it does not know.
constexpr std::array<ExtRow, 13> kExtensions = {{
    {"png", "image", "image/png"},
    {"jpg", "image", "image/jpeg"},
    {"jpeg", "image", "image/jpeg"},
    {"webp", "image", "image/webp"},
    {"gif", "image", "image/gif"},
    {"mp3", "audio", "audio/mpeg"},
    {"wav", "audio", "audio/wav"},
    {"ogg", "audio", "audio/ogg"},
    {"m4a", "audio", "audio/mp4"},
    {"mp4", "video", "video/mp4"},
    {"webm", "video", "video/webm"},
    {"woff", "font", "font/woff"},
    {"woff2", "font", "font/woff2"},
}};

const ExtRow* extRow(std::string_view ext) {
  for (const auto& r : kExtensions) {
    if (r.ext == ext) return &r;
  }
  return nullptr;
}

base::Error format() { return assetErr("format"); }

// Records are small; a bigger file is not one. Files are read without
// waiting, so a FIFO put in the library cannot hold a call.
constexpr size_t kRecordLimit = size_t{1} << 20;

// Ids become file names, and this check keeps "/" and ".." out of the paths. Upper-case digits are
// refused, so an item has one spelling of its id.
bool isID(std::string_view id) {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The pointer goes into `o` and holds only while `o` lives unchanged. A value that is not an
// object counts as having no keys, so callers need no type check first.
const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A key set to null counts as present here, unlike in absentOrNull; the palette rules in
// assetValidate depend on the difference.
bool hasKey(const json& o, std::string_view key) { return member(o, key) != nullptr; }
bool absentOrNull(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return !v || v->is_null();
}

bool isHexColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(), [](char x) {
    return (x >= '0' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F');
  });
}

// Raises a to f only, which covers the letters isHexColor lets through: "#ff8800" becomes
// "#FF8800".
std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The two parts of "data:<type>;base64,<digits>", or none.
struct DataURL {
  // Views into the text given to splitDataURL, which must outlive them.
  std::string_view mime, digits;
};
std::optional<DataURL> splitDataURL(std::string_view s) {
  if (!s.starts_with("data:")) return std::nullopt;
  size_t semi = s.find(';', 5);
  if (semi == std::string_view::npos || semi == 5) return std::nullopt;
  std::string_view mime = s.substr(5, semi - 5);
  for (char c : mime) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+' || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = s.substr(semi);
  // ";base64," has to follow the type at once, so a type with a parameter, such as
  // "audio/ogg;codecs=opus;base64,", gives none.
  if (!rest.starts_with(";base64,")) return std::nullopt;
  std::string_view digits = rest.substr(8);
  // Counts trailing "=" up to three, one more than base64 allows, so that "===" is noticed and
  // refused. An "=" further forward fails the digit check.
  size_t pad = 0;
  while (pad < digits.size() && pad < 3 && digits[digits.size() - 1 - pad] == '=') pad++;
  if (pad > 2) return std::nullopt;
  for (char c : digits.substr(0, digits.size() - pad)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  return DataURL{mime, digits};
}

// Brands are four characters with spaces as padding, so "M4A " needs its space to match.
bool isBrand(std::string_view b) {
  static const std::set<std::string_view> brands = {"isom", "iso2", "iso3", "iso4", "iso5",
                                                    "iso6", "mp41", "mp42", "M4A ", "M4V ",
                                                    "avc1", "qt  ", "dash", "MSNV"};
  return brands.contains(b);
}

// The record read back, keys outside the fields ignored; none when a field
// has the wrong type.
std::optional<Asset> fromRecord(const json& r) {
  if (!r.is_object()) return std::nullopt;
  Asset a;
  // Both readers leave the default for an absent or null key and fail only on a wrong type.
  // Lengths and formats are not checked here; get and list run the validators on the result.
  auto text = [&](std::string_view key, std::string& out) {
    const json* v = member(r, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  auto list = [&](std::string_view key, std::vector<std::string>& out) {
    const json* v = member(r, key);
    if (!v || v->is_null()) return true;
    if (!v->is_array()) return false;
    for (const auto& e : *v) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  bool ok = text("title", a.title) && text("collection", a.collection) && list("tags", a.tags) &&
            text("creator", a.creator) && text("license", a.license) && text("source", a.source) &&
            text("id", a.id) && text("kind", a.kind) && list("colors", a.colors) &&
            text("name", a.name) && text("ext", a.ext) && text("mime", a.mime) && text("data", a.data);
  if (!ok) return std::nullopt;
  if (const json* b = member(r, "bytes"); b && !b->is_null()) {
    if (!b->is_number_integer()) return std::nullopt;
    a.bytes = b->get<int64_t>();
  }
  return a;
}

// Copies the editable fields alone, so an update cannot alter the content, its id or its type.
void setMetadata(Asset& to, const Asset& from) {
  to.title = from.title;
  to.collection = from.collection;
  to.tags = from.tags;
  to.creator = from.creator;
  to.license = from.license;
  to.source = from.source;
}

std::string recordText(const Asset& a) { return base::toJSON(assetRecord(info(a))); }

}  // namespace

base::Error assetErr(std::string_view kind) { return base::Error("assets:" + std::string(kind)); }

// A rune from U+10000 up needs a surrogate pair and counts 2, and an undecodable one counts 1. "a"
// followed by U+1F600 is 5 bytes and gives 3.
size_t jsLen(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size();) {
    auto d = base::utf8::decode(text, pos);
    n += d.valid && d.rune >= 0x10000 ? 2 : 1;
    pos += d.size;
  }
  return n;
}

base::Result<std::string> assetText(const json* value, size_t limit) {
  if (!value || value->is_null()) return std::string();
  if (!value->is_string()) return base::fail(format());
  const auto& s = value->get_ref<const std::string&>();
  // The limit and the control check come before trimming: outer spaces count towards the limit,
  // and a trailing line break is refused, not trimmed away.
  if (jsLen(s) > limit) return base::fail(format());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return base::fail(format());
  }
  return std::string(base::trimSpace(s));
}

base::Status assetKeys(const json& in, const std::vector<std::string_view>& allowed) {
  if (!in.is_object()) return base::fail(format());
  for (const auto& [key, _] : in.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return base::fail(format());
  }
  return {};
}

base::Result<Asset> assetMetadata(const json& in) {
  Asset a;
  a.source = TRY(assetText(member(in, "source"), 500));
  if (!a.source.empty()) {
    auto parts = parseAddress(a.source);
    if (!parts || parts->scheme != "https" || parts->host.empty()) return base::fail(format());
  }
  if (!absentOrNull(in, "tags")) {
    const json& tags = *member(in, "tags");
    // The count is checked before blanks and repeats are dropped: thirteen equal tags are refused,
    // while twelve become one. Repeats are compared after trimming, so "sky" and " sky " are the
    // same tag.
    if (!tags.is_array() || tags.size() > 12) return base::fail(format());
    for (const auto& t : tags) {
      std::string tag = TRY(assetText(&t, 40));
      if (tag.empty() || std::find(a.tags.begin(), a.tags.end(), tag) != a.tags.end()) continue;
      a.tags.push_back(std::move(tag));
    }
  }
  const json* license = member(in, "license");
  // Absent, null and empty all mean "unknown". Other values must equal an entry of kLicenses
  // exactly, without trimming or case folding: "cc0" passes, "CC0" does not.
  if (!license || license->is_null() || (license->is_string() && license->get_ref<const std::string&>().empty())) {
    a.license = "unknown";
  } else {
    if (!license->is_string()) return base::fail(format());
    const auto& l = license->get_ref<const std::string&>();
    if (std::find(kLicenses.begin(), kLicenses.end(), l) == kLicenses.end()) return base::fail(format());
    a.license = l;
  }
  a.title = TRY(assetText(member(in, "title"), 120));
  if (a.title.empty()) a.title = "Untitled";
  a.collection = TRY(assetText(member(in, "collection"), 60));
  a.creator = TRY(assetText(member(in, "creator"), 120));
  return a;
}

bool assetSignature(std::string_view ext, std::string_view c) {
  // The furthest fixed position read below is bytes 8 to 11, so twelve bytes keep each substr
  // start in range.
  if (c.size() < 12) return false;
  auto at = [&](size_t pos, std::string_view s) { return c.substr(pos, s.size()) == s; };
  if (ext == "png") return at(0, "\x89PNG\r\n\x1a\n");
  if (ext == "jpg" || ext == "jpeg") return at(0, "\xff\xd8\xff");
  if (ext == "webp") return at(0, "RIFF") && at(8, "WEBP");
  if (ext == "gif") return at(0, "GIF87a") || at(0, "GIF89a");
  if (ext == "mp3") {
    // Either an ID3 tag or a bare MPEG frame, whose sync is eleven set bits: 0xFF, then 0xE0 or
    // more, as in FF FB.
    return at(0, "ID3") || (static_cast<unsigned char>(c[0]) == 0xFF && static_cast<unsigned char>(c[1]) >= 0xE0);
  }
  if (ext == "wav") return at(0, "RIFF") && at(8, "WAVE");
  if (ext == "ogg") return at(0, "OggS");
  if (ext == "m4a" || ext == "mp4") return at(4, "ftyp") && isBrand(c.substr(8, 4));
  // The four bytes mark EBML, which other Matroska files share, so the "webm" document type must
  // also occur within the first 100 bytes.
  if (ext == "webm") return at(0, "\x1a\x45\xdf\xa3") && c.substr(0, 100).find("webm") != std::string_view::npos;
  if (ext == "woff") return at(0, "wOFF");
  if (ext == "woff2") return at(0, "wOF2");
  return false;
}

std::string assetDigest(std::string_view bytes) { return base::sha256Hex(bytes); }

base::Result<Asset> assetValidate(const json& in) {
  std::vector<std::string_view> keys = kAssetMetaKeys;
  keys.insert(keys.end(), {"name", "data", "colors"});
  TRY(assetKeys(in, keys));
  Asset a = TRY(assetMetadata(in));
  // The presence of "colors" alone picks the palette path; a null there is then refused as no
  // array. Beside it "name" may be null, but "data" may not appear even as null.
  if (hasKey(in, "colors")) {
    const json& colors = *member(in, "colors");
    if (hasKey(in, "data") || !absentOrNull(in, "name") || !colors.is_array() || colors.empty() ||
        colors.size() > 12) {
      return base::fail(format());
    }
    for (const auto& c : colors) {
      if (!c.is_string() || !isHexColor(c.get_ref<const std::string&>())) return base::fail(format());
      a.colors.push_back(upperASCII(c.get<std::string>()));
    }
    // Hashes the upper-cased colours in their given order: another letter case finds the same
    // palette, another order makes a new one.
    a.id = assetDigest("palette:" + base::join(a.colors, ","));
    a.kind = "palette";
    a.ext = "json";
    a.mime = "application/json";
    a.bytes = 0;
    return a;
  }
  std::string name = TRY(assetText(member(in, "name"), 180));
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return base::fail(format());
  size_t dot = name.rfind('.');
  // "photo.JPEG" gives "jpeg". A name without a dot is looked up whole.
  std::string ext = base::toLowerASCII(dot == std::string::npos ? name : name.substr(dot + 1));
  const ExtRow* row = extRow(ext);
  if (!row) return base::fail(format());
  const json* data = member(in, "data");
  // Bounds the text before it is decoded. kAssetMaxBytes takes 3,495,254 base64 groups of 4, or
  // 13,981,016 digits, and kAssetMaxData leaves 100 more for the prefix. Absent or non-text data
  // also answers "size".
  if (!data || !data->is_string() || data->get_ref<const std::string&>().size() > kAssetMaxData) {
    return base::fail(assetErr("size"));
  }
  const auto& url = data->get_ref<const std::string&>();
  auto parts = splitDataURL(url);
  if (!parts || parts->digits.size() % 4 != 0) return base::fail(format());
  auto content = base::base64Decode(parts->digits);
  if (!content) return base::fail(format());
  if (content->empty() || content->size() > static_cast<size_t>(kAssetMaxBytes)) {
    return base::fail(assetErr("size"));
  }
  if (parts->mime != row->mime || !assetSignature(ext, *content)) return base::fail(format());
  // Only the decoded bytes are hashed, so the same picture under another name or with other
  // credits has the same id.
  a.id = assetDigest(*content);
  a.kind = row->kind;
  a.mime = row->mime;
  a.ext = ext == "jpeg" ? "jpg" : ext;
  a.name = std::move(name);
  a.bytes = static_cast<int64_t>(content->size());
  a.data = url;
  return a;
}

// The six metadata keys in field order.
static ordered_json metadataJSON(const Asset& a) {
  ordered_json o = ordered_json::object();
  o["title"] = a.title;
  o["collection"] = a.collection;
  o["tags"] = a.tags;
  o["creator"] = a.creator;
  o["license"] = a.license;
  o["source"] = a.source;
  return o;
}

// get feeds this form back into assetValidate, so it must hold only keys that function accepts:
// "data" beside "colors" would make each stored palette unreadable.
ordered_json assetInput(const Asset& a) {
  ordered_json o = metadataJSON(a);
  if (a.kind == "palette") {
    o["colors"] = a.colors;
  } else {
    o["name"] = a.name;
    o["data"] = a.data;
  }
  return o;
}

ordered_json assetRecord(const Asset& a, bool withData) {
  ordered_json o = metadataJSON(a);
  o["id"] = a.id;
  o["kind"] = a.kind;
  if (!a.colors.empty()) o["colors"] = a.colors;
  if (!a.name.empty()) o["name"] = a.name;
  o["ext"] = a.ext;
  o["mime"] = a.mime;
  o["bytes"] = a.bytes;
  if (withData && !a.data.empty()) o["data"] = a.data;
  return o;
}

json withExisted(bool existed, const Asset& a) {
  json o = json(assetRecord(info(a)));
  o["existed"] = existed;
  return o;
}

// --- the store ------------------------------------------------------------

base::Result<std::string> AssetLib::recPath(std::string_view id) const {
  if (!isID(id)) return base::fail(assetErr("missing"));
  return dir_ + "/data/library/" + std::string(id) + ".asset";
}

// Does not check the id. get and remove come here only after recPath has accepted the same id, and
// write expects a validated item.
std::string AssetLib::mediaPath(std::string_view id) const {
  return dir_ + "/data/content/" + std::string(id) + ".media";
}

base::Result<Asset> AssetLib::get(std::string_view id) const {
  std::string path = TRY(recPath(id));
  auto text = base::readRegularFile(path, kRecordLimit);
  if (!text) return base::fail(assetErr("missing"));
  auto parsed = base::parseJSON(*text);
  if (!parsed) return base::fail(format());
  auto stored = fromRecord(*parsed);
  if (!stored) return base::fail(format());
  if (stored->kind != "palette") {
    // No data URL is longer; a bigger file cannot be read as one.
    auto data = base::readRegularFile(mediaPath(id), kAssetMaxData + 1);
    if (!data) return base::fail(assetErr("missing"));
    stored->data = std::move(*data);
  }
  // The stored files are treated like new input: the digest is computed again from the content,
  // and it must equal both the id in the record and the id asked for. An edited or swapped media
  // file is thus refused as "format".
  auto checked = assetValidate(json(assetInput(*stored)));
  if (!checked) return base::fail(format());
  if (checked->id != stored->id || checked->id != id) return base::fail(format());
  return std::move(*checked);
}

base::Result<Asset> AssetLib::write(const Asset& a) const {
  std::string record = recordText(a);
  // Folders inside the Assets app's folder, never that folder itself: one
  // moved away meanwhile (a delete) is not made again around one item.
  const std::string root = base::cleanPath(dir_);
  TRY(base::makeDirsBelow(root, root + "/data/library", 0755));
  if (a.kind != "palette") {
    (void)base::makeDirsBelow(root, root + "/data/content", 0755);
    const std::string media = mediaPath(a.id);
    // An update of the credits leaves the content as it was, so equal media is not written again;
    // this can spare some 14 MB.
    if (auto old = base::readRegularFile(media, a.data.size()); !old || *old != a.data) {
      TRY(base::writeFileAtomicIn(media, a.data, 0644));
    }
  }
  // The record goes last, since list finds items by their records: if the media write fails, no
  // new record points at missing content.
  std::string path = TRY(recPath(a.id));
  TRY(base::writeFileAtomicIn(path, record, 0644));
  return info(a);
}

std::vector<Asset> AssetLib::list(const json& filter) const {
  auto textOf = [&](std::string_view key) {
    const json* v = member(filter, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string query = base::utf8::toLowerText(textOf("query"));
  if (query.size() > 200) query.resize(200);
  std::string kind = textOf("kind"), collection = textOf("collection");

  std::vector<std::string> names;
  if (DIR* d = ::opendir((dir_ + "/data/library").c_str())) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // readdir promises no order. Sorting by file name here, with the stable sort by title below,
  // gives items of equal title a fixed order by id.
  std::sort(names.begin(), names.end());

  std::vector<std::string_view> recordKeys = kAssetMetaKeys;
  recordKeys.insert(recordKeys.end(), {"id", "kind", "colors", "bytes", "ext", "mime", "name"});
  std::vector<Asset> out;
  for (const auto& file : names) {
    if (!file.ends_with(".asset")) continue;
    auto text = base::readRegularFile(dir_ + "/data/library/" + file, kRecordLimit);
    if (!text) continue;
    auto parsed = base::parseJSON(*text);
    // One unreadable, malformed or foreign record is skipped and does not fail the list. A record
    // with a key outside recordKeys, "data" included, counts as foreign.
    if (!parsed || !parsed->is_object() || !assetKeys(*parsed, recordKeys)) continue;
    auto stored = fromRecord(*parsed);
    if (!stored) continue;
    Asset item;
    if (stored->kind == "palette") {
      auto checked = assetValidate(json(assetInput(*stored)));
      if (!checked || checked->id != stored->id) continue;
      item = std::move(*checked);
    } else {
      // Content items are judged by their record alone, as opening each media file would cost
      // megabytes per item. An item can therefore be listed while get, which does read the media,
      // refuses it.
      const ExtRow* row = extRow(stored->ext);
      if (!isID(stored->id) || !row || row->kind != stored->kind || row->mime != stored->mime ||
          stored->bytes < 1 || stored->bytes > kAssetMaxBytes) {
        continue;
      }
      auto meta = assetMetadata(*parsed);
      auto name = assetText(member(*parsed, "name"), 180);
      if (!meta || !name) continue;
      item = std::move(*meta);
      item.id = stored->id;
      item.kind = stored->kind;
      item.ext = stored->ext;
      item.mime = stored->mime;
      item.bytes = stored->bytes;
      item.name = std::move(*name);
    }
    // The file name must match the id inside, so a record copied under another name does not show
    // the item twice.
    if (file != item.id + ".asset") continue;
    if (!kind.empty() && kind != item.kind) continue;
    if (!collection.empty() && collection != item.collection) continue;
    // Searches the lower-cased record text, so tags, credits, file name and type match as well as
    // the title.
    if (!query.empty() && base::utf8::toLowerText(recordText(item)).find(query) == std::string::npos) {
      continue;
    }
    out.push_back(std::move(item));
  }
  std::vector<std::pair<std::string, size_t>> order;
  for (size_t i = 0; i < out.size(); i++) order.emplace_back(base::utf8::toLowerText(out[i].title), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Asset> sorted;
  sorted.reserve(out.size());
  for (const auto& [_, i] : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

base::Result<json> AssetLib::add(const json& input) const {
  std::lock_guard lock(assetsLock());
  Asset a = TRY(assetValidate(input));
  // When the content is there already, the stored title and credits win and those of the input are
  // dropped. When get refuses what is stored, the item is written anew.
  if (auto stored = get(a.id)) return withExisted(true, *stored);
  Asset written = TRY(write(a));
  return withExisted(false, written);
}

base::Result<Asset> AssetLib::update(std::string_view id, const json& meta) const {
  std::lock_guard lock(assetsLock());
  TRY(assetKeys(meta, kAssetMetaKeys));
  Asset stored = TRY(get(id));
  json merged = json(assetInput(stored));
  // Keys absent from `meta` keep their stored value, and a null resets one: {"title": null} ends
  // as "Untitled". The merged whole then passes the same rules as a new item.
  for (const auto& [key, value] : meta.items()) merged[key] = value;
  Asset m = TRY(assetMetadata(merged));
  setMetadata(stored, m);
  return TRY(write(stored));
}

base::Status AssetLib::remove(std::string_view id) const {
  std::lock_guard lock(assetsLock());
  // Refuses a malformed id before a path is built from it. A well-formed id with no files still
  // succeeds, as the unlink results are not looked at.
  std::string path = TRY(recPath(id));
  ::unlink(path.c_str());
  ::unlink(mediaPath(id).c_str());
  return {};
}

}  // namespace tessary::docs
