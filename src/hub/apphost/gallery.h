// The desk's "gallery" op: the marketplace index as the Gallery page shows
// it, each app with the version installed here. Installing goes through
// /api/install. A plain handler; any thread may call it.
#pragma once

#include "base/net/http_request.h"
#include "base/net/http_response.h"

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

}  // namespace tessary::apphost
