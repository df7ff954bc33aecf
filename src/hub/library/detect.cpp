/*
 * Runs one shell script in a workspace and turns its tab-separated lines into ranked guesses at
 * where a website's source lies. detectSites sends the text of detectScript and hands the output
 * to candidatesOf, which groups the lines by repository, finds the site folder from a generator's
 * config file or through staticRoot, and has presetsFor propose ways to publish. The R, H and F
 * lines are the contract between script and parser, so both must change together.
 */
#include "hub/library/detect.h"

#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/workspace.h"
#include "hub/library/sources.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;
using base::ordered_json;

constexpr auto kDetectTime = 60s;
constexpr size_t kMaxScripts = 3;

// The pattern is searched for within a path relative to the repository; its (^|/) start keeps
// "my-next.config.js" from passing as "next.config.js". The kind ends up in the candidate, where
// "static" is reserved for sites that match no row.
struct Generator {
  const char* pattern;
  const char* kind;
};
// The first row that matches wins.
constexpr Generator kGenerators[] = {
    {R"((^|/)next\.config\.[mc]?[jt]s$)", "Next.js"},
    {R"((^|/)astro\.config\.[mc]?[jt]s$)", "Astro"},
    {R"((^|/)hugo\.(toml|ya?ml)$)", "Hugo"},
    {R"((^|/)_config\.ya?ml$)", "Jekyll"},
    {R"((^|/)(\.eleventy\.js|eleventy\.config\.[mc]?js)$)", "Eleventy"},
    {R"((^|/)gatsby-config\.[jt]s$)", "Gatsby"},
    {R"((^|/)docusaurus\.config\.[jt]s$)", "Docusaurus"},
    {R"((^|/)vite\.config\.[mc]?[jt]s$)", "Vite"},
};

// detectScript pastes this between single quotes for grep -E, so it must stay an extended regular
// expression without a single quote. A file that a row of kGenerators should find has to match
// here as well, or candidatesOf does not get to see it.
constexpr const char* kNamedFiles =
    R"((^|/)(index\.html|package\.json|netlify\.toml|vercel\.json|wrangler\.toml|CNAME|hugo\.(toml|ya?ml)|config\.toml|_config\.ya?ml|astro\.config\.[mc]?[jt]s|next\.config\.[mc]?[jt]s|gatsby-config\.[jt]s|docusaurus\.config\.[jt]s|\.eleventy\.js|eleventy\.config\.[mc]?js|vite\.config\.[mc]?[jt]s|[^/]*(deploy|publish)[^/]*\.sh|\.github/workflows/[^/]+\.ya?ml)$)";

// One repository of the output: dir is relative to the folder the script ran in, while hits (files
// that mention the host) and files (those matching kNamedFiles) are relative to dir.
struct Repo {
  std::string dir;
  std::vector<std::string> hits;
  std::vector<std::string> files;
};

std::string lastPart(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string folderOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string whereText(const std::string& folder) {
  return folder == "." ? "the repository root" : folder;
}

// Relative, "/"-separated, "." and ".." resolved; "." when nothing is left.
std::string cleanRelPath(const std::string& p) { return cleanPath(p); }

std::vector<std::string> segments(const std::string& p) {
  std::vector<std::string> out;
  for (auto& s : base::split(cleanRelPath(p), "/")) {
    if (!s.empty() && s != ".") out.push_back(s);
  }
  return out;
}

}  // namespace

ordered_json candidateToJSON(const SiteCandidate& c) {
  ordered_json o = ordered_json::object();
  o["workspace"] = c.Workspace;
  o["dir"] = c.Dir;
  o["repo"] = c.Repo;
  o["kind"] = c.Kind;
  o["evidence"] = c.Evidence;
  ordered_json presets = ordered_json::array();
  for (const auto& p : c.Publish) {
    ordered_json j = ordered_json::object();
    j["label"] = p.Label;
    j["command"] = p.Command;
    if (!p.Note.empty()) j["note"] = p.Note;
    presets.push_back(std::move(j));
  }
  o["publish"] = std::move(presets);
  if (!c.Notes.empty()) o["notes"] = c.Notes;
  return o;
}

std::string staticRoot(const std::vector<std::string>& hits, const std::set<std::string>& files) {
  std::vector<std::string> order;  // folders in the order they first gained a count
  std::map<std::string, int> count;
  for (const auto& h : hits) {
    if (!h.ends_with(".html") && !h.ends_with(".htm")) continue;
    std::string folder = folderOf(h);
    while (true) {
      std::string index = folder == "." ? "index.html" : folder + "/index.html";
      if (files.contains(index)) {
        if (count[folder]++ == 0) order.push_back(folder);
      }
      // folderOf(".") is "." again, so without this stop the climb would not end.
      if (folder == "." || folder == "/" || folder.empty()) break;
      folder = folderOf(folder);
    }
  }
  std::string best;
  int bestCount = 0;
  for (const auto& f : order) {
    int n = count[f];
    if (n > bestCount || (n == bestCount && f.size() < best.size())) {
      best = f;
      bestCount = n;
    }
  }
  return best;
}

// Works out script paths from files and siteDir together, so both must be relative to the
// repository root. A push comes first when a host's config file is present, but after the scripts
// when no host was recognised.
Presets presetsFor(const std::vector<std::string>& files, const std::string& siteDir,
                   const std::string& host, const std::string& kind) {
  std::vector<std::string> hosts;
  auto named = [&hosts](const char* h) {
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  };
  struct Script {
    std::string f, rel;
    size_t up = 0;
    bool publish = false;
  };
  std::vector<Script> scripts;
  std::vector<std::string> site = segments(siteDir);
  for (const auto& f : files) {
    std::string base = lastPart(f);
    if (base == "netlify.toml") named("Netlify");
    else if (base == "vercel.json") named("Vercel");
    else if (base == "wrangler.toml") named("Cloudflare");
    else if (base == "CNAME" ||
             (f.starts_with(".github/workflows/") &&
              base::toLowerASCII(base).find("pages") != std::string::npos)) {
      named("GitHub Pages");
    } else if (base.ends_with(".sh") &&
               (base.find("deploy") != std::string::npos || base.find("publish") != std::string::npos)) {
      std::vector<std::string> path = segments(f);
      // The shared leading folders are skipped, but not the script's own name (common + 1). For
      // siteDir "docs/site" and "docs/deploy.sh" one part is shared, so up is 1 and rel becomes
      // "../deploy.sh".
      size_t common = 0;
      while (common < site.size() && common + 1 < path.size() && site[common] == path[common]) ++common;
      Script s{f, "", site.size() - common, base.find("publish") != std::string::npos};
      for (size_t i = 0; i < s.up; ++i) s.rel += "../";
      for (size_t i = common; i < path.size(); ++i) s.rel += (i > common ? "/" : "") + path[i];
      // A shell looks up a bare name in PATH, so "deploy.sh" beside the site becomes
      // "./deploy.sh".
      if (!s.rel.starts_with(".") && s.rel.find('/') == std::string::npos) s.rel = "./" + s.rel;
      scripts.push_back(std::move(s));
    }
  }
  // Fewest levels up first, then names with "publish" before those with "deploy" only; the cut
  // below therefore keeps the scripts nearest the site.
  std::stable_sort(scripts.begin(), scripts.end(), [](const Script& a, const Script& b) {
    if (a.up != b.up) return a.up < b.up;
    return a.publish && !b.publish;
  });
  if (scripts.size() > kMaxScripts) scripts.resize(kMaxScripts);

  Presets out;
  const std::string pushNote = "for a host that deploys on every push";
  if (!hosts.empty()) {
    out.publish.push_back({"Push the commit (" + base::join(hosts, ", ") + " deploys it)", "git push", pushNote});
  }
  for (const auto& s : scripts) {
    out.publish.push_back({"Run " + s.f, s.rel + " {files}",
                           "the repository's own script; {files} becomes the changed files — take "
                           "it out if the script takes none"});
  }
  if (hosts.empty()) out.publish.push_back({"Push the commit", "git push", pushNote});
  if (kind == "static") {
    out.publish.push_back({"Copy the changed files to a server",
                           "rsync -aR -- {files} user@server:/var/www/" + host + "/",
                           "replace user@server and the folder with yours; ssh must log in without a password"});
  } else {
    out.notes = "A " + kind +
                " site: change the source (pages, components, content), never the build output; "
                "run the project's build or check command if it has one before committing.";
  }
  return out;
}

namespace detail {

// For each repository the script prints an R line with its folder, then H lines for tracked files
// that contain the host and F lines for those matching kNamedFiles. The R line must come first, as
// candidatesOf drops lines of a folder it has not met. The head limits (300 repositories, 60 hits,
// 300 files) bound the output.
std::string detectScript(const std::string& host) {
  std::string s = "host=" + agents::shellQuote(host) + "\n";
  // -prune keeps find out of dependency and build folders and out of .git itself. A .git may be a
  // folder or, in a linked work tree, a file, so its type is not tested.
  s += "find . -maxdepth 4 \\( -type d \\( -name node_modules -o -name .cache -o -name vendor "
       "-o -name venv -o -name .venv -o -name dist -o -name build \\) -prune \\) "
       "-o -name .git -print -prune 2>/dev/null | head -n 300 | while IFS= read -r g; do\n";
  s += "  r=${g%/.git}; r=${r#./}; [ \"$g\" = ./.git ] && r=.\n";
  s += "  printf 'R\\t%s\\n' \"$r\"\n";
  s += "  git -c core.quotepath=off -C \"$r\" grep -l -I -i -F -e \"$host\" -- CNAME '*.html' "
       "'*.htm' '*.toml' '*.json' '*.yml' '*.yaml' '*.js' '*.mjs' '*.ts' '*.md' 2>/dev/null "
       "| head -n 60 | while IFS= read -r p; do printf 'H\\t%s\\t%s\\n' \"$r\" \"$p\"; done\n";
  s += "  git -c core.quotepath=off -C \"$r\" ls-files 2>/dev/null | grep -E '";
  s += kNamedFiles;
  s += "' | grep -v node_modules | head -n 300 | while IFS= read -r p; do printf 'F\\t%s\\t%s\\n' "
       "\"$r\" \"$p\"; done\n";
  s += "done\n";
  return s;
}

std::vector<SiteCandidate> candidatesOf(const std::string& output, const std::string& workspace,
                                        const std::string& host) {
  std::vector<Repo> repos;
  std::map<std::string, size_t> index;
  for (const auto& line : base::split(output, "\n")) {
    std::vector<std::string> f;
    size_t from = 0;
    // Only the first two tabs separate, so a tab in a file name stays in the last field. An R line
    // ends up with two fields, H and F lines with three.
    while (f.size() < 2) {
      auto tab = line.find('\t', from);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    f.push_back(line.substr(from));
    if (f.size() == 2 && f[0] == "R") {
      if (!index.contains(f[1])) {
        index[f[1]] = repos.size();
        repos.push_back({f[1], {}, {}});
      }
    } else if (f.size() == 3 && (f[0] == "H" || f[0] == "F")) {
      auto it = index.find(f[1]);
      if (it == index.end()) continue;
      (f[0] == "H" ? repos[it->second].hits : repos[it->second].files).push_back(f[2]);
    }
  }

  // Compiled on the first call and shared by later ones; position g here must stay the same row as
  // kGenerators[g].
  static const std::vector<std::unique_ptr<RE2>> generators = [] {
    std::vector<std::unique_ptr<RE2>> v;
    for (const auto& g : kGenerators) v.push_back(std::make_unique<RE2>(g.pattern));
    return v;
  }();

  std::vector<SiteCandidate> out;
  for (const auto& repo : repos) {
    if (repo.hits.empty()) continue;
    SiteCandidate c;
    c.Workspace = workspace;
    c.Repo = repo.dir;
    c.Kind = "static";
    for (const auto& h : repo.hits) {
      if (lastPart(h) == "CNAME") {
        c.Evidence.push_back(h + " names " + host);
        // A CNAME counts as much as twenty other mentions: a Next.js repository with one CNAME and
        // three more hits scores 20 + 3 + 5 = 28.
        c.Score += 20;
      } else {
        c.Score += 1;
      }
    }
    c.Evidence.push_back(base::format("%d file(s) mention %s", repo.hits.size(), host));
    std::string siteDir;
    bool generated = false;
    // The first row with any match decides the kind, and among its matches the shortest folder
    // path becomes the site folder: "docs" wins over "apps/web".
    for (size_t g = 0; g < std::size(kGenerators) && !generated; ++g) {
      for (const auto& f : repo.files) {
        if (!RE2::PartialMatch(f, *generators[g])) continue;
        std::string folder = folderOf(f);
        if (!generated || folder.size() < siteDir.size()) siteDir = folder;
        generated = true;
      }
      if (generated) {
        c.Kind = kGenerators[g].kind;
        c.Evidence.push_back(c.Kind + " config in " + whereText(siteDir));
      }
    }
    if (!generated) {
      std::set<std::string> files(repo.files.begin(), repo.files.end());
      siteDir = staticRoot(repo.hits, files);
      if (!siteDir.empty()) c.Evidence.push_back("index.html in " + whereText(siteDir));
      else siteDir = ".";
    }
    c.Dir = cleanRelPath(repo.dir + "/" + siteDir);
    // siteDir, not c.Dir: the files are relative to the repository, while c.Dir also holds the
    // repository's own folder.
    Presets p = presetsFor(repo.files, siteDir, host, c.Kind);
    c.Publish = std::move(p.publish);
    c.Notes = std::move(p.notes);
    if (c.Kind != "static") c.Score += 5;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SiteCandidate& a, const SiteCandidate& b) { return a.Score > b.Score; });
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

}  // namespace detail

base::Result<std::vector<SiteCandidate>> detectSites(const core::Workspace& ws, const std::string& host) {
  WsResult r = wsExecIn(ws, detail::detectScript(host), "", kDetectTime);
  // ssh and bash print why they could not start: only lines of the script
  // itself count as a run that got somewhere.
  auto scriptLine = [&r] {
    for (const auto& line : base::split(r.output, "\n")) {
      if (line.starts_with("R\t") || line.starts_with("H\t") || line.starts_with("F\t")) return true;
    }
    return false;
  };
  // A failed run with at least one script line is still used for what it printed. A successful run
  // that finds no repository gives an empty list, not an error.
  if (!r.ok() && !scriptLine()) {
    return base::fail(base::errorf("could not look through %s: %s", ws.Name, r.status.error().message()));
  }
  return detail::candidatesOf(r.output, ws.Name, host);
}

}  // namespace tessary::library
