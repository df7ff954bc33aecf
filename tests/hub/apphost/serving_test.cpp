/*
 * Checks how an app host answers HTTP: which bytes, type, cache rule and policy a page, file, font
 * or script gets, and which paths are redirected or refused. The first tests call the serving
 * functions directly. The AppOrigin tests write small apps to a temporary folder and mostly send
 * requests with a Host of the form id.localhost, so the host name and the path together decide the
 * answer. Behaviour that depends on other modules, such as kept versions and old links, is plugged
 * in through neighbour structs that must be set before the request is sent.
 */
#include "hub/apphost/serving.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app_host_fixture.h"
#include "base/sys/embedded.h"

namespace tessary::apphost {
namespace {

using testing::AppHostServer;
using testing::kKit;
using testing::kShim;

// Each case pins one step of the fallback. In "<html><head" the head tag has no closing bracket,
// so the search falls back to the html tag and the scripts land between the two. An empty page
// still yields the scripts alone.
TEST(Injection, TheScriptsGoRightAfterTheHeadElseTheHtmlElseInFront) {
  struct Case {
    const char* name;
    std::string page;
    Kit kit;
    std::string extra;
    std::string want;
  };
  const Case cases[] = {
      {"head", "<html><head><title>t</title></head></html>", Kit::no, "",
       "<html><head>" + kShim + "<title>t</title></head></html>"},
      {"head in capitals with attributes", "<!DOCTYPE html><HTML><HEAD lang=\"en\">x", Kit::no, "",
       "<!DOCTYPE html><HTML><HEAD lang=\"en\">" + kShim + "x"},
      {"no head tag", "<html lang=en><body>b</body></html>", Kit::no, "",
       "<html lang=en>" + kShim + "<body>b</body></html>"},
      {"neither tag", "just text", Kit::no, "", kShim + "just text"},
      {"an unclosed head tag is no match", "<html><head", Kit::no, "", "<html>" + kShim + "<head"},
      {"kit, then the extra tag", "<head>", Kit::yes, "<script src=\"/b.js\"></script>",
       "<head>" + kShim + kKit + "<script src=\"/b.js\"></script>"},
      {"empty page", "", Kit::no, "", kShim},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(injectShim(c.page, c.kit, c.extra), c.want);
    // The in-place form, as a page read behind free room gets it.
    std::string insert = shimText(c.kit, c.extra);
    // The buffer starts with exactly as many filler characters as the insert is long, so the
    // result fits without growing. For "<head>x" the six characters of the tag have to move to the
    // front, the insert follows them, and "x" stays where it is. Any '#' left over would show up
    // in the comparison.
    std::string buffer = std::string(insert.size(), '#') + c.page;
    placeShim(buffer, insert);
    EXPECT_EQ(buffer, c.want);
  }
}

// Only the text after the last dot of the last path element counts. In "v1.2/README" the dot
// belongs to the folder, so there is no extension, and "archive.tar.gz" is judged by "gz" alone.
// No extension, an empty one and an unlisted one all end as application/octet-stream.
TEST(Mime, ByTheLastElementsExtensionInAnyCase) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"PHOTO.JPG", "image/jpeg"},
      {"a/b/app.MJS", "text/javascript; charset=utf-8"},
      {"index.htm", "text/html; charset=utf-8"},
      {"data.json", "application/json; charset=utf-8"},
      {"main.py", "text/plain; charset=utf-8"},
      {"fonts/rubik.woff2", "font/woff2"},
      {"logo.svg", "image/svg+xml"},
      {"clip.mp4", "video/mp4"},
      {"archive.tar.gz", "application/octet-stream"},
      {"v1.2/README", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mimeOf(c.name), c.want);
  }
}

TEST(Embedded, FilesAreServedWithTheirTypeAndNoCache) {
  auto shim = serveEmbedded("assets/ostrel-shim.js");
  EXPECT_EQ(shim.status, 200);
  // The header lookup on this response type returns a pointer that is null when the header is
  // absent, hence the dereference here and the comparisons with nullptr in later tests.
  EXPECT_EQ(*shim.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(*shim.header("cache-control"), "no-cache");
  EXPECT_EQ(shim.body, std::string(*base::embeddedFile("assets/ostrel-shim.js")));
  // A path has to name an embedded file exactly. The dot-dot form is not folded into
  // assets/kit/1/kit.js, a doubled slash is not collapsed, and a folder gives the same 404 as an
  // unknown name.
  for (const char* bad : {"assets/kit/1/../1/kit.js", "assets/kit//1/kit.js", "assets/nothing.js",
                          "assets/kit/1/"}) {
    SCOPED_TRACE(bad);
    auto w = serveEmbedded(bad);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "not found\n");
  }
}

// A reload asks again for every file of the desk; one the browser holds
// costs no bytes and no compile.
TEST(Embedded, ACopyTheBrowserHoldsIsAnswered304) {
  auto first = serveEmbedded("assets/desk/desk.js");
  ASSERT_EQ(first.status, 200);
  ASSERT_NE(first.header("etag"), nullptr);
  std::string tag = *first.header("etag");
  // 32 characters between two double quotes make 34. The quotes are part of the tag, which matters
  // for the comparisons below.
  EXPECT_EQ(tag.size(), 34u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // Two different files must not share a tag, or a browser could be told to keep the wrong
  // content.
  EXPECT_NE(*serveEmbedded("assets/desk/index.html").header("etag"), tag);

  base::Request r;
  r.method = "GET";
  struct Case {
    std::string ifNoneMatch;
    // A match may be weak (W/ prefix), sit anywhere in a comma-separated list, or be the star. A
    // tag without its opening quote and an empty header match nothing, so the full file is sent
    // with 200.
    int want;
  } cases[] = {{tag, 304},        {"W/" + tag, 304},    {"\"0123\", " + tag, 304}, {"*", 304},
               {"\"0123\"", 200}, {tag.substr(1), 200}, {"", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    r.headers = {{"if-none-match", c.ifNoneMatch}};
    auto w = serveEmbedded("assets/desk/desk.js", &r);
    // The 304 carries the same tag, cache rule and type as the 200; only the body is dropped.
    EXPECT_EQ(w.status, c.want);
    EXPECT_EQ(*w.header("etag"), tag);
    EXPECT_EQ(*w.header("cache-control"), "no-cache");
    EXPECT_EQ(*w.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(w.body, c.want == 304 ? "" : first.body);
  }
}

TEST(Embedded, TheViewerIsASandboxThatLoadsOnlyItsOwnFiles) {
  auto page = serveEmbedded("assets/desk/viewer/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(*page.header("access-control-allow-origin"), "*");
  EXPECT_EQ(*page.header("cache-control"), "no-cache");
  // The sandbox directive has no allow-same-origin, so the browser gives the viewer an opaque
  // origin. That is why the cross-origin header is needed even for the viewer's own fonts, and why
  // connect-src 'none' can stay strict: scripts, styles and fonts load through their own
  // directives.
  EXPECT_EQ(*page.header("content-security-policy"),
            "sandbox allow-scripts allow-modals; default-src 'none'; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'; font-src 'self'; img-src data: blob:; "
            "frame-src data: blob: about:; connect-src 'none'; form-action 'none'; "
            "base-uri 'none'");
  // Its libraries and fonts are asked from an opaque origin.
  for (const char* file : {"assets/desk/viewer/mermaid.min.js", "assets/desk/viewer/viewer.js",
                           "assets/desk/viewer/katex/fonts/KaTeX_Main-Regular.woff2"}) {
    SCOPED_TRACE(file);
    auto w = serveEmbedded(file);
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(*w.header("access-control-allow-origin"), "*");
    // The policy belongs to the page alone; its subresources carry just the cross-origin header.
    EXPECT_EQ(w.header("content-security-policy"), nullptr);
  }
}

// Fixture with two apps: "notes", which most tests read and modify, and "other", which serves as
// the foreign app in redirect and bridge cases.
class AppOrigin : public AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // apps would be written on top of a half-built fixture.
    if (HasFatalFailure()) return;
    // The binary contents are built with an explicit length because they contain a zero byte; a
    // plain literal would stop there, giving 8 of the 10 PNG bytes. The "{}" is the manifest,
    // which can be fetched as plugin.json.
    notes = addApp(mineDir(), "notes", "{}",
                   {{"index.html", "<html><head><title>n</title></head><body>notes</body></html>"},
                    {"pic.png", std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
                    {"PHOTO.JPG", std::string("\xff\xd8\xff\0", 4)},
                    {"sub/index.html", "<p>sub</p>"},
                    {"notes.md", "# n"}});
    addApp(mineDir(), "other", "{}", {{"index.html", "other"}});
  }
  // The host comes from id and not from the path, so a test for another app must pass both.
  // get("/app/kit1/") without the id would ask the notes origin for a foreign app.
  base::HttpResponse get(const std::string& path, const std::string& id = "notes") {
    return send("GET", path, at(id + ".localhost"));
  }
  std::string frameAncestors() const {
    std::string p = ":" + std::to_string(port);
    return "frame-ancestors 'self' http://127.0.0.1" + p + " http://localhost" + p +
           " tessary: chrome-extension:";
  }
  // Folder of the notes app on disk. Tests add files and links here directly, and later requests
  // see them without a restart.
  std::string notes;
};

TEST_F(AppOrigin, TheEntryIsServedWithTheBridgeAndThePolicy) {
  auto w = get("/app/notes/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<html><head>" + kShim + "<title>n</title></head><body>notes</body></html>");
  EXPECT_EQ(w.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.header("cache-control"), "no-store");
  EXPECT_EQ(w.header("content-security-policy"), frameAncestors());

  // Files are read afresh: a rebuilt page shows at the next load.
  tessary::testing::writeAll(notes + "/index.html", "<head>v2");
  EXPECT_EQ(get("/app/notes/").body, "<head>" + kShim + "v2");
}

// A folder is answered with its index.html with or without the trailing slash, and directly, not
// by a redirect. Only the HTML answers gain the bridge script; the other files must come back byte
// for byte.
TEST_F(AppOrigin, FilesKeepTheirBytesAndGetTheirTypes) {
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  };
  const Case cases[] = {
      {"/app/notes/pic.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
      {"/app/notes/PHOTO.JPG", "image/jpeg", std::string("\xff\xd8\xff\0", 4)},
      {"/app/notes/notes.md", "text/plain; charset=utf-8", "# n"},
      {"/app/notes/plugin.json", "application/json; charset=utf-8", "{}"},
      {"/app/notes/sub/", "text/html; charset=utf-8", kShim + "<p>sub</p>"},
      {"/app/notes/sub", "text/html; charset=utf-8", kShim + "<p>sub</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = get(c.path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("content-type"), c.type);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_F(AppOrigin, TheOriginsRoutes) {
  std::string other = origin("other");
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    int status;
    std::string location;  // for redirects
    std::string body;      // for the rest
  };
  // The order of the checks shows in the answers. A GET for another app goes to that app's own
  // origin with path and query intact, while a POST is not forwarded. A foreign bridge is refused
  // with 403, but a malformed op on the app's own bridge is 404. App ids are case-sensitive, so
  // "Notes" is not redirected to "notes".
  const Case cases[] = {
      {"the origin's root", "GET", "/", 302, "/app/notes/", ""},
      {"/app", "GET", "/app", 302, "/app/notes/", ""},
      {"/app/", "POST", "/app/", 302, "/app/notes/", ""},
      {"the app without its slash", "GET", "/app/notes", 302, "/app/notes/", ""},
      {"another app", "GET", "/app/other/x.html?y=1", 302, other + "/app/other/x.html?y=1", ""},
      {"another app by POST", "POST", "/app/other/", 404, "", "not found\n"},
      {"a capital letter", "GET", "/app/Notes/", 404, "", "not found\n"},
      {"a missing file", "GET", "/app/notes/nothing.js", 404, "", "no such file\n"},
      {"another app's bridge", "POST", "/bridge/other/kvGet", 403, "",
       "refused: an app may only use its own bridge\n"},
      {"a bad op", "POST", "/bridge/notes/kv-get", 404, "", "unknown bridge route\n"},
      {"a slash after the op", "POST", "/bridge/notes/kvGet/", 404, "", "unknown bridge route\n"},
      {"the bridge by GET", "GET", "/bridge/notes/kvGet", 404, "", "not found\n"},
      {"no desk page here", "GET", "/desk/", 404, "", "not found\n"},
      {"no desk API here", "POST", "/api/install", 404, "", "not found\n"},
      {"a font path with a folder", "GET", "/kit/1/fonts/x/rubik.woff2", 404, "", "not found\n"},
      {"a licence text", "GET", "/kit/1/fonts/OFL-rubik.txt", 404, "", "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = send(c.method, c.path, at("notes.localhost"));
    EXPECT_EQ(w.status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(w.header("location"), c.location);
    } else {
      EXPECT_EQ(w.body, c.body);
    }
    // Redirects and errors must carry the framing policy too, not just successful pages.
    EXPECT_EQ(w.header("content-security-policy"), frameAncestors());
  }
  // The host and path name the same id here, so the request is not sent on to another origin and
  // reaches the lookup that reports the missing app.
  auto ghost = get("/app/ghost/", "ghost");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.body, "no app \"ghost\"\n");
}

TEST_F(AppOrigin, TheKitsFontsAreServed) {
  for (const char* font : {"caveat", "playfair", "rubik"}) {
    SCOPED_TRACE(font);
    auto w = send("GET", std::string("/kit/1/fonts/") + font + ".woff2", at("notes.localhost"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("content-type"), "font/woff2");
    // Every WOFF2 file starts with the signature wOF2, so this shows the font arrived as binary
    // and not as an error page.
    EXPECT_TRUE(w.body.starts_with("wOF2"));
  }
}

// The manifest's kit number decides: 1 adds the kit tags after the bridge script, while 2 gets the
// bridge alone.
TEST_F(AppOrigin, TheKitIsInjectedOnlyForKitOne) {
  addApp(mineDir(), "kit1", R"({"kit": 1})", {{"index.html", "<head>"}});
  addApp(mineDir(), "kit2", R"({"kit": 2})", {{"index.html", "<head>"}});
  EXPECT_EQ(get("/app/kit1/", "kit1").body, "<head>" + kShim + kKit);
  EXPECT_EQ(get("/app/kit2/", "kit2").body, "<head>" + kShim);

  for (const char* path : {"/ostrel-shim.js", "/kit/1/kit.js", "/kit/1/kit.css"}) {
    SCOPED_TRACE(path);
    auto w = get(path, "kit1");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("cache-control"), "no-cache");
    // The URL path is the embedded path without its "assets" prefix, so /kit/1/kit.js corresponds
    // to assets/kit/1/kit.js.
    EXPECT_EQ(w.body, std::string(*base::embeddedFile(std::string("assets") + path)));
  }
  EXPECT_EQ(get("/kit/1/kit.css", "kit1").header("content-type"), "text/css; charset=utf-8");
}

TEST_F(AppOrigin, PathsAndLinksThatLeaveTheAppAreRefused) {
  tessary::testing::writeAll(tmp.file("secret.txt"), "secret");
  std::filesystem::create_directories(tmp.file("outside"));
  tessary::testing::writeAll(tmp.file("outside/index.html"), "outside");
  // Four ways out or in: a linked file, a linked folder, a real folder whose index.html is a link
  // to the outside, and a relative link that resolves within the app. The third means that
  // checking the requested folder is not enough; the file finally chosen has to be checked as
  // well.
  std::filesystem::create_symlink(tmp.file("secret.txt"), notes + "/leak.txt");
  std::filesystem::create_symlink(tmp.file("outside"), notes + "/out");
  std::filesystem::create_directories(notes + "/trap");
  std::filesystem::create_symlink(tmp.file("outside/index.html"), notes + "/trap/index.html");
  std::filesystem::create_symlink("index.html", notes + "/alias.html");

  struct Case {
    const char* path;
    const char* shown;  // the path as the refusal names it
  };
  // The refusal shows the path after percent-decoding, so "..%2f" appears as "../". It includes
  // index.html when the server added it: "trap/" is reported as trap/index.html, while "out/"
  // already fails at the folder itself and is shown as asked.
  const Case refused[] = {
      {"/app/notes/leak.txt", "leak.txt"},
      {"/app/notes/out/index.html", "out/index.html"},
      {"/app/notes/out/", "out/"},
      {"/app/notes/trap/", "trap/index.html"},
      {"/app/notes/..%2f..%2fsecret.txt", "../../secret.txt"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto w = get(c.path);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, std::string("path escapes the repository: ") + c.shown + "\n");
  }
  // A link that stays inside the app is served.
  auto alias = get("/app/notes/alias.html");
  EXPECT_EQ(alias.status, 200);
  EXPECT_NE(alias.body.find("notes</body>"), std::string::npos);
}

TEST_F(AppOrigin, LinksThatStayInsideTheAppAreFollowed) {
  // An app root reached through a link, as a synced or moved folder may be.
  std::filesystem::create_directories(tmp.file("real-plugins"));
  // The parent folder must exist before the link can be made, and the link must exist before
  // addApp, so that the app's files really land in real-plugins and are reached only through the
  // link.
  std::filesystem::create_directories(cfg.PluginsRepo);
  std::filesystem::create_symlink(tmp.file("real-plugins"), pluginsDir());
  std::string linked = addApp(pluginsDir(), "linked", "{}",
                              {{"index.html", "<head>entry"}, {"pages/index.html", "<head>pages"}});
  tessary::testing::writeAll(tmp.file("secret.txt"), "secret");
  for (const std::string& app : {notes, linked}) {
    // For the linked app this target runs through the linked plugins folder and resolves to a path
    // under real-plugins. The check must therefore resolve the app root as well; comparing the
    // resolved file with the unresolved root would reject a file that is inside.
    std::filesystem::create_symlink(app + "/index.html", app + "/absolute.html");
    // The target is relative to the app folder. For the linked app it does not exist yet, which a
    // symbolic link permits; the folder is created after the loop.
    std::filesystem::create_symlink("sub", app + "/folder");
    std::filesystem::create_symlink(tmp.file("secret.txt"), app + "/leak.txt");
  }
  std::filesystem::create_directories(linked + "/sub");
  tessary::testing::writeAll(linked + "/sub/index.html", "<p>sub</p>");

  struct Case {
    const char* id;
    const char* path;
    std::string body;
  };
  const Case served[] = {
      {"notes", "/app/notes/absolute.html",
       "<html><head>" + kShim + "<title>n</title></head><body>notes</body></html>"},
      {"notes", "/app/notes/folder/", kShim + "<p>sub</p>"},
      {"linked", "/app/linked/", "<head>" + kShim + "entry"},
      {"linked", "/app/linked/pages", "<head>" + kShim + "pages"},
      {"linked", "/app/linked/absolute.html", "<head>" + kShim + "entry"},
      {"linked", "/app/linked/folder/", kShim + "<p>sub</p>"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.path);
    auto w = get(c.path, c.id);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.body);
  }
  // Following links must not loosen the check: in both apps the link to the outside is still
  // refused.
  for (const char* id : {"notes", "linked"}) {
    SCOPED_TRACE(id);
    auto w = get(std::string("/app/") + id + "/leak.txt", id);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "path escapes the repository: leak.txt\n");
  }
}

TEST_F(AppOrigin, OnlyRegularFilesAreServed) {
  // A pipe would hold the reading thread until someone writes to it.
  ASSERT_EQ(::mkfifo((notes + "/pipe.html").c_str(), 0644), 0);
  std::filesystem::create_directories(notes + "/piped");
  ASSERT_EQ(::mkfifo((notes + "/piped/index.html").c_str(), 0644), 0);
  // Here index.html is itself a directory, so the name exists but there is no file to send.
  std::filesystem::create_directories(notes + "/nested/index.html");
  for (const char* path : {"/app/notes/pipe.html", "/app/notes/piped/", "/app/notes/nested/"}) {
    SCOPED_TRACE(path);
    auto w = get(path);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "no such file\n");
  }
  // Asked after the pipes, this shows that the server still answers.
  EXPECT_EQ(get("/app/notes/pic.png").status, 200);
}

TEST_F(AppOrigin, BigFilesAreSentFromTheFileAndPagesStillGetTheBridge) {
  std::string big(3 << 20, '\0');
  // The first term alone repeats every 256 bytes, and the second raises it by one every 7919
  // bytes. Byte 0 is 0, byte 256 is 0 again, but byte 7936, also a multiple of 256, is 1. A chunk
  // sent twice, dropped or swapped is therefore likely to show in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7919);
  tessary::testing::writeAll(notes + "/big.bin", big);
  std::filesystem::create_symlink("big.bin", notes + "/linked.bin");
  // 300 << 10 is 307200 bytes after the tag, a large page that still has to be changed before
  // sending, unlike big.bin.
  std::string page = "<head>" + std::string(300 << 10, 'p');
  tessary::testing::writeAll(notes + "/big.html", page);

  // Handed to the server open, not read: the answer holds no bytes.
  base::Request r;
  // The handler is called without the server in between, so the fields and the Host header that
  // parsing would supply are filled in by hand.
  r.method = "GET";
  r.path = r.target = "/app/notes/big.bin";
  r.headers = {{"host", "notes.localhost:" + std::to_string(port)}};
  auto direct = serveAppHost(*desk, r, "notes");
  ASSERT_TRUE(direct.file);
  EXPECT_EQ(direct.file->size, big.size());
  EXPECT_TRUE(direct.body.empty());

  for (const char* path : {"/app/notes/big.bin", "/app/notes/linked.bin"}) {
    SCOPED_TRACE(path);
    auto w = get(path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("content-type"), "application/octet-stream");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not three megabytes of
    // binary data.
    EXPECT_TRUE(w.body == big) << "got " << w.body.size() << " bytes";
  }
  // HEAD must announce the full 3145728 bytes while sending none of them.
  auto head = send("HEAD", "/app/notes/big.bin", at("notes.localhost"));
  EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(head.body.empty());
  auto w = get("/app/notes/big.html");
  EXPECT_EQ(w.body, "<head>" + kShim + std::string(300 << 10, 'p'));
}

TEST_F(AppOrigin, KeptVersionsGetTheBridgeAndKitButNeverTheBuildButton) {
  addApp(mineDir(), "mine", R"({"kit": 1})", {{"index.html", "<head>live"}});
  std::string hist = tmp.file("hist");
  std::filesystem::create_directories(hist + "/mine/20240101-120000");
  // The kept folder holds just index.html and no manifest, so the kit tags expected below can only
  // come from the live app's manifest.
  tessary::testing::writeAll(hist + "/mine/20240101-120000/index.html", "<head>old");
  AppNeighbours an;
  an.histDir = [hist](const std::string& id) { return hist + "/" + id; };
  // This list decides which versions count as kept, and its entry must match the folder name
  // created above. 20230101-000000 is not in it and gets the 404.
  an.snapshots = [](const std::string&) { return std::vector<std::string>{"20240101-120000"}; };
  setAppNeighbours(an);
  ServingNeighbours sn;
  sn.buildButtonTag = [](Desk&, const base::Request&, const App& a) {
    return "<script src=\"/tessary-build-button.js\" data-app=\"" + a.id + "\"></script>";
  };
  setServingNeighbours(sn);

  const std::string button = "<script src=\"/tessary-build-button.js\" data-app=\"mine\"></script>";
  // The live page shows the full order: bridge, kit, button, then the page's own content. The kept
  // version differs only by the absent button.
  EXPECT_EQ(get("/app/mine/", "mine").body, "<head>" + kShim + kKit + button + "live");
  EXPECT_EQ(get("/app/mine/~was/20240101-120000/", "mine").body, "<head>" + kShim + kKit + "old");
  EXPECT_EQ(get("/app/mine/~was/20240101-120000/index.html", "mine").body,
            "<head>" + kShim + kKit + "old");
  auto gone = get("/app/mine/~was/20230101-000000/", "mine");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "that version is not kept any more\n");
}

TEST_F(AppOrigin, WasRootCutsTheRestOffWhetherTheVersionIsKeptOrNot) {
  AppNeighbours an;
  an.histDir = [](const std::string& id) { return "/h/" + id; };
  an.snapshots = [](const std::string&) { return std::vector<std::string>{"v2", "v1"}; };
  setAppNeighbours(an);
  struct Case {
    const char* path;
    const char* folder;
    const char* rest;
    bool version, kept;
  };
  // For "~was/v2/sub/a.js" the prefix is cut, "v2" runs to the next slash, and "sub/a.js" is the
  // rest. With "v0", which is not listed, the rest is still split off but the folder stays empty,
  // so callers must look at kept before using folder. "~was//x" has an empty version name and
  // counts as a version that is not kept. No folder is created here; the answer follows from the
  // snapshot list.
  const Case cases[] = {
      {"index.html", "", "index.html", false, false},
      {"~was/v1", "/h/mine/v1", "", true, true},
      {"~was/v1/", "/h/mine/v1", "", true, true},
      {"~was/v2/sub/a.js", "/h/mine/v2", "sub/a.js", true, true},
      {"~was/v0/sub/a.js", "", "sub/a.js", true, false},
      {"~was/v0", "", "", true, false},
      {"~was//x", "", "x", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KeptPath k = wasRoot("mine", c.path);
    EXPECT_EQ(k.folder, c.folder);
    EXPECT_EQ(k.rest, c.rest);
    EXPECT_EQ(k.version, c.version);
    EXPECT_EQ(k.kept, c.kept);
  }
}

TEST_F(AppOrigin, AnOldAppLinkLeadsToTheNewOne) {
  ServingNeighbours sn;
  // Maps the old id to the current one; no app named "old" exists until the end of the test.
  sn.aliases = [](Desk&) { return std::map<std::string, std::string>{{"old", "notes"}}; };
  setServingNeighbours(sn);
  // Both the host and the id in the path are replaced, while the file and the query string are
  // carried over.
  auto moved = send("GET", "/app/old/pic.png?x=1", at("old.localhost"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), origin("notes") + "/app/notes/pic.png?x=1");
  auto root = send("GET", "/", at("old.localhost"));
  EXPECT_EQ(root.header("location"), origin("notes") + "/app/notes/");
  // A browser may repeat a redirected POST as a GET and lose its body, so the bridge call gets a
  // 404 whose text names the new link.
  auto post = send("POST", "/bridge/old/kvGet", at("old.localhost"));
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "this app's link changed to " + origin("notes") + "/app/notes/\n");
  auto elsewhere = send("GET", "/ostrel-shim.js", at("old.localhost"));
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body, "not found\n");
  // An app that still has the old id is served as it is.
  addApp(mineDir(), "old", "{}", {{"index.html", "still here"}});
  // The alias is still set at this point, so an existing app must win over it.
  EXPECT_EQ(send("GET", "/app/old/", at("old.localhost")).body, kShim + "still here");
}

TEST_F(AppOrigin, TheDeskOriginServesTheBridgeScript) {
  auto w = send("GET", "/ostrel-shim.js", at("127.0.0.1"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(w.header("content-security-policy"), "");
}

}  // namespace
}  // namespace tessary::apphost
