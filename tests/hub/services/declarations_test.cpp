// Services and settings that a deployment declares: every refusal with its
// exact words, and what passes in the form that is stored.
#include "hub/services/declarations.h"

#include "services_fixture.h"

#include <gtest/gtest.h>

namespace tessary::services {
namespace {

using base::json;

std::vector<svcSpec> manyServices(size_t n) {
  std::vector<svcSpec> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"s" + std::to_string(i), "sleep 1"});
  return out;
}

TEST(CheckServices, RefusalsAndTrimming) {
  struct Case {
    const char* name;
    std::vector<svcSpec> services;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"12 pass", manyServices(12), ""},
      {"13 fail", manyServices(13), "at most 12 services in one folder"},
      {"upper case", {{"Web", "x"}}, "\"Web\" is not a service name: lowercase letters, digits and -, up to 32"},
      {"leading dash", {{"-web", "x"}}, "\"-web\" is not a service name: lowercase letters, digits and -, up to 32"},
      {"33 characters", {{std::string(33, 'a'), "x"}},
       "\"" + std::string(33, 'a') + "\" is not a service name: lowercase letters, digits and -, up to 32"},
      {"shell in the name", {{"web;rm", "x"}}, "\"web;rm\" is not a service name: lowercase letters, digits and -, up to 32"},
      {"dollar and quotes", {{"a$b'`", "x"}}, "\"a$b'`\" is not a service name: lowercase letters, digits and -, up to 32"},
      {"32 characters", {{std::string(32, 'a'), "x"}}, ""},
      {"two webs", {{"web", "x"}, {" web ", "y"}}, "two services are called web"},
      {"501 bytes", {{"web", std::string(501, 'x')}}, "web: run is one command line, 500 characters at most"},
      {"500 bytes", {{"web", std::string(500, 'x')}}, ""},
      {"a tab", {{"web", "a\tb"}}, "web: run is one command line, 500 characters at most"},
      {"a line feed", {{"web", "a\nb"}}, "web: run is one command line, 500 characters at most"},
      {"empty run", {{"web", "  "}}, "web: run is one command line, 500 characters at most"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto services = c.services;
    auto st = checkServices(services);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  std::vector<svcSpec> one = {{" web ", "  python3 app.py "}};
  ASSERT_TRUE(checkServices(one).has_value());
  EXPECT_EQ(one[0].name, "web");
  EXPECT_EQ(one[0].run, "python3 app.py");
}


TEST(CheckSettings, RefusalsAndCheckedDefaults) {
  std::vector<settingSpec> thirtyOne;
  for (int i = 0; i < 31; ++i) thirtyOne.push_back(settingOf("k" + std::to_string(i), "text"));
  auto choice = [](size_t n) {
    settingSpec s = settingOf("mode", "choice");
    for (size_t i = 0; i < n; ++i) s.choices.push_back("c" + std::to_string(i));
    return s;
  };
  settingSpec longLabel = settingOf("port", "number");
  longLabel.label = std::string(81, 'l');
  settingSpec longHelp = settingOf("port", "number");
  longHelp.help = std::string(301, 'h');
  struct Case {
    const char* name;
    std::vector<settingSpec> settings;
    std::string error;
  };
  const Case cases[] = {
      {"31 settings", thirtyOne, "at most 30 settings"},
      {"upper-case key", {settingOf("Port", "number")},
       "\"Port\" is not a setting key: lowercase letters, digits and _, starting with a letter"},
      {"41 characters", {settingOf("k" + std::string(40, 'a'), "text")},
       "\"k" + std::string(40, 'a') + "\" is not a setting key: lowercase letters, digits and _, starting with a letter"},
      {"40 characters", {settingOf("k" + std::string(39, 'a'), "text")}, ""},
      {"two ports", {settingOf("port", "number"), settingOf(" port ", "text")}, "two settings are called port"},
      {"long label", {longLabel}, "port: a label of 80 characters, help of 300 at most"},
      {"long help", {longHelp}, "port: a label of 80 characters, help of 300 at most"},
      {"no choices", {choice(0)}, "mode: a choice needs 1 to 30 choices"},
      {"31 choices", {choice(31)}, "mode: a choice needs 1 to 30 choices"},
      {"30 choices", {choice(30)}, ""},
      {"odd type", {settingOf("port", "date")}, "port: type is number, text, bool or choice"},
      {"bool default 5", {settingOf("on", "bool", 5)}, "on: its default: yes or no"},
      {"token default", {settingOf("key", "text", "ghp_" + std::string(36, 'a'))},
       "key: its default: this looks like a password, key or token: the service keeps those itself, "
       "outside Tessary's settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = c.settings;
    auto st = checkSettings(settings);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  std::vector<settingSpec> ok = {settingOf(" port ", "number", 8080)};
  ok[0].label = " Port ";
  ASSERT_TRUE(checkSettings(ok).has_value());
  EXPECT_EQ(ok[0].key, "port");
  EXPECT_EQ(ok[0].label, "Port");
  EXPECT_TRUE(ok[0].def.is_number_float());
  EXPECT_EQ(ok[0].def.get<double>(), 8080.0);
}

TEST(SettingValue, ByType) {
  settingSpec both = settingOf("n", "number");
  both.min = 1;
  both.max = 10;
  settingSpec onlyMax = settingOf("n", "number");
  onlyMax.max = 10;
  settingSpec zeroMin = settingOf("n", "number");
  zeroMin.min = 0;
  settingSpec big = settingOf("n", "number");
  big.max = 1e6;
  settingSpec pick = settingOf("c", "choice");
  pick.choices = {"small", "large"};
  struct Case {
    const char* name;
    settingSpec spec;
    json value;
    std::string error;
    json stored = nullptr;
  };
  const Case cases[] = {
      {"bool", settingOf("b", "bool"), true, "", true},
      {"bool from text", settingOf("b", "bool"), "yes", "yes or no"},
      {"choice", pick, "large", "", "large"},
      {"not a choice", pick, "huge", "one of small, large"},
      {"choice of a number", pick, 1, "one of small, large"},
      {"whole number", both, 5, "", 5.0},
      {"above max", both, 11, "between 1 and 10, please"},
      {"only a max", onlyMax, 11, "between any and 10, please"},
      {"zero is a bound", zeroMin, -1, "between 0 and any, please"},
      {"a million", big, 2e6, "between any and 1e+06, please"},
      {"number as text", both, "5", "a number, please"},
      {"text", settingOf("t", "text"), "hello", "", "hello"},
      {"2000 bytes", settingOf("t", "text"), std::string(2000, 'x'), "", std::string(2000, 'x')},
      {"2001 bytes", settingOf("t", "text"), std::string(2001, 'x'), "text of 2,000 characters at most"},
      {"a NUL", settingOf("t", "text"), std::string("a\0b", 3), "text of 2,000 characters at most"},
      {"a token", settingOf("t", "text"), "my key is sk-ant-api03-" + std::string(40, 'A'),
       "this looks like a password, key or token: the service keeps those itself, outside Tessary's "
       "settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = settingValue(c.value, c.spec);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.stored);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tessary::services
