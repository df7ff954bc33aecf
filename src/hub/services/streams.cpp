#include "hub/services/streams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/reads.h"
#include "hub/services/control.h"
#include "hub/services/probe.h"

namespace tessary::services {
namespace {

using base::json;

struct streamCache {
  std::mutex mu;
  int64_t at = 0;  // the last good fetch, 0 before the first
  std::vector<std::string> rows;
  std::vector<double> ts;
  std::optional<base::Error> err;
};

std::mutex& cachesMu() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::shared_ptr<streamCache>>& caches() {
  static std::map<std::string, std::shared_ptr<streamCache>> all;
  return all;
}

// Makes the entry on first use. The table's lock ends on return, so a slow machine run under one
// cache's own mutex doesn't hold up readers of other streams.
std::shared_ptr<streamCache> cacheFor(const std::string& key) {
  std::lock_guard lock(cachesMu());
  auto& c = caches()[key];
  if (!c) c = std::make_shared<streamCache>();
  return c;
}

// Gives the day in the form the file names have: 86399.9 falls to 19700101 and 86400 to 19700102.
std::string utcDay(double since) {
  std::time_t t = static_cast<std::time_t>(std::floor(since));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return base::format("%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string threeDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The rows newer than `since` among `rows` (in time order), the newest
// `limit` of them.
std::vector<std::string> servedFrom(const streamCache& c, double since, int64_t limit) {
  // With times 10, 20, 30, 40, since 20 and limit 1, this lands on index 2, past the row equal to
  // since. Two rows remain, so from moves to 3 and the row at 40 is served. The limit must not be
  // negative, as it is cast to size_t.
  auto first = std::upper_bound(c.ts.begin(), c.ts.end(), since) - c.ts.begin();
  size_t from = static_cast<size_t>(first);
  size_t count = c.rows.size() - from;
  if (count > static_cast<size_t>(limit)) from = c.rows.size() - static_cast<size_t>(limit);
  return {c.rows.begin() + static_cast<std::ptrdiff_t>(from), c.rows.end()};
}

json rowsJSON(const std::vector<std::string>& rows) {
  json out = json::array();
  for (const auto& r : rows) {
    auto v = base::parseJSON(r);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

bool isStreamName(const std::string& name) {
  static const RE2 kName("^[a-z0-9][a-z0-9._-]{0,63}$");
  return RE2::FullMatch(name, kName);
}

base::Result<StreamRows> fetchStream(const core::Cancel& cancel, const std::string& name, int64_t n, double since,
                                     const deployRecord& r) {
  if (!isStreamName(name)) return base::fail("a stream name is lowercase letters, digits, '.', '_' and '-'");
  // File names sort in time order, so a string compare drops the earlier days: for 1700000000 it
  // keeps 20231114.jsonl and later.
  std::string files = since > 0 ? "ls | grep '\\.jsonl$' | sort | awk '$0 >= \"" + utcDay(since) + ".jsonl\"'"
                                : std::string("ls | grep '\\.jsonl$' | sort | tail -n 2");
  // A missing stream folder exits 0 with no output, so it reads as an empty stream. The prefix
  // {"t": has five characters, so the time starts at the sixth, and + 0 makes the comparison
  // numeric. The tail comes last, so n counts rows that passed the filter.
  std::string script = "cd " + shellDir(r.dir) + "/streams/" + shellWord(name) +
                       " 2>/dev/null || exit 0; for f in $(" + files +
                       "); do cat \"$f\"; done | awk -v s=" + threeDecimals(since) +
                       " 'match($0, /^\\{\"t\":[0-9.eE+-]+/) { if (substr($0, 6, RLENGTH - 5) + 0 > s) print }' | "
                       "tail -n " +
                       std::to_string(n);
  core::ShResult run = targetOf(r)->sh(cancel, script, "");
  if (!run.ok())
    return base::fail(base::format("reading %s on %s: %v %s", name, where(r), run.status.error().message(),
                                   base::lastLines(run.output, 2)));
  StreamRows out;
  std::string_view rest = run.output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // A line that isn't an object with a numeric t is passed over before either push, which keeps
    // rows and ts the same length.
    auto v = base::parseJSON(line);
    if (!v || !v->is_object()) continue;
    auto t = v->find("t");
    if (t == v->end() || !t->is_number()) continue;
    out.rows.emplace_back(line);
    out.ts.push_back(t->get<double>());
  }
  return out;
}

base::Result<std::vector<std::string>> readStream(const core::Cancel& cancel, const std::string& name, int64_t limit,
                                                  double since, const deployRecord& r) {
  if (!isStreamName(name)) return base::fail("a stream name is lowercase letters, digits, '.', '_' and '-'");
  if (limit <= 0) limit = kDefaultRows;
  limit = std::min(limit, kMaxRows);
  auto cache = cacheFor(r.id + "/" + name);
  std::lock_guard lock(cache->mu);
  auto& c = *cache;
  int64_t now = base::nowMs();
  if (c.at == 0 || now - c.at > kStreamFreshMs) {
    double b = c.ts.empty() ? 0 : c.ts.back();
    // The machine compares at three decimals, and rows of the newest
    // cached moment may have been written since: ask from just below it
    // and let the answer replace the cached rows after that point, so a
    // row is neither lost nor kept twice.
    double from = b;
    if (b != 0) from = std::stod(threeDecimals(std::floor(b * 1000) / 1000 - 0.001));
    auto got = fetchStream(cancel, name, static_cast<int64_t>(kCachedRows), from, r);
    // The newest cached row comes back with those after it while the
    // machine holds it: without it the stream was emptied or made anew
    // there (its folder removed, the deployment removed and deployed
    // again), and is read afresh instead of kept under the new rows.
    if (got && b != 0 && got->rows.size() < kCachedRows &&
        std::find(got->rows.begin(), got->rows.end(), c.rows.back()) == got->rows.end()) {
      b = 0;
      got = fetchStream(cancel, name, static_cast<int64_t>(kCachedRows), 0, r);
    }
    if (!got) {
      c.err = got.error();
    } else {
      c.err.reset();
      c.at = base::nowMs();
      if (b != 0) {
        auto kept = std::upper_bound(c.ts.begin(), c.ts.end(), from) - c.ts.begin();
        c.rows.resize(static_cast<size_t>(kept));
        c.ts.resize(static_cast<size_t>(kept));
        c.rows.insert(c.rows.end(), got->rows.begin(), got->rows.end());
        c.ts.insert(c.ts.end(), got->ts.begin(), got->ts.end());
      } else {
        c.rows = std::move(got->rows);
        c.ts = std::move(got->ts);
      }
      if (c.rows.size() > kCachedRows) {
        size_t drop = c.rows.size() - kCachedRows;
        c.rows.erase(c.rows.begin(), c.rows.begin() + static_cast<std::ptrdiff_t>(drop));
        c.ts.erase(c.ts.begin(), c.ts.begin() + static_cast<std::ptrdiff_t>(drop));
      }
    }
  }
  if (c.err) return base::fail(*c.err);
  bool fromCache = since <= 0 ? !(c.rows.size() >= kCachedRows && static_cast<size_t>(limit) > kCachedRows)
                              : !c.rows.empty() && since >= c.ts.front();
  if (fromCache) return servedFrom(c, since, limit);
  auto direct = TRY(fetchStream(cancel, name, limit, since, r));
  return std::move(direct.rows);
}

base::Result<deployRecord> producerDeployment(const std::string& appID) {
  for (auto& d : listDeployments())
    if (d.app == appID && !d.services.empty()) return std::move(d);
  return base::fail(base::format("%s has no services on a server, so no streams", appID));
}

base::Result<json> appStream(apphost::Desk& desk, const apphost::BridgeContext& ctx, const apphost::App& app,
                             const std::string& op, const std::string& otherApp, int64_t limit, double since,
                             const std::string& name) {
  std::string of = app.id;
  if (!otherApp.empty() && otherApp != app.id) {
    // A needed permission is answered as data with a url, not as an error, and neither early
    // return reaches the machine.
    auto gate = TRY(apphost::readGate(desk, app, otherApp));
    if (gate.kind == apphost::ReadOutcome::Kind::ask) return json{{"need", "allow"}, {"url", gate.url}};
    if (gate.kind == apphost::ReadOutcome::Kind::nothing) return json(nullptr);
    of = gate.target.id;
  }
  deployRecord d = TRY(producerDeployment(of));
  const core::Cancel cancel = cancelOf(ctx);
  if (op == "list") {
    machines::deployStatus st = deployStatus(desk, cancel, d);
    if (!st.reached) return base::fail(st.error);
    // deployJSON takes a whole record, so the status travels in an otherwise empty one.
    deployRecord holder;
    holder.status = st;
    auto j = machines::deployJSON(holder)["status"];
    return j.contains("streams") ? json(j["streams"]) : json::array();
  }
  if (op == "read" || op.empty()) {
    auto rows = TRY(readStream(cancel, name, limit, since, d));
    return json{{"rows", rowsJSON(rows)}};
  }
  return base::fail("read or list");
}

}  // namespace tessary::services
