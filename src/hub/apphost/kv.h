// Each app's key-value data: one JSON object in data/kv.json of the app's
// folder, numbers held as doubles. Reads take no lock and see a whole store,
// since a write replaces the file at once. Every write of any app's store
// holds the one key-value lock (the desk's `kvMu`), so no write loses
// another's key.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/sys/folder_swap.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"

namespace tessary::apphost {

using KVMap = base::json::object_t;

// "<app folder>/data/kv.json".
std::string kvPath(const App& app);

// The whole store; empty when the file is missing, unreadable or not a JSON
// object. Never fails.
KVMap kvAll(const App& app);

// Sets `key` to `value` (null removes it) under `kvMu` and writes the store.
[[nodiscard]] base::Status kvSet(std::mutex& kvMu, const App& app, std::string_view key,
                                 const base::json& value);

// Writes `store` as the app's whole store. The caller holds `kvMu`. A file
// in the way that does not read as a store is first kept beside it as
// "kv.json.bad" (or "kv.json.bad.2", ...), so no key it held is lost; when
// it cannot be kept, nothing is written and the error is given.
[[nodiscard]] base::Status kvWriteLocked(const App& app, const KVMap& store);

// Puts `fresh` in the place of the app folder `dir` (base::swapFolder)
// under `kvMu`, so an app's own write waits for the swap instead of finding
// no folder, and lands in the data the placed folder holds. Every swap of an
// installed app's folder goes through here. The caller serialises swaps of
// `dir`; takes `kvMu`.
[[nodiscard]] base::Status swapAppFolder(std::mutex& kvMu, const std::string& dir, const std::string& fresh,
                                         const base::SwapOptions& options);

// app() of `id`; one not found is looked for again holding the app's folder
// locks (holdFolders), which an Undo or Restore holds while the app's files
// are out, and `kvMu`, which a swap of its folder holds across its renames:
// a call while the app changes finds it as changed instead of missing.
// Takes those locks then.
[[nodiscard]] base::Result<App> appPastSwaps(std::mutex& kvMu, const AppDirs& dirs, std::string_view id,
                                             AppFacts facts = AppFacts::all);

// Told the app's id after each successful write (view-only copies of the
// app's site refresh from it). Called with `kvMu` held, so the hook must
// never wait for that lock. Set once at start-up; empty until then.
void setSiteDataChanged(std::function<void(const std::string& appID)> hook);

}  // namespace tessary::apphost
