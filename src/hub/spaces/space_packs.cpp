/*
 * Fetches the pack list through the hooks, hashes its raw bytes, and parses them only once that
 * hash matches the signed list's entry; the API wraps the outcome for the page. Until the hooks
 * are set, each request ends in an error answer.
 */
#include "hub/spaces/space_packs.h"

#include "base/sys/digest.h"
#include "base/sys/hook_slot.h"
#include "hub/builder/router.h"
#include "hub/core/runner.h"

namespace tessary::spaces {
namespace {

base::HookSlot<GalleryHooks>& gallerySlot() {
  static base::HookSlot<GalleryHooks> slot;
  return slot;
}

// A failed list or a missing path counts as no match, so when the fresh list fails, the caller
// reports a mismatch and not that list's own error.
bool digestMatches(const base::Result<std::map<std::string, std::string>>& list, const std::string& sum) {
  if (!list) return false;
  auto it = list->find(kPacksPath);
  return it != list->end() && it->second == sum;
}

}  // namespace

void setGalleryHooks(GalleryHooks hooks) { gallerySlot().set(std::move(hooks)); }
const GalleryHooks& galleryHooks() { return gallerySlot().get(); }

base::Result<base::json> signedSpacePacks() {
  const auto& g = galleryHooks();
  if (!g.get || !g.signedList) return base::fail("the Gallery is not part of this build yet");
  auto body = TRY(g.get(kPacksPath, kPacksLimit));
  std::string sum = base::sha256Hex(body);
  auto list = g.signedList(false);
  if (!list) return base::fail(list.error());
  // The cached list may predate the bytes just fetched, so a mismatch gets one more try against a
  // fresh one.
  if (!digestMatches(list, sum) && !digestMatches(g.signedList(true), sum)) {
    return base::fail("the Gallery's list of spaces is not as Vellumark signed it");
  }
  auto packs = base::parseJSON(body);
  bool readable = packs && packs->is_array();
  // One element that is no object, as in [{}, 3], refuses the whole list; an empty array passes.
  for (size_t i = 0; readable && i < packs->size(); ++i) readable = (*packs)[i].is_object();
  if (!readable) return base::fail("the Gallery's list of spaces is not readable");
  return *packs;
}

base::Response spacePacksAPI(apphost::Desk& d, const base::Request&) {
  auto packs = signedSpacePacks();
  if (!packs) return builder::errorAnswer(200, packs.error().message());
  // As saved now: turned off, a pack's new apps are no longer installed by themselves.
  return builder::okAnswer({{"packs", *packs}, {"auto_apps", core::currentConfig(d.cfg()).autoApps()}});
}

}  // namespace tessary::spaces
