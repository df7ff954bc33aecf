// The document library: collections of Markdown pages in the data folder's
// "library" folder, each a git repository described by its collection.json.
// A Collection is loaded afresh for every request and only read; the Library
// makes every change, each one a commit authored by whoever asked, under its
// one lock. Any thread may call either.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"

namespace tessary::library {

using base::Result;
using base::Status;

// Commits are made by the hub; pages are written by the named agent. Both
// addresses lie in a mail domain that never leaves this computer.
inline constexpr const char* kHubName = "Vellumark Tessary";
inline constexpr const char* kHubEmail = "hub@vellumark-tessary.localhost";
inline constexpr const char* kAuthorEmail = "agent@vellumark-tessary.localhost";

// The largest page a write takes, in bytes.
inline constexpr size_t kMaxPage = 2 * 1024 * 1024;

struct NavSection {
  std::string Section;
  std::vector<std::string> Pages;
};

// A folder outside the collection whose top-level Markdown files show as
// read-only pages under Name.
struct Mount {
  std::string Name;
  std::string Path;
  std::vector<std::string> Files;
  bool Pull = false;
};

struct Page {
  std::string Path;
  std::string Title;
  std::string Section;
  bool ReadOnly = false;
  std::string Updated;  // YYYY-MM-DD, local time
};
// {"path", "title", "section", "read_only"?, "updated"?} in that order.
nlohmann::ordered_json pageJSON(const Page& p);

// The newest commit that touched a page; all empty when there is none.
struct LastChangeInfo {
  std::string by, why, on;
  std::string commit;  // the short id
};

// One commit that touched a page.
struct Change {
  std::string Commit, By, Why, When;
};

struct SearchHit {
  std::string path, title, section, snippet;
};

// A page as a writer read it before it made the page's new text from it.
struct ReadBefore {
  bool existed = false;  // false: there was no page yet
  std::string text;
};

struct Written {
  std::string commit;  // empty without git
  bool merged = false;  // a change made since the read is kept beside this one
  size_t bytes = 0;     // the page's length as written
};

struct SyncResult {
  int64_t atMs = 0;
  std::string Error;
};

class Library;

class Collection {
 public:
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Agents;
  std::vector<NavSection> Nav;
  std::vector<Mount> Mounts;

  const std::string& dir() const { return dir_; }

  struct Resolved {
    std::string file;
    bool readOnly = false;
    std::string rel;  // the cleaned page path
  };
  // Where a page path leads. The real file must lie in the collection's
  // folder (a mount's folder for mount pages): a link that leads out is
  // "not a page".
  [[nodiscard]] Result<Resolved> resolve(std::string_view path) const;
  std::vector<Page> Pages() const;
  [[nodiscard]] Result<std::pair<std::string, Page>> Read(std::string_view path) const;
  LastChangeInfo LastChange(std::string_view path) const;

  struct Writable {
    std::string file;
    std::string rel;
  };
  [[nodiscard]] Result<Writable> writable(std::string_view path) const;

  std::vector<Change> History(std::string_view path, int n) const;
  std::string Version(std::string_view path) const;
  // Version of a page whose newest commit is `commit` (as LastChange found
  // it), without asking git again.
  std::string VersionAfter(std::string_view path, const std::string& commit) const;
  // Ranked by score; equal scores keep the order of Pages. limit <= 0: all.
  std::vector<SearchHit> Search(std::string_view query, int limit) const;

 private:
  friend class Library;
  std::string dir_;
};

class Library {
 public:
  explicit Library(std::string root);
  // The data folder's "library" folder, made when missing.
  static std::shared_ptr<Library> NewLibrary();

  const std::string& root() const { return root_; }

  // Every loadable collection, by name.
  std::vector<library::Collection> Collections() const;
  [[nodiscard]] Result<library::Collection> Collection(std::string_view name) const;

  [[nodiscard]] Result<library::Collection> Create(const std::string& name,
                                                   const std::string& title,
                                                   const std::string& remote);
  // Each answers the short commit id, empty without git.
  [[nodiscard]] Result<std::string> Write(const library::Collection& c, std::string_view path,
                                          std::string_view content, const std::string& why,
                                          std::string_view agent);
  // Write of a text made from the page as `before` found it: a page that
  // changed since gets both changes, merged line by line as git merges;
  // changes that touch the same lines, a page made since or one moved or
  // trashed since refuse the write, and nothing is written.
  [[nodiscard]] Result<Written> WriteOnto(const library::Collection& c, std::string_view path,
                                          const ReadBefore& before, std::string_view content,
                                          const std::string& why, std::string_view agent);
  [[nodiscard]] Result<std::string> Move(const library::Collection& c, std::string_view from,
                                         std::string_view to, const std::string& why,
                                         std::string_view agent);
  [[nodiscard]] Result<std::string> Trash(const library::Collection& c, std::string_view path,
                                          const std::string& why, std::string_view agent);
  [[nodiscard]] Result<std::string> Undo(const library::Collection& c, std::string_view path,
                                         const std::string& commitID, std::string_view agent);
  // The library's lock must be held. A push that fails is logged, not
  // returned: the next sync pushes again.
  [[nodiscard]] Result<std::string> commitAndPush(const library::Collection& c,
                                                  const std::string& author,
                                                  const std::string& message,
                                                  const std::vector<std::string>& paths);

  // The library's lock must be held. Pushes when the collection has a
  // remote; a failure is logged, and the next sync pushes again.
  void pushIfRemote(const library::Collection& c);
  // The library's lock must be held. An act whose change git stages before
  // its commit (a move, a trash, an undo): `stage` makes the change, and the
  // act's paths are committed; from before the change until the commit the
  // act is noted in the library's folder, so that one a kill cuts off in
  // between is committed with its own words by recoverStagedAct. An act
  // whose commit fails is put back: its paths as they were, in the work
  // tree and the index.
  [[nodiscard]] Result<std::string> stagedAct(const library::Collection& c, const std::string& author,
                                              const std::string& message,
                                              const std::vector<std::string>& paths,
                                              const std::function<Status()>& stage);
  // The library's lock must be held. Commits what an act cut off by a kill
  // had staged (unless its collection has a commit since), with the act's
  // author and message. Run when the library starts and before every batch.
  void recoverStagedAct();
  // The library's lock must be held. Puts a collection whose sync a stop cut
  // off in the middle of its rebase back on its branch (run by
  // recoverStagedAct and before every sync).
  void recoverCutSync();

  [[nodiscard]] Status Sync(const library::Collection& c);
  std::optional<SyncResult> LastSync(const std::string& name) const;
  // Syncs every collection at once, then every 300 s, until `stop` fires.
  void SyncLoop(std::stop_token stop);

  // The one lock of every change, for the operations of other files that
  // commit (batches, undo of a batch). Every Library of one root shares it,
  // so a library started again while the old one still ends its work (a
  // restart) never changes a collection beside it.
  std::mutex& lock() { return mu_; }

 private:
  [[nodiscard]] Result<Written> write(const library::Collection& c, std::string_view path,
                                      std::string_view content, const std::string& why,
                                      std::string_view agent, const ReadBefore* before);

  std::string actNote() const { return root_ + "/.act.json"; }
  // Notes a change before it is made, for recoverStagedAct; false when the
  // collection is not under git or the note could not be written.
  bool noteAct(const library::Collection& c, const std::string& author, const std::string& message,
               const std::vector<std::string>& paths, const char* kind);

  std::string root_;
  std::mutex& mu_;
  std::map<std::string, SyncResult> state_;
};

bool validCollectionName(std::string_view name);
// The title of a page: its first "# " line within the first 4096 bytes, cut
// before " — "; else the file name without its extension.
std::string pageTitle(const std::string& file, std::string_view pagePath);
// Trimmed, "an agent" when empty, at most 60 bytes.
std::string cleanAgent(std::string_view name);
// The local date of a time in ms since the epoch, as YYYY-MM-DD.
std::string localDate(int64_t ms);
// Where a page (a path ending in ".md") trashed on `date` goes: the n-th
// trashed that day under one path gets "-n" before its ".md", so a copy
// trashed earlier the same day keeps its name.
std::string trashPath(std::string_view date, std::string_view page, int n);

namespace detail {
// How long the sync loop waits between passes.
void setSyncIntervalForTest(std::chrono::milliseconds interval);
// Called with "staged" once a move, a trash or an undo has staged its
// change, before its commit, and with "written" once a write has written its
// page, before its commit; with "undo checked" once an undo has checked
// the page's newest change, before it takes the library's lock; and with
// "move waits", "trash waits" and "create waits" just before those take it;
// with "create laid out" once a new collection's files and repository lie
// beside its name, before its first commit.
void setActHookForTest(std::function<void(std::string_view)> hook);
}  // namespace detail

}  // namespace tessary::library
