/*
 * Compares two folders file by file and reports the changed lines as hunks, together with what the
 * newer side can reach that the older could not. codeDiff chooses the two folders, diffFolders
 * reads and compares their files on several threads, and each changed text passes through
 * unifiedHunks, diffLines and myers. Up to the hunks, lines are views into the texts, so those
 * must outlive them; the hunks hold copies.
 */
#include "hub/codemap/code_diff.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <set>

#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "hub/codemap/code_view.h"

namespace tessary::codemap {
namespace {

using base::ordered_json;

// Finds a shortest edit script. For each count of edits d, v[off + k] holds the furthest old line
// x reached on diagonal k = x - y; the first d to reach both ends is the answer, and the saved
// copies of v lead back through it. For old lines A, B and new line B, d = 1 succeeds on diagonal
// 1 and gives A removed, B kept.
std::vector<diffOp> diffMyersSearch(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  const int max = n + m;
  std::vector<diffOp> out;
  if (max == 0) return out;
  // Shifts diagonals to valid indexes: reads go from -max-1 to max+1, which is 2 * max + 3
  // entries.
  const int off = max + 1;
  std::vector<int> v(static_cast<size_t>(2 * max + 3), 0);
  // The copies of v, one after another: step d keeps v[-d-1 .. d+1] from
  // index d*(d+2) on.
  std::vector<int> trace;
  int found = -1;
  for (int d = 0; d <= max && d <= kMaxEdits && found < 0; d++) {
    // Saved before the step changes v, since walking back from step d needs the state that step
    // d-1 left. Step d saves 2d+3 entries, so step 2 starts at 3 + 5 = 8 = 2 * 4.
    trace.insert(trace.end(), v.begin() + (off - d - 1), v.begin() + (off + d + 2));
    for (int k = -d; k <= d; k += 2) {
      // Steps down from diagonal k+1 (a line added, x unchanged) or right from k-1 (a line
      // removed, x one more), whichever gets further. The outermost diagonals have one neighbour
      // to come from.
      int x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) x++, y++;
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  // Past the edit limit the answer is still a valid script, just not a short one: everything old
  // removed, everything new added.
  if (found < 0) {
    out.reserve(a.size() + b.size());
    for (auto l : a) out.push_back({'-', l});
    for (auto l : b) out.push_back({'+', l});
    return out;
  }
  // Walks back from the end, repeating the choice made at each step, so its condition must stay
  // the same as in the search. Operations come out last first, hence the reverse.
  int x = n, y = m;
  for (int d = found; d >= 0; d--) {
    const int* tr = trace.data() + static_cast<size_t>(d) * static_cast<size_t>(d + 2);
    auto at = [&](int k) { return tr[k + d + 1]; };
    int k = x - y;
    int prev = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    int xp = at(prev), yp = xp - prev;
    while (x > xp && y > yp) {
      out.push_back({' ', a[static_cast<size_t>(x - 1)]});
      x--, y--;
    }
    if (d > 0) {
      // After the equal lines are undone, an unchanged x means the step added a line of b;
      // otherwise it removed one of a.
      if (x == xp) out.push_back({'+', b[static_cast<size_t>(y - 1)]});
      else out.push_back({'-', a[static_cast<size_t>(x - 1)]});
    }
    x = xp, y = yp;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// `newOnly` gets the lines the new text adds.
ordered_json diffTextEntry(const std::string& path, const char* status, std::string_view oldText,
                       std::string_view newText, std::string* newOnly = nullptr) {
  // The entry's hunks are null when no line differs, as for an added empty file or a change in the
  // final line break alone.
  auto r = unifiedHunks(splitLines(oldText), splitLines(newText), 3);
  if (newOnly) *newOnly = std::move(r.newOnly);
  return ordered_json{{"added", r.added},
                      {"hunks", r.hunks.empty() ? ordered_json() : hunksJSON(std::move(r.hunks))},
                      {"path", path},
                      {"removed", r.removed},
                      {"status", status}};
}

ordered_json diffBinaryEntry(const std::string& path, const char* status) {
  return ordered_json{{"binary", true}, {"path", path}, {"status", status}};
}

// Two files whose texts as read (`text`, the first kCodeMax bytes of each)
// are the same: whether the rest, which the view does not read, differs.
bool differPastCap(const std::string& a, const std::string& b, const std::string& text) {
  // A text below the limit was read whole, so equal texts mean equal files. Otherwise sizes are
  // compared before the costlier digests, and a digest that fails counts as a difference.
  if (text.size() < kCodeMax) return false;
  if (fileSize(a) != fileSize(b)) return true;
  auto ha = base::sha256File(a), hb = base::sha256File(b);
  return !ha || !hb || *ha != *hb;
}

// Calls fn(worker, i) for every i below n, on `workers` threads (the
// caller's among them), each i once.
template <class Fn>
void diffInParallel(size_t n, size_t workers, Fn fn) {
  // Hands out the indexes, so a worker with small files simply takes more of them.
  std::atomic<size_t> next{0};
  auto run = [&](size_t w) {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(w, i);
  };
  // Declared after next and run, so it is destroyed first: the threads are joined before the
  // things they refer to go away.
  std::vector<std::jthread> threads;
  for (size_t w = 1; w < workers; w++) threads.emplace_back(run, w);
  run(0);
}

}  // namespace

// A final line break ends the last line and starts no new one: "a\n" and "a" both give one line,
// "\n" gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  if (text.back() == '\n') text.remove_suffix(1);
  while (true) {
    size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<diffOp> myers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return diffMyersSearch(a, b);
}

// Sets equal lines at both ends aside so that the search, whose cost grows with size and edits,
// sees just the middle.
std::vector<diffOp> diffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t h = 0;
  while (h < a.size() && h < b.size() && a[h] == b[h]) h++;
  // Bounded by what the head left over, so no line counts twice: for x against x, x the head takes
  // one line, the tail none, and one x is added.
  size_t t = 0;
  while (t < a.size() - h && t < b.size() - h && a[a.size() - 1 - t] == b[b.size() - 1 - t]) t++;
  std::vector<diffOp> out;
  out.reserve(h + t);
  for (size_t i = 0; i < h; i++) out.push_back({' ', a[i]});
  std::vector<std::string_view> ma(a.begin() + static_cast<std::ptrdiff_t>(h), a.end() - static_cast<std::ptrdiff_t>(t));
  std::vector<std::string_view> mb(b.begin() + static_cast<std::ptrdiff_t>(h), b.end() - static_cast<std::ptrdiff_t>(t));
  auto mid = myers(ma, mb);
  out.insert(out.end(), mid.begin(), mid.end());
  for (size_t i = a.size() - t; i < a.size(); i++) out.push_back({' ', a[i]});
  return out;
}

hunksResult unifiedHunks(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                         int context) {
  hunksResult r;
  auto ops = diffLines(a, b);
  const size_t n = ops.size();
  const size_t c = static_cast<size_t>(std::max(context, 0));
  // The one-based old and new line numbers before each operation, which become the start of a
  // hunk.
  std::vector<std::pair<int64_t, int64_t>> pos(n);
  int64_t ai = 1, bi = 1;
  for (size_t j = 0; j < n; j++) {
    pos[j] = {ai, bi};
    if (ops[j].K != '+') ai++;
    if (ops[j].K != '-') bi++;
    if (ops[j].K == '+') {
      r.added++;
      r.newOnly.append(ops[j].Text);
      r.newOnly += '\n';
    }
    if (ops[j].K == '-') r.removed++;
  }
  size_t total = 0;
  size_t i = 0;
  while (i < n) {
    if (ops[i].K == ' ') {
      i++;
      continue;
    }
    size_t d = i;
    size_t s = d >= c ? d - c : 0;
    size_t end = n;
    while (true) {
      while (d < n && ops[d].K != ' ') d++;
      if (d >= n) {
        end = n;
        break;
      }
      // Changes with fewer than 2c equal lines between them share a hunk. With a context of 3,
      // five equal lines join them and six split them, so the context of two hunks never overlaps.
      size_t run = d;
      while (run < n && ops[run].K == ' ' && run - d < 2 * c) run++;
      if (run < n && ops[run].K != ' ' && run - d < 2 * c) {
        d = run;
        continue;
      }
      end = std::min(d + c, n);
      break;
    }
    hunk h;
    h.a = pos[s].first;
    h.b = pos[s].second;
    // The hunk that would pass the limit is replaced by a notice and ends the list; the counts of
    // added and removed lines were made above and stay complete.
    total += end - s;
    if (total > kMaxHunkLines) {
      h.lines = {" … (more changes not shown)"};
      r.hunks.push_back(std::move(h));
      break;
    }
    h.lines.reserve(end - s);
    for (size_t j = s; j < end; j++) {
      std::string line(1, ops[j].K);
      line.append(ops[j].Text);
      h.lines.push_back(std::move(line));
    }
    r.hunks.push_back(std::move(h));
    i = end;
  }
  return r;
}

ordered_json hunksJSON(std::vector<hunk> hunks) {
  ordered_json out = ordered_json::array();
  for (auto& h : hunks) {
    ordered_json lines = ordered_json::array();
    for (auto& l : h.lines) lines.push_back(std::move(l));
    out.push_back({{"a", h.a}, {"b", h.b}, {"lines", std::move(lines)}});
  }
  return out;
}

ordered_json diffFolders(const std::string& from, const std::string& to) {
  auto oldFiles = builder::appFiles(from, builder::WithData::no);
  auto newFiles = builder::appFiles(to, builder::WithData::no);
  std::set<std::string> oldSet(oldFiles.begin(), oldFiles.end()), newSet(newFiles.begin(), newFiles.end());
  std::set<std::string> union_ = oldSet;
  union_.insert(newSet.begin(), newSet.end());
  // Sorted by path, and each result goes into the slot of its index, so the output order does not
  // depend on the threads. No two workers share a slot, so none needs a lock.
  const std::vector<std::string> paths(union_.begin(), union_.end());
  std::vector<ordered_json> entries(paths.size());  // null: unchanged
  std::vector<std::optional<std::string>> oldTexts(paths.size());  // for the old side's reach

  // What the new side adds to the reach comes only from its new files and
  // the lines the changes add: every other line is on the old side as well.
  // The old side is scanned whole only when that finds something.
  size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kDiffWorkers);
  // One worker for up to three files, two from four on, and so on to the limit.
  workers = std::min(workers, paths.size() / 4 + 1);
  // One scan per worker, merged once all threads have ended, so adding to a scan needs no lock
  // either.
  std::vector<std::unique_ptr<ReachScan>> fresh;
  for (size_t k = 0; k < workers; k++) fresh.push_back(std::make_unique<ReachScan>(to));
  diffInParallel(paths.size(), workers, [&](size_t w, size_t i) {
    ReachScan& newReach = *fresh[w];
    const std::string& path = paths[i];
    bool inOld = oldSet.count(path) > 0, inNew = newSet.count(path) > 0;
    auto& oldText = oldTexts[i];
    if (inOld) oldText = codeText(from + "/" + path);
    auto newText = inNew ? codeText(to + "/" + path) : std::nullopt;
    if (inNew && !inOld) {
      if (newText) newReach.add(path, *newText);
      entries[i] = newText ? diffTextEntry(path, "added", "", *newText) : diffBinaryEntry(path, "added");
    } else if (inOld && !inNew) {
      entries[i] = oldText ? diffTextEntry(path, "removed", *oldText, "") : diffBinaryEntry(path, "removed");
    } else if (oldText && newText) {
      // Leaves the entry null, which drops the file from the result.
      if (*oldText == *newText && !differPastCap(from + "/" + path, to + "/" + path, *oldText)) return;
      std::string added;
      entries[i] = diffTextEntry(path, "changed", *oldText, *newText, &added);
      newReach.add(path, added);
    } else {
      // A text that became binary adds nothing; one that became text, all of it.
      if (newText) newReach.add(path, *newText);
      if (fileSize(from + "/" + path) != fileSize(to + "/" + path)) entries[i] = diffBinaryEntry(path, "changed");
    }
  });
  for (size_t k = 1; k < workers; k++) fresh[0]->merge(*fresh[k]);
  ordered_json files = ordered_json::array();
  for (auto& e : entries)
    if (!e.is_null()) files.push_back(std::move(e));
  codeReach added = fresh[0]->finish("");
  // Against the old manifest alone first: a whole scan of the old side can
  // only take more away, so nothing found here means nothing is new.
  ReachScan old(from);
  ordered_json gained = reachAdded(old.finish(""), added);
  if (gained.contains("hosts") || gained.contains("reads") || gained.contains("env") || gained.contains("calls") ||
      gained.contains("shares") || gained.contains("python")) {
    std::vector<std::unique_ptr<ReachScan>> olds;
    for (size_t k = 0; k < workers; k++) olds.push_back(std::make_unique<ReachScan>(from));
    // Uses the texts kept from the first pass; files that are new or not text have none and are
    // skipped.
    diffInParallel(paths.size(), workers, [&](size_t w, size_t i) {
      if (oldTexts[i]) olds[w]->add(paths[i], *oldTexts[i]);
    });
    for (size_t k = 1; k < workers; k++) olds[0]->merge(*olds[k]);
    gained = reachAdded(olds[0]->finish(""), added);
  }
  return ordered_json{{"files", files}, {"reach_added", gained}};
}

base::Result<ordered_json> codeDiff(const std::string& app, const std::string& folder, const std::string& at) {
  std::string from = TRY(versionDir(app, at));
  auto names = builder::snapshots(app);
  // Without an earlier neighbour in the list, the version is compared with the folder itself and
  // "to" stays empty. With snapshots c, b, a, asking for b compares b with c, and asking for c
  // compares c with the folder.
  std::string to = folder, toName;
  for (size_t i = 1; i < names.size(); i++) {
    if (names[i] == at) {
      toName = names[i - 1];
      to = builder::histDir(app) + "/" + toName;
      break;
    }
  }
  ordered_json out = diffFolders(from, to);
  return ordered_json{{"files", out["files"]}, {"from", at}, {"reach_added", out["reach_added"]}, {"to", toName}};
}

}  // namespace tessary::codemap
