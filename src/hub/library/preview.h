// Change previews: for a Build-tab change, a small web server of its own on
// 127.0.0.1 that serves the change's newest commit over the live site. Files
// under the route's address come from the commit (read with git, here or
// over ssh, once per path); everything else comes from the live site. Every
// page gets a banner. A preview closes after 30 minutes without a request.
// Every member may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/net/http_server.h"
#include "base/sys/result.h"
#include "hub/library/sources.h"

namespace tessary::library {

// A file of the commit: its bytes, or a folder (what git prints for one).
struct CommitFile {
  std::string content;
  bool folder = false;
};

class SitePreview {
 public:
  SitePreview(std::string id, std::string tip, SourceMatch m, WebAddress live, int port);

  // The address of the same page on the preview.
  std::string URL(std::string_view page) const;
  void touch();
  // The time of the last request or reuse, in milliseconds of core's clock.
  int64_t used() const;
  // The path (relative to the source folder) in the commit; none when the
  // commit lacks it or reading failed. Remembered either way.
  std::optional<CommitFile> file(const std::string& path);
  base::Response ServeHTTP(const base::Request& r);

  const std::string& id() const { return id_; }
  const std::string& tip() const { return tip_; }
  int port() const { return port_; }

 private:
  friend class Previews;
  base::Response fromLive(const base::Request& r);

  const std::string id_;
  const std::string tip_;
  const SourceMatch m_;
  const WebAddress live_;
  const int port_;
  // Set and cleared only by Previews, under its lock.
  std::unique_ptr<base::HttpServer> srv_;
  mutable std::mutex mu_;
  std::map<std::string, std::optional<CommitFile>> cache_;  // mu_
  int64_t used_ = 0;                                        // mu_
};

class Previews : public std::enable_shared_from_this<Previews> {
 public:
  static std::shared_ptr<Previews> make() { return std::shared_ptr<Previews>(new Previews()); }

  // The change's preview, made and started when there is none yet.
  [[nodiscard]] base::Result<std::shared_ptr<SitePreview>> preview(const SiteRun& change,
                                                                   const SourceMatch& m);
  // One idle check: a preview unused for more than 30 minutes is forgotten
  // and its server closed. Whether it closed. The watch runs it every 60 s.
  bool closeIfIdle(const std::shared_ptr<SitePreview>& p);
  std::shared_ptr<SitePreview> find(const std::string& id);

 private:
  Previews() = default;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SitePreview>> all_;  // mu_
};

// The page with `html` right before its last "</body>" (in any case), or at
// its end.
std::string injectBanner(std::string_view page, std::string_view html);
// The banner for a preview of commit `tip`.
std::string previewBanner(std::string_view tip);

namespace detail {
// Called in an idle check with "idle check" right before it takes the
// previews' lock.
void setPreviewHookForTest(std::function<void(std::string_view)> hook);
}  // namespace detail

}  // namespace tessary::library
