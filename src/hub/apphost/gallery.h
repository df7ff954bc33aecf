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
// sha256, installed, own}]} sorted by name, or {"ok":false,"error"} when
// the index cannot be read.
base::Response galleryAPI(Desk& d, const base::Request& r);

// The entry of the index that installs `id` on this computer (it has a
// bundle): the one that installs as `id`, else the first whose own id in
// the index is `id`; null when there is none.
const MarketApp* galleryEntry(const std::vector<MarketApp>& index, std::string_view id);

// Installs the Gallery's app `id` from the index, read afresh. Errors: the
// index's ("the Gallery did not answer: ..."), "the Gallery lists no app %q
// for this computer", and installBundle's.
[[nodiscard]] base::Result<App> installFromGallery(Desk& d, const std::string& id);

}  // namespace tessary::apphost
