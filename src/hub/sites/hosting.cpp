/*
 * Puts an app's pages online from one of the person's machines, as a deployment whose "site"
 * service is a small Python web server. The desk route and the builder's tool each turn their
 * input into one HostAsk for hostSite, which settles the port, registers the record, deploys it
 * and then brings the view's data on the machine in line. The order matters: the port is chosen
 * under a per-machine lock that is let go once the record is registered, and the view's files are
 * pushed or taken away after the deploy. State lives in the deployment records; this code itself
 * holds just the locks and one hook slot.
 */
#include "hub/sites/hosting.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/sys/embedded.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/builder/router.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/deployments.h"
#include "hub/services/ship.h"
#include "hub/sites/view.h"

namespace tessary::sites {
namespace {

using base::json;
using base::ordered_json;
using namespace std::chrono_literals;

constexpr size_t kSiteBody = 10'000;
// One budget for a whole hosting run: port probes, deploy and the push of the view's data share
// it.
constexpr auto kHostLimit = 180s;
constexpr size_t kMostParts = 12;
// Relative to the deployment's folder. It is also the mark by which isWebsite knows a site, and
// siteRun spells the same path out, so the two must change together.
constexpr std::string_view kSiteServer = ".tessary/site.py";
constexpr std::string_view kThisComputer =
    "a website goes on one of your servers (Settings → Machines): this computer's Tessary cannot keep one running";
constexpr std::string_view kNewNote = "A website: Tessary's small web server serves this app's pages.";

// One port choice at a time on a machine, held until the site's record
// names its port: two sites put online at once would otherwise both find
// the same port free (neither runs yet) and share it.
std::mutex& portChoiceLock(const std::string& machine) {
  // The guard covers the table alone and is let go on return, so waiting for one machine's port
  // choice does not hold up another's. Entries are never removed, which keeps the returned
  // reference valid.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard hold(guard);
  auto& mu = locks[machine];
  if (!mu) mu = std::make_unique<std::mutex>();
  return *mu;
}

base::HookSlot<SiteSpaceOp>& spaceOpSlot() {
  static base::HookSlot<SiteSpaceOp> slot;
  return slot;
}

// Port 8401 gives "python3 .tessary/site.py 8401"; the port is part of the command, so a changed
// port needs a new service line.
std::string siteRun(int64_t port) { return base::format("python3 .tessary/site.py %d", port); }

bool thisComputer(const std::string& machine) {
  return machine.empty() || base::equalFoldASCII(machine, "this computer");
}

// A missing key and a value that is not a string both read as "", so callers cannot tell them
// apart.
std::string textOf(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

base::Response answer(int status, const ordered_json& body) {
  base::Response w;
  base::writeJSONTo(w, status, body);
  return w;
}

base::Response failAnswer(int status, const std::string& message) {
  ordered_json out;
  out["ok"] = false;
  out["error"] = message;
  return answer(status, out);
}

// What the probe found for one port.
enum class PortIs { free, busy, own };

// The range is checked before anything runs on the machine. Without ownDir the answer is free or
// busy, never own.
base::Result<PortIs> probePort(const core::Cancel& cancel, const core::target& target, int64_t port,
                               const std::string& ownDir = "") {
  if (port < 1024 || port > 65535) return base::fail("a port between 1024 and 65535");
  auto run = target.sh(cancel, detail::portProbeScript(port, ownDir), {});
  if (!run.ok())
    return base::fail(base::errorf("that machine did not answer: %v %s", run.status.error().message(),
                                   base::lastLines(run.output, 2)));
  if (run.output.find("NOPY") != std::string::npos)
    return base::fail(
        "that machine has no python3, which serves the website: install Python 3 there, or pick another machine");
  // FREE is looked for before OWN: a server that has just stopped can leave a note still fresh
  // enough to print OWN, yet its port is free. Output with none of the words counts as busy, so an
  // unclear answer never hands out a port.
  if (run.output.find("FREE") != std::string::npos) return PortIs::free;
  if (!ownDir.empty() && run.output.find("OWN") != std::string::npos) return PortIs::own;
  return PortIs::busy;
}

// Gives the stored view whether it is on or off, so its settings can be carried over; viewOn is
// the test for one that is on.
std::optional<siteView> viewOf(const std::optional<deployRecord>& r) {
  if (!r || !r->view) return std::nullopt;
  return r->view;
}

bool viewOn(const std::optional<deployRecord>& r) { return r && r->view && r->view->on; }

// The site's server reads its view only when it starts: once the view's
// files are gone it starts again, to serve plain files.
void takeViewOff(const core::Cancel& cancel, const deployRecord& r) {
  // Failures here are logged and not returned: the site itself is deployed by then, and hostSite
  // still reports it online.
  if (auto dropped = dropSiteView(cancel, r); !dropped) {
    base::Logf("desk: %s: %v", r.id, dropped.error().message());
    return;
  }
  auto target = services::targetOf(r);
  auto run = target->sh(cancel,
                        "cd " + services::shellDir(r.dir) + " && sh .tessary/svc.sh restart site >/dev/null 2>&1; echo DONE",
                        {});
  if (!run.ok() || run.output.find("DONE") == std::string::npos)
    base::Logf("desk: %s: the website did not start again without its view: %v", r.id,
               base::lastLines(run.output, 2));
}

// Whether the machine still holds a view's files that an earlier turn-off
// could not take away: its settings file there means data/ there is the
// view's copy, not the site's own.
bool viewLeftThere(const core::Cancel& cancel, const deployRecord& r) {
  // The closing "true" makes a missing file or folder end as a normal run without HAD. A machine
  // that does not answer counts as nothing left.
  auto run = services::targetOf(r)->sh(
      cancel, "cd " + services::shellDir(r.dir) + " 2>/dev/null && [ -f .tessary/view.json ] && echo HAD; true", {});
  return run.ok() && run.output.find("HAD") != std::string::npos;
}

// Puts back, key by key, what hosting changed in the stored record (`ours`,
// as it stored it) to what it was (`was`); a key that someone changed
// since (a publish, the settings, the alerts) keeps their value. A record
// that hosting made goes.
base::Status undoHosting(const deployRecord& ours, const std::optional<deployRecord>& was) {
  // No earlier record means hosting made this one, and saving nullopt under its id removes it.
  if (!was) return services::saveDeployment(ours.id, std::nullopt);
  // Going through text gives all the records the same plain json type, so they can be compared key
  // by key.
  const json mine = json::parse(machines::deployJSON(ours).dump());
  const json before = json::parse(machines::deployJSON(*was).dump());
  // The comparison runs inside the update, against the record as stored at that moment, so an edit
  // made during the deploy is seen.
  return services::updateDeployment(ours.id, [&](deployRecord& now) -> base::Status {
    json out = json::parse(machines::deployJSON(now).dump());
    const json none;
    // An absent key reads as null, so absent and null count as equal.
    auto at = [&](const json& o, const std::string& k) -> const json& {
      auto it = o.find(k);
      return it != o.end() ? *it : none;
    };
    std::set<std::string> keys;
    for (const auto& [k, _] : mine.items()) keys.insert(k);
    for (const auto& [k, _] : before.items()) keys.insert(k);
    for (const auto& k : keys) {
      // Skips keys that hosting did not change and keys that no longer hold what hosting stored.
      // If hosting moved the port from 8401 to 8405, a stored 8405 goes back to 8401, while a
      // stored 8410 is someone's later choice and stays.
      if (at(mine, k) == at(before, k) || at(out, k) != at(mine, k)) continue;
      if (before.contains(k)) out[k] = before[k];
      else out.erase(k);
    }
    now = TRY(machines::deployFromJSON(out));
    return {};
  });
}

}  // namespace

// Goes by the command and not the service's name: a service called "site" that runs something else
// does not make a website.
bool isWebsite(const deployRecord& r) {
  for (const auto& s : r.services)
    if (s.run.find(kSiteServer) != std::string::npos) return true;
  return false;
}

// Empty for a deployment that is no website. Mode 0644 is enough for the server because python3 is
// given the file to run.
std::vector<base::PackEntry> siteFiles(const deployRecord& r) {
  std::vector<base::PackEntry> out;
  if (!isWebsite(r)) return out;
  auto server = base::embeddedFile("assets/sites/site.py");
  out.push_back({std::string(kSiteServer), server ? std::string(*server) : std::string(), 0644});
  for (auto& f : siteViewFiles(r)) out.push_back(std::move(f));
  return out;
}

// The first match in the store's order; the machine's name must match exactly, case included.
std::optional<deployRecord> siteOf(const std::string& appID, const std::string& machine) {
  for (auto& r : services::listDeployments())
    if (r.app == appID && r.machine == machine && isWebsite(r)) return r;
  return std::nullopt;
}

json siteMachines() {
  json out = json::array();
  for (const auto& [name, _] : machines::computerRecord().machines) out.push_back({{"id", name}, {"label", name}});
  return out;
}

// Both "ostrel.x" and "corvane.x" are listed as "ostrel.x". A kit name counts only when called:
// "kit.table(" gives "kit.table", while a plain "kit.js" gives nothing. The set removes repeats
// and sorts the list.
std::vector<std::string> siteTessaryParts(const apphost::App& app) {
  static const RE2 re(R"(\b(ostrel|corvane)\.([a-zA-Z]+)|\bkit\.([a-zA-Z]+)\()");
  std::set<std::string> names;
  for (const auto& path : apphost::listFiles(app)) {
    if (!base::endsWith(path, ".html") && !base::endsWith(path, ".js")) continue;
    auto text = base::readFile(app.dir + "/" + path);
    if (!text) continue;
    // The piece points into text and moves past each match, so the loop ends when no match is
    // left. Groups that took no part in a match come back empty, which tells the two forms apart.
    re2::StringPiece in(*text);
    std::string bridge, word, kit;
    while (RE2::FindAndConsume(&in, re, &bridge, &word, &kit)) {
      if (!kit.empty()) names.insert("kit." + kit);
      else if (!word.empty()) names.insert("ostrel." + word);
    }
    // Looked at after each whole file, so the list can be longer than kMostParts; it bounds the
    // reading, not the result.
    if (names.size() > kMostParts) break;
  }
  if (app.kit == 1) names.insert("the Kit's look");
  return {names.begin(), names.end()};
}

// Entries that are not strings are skipped, and a "viewer_calls" that is no array gives an empty
// list.
std::vector<std::string> viewerCallsOf(const apphost::App& app) {
  std::vector<std::string> out;
  json manifest = appManifest(app);
  if (auto it = manifest.find("viewer_calls"); it != manifest.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

// Port 0 means "choose one". A port given by number is the sole candidate and is never swapped for
// another: it is free or the call fails.
base::Result<int64_t> sitePort(const core::Cancel& cancel, const core::target& target, const std::string& machine,
                               int64_t port) {
  std::set<int64_t> inUse;
  // The records are asked as well as the machine because a stopped deployment's port would look
  // free to a probe.
  for (const auto& r : services::listDeployments())
    if (r.machine == machine && r.port > 0) inUse.insert(r.port);
  std::vector<int64_t> candidates;
  if (port != 0) {
    candidates.push_back(port);
  } else {
    // Each candidate can cost a run on the machine, hence the cap on how many are tried. With 8401
    // and 8402 in the records, probing starts at 8403.
    for (int64_t p = kFirstSitePort; p <= kLastSitePort && candidates.size() < kPortCandidates; ++p)
      if (!inUse.contains(p)) candidates.push_back(p);
  }
  for (int64_t c : candidates) {
    // A machine that does not answer, or has no python3, ends the search at once; the other ports
    // would fail the same way.
    PortIs is = TRY(probePort(cancel, target, c));
    if (is == PortIs::free) return c;
    if (port != 0) return base::fail(base::errorf("port %d is in use on that machine: pick another", port));
  }
  return base::fail("no free port between 8401 and 8499 on that machine: give one");
}

// Refusals that need no machine come first. A failure after registration leaves the record in
// place with the result noted, except when a deploy that is not the person's needs their yes: then
// the record is put back. The returned record is read from the store at the end.
base::Result<deployRecord> hostSite(apphost::Desk& desk, const core::Cancel& cancel, const HostAsk& ask) {
  auto app = TRY(apphost::app(desk.dirs(), ask.app));
  if (!app.own) return base::fail("only your own apps can be put online; make your copy first");
  std::string machine(base::trimSpace(ask.machine));
  if (thisComputer(machine)) return base::fail(std::string(kThisComputer));
  if (ask.by != "person") {
    if (auto mark = machines::prodMarked(machine); !mark.empty())
      return base::fail(base::errorf(
          "%s is marked production in Tessary (Settings → Machines), so %s there is the person's to do on "
          "Tessary's page (the Services page or the card on the drawing), where Tessary asks them first. Tell "
          "them what to press and why.",
          mark, "putting a site online"));
  }
  if (!machines::computerRecord().machines.contains(machine))
    return base::fail(base::errorf("%s is not one of the machines shared with Tessary (Settings → Machines)", machine));

  // The existing site is looked up under this lock too, so of two calls for the same app the
  // second sees the record the first registered.
  std::unique_lock choosing(portChoiceLock(machine));
  std::optional<deployRecord> existing = siteOf(app.id, machine);
  deployRecord record;
  if (existing) {
    // Starting from the stored record keeps what hosting does not set, such as the public part and
    // the note.
    record = *existing;
    // The app's pages as they are now: the list a deploy stored would leave
    // out every page added since.
    record.files.clear();
  } else {
    record.app = app.id;
    record.machine = machine;
    record.dir = "~/sites/" + base::slugOf(app.id);
    record.note = std::string(kNewNote);
    record.added = base::nowMs();
  }

  core::sshTarget target(record.machine, record.via);
  int64_t port = 0;
  // Asking for the port the site already has skips the probe, since its own server would make it
  // look busy. With no port asked, the old one stays if it is free or held by the site itself; if
  // something else holds it, sitePort picks another and passes over the old one, which is still in
  // the records. A different port asked for goes straight to sitePort.
  if (existing && existing->port > 0 && (ask.port == 0 || ask.port == existing->port)) {
    if (ask.port == existing->port) {
      port = ask.port;
    } else {
      // Its own running server holds the port: the site stays where its
      // public part points.
      PortIs is = TRY(probePort(cancel, target, existing->port, existing->dir));
      if (is != PortIs::busy) port = existing->port;
    }
  }
  if (port == 0) port = TRY(sitePort(cancel, target, machine, ask.port));

  record.port = port;
  // A loopback address, so it opens on the machine itself; an address for others is in the
  // record's public part.
  record.url = base::format("http://127.0.0.1:%d/", port);
  // The "site" service is written anew because its command holds the port; the old one is dropped
  // and the app's other services keep their order after it.
  std::vector<machines::svcSpec> services = {{"site", siteRun(port)}};
  for (const auto& s : record.services)
    if (s.name != "site") services.push_back(s);
  record.services = std::move(services);

  bool wasOn = viewOn(existing);
  // An ask that says nothing about the view keeps it as it was; a new site then starts without
  // one.
  bool on = ask.view ? *ask.view : wasOn;
  if (on) record.view = TRY(viewFor(desk, app, viewOf(existing), ask.password));
  else record.view.reset();

  auto registered = TRY(services::registerDeployment(desk, ask.by, record));
  // The stored record now names the port, so other choices on this machine will pass over it.
  // Holding the lock through the deploy would make them wait for nothing.
  choosing.unlock();
  // The registered record can still carry a view although the one handed in had none, so it is
  // cleared in the store before the deploy. Copying r back keeps registered equal to what is
  // stored, which the deploy uses and undoHosting later compares against.
  if (!on && registered.view) {
    TRY(services::updateDeployment(registered.id, [&](deployRecord& r) -> base::Status {
      r.view.reset();
      registered = r;
      return {};
    }));
  }

  bool person = ask.by == "person";
  auto outcome = services::deployAs(desk, cancel, person, ask.by, registered);
  if (!outcome.error) {
    const base::Error& err = outcome.error.error();
    // registered is what hosting stored and existing what was there before. The deploy's error is
    // the one returned, whatever becomes of the undo, and no result is noted.
    if (!person && services::needsYes(err)) {
      // The person decides on files changed there: the site stays as it was.
      (void)undoHosting(registered, existing);
      return base::fail(err);
    }
    services::noteResult(registered.id, "deploy", outcome.error, "");
    return base::fail(err);
  }
  // Sets the status on the record as stored now, so other changes made while the deploy ran are
  // not overwritten by the older copy held here.
  TRY(services::updateDeployment(registered.id, [&](deployRecord& r) -> base::Status {
    r.status = outcome.status;
    return {};
  }));

  auto stored = TRY(services::getDeployment(registered.id));
  // The view's data goes up after the deploy, and a failed push is noted as a failed deploy. With
  // the view off, the machine is asked about leftovers only if the view was not on before;
  // otherwise its files are taken off without asking.
  if (on) {
    if (auto pushed = pushSiteData(desk, cancel, stored); !pushed) {
      services::noteResult(stored.id, "deploy", pushed, "");
      return base::fail(pushed.error());
    }
  } else if (wasOn || viewLeftThere(cancel, stored)) {
    takeViewOff(cancel, stored);
  }
  services::noteResult(stored.id, "deploy", {}, outcome.status.warning);
  // Read again after the result is noted, so the caller gets the record as it now stands.
  auto done = TRY(services::getDeployment(stored.id));
  base::Logf("desk: %s is online on %s port %d", app.id, detail::placeOf(done), done.port);
  return done;
}

ordered_json deskRecord(const deployRecord& r) { return machines::shownDeployJSON(r); }

// An unreadable body gets status 400; later failures come back as 200 with ok false and the
// message in "error".
base::Response siteAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kSiteBody, body); !read) return failAnswer(400, read.error().message());
  if (!body.is_object()) return failAnswer(400, "the body is not a JSON object");
  SiteSpaceAsk spaceAsk{textOf(body, "op"),        textOf(body, "id"),   textOf(body, "name"),
                        textOf(body, "structure"), textOf(body, "look"), textOf(body, "key")};
  // The space hook sees the request before the app is looked up, because the id need not be an
  // app's. When it returns nothing, the request goes on as one about an app.
  if (const auto& spaceOp = spaceOpSlot().get()) {
    if (auto got = spaceOp(desk, spaceAsk)) {
      base::Response w;
      base::writeJSONTo(w, 200, *got);
      return w;
    }
  }
  auto app = apphost::app(desk.dirs(), spaceAsk.id);
  if (!app) return failAnswer(200, app.error().message());

  if (spaceAsk.op == "host") {
    HostAsk ask;
    ask.app = app->id;
    ask.machine = textOf(body, "machine");
    // This route speaks for the person, so hostSite does not refuse a machine marked production.
    ask.by = "person";
    if (const json* p = builder::bodyKey(body, "port"); p && p->is_number()) ask.port = p->get<int64_t>();
    if (const json* v = builder::bodyKey(body, "view"); v && v->is_boolean()) ask.view = v->get<bool>();
    if (const json* pw = builder::bodyKey(body, "password"); pw && pw->is_string()) ask.password = pw->get<std::string>();
    // The run stops when the time is up or when the caller has gone.
    base::LimitedStop limit(r.gone, std::chrono::duration_cast<std::chrono::milliseconds>(kHostLimit));
    auto hosted = hostSite(desk, core::Cancel(limit.token(), kHostLimit), ask);
    if (!hosted) return failAnswer(200, hosted.error().message());
    ordered_json out;
    out["ok"] = true;
    out["deployment"] = deskRecord(*hosted);
    return answer(200, out);
  }
  if (spaceAsk.op == "check") {
    ordered_json out;
    out["ok"] = true;
    out["machines"] = siteMachines();
    auto parts = siteTessaryParts(*app);
    // An empty list is written as null, not as [], here and for viewer_calls.
    out["tessary_parts"] = parts.empty() ? ordered_json(nullptr) : ordered_json(parts);
    auto calls = viewerCallsOf(*app);
    out["viewer_calls"] = calls.empty() ? ordered_json(nullptr) : ordered_json(calls);
    out["python"] = app->python.has_value() && !app->python->empty();
    ordered_json sites = ordered_json::array();
    for (const auto& d : services::listDeployments())
      if (d.app == app->id && isWebsite(d)) sites.push_back(deskRecord(d));
    out["sites"] = std::move(sites);
    out["own"] = app->own;
    out["windows"] = true;
    return answer(200, out);
  }
  return failAnswer(200, "op is check or host");
}

// Runs as "builder", so a machine marked production is refused, and a deploy that needs the
// person's yes is undone and reported as not online.
json siteToolRun(apphost::Desk& desk, const std::string& appID, const json& input) {
  std::string machine;
  int64_t port = 0;
  std::optional<bool> view;
  if (auto it = input.find("machine"); it != input.end() && it->is_string()) machine = it->get<std::string>();
  if (auto it = input.find("port"); it != input.end() && it->is_number()) port = static_cast<int64_t>(it->get<double>());
  if (auto it = input.find("view"); it != input.end() && it->is_boolean()) view = it->get<bool>();
  machine = std::string(base::trimSpace(machine));
  std::string hostOn = thisComputer(machine) ? "" : machine;
  auto app = apphost::app(desk.dirs(), appID);
  // Only a new site gets a default: view on when its pages use Tessary parts, off when they are
  // plain files. For a site already there the choice stays unset, and hostSite keeps its view as
  // it was.
  if (!view && app && !siteOf(appID, hostOn)) view = !siteTessaryParts(*app).empty();

  // Filled by position, so it depends on the order of HostAsk's fields. The password is left
  // unset: the tool takes none.
  HostAsk ask{appID, machine, port, "builder", view, std::nullopt};
  // There is no caller's connection to watch here, so the time limit is what stops the run.
  base::LimitedStop limit(std::stop_token(), std::chrono::duration_cast<std::chrono::milliseconds>(kHostLimit));
  auto hosted = hostSite(desk, core::Cancel(limit.token(), kHostLimit), ask);
  if (!hosted) return {{"ok", false}, {"text", "not online: " + hosted.error().message()}};
  const deployRecord& r = *hosted;
  std::string text = "Online on " + (r.machine.empty() ? std::string("this computer") : r.machine) + " at " + r.url +
                     " (folder " + r.dir + " there), kept running by Tessary.";
  if (r.public_ && !r.public_->url.empty()) {
    text += " Its public address: " + r.public_->url + ".";
  } else {
    text += " For an address anyone can open, the person presses Publish publicly in the app's Put online… (it "
            "needs their email once).";
  }
  if (r.view && r.view->on) {
    text += " View only: visitors use the whole app with a copy of its data (updated a few seconds after it changes "
            "here); nothing they change is kept.";
    if (!r.view->calls.empty()) text += " Backend functions open to visitors: " + base::join(r.view->calls, ", ") + ".";
  } else if (app) {
    auto parts = siteTessaryParts(*app);
    if (!parts.empty())
      text += " Served as files, so not for visitors: " + base::join(parts, ", ") +
              ". view: true would give them the whole app, view only.";
  }
  return {{"ok", true}, {"text", text}};
}

void setSiteSpaceOp(SiteSpaceOp op) { spaceOpSlot().set(std::move(op)); }

namespace detail {

// The script answers by printed words, and without python3 it stops after NOPY. The Python code
// sits inside shell single quotes and so uses double quotes alone. SO_REUSEADDR lets a port with
// just-closed connections count as free, while one that is being listened on still fails to bind.
std::string portProbeScript(int64_t port, const std::string& ownDir) {
  std::string p = std::to_string(port);
  std::string script =
      "command -v python3 >/dev/null 2>&1 || { echo NOPY; exit 0; }\n"
      "python3 -c 'import socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "try:\n"
      "    s.bind((\"127.0.0.1\", int(sys.argv[1])))\n"
      "    print(\"FREE\")\n"
      "except OSError:\n"
      "    print(\"BUSY\")' " + p + "\n";
  // OWN needs a note under 10 seconds old whose text before the first comma ends in " on port "
  // and this port: "x on port 8401, y" matches 8401, but "x on port 84011" does not. A missing
  // folder, a missing file or a malformed note just gives no OWN.
  if (!ownDir.empty()) {
    // The site's own server beats every second with its port in the note.
    script += "cd " + services::shellDir(ownDir) +
              " 2>/dev/null && python3 -c 'import json, sys, time\n"
              "try:\n"
              "    d = json.load(open(\"status/site.json\"))\n"
              "    own = time.time() - float(d[\"t\"]) < 10 and str(d[\"note\"]).split(\",\")[0].endswith(\" on port \" + sys.argv[1])\n"
              "except Exception:\n"
              "    own = False\n"
              "print(\"OWN\" if own else \"\")' " + p + "\n";
  }
  // Ends with success whatever came before, such as a cd into a missing folder, so probePort can
  // take a failed run to mean that the machine did not answer.
  return script + "true\n";
}

}  // namespace detail

}  // namespace tessary::sites
