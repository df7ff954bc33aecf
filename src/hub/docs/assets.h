// The assets library: the person's private store of pictures, sounds,
// videos, web fonts and colour palettes with their credits, kept in the
// data folder of the app whose id is "assets". Nothing that enters is code:
// content is a known media type whose leading bytes match it, a palette a
// list of colours. The store keeps nothing in memory; every AssetLib of the
// process shares one lock, taken by add, update, remove and the pack
// import's writes, while reads take none.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::docs {

inline constexpr int64_t kAssetMaxBytes = 10'485'760;
inline constexpr size_t kAssetMaxData = 13'981'116;
inline constexpr size_t kAssetPackMax = 18'874'368;
inline constexpr size_t kAssetPackItems = 50;

struct Asset {
  std::string title, collection;
  std::vector<std::string> tags;
  std::string creator, license, source;
  std::string id, kind;
  std::vector<std::string> colors;
  std::string name, ext, mime;
  int64_t bytes = 0;
  std::string data;  // the data URL; empty in the info form
};

// The library's refusals: "assets:" and the kind ("format", "size",
// "missing", "limit").
base::Error assetErr(std::string_view kind);

// The text rule: absent or null is empty; a non-text, more than `limit`
// UTF-16 units or a control character is "format"; else trimmed.
[[nodiscard]] base::Result<std::string> assetText(const base::json* value, size_t limit);
// Length in UTF-16 code units.
size_t jsLen(std::string_view text);
// The six metadata fields of `in` (an object).
[[nodiscard]] base::Result<Asset> assetMetadata(const base::json& in);
// "format" when `in` has a key outside `allowed`.
[[nodiscard]] base::Status assetKeys(const base::json& in, const std::vector<std::string_view>& allowed);
// The whole item rule; a content item keeps its data URL.
[[nodiscard]] base::Result<Asset> assetValidate(const base::json& in);
bool assetSignature(std::string_view ext, std::string_view content);
std::string assetDigest(std::string_view bytes);
// The input form: the six metadata keys, then "colors" or "name" and "data".
base::ordered_json assetInput(const Asset& a);
// The record in field order; "data" only when `withData`.
base::ordered_json assetRecord(const Asset& a, bool withData = false);
// The info form as a map (keys in byte order) with "existed".
base::json withExisted(bool existed, const Asset& a);
inline Asset info(Asset a) {
  a.data.clear();
  return a;
}

extern const std::vector<std::string_view> kAssetMetaKeys;

// The library lock, one for the whole process.
std::mutex& assetsLock();

// The library of one Assets app folder.
class AssetLib {
 public:
  explicit AssetLib(std::string dir) : dir_(std::move(dir)) {}

  [[nodiscard]] base::Result<std::string> recPath(std::string_view id) const;
  std::string mediaPath(std::string_view id) const;

  // The validated item with its data URL.
  [[nodiscard]] base::Result<Asset> get(std::string_view id) const;
  // Writes an item already validated; its info form. Caller holds the lock
  // or writes alone.
  [[nodiscard]] base::Result<Asset> write(const Asset& a) const;
  // Every readable item in info form, by lower-cased title; `filter` is an
  // object with "query", "kind", "collection", or anything else for none.
  std::vector<Asset> list(const base::json& filter = nullptr) const;
  [[nodiscard]] base::Result<base::json> add(const base::json& input) const;
  [[nodiscard]] base::Result<Asset> update(std::string_view id, const base::json& meta) const;
  [[nodiscard]] base::Status remove(std::string_view id) const;

  // The bridge operation's sub-operations.
  [[nodiscard]] base::Result<base::ordered_json> call(const std::string& op, const base::json& request) const;
  // The pack text of the items named (each a text; others count as "").
  [[nodiscard]] base::Result<std::string> pack(const base::json& ids) const;
  // {"added", "skipped"}.
  [[nodiscard]] base::Result<base::json> importPack(std::string_view text) const;

 private:
  std::string dir_;
};

// The items of a pack, validated, in pack order.
[[nodiscard]] base::Result<std::vector<Asset>> parseAssetPack(std::string_view text);

// list_assets, view_asset and copy_asset over the library in `assetsDir`,
// copies going into `appDir`; always a tool result.
base::json assetTool(const std::string& assetsDir, const std::string& appDir, const std::string& name,
                     const base::json& input);

}  // namespace tessary::docs
