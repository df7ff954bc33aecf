// The library's API client: the library MCP server, the `library` command
// line and the agents' MCP server reach the running service only through
// the JSON API on 127.0.0.1 at library_port, with the token of ".token".
// A client keeps only the pages it read, so that a write of one of them
// names the text it was made from; any thread may use one.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::library {

// The nine library tools in MCP form ({"name", "description", "inputSchema",
// "annotations"}), in their order; made once.
const base::json& libraryTools();

// One request of the API: a path below "/api/" and, for a POST, its body.
struct APIRequest {
  std::string method;
  std::string path;
  std::optional<base::json> body;
};

class LibraryClient {
 public:
  LibraryClient(int port, std::string token);

  // From the settings (the defaults when config.json does not load) and the
  // library's token, made when missing. Sends nothing.
  [[nodiscard]] static base::Result<LibraryClient> make();

  // One exchange of at most 90 s. The answer's object; an answer whose "ok"
  // is false is an error with its "error" text.
  [[nodiscard]] base::Result<base::json> request(const APIRequest& r) const;
  // A tool's call under the agent's name. A write of a page this client
  // read (or wrote) sends the text it knew as the write's "base", or
  // "absent" when its read found no page, so a change someone else made
  // since is merged in, or the write refused, instead of lost.
  [[nodiscard]] base::Result<base::json> call(const std::string& tool, const base::json& arguments,
                                              const std::string& agent) const;

  // Tells the client the page's text as its writer read it, for a writer
  // that read it elsewhere (the command line's read is another run).
  void readBefore(const std::string& collection, const std::string& path, std::string text) const;

  const std::string& base() const { return base_; }

 private:
  // Each page as this client last saw it, the newest 64: its text, or that
  // the service answered it is not there.
  struct Known {
    bool existed = true;
    std::string text;
  };
  struct Seen {
    std::mutex mu;
    std::map<std::string, Known> pages;
    std::deque<std::string> order;
    void put(const std::string& key, Known k);
    void erase(const std::string& key);
    std::optional<Known> get(const std::string& key);
  };

  std::string base_;
  std::string token_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// The request a tool's call sends; "unknown tool %s" for any other name.
// Arguments that are not texts count as empty.
[[nodiscard]] base::Result<APIRequest> toolRequest(const std::string& tool,
                                                   const base::json& arguments,
                                                   const std::string& agent);

// A value printed the way the API's clients print one: a text as it is,
// an object as "map[k:v k:v]" in key order, a list as "[a b]", null as
// "<nil>".
std::string plainValue(const base::json& v);

}  // namespace tessary::library
