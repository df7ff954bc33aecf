// The desk's "gallery" op: the marketplace index as the Gallery page shows
// it, each app with the version installed here. Installing goes through
// /api/install, by id: the bundle, its sum and its version are the index's
// as the program reads it at that moment, never what a page kept. Plain
// functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/apphost/app.h"
#include "hub/apphost/market.h"

namespace tessary::apphost {

class Desk;

// POST /api/apps/gallery: {"ok":true,"apps":[{id, name, version, url,
// sha256, kind, installed, installing, own}] sorted by name, "elsewhere":
// [the ids of the index's apps that do not run on this computer (a kind
// other than "local")]}, or {"ok":false,"error"} when the index cannot be
// read. `installing`: an install of the app is under way (asked from any
// page, or the sync's).
base::Response galleryAPI(Desk& d, const base::Request& r);

// POST /api/apps/gallery_installs: {"ok":true,"installing":[app ids]}, the
// installs under way, without asking the index; a page follows one with it.
base::Response galleryInstallsAPI(Desk& d);

// The entry of the index that installs `id` on this computer (it has a
// bundle): the one that installs as `id`, else the first whose own id in
// the index is `id`; null when there is none.
const MarketApp* galleryEntry(const std::vector<MarketApp>& index, std::string_view id);

// Installs an entry of the index: found installed at the entry's version
// once it has the install lock (a press again, a second tab, an AI asking
// twice), the app is given as it is. Errors: installBundle's.
[[nodiscard]] base::Result<App> installGalleryEntry(Desk& d, const MarketApp& e);
// Installs the Gallery's app `id` from the index, read afresh. Errors: the
// index's ("the Gallery did not answer: ..."), "the Gallery lists no app %q
// for this computer", and installGalleryEntry's.
[[nodiscard]] base::Result<App> installFromGallery(Desk& d, const std::string& id);

}  // namespace tessary::apphost
