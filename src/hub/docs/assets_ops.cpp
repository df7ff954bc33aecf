// The assets library's two doors: the bridge operation's sub-operations
// (with asset packs) and the agent tools.
#include <set>

#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/text/encoding.h"
#include "hub/docs/assets.h"

namespace tessary::docs {

using base::json;
using base::ordered_json;

namespace {

// A wrong type reads as absent. The empty text is then refused further on, as an id with "missing"
// and as a pack with "format".
std::string textOf(const json& o, std::string_view key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer goes into `o`, so the request must outlive its use.
const json* objectOf(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

ordered_json infoList(const std::vector<Asset>& items, size_t limit = SIZE_MAX) {
  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < items.size() && i < limit; i++) out.push_back(assetRecord(info(items[i])));
  return out;
}

// Tool failures travel in this same shape with "ok" false and the error kind as text, so assetTool
// has no error path of its own.
json toolResult(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }

// The content after the data URL's first ",".
std::string_view base64Part(const std::string& dataURL) {
  // The result is a view into `dataURL`, which must stay alive while it is used. Base64 digits
  // hold no comma, so the first one ends the prefix.
  size_t comma = dataURL.find(',');
  return comma == std::string::npos ? std::string_view() : std::string_view(dataURL).substr(comma + 1);
}

json copyAsset(const AssetLib& lib, const std::string& appDir, const std::string& id) {
  auto item = lib.get(id);
  if (!item) return toolResult(false, item.error().message());
  // Both names come from the id, so copying an asset again rewrites the same two files. A
  // palette's extension is "json", and ".credit.json" keeps its credits from landing on its own
  // file.
  std::string path = "media/" + item->id + "." + item->ext;
  std::string credits = "media/" + item->id + ".credit.json";
  std::string bytes;
  if (item->kind == "palette") {
    ordered_json colors = ordered_json::object();
    colors["colors"] = item->colors;
    bytes = base::toJSON(colors);
  } else {
    auto decoded = base::base64Decode(base64Part(item->data));
    if (!decoded) return toolResult(false, "assets:format");
    bytes = std::move(*decoded);
  }
  json credit = {{"asset", item->id},
                 {"creator", item->creator},
                 {"license", item->license},
                 {"source", item->source},
                 {"title", item->title}};
  // The app's folder moved away meanwhile (a delete) is not made again.
  const std::string root = base::cleanPath(appDir);
  (void)base::makeDirsBelow(root, root + "/media", 0755);
  if (auto st = base::writeFileAtomicIn(root + "/" + path, bytes, 0644); !st) {
    return toolResult(false, st.error().message());
  }
  if (auto st = base::writeFileAtomicIn(root + "/" + credits, base::toJSON(credit), 0644); !st) {
    return toolResult(false, st.error().message());
  }
  // The paths in the answer are relative to the app's folder, not to the library.
  json answer = json(assetRecord(info(*item)));
  answer["path"] = path;
  answer["credits_path"] = credits;
  return toolResult(true, base::toJSON(answer));
}

}  // namespace

base::Result<std::string> AssetLib::pack(const json& ids) const {
  size_t count = ids.is_array() ? ids.size() : 0;
  // Counted before repeats are dropped, so 51 mentions of one id are refused.
  if (count < 1 || count > kAssetPackItems) return base::fail(assetErr("limit"));
  std::set<std::string> seen;
  json items = json::array();
  for (const auto& entry : ids) {
    std::string id = entry.is_string() ? entry.get<std::string>() : std::string();
    if (!seen.insert(id).second) continue;
    // One id that cannot be read fails the whole pack; an entry that is not text becomes "" and
    // fails here as "missing".
    Asset a = TRY(get(id));
    items.push_back(json(assetInput(a)));
  }
  std::string text = base::toJSON(json{{"tessary_assets", 1}, {"items", std::move(items)}});
  // The item count alone does not bound the size: two items at the data limit already make
  // 27,962,232 characters against the 18,874,368 allowed. parseAssetPack applies the same limit,
  // so a pack made here is not too big to import.
  if (text.size() > kAssetPackMax) return base::fail(assetErr("size"));
  return text;
}

base::Result<std::vector<Asset>> parseAssetPack(std::string_view text) {
  if (text.size() > kAssetPackMax) return base::fail(assetErr("size"));
  auto parsed = base::parseJSON(text);
  if (!parsed || !parsed->is_object()) return base::fail(assetErr("format"));
  TRY(assetKeys(*parsed, {"tessary_assets", "items"}));
  auto version = parsed->find("tessary_assets");
  auto items = parsed->find("items");
  // Compared as a double, so both 1 and 1.0 pass.
  if (version == parsed->end() || !version->is_number() || version->get<double>() != 1.0 ||
      items == parsed->end() || !items->is_array() || items->empty() || items->size() > kAssetPackItems) {
    return base::fail(assetErr("format"));
  }
  std::vector<Asset> out;
  for (const auto& entry : *items) {
    if (!entry.is_object()) return base::fail(assetErr("format"));
    // The first bad item refuses the whole pack, so importPack has written nothing by then.
    out.push_back(TRY(assetValidate(entry)));
  }
  return out;
}

base::Result<json> AssetLib::importPack(std::string_view text) const {
  std::vector<Asset> items = TRY(parseAssetPack(text));
  // What is there is read under the lock: an add or a remove that came
  // first is seen, not written over or counted as there.
  std::lock_guard lock(assetsLock());
  std::set<std::string> present;
  // list and write take no lock themselves; a call to add here would lock the same mutex twice.
  for (const auto& a : list()) present.insert(a.id);
  int64_t added = 0;
  for (const auto& a : items) {
    // One insert catches both items already stored and repeats within the pack. With B stored, a
    // pack of A, A, B gives added 1 and skipped 2.
    if (!present.insert(a.id).second) continue;
    // A failed write ends the import, and the items written before it stay; a second import skips
    // those that list shows.
    TRY(write(a));
    added++;
  }
  return json{{"added", added}, {"skipped", static_cast<int64_t>(items.size()) - added}};
}

base::Result<ordered_json> AssetLib::call(const std::string& op, const json& request) const {
  if (op == "add") {
    const json* item = objectOf(request, "item");
    if (!item) return base::fail(assetErr("format"));
    return ordered_json(TRY(add(*item)));
  }
  // The one sub-operation that sends the data URL back; the others answer in info form.
  if (op == "get") return assetRecord(TRY(get(textOf(request, "id"))), true);
  if (op == "list") {
    const json* filter = objectOf(request, "filter");
    return infoList(list(filter ? *filter : json(nullptr)));
  }
  if (op == "pack") {
    // The contains check must come first: operator[] on a const object with a missing key is
    // undefined. Null ids then fail in pack as "limit".
    json ids = request.is_object() && request.contains("ids") ? request["ids"] : json(nullptr);
    return ordered_json(TRY(pack(ids)));
  }
  if (op == "import") return ordered_json(TRY(importPack(textOf(request, "raw"))));
  if (op == "remove") {
    TRY(remove(textOf(request, "id")));
    return ordered_json(true);
  }
  if (op == "update") {
    const json* meta = objectOf(request, "meta");
    if (!meta) return base::fail(assetErr("format"));
    return assetRecord(TRY(update(textOf(request, "id"), *meta)));
  }
  // Runs the full pack check and shows the items without storing them or taking the lock.
  if (op == "preview") return infoList(TRY(parseAssetPack(textOf(request, "raw"))));
  return base::fail(assetErr("format"));
}

json assetTool(const std::string& assetsDir, const std::string& appDir, const std::string& name,
               const json& input) {
  AssetLib lib(assetsDir);
  std::string id = textOf(input, "asset_id");
  if (name == "list_assets") {
    ordered_json answer = ordered_json::object();
    answer["content_only"] = true;
    // The tool's input serves as the filter itself, with "query", "kind" and "collection" at its
    // top level. The cut to 100 comes after the sort, so the first titles stay.
    answer["items"] = infoList(lib.list(input), 100);
    return toolResult(true, base::toJSON(answer));
  }
  if (name == "view_asset") {
    auto item = lib.get(id);
    if (!item) return toolResult(false, item.error().message());
    json r = toolResult(true, base::toJSON(assetRecord(info(*item))));
    // Only pictures carry their content, as bare base64 with the type beside it; other kinds
    // answer with their record alone.
    if (item->kind == "image") {
      r["image_b64"] = std::string(base64Part(item->data));
      r["image_mime"] = item->mime;
    }
    return r;
  }
  if (name == "copy_asset") return copyAsset(lib, appDir, id);
  return toolResult(false, "no such tool: " + name);
}

}  // namespace tessary::docs
