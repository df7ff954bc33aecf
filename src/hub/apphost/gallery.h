// The desk's "gallery" op: the marketplace index as the Gallery page shows
// it, each app with the version installed here. Installing goes through
// /api/install. A plain handler; any thread may call it.
#pragma once

#include "base/net/http_request.h"
#include "base/net/http_response.h"

namespace tessary::apphost {

class Desk;

// POST /api/apps/gallery: {"ok":true,"apps":[{id, name, version, url,
// sha256, installed, own}]} sorted by name, or {"ok":false,"error"} when
// the index cannot be read.
base::Response galleryAPI(Desk& d, const base::Request& r);

}  // namespace tessary::apphost
