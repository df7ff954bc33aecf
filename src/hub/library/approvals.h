// The person's approvals of publish commands: a command runs only when its
// exact fingerprint (workspace, source folder, command and the digest of the
// script it starts) has been approved. Kept in "<library>/.approved.json",
// never in the repository that agents change. Any thread may call these.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/library/sources.h"

namespace tessary::library {

struct PublishFingerprint {
  std::string Hash;
  std::string Workspace;
  std::string Dir;
  std::string Command;
  std::string Script;
  std::string ScriptText;
  std::string ScriptHash;
};

struct ApprovalRec {
  PublishFingerprint FP;
  int64_t At = 0;  // seconds since the Unix epoch
};

base::ordered_json fingerprintToJSON(const PublishFingerprint& f);
base::ordered_json approvalToJSON(const ApprovalRec& a);

// Runs one short command on the workspace's machine when the command starts
// a script; takes no lock.
[[nodiscard]] base::Result<PublishFingerprint> publishFingerprint(const SourceMatch& m);
// The command with every "{files}" replaced by the files, each quoted.
std::string publishCommand(const std::string& command, const std::vector<std::string>& files);

class PublishApprovals {
 public:
  // Reads "<root>/.approved.json"; anything unreadable gives no approvals.
  explicit PublishApprovals(const std::string& libraryRoot);

  bool Has(const PublishFingerprint& f);
  // The newest approval for the same workspace and folder, without its text.
  std::optional<ApprovalRec> Previous(const PublishFingerprint& f);
  // Records the approval now and rewrites the file.
  void Add(const PublishFingerprint& f);

  const std::string& file() const { return file_; }

 private:
  std::mutex mu_;
  std::string file_;
  std::vector<ApprovalRec> list_;
};

inline constexpr size_t kKeptApprovals = 300;

namespace detail {
// The script a command starts ("" for none), as written without its quotes.
std::string scriptOf(const std::string& command);
}  // namespace detail

}  // namespace tessary::library
