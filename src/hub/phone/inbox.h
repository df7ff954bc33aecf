// App inboxes: a mailbox at the relay for each of the person's apps that
// asks for replies. Every copy of the app posts replies sealed to the
// inbox's public key and signed with a key this computer keeps per app;
// only the creator's computer holds the read token and the private key and
// fetches them. The files live in <data>/inboxes/<app id>/, all 0600 in a
// 0700 folder: owner.json and items.json and meta.json on the creator's
// computer, me.json wherever replies are sent from.
//
// One process-wide inbox lock serialises creation, fetches (relay calls
// included), rewrites of items.json and the read-modify-writes of
// meta.json. Functions that take it say so; none is called with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/core/config.h"
#include "hub/core/crypto.h"

namespace tessary::phone {

// owner.json: what only the creator's computer holds.
struct InboxOwner {
  std::string iid, read, write, priv, pub, relay;
  int64_t lastSeq = 0;
  int64_t created = 0;  // ms since the epoch

  base::ordered_json toJSON() const;
};

// meta.json: the creator's names for senders, the blocked senders and
// addresses, and the two marks (highest seq looked at, highest notified).
struct InboxMeta {
  std::map<std::string, std::string> names;
  std::vector<std::string> blocked;
  int64_t seen = 0;
  int64_t told = 0;
};

std::string inboxesDir();
std::string inboxDir(const std::string& appID);

std::mutex& inboxMu();

// An app whose link changed from `from` to `to` keeps its inbox folder
// (the owner's keys, the replies kept, the signing key). Takes the inbox
// lock; a folder that cannot move stays, logged.
void renameInbox(const std::string& from, const std::string& to);

// The record when this computer made the app's inbox (owner.json readable,
// `iid` set); none otherwise.
std::optional<InboxOwner> ownedInbox(const std::string& appID);
// The stored record, or a new inbox at the relay `shareRelayURL` gives for
// `cfg`, with
// the `inbox` object and the "reply" permission put into plugin.json.
// Takes the inbox lock.
[[nodiscard]] base::Result<InboxOwner> ensureInbox(const core::Config& cfg, const apphost::App& app);

// This computer's signing key for replies from the app (made and kept in
// me.json when missing or damaged, one caller at a time), and its 65-byte
// public point.
struct Signer {
  core::JWK key;
  std::string point;
};
[[nodiscard]] base::Result<Signer> signer(const std::string& appID);

// Seals and signs `data` as a reply from `sender` and posts it to the app's
// inbox; the relay's answer with "ok" true. The creator's own copy makes
// its inbox first (which takes the inbox lock).
[[nodiscard]] base::Result<base::json> sendReply(const core::Config& cfg, const apphost::App& app,
                                                 const base::json& data, const std::string& sender);

// One reply opened with the inbox's private scalar (unpadded base64url);
// never fails: what does not open is an item with "bad" set.
base::ordered_json openReply(std::string_view priv, const InboxOwner& owner, int64_t seq, int64_t atMs,
                             std::string_view bodyB64);
// The e-mail address a relay's certificate vouches for, or empty.
std::string checkCert(std::string_view c, std::string_view s, std::string_view me, int64_t atMs,
                      std::string_view relay);

// New replies from the relay added to items.json (at most 1000 kept,
// ascending seq; blocked senders deleted at the relay); every kept reply.
// Takes the inbox lock for the whole run, relay calls included. A list that
// cannot be written is an error, and last_seq stays where it was.
[[nodiscard]] base::Result<base::json> fetchReplies(const std::string& appID);
// items.json; empty when missing or unreadable.
base::json replyItems(const std::string& appID);
// Rewrites items.json without the replies `drop` holds for. With `iid`,
// only while the app's inbox is still that one (see updateInboxMeta).
// Takes the inbox lock.
void dropReplies(const std::string& appID, const std::function<bool(const base::json& item)>& drop,
                 const std::string& iid = "");

// meta.json, empty parts when missing.
InboxMeta inboxMeta(const std::string& appID);
[[nodiscard]] base::Status saveInboxMeta(const std::string& appID, const InboxMeta& meta);
// Reads, changes and saves meta.json as one step. With `iid` (the inbox
// the caller read from), only while the app's inbox is still that one: a
// change that comes after the inbox was turned off, or made anew, is a
// notFound error and writes nothing, so no old mark, name or block lands in
// a folder that is gone or on the next inbox. Takes the inbox lock.
[[nodiscard]] base::Status updateInboxMeta(const std::string& appID, const std::function<void(InboxMeta&)>& change,
                                           const std::string& iid = "");

// Fire and forget: one reply for seq >= 1, the whole inbox below that.
void relayDelete(const InboxOwner& owner, int64_t seq);

// `value` with two-blank indent and no final line feed, mode 0600, its
// folder made 0700.
[[nodiscard]] base::Status writePrivateJSON(const std::string& path, const base::ordered_json& value);

// The bits of `bytes` in groups of five, "a".."z" "2".."7", a short last
// group dropped, at most n characters.
std::string base32Id(std::string_view bytes, size_t n);
// base32Id of the first 8 bytes of SHA-256 of the point, 8 characters.
std::string fingerprint(std::string_view point65);

}  // namespace tessary::phone
