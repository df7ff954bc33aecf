// Gallery apps in a team's library: the dialog's report, the entry posted
// as an ordinary depot version, and the files such an entry installs.
#include <algorithm>

#include "base/sys/digest.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/teams/gallery.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

// The limit is 256 * 1024 bytes, the "256 KB" of the refusal message, and it is checked against
// the raw text before any parsing.
constexpr size_t kSetupLimit = 262'144;
// Counted in characters, not bytes, so sixty accented letters still fit although they take more
// than 60 bytes in UTF-8.
constexpr size_t kNameLimit = 60;

// The version never goes below 1: a plugin without one, or with 0 or a negative number, counts as
// 1, while 7 stays 7. The entry posted to the library therefore always carries a usable "min".
int64_t galleryVersion(const json& plugin) {
  const json* v = base::memberFold(plugin, "version");
  return std::max<int64_t>(v ? intOf(*v) : 0, 1);
}

}  // namespace

// Turns a library entry that only points at a Gallery app into the files to install. The id and
// "min" written by publishGalleryAsked are read back here, and `files` is both input and result:
// it is replaced at the end, once the merged plugin.json is ready.
TeamResult<GalleryPick> galleryVersionFiles(const json& plugin, const json& manifest, TeamFiles& files) {
  const json* g = base::memberFold(plugin, "gallery");
  std::string id = g && g->is_object() ? textMember(*g, "id") : "";
  const json* min = g && g->is_object() ? base::memberFold(*g, "min") : nullptr;
  GalleryInstall got = TRY(fromGallery(id, min ? intOf(*min) : 1, files, manifest));
  json merged = got.plugin.is_object() ? got.plugin : json::object();
  // The Gallery's plugin.json is the base, and only a non-empty name or icon from the team's entry
  // goes over it. Every other member, such as permissions or hosts, stays as the Gallery has it.
  if (std::string name = textMember(plugin, "name"); !name.empty()) merged["name"] = name;
  if (std::string icon = textMember(plugin, "icon"); !icon.empty()) merged["icon"] = icon;
  // The merged plugin.json has to go in before the files are moved out, or the team's own name and
  // icon would be lost. The sha is passed on just as fromGallery gave it.
  got.files["plugin.json"] = base::toJSON(merged);
  files = std::move(got.files);
  return GalleryPick{id, got.sha};
}

// Gathers what the dialog shows before anything is posted, so a computer without any owner or
// co-owner device is turned away before the app is looked up.
TeamResult<ordered_json> Teams::galleryCheck(const std::string& id) {
  if (adminDevices().empty()) {
    return teamFail("Adding an app to a team needs this computer to be an owner or co-owner device of a team (Teams)");
  }
  GalleryApp app = TRY(signedGalleryApp(id));
  ordered_json perms = ordered_json::array();
  for (const auto& p : textItems(base::memberFold(app.plugin, "permissions"))) {
    // These two are left out of the report because publishGalleryAsked gives them to every Gallery
    // entry, whether or not the app asks for them.
    if (p != "kv" && p != "files") perms.push_back(p);
  }
  ordered_json out;
  out["app"] = {{"id", id},
                {"name", textMember(app.plugin, "name")},
                {"icon", textMember(app.plugin, "icon")},
                {"description", textMember(app.plugin, "description")},
                {"version", galleryVersion(app.plugin)}};
  out["permissions"] = std::move(perms);
  out["hosts"] = jsonList(textItems(base::memberFold(app.plugin, "hosts")));
  out["teams"] = shareTeams(id);
  return out;
}

// The list beside the press holds each field of the ask that publishGalleryAsked reads. A new
// field has to be added here as well, or two asks that differ only in it would look the same.
TeamResult<ordered_json> Teams::publishGallery(const GalleryAsk& ask) {
  // The setup file by its digest: a kept share holds no copy of it.
  return oncePerPress(ask.press,
                      {"gallery", ask.business, ask.gallery, ask.name, ask.icon, base::sha256Hex(ask.setup),
                       base::toJSON(json(ask.roles)), base::toJSON(json(ask.members)), ask.notes},
                      [&] { return publishGalleryAsked(ask); });
}

TeamResult<ordered_json> Teams::publishGalleryAsked(const GalleryAsk& ask) {
  TeamDevice d = TRY(device(ask.business));
  if (!publishingDevice(d)) {
    return teamFail("only an owner, co-owner or builder device of the team can add an app to its library");
  }
  if (!teamAppIDOK(ask.gallery)) return teamFail("that Gallery app's id is too long for the team library");
  GalleryApp app = TRY(signedGalleryApp(ask.gallery));
  std::string galleryName = textMember(app.plugin, "name");
  // Both are granted from the start, so the loop skips them to keep them from being listed twice.
  std::vector<std::string> perms = {"kv", "files"};
  for (const auto& p : textItems(base::memberFold(app.plugin, "permissions"))) {
    if (p == "kv" || p == "files") continue;
    // "python" is refused even where teamPermission accepts it, since the posted version declares
    // "none" for Python.
    if (!teamPermission(p) || p == "python") {
      return teamFail(base::format("%s can't be a team app: it uses %q", galleryName, p));
    }
    perms.push_back(p);
  }
  std::vector<std::string> hosts = textItems(base::memberFold(app.plugin, "hosts"));
  bool net = std::find(perms.begin(), perms.end(), "net") != perms.end();
  // Network permission and host names must come together: "net" with an empty host list is
  // refused, and so are hosts without "net".
  if (net != !hosts.empty()) return teamFail(base::format("%s can't be a team app: its network use names no hosts", galleryName));
  std::string name = ask.name.empty() ? galleryName : ask.name;
  if (base::utf8::runeCount(name) > kNameLimit) return teamFail("the name is limited to 60 characters");
  std::string icon = ask.icon.empty() ? textMember(app.plugin, "icon") : ask.icon;

  // The posted plugin.json carries no code, only a pointer. For version 7 of an app its "gallery"
  // member holds the id and "min": 7, which galleryVersionFiles resolves at install time.
  json plugin = {{"description", textMember(app.plugin, "description")},
                         {"gallery", {{"id", ask.gallery}, {"min", galleryVersion(app.plugin)}}},
                         {"icon", icon},
                         {"name", name}};
  DepotVersion v;
  v.app = ask.gallery;
  v.name = name;
  // An icon that fails iconOK is blanked in the version record only; the plugin.json body above
  // keeps the text as it was given.
  v.icon = iconOK(icon) ? icon : "";
  v.permissions = perms;
  v.hosts = hosts;
  v.python = "none";
  v.files = {"plugin.json"};
  v.bodies["plugin.json"] = base::toJSONIndent(plugin, " ");
  // A setup of nothing but white space counts as no setup, and the entry then has plugin.json as
  // its one file.
  if (!base::trimSpace(ask.setup).empty()) {
    if (ask.setup.size() > kSetupLimit) return teamFail("the setup file is too big (256 KB at most)");
    auto setup = base::parseJSON(ask.setup);
    const json* preset = setup && setup->is_object() ? base::memberFold(*setup, "tessary_preset") : nullptr;
    const json* data = setup && setup->is_object() ? base::memberFold(*setup, "data") : nullptr;
    // The integer check comes before get, so a marker of "1" or 1.5 is refused without a
    // conversion being tried. Text that does not parse leaves both pointers null and ends here
    // too.
    if (!preset || !preset->is_number_integer() || preset->get<int64_t>() != 1 || !data || !data->is_object()) {
      return teamFail("this is not a setup file");
    }
    if (std::string forApp = textMember(*setup, "app"); forApp != ask.gallery) {
      return teamFail(base::format("this setup is for another app (%s)", forApp));
    }
    v.files.push_back("setup.json");
    // The text goes in as it was supplied, not written out again from the parsed value, so its
    // bytes stay the same.
    v.bodies["setup.json"] = ask.setup;
  }
  v.gallery = ask.gallery;
  v.members = ask.members;
  Posted posted = TRY(postVersion(d, ask.roles, ask.notes, v));
  ordered_json out = posted.answer(d.Name);
  out["gallery"] = ask.gallery;
  return out;
}

}  // namespace tessary::teams
