// Changes to the library's structure in checked batches: typed changes
// (LibOp), their one-sentence descriptions, the check of a whole batch, its
// application with one commit per collection, the undo of such a commit,
// and the library's list of internal websites (.sites.json).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"
#include "hub/library/library.h"

namespace tessary::library {

struct LibOp {
  std::string Op, Collection, Path, To, Title, Section, Name, URL;
};
// Keys in any letter case; unknown keys ignored. A non-text value is an error.
[[nodiscard]] Result<LibOp> libOpFromJSON(const nlohmann::json& j);
// "op" always, the other keys only when not empty.
nlohmann::ordered_json libOpJSON(const LibOp& op);

struct Site {
  std::string Title, URL;
};

// Per collection name, per cleaned page path: present (true) or absent.
using PageOverlay = std::map<std::string, std::map<std::string, bool>>;

// The change as one sentence for the person who approves it.
std::string Describe(const LibOp& op);
// "/" in front, cleaned lexically without climbing above the root, the "/"
// taken off again.
std::string cleanRel(std::string_view path);
// Applies `edit` to the collection's navigation, in memory and in its
// collection.json (sorted keys, other keys kept).
[[nodiscard]] Status navEdit(Collection& c,
                             const std::function<std::vector<NavSection>(std::vector<NavSection>)>& edit);

// Collection name (as the changes give it) to the short commit id.
using CommitMap = std::map<std::string, std::string>;

// Reorganises one library; every call takes the library's lock as needed.
class Reorganizer {
 public:
  explicit Reorganizer(Library& lib) : lib_(lib) {}

  // One text per change: empty when it may be made, else why not.
  std::vector<std::string> Check(const std::vector<LibOp>& ops) const;
  [[nodiscard]] Status check(PageOverlay& overlay, const LibOp& op) const;
  struct Applied {
    CommitMap commits;  // empty when a step failed
    std::optional<base::Error> error;  // the first error kept
    bool refused = false;  // the check refused the batch: no map at all
  };
  Applied Apply(const std::vector<LibOp>& ops,
                                                         const std::string& message,
                                                         const std::string& who);
  [[nodiscard]] Result<std::string> UndoCommit(const Collection& c, const std::string& id,
                                               const std::string& who);
  // Finishes a batch that a kill cut off: its steps are put back, or, when
  // they were all done, the collections it had not committed yet are
  // committed; and commits a move, trash or undo cut off before its commit
  // (Library::recoverStagedAct). Run when the library starts and before
  // every batch.
  void Recover();

  std::vector<Site> Sites() const;
  [[nodiscard]] Status saveSites(const std::vector<Site>& sites);

 private:
  std::string sitesFile() const { return lib_.root() + "/.sites.json"; }
  // The batch under way; none between batches.
  std::string journalFile() const { return lib_.root() + "/.batch.json"; }
  void recoverLocked();
  bool pageExists(const PageOverlay& overlay, const Collection& c, std::string_view path) const;

  Library& lib_;
};

namespace detail {
// Called inside a batch with "step" after each step, "steps done" once the
// batch is noted as done, and "commit" after each collection's commit.
void setBatchHookForTest(std::function<void(std::string_view)> hook);
}  // namespace detail

}  // namespace tessary::library
