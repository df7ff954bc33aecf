/*
 * Works out which local files a deploy sends, where each is read, and packs them with their sums.
 * filesOf gives relative names, deploySource turns a name into a path, and tarFrom takes that step
 * as a callback, so packing needs no record. The rule for _components must stay alike in filesOf
 * and deploySource, since the one resolves the names the other gives.
 */
#include "hub/services/deploy_files.h"

#include <sys/stat.h>

#include <set>
#include <string_view>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/pack.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/builder/app_ops.h"

namespace tessary::services {

std::vector<std::string> filesOf(apphost::Desk&, const apphost::App& app, const deployRecord& r) {
  std::vector<std::string> out;
  // An explicit list counts only without `from`; with `from` set the list is ignored and the
  // source folder is walked.
  if (!r.files.empty() && r.from.empty()) {
    out = r.files;
  } else {
    for (auto& f : builder::appFiles(srcDir(r, app), builder::WithData::no))
      if (!base::startsWith(f, "data/")) out.push_back(std::move(f));
  }
  // The list or the walk may already hold _components files; the set keeps them from being packed
  // twice.
  std::set<std::string> have(out.begin(), out.end());
  for (const auto& f : builder::appFiles(app.dir + "/_components", builder::WithData::no)) {
    std::string rel = "_components/" + f;
    if (have.insert(rel).second) out.push_back(std::move(rel));
  }
  return out;
}

base::Result<std::string> deploySource(const apphost::App& app, const std::string& rel, const deployRecord& r) {
  // With `from` "server", "main.py" is read from server/ in the app's folder, but
  // "_components/a.js" from the app's folder itself.
  if (!r.from.empty() && base::startsWith(rel, "_components/")) return base::jail(app.dir, rel);
  return base::jail(srcDir(r, app), rel);
}

std::string sumOfFile(const std::string& path) {
  auto sum = base::sha256File(path);
  return sum ? *sum : std::string();
}

base::Result<Packed> tarFrom(const SourceOf& source, const std::vector<std::string>& files) {
  Packed out;
  std::vector<base::PackEntry> entries;
  entries.reserve(files.size());
  for (const auto& rel : files) {
    auto path = source(rel);
    if (!path) return base::fail(base::format("%s: %v", rel, path.error().message()));
    // A FIFO or a device where a file belongs would hold the read for ever.
    struct ::stat st{};
    // stat follows links, so a link to a regular file passes. A failed stat is not reported here;
    // the read below gives the error.
    if (::stat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return base::fail(base::format("%s: not a regular file", rel));
    auto bytes = base::readFile(*path);
    if (!bytes) return base::fail(base::format("%s: %v", rel, bytes.error().message()));
    // Only the execute bit is carried over: 0700 becomes 0755, and 0600 becomes 0644.
    mode_t mode = (st.st_mode & 0111) ? 0755 : 0644;
    // Has to come before the next line, which moves the bytes away.
    out.sums[rel] = base::sha256Hex(*bytes);
    entries.push_back({rel, std::move(*bytes), mode});
  }
  out.archive = TRY(base::tarGz(entries, base::nowMs() / 1000));
  return out;
}

std::string selfProof(const std::string& pattern) {
  static constexpr std::string_view kSpecial = "[\\^$.|?*+()";
  // A special first character is left as it is, since brackets could change the pattern: "^python"
  // would become "[^]python".
  if (pattern.empty() || kSpecial.find(pattern[0]) != std::string_view::npos) return pattern;
  return "[" + pattern.substr(0, 1) + "]" + pattern.substr(1);
}

}  // namespace tessary::services
