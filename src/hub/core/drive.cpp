/*
 * Signs in to a Google account, keeps a short-lived access token fresh and works on files in the
 * account's app-data folder. Listing, download, upload and deletion all go through driveAPI, which
 * gets its token from driveAccessToken; that reuses the one in memory or renews it through
 * driveToken with the refresh token in google-drive.json. DriveSignIn writes that file, turns
 * Drive on in drive.json and starts a first pass. DriveSyncNow and DriveRemove exclude each other,
 * and a pass does nothing until setDrivePass has supplied one.
 */
#include "hub/core/drive.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/http_request.h"
#include "base/net/http_server.h"
#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/core/google_settings.h"

namespace tessary::core {

namespace {

using base::json;
using base::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSignInText = "sign in to Google again in Settings";
constexpr auto kGoogleTimeout = 90s;
// 67,108,864 bytes; driveAPI keeps no more than this of one answer.
constexpr size_t kDriveBodyCap = size_t{64} << 20;
constexpr size_t kTokenBodyCap = 1 << 20;
// Used twice: driveAccessToken renews a token with this much life or less, and setAccess never
// stores a shorter life than this.
constexpr int64_t kMarginMs = 60'000;

// Locks nest in one order: passMu, then stateMu, then tokenMu. driveSetState takes tokenMu through
// DriveState while it holds stateMu, so calling it with tokenMu held would deadlock. hookMu is
// held only to copy or replace the pass.
struct Engine {
  std::mutex passMu;
  std::mutex tokenMu;  // access, expiry, signing
  std::string access;
  int64_t expiryMs = 0;
  bool signing = false;
  std::mutex stateMu;  // each read-change-write of drive.json
  std::mutex hookMu;
  DrivePass pass;
  // Read when the wait begins, so a later change does not affect a sign-in already waiting.
  std::chrono::milliseconds signInWait = 300s;
};

Engine& engine() {
  static Engine e;
  return e;
}

// A missing key or a value that is not a number gives 0, so callers cannot tell either from a
// stored 0.
std::int64_t intOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Elements that are not strings are skipped, not refused: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> textsOf(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Keys in ascending order, values form-encoded.
std::string formEncode(std::vector<std::pair<std::string, std::string>> values) {
  // Stable, so values under a repeated key keep the caller's order. For example {b=2, a=1} becomes
  // "a=1&b=2".
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += base::urlEncodeQueryValue(k) + "=" + base::urlEncodeQueryValue(v);
  }
  return out;
}

// Every byte outside the unreserved set as %XX.
std::string pathSegment(std::string_view s) {
  // The high and low half of the byte each pick one digit: '/' is 0x2F, so "a/b" becomes "a%2Fb"
  // and an id cannot add a path level.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index outside the
  // digit table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

base::HttpRequest googleRequest(std::string method, std::string url) {
  base::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = kGoogleTimeout;
  // A redirect is not followed, so the bearer token or form goes to no second address; driveToken
  // and driveAPI report a 3xx as a failure.
  r.redirects = base::RedirectMode::none;
  return r;
}

// Read from disk at each call, so a new sign-in or a removal counts at once. A missing, unreadable
// or malformed file gives the same empty answer as being signed out.
std::string refreshToken() {
  json j;
  if (!base::readJSONFile(driveFileOf("google-drive.json"), j) || !j.is_object()) return "";
  return textOf(j, "refresh_token");
}

// Takes tokenMu itself, so the caller must not hold it. The refresh token on disk stays, and the
// next call can renew from it.
void clearAccess() {
  std::lock_guard lock(engine().tokenMu);
  engine().access.clear();
  engine().expiryMs = 0;
}

// The sign-in's page, the same for a code and for an error.
constexpr const char* kDonePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vellumark Tessary</title></head>"
    "<body style=\"max-width:420px;margin:48px auto 0;padding:0 16px;"
    "font:16px system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;text-align:center\">"
    "<h1>Vellumark Tessary</h1><p>Done. You can close this window and go back to Tessary.</p>"
    "</body></html>";

// One answer from the browser, handed over without blocking.
struct SignInBox {
  // Held by shared_ptr from both the request handler and the waiting sign-in, so it lives until
  // the last of them lets go.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<std::string, std::string>> answer;  // code, error
};

}  // namespace

// Gives "" for a missing property, the same as for one stored empty.
std::string DriveFile::prop(const std::string& key) const {
  auto it = appProperties.find(key);
  return it == appProperties.end() ? "" : it->second;
}

std::string driveFileOf(const std::string& name) { return DataDir() + "/" + name; }

base::Error errDriveSignIn() { return base::Error(kSignInText); }
// The message text is the only mark of this error. Wrapping it with a prefix would stop the match,
// and DriveRemove would then refuse to clean up a signed-out account.
bool isDriveSignIn(const base::Error& e) { return e.message() == kSignInText; }

void setDrivePass(DrivePass pass) {
  std::lock_guard lock(engine().hookMu);
  engine().pass = std::move(pass);
}

// DriveState reads these same keys back, so a key renamed here must be renamed there too.
// "available" and "signing" are written but not read back.
base::ordered_json driveStatusToJSON(const DriveStatus& s) {
  base::ordered_json out;
  out["available"] = s.available;
  out["on"] = s.on;
  out["signing"] = s.signing;
  out["at"] = s.at;
  out["apps"] = s.apps;
  out["added"] = s.added;
  out["bytes"] = s.bytes;
  out["big"] = s.big;
  out["left"] = s.left;
  out["err"] = s.err;
  return out;
}

// Without a readable drive.json the defaults stand, so Drive counts as off. Takes tokenMu at the
// end, so the caller must not hold it.
DriveStatus DriveState() {
  DriveStatus s;
  json j;
  if (base::readJSONFile(driveFileOf("drive.json"), j) && j.is_object()) {
    auto it = j.find("on");
    // Only a JSON true turns Drive on; 1 or "true" counts as off.
    s.on = it != j.end() && it->is_boolean() && it->get<bool>();
    s.at = intOf(j, "at");
    s.apps = intOf(j, "apps");
    s.added = intOf(j, "added");
    s.bytes = intOf(j, "bytes");
    s.big = textsOf(j, "big");
    s.left = textsOf(j, "left");
    s.err = textOf(j, "err");
  }
  // Never trusted from the file.
  s.available = !googleClientID().empty();
  std::lock_guard lock(engine().tokenMu);
  s.signing = engine().signing;
  return s;
}

// Write failures are dropped: the caller is not told, and the next DriveState reads whatever the
// file then holds.
void driveSetState(const std::function<void(DriveStatus&)>& change) {
  std::lock_guard lock(engine().stateMu);
  DriveStatus s = DriveState();
  change(s);
  (void)base::makeDirs(DataDir(), 0755);
  (void)base::writeFileAtomic(driveFileOf("drive.json"), base::toJSON(driveStatusToJSON(s)), 0644);
}

TokenCall driveToken(std::vector<std::pair<std::string, std::string>> form) {
  TokenCall out;
  form.emplace_back("client_id", googleClientID());
  if (std::string secret = googleClientSecret(); !secret.empty()) form.emplace_back("client_secret", secret);
  auto req = googleRequest("POST", googleTokenURL());
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = formEncode(form);
  req.maxBytes = kTokenBodyCap;
  auto got = base::httpRequest(req);
  if (!got) {
    out.status = base::fail(base::format("could not reach Google: %v", got.error().message()));
    return out;
  }
  // Parsed before the status is checked, because a refused call carries its reason in the body:
  // driveAccessToken looks there for "invalid_grant".
  if (auto j = base::parseJSON(got->body); j && j->is_object()) {
    out.answer.access_token = textOf(*j, "access_token");
    out.answer.expires_in = intOf(*j, "expires_in");
    out.answer.refresh_token = textOf(*j, "refresh_token");
    out.answer.scope = textOf(*j, "scope");
    out.answer.error = textOf(*j, "error");
  }
  // A 200 without an access token is a failure too. `status` is left at its default here, which
  // callers read as success.
  if (got->status == 200 && !out.answer.access_token.empty()) return out;
  out.status = base::fail(base::format(
      "google: %s", out.answer.error.empty() ? base::statusLine(got->status) : out.answer.error));
  return out;
}

void setAccess(const std::string& accessToken, int64_t lifetimeSeconds) {
  std::lock_guard lock(engine().tokenMu);
  engine().access = accessToken;
  // With a lifetime of 3600 s the token is reused for 3540 s. With 30 s, or 0 when Google named
  // none, the floor gives 60,000 ms, which is not above the margin, so the next call renews
  // instead of reusing it.
  engine().expiryMs = base::nowMs() + std::max<int64_t>(lifetimeSeconds * 1000, kMarginMs);
}

base::Result<std::string> driveAccessToken() {
  {
    // The lock ends with this block, before the network call. Two threads may therefore both
    // renew; each returns its own token and the later store stays in memory.
    std::lock_guard lock(engine().tokenMu);
    if (!engine().access.empty() && engine().expiryMs - base::nowMs() > kMarginMs) return engine().access;
  }
  std::string refresh = refreshToken();
  if (refresh.empty()) return base::fail(errDriveSignIn());
  auto call = driveToken({{"refresh_token", refresh}, {"grant_type", "refresh_token"}});
  if (call.status) {
    setAccess(call.answer.access_token, call.answer.expires_in);
    return call.answer.access_token;
  }
  // Google no longer accepts the refresh token, so the file goes and later renewals fail at once
  // without a call. Any other failure, such as no network, keeps the file for another try.
  if (call.answer.error == "invalid_grant") {
    ::unlink(driveFileOf("google-drive.json").c_str());
    return base::fail(errDriveSignIn());
  }
  return base::fail(call.status.error());
}

// Gives the answer's body for any status below 300. The token is fetched first, so without a
// usable sign-in no Drive request is sent.
base::Result<std::string> driveAPI(const std::string& method, const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& query,
                                   const std::string& body, const std::string& contentType) {
  std::string token = TRY(driveAccessToken());
  std::string url = googleDriveBase() + path;
  if (!query.empty()) url += "?" + formEncode(query);
  auto req = googleRequest(method, url);
  req.headers = {{"Authorization", "Bearer " + token}};
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  req.body = body;
  // A longer answer is cut, not refused.
  std::string got;
  req.maxBytes = base::kNoLimit;
  req.onBody = [&got](std::string_view chunk) {
    // Cannot wrap below zero: each append takes at most `room` bytes, so `got` never passes the
    // cap. With 10 bytes left, a 4096-byte chunk adds 10 and the false below asks for no more.
    size_t room = kDriveBodyCap - got.size();
    got.append(chunk.substr(0, room));
    return got.size() < kDriveBodyCap;
  };
  auto answer = base::httpRequest(req);
  if (!answer) return base::fail(base::format("could not reach Google Drive: %v", answer.error().message()));
  if (answer->status == 401) {
    // Drops the refused token from memory; otherwise each call until its expiry would send it
    // again. The next call renews from the refresh token.
    clearAccess();
    return base::fail(errDriveSignIn());
  }
  if (answer->status < 300) return got;
  return base::fail(base::format("Google Drive answered %d", answer->status));
}

// Follows nextPageToken until a page comes without one. A failure on any page fails the whole
// list, so a caller such as DriveRemove never takes a partial list for all files.
base::Result<std::vector<DriveFile>> driveList() {
  std::vector<DriveFile> files;
  std::string page;
  do {
    std::vector<std::pair<std::string, std::string>> query = {
        {"spaces", "appDataFolder"},
        {"pageSize", "1000"},
        {"fields", "nextPageToken,files(id,name,size,appProperties)"}};
    if (!page.empty()) query.emplace_back("pageToken", page);
    std::string body = TRY(driveAPI("GET", "/drive/v3/files", query, "", ""));
    // An answer cut at the body cap ends in the middle of the JSON and fails here, so it does not
    // pass as a shorter list.
    auto j = base::parseJSON(body);
    if (!j) return base::fail(j.error());
    if (!j->is_object()) return base::fail("the Drive file list is not a JSON object");
    if (auto list = j->find("files"); list != j->end() && list->is_array()) {
      for (const auto& f : *list) {
        if (!f.is_object()) continue;
        DriveFile df;
        df.id = textOf(f, "id");
        df.name = textOf(f, "name");
        // Kept as text, since Drive sends sizes as JSON strings; a plain number would be read as
        // "".
        df.size = textOf(f, "size");
        if (auto p = f.find("appProperties"); p != f.end() && p->is_object()) {
          for (const auto& [k, v] : p->items()) {
            if (v.is_string()) df.appProperties[k] = v.get<std::string>();
          }
        }
        files.push_back(std::move(df));
      }
    }
    page = textOf(*j, "nextPageToken");
  } while (!page.empty());
  return files;
}

// alt=media asks for the content instead of the file's metadata. Content above kDriveBodyCap comes
// back cut and without an error.
base::Result<std::string> driveDownload(const std::string& fileID) {
  return driveAPI("GET", "/drive/v3/files/" + pathSegment(fileID), {{"alt", "media"}}, "", "");
}

base::Result<std::string> drivePut(const std::string& name, const std::string& content,
                                   const std::map<std::string, std::string>& props,
                                   const std::string& fileID) {
  json meta = json::object();
  meta["appProperties"] = props;
  // Name and folder are sent only when creating; an update addresses the file by id and leaves
  // both as they are.
  if (fileID.empty()) {
    meta["name"] = name;
    meta["parents"] = json::array({"appDataFolder"});
  }
  // Random, because `content` is not searched for the boundary: a match inside it would end the
  // part early.
  std::string boundary = "tessary-" + base::randHex(16);
  std::string body;
  // The metadata part has to come before the content; Drive tells the two apart by their order,
  // not by a name.
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  body += base::toJSON(meta);  // keys in byte order
  body += "\r\n--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "--\r\n";
  std::string path = "/upload/drive/v3/files";
  if (!fileID.empty()) path += "/" + pathSegment(fileID);
  std::string answer = TRY(driveAPI(fileID.empty() ? "POST" : "PATCH", path,
                                    {{"uploadType", "multipart"}, {"fields", "id"}}, body,
                                    "multipart/related; boundary=" + boundary));
  auto j = base::parseJSON(answer);
  // The upload has already succeeded here, so an answer without a readable id gives an empty
  // string, not an error. Callers must be ready for that.
  return j && j->is_object() ? textOf(*j, "id") : std::string();
}

base::Status driveRemoveFile(const std::string& fileID) {
  TRY(driveAPI("DELETE", "/drive/v3/files/" + pathSegment(fileID), {}, "", ""));
  return {};
}

base::Status DriveSignIn(const std::function<void(const std::string&)>& open) {
  std::string clientID = googleClientID();
  if (clientID.empty()) return base::fail("this build of Tessary cannot sign in to Google");
  {
    std::lock_guard lock(engine().tokenMu);
    if (engine().signing) return base::fail("already waiting for Google");
    engine().signing = true;
  }
  // Declared only after the flag is set, so the "already waiting" return above does not clear the
  // other sign-in's flag. As the oldest guard it runs last, after the server has stopped.
  struct Unsign {
    ~Unsign() {
      std::lock_guard lock(engine().tokenMu);
      engine().signing = false;
    }
  } unsign;

  base::ServerOptions so;
  so.name = "drive sign-in";
  // Port 0 lets the system pick a free port; the redirect address below is built from the port
  // really bound.
  so.binds = {"127.0.0.1:0"};
  so.headerTimeout = 10s;
  so.ioThreads = 1;
  auto server = TRY(base::HttpServer::listen(so));
  std::string redirect = base::format("http://127.0.0.1:%d/", server->ports().at(0));
  std::string verifier = base::randURL(48);
  std::string state = base::randURL(16);
  // Only this hash passes through the browser. The verifier itself goes out with the code in the
  // token call, so a code seen by another program is useless without it.
  std::string challenge = base::base64URLEncode(base::sha256(verifier));

  auto box = std::make_shared<SignInBox>();
  // Started before `open`, so the browser finds the port listening when Google sends it back.
  server->start({[](const base::Request&) { return base::RouteInfo{}; },
                 [box, state](const base::Request& r) {
                   // Requests without this sign-in's state, such as a browser asking for an icon,
                   // get a 400 and leave the box empty, so the wait goes on.
                   if (r.query("state") != state) return base::plainAnswer(400, "not this sign-in");
                   base::Response w;
                   w.setHeader("Content-Type", "text/html; charset=utf-8");
                   w.setHeader("Cache-Control", "no-store");
                   w.body = kDonePage;
                   {
                     std::lock_guard lock(box->mu);
                     // The first answer wins; reloading the page cannot replace a code that is
                     // already being exchanged.
                     if (!box->answer) box->answer.emplace(r.query("code"), r.query("error"));
                   }
                   box->cv.notify_all();
                   return w;
                 }});
  // Stops the server on every way out from here, including a timeout or a failed token call.
  struct Closer {
    base::HttpServer& s;
    ~Closer() { s.stop(1s); }
  } closer{*server};

  std::string url = googleAuthURL() + "?" +
                    formEncode({{"access_type", "offline"},
                                {"client_id", clientID},
                                {"code_challenge", challenge},
                                {"code_challenge_method", "S256"},
                                {"prompt", "consent"},
                                {"redirect_uri", redirect},
                                {"response_type", "code"},
                                {"scope", kDriveScope},
                                {"state", state}});
  open(url);

  std::pair<std::string, std::string> answer;
  {
    std::unique_lock lock(box->mu);
    // The condition is tested before sleeping too, so an answer that arrives while `open` is still
    // running is not missed.
    if (!box->cv.wait_for(lock, engine().signInWait, [&] { return box->answer.has_value(); })) {
      return base::fail("Google did not answer: try again");
    }
    answer = *box->answer;
  }
  auto& [code, error] = answer;
  if (code.empty()) return base::fail(base::format("Google said: %s", error.empty() ? "not allowed" : error));

  auto call = driveToken({{"code", code},
                          {"redirect_uri", redirect},
                          {"grant_type", "authorization_code"},
                          {"code_verifier", verifier}});
  if (!call.status) return base::fail(call.status.error());
  bool granted = false;
  // The person can refuse single permissions and still come back with a valid code. Whole words
  // are compared, so a longer scope that merely contains the wanted one does not count.
  for (const auto& word : base::split(call.answer.scope, " ")) granted = granted || word == kDriveScope;
  if (!granted) return base::fail("Drive access was not allowed");
  if (call.answer.refresh_token.empty()) return base::fail("Google gave no lasting access: try again");
  TRY(base::makeDirs(DataDir(), 0700));
  // Nothing has been saved before this point, so a failed attempt leaves an earlier sign-in as it
  // was. The refresh token is readable by the owner only.
  TRY(base::writeFileAtomic(driveFileOf("google-drive.json"),
                            base::toJSON(ordered_json{{"refresh_token", call.answer.refresh_token}}), 0600));
  setAccess(call.answer.access_token, call.answer.expires_in);
  driveSetState([](DriveStatus& s) {
    s.on = true;
    s.err.clear();
  });
  // On its own thread, because a pass may take long or wait for a running one. Its result is
  // dropped here, but DriveSyncNow records an error in drive.json.
  std::thread([] { (void)DriveSyncNow(); }).detach();
  return {};
}

base::Result<DriveCounts> DriveSyncNow() {
  std::lock_guard pass(engine().passMu);
  // Checked with the pass lock held, so a sync that waited behind DriveRemove sees Drive switched
  // off and does nothing.
  if (!DriveState().on) return DriveCounts{};
  DrivePass run;
  {
    std::lock_guard lock(engine().hookMu);
    // Copied so that hookMu is free while the pass runs. The pass must not call DriveSyncNow or
    // DriveRemove, since passMu is still held and is not recursive.
    run = engine().pass;
  }
  if (!run) return DriveCounts{};
  auto done = run();
  // An empty optional means no pass took place, so the last recorded error stays. A pass that
  // succeeds clears it.
  if (!done) return DriveCounts{};
  std::string err = *done ? "" : done->error().message();
  driveSetState([&](DriveStatus& s) { s.err = err; });
  if (!*done) base::Logf("drive: %v", err);
  return *done;
}

base::Status DriveRemove() {
  std::lock_guard pass(engine().passMu);
  bool signedOut = false;
  auto files = driveList();
  if (!files) {
    // Only a lost sign-in lets the local clean-up go on. After any other error the sign-in and
    // status are kept, so the removal can be tried again.
    if (!isDriveSignIn(files.error())) return base::fail(files.error());
    signedOut = true;
  } else {
    // Stops at the first failure. Files deleted so far are gone, and a repeated call lists and
    // deletes what is left.
    for (const auto& f : *files) TRY(driveRemoveFile(f.id));
  }
  // Comes after the deletions, which still need the access this gives up. A failed revocation is
  // ignored, and the local files go regardless.
  if (std::string refresh = refreshToken(); !refresh.empty()) {
    auto req = googleRequest("POST", googleRevokeURL());
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = formEncode({{"token", refresh}});
    (void)base::httpRequest(req);
  }
  ::unlink(driveFileOf("google-drive.json").c_str());
  ::unlink(driveFileOf("drive-sync.json").c_str());
  clearAccess();
  driveSetState([](DriveStatus& s) { s = DriveStatus{}; });
  if (signedOut) {
    return base::fail("signed out of Google: nothing could be deleted from Drive; sign in again to remove it");
  }
  return {};
}

namespace detail {
void setSignInWaitForTest(std::chrono::milliseconds wait) { engine().signInWait = wait; }
void forgetAccessForTest() { clearAccess(); }
// Stores the expiry exactly as given, without the 60 s floor of setAccess, so a test can place it
// on either side of the margin.
void setAccessExpiryForTest(const std::string& accessToken, int64_t expiryMs) {
  std::lock_guard lock(engine().tokenMu);
  engine().access = accessToken;
  engine().expiryMs = expiryMs;
}
}  // namespace detail

}  // namespace tessary::core
