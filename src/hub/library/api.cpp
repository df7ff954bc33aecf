/*
 * Answers the library's JSON requests from serveAPI: a POST is checked for the token, then the
 * path picks the collection list or an action on a named collection, and a POST's text fields are
 * decoded before a change is made. The handlers hand the work to the site's Library and turn its
 * result into JSON. A missing token, an unknown route or an unreadable page gets a 4xx status,
 * while a change the library refuses is answered 200 with "ok" false, so callers must look at "ok"
 * as well as the status.
 */
#include "hub/library/api.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/library/site.h"

namespace tessary::library {
namespace {

using base::json;
using base::ordered_json;
using base::Request;
using base::Response;

constexpr const char* kNeedsToken =
    "writing needs the Library token (the hub's MCP server and CLI have it)";

// The text fields of a body, by lower-case name.
using Fields = std::map<std::string, std::string>;

Response answer(int status, const ordered_json& v) {
  Response w;
  writeJSONTo(w, status, v);
  return w;
}

Response failure(int status, const std::string& error) {
  return answer(status, ordered_json{{"error", error}, {"ok", false}});
}

// Reads the first JSON value of the body into the named text fields, whose
// keys match in any letter case. On an error the fields read so far stay.
base::Status decodeBody(const Request& r, size_t limit, const std::vector<std::string>& names,
                        Fields& out) {
  // The message names the collection routes' limit. Creating a collection passes the largest
  // size_t, so there bodyTooLarge alone can refuse for size.
  if (r.bodyTooLarge || r.body.size() > limit) {
    return base::fail(base::Error::badRequest("the body is over 3 MiB"));
  }
  json v;
  try {
    std::istringstream in(r.body);
    // One value; what follows it is not read.
    in >> v;
  } catch (const json::exception& e) {
    std::string m = e.what();
    // The JSON library starts its messages with a bracketed id, "[json.exception...] "; the text
    // after it is what the caller gets.
    if (auto p = m.find("] "); p != std::string::npos) m = m.substr(p + 2);
    return base::fail(base::Error::badRequest(m));
  }
  // A body of plain null counts as one without fields. An empty body is a parse error instead.
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(base::Error::badRequest("the body is not an object"));
  // Keys come in byte order, so of two that differ in case the later one wins: with "Path" and
  // "path" in one body, "path" is kept, as capitals sort first.
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = base::toLowerASCII(it.key());
    // Unknown keys are passed over before the type check, so a number under one of them is no
    // error.
    if (std::find(names.begin(), names.end(), key) == names.end()) continue;
    // A null leaves the field unset, which is not the same as "": serveAPI asks whether "base" is
    // there at all.
    if (it->is_null()) continue;
    if (!it->is_string()) {
      return base::fail(base::Error::badRequest(base::format("%s is not a text", it.key())));
    }
    out[key] = it->get<std::string>();
  }
  return {};
}

Response changeResult(const Result<std::string>& r) {
  // Status 200 is kept for a refused change; LibraryClient::request finds the refusal by "ok".
  if (!r) return failure(200, r.error().message());
  return answer(200, ordered_json{{"commit", *r}, {"ok", true}});
}

Response collections(LibrarySite& site, const Request& r) {
  if (r.method == "POST") {
    Fields f;
    (void)decodeBody(r, static_cast<size_t>(-1), {"name", "title", "remote"}, f);
    // Indexing a field that the body did not give makes it "", so Create sees empty texts for
    // those.
    auto c = site.lib().Create(f["name"], f["title"], f["remote"]);
    if (!c) return failure(200, c.error().message());
    return answer(200, ordered_json{{"name", c->Name}, {"ok", true}});
  }
  ordered_json list = ordered_json::array();
  for (const Collection& c : site.lib().Collections()) {
    list.push_back(ordered_json{
        {"agents", c.Agents.empty() ? "write" : c.Agents},
        {"description", c.Description},
        {"name", c.Name},
        {"pages", c.Pages().size()},
        {"title", c.Title},
        {"url", base::format("http://127.0.0.1:%d/library/%s/", site.port(), c.Name)},
    });
  }
  return answer(200, ordered_json{{"collections", std::move(list)}});
}

Response pagesRoute(const Collection& c) {
  // Starts as null and becomes an array at the first push_back, so a collection without pages
  // answers "pages": null, unlike the collection list, which answers [].
  ordered_json list = nullptr;
  for (const Page& p : c.Pages()) list.push_back(pageJSON(p));
  return answer(200, ordered_json{{"agents", c.Agents.empty() ? "write" : c.Agents},
                                  {"collection", c.Name},
                                  {"pages", std::move(list)},
                                  {"title", c.Title}});
}

Response readRoute(const Collection& c, const Request& r) {
  std::string path = r.query("path");
  auto page = c.Read(path);
  if (!page) return failure(404, page.error().message());
  LastChangeInfo last = c.LastChange(path);
  return answer(200, ordered_json{{"content", page->first},
                                  {"last_change", {{"by", last.by}, {"on", last.on}, {"why", last.why}}},
                                  {"ok", true},
                                  {"page", pageJSON(page->second)}});
}

Response searchRoute(const Collection& c, const Request& r) {
  int64_t limit = 0;
  // A limit that is missing, not a number or negative becomes 0, and so does one above INT32_MAX,
  // which keeps the cast to int below from changing the value.
  if (!base::parseInt(r.query("limit"), limit) || limit < 0) limit = 0;
  if (limit > INT32_MAX) limit = 0;
  auto hits = c.Search(r.query("q"), static_cast<int>(limit));
  Response w;
  writeJSONTo(w, 200, json{{"results", hitsJSON(hits)}});
  return w;
}

}  // namespace

json hitsJSON(const std::vector<SearchHit>& hits) {
  json list = json::array();
  for (const SearchHit& h : hits) {
    list.push_back({{"path", h.path}, {"section", h.section}, {"snippet", h.snippet}, {"title", h.title}});
  }
  return list;
}

Response serveAPI(LibrarySite& site, const Request& r, const std::string& rest) {
  bool post = r.method == "POST";
  // Checked before the route and the collection are looked at, so a POST without the token gets
  // 403 even for a path that does not exist.
  if (post && !site.hasToken(r)) return failure(403, kNeedsToken);
  if (rest == "collections") return collections(site, r);
  Response unknown = failure(404, "unknown route");
  if (!rest.starts_with("c/")) return unknown;
  // Searching from 2 skips the slash of "c/". For "c/plans/read" the slash is at 7, so the name is
  // the 5 characters "plans" and the action "read". A further slash stays in the action, which
  // then matches no route.
  auto slash = rest.find('/', 2);
  if (slash == std::string::npos) return unknown;
  std::string name = rest.substr(2, slash - 2);
  std::string action = rest.substr(slash + 1);
  auto c = site.lib().Collection(name);
  if (!c) return failure(404, c.error().message());
  Fields f;
  if (post) {
    auto st = decodeBody(r, kAPIBodyLimit, {"path", "content", "message", "agent", "from", "to", "base", "absent"}, f);
    // Sync uses no field of the body, so it goes on when the body cannot be read; the other
    // actions stop here, before anything is changed.
    if (!st && action != "sync") return failure(400, "bad JSON: " + st.error().message());
  }
  Library& lib = site.lib();
  if (!post && r.method == "GET") {
    if (action == "pages") return pagesRoute(*c);
    if (action == "read") return readRoute(*c, r);
    if (action == "search") return searchRoute(*c, r);
    return unknown;
  }
  if (!post) return unknown;
  // An empty "base" still counts, as the page may have been empty when it was read. When both are
  // sent, "absent" wins over "base".
  if (action == "write" && (f.contains("base") || f["absent"] == "true")) {
    // The page as the writer read it ("absent": it found none): a change
    // made since is merged in, or the write refused, rather than lost.
    ReadBefore before = f["absent"] == "true" ? ReadBefore{false, ""} : ReadBefore{true, f["base"]};
    auto w = lib.WriteOnto(*c, f["path"], before, f["content"], f["message"], f["agent"]);
    if (!w) return failure(200, w.error().message());
    ordered_json o = {{"commit", w->commit}};
    // "merged" is sent just when it is true; its absence means the text was written without a
    // merge.
    if (w->merged) o["merged"] = true;
    o["ok"] = true;
    return answer(200, o);
  }
  // Reached when the writer named neither "base" nor "absent": the write goes on without saying
  // what the page held before.
  if (action == "write") return changeResult(lib.Write(*c, f["path"], f["content"], f["message"], f["agent"]));
  if (action == "move") return changeResult(lib.Move(*c, f["from"], f["to"], f["message"], f["agent"]));
  if (action == "trash") return changeResult(lib.Trash(*c, f["path"], f["message"], f["agent"]));
  if (action == "sync") {
    auto st = lib.Sync(*c);
    if (!st) return failure(200, st.error().message());
    return answer(200, ordered_json{{"commit", ""}, {"ok", true}});
  }
  return unknown;
}

}  // namespace tessary::library
