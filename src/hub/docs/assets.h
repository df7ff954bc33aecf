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

#include "hub/core/json.h"
#include "hub/core/result.h"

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
core::Error assetErr(std::string_view kind);

// The text rule: absent or null is empty; a non-text, more than `limit`
// UTF-16 units or a control character is "format"; else trimmed.
[[nodiscard]] core::Result<std::string> assetText(const core::json* value, size_t limit);
// Length in UTF-16 code units.
size_t jsLen(std::string_view text);
// The six metadata fields of `in` (an object).
[[nodiscard]] core::Result<Asset> assetMetadata(const core::json& in);
// "format" when `in` has a key outside `allowed`.
[[nodiscard]] core::Status assetKeys(const core::json& in, const std::vector<std::string_view>& allowed);
// The whole item rule; a content item keeps its data URL.
[[nodiscard]] core::Result<Asset> assetValidate(const core::json& in);
bool assetSignature(std::string_view ext, std::string_view content);
std::string assetDigest(std::string_view bytes);
// The input form: the six metadata keys, then "colors" or "name" and "data".
core::ordered_json assetInput(const Asset& a);
// The record in field order; "data" only when `withData`.
core::ordered_json assetRecord(const Asset& a, bool withData = false);
// The info form as a map (keys in byte order) with "existed".
core::json withExisted(bool existed, const Asset& a);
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

  [[nodiscard]] core::Result<std::string> recPath(std::string_view id) const;
  std::string mediaPath(std::string_view id) const;

  // The validated item with its data URL.
  [[nodiscard]] core::Result<Asset> get(std::string_view id) const;
  // Writes an item already validated; its info form. Caller holds the lock
  // or writes alone.
  [[nodiscard]] core::Result<Asset> write(const Asset& a) const;
  // Every readable item in info form, by lower-cased title; `filter` is an
  // object with "query", "kind", "collection", or anything else for none.
  std::vector<Asset> list(const core::json& filter = nullptr) const;
  [[nodiscard]] core::Result<core::json> add(const core::json& input) const;
  [[nodiscard]] core::Result<Asset> update(std::string_view id, const core::json& meta) const;
  [[nodiscard]] core::Status remove(std::string_view id) const;

  // The bridge operation's sub-operations.
  [[nodiscard]] core::Result<core::ordered_json> call(const std::string& op, const core::json& request) const;
  // The pack text of the items named (each a text; others count as "").
  [[nodiscard]] core::Result<std::string> pack(const core::json& ids) const;
  // {"added", "skipped"}.
  [[nodiscard]] core::Result<core::json> importPack(std::string_view text) const;

 private:
  std::string dir_;
};

// The items of a pack, validated, in pack order.
[[nodiscard]] core::Result<std::vector<Asset>> parseAssetPack(std::string_view text);

// list_assets, view_asset and copy_asset over the library in `assetsDir`,
// copies going into `appDir`; always a tool result.
core::json assetTool(const std::string& assetsDir, const std::string& appDir, const std::string& name,
                     const core::json& input);

}  // namespace tessary::docs
