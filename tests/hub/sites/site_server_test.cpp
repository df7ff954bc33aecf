// The website server alone: `python3 .tessary/site.py <port>` in a
// temporary folder, asked over raw HTTP on 127.0.0.1. A plain site's
// request table; a view-only site's login (the cookie, "next", the tries
// limit), its bridge answers, its pages with the view scripts, links that
// lead to hidden files, and the backend started afresh after a new data
// copy.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/embedded.h"
#include "base/sys/env.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/sites/view.h"
#include "test_support.h"

namespace tessary::sites {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::readAll;
using testing::writeAll;

// The status stays 0 when the reply has no readable status line, so an exchange that failed cannot
// pass for a real answer. Each header keeps a list, as a reply may repeat one.
struct Answer {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;
  // Gives the first value only, and an empty string both for a missing header and for an empty
  // one. Ask in lower case, since parse lowers the names it stores.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// Cuts the raw reply at the first blank line. With no blank line the whole text counts as the head
// and the body stays empty.
Answer parse(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  auto lines = base::split(head, "\r\n");
  if (lines.empty()) return a;
  auto first = base::split(lines[0], " ");
  // "HTTP/1.0 404 Not Found" splits at the spaces, and its second piece gives 404.
  if (first.size() >= 2) a.status = std::atoi(first[1].c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // The cut is at the first colon, so a value with colons of its own, such as the time in
    // Last-Modified, stays whole. Appending keeps repeated headers in the order they came.
    a.headers[base::toLowerASCII(lines[i].substr(0, colon))].push_back(
        std::string(base::trimSpace(lines[i].substr(colon + 1))));
  }
  return a;
}

void put(const std::string& root, const std::string& rel, const std::string& text) {
  // The parent folders come first, as a file cannot be created in a folder that is missing;
  // folders already there are no error.
  fs::create_directories(fs::path(root + "/" + rel).parent_path());
  writeAll(root + "/" + rel, text);
}

class SiteServer : public ::testing::Test {
 protected:
  // Runs after a fatal assertion in the test body as well, so a failed test leaves no server
  // behind.
  void TearDown() override { stop(); }

  // Lays the server into the folder and starts it; waits until it answers.
  void start(const json& view = nullptr) {
    auto server = base::embeddedFile("assets/sites/site.py");
    ASSERT_TRUE(server);
    put(root, ".tessary/site.py", std::string(*server));
    // A null view writes no settings, and the server then acts as a plain site; with settings it
    // acts as a view-only one. They have to be in place before the process starts.
    if (!view.is_null()) put(root, ".tessary/view.json", view.dump());
    port = testing::freeLoopbackPort();
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", root + "/.tessary/site.py", std::to_string(port)};
    // The working directory is deliberately not the site's folder: of the arguments only the
    // script's own path leads there, so the server has to find its files from that.
    o.cwd = "/";
    o.pipeStdin = false;
    o.pipeStdout = false;
    o.stderrTo = base::StderrTo::inherit;
    auto child = base::Child::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    server_.emplace(std::move(*child));
    // Up to 600 tries 25 ms apart, so about 15 seconds. A connection that is accepted is enough;
    // it is closed without sending a request.
    for (int i = 0; i < 600; ++i) {
      int fd = testing::connectLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "site.py did not come up";
  }
  void stop() {
    // The check lets stop run when nothing was started or when it has already run. The kill comes
    // before the wait, which would otherwise block on a server that runs on.
    if (server_) {
      server_->killTree();
      server_->wait();
      server_.reset();
    }
  }

  Answer ask(const std::string& method, const std::string& target, const std::string& headers = "",
             const std::string& body = "") {
    // Extra headers go in as they are, so each must bring its own line end, as in "Cookie:
    // a=1\r\n". The blank line that ends the head is added at the exchange below.
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers;
    // A POST states its length even when it is 0, so the server knows that no body follows; a GET
    // without a body sends no length.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return parse(testing::rawExchange(port, req + "\r\n" + body));
  }
  Answer get(const std::string& target, const std::string& headers = "") { return ask("GET", target, headers); }

  // Must stay above root, whose initializer uses it: members are initialized in the order they are
  // declared.
  testing::TempDir tmp;
  std::string root = tmp.file("site");
  int port = 0;
  std::optional<base::Child> server_;
};

TEST_F(SiteServer, APlainSiteServesItsPagesAndHidesTessarysFiles) {
  put(root, "index.html", "<h1>home</h1>");
  put(root, "about.html", "<h1>about</h1>");
  put(root, "blog/index.html", "<h1>blog</h1>");
  // This folder has a file but no index.html, so asking for it must give the missing page and not
  // a listing.
  put(root, "empty/x.txt", "x");
  put(root, "404.html", "<h1>not here</h1>");
  // These files all hold the same word, so one that is served by mistake shows up as a wrong body
  // as well as a wrong status.
  for (const char* hidden : {"plugin.json", "data/kv.json", "main.py", "_layout/header.html", "config.json",
                             "logs/site.log", "status/x.json", ".env", "sub/.hidden", "lib/tool.py",
                             "__pycache__/main.cpython-311.pyc", "lib/__pycache__/tool.cpython-311.pyc",
                             "a/b/__pycache__/c.cpython-311.pyc", "lib/__pycache__/notes.txt"})
    put(root, hidden, "secret");
  // The target is relative to the link's own folder, so it leads to the site's main.py. The .txt
  // name looks harmless; only following the link tells that it is source.
  fs::create_symlink("main.py", root + "/source.txt");
  start();

  // The body and the location are compared whole. An empty location means that the answer must not
  // redirect.
  struct Case {
    std::string target;
    int status;
    std::string body, location;
  };
  // The redirect keeps the query, so "/blog?x=1" goes to "/blog/?x=1". "//blog" must go to
  // "/blog/" with one slash, since a browser reads "//blog/" as the name of another host. "%5f"
  // stands for "_" and "%2e" for ".", so hiding has to work on the decoded path.
  const Case cases[] = {
      {"/", 200, "<h1>home</h1>", ""},
      {"/about", 200, "<h1>about</h1>", ""},
      {"/about.html", 200, "<h1>about</h1>", ""},
      {"/blog/", 200, "<h1>blog</h1>", ""},
      {"/blog?x=1", 301, "", "/blog/?x=1"},
      {"//blog", 301, "", "/blog/"},
      {"/empty/", 404, "<h1>not here</h1>", ""},
      {"/nothing", 404, "<h1>not here</h1>", ""},
      {"/plugin.json", 404, "<h1>not here</h1>", ""},
      {"/data/kv.json", 404, "<h1>not here</h1>", ""},
      {"/main.py", 404, "<h1>not here</h1>", ""},
      {"/lib/tool.py", 404, "<h1>not here</h1>", ""},
      // Python's compiled copies, at any depth.
      {"/__pycache__/main.cpython-311.pyc", 404, "<h1>not here</h1>", ""},
      {"/lib/__pycache__/tool.cpython-311.pyc", 404, "<h1>not here</h1>", ""},
      {"/a/b/__pycache__/c.cpython-311.pyc", 404, "<h1>not here</h1>", ""},
      {"/lib/__pycache__/notes.txt", 404, "<h1>not here</h1>", ""},
      {"/lib/%5f_pycache__/tool.cpython-311.pyc", 404, "<h1>not here</h1>", ""},
      {"/_layout/header.html", 404, "<h1>not here</h1>", ""},
      {"/.tessary/view.json", 404, "<h1>not here</h1>", ""},
      {"/.tessary/site.py", 404, "<h1>not here</h1>", ""},
      {"/config.json", 404, "<h1>not here</h1>", ""},
      {"/logs/site.log", 404, "<h1>not here</h1>", ""},
      {"/status/site.json", 404, "<h1>not here</h1>", ""},
      {"/.env", 404, "<h1>not here</h1>", ""},
      {"/sub/.hidden", 404, "<h1>not here</h1>", ""},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, "<h1>not here</h1>", ""},
      // The Python source under other spellings of its path.
      {"/main.py/", 404, "<h1>not here</h1>", ""},
      {"/main.py//", 404, "<h1>not here</h1>", ""},
      {"/main.py%2f", 404, "<h1>not here</h1>", ""},
      {"/main.py%2F%2F", 404, "<h1>not here</h1>", ""},
      {"//main.py", 404, "<h1>not here</h1>", ""},
      {"/lib/tool.py/", 404, "<h1>not here</h1>", ""},
      {"/lib//tool.py", 404, "<h1>not here</h1>", ""},
      {"/source.txt", 404, "<h1>not here</h1>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = get(c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("location"), c.location);
    // Checked for each row, so redirects and missing pages must carry the same headers as the
    // pages. The robots header is absent on a plain site, while a view-only one sends "noindex".
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.header("cache-control"), "no-cache");
    EXPECT_EQ(a.header("server"), "site");
    EXPECT_EQ(a.header("x-robots-tag"), "");
  }
  EXPECT_EQ(get("/about").header("content-type"), "text/html");

  Answer post = ask("POST", "/", "", "a=1");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.header("x-content-type-options"), "nosniff");
  // A plain site has no bridge, so a bridge call gets the same 404 as any other POST here.
  EXPECT_EQ(ask("POST", "/bridge/app/kvGet", "", "{}").status, 404);

  Answer head = ask("HEAD", "/about.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // "<h1>about</h1>" has 4 + 5 + 5 = 14 bytes: HEAD states the length of the page it leaves out.
  EXPECT_EQ(head.header("content-length"), "14");

  // The server's own date is sent back to it unchanged, which must give 304. The 1998 date below
  // is older than the file just written, so the page comes in full.
  std::string lastModified = get("/about.html").header("last-modified");
  ASSERT_FALSE(lastModified.empty());
  Answer same = get("/about.html", "If-Modified-Since: " + lastModified + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(get("/about.html", "If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n").status, 200);

  // The heartbeat counts what it answered.
  json beat;
  for (int i = 0; i < 200; ++i) {
    // Parsing without exceptions turns a half-written file into a value that is no object, and the
    // loop simply reads again.
    beat = json::parse(testing::readAll(root + "/status/site.json"), nullptr, false);
    // A first heartbeat may have been written before any request, so the loop waits for a later
    // one. The match is at the start of the note only: "0 requests" is waited out, while "10
    // requests" ends the loop.
    if (beat.is_object() && beat.value("note", "").rfind("0 requests", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(beat.is_object());
  EXPECT_EQ(beat["ok"], true);
  // Only the end of the note is compared, as the count depends on when the heartbeat was written.
  EXPECT_TRUE(base::endsWith(beat["note"].get<std::string>(), " requests on port " + std::to_string(port)))
      << beat.dump();
}

// The page for a missing one is a file of the site like any other: a link
// in its place that leads to Tessary's files, the backend or out of the
// folder gives the standard page, as a request for that name would.
TEST_F(SiteServer, AMissingPagesLinkThatLeadsElsewhereShowsNothingOfWhereItLeads) {
  // Lies beside the site's folder and not in it, so only a link can lead there.
  put(tmp.file("outside"), "secret.txt", "outside secret");
  put(root, "index.html", "<h1>home</h1>");
  put(root, "main.py", "BACKEND = 'source'");
  put(root, "pages/missing.html", "<h1>not here</h1>");
  start();
  // Each pair is a link target and whether its text may be shown. Relative targets start from the
  // site's folder, where the link lies.
  const std::pair<std::string, bool> links[] = {
      {tmp.file("outside") + "/secret.txt", false},
      {"main.py", false},
      {".tessary/site.py", false},
      {"pages/missing.html", true},
  };
  for (const auto& [to, shown] : links) {
    SCOPED_TRACE(to);
    // A link cannot be created over an existing name, so the last round's goes first; in the first
    // round there is nothing to remove, which is no error. The server runs on meanwhile, so it
    // must judge the link at each request.
    fs::remove(root + "/404.html");
    fs::create_symlink(to, root + "/404.html");
    Answer a = get("/nothing");
    EXPECT_EQ(a.status, 404);
    // One telltale for each forbidden target: the outside file's text, the word in main.py, and
    // "import" for the server's own source.
    EXPECT_EQ(a.body.find("outside secret"), std::string::npos);
    EXPECT_EQ(a.body.find("BACKEND"), std::string::npos);
    EXPECT_EQ(a.body.find("import"), std::string::npos);
    EXPECT_EQ(a.body == "<h1>not here</h1>", shown) << a.body;
  }
}

// A view-only site's readFile and listFiles judge a link by where it leads:
// one to the view's settings (their password hash and cookie key), the
// backend's log or source, gives nothing; one to a page or the data copy
// reads it.
TEST_F(SiteServer, AViewOnlySitesReadFileOfALinkIsJudgedByWhereItLeads) {
  put(root, "index.html", "<h1>home</h1>");
  put(root, "data/kv.json", R"({"greeting":"hi"})");
  put(root, "main.py", "BACKEND = 'source'");
  put(root, "logs/site-py.log", "Traceback: a visitor's secret");
  // The links all lie in the site's folder under plain .txt names, so nothing in the name gives
  // the target away.
  const std::pair<std::string, std::string> links[] = {
      {"keys.txt", ".tessary/view.json"}, {"log.txt", "logs/site-py.log"}, {"code.txt", "main.py"},
      {"home.txt", "index.html"},         {"kv.txt", "data/kv.json"},
  };
  for (const auto& [name, to] : links) fs::create_symlink(to, root + "/" + name);
  start({{"id", "shop"}, {"name", "Shop"}, {"secret", "cookie-key"}, {"pw_hash", ""}});
  // The id in the path is the one in the view's settings. These calls carry no cookie and are
  // answered all the same.
  auto call = [&](const std::string& op, const json& args) {
    return json::parse(ask("POST", "/bridge/shop/" + op, "", args.dump()).body, nullptr, false);
  };
  for (const char* hidden : {"keys.txt", "log.txt", "code.txt"}) {
    SCOPED_TRACE(hidden);
    // The error says the file does not exist rather than that it is forbidden, so the answer does
    // not reveal what the link leads to. A plain GET of the same name must be refused too.
    EXPECT_EQ(call("readFile", {{"path", hidden}}), json::parse(R"({"ok":false,"error":"no such file"})"));
    EXPECT_EQ(get(std::string("/") + hidden).status, 404);
  }
  EXPECT_EQ(call("readFile", {{"path", "home.txt"}})["value"], "<h1>home</h1>");
  EXPECT_EQ(call("readFile", {{"path", "kv.txt"}})["value"], R"({"greeting":"hi"})");
  // kv.txt can be read when asked for by name but is not listed, and neither are the refused links
  // or the data folder.
  EXPECT_EQ(call("listFiles", json::object())["value"], json::array({"home.txt", "index.html"}));
}

// A visitor's readFile of a file past the bridge's limit (a video the app
// ships) is refused as the desk refuses it, before the file is read: the
// server never holds it whole for a visitor, and answers the next one.
TEST_F(SiteServer, AViewOnlySitesReadFileRefusesAFilePastTheBridgesLimit) {
  put(root, "index.html", "<h1>home</h1>");
  put(root, "notes/small.txt", "small");
  // 32 << 20 is 33,554,432 bytes, and one more makes the smallest file past the limit.
  put(root, "media/film.txt", std::string((size_t{32} << 20) + 1, 'a'));
  start({{"id", "shop"}, {"name", "Shop"}, {"secret", "cookie-key"}, {"pw_hash", ""}});
  auto read = [&](const std::string& path) {
    return json::parse(ask("POST", "/bridge/shop/readFile", "", json{{"path", path}}.dump()).body, nullptr, false);
  };
  // Compared without printing: a whole film would flood the log.
  json film = read("media/film.txt");
  EXPECT_TRUE(film == json::parse(R"({"ok":false,"error":"file too large: the bridge reads files of at most 32 MiB"})"))
      << "ok: " << film.value("ok", json()).dump() << ", error: " << film.value("error", json()).dump();
  // Asked after the refusal, which shows that the same server still reads files of a permitted
  // size.
  EXPECT_EQ(read("notes/small.txt"), json::parse(R"({"ok":true,"value":"small"})"));
  // The page has no head element, so the view scripts go in front of its text.
  EXPECT_EQ(get("/").body, "<script>window.OSTREL_VIEW={\"id\": \"shop\", \"name\": \"Shop\"}</script>"
                           "<script src=\"/ostrel-shim.js\"></script><h1>home</h1>");
}

// A view with the password "open sesame".
json passwordView(const std::string& secret = "s3cret-key") {
  std::string salt = "00112233445566778899aabbccddeeff";
  // The hash is made by the C++ code and checked by the Python server, so a login that succeeds
  // also shows that the two compute it alike.
  auto hash = pwHash("open sesame", salt);
  EXPECT_TRUE(hash);
  // The name contains a closing script tag on purpose: it is written into a script in the page and
  // must not end that script early.
  return {{"calls", json::array({"pid"})}, {"id", "shop"},        {"kit", false},  {"name", "Shop </script>"},
          {"pw_hash", *hash},               {"pw_salt", salt},     {"python", ""}, {"reads", nullptr},
          {"secret", secret}};
}

std::string hmacHex(const std::string& key, const std::string& text) {
  // Signs in a separate Python process, so the expected value does not come from the server's own
  // code. The output ends in a line break, which is trimmed.
  auto run = testing::runWithEnv({"/usr/bin/python3", "-c",
                                  "import hmac,hashlib,sys;print(hmac.new(sys.argv[1].encode(),sys.argv[2].encode(),"
                                  "hashlib.sha256).hexdigest())",
                                  key, text},
                                 {});
  return std::string(base::trimSpace(run.output));
}

std::string form(const std::string& password, const std::string& next) {
  auto enc = [](const std::string& s) {
    std::string out;
    // The bytes are taken as unsigned: isalnum must not be given a negative value, and a
    // sign-extended byte would print more than two hex digits.
    for (unsigned char c : s) {
      if (std::isalnum(c)) out += static_cast<char>(c);
      else {
        // Room for the percent sign, two digits and the ending zero. The space in "open sesame"
        // comes out as "%20".
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<int>(c));
        out += hex;
      }
    }
    return out;
  };
  return "password=" + enc(password) + "&next=" + enc(next);
}

TEST_F(SiteServer, AViewOnlySiteWithAPasswordLetsInWithItsCookieOnly) {
  // The mixed case and the attribute are there to check that the place for the scripts is found in
  // such a tag too.
  put(root, "index.html", "<!doctype html><HTML><Head lang=\"en\"><title>t</title></head><body>shop</body></HTML>");
  put(root, "data/kv.json", R"({"greeting":"hi"})");
  put(root, "lib/__pycache__/keys.cpython-311.pyc", "compiled keys");
  start(passwordView());

  // No such page exists, yet the answer is 401 and not 404: the password is asked for before the
  // path is looked up. The form's "next" keeps the path and drops the query.
  Answer locked = get("/about?x=1");
  EXPECT_EQ(locked.status, 401);
  EXPECT_NE(locked.body.find("This page has a password"), std::string::npos);
  EXPECT_NE(locked.body.find("name=\"next\" value=\"/about\""), std::string::npos) << locked.body;
  EXPECT_NE(locked.body.find("noindex"), std::string::npos);
  EXPECT_EQ(locked.header("x-robots-tag"), "noindex");
  EXPECT_NE(get("/", "Accept-Language: zh-TW,zh;q=0.8\r\n").body.find("這個頁面有密碼"), std::string::npos);
  EXPECT_NE(get("/", "Accept-Language: es-ES\r\n").body.find("Esta página tiene contraseña"), std::string::npos);
  Answer head = ask("HEAD", "/");
  EXPECT_EQ(head.status, 401);
  EXPECT_EQ(head.header("content-type"), "text/plain");
  // A locked bridge answers in JSON, which the calling script can read, and not with the login
  // page.
  Answer bridgeLocked = ask("POST", "/bridge/shop/kvGet", "", R"({"key":"greeting"})");
  EXPECT_EQ(bridgeLocked.status, 401);
  EXPECT_EQ(bridgeLocked.body, R"({"ok":false,"error":"password"})");

  // "next" that would lead elsewhere becomes "/".
  for (const char* next : {"//x", "/_tessary/a", "http://x", "a\\b", "/ok"}) {
    SCOPED_TRACE(next);
    // These logins name a client of their own, so they stay apart from the tries counted further
    // down.
    Answer in = ask("POST", "/_tessary/login", "X-Forwarded-For: 10.0.0.1\r\n", form("open sesame", next));
    EXPECT_EQ(in.status, 303);
    EXPECT_EQ(in.header("location"), std::string(next) == "/ok" ? "/ok" : "/");
  }
  Answer in = ask("POST", "/_tessary/login", "", form("open sesame", "/"));
  ASSERT_EQ(in.status, 303);
  std::string cookie = in.header("set-cookie");
  std::string value = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(base::startsWith(value, "tessary_view=")) << cookie;
  // "tessary_view=" has 13 characters, and the expiry runs from there to the dot before the
  // signature.
  std::string expiry = value.substr(13, value.find('.') - 13);
  // The cookie is the expiry in seconds and its signature under the view's secret, with no state
  // to keep on the server. Max-Age is 30 days: 30 * 86,400 = 2,592,000 seconds.
  EXPECT_EQ(cookie, "tessary_view=" + expiry + "." + hmacHex("s3cret-key", expiry) +
                        "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  // Allows 60 seconds for the time between the login and this check.
  EXPECT_NEAR(std::stoll(expiry), base::nowMs() / 1000 + 2592000, 60);
  // The Secure mark depends on the proxy's word that the visitor came over https; the login above
  // came without that header and its cookie has no such mark.
  Answer secure = ask("POST", "/_tessary/login", "X-Forwarded-Proto: https\r\n", form("open sesame", "/"));
  EXPECT_TRUE(base::endsWith(secure.header("set-cookie"), "; SameSite=Lax; Secure")) << secure.header("set-cookie");

  // Another cookie stands first, so the server has to find its own by name.
  std::string withCookie = "Cookie: other=1; " + value + "\r\n";
  Answer page = get("/", withCookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // The scripts come directly after the opening head tag, ahead of the page's own content. The
  // slash in the name's closing tag is escaped: the browser then sees no end of script, and the
  // string still reads the same.
  EXPECT_EQ(page.body,
            "<!doctype html><HTML><Head lang=\"en\"><script>window.OSTREL_VIEW={\"id\": \"shop\", \"name\": \"Shop "
            "<\\/script>\"}</script><script src=\"/ostrel-shim.js\"></script><title>t</title></head><body>shop</body>"
            "</HTML>");

  // A forged, an expired and a cut cookie send the visitor back.
  std::string past = std::to_string(base::nowMs() / 1000 - 10);
  std::string future = std::to_string(base::nowMs() / 1000 + 1000);
  // In turn: signed with another key, signed rightly but expired, without a signature, and signed
  // rightly over a text that is no number. The last shows that a valid signature alone does not
  // let a visitor in.
  for (const std::string& bad : {"tessary_view=" + future + "." + hmacHex("another", future),
                                "tessary_view=" + past + "." + hmacHex("s3cret-key", past),
                                "tessary_view=" + future, "tessary_view=x" + future + "." + hmacHex("s3cret-key", "x" + future)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get("/", "Cookie: " + bad + "\r\n").status, 401);
  }

  // Bridge calls with the cookie: nothing kept, nothing that costs the owner.
  auto call = [&](const std::string& op, const json& args) {
    Answer a = ask("POST", "/bridge/shop/" + op, withCookie, args.dump());
    // Bridge answers carry both values as separate headers in this order, so the whole list is
    // compared and not just the first.
    EXPECT_EQ(a.headers["cache-control"], (std::vector<std::string>{"no-store", "no-cache"})) << op;
    return json::parse(a.body, nullptr, false);
  };
  EXPECT_EQ(call("ai", {{"prompt", "x"}}), json::parse(R"({"ok":false,"error":"view_only: not available to visitors"})"));
  EXPECT_EQ(call("http", json::object())["error"], "view_only: not available to visitors");
  // The write reports success though nothing is kept, so a page that saves something does not fail
  // for a visitor. The kvGet below still finds the old value.
  EXPECT_EQ(call("kvSet", {{"key", "greeting"}, {"value", "changed"}}), json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(call("kvGet", {{"key", "greeting"}})["value"], "hi");
  EXPECT_EQ(call("kvKeys", json::object())["value"], json::array({"greeting"}));
  EXPECT_EQ(call("readFile", {{"path", "data/kv.json"}})["value"], R"({"greeting":"hi"})");
  EXPECT_EQ(call("readFile", {{"path", ".tessary/view.json"}})["error"], "no such file");
  EXPECT_EQ(call("readFile", {{"path", "../etc/passwd"}})["error"], "no such file");
  EXPECT_EQ(call("readFile", {{"path", "lib/__pycache__/keys.cpython-311.pyc"}})["error"], "no such file");
  // The data copy can be read by its path but is not listed, nor is the compiled file.
  EXPECT_EQ(call("listFiles", json::object())["value"], json::array({"index.html"}));
  // The view's settings open only "pid", so any other function name is refused.
  EXPECT_EQ(call("py", {{"function", "secret"}})["error"], "view_only: this function is not open to visitors");
  EXPECT_EQ(call("appsRead", {{"id", "other"}})["error"], "view_only: not available to visitors");
  EXPECT_EQ(ask("POST", "/bridge/shop/run_cancel", withCookie, "{}").status, 404);

  // Eight wrong tries from one client, then the right password: 429. The
  // entries a visitor writes before the proxy's own do not make new clients.
  std::vector<std::jthread> tries;
  for (int i = 0; i < 8; ++i)
    tries.emplace_back([&, i] {
      ask("POST", "/_tessary/login", "X-Forwarded-For: 203.0.113." + std::to_string(i) + ", 10.9.9.9\r\n",
          form("wrong", "/"));
    });
  // Destroying the threads joins them, so all eight tries are over before the next login is sent.
  tries.clear();
  Answer wrong = ask("POST", "/_tessary/login", "X-Forwarded-For: 10.9.9.8\r\n", form("wrong", "/"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That password is not right."), std::string::npos);
  // The right password is refused as well, and no cookie is set: once the limit is reached, the
  // password no longer matters.
  Answer many = ask("POST", "/_tessary/login", "X-Forwarded-For: 10.9.9.9\r\n", form("open sesame", "/"));
  EXPECT_EQ(many.status, 429);
  EXPECT_NE(many.body.find("Too many tries. Wait a few minutes."), std::string::npos);
  EXPECT_EQ(many.header("set-cookie"), "");
  // Another client still gets in.
  EXPECT_EQ(ask("POST", "/_tessary/login", "X-Forwarded-For: 10.9.9.7\r\n", form("open sesame", "/")).status, 303);
}

// The largest resident size the process had, in KiB; -1 when unknown.
long peakKiB(pid_t pid) {
  // The kernel keeps this figure as a high-water mark, so it can be read after the crowd is gone.
  // From "VmHWM:   54321 kB" atol skips the blanks and returns 54321.
  std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

TEST_F(SiteServer, ACrowdOfLoginsIsCheckedTwoAtATimeAndOneClientsCrowdCountsAsTries) {
  put(root, "index.html", "shop");
  start(passwordView());
  // Each check takes 32 MiB; all at once these would take over 700 MiB.
  constexpr int kClients = 24;
  // Sized before the threads start, so each writes its own element and the vector does not move
  // under them; no lock is needed.
  std::vector<Answer> answers(kClients);
  {
    // The end of this block joins the threads, so the answers are complete when they are read.
    std::vector<std::jthread> crowd;
    for (int i = 0; i < kClients; ++i)
      crowd.emplace_back([&, i] {
        // Each login names another client, so the limit on tries does not interfere and each
        // password is really checked.
        answers[i] = ask("POST", "/_tessary/login", "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n",
                         form(i % 2 ? "wrong" : "open sesame", "/"));
      });
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i].status, i % 2 ? 401 : 303) << i;
  long peak = peakKiB(server_->pid());
  ASSERT_GT(peak, 0);
  // Two checks at a time take 64 MiB on top of the interpreter, well under 200 MiB; all 24 at once
  // would take 24 * 32 = 768 MiB.
  EXPECT_LT(peak, 200 * 1024);

  // One client's crowd: the tries that wait count, so only eight are checked.
  std::vector<Answer> mine(24);
  {
    std::vector<std::jthread> crowd;
    // No forwarded address is sent here, so the whole crowd counts as one client.
    for (size_t i = 0; i < mine.size(); ++i)
      crowd.emplace_back([&, i] { mine[i] = ask("POST", "/_tessary/login", "", form("wrong", "/")); });
  }
  // The statuses are counted and not compared by position, since which threads get checked depends
  // on timing. Of 24 tries, 8 must give 401 and 16 must give 429.
  size_t checked = 0, refused = 0;
  for (const auto& a : mine) {
    checked += a.status == 401;
    refused += a.status == 429;
  }
  EXPECT_EQ(checked, 8u);
  EXPECT_EQ(refused, mine.size() - 8);
  EXPECT_EQ(ask("POST", "/_tessary/login", "", form("open sesame", "/")).status, 429);
}

// The threads the process runs; -1 when unknown.
long threadsOf(pid_t pid) {
  std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
  // The search text has 8 characters, and the number follows after a tab, which atol skips.
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 8);
}

// The sockets the process holds open.
long socketsOf(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    // An open socket's link reads like "socket:[12345]". A descriptor closed between the listing
    // and this read gives an empty path and adds nothing. The listening socket is counted too.
    n += fs::read_symlink(e.path(), linkError).string().starts_with("socket:");
  }
  return n;
}

// Visitors that drip their request in a byte at a time, more often than the
// time-out of a read: the open connections are held to the cap, a plain
// visitor is still answered, and each dripper is cut at the request's
// deadline (shortened here).
TEST_F(SiteServer, DrippingVisitorsAreHeldToTheCapAndCutAtTheDeadline) {
  constexpr size_t kDrippers = 1500;
  // At most this many wait in the listening queue (it holds 128).
  constexpr long kQueued = 64;
  constexpr long kCap = 256;
  // The cap's connections, the listener and the one accepted that waits
  // for room.
  constexpr long kMostSockets = kCap + 2;
  // Their threads, the main and heartbeat threads, and a few of those cut
  // still ending.
  constexpr long kMostThreads = kCap + 2 + 16;
  // Far shorter than the two-second deadline, so no connection is idle for long and only a limit
  // on the whole request can cut it.
  constexpr auto kDripEvery = std::chrono::milliseconds(200);
  // Each dripper holds a descriptor in the test's own process, so 1500 of them and 256 to spare
  // need a limit of 1756. The soft limit can only be raised up to the hard one, and the assertion
  // after it fails the test where that is too low.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kDrippers + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kDrippers + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, kDrippers + 256);
  testing::EnvGuard env;
  // Has to be set before start, because the server gets its environment when it is spawned.
  base::setEnv("TESSARY_SITE_REQUEST_SECONDS", "2");
  put(root, "index.html", "<h1>home</h1>");
  start();

  struct Dripper {
    // Once closed is set the descriptor must not be used again: its number may already belong to a
    // newer connection.
    int fd = -1;
    bool begun = false, closed = false;
  };
  std::vector<Dripper> crowd;
  crowd.reserve(kDrippers);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto end = [](Dripper& d) {
    ::close(d.fd);
    d.closed = true;
  };
  long mostSockets = 0, mostThreads = 0;
  auto lastDrip = std::chrono::steady_clock::now();
  // Waits for the next event (a connection made or ended) up to the next
  // drip: a connection made sends the start of a request, an ended one is
  // closed here, and at each drip every begun one gets a byte more.
  auto round = [&] {
    std::vector<pollfd> fds;
    // Keeps each polled entry matched to its dripper, as closed ones are left out. The pointers
    // last for one round only, during which the crowd does not grow.
    std::vector<Dripper*> of;
    for (auto& d : crowd) {
      if (d.closed) continue;
      // Writability is asked for only until the request has begun. A connected socket is nearly
      // always writable, so asking further would make poll return at once, over and over.
      fds.push_back({d.fd, static_cast<short>(POLLIN | (d.begun ? 0 : POLLOUT)), 0});
      of.push_back(&d);
    }
    // May come out negative when a drip is overdue. It is raised to 0 for poll, which would wait
    // without limit on a negative time-out.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(lastDrip + kDripEvery -
                                                                      std::chrono::steady_clock::now());
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    for (size_t i = 0; i < fds.size(); ++i) {
      Dripper& d = *of[i];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[512];
        // Zero means that the server closed the connection and a negative result that it broke
        // off; both end the dripper. Data is thrown away, and the end shows in a later round.
        if (::recv(d.fd, buf, sizeof buf, 0) <= 0) end(d);
      } else if ((fds[i].revents & POLLOUT) && !d.begun) {
        // The last header has no line end, so the request stays unfinished however many bytes
        // follow.
        const std::string start = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Drip: ";
        if (::send(d.fd, start.data(), start.size(), MSG_NOSIGNAL) > 0) d.begun = true;
        else end(d);
      }
    }
    if (std::chrono::steady_clock::now() >= lastDrip + kDripEvery) {
      lastDrip = std::chrono::steady_clock::now();
      for (auto& d : crowd) {
        // MSG_NOSIGNAL keeps a connection cut by the server from killing the test with SIGPIPE.
        // EAGAIN only means that the send buffer is full, so that dripper stays.
        if (d.begun && !d.closed && ::send(d.fd, "a", 1, MSG_NOSIGNAL) != 1 && errno != EAGAIN) end(d);
      }
      // Sampled at each drip while the crowd is there, since the counts fall again once the
      // connections are cut.
      mostSockets = std::max(mostSockets, socketsOf(server_->pid()));
      mostThreads = std::max(mostThreads, threadsOf(server_->pid()));
    }
  };
  auto until = [&](auto done) {
    // The time limit turns a server that cuts nobody into a failed check instead of a test that
    // hangs.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) round();
    return done();
  };
  auto allBegun = [&] {
    return std::all_of(crowd.begin(), crowd.end(), [](const Dripper& d) { return d.begun || d.closed; });
  };
  // New ones while few wait in the listening queue: a full queue drops
  // them, and a connection tried again later would only slow the test.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((crowd.size() < kDrippers || !allBegun()) && std::chrono::steady_clock::now() < limit) {
    // The connections open here, less those the server has accepted, are the ones still in its
    // queue; the 1 taken off is the listener. With 300 open here and 258 sockets there, 300 - 257
    // = 43 wait, so 21 new ones are started to reach 64.
    long waiting = std::count_if(crowd.begin(), crowd.end(), [](const Dripper& d) { return !d.closed; }) -
                   (socketsOf(server_->pid()) - 1);
    for (long i = waiting; i < kQueued && crowd.size() < kDrippers; ++i) {
      Dripper d;
      d.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(d.fd, 0);
      int rc = ::connect(d.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // A non-blocking connect usually returns before it is done, with EINPROGRESS. That it has
      // been made shows later as writability in round.
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
      crowd.push_back(d);
    }
    round();
  }
  // The loop above also ends at its time limit, so this makes sure that the full crowd was really
  // reached.
  ASSERT_EQ(crowd.size(), kDrippers);
  ASSERT_TRUE(allBegun());
  mostSockets = std::max(mostSockets, socketsOf(server_->pid()));
  mostThreads = std::max(mostThreads, threadsOf(server_->pid()));
  EXPECT_LE(mostSockets, kMostSockets);
  EXPECT_LE(mostThreads, kMostThreads);

  Answer plain = get("/");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "<h1>home</h1>");

  bool allCut = until([&] { return std::all_of(crowd.begin(), crowd.end(), [](const Dripper& d) { return d.closed; }); });
  // Closes what is left when the wait ran out, before the result is checked.
  for (auto& d : crowd) {
    if (!d.closed) end(d);
  }
  EXPECT_TRUE(allCut);
  EXPECT_LE(mostSockets, kMostSockets);
  EXPECT_LE(mostThreads, kMostThreads);
  // Without this the upper limits would also hold for a server that took hardly any connections;
  // more than 128 sockets shows that the crowd really pressed on it.
  EXPECT_GT(mostSockets, kCap / 2);
}

TEST_F(SiteServer, AViewOnlySiteServesTheShimAndStartsItsBackendAfreshAfterANewCopy) {
  put(root, "index.html", "plain text page");
  put(root, "shop/index.html", "<head><title>shop</title></head>");
  // The function returns its own process number, so two equal answers mean the same backend
  // process and a different one means a new start.
  put(root, "main.py", "import os\n\ndef pid():\n    return os.getpid()\n");
  put(root, ".tessary/view/ostrel-shim.js", "// shim");
  put(root, ".tessary/view/stamp", "");
  // The backend's runner files are laid out by hand from the embedded copies, since here python is
  // set and calls to it must really run.
  for (const char* name : {"runner.py", "ostrel_host.py", "ostrel.py"}) {
    auto f = base::embeddedFile(std::string("assets/py/") + name);
    ASSERT_TRUE(f);
    put(root, std::string(".tessary/py/") + name, std::string(*f));
  }
  json view = {{"calls", json::array({"pid"})}, {"id", "shop"}, {"kit", true}, {"name", "Shop"}, {"python", "main.py"},
               {"reads", nullptr}, {"secret", "k"}};
  start(view);

  Answer page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body,
            "<script>window.OSTREL_VIEW={\"id\": \"shop\", \"name\": \"Shop\"}</script><script src=\"/ostrel-shim.js\">"
            "</script><link rel=\"stylesheet\" href=\"/kit/1/kit.css\"><script src=\"/kit/1/kit.js\"></script>plain text page");
  EXPECT_EQ(page.header("x-robots-tag"), "noindex");
  Answer folder = get("/shop?a=1");
  // Unlike on a plain site, the redirect on a view-only one drops the query: "/shop?a=1" goes to
  // "/shop/".
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("location"), "/shop/");
  EXPECT_EQ(get("//shop").header("location"), "/shop/");
  Answer shim = get("/ostrel-shim.js");
  EXPECT_EQ(shim.body, "// shim");
  EXPECT_EQ(shim.header("content-type"), "text/javascript; charset=utf-8");
  // The page links to the kit, but the site's folder has no such file.
  EXPECT_EQ(get("/kit/1/kit.css").status, 404);
  EXPECT_EQ(get("/main.py").status, 404);

  auto pid = [&] {
    Answer a = ask("POST", "/bridge/shop/py", "", R"({"function":"pid","args":{}})");
    json j = json::parse(a.body, nullptr, false);
    // The backend's log is added to the message, as an error in the Python code would show there
    // and not in the answer.
    EXPECT_EQ(j["ok"], true) << a.body << readAll(root + "/logs/site-py.log");
    return j.value("result", json()).dump();
  };
  std::string first = pid();
  // A second call without a change must reach the same process: the backend stays up between
  // calls.
  EXPECT_EQ(pid(), first);
  // This time lies before the one at which the stamp was written, so a change in either direction
  // has to start the backend afresh, not only a newer date.
  struct utimbuf later{1'000'000'000, 1'000'000'000};
  ASSERT_EQ(::utime((root + "/.tessary/view/stamp").c_str(), &later), 0);
  EXPECT_NE(pid(), first);

  json beat;
  for (int i = 0; i < 200; ++i) {
    beat = json::parse(readAll(root + "/status/site.json"), nullptr, false);
    if (beat.is_object()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(base::endsWith(beat.value("note", ""), " on port " + std::to_string(port) + ", view only")) << beat.dump();
}

// A backend function open to visitors that starts a program of its own
// (a date, a listing): that program writes where the process's output goes,
// and reads where its input comes from. Neither puts a line into the
// answers nor takes a call: each visitor's call gets its own function's
// answer, the next one too.
TEST_F(SiteServer, AProgramThatABackendFunctionStartsTouchesNoOtherCallsAnswer) {
  put(root, "index.html", "page");
  // The first child writes to the output it inherits and the second reads from the input it
  // inherits. If those were the channels that carry calls and answers, the echoed line would stand
  // where an answer belongs and the read would swallow a call. The time-out ends a read that gets
  // no input.
  put(root, "main.py",
      "import subprocess\n\n"
      "def noisy(args):\n"
      "    subprocess.run(['echo', 'a line from a child'])\n"
      "    subprocess.run(['sh', '-c', 'read line; echo \"read: $line\"'], timeout=5)\n"
      "    return 'noisy ' + args['word']\n\n"
      "def quiet(args):\n"
      "    return 'quiet ' + args['word']\n");
  put(root, ".tessary/view/stamp", "");
  for (const char* name : {"runner.py", "ostrel_host.py", "ostrel.py"}) {
    auto f = base::embeddedFile(std::string("assets/py/") + name);
    ASSERT_TRUE(f);
    put(root, std::string(".tessary/py/") + name, std::string(*f));
  }
  json view = {{"calls", json::array({"noisy", "quiet"})}, {"id", "shop"}, {"kit", false}, {"name", "Shop"},
               {"python", "main.py"}, {"reads", nullptr}, {"secret", "k"}};
  start(view);

  struct Call {
    std::string function, word, want;
  };
  // A quiet call follows each noisy one, so a stray line or a lost call would show in the next
  // answer. Each call has its own word, which tells whose answer came back.
  const Call calls[] = {{"noisy", "one", "noisy one"}, {"quiet", "two", "quiet two"},
                        {"noisy", "three", "noisy three"}, {"quiet", "four", "quiet four"}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.function + " " + c.word);
    json ask_ = {{"function", c.function}, {"args", {{"word", c.word}}}};
    Answer a = ask("POST", "/bridge/shop/py", "", ask_.dump());
    json j = json::parse(a.body, nullptr, false);
    // Must be fatal: reading a member of a value that failed to parse would throw and hide the
    // body and the log printed here.
    ASSERT_TRUE(j.is_object()) << a.body << readAll(root + "/logs/site-py.log");
    EXPECT_EQ(j["ok"], true) << a.body;
    EXPECT_EQ(j["result"], c.want) << a.body;
  }
}

}  // namespace
}  // namespace tessary::sites
