/*
 * These tests request files below the app host's /pyodide/ path while a fake HTTP server plays the
 * CDN. The fixture steers the host through environment variables for the cache folder, the pinned
 * digests and the CDN address. A file is served from the cache while its digest still matches;
 * otherwise it is fetched, checked and stored. The tests therefore compare three things: the
 * reply, the files in the cache folder and the list of requests the fake server saw. The last test
 * needs no server and reads the built-in digests with the override removed.
 */
#include "hub/apphost/pyodide.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "fakes/http_server.h"
#include "hub/apphost/app_host_fixture.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHttpServer;
using fakes::FakeResponse;
using tessary::testing::readAll;
using tessary::testing::writeAll;

constexpr const char* kFolder = "/pyodide/v0.28.3/full/";

// The stand-in CDN holds a wasm file, a lock file and one wheel it lists; a
// test binary pins the first two itself.
class Pyodide : public testing::AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    deskRoutes().pyodide = servePyodide;
    base::setEnv("CORVANE_PYODIDE_DIR", tmp.file("pyodide"));
    // The order here matters: the lock carries the wheel's digest, and the pins below carry the
    // lock's digest. The digest given for other-1.0.zip is well formed but does not fit the body
    // served for it, which makes the checksum refusal testable.
    lock = base::toJSON(base::json{
        {"packages", {{"micropip", {{"file_name", "micropip-0.9.0-py3-none-any.whl"}, {"sha256", base::sha256Hex(wheel)}}},
                      {"other", {{"file_name", "other-1.0.zip"}, {"sha256", std::string(64, 'a')}}}}}});
    base::setEnv("TESSARY_PYODIDE_PINS", base::format("pyodide.asm.wasm=%s,pyodide-lock.json=%s",
                                                      base::sha256Hex(wasm), base::sha256Hex(lock)));
    serveCDN(cdn);
  }
  void TearDown() override {
    // Environment variables belong to the whole process, so values left set would reach later
    // tests in this binary.
    base::unsetEnv("CORVANE_PYODIDE_DIR");
    base::unsetEnv("TESSARY_PYODIDE_PINS");
    base::unsetEnv("TESSARY_PYODIDE_CDN");
    AppHostServer::TearDown();
  }
  void serveCDN(FakeHttpServer& s) {
    s.route("GET", std::string(kFolder) + "pyodide.asm.wasm", FakeResponse::text(200, wasm));
    s.route("GET", std::string(kFolder) + "pyodide-lock.json", FakeResponse::text(200, lock));
    s.route("GET", std::string(kFolder) + "micropip-0.9.0-py3-none-any.whl", FakeResponse::text(200, wheel));
    s.route("GET", std::string(kFolder) + "other-1.0.zip", FakeResponse::text(200, "not what the lock says"));
    // Setting the address here lets a test call this again to bring the CDN back after pointing
    // the variable elsewhere.
    base::setEnv("TESSARY_PYODIDE_CDN", s.url(kFolder));
  }
  base::HttpResponse get(const std::string& name, const std::string& method = "GET") {
    return send(method, std::string(kFolder) + name, at("127.0.0.1"));
  }
  std::string cached(const std::string& name) { return tmp.file("pyodide/" + name); }

  // The explicit length is needed because the literal begins with a zero byte; without it the
  // string would end there and be empty.
  std::string wasm = std::string("\0asm\1\0\0\0", 8) + "stand-in";
  std::string wheel = "PK wheel bytes";
  std::string lock;
  FakeHttpServer cdn;
};

TEST_F(Pyodide, OfflineThenFetchedCheckedCachedAndServedWithoutTheCDN) {
  // Nothing listens on a free port, so the connection fails as it would offline.
  base::setEnv("TESSARY_PYODIDE_CDN", base::format("http://127.0.0.1:%d%s", tessary::testing::freeLoopbackPort(), kFolder));
  auto offline = get("pyodide.asm.wasm");
  EXPECT_EQ(offline.status, 404);
  EXPECT_TRUE(offline.body.starts_with(
      "Pyodide is not on this computer yet and could not be downloaded (offline?): "))
      << offline.body;
  EXPECT_FALSE(fs::exists(cached("pyodide.asm.wasm")));

  serveCDN(cdn);
  // The first round downloads and the second must be answered from the cache, which is why only
  // one request is counted below.
  for (int i = 0; i < 2; ++i) {
    auto a = get("pyodide.asm.wasm");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, wasm);
    EXPECT_EQ(a.header("content-type"), "application/wasm");
    EXPECT_EQ(a.header("cache-control"), "public, max-age=31536000, immutable");
  }
  EXPECT_EQ(cdn.requestsTo(std::string(kFolder) + "pyodide.asm.wasm").size(), 1u);
  EXPECT_EQ(readAll(cached("pyodide.asm.wasm")), wasm);
  EXPECT_EQ(testing::fileMode(cached("pyodide.asm.wasm")), 0644);

  // With the server stopped, only the cached file can supply the body and the length that HEAD
  // reports.
  cdn.stop();
  EXPECT_EQ(get("pyodide.asm.wasm").body, wasm);
  auto head = get("pyodide.asm.wasm", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(wasm.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(Pyodide, AChangedCachedFileIsFetchedAgain) {
  ASSERT_EQ(get("pyodide.asm.wasm").status, 200);
  // The changed file no longer matches its pin. Getting the right bytes back shows that the cache
  // is checked again when served, not only when written.
  writeAll(cached("pyodide.asm.wasm"), "tampered");
  auto a = get("pyodide.asm.wasm");
  EXPECT_EQ(a.body, wasm);
  EXPECT_EQ(readAll(cached("pyodide.asm.wasm")), wasm);
  EXPECT_EQ(cdn.requestsTo(std::string(kFolder) + "pyodide.asm.wasm").size(), 2u);
}

TEST_F(Pyodide, AListedWheelFetchesTheLockFirst) {
  auto a = get("micropip-0.9.0-py3-none-any.whl");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, wheel);
  EXPECT_EQ(a.header("content-type"), "application/octet-stream");
  // The wheel's digest is known only from the lock, so the lock has to arrive and pass its own pin
  // before the wheel can be checked.
  auto asked = cdn.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, std::string(kFolder) + "pyodide-lock.json");
  EXPECT_EQ(asked[1].path, std::string(kFolder) + "micropip-0.9.0-py3-none-any.whl");
  EXPECT_EQ(readAll(cached("pyodide-lock.json")), lock);
}

TEST_F(Pyodide, RefusalsAre404s) {
  struct Case {
    const char* name;
    std::string method, path, body;
  } cases[] = {
      {"an unlisted wheel", "GET", "v0.28.3/full/numpy-9.whl", "not a Pyodide v0.28.3 file"},
      {"an unknown name", "GET", "v0.28.3/full/readme.txt", "not a Pyodide v0.28.3 file"},
      {"a folder", "GET", "v0.28.3/full/a/b", "not a Pyodide file"},
      {"a leading dot", "GET", "v0.28.3/full/.x", "not a Pyodide file"},
      {"POST", "POST", "v0.28.3/full/pyodide.asm.wasm", "not found"},
      {"another version", "GET", "v0.27.0/full/pyodide.asm.wasm", "not found"},
      {"a body that does not match", "GET", "v0.28.3/full/other-1.0.zip",
       "Pyodide's other-1.0.zip did not match its pinned checksum: refused"},
  };
  // The replies differ by how far a request gets. A wrong method or version is "not found", a
  // nested or dotted name is "not a Pyodide file", and a plain name without a known digest gets
  // the message with the version.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = send(c.method, "/pyodide/" + c.path, at("127.0.0.1"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, c.body + "\n");
  }
  EXPECT_FALSE(fs::exists(cached("other-1.0.zip")));
  // Only the lock file was fetched, for the names a lock could list.
  for (const auto& r : cdn.requests()) {
    EXPECT_TRUE(r.path.ends_with("pyodide-lock.json") || r.path.ends_with("other-1.0.zip")) << r.path;
  }
}

TEST(PyodideSums, TheCoreFilesArePinned) {
  base::unsetEnv("TESSARY_PYODIDE_PINS");
  for (const char* name : {"pyodide.js", "pyodide.mjs", "pyodide.asm.js", "pyodide.asm.wasm", "python_stdlib.zip",
                           "pyodide-lock.json"}) {
    SCOPED_TRACE(name);
    std::string sum = pyodideSum(name);
    EXPECT_EQ(sum.size(), 64u);
    EXPECT_EQ(sum.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // A name without a pin gives an empty string, not an error.
  EXPECT_EQ(pyodideSum("console.html"), "");
}

}  // namespace
}  // namespace tessary::apphost
