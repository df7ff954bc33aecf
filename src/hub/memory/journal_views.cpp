/*
 * Makes the journal's derived files from its entries and answers searches over them.
 * regenerateJournalLocked reads the entries, puts their list into INDEX.md and has regenerateViews
 * write the topic pages, then the month digests and, at the very end, digests/README.md. The time
 * of that last file stands for the whole set: viewsBehindEntries compares it with the entries
 * folder's, and catchUpViews regenerates on a read when it lags. JournalSearch filters the entries
 * themselves, not the views, and with a query reorders them by the vectors in the search index.
 */
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>

#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/memory/context_blocks.h"
#include "hub/memory/embedder.h"
#include "hub/memory/index_file.h"
#include "hub/memory/journal.h"
#include "hub/memory/record.h"
#include "hub/memory/reindex.h"

namespace tessary::memory {

namespace {

// Used only when INDEX.md is made new; an existing file keeps the heading it has.
constexpr const char* kIndexHead = "# Journal — research findings index";

std::string joined(const std::vector<std::string>& lines) { return base::join(lines, "\n") + "\n"; }

std::string indexLine(const JournalEntry& e) {
  std::string line = "- " + e.Date + " [" + e.Outcome + "]";
  if (!e.SupersededBy.empty()) line += " [superseded → " + e.SupersededBy + "]";
  // Words holding a marker would end (or begin) the list inside it, and the
  // next regeneration would keep the rest as the person's text, once more
  // each time.
  return quoteMarkers(line + " **" + e.Topic + "**: [" + e.Title + "](entries/" + e.ID + ".md) — " + e.TLDR,
                      {kIndexStart, kIndexEnd});
}

// Replaces what lies between the markers and carries the text on either side over byte for byte.
// The same list put in twice gives the same text, which lets writeIndex see that nothing changed.
std::string indexText(const std::optional<std::string>& old, const std::string& list) {
  if (old) {
    size_t start = old->find(kIndexStart);
    // The end marker is looked for behind the start marker, so one that stands earlier in the
    // notes is not paired with it.
    size_t end = start == std::string::npos ? std::string::npos
                                            : old->find(kIndexEnd, start + std::string_view(kIndexStart).size());
    if (end != std::string::npos) {
      return old->substr(0, start) + kIndexStart + "\n" + list + "\n" + kIndexEnd +
             old->substr(end + std::string_view(kIndexEnd).size());
    }
  }
  return joined({kIndexHead, "", kIndexStart, list, kIndexEnd});
}

// The list put between the markers of the person's INDEX.md as it is at the
// rename, so their notes around it saved meanwhile stay; a file that holds
// it already is left as it is. One that cannot be read (or is no file) is
// replaced whole.
base::Status writeIndex(const std::string& path, const std::string& list) {
  auto changed = changeShared(path, 0644, ".tmp",
                              [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
                                std::string next = indexText(now, list);
                                // An empty optional asks for no write, so an unchanged INDEX.md
                                // keeps its file time.
                                if (now == next) return std::optional<std::string>();
                                return std::optional<std::string>(std::move(next));
                              });
  if (changed) return changed;
  struct ::stat st {};
  // Tells the two kinds of failure apart. If nothing is at the path, or a regular file there reads
  // well, the writing failed, and replacing the file would lose the notes in it. The size limit is
  // beyond any real file, so a large one does not count as unreadable.
  if (::lstat(path.c_str(), &st) != 0 || base::readRegularFile(path, std::numeric_limits<size_t>::max() / 2)) {
    return changed;  // the write's own failure
  }
  return base::writeFileAtomic(path, indexText(std::nullopt, list), 0644);
}

using Group = std::vector<const JournalEntry*>;

// Stable on (outcome rank, date ascending).
void sortByRank(Group& g, const std::map<std::string, size_t>& ranks) {
  // An outcome the configuration does not list ranks behind the listed ones: with three distinct
  // outcomes ranked 0 to 2, it gets 3.
  auto rank = [&](const JournalEntry* e) {
    auto it = ranks.find(e->Outcome);
    return it == ranks.end() ? ranks.size() : it->second;
  };
  std::stable_sort(g.begin(), g.end(), [&](const JournalEntry* a, const JournalEntry* b) {
    size_t ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    // Dates compare as text, which is the order of time for YYYY-MM-DD. Entries of one date keep
    // the order of their paths.
    return a->Date < b->Date;
  });
}

bool timeAfter(const struct ::timespec& a, const struct ::timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Every add renames a file into entries/, so the folder's own time tells
// one with one look. File times move in clock ticks of a few milliseconds:
// an entry renamed in the tick its views were made in gives both one time,
// so a file as old as the folder is behind (made once more, at worst).
// A time past the present is passed over, or every read would make the
// file again.
bool olderThanEntries(const std::string& dir, const struct ::stat& made) {
  struct ::stat entries {};
  // Without an entries folder there is nothing to be behind.
  if (::stat((dir + "/entries").c_str(), &entries) != 0) return false;
  struct ::timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // With entries changed at second 10.004, a file made at 10.004 is behind and one made at 10.008
  // is not. Both tests are negated so that equal times fall on the side of making the file again.
  return !timeAfter(made.st_mtim, entries.st_mtim) && !timeAfter(entries.st_mtim, now);
}

}  // namespace

bool viewsBehindEntries(const std::string& dir) {
  struct ::stat last {};
  // No README yet: the views are behind only if there are entries, so reading an empty journal
  // does not create them.
  if (::stat((dir + "/digests/README.md").c_str(), &last) != 0) {
    return base::isDir(dir + "/entries") && !mdFiles(dir + "/entries").empty();
  }
  return olderThanEntries(dir, last);
}

bool searchIndexBehindEntries(const Config& cfg) {
  std::string dir = cfg.JournalDir();
  struct ::stat bin {};
  return !dir.empty() && ::stat(cfg.JournalBin().c_str(), &bin) == 0 && olderThanEntries(dir, bin);
}

void catchUpViews(const Config& cfg) {
  std::string dir = cfg.JournalDir();
  // This first look takes no lock, so a read with current views does not wait for a writer.
  if (dir.empty() || !viewsBehindEntries(dir)) return;
  base::ProcessLock held = lockStore(dir);
  // Looks again under the lock, because another process may have made the views while this one
  // waited. A failure is dropped: the search reads the entries and can go on without views.
  if (viewsBehindEntries(dir)) (void)regenerateJournalLocked(cfg, dir);
}

// Regenerates without asking whether anything is behind.
base::Status RegenerateJournal(const Config& cfg) {
  std::string dir = TRY(requireJournal(cfg));
  base::ProcessLock held = lockStore(dir);
  return regenerateJournalLocked(cfg, dir);
}

base::Status regenerateJournalLocked(const Config& cfg, const std::string& dir) {
  // Taken before the entries are read. Were it taken after, an entry saved between the two would
  // be missing from the views and yet match the later listing.
  FolderListing read = listingOf(dir + "/entries");
  std::vector<JournalEntry> entries = AllEntries(cfg);
  // Pointers into entries, which must not grow or move from here on.
  std::vector<const JournalEntry*> byDate;
  for (const JournalEntry& e : entries) byDate.push_back(&e);
  std::stable_sort(byDate.begin(), byDate.end(),
                   [](const JournalEntry* a, const JournalEntry* b) { return a->Date > b->Date; });
  std::vector<std::string> lines;
  for (const JournalEntry* e : byDate) lines.push_back(indexLine(*e));
  std::string list = lines.empty() ? "_No entries yet._" : base::join(lines, "\n");
  // Comes before the other views, so that a failure here returns with digests/README.md still old
  // and the next read tries again.
  TRY(writeIndex(dir + "/INDEX.md", list));
  TRY(regenerateViews(cfg, dir, entries));
  // An entry saved by hand meanwhile: the views are made again on the next
  // read, not taken as current without it.
  if (listingOf(dir + "/entries") != read) dateBehind(dir + "/digests/README.md", dir + "/entries");
  return {};
}

base::Status regenerateViews(const Config& cfg, const std::string& dir,
                             const std::vector<JournalEntry>& entries) {
  std::map<std::string, size_t> ranks;
  // emplace leaves an existing key alone, so an outcome listed twice keeps its first rank.
  for (size_t i = 0; i < cfg.Outcomes.size(); i++) ranks.emplace(cfg.Outcomes[i], i);

  std::string topicDir = dir + "/by_topic";
  TRY(base::makeDirs(topicDir, 0755));
  // Topics in order of first appearance, which a map would lose; it settles ties in the table by
  // entry count.
  std::vector<std::string> topics;
  std::map<std::string, Group> byTopic;
  for (const JournalEntry& e : entries) {
    if (!byTopic.count(e.Topic)) topics.push_back(e.Topic);
    byTopic[e.Topic].push_back(&e);
  }
  for (const std::string& topic : topics) {
    // A copy, so sorting for the page leaves byTopic in its first order.
    Group g = byTopic[topic];
    sortByRank(g, ranks);
    std::vector<std::string> lines = {"# " + cfg.TopicLabel + ": " + topic, "",
                                      base::format("_%d entries_", g.size()), ""};
    for (size_t i = 0; i < g.size(); i++) {
      // The group is sorted by outcome rank, so a change from the line before starts the next
      // section.
      if (i == 0 || g[i]->Outcome != g[i - 1]->Outcome) {
        lines.insert(lines.end(), {"", "## " + g[i]->Outcome, ""});
      }
      lines.push_back("- " + g[i]->Date + " [" + g[i]->Title + "](../entries/" + g[i]->ID + ".md) — " +
                      g[i]->TLDR);
    }
    // A topic written by hand may hold slashes or spaces, so the file name goes through safeTopic.
    // The links in the table below use the same function and must keep doing so.
    TRY(base::writeFileAtomic(topicDir + "/" + safeTopic(topic) + ".md", joined(lines), 0644));
  }
  std::vector<std::string> byCount = topics;
  std::stable_sort(byCount.begin(), byCount.end(), [&](const std::string& a, const std::string& b) {
    return byTopic[a].size() > byTopic[b].size();
  });
  std::vector<std::string> table = {"# Topics", "", "| topic | entries | last |", "|---|--:|---|"};
  for (const std::string& topic : byCount) {
    std::string last;
    // Starts empty, which sorts before any date, so the greatest date text wins.
    for (const JournalEntry* e : byTopic[topic]) last = std::max(last, e->Date);
    table.push_back(
        base::format("| [%s](%s.md) | %d | %s |", topic, safeTopic(topic), byTopic[topic].size(), last));
  }
  TRY(base::writeFileAtomic(topicDir + "/README.md", joined(table), 0644));

  std::string digestDir = dir + "/digests";
  TRY(base::makeDirs(digestDir, 0755));
  std::map<std::string, Group> byMonth;
  for (const JournalEntry& e : entries) {
    // The first 7 characters are YYYY-MM. An entry with a shorter date gets no digest but is still
    // in INDEX.md and on its topic page.
    if (e.Date.size() >= 7) byMonth[e.Date.substr(0, 7)].push_back(&e);
  }
  for (const auto& [month, group] : byMonth) {
    // A map, so the topics within a month come in byte order, not by size as in the topic table.
    std::map<std::string, Group> monthTopics;
    for (const JournalEntry* e : group) monthTopics[e->Topic].push_back(e);
    std::vector<std::string> lines = {"# " + month, "", base::format("_%d entries_", group.size()), ""};
    for (auto& [topic, g] : monthTopics) {
      sortByRank(g, ranks);
      lines.insert(lines.end(), {"", "## " + topic, ""});
      for (const JournalEntry* e : g) {
        lines.push_back("- [" + e->Outcome + "] [" + e->Title + "](../entries/" + e->ID + ".md) — " + e->TLDR);
      }
    }
    TRY(base::writeFileAtomic(digestDir + "/" + safeTopic(month) + ".md", joined(lines), 0644));
  }
  std::vector<std::string> months = {"# Digests", "", "| month | entries |", "|---|--:|"};
  // The map holds months in ascending order; walking it backwards lists the newest first.
  for (auto it = byMonth.rbegin(); it != byMonth.rend(); ++it) {
    months.push_back(base::format("| [%s](%s.md) | %d |", it->first, safeTopic(it->first), it->second.size()));
  }
  // Must stay the last write: its time says that all views before it were finished. An earlier
  // failure returns before this line and leaves the old time.
  return base::writeFileAtomic(digestDir + "/README.md", joined(months), 0644);
}

nlohmann::ordered_json toJSON(const std::vector<JournalRow>& rows) {
  // Starts as an array, so no rows give [] and not null. The ordered type keeps the keys in the
  // order written here.
  auto out = nlohmann::ordered_json::array();
  for (const JournalRow& r : rows) {
    out.push_back({{"id", r.ID},
                   {"date", r.Date},
                   {"topic", r.Topic},
                   {"outcome", r.Outcome},
                   {"title", r.Title},
                   {"tldr", r.TLDR},
                   {"tags", r.Tags},
                   {"supersedes", r.Supersedes},
                   {"superseded_by", r.SupersededBy},
                   {"doc", r.Doc}});
  }
  return out;
}

std::vector<JournalRow> JournalSearch(const Config& cfg, const JournalFilter& f) {
  catchUpViews(cfg);
  std::vector<JournalRow> rows;
  for (const JournalEntry& e : AllEntries(cfg)) {
    // Set filters must all hold, and an empty one lets everything pass. The topic is compared as
    // stored, and JournalAdd stores the safeTopic form, so an entry added under "a b" is found by
    // "a_b".
    if (!f.topic.empty() && f.topic != e.Topic) continue;
    if (!f.outcome.empty() && f.outcome != e.Outcome) continue;
    // Both bounds are inclusive and compared as text. A bare month works for since, but as until
    // it leaves out that whole month, because YYYY-MM sorts before YYYY-MM-DD.
    if (!f.since.empty() && e.Date < f.since) continue;
    if (!f.until.empty() && e.Date > f.until) continue;
    if (!f.tag.empty() && std::find(e.Tags.begin(), e.Tags.end(), f.tag) == e.Tags.end()) continue;
    rows.push_back({e.ID, e.Date, e.Topic, e.Outcome, e.Title, e.TLDR, base::join(e.Tags, ", "), e.Supersedes,
                    e.SupersededBy, e.Doc});
  }
  // Newest first. The later sort by score is stable too, so this order decides between equal
  // scores.
  std::stable_sort(rows.begin(), rows.end(), [](const JournalRow& a, const JournalRow& b) { return a.Date > b.Date; });
  // Without an index file the query has no effect, and the rows stay in date order.
  if (!f.query.empty() && base::fileExists(cfg.JournalBin())) {
    auto embedder = GetEmbedder(cfg);
    // Vectors of another embedder (the hashing one, made while the model
    // was still downloading) rank nothing right against this one's query.
    std::string madeBy = FileEmbedder(cfg.JournalBin());
    if (searchIndexBehindEntries(cfg) || (!madeBy.empty() && madeBy != embedder->Name())) {
      (void)ReindexJournal(cfg);
    }
    // Reads whatever index is there, even if the rebuild above failed. One that cannot be read
    // leaves the date order.
    if (auto ix = ReadIndex(cfg.JournalBin())) {
      std::vector<float> q = embedder->Embed(f.query);
      std::map<std::string, double> scores;
      // With another dimension the dot product has no meaning. The scores then stay empty, each
      // row gets -1.0 and the stable sort changes nothing.
      if (static_cast<size_t>(ix->Dim) == q.size()) {
        for (size_t i = 0; i < ix->Entries.size(); i++) {
          auto v = ix->vec(i);
          double dot = 0;
          for (size_t j = 0; j < q.size(); j++) dot += static_cast<double>(v[j]) * q[j];
          // Brings the source path down to an entry id: "entries/x.md" becomes "x". JournalAdd
          // names files by id, so this matches the row's ID.
          std::string name = ix->Entries[i].SrcPath;
          if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
          if (base::endsWith(name, ".md")) name.resize(name.size() - 3);
          scores[name] = dot;
        }
      }
      auto score = [&](const JournalRow& r) {
        auto it = scores.find(r.ID);
        // An entry the index does not know stays in the result, behind those with a score above
        // -1.0.
        return it == scores.end() ? -1.0 : it->second;
      };
      std::stable_sort(rows.begin(), rows.end(),
                       [&](const JournalRow& a, const JournalRow& b) { return score(a) > score(b); });
    }
  }
  // Cut only after ranking, so the k best rows remain and not the k newest. Zero or a negative k
  // means no limit.
  if (f.k > 0 && rows.size() > static_cast<size_t>(f.k)) rows.resize(static_cast<size_t>(f.k));
  return rows;
}

}  // namespace tessary::memory
