// Cross-app reads: one app reading another's saved key-value data. The read
// gate lets the person's own apps through, holds other apps to their
// manifest, and asks the person once per pair of apps on the desk's Allow
// page; the answers stay in reads.json in the data folder. One process-wide
// lock (readsMu) guards every read-change-write of reads.json and the open
// questions; any request thread may call everything here.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"

namespace tessary::apphost {

class Desk;

// The most data (keys and string values, in bytes) one read hands over.
inline constexpr size_t kReadLimit = 2'097'152;
// How long an Allow question can be answered.
inline constexpr int64_t kAskLifeMs = 10 * 60 * 1000;

// Reader app id -> (target app id -> the person's answer).
using ReadsTable = std::map<std::string, std::map<std::string, bool>>;

// The lock of reads.json and the open questions.
std::mutex& readsMu();
// "<data folder>/reads.json".
std::string readsPath();
// The whole table; empty when the file is missing or unreadable. Entries
// that are not true or false are left out. Callers that change it hold
// readsMu.
ReadsTable readsAll();
// Replaces reads.json (mode 0600). The caller holds readsMu. On failure the
// file is as it was.
[[nodiscard]] base::Status writeReads(const ReadsTable& table);
// An app's link changed from `from` to `to`: its entries, as reader and as
// target, move to the new id, the old id's answers replacing any there.
// Takes readsMu; writes only when something moved.
[[nodiscard]] base::Status moveReads(const std::string& from, const std::string& to);

// What the gate says of one read.
struct ReadOutcome {
  enum class Kind { allowed, nothing, ask };
  Kind kind = Kind::nothing;
  App target;       // when allowed
  std::string url;  // when ask: "/allow?c=<reader>&t=<target>"
};

// The gate for `reader` reading the app `targetID`. Errors are the refusals
// an app is told; an unknown target or a stored no is nothing.
[[nodiscard]] base::Result<ReadOutcome> readGate(Desk& desk, const App& reader,
                                                 const std::string& targetID);

// The bridge op "appsRead": the target's data (only the wanted keys when
// `keys` lists any text), {"need":"allow","url":...} while the person has
// not answered, or null.
[[nodiscard]] base::Result<base::json> appsRead(Desk& desk, const App& reader,
                                                const std::string& targetID,
                                                const base::json& keys);

// GET /allow?c=<reader>&t=<target>: the question to the person.
base::Response allowPage(Desk& desk, const base::Request& r);
// POST /api/allow {"token", "yes"}: the person's answer.
base::Response allowAnswer(Desk& desk, const base::Request& r);

// What the gate needs of the spaces subsystem, filled in at start-up. An
// empty hook reads as nothing: no link changes, no flows counted.
struct ReadsNeighbours {
  // Old app id -> the app's new id.
  std::function<std::map<std::string, std::string>(Desk&)> aliases;
  // One read of the app `read` by the app `reader`. Never fails.
  std::function<void(const std::string& read, const std::string& reader)> noteFlowRead;
};
void setReadsNeighbours(ReadsNeighbours n);

namespace detail {
// The questions not yet answered nor swept.
size_t openQuestions();
}  // namespace detail

}  // namespace tessary::apphost
