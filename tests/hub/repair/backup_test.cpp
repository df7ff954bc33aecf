// The one-file backup against a real desk: the file's form and member
// order, the inbox and sender keys it carries, the checks that refuse a
// file before anything changes, a restore in skip and replace mode with
// the keys put back, a backup made while a restore, or an Undo or
// Restore of an app's versions, runs, a restore during an app's Undo, and
// one that meets an app being built; only a restore that replaces an app
// stops its Python.
#include "hub/repair/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/text/encoding.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/install.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "hub/core/config.h"
#include "hub/core/crypto.h"
#include "hub/core/dirs.h"
#include "hub/core/identity.h"
#include "hub/phone/inbox.h"
#include "hub/repair/app_copy.h"
#include "hub/spaces/desk_prefs.h"
#include "test_support.h"
#include "fakes/during_undo.h"
#include "fakes/slot_builder.h"
#include "fakes/http_server.h"
#include "fakes/zip.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;
using tessary::testing::keysOf;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Gives a new private scalar as base64url text, the form in which owner.json and me.json hold it
// under "priv".
std::string newScalar() {
  auto key = core::newSigningKey();
  EXPECT_TRUE(key.has_value());
  return key->D;
}

TEST(BackupKeys, JwkOfTakesOnlyP256Scalars) {
  struct Bad {
    const char* name;
    std::string d;
  };
  // A P-256 scalar runs from 1 to the group order less one, in 32 bytes. Zero and the order itself
  // lie just outside the two ends, and the third case has a value in range but is a byte short.
  const Bad bad[] = {
      {"zero", base::base64URLEncode(std::string(32, '\0'))},
      {"the group order",
       base::base64URLEncode(*base::base64Decode("/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE="))},
      {"31 bytes", base::base64URLEncode(std::string(31, '\x01'))},
      {"not base64url", "!!!!"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(jwkOf(c.d).has_value());
  }
  auto key = core::newSigningKey();
  ASSERT_TRUE(key.has_value());
  // 32 bytes make 43 base64url characters without padding, so the "=" makes it 44. The padded form
  // must be read too, and "d" comes back with its padding while x and y match the unpadded key.
  auto jwk = jwkOf(key->D + "=");
  ASSERT_TRUE(jwk.has_value()) << jwk.error().message();
  EXPECT_EQ(keysOf(*jwk), (std::vector<std::string>{"kty", "crv", "d", "x", "y", "ext"}));
  EXPECT_EQ((*jwk)["d"], key->D + "=");  // as given
  EXPECT_EQ((*jwk)["x"], key->X);
  EXPECT_EQ((*jwk)["y"], key->Y);
  EXPECT_EQ((*jwk)["ext"], true);
}

// A backup of one app, Notes, and no documents.
json notesBackup() {
  json files = {{"plugin.json", base::toJSON(json{{"name", "Notes"}})}, {"index.html", "<p>backed up</p>"}};
  return {{"corvane_backup", 1},
          {"made", "2026-01-01T00:00:00Z"},
          {"apps", {{{"id", "notes"}, {"files", files}}}},
          {"docs", json::object()}};
}

class BackupDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    std::error_code ec;
    fs::remove_all(phone::inboxesDir(), ec);
    fs::remove(core::DataDir() + "/desk_prefs.json", ec);
    // The marketplace's and Drive's apps: only those a test adds.
    fs::remove_all(core::DataDir() + "/apps", ec);
    fs::remove_all(core::DataDir() + "/drive-apps", ec);
    spaces::detail::forgetForTest();
    core::Config cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    LogCapture::get().take();
  }
  std::string mine() const { return desk->dirs().mine; }
  void addApp(const std::string& id, const std::string& name) {
    writeAll(mine() + "/" + id + "/plugin.json", base::toJSON(json{{"name", name}}));
    writeAll(mine() + "/" + id + "/index.html", "<p>" + id + "</p>");
  }
  // Alpha and Notes as they were before the last case, no build held.
  void freshAlphaAndNotes(fakes::SlotBuilder& builds) {
    builds.hold("");
    for (const char* id : {"alpha", "notes"}) fs::remove_all(mine() + "/" + id);
    addApp("alpha", "Alpha");
    addApp("notes", "Notes");
  }
  void addInbox(const std::string& id, const std::string& priv, const std::string& relay = "https://relay.test") {
    phone::InboxOwner o{"iid-" + id, "read-tok", "write-tok", priv, "pub-text", relay, 7, 1700000000000};
    ASSERT_TRUE(phone::writePrivateJSON(phone::inboxDir(id) + "/owner.json", o.toJSON()).has_value());
  }
  json roundTrip(const ordered_json& backup) { return json::parse(base::toJSON(backup)); }

  // Declared before the desk, so the fixture lets go of the desk before the folder goes.
  TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
};

TEST_F(BackupDesk, TheFileHoldsEveryAppWithItsInboxAndSenderKeys) {
  addApp("notes", "A Notes");
  writeAll(mine() + "/notes/data/kv.json", R"({"k":"v"})");
  writeAll(mine() + "/notes/data/f.txt", "file");
  addApp("plain", "B Plain");
  std::string priv = newScalar(), me = newScalar();
  addInbox("notes", priv);
  ASSERT_TRUE(phone::writePrivateJSON(phone::inboxDir("notes") + "/me.json", ordered_json{{"priv", me}}).has_value());
  // A damaged inbox key leaves out the inbox record only; a damaged sender
  // key leaves out the sender record, and its file as it was.
  addInbox("plain", "broken");
  // Written as raw text, so that the last check on this file can compare it byte for byte.
  writeAll(phone::inboxDir("plain") + "/me.json", R"({"priv":"broken"})");

  auto made = makeBackup(*desk);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const ordered_json& b = *made;
  // The order of the members is part of the file's form, hence keysOf on ordered_json and not a
  // plain comparison.
  EXPECT_EQ(keysOf(b), (std::vector<std::string>{"corvane_backup", "made", "apps", "docs"}));
  EXPECT_EQ(b["corvane_backup"], 1);
  // A time in whole seconds with either "Z" or an offset such as "+02:00", so the test passes in
  // any time zone.
  EXPECT_TRUE(std::regex_match(b["made"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << b["made"];
  ASSERT_EQ(b["apps"].size(), 2u);
  EXPECT_EQ(keysOf(b["apps"][0]), (std::vector<std::string>{"id", "files", "data"}));
  EXPECT_EQ(b["apps"][0]["id"], "notes");
  // data/kv.json becomes an object under "kv", while another data file goes under "py" by its
  // name, with its bytes in base64.
  EXPECT_EQ(b["apps"][0]["data"]["kv"], ordered_json({{"k", "v"}}));
  EXPECT_EQ(b["apps"][0]["data"]["py"]["f.txt"]["b64"], base::base64Encode("file"));
  // "plain" has no data folder, so the member is missing and not empty.
  EXPECT_EQ(keysOf(b["apps"][1]), (std::vector<std::string>{"id", "files"}));

  const ordered_json& docs = b["docs"];
  // "inbox:plain" and "me:plain" are missing because their keys are broken, yet the list of
  // replies for "plain" is still carried. One bad key does not cost the rest of the backup.
  EXPECT_EQ(keysOf(docs), (std::vector<std::string>{"inbox:notes", "inbox:notes:items", "inbox:plain:items",
                                                    "me:notes"}));
  const ordered_json& inbox = docs["inbox:notes"];
  // The names differ from those in owner.json: "last_seq" there is "lastSeq" here, and the bare
  // scalar "priv" becomes a whole key under "privJwk".
  EXPECT_EQ(keysOf(inbox), (std::vector<std::string>{"created", "iid", "lastSeq", "privJwk", "pub", "read",
                                                     "relay", "write"}));
  EXPECT_EQ(keysOf(inbox["privJwk"]), (std::vector<std::string>{"kty", "crv", "d", "x", "y", "ext"}));
  EXPECT_EQ(inbox["privJwk"]["d"], priv);
  EXPECT_EQ(inbox["lastSeq"], 7);
  EXPECT_EQ(inbox["created"], 1700000000000);
  // An inbox with no replies gives an empty list, not a missing record.
  EXPECT_EQ(docs["inbox:notes:items"], ordered_json::array());
  const ordered_json& sender = docs["me:notes"];
  EXPECT_EQ(keysOf(sender), (std::vector<std::string>{"privJwk", "pub"}));
  auto signer = phone::signer("notes");
  ASSERT_TRUE(signer.has_value());
  // me.json holds the private part only, so the backup has to work out "pub". It must be the same
  // point that the app's signer uses.
  EXPECT_EQ(sender["pub"], base::base64URLEncode(signer->point));
  // Making a backup must not put a new key in place of one it cannot read.
  EXPECT_EQ(readAll(phone::inboxDir("plain") + "/me.json"), R"({"priv":"broken"})");

  // The first backup had no "blocked" record. It appears once there is somebody on the list.
  ASSERT_TRUE(phone::updateInboxMeta("notes", [](phone::InboxMeta& m) { m.blocked = {"bad@x.y"}; }).has_value());
  made = makeBackup(*desk);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)["docs"]["inbox:notes:blocked"], ordered_json({"bad@x.y"}));
}

TEST_F(BackupDesk, ABadFileIsRefusedBeforeAnythingChanges) {
  auto app = [](const std::string& id, json files) { return json{{"id", id}, {"files", files}}; };
  // The shortest list of files that passes: the manifest must be there and be text, but an empty
  // object will do.
  json manifest = {{"plugin.json", "{}"}};
  struct Case {
    const char* name;
    json backup;
    std::string error;
  };
  // First come wrong forms of the whole file, then bad ids and file lists, then bad paths. The
  // path cases carry a good plugin.json, so the path is all that is wrong. The error joins the id,
  // a slash and the path as given: "/etc/x" reads "notes//etc/x", and an empty path reads
  // "notes/".
  const Case cases[] = {
      {"version 2", {{"corvane_backup", 2}, {"apps", json::array()}}, "not a Tessary backup"},
      {"no apps", {{"corvane_backup", 1}}, "not a Tessary backup"},
      {"apps null", {{"corvane_backup", 1}, {"apps", nullptr}}, "not a Tessary backup"},
      {"not an object", json::array(), "not a Tessary backup"},
      {"a capital letter", {{"corvane_backup", 1}, {"apps", {app("Notes", manifest)}}}, R"(the backup is damaged: "Notes")"},
      {"a blank", {{"corvane_backup", 1}, {"apps", {app("my notes", manifest)}}}, R"(the backup is damaged: "my notes")"},
      {"a file that is no text", {{"corvane_backup", 1}, {"apps", {app("notes", {{"plugin.json", 1}})}}},
       R"(the backup is damaged: "notes")"},
      {"no plugin.json", {{"corvane_backup", 1}, {"apps", {app("notes", {{"a.js", ""}})}}},
       "the backup is missing notes/plugin.json"},
      {"a climb", {{"corvane_backup", 1}, {"apps", {app("notes", {{"plugin.json", "{}"}, {"../x", ""}})}}},
       "the backup is damaged: notes/../x"},
      {"a leading slash", {{"corvane_backup", 1}, {"apps", {app("notes", {{"plugin.json", "{}"}, {"/etc/x", ""}})}}},
       "the backup is damaged: notes//etc/x"},
      {"a backslash", {{"corvane_backup", 1}, {"apps", {app("notes", {{"plugin.json", "{}"}, {"a\\b", ""}})}}},
       "the backup is damaged: notes/a\\b"},
      {"an empty path", {{"corvane_backup", 1}, {"apps", {app("notes", {{"plugin.json", "{}"}, {"", ""}})}}},
       "the backup is damaged: notes/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, a refusal is an error value, where the program's desk answers with
    // "ok":false.
    auto st = restoreBackup(*desk, c.backup, true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    // The path cases hold a good plugin.json beside the bad entry. If files were written as they
    // were checked, the folder would be there by now.
    EXPECT_FALSE(fs::exists(mine() + "/notes"));
  }
  // An empty list passes, and restores only spaces.
  json onlySpaces = {{"corvane_backup", 1},
                     {"apps", json::array()},
                     {"docs", {{"spaces", {{"spaces", {{{"id", "work"}, {"name", "Work"}}}}}}}}};
  // No app is listed, so the three app counts stay at zero and the space is counted on its own.
  auto n = restoreBackup(*desk, onlySpaces, false);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->spaces, 1);
  EXPECT_TRUE(LogCapture::get().contains("desk: backup restored (0 added, 0 replaced, 0 skipped, 1 spaces)"));
}

// A copy refused as it is laid down (its data does not decode) stops the
// restore after the apps before it, and leaves no empty folder of its id:
// one would hold the id, so bringing a deleted app of that id back from
// the trash would be refused with a folder the desk does not show.
TEST_F(BackupDesk, AnAppThatCannotBeLaidDownLeavesNoFolderBehind) {
  json files = {{"plugin.json", base::toJSON(json{{"name", "Notes"}})}, {"index.html", "<p>backed up</p>"}};
  json backup = {{"corvane_backup", 1},
                 {"made", "2026-01-01T00:00:00Z"},
                 {"apps",
                  {{{"id", "first"}, {"files", files}},
                   {{"id", "notes"}, {"files", files}, {"data", {{"py", {{"d.bin", {{"b64", "!!"}}}}}}}}}},
                 {"docs", json::object()}};
  addApp("notes", "Notes");
  auto app = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  ASSERT_TRUE(builder::deleteApp(*desk, *app).has_value());

  auto n = restoreBackup(*desk, backup, false);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "notes: the copy in Drive is damaged: notes/d.bin");
  EXPECT_EQ(readAll(mine() + "/first/index.html"), "<p>backed up</p>");
  EXPECT_FALSE(fs::exists(mine() + "/notes"));
  auto deleted = builder::trash(*desk);
  ASSERT_EQ(deleted.size(), 1u);
  auto back = builder::undeleteApp(*desk, "notes", deleted[0].at);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->id, "notes");
}

TEST_F(BackupDesk, RestoreSkipsOrReplacesAndPutsTheKeysBack) {
  addApp("notes", "Notes");
  writeAll(mine() + "/notes/data/kv.json", R"({"k":"backed up"})");
  // An app outside the person's apps folder is replaced where it lies.
  writeAll(desk->dirs().plugins + "/phoneapp/plugin.json", R"({"name":"Phone app"})");
  std::string priv = newScalar();
  // The relay is left empty on purpose, to see the default put in when the keys come back.
  addInbox("notes", priv, "");
  ASSERT_TRUE(phone::updateInboxMeta("notes", [](phone::InboxMeta& m) {
                m.blocked = {"spam@x.y"};
              }).has_value());
  auto made = makeBackup(*desk);
  ASSERT_TRUE(made.has_value());
  json backup = roundTrip(*made);
  // Both folders are read, the person's own apps and the plugins.
  ASSERT_EQ(backup["apps"].size(), 2u);

  // Changed since the backup.
  writeAll(mine() + "/notes/index.html", "changed");
  writeAll(mine() + "/notes/data/kv.json", R"({"k":"changed"})");
  writeAll(desk->dirs().plugins + "/phoneapp/extra.js", "x");
  // The keys are wiped, so an owner.json found later can only have come from the backup.
  fs::remove_all(phone::inboxesDir());
  // A name noted after the backup was made. The restore brings back a blocked list for the same
  // inbox and must not lose this.
  ASSERT_TRUE(phone::updateInboxMeta("notes", [](phone::InboxMeta& m) { m.names = {{"s1", "Sam"}}; }).has_value());

  // With false, an app that exists is passed over whole, its keys too: the page stays "changed"
  // and owner.json stays away even though the backup holds one.
  auto skipped = restoreBackup(*desk, backup, false);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->added, 0);
  EXPECT_EQ(skipped->skipped, 2);
  EXPECT_TRUE(LogCapture::get().contains("desk: backup restored (0 added, 0 replaced, 2 skipped, 0 spaces)"));
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "changed");
  EXPECT_FALSE(fs::exists(phone::inboxDir("notes") + "/owner.json"));

  auto replaced = restoreBackup(*desk, backup, true);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->replaced, 2);
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>notes</p>");
  EXPECT_EQ(readAll(mine() + "/notes/data/kv.json"), R"({"k":"backed up"})");
  // Replacing also removes code files that the backup does not have.
  EXPECT_FALSE(fs::exists(desk->dirs().plugins + "/phoneapp/extra.js"));
  // The app was replaced in the plugins folder, with no second copy made among the person's own
  // apps.
  EXPECT_FALSE(fs::exists(mine() + "/phoneapp"));

  auto owner = phone::ownedInbox("notes");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->priv, priv);
  EXPECT_EQ(owner->relay, core::kDefaultRelay);  // it was empty
  EXPECT_EQ(owner->lastSeq, 7);
  EXPECT_EQ(tessary::testing::modeOf(phone::inboxDir("notes") + "/owner.json"), 0600u);
  EXPECT_EQ(phone::replyItems("notes"), json::array());
  auto meta = phone::inboxMeta("notes");
  // The two lists are merged: the blocked address comes from the backup, and the name is the one
  // noted since.
  EXPECT_EQ(meta.blocked, (std::vector<std::string>{"spam@x.y"}));
  EXPECT_EQ(meta.names, (std::map<std::string, std::string>{{"s1", "Sam"}}));
}

// A backup made while a restore lays the same apps down again holds every
// app, each whole: all its files and its data from one version, never a
// mix, and never an app left out because its folder was being swapped.
TEST_F(BackupDesk, ABackupMadeDuringARestoreHoldsEveryAppWhole) {
  auto version = [](const std::string& v) {
    json apps = json::array();
    for (const char* id : {"alpha", "beta"}) {
      json files = {{"plugin.json", base::toJSON(json{{"name", id}})}};
      for (int i = 0; i < 40; ++i) files["f" + std::to_string(i) + ".js"] = v;
      apps.push_back({{"id", id}, {"files", files}, {"data", {{"kv", {{"v", v}}}, {"files", json::object()},
                                                              {"py", {{"d.txt", {{"b64", base::base64Encode(v)}}}}}}}});
    }
    return json{{"corvane_backup", 1}, {"made", "2026-01-01T00:00:00Z"}, {"apps", apps}, {"docs", json::object()}};
  };
  const json versions[2] = {version("one"), version("two")};
  ASSERT_TRUE(restoreBackup(*desk, versions[0], true).has_value());

  std::atomic<bool> done = false;
  std::thread restoring([&] {
    for (int i = 0; !done; ++i) {
      auto n = restoreBackup(*desk, versions[i % 2], true);
      EXPECT_TRUE(n.has_value()) << n.error().message();
    }
  });
  std::vector<std::string> faults;
  for (int round = 0; round < 100 && faults.empty(); ++round) {
    auto made = makeBackup(*desk);
    if (!made) {
      faults.push_back("the backup failed: " + made.error().message());
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& app : (*made)["apps"]) {
      std::string id = app["id"];
      ids.push_back(id);
      std::string v = app["data"]["kv"]["v"];
      std::set<std::string> seen = {v, *base::base64Decode(app["data"]["py"]["d.txt"]["b64"].get<std::string>())};
      size_t files = 0;
      for (const auto& [path, text] : app["files"].items()) {
        if (path == "plugin.json") continue;
        seen.insert(text.get<std::string>());
        ++files;
      }
      if (seen.size() != 1 || files != 40) faults.push_back(id + " is not whole");
    }
    if (ids != std::vector<std::string>{"alpha", "beta"}) faults.push_back("the apps are " + base::join(ids, ","));
  }
  done = true;
  restoring.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// An app's Undo and Restore move its code files out, then the version's
// in, one by one, under the app folder's lock: a backup made meanwhile
// must copy the app as it was before or after, never without its
// manifest (which leaves the app out, or makes a file restore refuses) or
// half from each version.
TEST_F(BackupDesk, ABackupMadeDuringAnAppsUndoHoldsTheAppWhole) {
  auto write = [&](const std::string& v) {
    writeAll(mine() + "/alpha/plugin.json", base::toJSON(json{{"name", "alpha"}}));
    for (int i = 0; i < 20; ++i) writeAll(mine() + "/alpha/f" + std::to_string(i) + ".js", v);
  };
  write("one");
  auto app = apphost::app(desk->dirs(), "alpha");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  ASSERT_TRUE(builder::snapshot(*app).has_value());
  write("two");

  // The files swing between "one" and "two" the whole time.
  tessary::testing::RestoresMeanwhile restoring(*app);
  std::vector<std::string> faults;
  for (int round = 0; round < 200 && faults.empty(); ++round) {
    auto made = makeBackup(*desk);
    if (!made) {
      faults.push_back("the backup failed: " + made.error().message());
      continue;
    }
    json apps = roundTrip(*made)["apps"];
    if (apps.size() != 1) {
      faults.push_back("the backup holds " + std::to_string(apps.size()) + " apps");
      continue;
    }
    std::set<std::string> seen;
    size_t files = 0;
    for (const auto& [path, text] : apps[0]["files"].items()) {
      if (path == "plugin.json" || !path.ends_with(".js")) continue;
      seen.insert(text.get<std::string>());
      ++files;
    }
    if (!apps[0]["files"].contains("plugin.json")) faults.push_back("alpha has no plugin.json");
    if (seen.size() != 1 || files != 20) faults.push_back("alpha is not whole");
    if (auto st = checkBackup(roundTrip(*made)); !st) faults.push_back(st.error().message());
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// A restore while an app's Undo has the app's files out (its manifest
// with them) finds the app there all the same: skipped when asked to skip,
// and else replaced by the backup's copy after the Undo, never laid down
// as a new app between its moves, mixed with the version put back.
// A Gallery update moves the installed folder aside, its data across and
// the new folder in. A backup made meanwhile waits for the swap's end, as
// it does for a restore's or a Drive copy's: the app is in the file, new.
TEST_F(BackupDesk, ABackupMadeWhileAGalleryUpdateSwapsTheAppHoldsIt) {
  fakes::FakeHttpServer maker;
  std::string zip = fakes::makeZip({{"plugin.json", R"({"name":"Budget","version":2})"}, {"index.html", "v2"}});
  maker.route("GET", "/b/budget.zip", fakes::FakeResponse::text(200, zip));
  base::setEnv("TESSARY_MAKER_URL", maker.url("/"));
  const std::string market = desk->builtin();
  writeAll(market + "/budget/plugin.json", R"({"name":"Budget","version":1})");
  writeAll(market + "/budget/index.html", "v1");
  writeAll(market + "/budget/data/kv.json", R"({"mine":"kept"})");

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<ordered_json>> made;
  std::thread backingUp;
  apphost::detail::setInstallFault([&](std::string_view step) {
    if (step != "aside" || backingUp.joinable()) return false;
    backingUp = std::thread([&] {
      auto m = makeBackup(*desk);
      std::lock_guard lock(mu);
      made = std::move(m);
      cv.notify_all();
    });
    // Time enough for a backup that does not wait for the swap.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return made.has_value(); });
    return false;
  });
  auto installed = apphost::installBundle(*desk, "budget", maker.url("/b/budget.zip"), base::sha256Hex(zip), 2);
  apphost::detail::setInstallFault({});
  base::unsetEnv("TESSARY_MAKER_URL");
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_TRUE(backingUp.joinable());
  backingUp.join();
  ASSERT_TRUE(made && *made) << (made ? made->error().message() : "no backup");
  std::map<std::string, json> apps;
  for (const auto& app : (**made)["apps"]) apps[app["id"]] = app;
  ASSERT_TRUE(apps.count("budget")) << "the backup left the app out";
  EXPECT_EQ(apps["budget"]["files"]["index.html"], "v2");
  EXPECT_EQ(apps["budget"]["data"]["kv"]["mine"], "kept");
}

TEST_F(BackupDesk, ARestoreDuringAnAppsUndoFindsTheAppAndGoesAfterIt) {
  json files = {{"plugin.json", base::toJSON(json{{"name", "Notes"}})},
                {"index.html", "<p>backed up</p>"},
                {"backup.js", "b"}};
  json backup = {{"corvane_backup", 1},
                 {"made", "2026-01-01T00:00:00Z"},
                 {"apps", {{{"id", "notes"}, {"files", files}, {"data", {{"kv", {{"k", "backed up"}}}}}}}},
                 {"docs", json::object()}};
  struct Case {
    bool replace;
    int replaced, skipped;
    std::set<std::string> files;
    std::string page;
  } cases[] = {
      {false, 0, 1, {"index.html", "old.js", "plugin.json"}, "<p>notes</p>"},
      {true, 1, 0, {"backup.js", "data/kv.json", "index.html", "plugin.json"}, "<p>backed up</p>"},
  };
  const std::string dir = mine() + "/notes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replace ? "replace" : "skip");
    fs::remove_all(dir);
    fs::remove_all(builder::histDir("notes"));
    addApp("notes", "Notes");
    writeAll(dir + "/old.js", "kept");
    auto app = apphost::app(desk->dirs(), "notes");
    ASSERT_TRUE(app.has_value()) << app.error().message();
    ASSERT_TRUE(builder::snapshot(*app).has_value());
    writeAll(dir + "/index.html", "now");
    fs::remove(dir + "/old.js");

    std::optional<base::Result<RestoreCounts>> n;
    auto undone = tessary::testing::duringUndo(
        "moved-old", [&] { n = restoreBackup(*desk, backup, c.replace); },
        [&] { return builder::revertApp(*app); });
    EXPECT_TRUE(undone.has_value()) << undone.error().message();
    ASSERT_TRUE(n && *n) << (n ? n->error().message() : "no restore");
    EXPECT_EQ((*n)->added, 0);
    EXPECT_EQ((*n)->replaced, c.replaced);
    EXPECT_EQ((*n)->skipped, c.skipped);
    std::set<std::string> there;
    for (const auto& f : fs::recursive_directory_iterator(dir)) {
      if (f.is_regular_file()) there.insert(fs::relative(f.path(), dir).string());
    }
    EXPECT_EQ(there, c.files);
    EXPECT_EQ(readAll(dir + "/index.html"), c.page);
  }
}

// A restore adding an app, and the app's undelete from the trash, both
// lay a folder down at mine/<id>: the undelete that gets in after the
// restore found no app would be swapped away by the restore's copy, its
// kept copy gone from the trash and its answer a success. One goes first,
// the other finds the folder there.
TEST_F(BackupDesk, ARestoreAddingAnAppAndItsUndeleteNeverLayOneOverTheOther) {
  addApp("notes", "Notes");
  writeAll(mine() + "/notes/index.html", "<p>deleted</p>");
  auto app = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  ASSERT_TRUE(builder::deleteApp(*desk, *app).has_value());
  auto deleted = builder::trash(*desk);
  ASSERT_EQ(deleted.size(), 1u);

  json backup = notesBackup();

  std::mutex mu;
  std::condition_variable cv;
  bool waits = false;
  std::optional<base::Result<apphost::App>> undeleted;
  std::thread other;
  static thread_local bool undeleting = false;
  builder::detail::setStageHook([&](std::string_view at) {
    if (at != "folder-wait" || !undeleting) return;
    std::lock_guard lock(mu);
    waits = true;
    cv.notify_all();
  });
  detail::setLayHook([&](std::string_view at) {
    if (at != "looked" || other.joinable()) return;
    other = std::thread([&] {
      undeleting = true;
      auto u = builder::undeleteApp(*desk, "notes", deleted[0].at);
      std::lock_guard lock(mu);
      undeleted = std::move(u);
      cv.notify_all();
    });
    // Once the undelete asks for the folder it lays down: time enough for
    // one that does not wait for the restore to have moved in.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waits || undeleted.has_value(); });
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return undeleted.has_value(); });
  });
  auto n = restoreBackup(*desk, backup, false);
  if (other.joinable()) other.join();
  detail::setLayHook({});
  builder::detail::setStageHook({});

  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->added, 1);
  ASSERT_TRUE(undeleted.has_value());
  EXPECT_FALSE(*undeleted) << "the undelete says it brought the app back";
  if (!*undeleted) {
    EXPECT_EQ(undeleted->error().message(), mine() + "/notes is there already");
  }
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>backed up</p>");
  auto still = builder::trash(*desk);
  ASSERT_EQ(still.size(), 1u) << "the deleted copy is gone from the trash";
  EXPECT_EQ(still[0].at, deleted[0].at);
}

// A build of an app writes into its folder for minutes: a restore that laid
// the app down meanwhile would take the agent's later writes into it. The
// restore is refused with the app named, before anything changes when the
// build runs as it starts, else where that app is laid down (a build may
// start between two apps of the backup, when the restore lets go of the
// desk's lock); a restore that keeps the app (skip) goes through.
TEST_F(BackupDesk, ARestoreRefusesAnAppBeingBuiltWhereverTheBuildBegins) {
  auto entry = [](const std::string& id, const std::string& name) {
    json files = {{"plugin.json", base::toJSON(json{{"name", name}})}, {"index.html", "<p>backed up</p>"}};
    return json{{"id", id}, {"files", files}};
  };
  json backup = {{"corvane_backup", 1},
                 {"made", "2026-01-01T00:00:00Z"},
                 {"apps", {entry("alpha", "Alpha"), entry("notes", "Notes")}},
                 {"docs", json::object()}};
  auto builds = std::make_shared<fakes::SlotBuilder>();
  desk->SetBuilder(builds);
  enum class From { start, alphaLaid };
  struct Case {
    const char* name;
    std::string slot;
    From from;
    bool replace;
    std::string error;  // empty: restored
    std::string alpha;  // alpha's page after
  } cases[] = {
      {"its build runs", "desk-app:notes", From::start, true,
       "notes: Notes is being built right now: try when that finishes", "<p>alpha</p>"},
      {"its own agent runs", "app:notes", From::start, true,
       "notes: Notes is being built right now: try when that finishes", "<p>alpha</p>"},
      {"its build begins after the look", "desk-app:notes", From::alphaLaid, true,
       "notes: Notes is being built right now: try when that finishes", "<p>backed up</p>"},
      {"kept as it is", "desk-app:notes", From::start, false, "", "<p>alpha</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshAlphaAndNotes(*builds);
    if (c.from == From::start) builds->hold(c.slot);
    detail::setLayHook([&](std::string_view at) {
      if (at == "swapped" && c.from == From::alphaLaid) builds->hold(c.slot);
    });
    auto n = restoreBackup(*desk, backup, c.replace);
    detail::setLayHook({});
    if (c.error.empty()) {
      EXPECT_TRUE(n.has_value()) << n.error().message();
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(), c.error);
    }
    EXPECT_EQ(readAll(mine() + "/alpha/index.html"), c.alpha);
    EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>notes</p>");
  }
  desk->SetBuilder(nullptr);
}

// The process id the app's Python answers with, started when not running.
int pythonPid(apphost::Desk& d, const std::string& id) {
  auto app = apphost::app(d.dirs(), id);
  EXPECT_TRUE(app.has_value()) << app.error().message();
  if (!app) return -1;
  auto answer = d.py().call(*app, "pid", json::object());
  EXPECT_TRUE(answer.has_value()) << answer.error().message();
  return answer ? json::parse(*answer).value("result", -1) : -1;
}

// A restore refused for an app (being built, or its copy not laid down)
// leaves that app's Python running its code, which stays; only a restore
// that replaces the app starts it afresh.
TEST_F(BackupDesk, OnlyARestoreThatReplacesAnAppStopsItsPython) {
  const std::string pyManifest = base::toJSON(json{{"name", "Notes"}, {"permissions", {"python"}}});
  const std::string mainPy = "import os\n\ndef pid():\n    return os.getpid()\n";
  auto backupWith = [&](const json& notesData) {
    json alpha = {{"id", "alpha"},
                  {"files", {{"plugin.json", base::toJSON(json{{"name", "Alpha"}})}, {"index.html", "<p>a</p>"}}}};
    json notes = {{"id", "notes"},
                  {"files", {{"plugin.json", pyManifest}, {"main.py", mainPy}, {"index.html", "<p>backed up</p>"}}}};
    if (!notesData.is_null()) notes["data"] = notesData;
    return json{{"corvane_backup", 1},
                {"made", "2026-01-01T00:00:00Z"},
                {"apps", {alpha, notes}},
                {"docs", json::object()}};
  };
  auto builds = std::make_shared<fakes::SlotBuilder>();
  desk->SetBuilder(builds);
  struct Case {
    const char* name;
    json data;         // the backed-up copy's data
    bool builtAfterAlpha;  // a build of notes begins once alpha is laid down
    std::string error;  // empty: restored
  } cases[] = {
      {"its build begins after the look", json(), true,
       "notes: Notes is being built right now: try when that finishes"},
      {"its copy is damaged", json{{"py", {{"d.bin", {{"b64", "!!"}}}}}}, false,
       "notes: the copy in Drive is damaged: notes/d.bin"},
      {"replaced", json(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshAlphaAndNotes(*builds);
    writeAll(mine() + "/notes/plugin.json", pyManifest);
    writeAll(mine() + "/notes/main.py", mainPy);
    const int before = pythonPid(*desk, "notes");
    ASSERT_GT(before, 0);
    detail::setLayHook([&](std::string_view at) {
      if (at == "swapped" && c.builtAfterAlpha) builds->hold("desk-app:notes");
    });
    auto n = restoreBackup(*desk, backupWith(c.data), true);
    detail::setLayHook({});
    builds->hold("");
    if (c.error.empty()) {
      EXPECT_TRUE(n.has_value()) << n.error().message();
      EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>backed up</p>");
      EXPECT_NE(pythonPid(*desk, "notes"), before);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(), c.error);
      EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>notes</p>");
      EXPECT_EQ(pythonPid(*desk, "notes"), before);
    }
    desk->py().closeApp("notes");
  }
  desk->SetBuilder(nullptr);
}

// A restore whose answer is lost with its page (a reload mid-restore):
// while it waits for another lay-down and while it runs, any page sees a
// restore running; once it ended, the page that sent its key finds what
// the answer said, a refusal too, and no other key finds it. Sent again
// with its key, it is answered with that and restores nothing more.
TEST_F(BackupDesk, ARestoreIsSeenRunningAndItsAnswerIsKeptByItsKey) {
  // The restores are kept for the program's run: keys of this test's own.
  const std::string k1 = "k1-" + base::randURL(8), k2 = "k2-" + base::randURL(8);
  auto op = [&](auto fn, const json& body) {
    base::Response w = fn(*desk, base::Request{}, body);
    EXPECT_EQ(w.status, 200) << w.body;
    return json::parse(w.body);
  };
  auto state = [&](const std::string& key) {
    json s = op(restoreStateOp, {{"key", key}});
    EXPECT_FALSE(s.value("run", "").empty()) << s.dump();
    s.erase("run");
    return s;
  };
  json backup = notesBackup();
  EXPECT_EQ(state(""), (json{{"ok", true}, {"running", false}, {"ended", nullptr}}));

  json answered;
  std::unique_lock other(layDownLock());
  std::thread restoring([&] { answered = op(restoreBackupOp, {{"backup", backup}, {"replace", false}, {"key", k1}}); });
  EXPECT_TRUE(tessary::testing::waitUntil([&] { return state("")["running"] == true; }));
  EXPECT_EQ(state(k1), (json{{"ok", true}, {"running", true}, {"ended", nullptr}}));
  other.unlock();
  restoring.join();
  EXPECT_EQ(answered, (json{{"ok", true}, {"added", 1}, {"replaced", 0}, {"skipped", 0}}));
  EXPECT_EQ(state(k1), (json{{"ok", true}, {"running", false}, {"ended", answered}}));
  EXPECT_EQ(state("")["ended"], nullptr);

  json refused = op(restoreBackupOp, {{"backup", {{"corvane_backup", 2}}}, {"key", k2}});
  EXPECT_EQ(refused, (json{{"ok", false}, {"error", "not a Tessary backup"}}));
  EXPECT_EQ(state(k2)["ended"], refused);
  EXPECT_EQ(state(k1)["ended"], answered);

  // Sent again after its answer was lost: the first's answer, the app as
  // the first left it.
  writeAll(mine() + "/notes/index.html", "changed since");
  EXPECT_EQ(op(restoreBackupOp, {{"backup", backup}, {"replace", true}, {"key", k1}}), answered);
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "changed since");

  base::Response tooLong = restoreStateOp(*desk, base::Request{}, {{"key", std::string(101, 'k')}});
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, R"({"error":"the key is too long","ok":false})");
}

// A restore sent again with its key while the first still runs (the
// connection cut before any answer, the ask sent once more): the repeat
// waits for the first and is given its answer, whatever it asks, and lays
// nothing down a second time.
TEST_F(BackupDesk, ARestoreSentAgainWhileTheFirstRunsGetsTheFirstsAnswer) {
  const std::string key = "again-" + base::randURL(8);
  json backup = notesBackup();
  std::mutex mu;
  std::condition_variable cv;
  int underway = 0, lookedUp = 0;
  detail::setLayHook([&](std::string_view at) {
    std::lock_guard lock(mu);
    if (at == "underway") ++underway;
    if (at == "looked") ++lookedUp;
    cv.notify_all();
  });
  auto restore = [&](bool replace) {
    base::Response w = restoreBackupOp(*desk, base::Request{}, {{"backup", backup}, {"replace", replace}, {"key", key}});
    return json::parse(w.body);
  };
  json first, again;
  std::unique_lock other(layDownLock());
  std::thread one([&] { first = restore(false); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return underway == 1; }));
  }
  std::thread two([&] { again = restore(true); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return underway == 2; }));
  }
  other.unlock();
  one.join();
  two.join();
  detail::setLayHook({});

  EXPECT_EQ(first, (json{{"ok", true}, {"added", 1}, {"replaced", 0}, {"skipped", 0}}));
  EXPECT_EQ(again, first);
  EXPECT_EQ(lookedUp, 1);
  EXPECT_EQ(json::parse(restoreStateOp(*desk, base::Request{}, {{"key", key}}).body)["running"], false);
}

// The page lost its ask before the program began it (cut on the way, or
// still on the way as the page looked): the look says it never began, and
// the ask that arrives after that look restores nothing, so the page's
// "nothing was restored" stays true and a retry is safe.
TEST_F(BackupDesk, ARestoreThePageGaveUpOnNeverBegins) {
  const std::string lateKey = "late-" + base::randURL(8), retryKey = "retry-" + base::randURL(8);
  json backup = notesBackup();
  const json never = {
      {"ok", false}, {"error", "the restore never reached Tessary, so nothing was restored"}, {"began", false}};
  base::Response look = restoreStateOp(*desk, base::Request{}, {{"key", lateKey}});
  json seen = json::parse(look.body);
  EXPECT_EQ(seen["ended"], never);
  EXPECT_EQ(seen["running"], false);
  base::Response late = restoreBackupOp(*desk, base::Request{}, {{"backup", backup}, {"replace", false}, {"key", lateKey}});
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(json::parse(late.body), never);
  EXPECT_FALSE(fs::exists(mine() + "/notes"));
  // The same look again finds the same, from the same run of the program.
  EXPECT_EQ(json::parse(restoreStateOp(*desk, base::Request{}, {{"key", lateKey}}).body)["ended"], never);
  EXPECT_EQ(json::parse(restoreStateOp(*desk, base::Request{}, {{"key", lateKey}}).body)["run"], seen["run"]);
  // A retry with a key of its own restores.
  base::Response again = restoreBackupOp(*desk, base::Request{}, {{"backup", backup}, {"replace", false}, {"key", retryKey}});
  EXPECT_EQ(json::parse(again.body), (json{{"ok", true}, {"added", 1}, {"replaced", 0}, {"skipped", 0}}));
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>backed up</p>");
}

TEST_F(BackupDesk, TakeKeysReadsWhatItCanAndPassesOverTheRest) {
  std::string priv = newScalar();
  // "INBOX:a" is in capitals on purpose, since record names are matched in any case. The key has
  // "d" alone, which is enough because the stored form is the bare scalar.
  auto docsWith = [&](const std::string& relay) {
    return json{{"INBOX:a", {{"iid", "i"}, {"relay", relay}, {"privJwk", {{"d", priv}}}, {"lastSeq", 3}}},
                {"me:a", {{"privJwk", {{"d", "sender-d"}}}}},
                {"inbox:a:items", {{{"seq", 1}, {"data", {{"q", "yes"}}}}}}};
  };
  takeKeys("a", docsWith("https://relay.here//"));
  auto owner = phone::ownedInbox("a");
  ASSERT_TRUE(owner.has_value());
  // Both slashes at the end of the relay address are taken off.
  EXPECT_EQ(owner->relay, "https://relay.here");
  EXPECT_EQ(owner->lastSeq, 3);
  // The sender's key is written as given, while the inbox key must be a P-256 scalar to be taken.
  EXPECT_EQ(json::parse(readAll(phone::inboxDir("a") + "/me.json")), json({{"priv", "sender-d"}}));
  EXPECT_EQ(phone::replyItems("a")[0]["data"]["q"], "yes");

  // An inbox key that is no P-256 key, and items that are not a list,
  // leave what is there.
  takeKeys("a", {{"inbox:a", {{"iid", "other"}, {"privJwk", {{"d", "broken"}}}}}, {"inbox:a:items", "x"}});
  // The inbox record is taken whole or not at all: with a broken key its new id "other" is not
  // used either.
  EXPECT_EQ(phone::ownedInbox("a")->iid, "i");
  // The text "x" is not a list, so the one reply from the first call is still there.
  EXPECT_EQ(phone::replyItems("a").size(), 1u);
}

}  // namespace
}  // namespace tessary::repair
