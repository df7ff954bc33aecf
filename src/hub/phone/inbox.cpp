/*
 * Runs an app's reply inbox from both ends. The creator's side makes the inbox at the relay, keeps
 * its secrets in owner.json, puts what senders need into the app's manifest, and fetches, opens
 * and files replies; the sender's side signs a reply, seals it to the inbox key and posts it.
 * sendReply and openReply mirror each other, so labels, salt and byte layout must change together.
 * Changes to the owner's files are guarded by inboxMu, which stays held across relay calls.
 */
#include "hub/phone/inbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/gcm.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "hub/apphost/app.h"
#include "hub/core/dirs.h"
#include "hub/core/identity.h"
#include "hub/core/p256_keys.h"
#include "hub/phone/mailbox.h"
#include "hub/phone/plugin_file.h"
#include "hub/phone/relay_keys.h"

namespace tessary::phone {
namespace {

using base::fail;
using base::json;
using base::ordered_json;

constexpr size_t kKeptReplies = 1000;
// The sender's point and the shortest envelope.
constexpr size_t kReplyMin = 65 + base::kEnvelopeMin;
// Both labels are part of the sealed format: the key is derived with the first and the envelope
// authenticates the second, so changing either leaves earlier replies unopenable.
constexpr const char* kReplyInfo = "corvane-reply-e2e";
constexpr const char* kReplyAADPrefix = "corvane-reply-v1:";

const std::string& zeroSalt() {
  static const std::string s(32, '\0');
  return s;
}

// Ties a sealed reply to its inbox: under another inbox id it does not open.
std::string aadOf(const std::string& iid) { return kReplyAADPrefix + iid; }

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string fieldText(const json& o, std::string_view key) {
  const json* v = base::memberFold(o, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Integers are read as such, since a double would round values above 2^53; a fraction is cut
// toward zero, so 2.9 gives 2.
int64_t intOf(const json& o, std::string_view key) {
  const json* v = base::memberFold(o, key);
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::isfinite(d) ? static_cast<int64_t>(d) : 0;
}

// A sender's name as the item shows it: a text unchanged, another value in
// its plain JSON text.
std::string nameText(const json& v) { return v.is_string() ? v.get<std::string>() : base::toJSON(v); }

std::string ownerPath(const std::string& appID) { return inboxDir(appID) + "/owner.json"; }
std::string itemsPath(const std::string& appID) { return inboxDir(appID) + "/items.json"; }
std::string metaPath(const std::string& appID) { return inboxDir(appID) + "/meta.json"; }

InboxOwner ownerFrom(const json& o) {
  InboxOwner r;
  r.iid = fieldText(o, "iid");
  r.read = fieldText(o, "read");
  r.write = fieldText(o, "write");
  r.priv = fieldText(o, "priv");
  r.pub = fieldText(o, "pub");
  r.relay = fieldText(o, "relay");
  r.lastSeq = intOf(o, "last_seq");
  r.created = intOf(o, "created");
  return r;
}

ordered_json metaJSON(const InboxMeta& m) {
  ordered_json names = ordered_json::object();
  for (const auto& [k, v] : m.names) names[k] = v;
  return {{"names", names}, {"blocked", m.blocked}, {"seen", m.seen}, {"told", m.told}};
}

std::string inboxURL(const InboxOwner& owner) {
  std::string r = withoutTrailingSlash(owner.relay);
  if (r.empty()) r = core::kDefaultRelay;
  return r + "/i/" + owner.iid;
}

// A reply item's keys in their fixed order, as items.json and the answers
// write them.
ordered_json itemInOrder(const json& item) {
  // Keys outside this list are dropped, so a new item field must be added here to reach
  // items.json.
  ordered_json out;
  for (const char* k : {"seq", "at", "from", "data", "sender", "verified", "email", "bad"}) {
    if (auto it = item.find(k); it != item.end()) out[k] = *it;
  }
  return out;
}

// Whether the app's inbox is still `iid` (any, when empty); the inbox lock
// is held.
bool stillInbox(const std::string& appID, const std::string& iid) {
  if (iid.empty()) return true;
  auto owner = ownedInbox(appID);
  return owner && owner->iid == iid;
}

ordered_json listInOrder(const json& list) {
  ordered_json out = ordered_json::array();
  for (const auto& item : list) out.push_back(itemInOrder(item));
  return out;
}

}  // namespace

ordered_json InboxOwner::toJSON() const {
  return {{"iid", iid},     {"read", read},          {"write", write},    {"priv", priv},
          {"pub", pub},     {"relay", relay},        {"last_seq", lastSeq}, {"created", created}};
}

std::string inboxesDir() { return core::DataDir() + "/inboxes"; }
std::string inboxDir(const std::string& appID) { return inboxesDir() + "/" + appID; }

// Not recursive: renameInbox, ensureInbox, fetchReplies, dropReplies and updateInboxMeta each take
// it, so none may call another, nor may a callback given to them.
std::mutex& inboxMu() {
  static std::mutex mu;
  return mu;
}

// Moves the whole folder, the sender's key in me.json included. A failed move is only logged, and
// the files stay under the old id.
void renameInbox(const std::string& from, const std::string& to) {
  if (to.empty() || from == to) return;
  std::lock_guard lock(inboxMu());
  const std::string was = inboxDir(from);
  if (!base::isDir(was)) return;
  if (::rename(was.c_str(), inboxDir(to).c_str()) != 0) {
    base::Logf("phone: %s's inbox stays under %s: %s", to, from, std::strerror(errno));
  }
}

std::string base32Id(std::string_view bytes, size_t n) {
  // RFC 4648's last group is padded with zero bits; here it is dropped.
  std::string out = base::base32Lower(bytes);
  // Only characters made of five real bits count: 16 bytes are 128 bits and allow 25, so asking
  // for 20 yields 20.
  out.resize(std::min(n, bytes.size() * 8 / 5));
  return out;
}

// Eight characters hold the first 40 bits of the key's SHA-256. Block list entries are compared
// with this value.
std::string fingerprint(std::string_view point65) {
  return base32Id(std::string_view(base::sha256(point65)).substr(0, 8), 8);
}

// The folder is set to 0700 even when it already existed with wider rights; a failure of that
// chmod is ignored.
base::Status writePrivateJSON(const std::string& path, const ordered_json& value) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  TRY(base::makeDirs(dir, 0700));
  (void)::chmod(dir.c_str(), 0700);
  return base::writeFileAtomic(path, base::toJSONIndent(value, "  "), 0600);
}

// None when the file is missing, is not an object or has an empty iid. Takes no lock, so a caller
// that goes on to change the file must hold inboxMu.
std::optional<InboxOwner> ownedInbox(const std::string& appID) {
  json o;
  if (!base::readJSONFile(ownerPath(appID), o) || !o.is_object()) return std::nullopt;
  InboxOwner r = ownerFrom(o);
  if (r.iid.empty()) return std::nullopt;
  return r;
}

base::Result<InboxOwner> ensureInbox(const core::Config& cfg, const apphost::App& app) {
  std::lock_guard lock(inboxMu());
  // Looked up under the lock, so of two calls at once the second gets the first one's inbox
  // instead of making another.
  if (auto kept = ownedInbox(app.id)) return *kept;
  if (!app.own) return fail("only the creator's Tessary can make this app's inbox");

  // One seed gives the id and both tokens under different labels, so knowing one does not reveal
  // another. The seed is not kept; owner.json stores the derived values.
  std::string seed = base::randomBytes(32);
  auto idBytes = core::hkdfSHA256(seed, zeroSalt(), "corvane-inbox-id", 16);
  auto write = core::hkdfSHA256(seed, zeroSalt(), "corvane-inbox-write", 32);
  auto read = core::hkdfSHA256(seed, zeroSalt(), "corvane-inbox-read", 32);
  if (!idBytes) return fail(idBytes.error());
  if (!write) return fail(write.error());
  if (!read) return fail(read.error());
  core::JWK pair = TRY(core::newECDHKey());
  std::string point = TRY(core::point(pair));

  InboxOwner owner;
  owner.iid = base32Id(*idBytes, 20);
  owner.write = base::base64URLEncode(*write);
  owner.read = base::base64URLEncode(*read);
  owner.priv = pair.D;
  owner.pub = base::base64URLEncode(point);
  owner.relay = shareRelayURL(cfg);
  owner.created = base::nowMs();

  // The hash is taken over the base64url text, the form in which sendReply presents the token, not
  // over the raw 32 bytes.
  json create = {{"write", base::sha256Hex(owner.write)}};
  auto res = TRY(relayCall("PUT", inboxURL(owner), owner.read, base::toJSON(create), "application/json"));
  if (res.status < 200 || res.status >= 300) return fail(relayFail(res.status, res.body));
  // Written only after the relay accepted the inbox, so a refused one leaves no owner.json and the
  // next call starts afresh.
  TRY(writePrivateJSON(ownerPath(app.id), owner.toJSON()));

  {
    // The manifest is read under its own lock and after the relay call, so edits made meanwhile
    // are kept. The lock order is inboxMu, then manifestLock.
    std::lock_guard held(apphost::manifestLock(app.dir));
    json manifest;
    if (!readPluginJSON(app.dir, manifest)) return fail("plugin.json is not valid JSON");
    // The read token and the private key stay in owner.json and do not travel with the app.
    manifest["inbox"] = {{"id", owner.iid}, {"write", owner.write}, {"pub", owner.pub}, {"relay", owner.relay}};
    json& perms = manifest["permissions"];
    if (!perms.is_array()) perms = json::array();
    if (std::find(perms.begin(), perms.end(), json("reply")) == perms.end()) perms.push_back("reply");
    TRY(writePluginJSON(app.dir, manifest));
  }
  base::Logf("desk: %s has an inbox now (%s)", app.id, owner.iid);
  return owner;
}

base::Result<Signer> signer(const std::string& appID) {
  // Read or made under one lock: replies sent at once all sign with the key
  // that is kept, so the creator sees one sender.
  static std::mutex making;
  std::lock_guard lock(making);
  std::string path = inboxDir(appID) + "/me.json";
  json me;
  if (base::readJSONFile(path, me) && me.is_object()) {
    // A key that does not decode falls through and is replaced by a new one, which gives this
    // sender a new fingerprint.
    if (auto d = core::unb64url(fieldText(me, "priv"))) {
      if (auto key = core::jwkFromScalar(*d)) return Signer{*key, TRY(core::point(*key))};
    }
  }
  core::JWK key = TRY(core::newSigningKey());
  // Saved before use: if the write fails, no reply goes out under a key that would be lost.
  TRY(writePrivateJSON(path, ordered_json{{"priv", key.D}}));
  return Signer{key, TRY(core::point(key))};
}

// Builds the reply from the inside out: the statement is signed, wrapped with the sender's point,
// sealed under a key agreed with the inbox, and posted. An own app without an inbox gets one
// first, and its manifest is then read again.
base::Result<json> sendReply(const core::Config& cfg, const apphost::App& app, const json& data,
                             const std::string& sender) {
  auto inboxOf = [&app] {
    json manifest;
    if (!readPluginJSON(app.dir, manifest)) return json::object();
    auto it = manifest.find("inbox");
    return it != manifest.end() && it->is_object() ? *it : json::object();
  };
  json inbox = inboxOf();
  if (fieldText(inbox, "id").empty() && app.own) {
    TRY(ensureInbox(cfg, app));
    inbox = inboxOf();
  }
  std::string iid = fieldText(inbox, "id"), write = fieldText(inbox, "write"), pub = fieldText(inbox, "pub");
  if (iid.empty() || write.empty() || pub.empty()) {
    return fail("this app has no inbox — its creator has not enabled replies");
  }
  if (const json* v = base::memberFold(inbox, "verify"); v && v->is_boolean() && v->get<bool>()) {
    return fail(
        "the owner of this app asks for a verified email before a reply is sent; reply from Tessary on your "
        "phone, which has your verified email");
  }
  auto pubBytes = core::unb64url(pub);
  auto inboxKey = pubBytes ? core::jwkFromPoint(*pubBytes) : base::Result<core::JWK>(fail(""));
  if (!inboxKey) return fail("this app's inbox key is not valid");

  // A new pair for each reply; the opener finds the same secret from its public point, which
  // travels as the first 65 bytes of the body.
  core::JWK fresh = TRY(core::newECDHKey());
  std::string secret = TRY(core::ecdhSecret(fresh, *inboxKey));
  Signer me = TRY(signer(app.id));
  // The statement stays a JSON text inside the outer JSON, so the opener checks the signature over
  // the very bytes that were signed.
  std::string said = base::toJSON(json{{"at", base::nowMs()}, {"data", data}, {"from", sender}});
  std::string sig = TRY(core::signManifest(said, me.key));
  std::string inner = base::toJSON(json{{"me", base::base64URLEncode(me.point)}, {"said", said}, {"sig", sig}});
  std::string key = TRY(core::hkdfSHA256(secret, zeroSalt(), kReplyInfo, 32));
  std::string sealed = TRY(base::Seal(key, aadOf(iid), inner));

  std::string relay = withoutTrailingSlash(fieldText(inbox, "relay"));
  if (relay.empty()) relay = core::kDefaultRelay;
  std::string body = TRY(core::point(fresh)) + sealed;
  auto res = TRY(relayCall("POST", relay + "/i/" + iid, write, body, "application/octet-stream"));
  if (res.status < 200 || res.status >= 300) return fail(relayFail(res.status, res.body));
  auto answer = base::parseJSON(res.body);
  json out = answer && answer->is_object() ? *answer : json::object();
  out["ok"] = true;
  return out;
}

// Returns the email that a relay certificate vouches for, or an empty text when a check fails.
// Here c is the certificate in base64url, s the signature over its decoded bytes, and me the
// sender's key text that it must name.
std::string checkCert(std::string_view c, std::string_view s, std::string_view me, int64_t atMs,
                      std::string_view relay) {
  auto keys = relayCertKeys();
  auto it = keys.find(withoutTrailingSlash(std::string(relay)));
  if (it == keys.end()) return "";
  auto point = core::unb64url(it->second);
  if (!point) return "";
  auto key = core::jwkFromPoint(*point);
  auto bytes = core::unb64url(c);
  // The signature is checked before the bytes are parsed, so no field of an unsigned certificate
  // is read.
  if (!key || !bytes || !core::verifyManifest(*bytes, s, *key)) return "";
  auto cert = base::parseJSON(*bytes);
  if (!cert || !cert->is_object()) return "";
  const json* v = base::memberFold(*cert, "v");
  const json* k = base::memberFold(*cert, "key");
  const json* exp = base::memberFold(*cert, "exp");
  if (!v || !v->is_number() || v->get<double>() != 1) return "";
  if (!k || !k->is_string() || k->get<std::string>() != me) return "";
  if (!exp || !exp->is_number()) return "";
  // The expiry is in seconds and is held against the reply's time, not the present: 100.5 becomes
  // 100500 ms, so a reply at 100500 passes and one at 100501 does not. Fetching late therefore
  // does not lose the email.
  double ms = std::trunc(exp->get<double>() * 1000);
  if (!std::isfinite(ms) || ms < static_cast<double>(atMs)) return "";
  return fieldText(*cert, "email");
}

// Undoes sendReply. A body that cannot be decoded or opened gives an item marked bad under the
// same seq instead of an error, so one such reply does not stop a fetch.
ordered_json openReply(std::string_view priv, const InboxOwner& owner, int64_t seq, int64_t atMs,
                       std::string_view bodyB64) {
  ordered_json bad = {{"seq", seq}, {"at", atMs}, {"from", "?"}, {"data", nullptr}, {"verified", false},
                      {"bad", true}};
  auto body = base::base64Decode(bodyB64);
  if (!body || body->size() < kReplyMin) return bad;
  auto peer = core::jwkFromPoint(std::string_view(*body).substr(0, 65));
  if (!peer) return bad;
  core::JWK own;
  own.D = std::string(priv);
  auto secret = core::ecdhSecret(own, *peer);
  if (!secret) return bad;
  auto key = core::hkdfSHA256(*secret, zeroSalt(), kReplyInfo, 32);
  if (!key) return bad;
  auto opened = base::Open(*key, aadOf(owner.iid), std::string_view(*body).substr(65));
  if (!opened) return bad;
  auto inner = base::parseJSON(*opened);
  if (!inner || !inner->is_object()) return bad;

  std::string said = fieldText(*inner, "said");
  std::string me = fieldText(*inner, "me");
  json from, data;
  bool verified = false;
  std::string fromText;
  // With a statement, name and data come from inside it and not from the outer object, so they are
  // what the signature covers. If the signature is missing or wrong, the reply is still shown,
  // with verified false.
  if (!said.empty()) {
    auto stmt = base::parseJSON(said);
    if (stmt && stmt->is_object()) {
      if (const json* f = base::memberFold(*stmt, "from")) from = *f;
      if (const json* d = base::memberFold(*stmt, "data")) data = *d;
    }
    fromText = from.is_null() ? "?" : nameText(from);
    std::string sig = fieldText(*inner, "sig");
    if (!me.empty() && !sig.empty()) {
      auto mePoint = core::unb64url(me);
      auto meKey = mePoint ? core::jwkFromPoint(*mePoint) : base::Result<core::JWK>(fail(""));
      verified = meKey && core::verifyManifest(said, sig, *meKey);
    }
  } else {
    // A reply without a statement has nothing signed, so it stays unverified.
    if (const json* f = base::memberFold(*inner, "from"); f && !f->is_null()) fromText = nameText(*f);
    if (const json* d = base::memberFold(*inner, "data")) data = *d;
  }
  ordered_json item = {{"seq", seq}, {"at", atMs}, {"from", fromText}, {"data", data}};
  if (verified) {
    item["sender"] = fingerprint(*core::unb64url(me));
    item["verified"] = true;
    if (const json* cert = base::memberFold(*inner, "cert"); cert && cert->is_object()) {
      // Reached only for a verified sender, and the certificate must name that same key.
      std::string email = checkCert(fieldText(*cert, "c"), fieldText(*cert, "s"), me, atMs, owner.relay);
      if (!email.empty()) item["email"] = email;
    }
  } else {
    item["verified"] = false;
  }
  return item;
}

json replyItems(const std::string& appID) {
  json list;
  if (!base::readJSONFile(itemsPath(appID), list) || !list.is_array()) return json::array();
  return list;
}

base::Result<json> fetchReplies(const std::string& appID) {
  std::lock_guard lock(inboxMu());
  auto owner = ownedInbox(appID);
  if (!owner) return fail("only the creator's Tessary can read this app's inbox");
  auto res = TRY(relayCall("GET", inboxURL(*owner) + "?since=" + std::to_string(owner->lastSeq), owner->read));
  if (res.status < 200 || res.status >= 300) return fail(relayFail(res.status, res.body));
  json answer = TRY(base::parseJSON(res.body));
  const json* replies = answer.is_object() ? base::memberFold(answer, "replies") : nullptr;
  if (!replies || !replies->is_array() || replies->empty()) return replyItems(appID);
  // Tested before the loop: with a damaged key the replies would be filed as bad and the mark
  // would move past them.
  auto scalar = core::unb64url(owner->priv);
  if (!scalar || !core::jwkFromScalar(*scalar)) return fail("this app's inbox key is damaged");

  InboxMeta meta = inboxMeta(appID);
  // Keyed by seq, so the list comes out in seq order and a reply fetched twice replaces itself.
  std::map<int64_t, json> filed;
  for (auto& item : replyItems(appID)) {
    if (item.is_object()) filed[intOf(item, "seq")] = item;
  }
  auto blocked = [&meta](const json& item) {
    std::string email = fieldText(item, "email"), sender = fieldText(item, "sender");
    for (const auto& b : meta.blocked) {
      // Items without an email or sender read as empty there, so an empty block entry would match
      // them all.
      if (!b.empty() && (b == email || b == sender)) return true;
    }
    return false;
  };
  for (const auto& r : *replies) {
    if (!r.is_object()) continue;
    int64_t seq = intOf(r, "seq");
    const json* at = base::memberFold(r, "at");
    double atS = at && at->is_number() ? at->get<double>() : 0;
    int64_t atMs = std::isfinite(atS) ? static_cast<int64_t>(atS * 1000) : 0;
    json item = openReply(owner->priv, *owner, seq, atMs, fieldText(r, "body"));
    // A blocked reply is deleted at the relay and not filed, yet the mark below still moves past
    // it.
    if (blocked(item)) {
      relayDelete(*owner, seq);
    } else {
      filed[seq] = std::move(item);
    }
    owner->lastSeq = std::max(owner->lastSeq, seq);
  }
  json list = json::array();
  // With 1003 filed, skip is 3 and the three lowest seqs are left out.
  size_t skip = filed.size() > kKeptReplies ? filed.size() - kKeptReplies : 0;
  for (auto& [seq, item] : filed) {
    if (skip > 0) {
      --skip;
      continue;
    }
    list.push_back(std::move(item));
  }
  // The list before the mark: a kill between them fetches the same replies
  // again, filed by seq once more, and a list that could not be written
  // leaves the mark where it was, so nothing fetched is skipped for good.
  if (auto kept = writePrivateJSON(itemsPath(appID), listInOrder(list)); !kept) {
    return fail(base::errorf("the replies could not be kept: %v", kept.error()));
  }
  (void)writePrivateJSON(ownerPath(appID), owner->toJSON());
  return list;
}

// Nothing happens when a given iid is no longer the app's inbox. The callback runs under inboxMu,
// and the relay's copies are not touched.
void dropReplies(const std::string& appID, const std::function<bool(const json&)>& drop, const std::string& iid) {
  std::lock_guard lock(inboxMu());
  if (!stillInbox(appID, iid)) return;
  json kept = json::array();
  for (auto& item : replyItems(appID)) {
    if (!drop(item)) kept.push_back(std::move(item));
  }
  (void)writePrivateJSON(itemsPath(appID), listInOrder(kept));
}

// The parts are read separately, so a damaged one falls back to its default without losing the
// others.
InboxMeta inboxMeta(const std::string& appID) {
  InboxMeta m;
  json o;
  if (!base::readJSONFile(metaPath(appID), o) || !o.is_object()) return m;
  if (auto it = o.find("names"); it != o.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      if (v.is_string()) m.names[k] = v.get<std::string>();
    }
  }
  if (auto it = o.find("blocked"); it != o.end() && it->is_array()) {
    for (auto& v : *it) {
      if (v.is_string()) m.blocked.push_back(v.get<std::string>());
    }
  }
  m.seen = intOf(o, "seen");
  m.told = intOf(o, "told");
  return m;
}

// Takes no lock; a read, change and save that must not lose another caller's update goes through
// updateInboxMeta.
base::Status saveInboxMeta(const std::string& appID, const InboxMeta& meta) {
  return writePrivateJSON(metaPath(appID), metaJSON(meta));
}

base::Status updateInboxMeta(const std::string& appID, const std::function<void(InboxMeta&)>& change,
                             const std::string& iid) {
  std::lock_guard lock(inboxMu());
  if (!stillInbox(appID, iid)) return fail(base::Error::notFound("this app's inbox is off"));
  // Read inside the lock, so the change works on the latest record.
  InboxMeta m = inboxMeta(appID);
  change(m);
  return saveInboxMeta(appID, m);
}

void relayDelete(const InboxOwner& owner, int64_t seq) {
  std::string url = inboxURL(owner);
  // Seq 7 adds "/7", while a seq below 1 leaves the url at the inbox as a whole. The result of the
  // call is ignored.
  if (seq >= 1) url += "/" + std::to_string(seq);
  (void)relayCall("DELETE", url, owner.read);
}

}  // namespace tessary::phone
