// The model download against a loopback stand-in for both mirrors, in this
// process and through the real program's `memory model`.
#include "hub/memory/model_download.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "fakes/http_server.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeStream;
using tessary::testing::readAll;

// The order matters: requests are compared with this list, and the tests rely on model.onnx coming
// first and config.json third.
const char* const kFiles[] = {"onnx/model.onnx",       "tokenizer.json", "config.json",
                              "tokenizer_config.json", "vocab.txt",      "special_tokens_map.json"};
// Both mirrors are the same server, so the path prefix alone tells which mirror a request was
// meant for.
constexpr const char* kFirst = "/download/models/bge-small-en-v1.5/";
constexpr const char* kSecond = "/BAAI/bge-small-en-v1.5/resolve/main/";

class ModelDownloadTest : public MemoryTest {
 protected:
  // The base SetUp comes first because it fills in the home paths. Files are served under the
  // first mirror only, so a fall to the second gets a 404 until a test adds a route there.
  void SetUp() override {
    MemoryTest::SetUp();
    for (const char* f : kFiles) {
      // Bodies differ in text and length, so one file saved under another's name would show. For
      // onnx/model.onnx that is 28 bytes of heading and 15 * 1000 of filler, 15,028 in all.
      body_[f] = std::string("contents of ") + f + "\n" + std::string(std::strlen(f) * 1000, 'z');
    }
    for (const char* f : kFiles) serve(kFirst, f);
    digests_ = digestsOf(body_);
    base::setEnv("TESSARY_MODEL_MIRRORS", mirrors());
    base::setEnv("TESSARY_MODEL_SHA256", digests_);
    // The real program, from a folder whose path marks it as a test binary,
    // so it reads the stand-in's addresses.
    bin_ = root_.path() + "/_test/vellumark-tessary";
    fs::create_directories(root_.path() + "/_test");
    // The target is made absolute because a relative one would be resolved from the link's own
    // folder.
    fs::create_symlink(fs::absolute(tessary::testing::programPath()), bin_);
  }
  void TearDown() override {
    base::unsetEnv("TESSARY_MODEL_MIRRORS");
    base::unsetEnv("TESSARY_MODEL_SHA256");
    MemoryTest::TearDown();
  }
  std::string mirrors() const { return server_.url() + " " + server_.url(); }
  // Gives "file=hex" pairs parted by single spaces, in the map's sorted order and not that of
  // kFiles.
  static std::string digestsOf(const std::map<std::string, std::string>& bodies) {
    std::string out;
    for (const auto& [f, b] : bodies) out += std::string(out.empty() ? "" : " ") + f + "=" + base::sha256Hex(b);
    return out;
  }
  void serve(const std::string& base, const std::string& file) {
    server_.route("GET", base + file, FakeResponse::text(200, body_[file]));
  }
  std::string dir() const { return memHome_ + "/models/bge-small-en-v1.5"; }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.path);
    return out;
  }
  // Every file as served, and no ".part" file left anywhere.
  void expectAllWhole() {
    for (const char* f : kFiles) EXPECT_EQ(readAll(dir() + "/" + f), body_[f]) << f;
    for (const auto& e : fs::recursive_directory_iterator(dir())) {
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
    }
  }
  // The child gets only the environment passed here, not the variables set in SetUp. digests_ is
  // read at each call, so a test changes what the program expects by assigning to it first.
  CLIRun runModel() {
    return runMemory({"model"}, work_, home_, memHome_,
                     {{"TESSARY_MODEL_MIRRORS", mirrors()}, {"TESSARY_MODEL_SHA256", digests_}}, bin_);
  }

  FakeHttpServer server_;
  std::map<std::string, std::string> body_;
  std::string digests_, bin_;
  // No stop is ever requested on this source; it only supplies the token that EnsureModel takes.
  std::stop_source never_;
};

TEST_F(ModelDownloadTest, FetchesTheSixFilesInOrderOnce) {
  ASSERT_TRUE(EnsureModel(never_.get_token()));
  std::vector<std::string> want;
  for (const char* f : kFiles) want.push_back(std::string(kFirst) + f);
  EXPECT_EQ(paths(), want);
  expectAllWhole();
  // Present files are never fetched or read again, even when damaged.
  tessary::testing::writeAll(dir() + "/vocab.txt", "damaged");
  ASSERT_TRUE(EnsureModel(never_.get_token()));
  EXPECT_EQ(paths().size(), 6u);
}

TEST_F(ModelDownloadTest, ANotFoundFallsToTheSecondMirror) {
  server_.route("GET", std::string(kFirst) + "config.json", FakeResponse::text(404, "no"));
  serve(kSecond, "config.json");
  ASSERT_TRUE(EnsureModel(never_.get_token()));
  // Six files and one retry make seven requests. config.json is third, so index 2 is the refused
  // request and index 3 the same file from the second mirror.
  auto p = paths();
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p[2], std::string(kFirst) + "config.json");
  EXPECT_EQ(p[3], std::string(kSecond) + "config.json");
  expectAllWhole();
}

TEST_F(ModelDownloadTest, FailuresNameTheAddressAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // after the address of the second mirror's model.onnx
    size_t requests;
  } cases[] = {
      {"a wrong digest on both mirrors",
       [&] {
         // Both mirrors serve the right bytes while the expected digest belongs to "other bytes",
         // so each is tried and refused: two requests. The message shows the first 12 hex digits
         // of both digests.
         serve(kSecond, "onnx/model.onnx");
         auto wrong = body_;
         wrong["onnx/model.onnx"] = "other bytes";
         base::setEnv("TESSARY_MODEL_SHA256", digestsOf(wrong));
       },
       ": checksum " + base::sha256Hex(std::string("contents of onnx/model.onnx\n") + std::string(15000, 'z')).substr(0, 12) +
           ", expected " + base::sha256Hex("other bytes").substr(0, 12),
       2},
      {"a status other than 200", [&] {
         // The first mirror answers 500 and the second 404, and the error reports only the last
         // answer.
         server_.route("GET", std::string(kFirst) + "onnx/model.onnx", FakeResponse::text(500, "down"));
       }, ": HTTP 404", 2},
      {"no digest in this build", [&] { base::setEnv("TESSARY_MODEL_SHA256", "tokenizer.json=ab"); },
       ": no checksum for this file in this build", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its request list across cases, so each case counts from here.
    size_t before = server_.requests().size();
    c.arrange();
    auto st = EnsureModel(never_.get_token());
    ASSERT_FALSE(st);
    // The second mirror's address is expected even in the case where no request is sent.
    EXPECT_EQ(st.error().message(), server_.url(std::string(kSecond) + "onnx/model.onnx") + c.error);
    EXPECT_EQ(server_.requests().size() - before, c.requests);  // the later files are not tried
    EXPECT_FALSE(fs::exists(dir() + "/onnx/model.onnx"));
    EXPECT_FALSE(fs::exists(dir() + "/onnx/model.onnx.part"));
    // Put back the starting state for the next case: right digests, nothing at the second mirror,
    // the whole file at the first.
    base::setEnv("TESSARY_MODEL_SHA256", digests_);
    server_.route("GET", std::string(kSecond) + "onnx/model.onnx", FakeResponse::text(404, "none"));
    serve(kFirst, "onnx/model.onnx");
  }
}

TEST_F(ModelDownloadTest, TheCommandPrintsTheFolderAndExitsOneOnAMismatch) {
  CLIRun r = runModel();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "model ready: " + dir() + "\n");
  EXPECT_EQ(paths().size(), 6u);
  expectAllWhole();
  r = runModel();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(paths().size(), 6u);  // the second run sends no request

  // With one file gone the next run has only that one to fetch, so the error can only be about
  // tokenizer.json.
  fs::remove(dir() + "/tokenizer.json");
  auto wrong = body_;
  wrong["tokenizer.json"] = "x";
  digests_ = digestsOf(wrong);
  r = runModel();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The first mirror's bytes fail the digest check, but the message is about the second mirror,
  // the last one tried.
  EXPECT_EQ(r.err, server_.url(std::string(kSecond) + "tokenizer.json") + ": HTTP 404\n");
  // Now the second mirror has the file too, with the same bytes, so the last failure turns from a
  // 404 into a checksum mismatch.
  serve(kSecond, "tokenizer.json");
  r = runModel();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, server_.url(std::string(kSecond) + "tokenizer.json") + ": checksum " +
                       base::sha256Hex(body_["tokenizer.json"]).substr(0, 12) + ", expected " +
                       base::sha256Hex("x").substr(0, 12) + "\n");
  EXPECT_FALSE(fs::exists(dir() + "/tokenizer.json"));
  EXPECT_FALSE(fs::exists(dir() + "/tokenizer.json.part"));
}

TEST_F(ModelDownloadTest, TwoRunsAtOnceBothSucceedWithWholeFiles) {
  // Each file comes slowly, in pieces, so the two runs overlap on it.
  for (const char* f : kFiles) {
    std::string body = body_[f];
    // The handler runs after this loop step has ended, so it holds its own copy of the body. At
    // 2000 bytes a piece, the 15,028 bytes of model.onnx take eight writes, each followed by a 20
    // ms pause.
    server_.route("GET", std::string(kFirst) + f, [body](const FakeRequest&) {
      FakeResponse r;
      r.stream = [body](FakeStream& s) {
        for (size_t at = 0; at < body.size(); at += 2000) {
          if (!s.write(body.substr(at, 2000)) || !s.sleep(20ms)) return;
        }
      };
      return r;
    });
  }
  // runModel blocks until its process ends, so each run needs its own thread; std::launch::async
  // rules out a deferred call, which would run them one after the other.
  auto a = std::async(std::launch::async, [&] { return runModel(); });
  auto b = std::async(std::launch::async, [&] { return runModel(); });
  CLIRun ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.code, 0) << ra.err;
  EXPECT_EQ(rb.code, 0) << rb.err;
  EXPECT_EQ(ra.out, "model ready: " + dir() + "\n");
  EXPECT_EQ(rb.out, ra.out);
  expectAllWhole();
}

}  // namespace
}  // namespace tessary::memory::testing
