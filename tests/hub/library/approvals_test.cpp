/*
 * Checks how a publish command is filled in, identified and remembered as approved. A fingerprint
 * hashes the workspace, folder and command together with the hash of the script the command
 * starts, so an edit to any of them gives a new hash. PublishApprovals keeps such fingerprints in
 * a JSON file, answers whether a hash is known, and finds the earlier approval when a script has
 * changed. The fixture builds real folders and scripts, because the fingerprint reads the script
 * from disk.
 */
#include "hub/library/approvals.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/text/json.h"
#include "sites_fixture.h"

namespace tessary::library {
namespace {

// The hash alone is enough to ask the store with Has.
PublishFingerprint withHash(const std::string& hash) {
  PublishFingerprint f;
  f.Hash = hash;
  return f;
}

TEST(PublishCommand, QuotesEveryFileInEveryPlaceholder) {
  struct Case {
    std::string command;
    std::vector<std::string> files;
    // Each name is put in single quotes; a quote inside closes them, adds an escaped quote and
    // opens them again, so a'b becomes 'a'\''b'. Without files the placeholder becomes nothing and
    // the blank before it stays. Only the exact text {files} is replaced.
    std::string want;
  } cases[] = {
      {"./deploy.sh {files}", {"a'b", "c"}, "./deploy.sh 'a'\\''b' 'c'"},
      {"cp {files} /x && ls {files}", {"p q.html"}, "cp 'p q.html' /x && ls 'p q.html'"},
      {"./deploy.sh {files}", {}, "./deploy.sh "},
      {"git push", {"a"}, "git push"},
      {"echo {file} {files", {"a"}, "echo {file} {files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(publishCommand(c.command, c.files), c.want);
  }
}

TEST(PublishScript, TheFirstWordAfterAnOptionalShell) {
  struct Case {
    const char* command;
    // In these cases a word counts as a script if it has a slash or ends in .sh, so git and npm
    // give nothing. A leading bash or sh is skipped only as a whole word, which keeps shell/x
    // intact. Quotes around the word are removed, and a command that starts with a blank gives no
    // script.
    const char* script;
  } cases[] = {
      {"git push", ""},
      {"npm run deploy", ""},
      {"./deploy.sh {files}", "./deploy.sh"},
      {"deploy.sh", "deploy.sh"},
      {"bash scripts/publish.sh", "scripts/publish.sh"},
      {"sh  scripts/publish.sh {files}", "scripts/publish.sh"},
      {"'./deploy.sh' {files}", "./deploy.sh"},
      {"\"bin/up\" now", "bin/up"},
      {"bash", ""},
      {"shell/x", "shell/x"},
      {" ./leading-blank.sh", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(detail::scriptOf(c.command), c.script);
  }
}

class ApprovalsTest : public SitesTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the workspace folder used below comes from it.
    SitesTest::SetUp();
    dir_ = workspace("one") + "/site";
    std::filesystem::create_directories(dir_);
    site_ = std::make_shared<SourceSite>(SourceSite{"blog", "blog", {}, "one"});
  }
  void TearDown() override {
    // The test clock is set for the whole process, so it must be taken back or later tests would
    // run at a fixed time.
    base::setClockForTest(nullptr);
    SitesTest::TearDown();
  }
  // The dir argument only goes into the fingerprint as text; scripts are looked up under dir_,
  // which is set as the workspace path. This lets a test name a folder that does not exist.
  PublishFingerprint fingerprint(const std::string& command, const std::string& dir = "site") {
    // Stored in the fixture because the match holds a pointer to the route; each call overwrites
    // the one before.
    route_ = {"https://blog.example.test/", {}, dir, command, ""};
    SourceMatch m{site_, &route_, cfg_.Workspaces[0]};
    m.WS.Path = dir_;
    auto f = publishFingerprint(m);
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    return f ? *f : PublishFingerprint{};
  }
  static std::string hashOf(const std::string& text) {
    static const char* kHex = "0123456789abcdef";
    // Works out the expected hash independently: the first 16 bytes of the raw SHA-256, written as
    // 32 hex digits.
    std::string raw = base::sha256(text).substr(0, 16), out;
    // The unsigned type matters, as a negative char would index outside the table.
    for (unsigned char c : raw) out += std::string{kHex[c >> 4], kHex[c & 15]};
    return out;
  }

  std::string dir_;
  std::shared_ptr<SourceSite> site_;
  SourceRoute route_;
};

TEST_F(ApprovalsTest, TheFingerprintCoversTheCommandAndTheScriptItStarts) {
  PublishFingerprint push = fingerprint("git push");
  EXPECT_EQ(push.Hash, hashOf("one\nsite\ngit push\n"));
  // The script fields are left out of the JSON when there is no script.
  EXPECT_EQ(base::toJSON(fingerprintToJSON(push)),
            "{\"hash\":\"" + push.Hash + "\",\"workspace\":\"one\",\"dir\":\"site\",\"command\":\"git push\"}");
  // The folder is hashed as written, so a trailing slash alone makes another fingerprint.
  EXPECT_NE(fingerprint("git push", "site/").Hash, push.Hash);

  // The command names a script that is not there yet. That is no error; the fingerprint is the one
  // of the bare command.
  PublishFingerprint bare = fingerprint("./deploy.sh {files}");
  EXPECT_EQ(bare.Hash, hashOf("one\nsite\n./deploy.sh {files}\n"));
  EXPECT_EQ(bare.Script, "");
  EXPECT_EQ(bare.ScriptHash, "");

  write(dir_ + "/deploy.sh", "#!/bin/sh\nrsync \"$@\" there\n");
  PublishFingerprint made = fingerprint("./deploy.sh {files}");
  EXPECT_EQ(made.Script, "./deploy.sh");
  EXPECT_EQ(made.ScriptHash, base::sha256Hex("#!/bin/sh\nrsync \"$@\" there\n"));
  EXPECT_EQ(made.ScriptText, "#!/bin/sh\nrsync \"$@\" there\n");
  // The script's hash follows the command's line end, so the hash changes with the content while
  // the command stays the same.
  EXPECT_EQ(made.Hash, hashOf("one\nsite\n./deploy.sh {files}\n" + made.ScriptHash));
  // The quotes are dropped when looking for the file, so it is the same script.
  EXPECT_EQ(fingerprint("'./deploy.sh' {files}").ScriptHash, made.ScriptHash);

  write(dir_ + "/deploy.sh", "#!/bin/sh\nrsync \"$@\" thera\n");
  PublishFingerprint changed = fingerprint("./deploy.sh {files}");
  EXPECT_NE(changed.ScriptHash, made.ScriptHash);
  EXPECT_NE(changed.Hash, made.Hash);

  write(dir_ + "/scripts/publish.sh", std::string(25000, 'x'));
  PublishFingerprint viaBash = fingerprint("bash scripts/publish.sh");
  PublishFingerprint viaSh = fingerprint("sh scripts/publish.sh");
  EXPECT_EQ(viaBash.Script, "scripts/publish.sh");
  EXPECT_EQ(viaBash.ScriptHash, viaSh.ScriptHash);
  // Same script, but the command text differs, and that is hashed too.
  EXPECT_NE(viaBash.Hash, viaSh.Hash);
  // The text kept for display stops at 20,000 of the 25,000 bytes.
  EXPECT_EQ(viaBash.ScriptText.size(), 20000u);

  // A folder is not a script: the bare command's fingerprint.
  std::filesystem::create_directories(dir_ + "/bin/up.sh");
  EXPECT_EQ(fingerprint("bin/up.sh").ScriptHash, "");

  // With the workspace folder itself gone the call must fail, unlike for a missing script. The
  // match is built by hand because the helper expects success.
  dir_ = tmp_.path() + "/gone";
  route_ = {"https://blog.example.test/", {}, "site", "./deploy.sh", ""};
  SourceMatch m{site_, &route_, cfg_.Workspaces[0]};
  m.WS.Path = dir_;
  auto failed = publishFingerprint(m);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("could not read the publish script: ")) << failed.error().message();
}

TEST_F(ApprovalsTest, TheStoreKeepsTheNewest300WithoutScriptTexts) {
  // The clock gives milliseconds and the file keeps whole seconds: 1735689600123 is stored as
  // 1735689600.
  base::setClockForTest([] { return int64_t{1735689600123}; });
  write(dir_ + "/deploy.sh", "old");
  PublishFingerprint old = fingerprint("./deploy.sh {files} && echo ok");
  std::string file = tmp_.path() + "/.approved.json";
  {
    // The store lives only in this block, so the one created further down can know the approval
    // only from the file.
    PublishApprovals store(tmp_.path());
    EXPECT_FALSE(store.Has(old));
    EXPECT_FALSE(store.Previous(old));
    store.Add(old);
    EXPECT_TRUE(store.Has(old));
  }
  EXPECT_EQ(read(file), "[\n  {\n    \"hash\": \"" + old.Hash +
                            "\",\n    \"workspace\": \"one\",\n    \"dir\": \"site\",\n"
                            "    \"command\": \"./deploy.sh {files} \\u0026\\u0026 echo ok\",\n"
                            "    \"script\": \"./deploy.sh\",\n    \"script_hash\": \"" +
                            old.ScriptHash + "\",\n    \"at\": 1735689600\n  }\n]");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the list.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PublishApprovals store(tmp_.path());
  EXPECT_TRUE(store.Has(old));
  write(dir_ + "/deploy.sh", "new");
  PublishFingerprint now = fingerprint("./deploy.sh {files} && echo ok");
  EXPECT_FALSE(store.Has(now));
  // The new hash is unknown, but the approval given before the script changed is still found, with
  // the old script hash to compare against.
  auto prev = store.Previous(now);
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->FP.Command, now.Command);
  EXPECT_EQ(prev->FP.ScriptHash, old.ScriptHash);
  // Empty because the text was not saved with the approval.
  EXPECT_EQ(prev->FP.ScriptText, "");
  EXPECT_EQ(prev->At, 1735689600);
  EXPECT_FALSE(store.Previous(fingerprint("git push", "elsewhere")));

  // Together with the first approval this makes 301, one over the limit, so the oldest is dropped.
  for (int i = 0; i < 300; ++i) {
    PublishFingerprint f = now;
    f.Hash = "h" + std::to_string(i);
    store.Add(f);
  }
  EXPECT_FALSE(store.Has(old));
  EXPECT_TRUE(store.Has(withHash("h0")));
  auto list = base::parseJSON(read(file));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 300u);
  // The list runs from oldest to newest, so h0 has moved to the front.
  EXPECT_EQ((*list)[0]["hash"], "h0");
  EXPECT_EQ(read(file).find("script_text"), std::string::npos);

  write(file, "[{\"hash\": ");  // broken: no approvals, nothing reported
  EXPECT_FALSE(PublishApprovals(tmp_.path()).Has(withHash("h0")));
  // Fields of the wrong type do not discard an entry; its hash still counts.
  write(file, R"([{"hash": "h9", "at": "soon", "dir": 3}])");
  PublishApprovals lenient(tmp_.path());
  EXPECT_TRUE(lenient.Has(withHash("h9")));
}

}  // namespace
}  // namespace tessary::library
