#include "base/sys/secrets.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace tessary::base {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Made-up tokens in each vendor's format, built here so that no file holds
// something a secret scanner would flag.
const std::string kGitHub = "ghp_" + repeat("aB3dE6", 6);      // 36 after the prefix
const std::string kGoogle = "AIza" + repeat("Sy0_k-9", 5);     // exactly 35
const std::string kCommit = "9fceb02d0ae598e95dc970b74767f19372d61af8";

struct MaskCase {
  const char* name;
  std::string input;
  std::string want;
  int count;
};

TEST(MaskSecrets, MasksValuesAndKeepsEverythingElse) {
  const std::vector<MaskCase> cases = {
      {"nothing secret", "Build finished in 3.2s: 14 files changed.\n", "Build finished in 3.2s: 14 files changed.\n", 0},
      {"empty", "", "", 0},
      {"value after a colon", "password: hunter2", "password: [hidden]", 1},
      {"sentence about a password", "the password is required", "the password is required", 0},
      {"sentence with punctuation", "Your password is required.", "Your password is required.", 0},
      {"value after is", "the password is hunter2", "the password is [hidden]", 1},
      {"short quoted value", R"(password="abc")", "password=[hidden]", 1},
      {"quoted value with blanks", "pwd = 'correct horse battery'", "pwd = [hidden]", 1},
      {"back-quoted value", "token: `a b`;", "token: [hidden];", 1},
      {"unclosed quote takes the word", "secret: \"abc def", "secret: [hidden] def", 1},
      {"any case", "PASSWORD=Hunter2", "PASSWORD=[hidden]", 1},
      {"plural", "tokens: t1", "tokens: [hidden]", 1},
      {"two-word name with underscore", "Client_Secret = xyz", "Client_Secret = [hidden]", 1},
      {"remark before the separator", "password (for the db): s3cret", "password (for the db): [hidden]", 1},
      {"remark too long", "password (" + std::string(31, 'x') + "): s3cret", "password (" + std::string(31, 'x') + "): s3cret", 0},
      {"Chinese word for password", "密码：abc123", "密码：[hidden]", 1},
      {"Spanish sentence", "la contraseña es secreta", "la contraseña es secreta", 0},
      {"Spanish value", "la contraseña es S3cr3ta", "la contraseña es [hidden]", 1},
      {"Portuguese value", "senha É 12345", "senha É [hidden]", 1},
      {"secret word inside a word", "spin: 5, mypassword: x", "spin: 5, mypassword: x", 0},
      {"value never crosses a line", "password:\nhunter2", "password:\nhunter2", 0},
      {"line breaks kept", "a\r\n\tpassword: x\r\nb\n", "a\r\n\tpassword: [hidden]\r\nb\n", 1},
      {"assignment in code replaced whole", R"(cfg.api_key = "abcdef0123456789XYZ";)", "cfg.[hidden];", 1},
      {"JSON key", R"({"password": "0123456789abcdefgh"})", R"({"[hidden]})", 1},
      {"vendor token after token:", "token: " + kGitHub, "token: [hidden]", 1},
      {"Bearer header", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.x", "Authorization: [hidden]", 1},
      {"database address", "postgres://u:p4ss@db/x", "postgres://u:[hidden]@db/x", 1},
      {"address without password", "https://user@host/x and https://host:8080/", "https://user@host/x and https://host:8080/", 0},
      {"git commit id", "commit " + kCommit, "commit [hidden]", 1},
      {"path with two slashes", "assets/desk/apps_with_a_long_name_0123456", "assets/desk/apps_with_a_long_name_0123456", 0},
      {"address-like run", "x//abcdefghijklmnopqrstuvwxyz0123456789", "x//abcdefghijklmnopqrstuvwxyz0123456789", 0},
      {"long run without digits", std::string(40, 'q'), std::string(40, 'q'), 0},
      {"long number", "12345678901234567890123456789012", "12345678901234567890123456789012", 0},
      {"run one short of 32", std::string(kCommit, 0, 31), std::string(kCommit, 0, 31), 0},
      {"two on one line", "password: hunter2 token: abc123", "password: [hidden] token: [hidden]", 2},
      {"one of every pass", "password: x postgres://u:p@h " + kCommit + " " + kGoogle,
       "password: [hidden] postgres://u:[hidden]@h [hidden] [hidden]", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaskResult r = maskSecrets(c.input);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(r.count, c.count);
  }
}

// An address shown or logged: a password goes, and so does a user that
// stands alone, where tokens are given; an ssh address keeps its account.
TEST(HideURLPasswords, PasswordsAndLoneUsers) {
  struct Case {
    const char* name;
    std::string input, want;
  };
  const std::vector<Case> cases = {
      {"user and password", "https://u:p4ss@host/x.git", "https://u:[hidden]@host/x.git"},
      {"token as the user", "https://" + kGitHub + "@github.com/t/p.git", "https://[hidden]@github.com/t/p.git"},
      {"a name as the user", "fatal: 'https://alice@host:8080/x' refused", "fatal: 'https://[hidden]@host:8080/x' refused"},
      {"any scheme", "HTTP://tok@h/ and ftp://tok@h/", "HTTP://[hidden]@h/ and ftp://[hidden]@h/"},
      {"ssh address", "ssh://git@github.com/t/p.git", "ssh://git@github.com/t/p.git"},
      {"ssh by another name", "git+ssh://git@h/p and SSH+git://me@h/p", "git+ssh://git@h/p and SSH+git://me@h/p"},
      {"scp form", "git@github.com:team/project.git", "git@github.com:team/project.git"},
      {"no user", "https://host/x?to=a@b https://host:8080/", "https://host/x?to=a@b https://host:8080/"},
      {"mail", "mailto:a@b.c and a@b.c", "mailto:a@b.c and a@b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hideURLPasswords(c.input), c.want);
  }
  // Shown or logged: the address rule, then every secret pattern.
  EXPECT_EQ(maskForShow("https://" + kGitHub + "@h/x " + kGitHub + " https://u@h/"),
            "https://[hidden]@h/x [hidden] https://[hidden]@h/");
}

TEST(MaskSecrets, PrivateKeyBlock) {
  const std::string block =
      "key:\n"
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "MIIEowIBAAKCAQEA1c7+9z5Pad7OejecsQ0bu3aumHuv3cYCvdS6KDpXlAzzjQgm\n"
      "w8i/JbBQ4x4p/k3PMU2gVzL9nLmRQf0cW7aJrYbXyHcE3SqT5uN8vM1oKdG2eI6t\n"
      "Qx==\n"
      "-----END RSA PRIVATE KEY-----\n";
  MaskResult r = maskSecrets(block);
  // The marker line and the first base64 line go; the line with two "/"
  // and the short last one are beyond what the long-word rule takes.
  EXPECT_EQ(r.text,
            "key:\n"
            "[hidden]\n"
            "[hidden]\n"
            "w8i/JbBQ4x4p/k3PMU2gVzL9nLmRQf0cW7aJrYbXyHcE3SqT5uN8vM1oKdG2eI6t\n"
            "Qx==\n"
            "-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(r.count, 2);
}

TEST(SecretPatterns, LabelsInOrder) {
  const std::vector<std::string_view> want = {
      "a private key",  "a Bearer token", "an AWS access key", "an API key (sk-…)",
      "a GitHub token", "a Google API key", "a Slack token",   "a Stripe key",
      "a key or password in the code",
  };
  auto table = secretPatterns();
  ASSERT_EQ(table.size(), want.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(want[i]);
    ASSERT_NE(table[i].re, nullptr);
    EXPECT_TRUE(table[i].re->ok()) << table[i].re->error();
    EXPECT_EQ(table[i].label, want[i]);
  }
}

// The label of the first table pattern that finds something in text, or "".
std::string_view firstLabel(std::string_view text) {
  for (const SecretPattern& p : secretPatterns()) {
    if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p.re)) return p.label;
  }
  return "";
}

TEST(SecretPatterns, EachVendorFormat) {
  struct Case {
    std::string token;
    std::string_view label;
  };
  const std::vector<Case> cases = {
      {"-----BEGIN PRIVATE KEY-----", "a private key"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "a private key"},
      {"-----BEGIN EC2 ENCRYPTED PRIVATE KEY-----", "a private key"},
      {"Bearer abcdefghijklmnop", "a Bearer token"},
      {"Bearer\t" + repeat("a.b~c+d/e=f-g_", 2), "a Bearer token"},
      {"AKIA" "IOSFODNN7EXAMPLE", "an AWS access key"},
      {"ASIA" "Y34FZKBOKMUTVV7A", "an AWS access key"},
      {"sk-" + repeat("aB3-_", 4), "an API key (sk-…)"},
      {"sk-ant-api03-" + repeat("aB3-_", 4), "an API key (sk-…)"},
      {"sk-proj-" + repeat("aB3-_", 4), "an API key (sk-…)"},
      {kGitHub, "a GitHub token"},
      {"gho_" + repeat("x1", 15), "a GitHub token"},
      {"ghu_" + repeat("x1", 15), "a GitHub token"},
      {"ghs_" + repeat("x1", 15), "a GitHub token"},
      {"ghr_" + repeat("x1", 15), "a GitHub token"},
      {"github_pat_" + repeat("11_AB", 4), "a GitHub token"},
      {kGoogle, "a Google API key"},
      {"xoxb-1234567890", "a Slack token"},
      {"xoxp-12-34-56-ab-cd", "a Slack token"},
      {"sk_live_" + repeat("a1", 8), "a Stripe key"},
      {"rk_live_" + repeat("a1", 8), "a Stripe key"},
      {R"(client_secret: "abcdefghijklmnop")", "a key or password in the code"},
      {R"(API-KEY='a/b+c=d.e-f_g0123456')", "a key or password in the code"},
      {"passwd =\n  \"abcdefghijklmnop\"", "a key or password in the code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(firstLabel(c.token), c.label);
    MaskResult r = maskSecrets("use " + c.token + " here");
    EXPECT_EQ(r.text, "use [hidden] here");
    EXPECT_EQ(r.count, 1);
  }
}

TEST(SecretPatterns, NearMissesMatchNoRow) {
  const std::vector<std::string> cases = {
      "-----BEGIN PUBLIC KEY-----",
      "-----BEGIN rsa PRIVATE KEY-----",
      "bearer abcdefghijklmnop",
      "Bearer abcdefghijklmno",
      "AKIA" "IOSFODNN7EXAMPL",
      "xAKIA" "IOSFODNN7EXAMPLE",
      "AKIA" "IOSFODNN7EXAMPLEX",
      "sk-" + std::string(19, 'a'),
      "ask-" + std::string(24, 'a'),
      "ghp_" + std::string(29, 'a'),
      "ghx_" + std::string(36, 'a'),
      "ghp_" + std::string(36, 'a') + "_x",
      "github_pat_" + std::string(19, 'a'),
      "AIza" + std::string(34, 'a'),
      "AIza" + std::string(36, 'a'),
      "xoxz-1234567890",
      "xoxb-123456789",
      "sk_test_" + std::string(24, 'a'),
      "sk_live_" + std::string(15, 'a'),
      R"(password = "short")",
      R"(password = abcdefghijklmnopqrst)",
      R"(mypassword = "abcdefghijklmnop")",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(firstLabel(c), "");
  }
}

TEST(IsPlainWord, LettersAfterEdgePunctuation) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"", true},         {"required", true}, {"Required.", true}, {"?!required,;.", true},
      {"...", true},      {"hunter2", false}, {"re.quired", false}, {"two words", false},
      {"\"quoted\"", false}, {"secreta", true}, {"obrigatória", false}, {"[hidden]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isPlainWord(c.text), c.want);
  }
}

// Inputs built to make a backtracking engine, or a pass that rescans from
// the start, take quadratic time. They must come back, and right.
TEST(MaskSecrets, MegabyteAdversarialLines) {
  constexpr size_t kMB = 1 << 20;
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    int count;
  };
  const std::string tokenRun = repeat("aZ9-", kMB / 4);
  const size_t pairs = kMB / 6;
  const std::vector<Case> cases = {
      {"one long token run", tokenRun, "[hidden]", 1},
      {"token run with two slashes", "a/" + tokenRun + "/b", "a/" + tokenRun + "/b", 0},
      {"secret words without separators", repeat("password ", kMB / 9), repeat("password ", kMB / 9), 0},
      {"colons", repeat("a:", kMB / 2), repeat("a:", kMB / 2), 0},
      {"many short values", repeat("pwd=x ", pairs), repeat("pwd=[hidden] ", pairs), static_cast<int>(pairs)},
      {"sentences kept", repeat("password is word ", kMB / 17), repeat("password is word ", kMB / 17), 0},
      {"unclosed quote then values", "pwd=\"x " + repeat("pwd=x ", pairs),
       "pwd=[hidden] " + repeat("pwd=[hidden] ", pairs), static_cast<int>(pairs) + 1},
      {"half addresses", repeat("x://u:", kMB / 6), repeat("x://u:", kMB / 6), 0},
      {"marker words", "-----BEGIN " + repeat("A ", kMB / 2), "-----BEGIN " + repeat("A ", kMB / 2), 0},
      {"Bearer words", repeat("Bearer ", kMB / 7), repeat("Bearer ", kMB / 7), 0},
      {"assignment with a quote never closed", "password = \"" + repeat("ab", kMB / 2),
       "password = [hidden]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaskResult r = maskSecrets(c.input);
    EXPECT_EQ(r.count, c.count);
    EXPECT_TRUE(r.text == c.want) << "got " << r.text.size() << " bytes, want " << c.want.size();
  }
}

}  // namespace
}  // namespace tessary::base
