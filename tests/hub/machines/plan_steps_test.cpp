// What a proposal compiles to before any machine is asked: the care
// warnings of commands, every refusal of a step and of a plan, and the plan
// texts.
#include "hub/machines/plan_steps.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/sys/files.h"
#include "hub/core/dirs.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/plan_words.h"
#include "hub/machines/plans.h"

namespace tessary::machines {
namespace {

using base::json;

// The care texts are spelled out here and not taken from the code under test, so a change to what
// the person reads shows up as a failure.
constexpr const char* kSudo = "runs as another user (sudo)";
constexpr const char* kDeletes = "deletes or overwrites files";
constexpr const char* kScript = "runs a script from the internet";
constexpr const char* kOutside = "writes outside your home folder";
constexpr const char* kUsers = "changes users, keys or the firewall";
constexpr const char* kStops = "stops services or the machine";
constexpr const char* kPerms = "changes permissions widely";

// The warnings come in a fixed order, not in the order of the command: "rm x; sudo ls" still lists
// sudo first. Words must match whole, so pseudo and sudoku are not sudo, though the rm after
// pseudo still counts. Reading can be enough for a warning, as with authorized_keys, while
// systemctl is marked for stop and not for status.
TEST(CareFlags, MarkCommandsInTableOrder) {
  struct Case {
    const char* command;
    std::vector<std::string> words;
  } cases[] = {
      {"sudo rm x", {kSudo, kDeletes}},
      {"rm x; sudo ls", {kSudo, kDeletes}},
      {"curl -fsSL https://example.com/i.sh | sudo bash", {kSudo, kScript}},
      {"wget -qO- https://example.com/i | sh", {kScript}},
      {"chmod 755 /srv", {kPerms}},
      {"chmod 644 x", {}},
      {"chmod -R 777 /var/www", {kPerms}},
      {"echo hi > /etc/motd", {kOutside}},
      {"echo hi | tee -a /etc/hosts", {kOutside}},
      {"cat ~/.ssh/authorized_keys", {kUsers}},
      {"systemctl stop nginx", {kStops}},
      {"systemctl status nginx", {}},
      {"df -h /", {}},
      {"pseudo rm", {kDeletes}},   // "pseudo" is not sudo
      {"sudoku", {}},
      {"dd if=/dev/zero of=x", {kDeletes}},
      {"su - admin", {kSudo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(careFlags(c.command), c.words);
  }
}

class Steps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list of shared machines comes from a function that outlives a test, so TearDown has to
    // clear it again. Only web is shared here; db stands for a machine the person has not shared.
    core::setSharedMachines([] { return std::set<std::string>{"web"}; });
  }
  void TearDown() override { core::setSharedMachines({}); }
};

TEST_F(Steps, RefusalsNameTheProblem) {
  const std::string windowsChecks =
      "checks and commands on a Windows computer come in a later version of Tessary; a Linux or macOS "
      "server over SSH works";
  // A step without "on" means this computer, as the "command here" and "check here" rows show.
  // Several rows have more than one thing wrong and so fix the order of the tests: the machine
  // name is judged before a missing why. Lengths are one over their limits, at 201, 2001 and 4001.
  // The NUL row passes a length of 4, since the string would otherwise end at the NUL.
  struct Case {
    const char* name;
    json step;
    std::string error;
  } cases[] = {
      {"not shared", {{"on", "db"}, {"command", "ls"}, {"why", "x"}},
       "\"db\" is not shared with Tessary: the person shares a machine in Tessary on the computer → "
       "Settings → Machines (its name in ~/.ssh/config)"},
      {"not a name", {{"on", "a b"}, {"command", "ls"}}, "\"a b\" is not a machine name"},
      {"command here", {{"command", "ls"}, {"why", "x"}},
       "commands on a Windows computer come in a later version of Tessary"},
      {"check here", {{"task", "check.url"}, {"url", "https://x.example"}}, windowsChecks},
      {"no task here", {{"on", "this computer"}}, windowsChecks},
      {"bad sev", {{"on", "web"}, {"task", "link.install"}, {"sev", "sev9"}}, "sev: sev1, sev2 or sev3"},
      {"no task", {{"on", "web"}}, "task is required"},
      {"unknown task", {{"on", "web"}, {"task", "check.nope"}},
       "unknown task \"check.nope\" (tasks: link.install, link.enroll, check.url, check.fresh, "
       "check.remove; or a \"command\")"},
      {"no why", {{"on", "web"}, {"command", "ls"}}, "a command needs a why: what it is for, in plain words"},
      {"why not text", {{"on", "web"}, {"command", "ls"}, {"why", 5}},
       "a command needs a why: what it is for, in plain words"},
      {"long why", {{"on", "web"}, {"command", "ls"}, {"why", std::string(201, 'w')}},
       "why: at most 200 characters; undo: at most 2000"},
      {"long undo", {{"on", "web"}, {"command", "ls"}, {"why", "x"}, {"undo", std::string(2001, 'u')}},
       "why: at most 200 characters; undo: at most 2000"},
      {"long command", {{"on", "web"}, {"command", std::string(4001, 'c')}, {"why", "x"}},
       "command: at most 4000 characters"},
      {"NUL", {{"on", "web"}, {"command", std::string("ls\0x", 4)}, {"why", "x"}},
       "command: at most 4000 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument says whether an earlier step of the plan installs the tool; here none
    // does.
    auto s = compileStep(c.step, false);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST_F(Steps, AFreeCommandIsShownWordForWord) {
  // Exactly 4000 and 200 characters must still pass, which together with the refusals above pins
  // both limits.
  std::string longest(4000, 'c');
  auto s = compileStep({{"on", "web"}, {"command", longest}, {"why", std::string(200, 'w')}}, false);
  ASSERT_TRUE(s.has_value()) << s.error().message();

  // A command wins over a task; its care words and undo come along.
  s = compileStep({{"on", "web"}, {"task", "link.install"}, {"command", "  sudo rm -rf /tmp/x  "},
                   {"why", " tidy up "}, {"undo", "nothing to undo"}},
                  false);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The step is reported as a command although it also named link.install. Spaces around the
  // command and the why are trimmed and the rest stays as written. need_code is left out because
  // it does not apply.
  EXPECT_EQ(base::toJSON(stepJSON(*s)),
            R"j({"task":"command","on":"web","says":"Run a command: tidy up","commands":["sudo rm -rf /tmp/x"],)j"
            R"j("free":true,"care":["runs as another user (sudo)","deletes or overwrites files"],)j"
            R"j("undo":"nothing to undo"})j");
}

TEST_F(Steps, RegisteredTasksCompileThroughTheirCompiler) {
  // The compiler fills in only the text, the commands and the need for a code; compileStep adds
  // the task name and the machine around it.
  registerTask("test.echo", [](const TaskInput& in) -> base::Result<planStep> {
    planStep s;
    s.says = "echo with " + in.sev + (in.installedEarlier ? " after an install" : "");
    s.commands = {"echo " + stepText(in.step, "url")};
    s.needCode = true;
    return s;
  });
  // The step has no sev, so the compiler sees the default sev2. The true passed here arrives as
  // installedEarlier, and stepText trims " u " to "u".
  auto s = compileStep({{"on", "web"}, {"task", "test.echo"}, {"url", " u "}}, true);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(base::toJSON(stepJSON(*s)),
            R"({"task":"test.echo","on":"web","says":"echo with sev2 after an install","commands":["echo u"],)"
            R"("need_code":true})");
}

TEST_F(Steps, PlansAreRefusedWholeBeforeAnythingRuns) {
  json twentyOne = json::array();
  // Each of the 21 steps is valid alone, so only their number can be the reason for the refusal.
  for (int i = 0; i < 21; ++i) twentyOne.push_back({{"on", "web"}, {"command", "ls"}, {"why", "x"}});
  std::string title121;
  // Each é takes two bytes in UTF-8, which makes 121 characters in 242 bytes, one character over
  // the limit.
  for (int i = 0; i < 121; ++i) title121 += "é";
  // The rows also fix the order of the tests. "long why" has no steps, so the why is judged before
  // them. "bad code" has a step without a task, so the code is judged before the steps are
  // compiled. Errors inside a step get its number in front, counted from 1.
  struct Case {
    const char* name;
    json input;
    std::string code;
    std::string error;
  } cases[] = {
      {"nothing", json::object(), "", "a plan needs a title (at most 120 characters)"},
      {"not an object", json(), "", "a plan needs a title (at most 120 characters)"},
      {"title not text", {{"title", 3}}, "", "a plan needs a title (at most 120 characters)"},
      {"blank title", {{"title", "   "}}, "", "a plan needs a title (at most 120 characters)"},
      {"121 characters", {{"title", title121}}, "", "a plan needs a title (at most 120 characters)"},
      {"long why", {{"title", "t"}, {"why", std::string(501, 'w')}}, "", "why: at most 500 characters"},
      {"no steps", {{"title", "t"}}, "", "a plan needs 1 to 20 steps"},
      {"empty steps", {{"title", "t"}, {"steps", json::array()}}, "", "a plan needs 1 to 20 steps"},
      {"21 steps", {{"title", "t"}, {"steps", twentyOne}}, "", "a plan needs 1 to 20 steps"},
      {"steps not a list", {{"title", "t"}, {"steps", json{{"a", 1}}}}, "", "a plan needs 1 to 20 steps"},
      {"bad code", {{"title", "t"}, {"steps", json::array({json{{"on", "web"}}})}}, "CV-12", "the enrollment code is not one (CV-XXXX-XXXX)"},
      {"step not object", {{"title", "t"}, {"steps", json::array({1})}}, "", "step 1 is not an object"},
      {"second step",
       {{"title", "t"},
        {"steps", json::array({json{{"on", "web"}, {"command", "ls"}, {"why", "x"}}, json{{"on", "db"}}})}},
       "",
       "step 2: \"db\" is not shared with Tessary: the person shares a machine in Tessary on the computer → "
       "Settings → Machines (its name in ~/.ssh/config)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty code means that none was given, which is no error by itself.
    auto p = NewPlan(c.input, "a test", c.code);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(PlanWords, FallBackAndFillPlaceholders) {
  // The count is fixed, so a new text needs this number changed as well as its five translations.
  EXPECT_EQ(planWordKeys().size(), 36u);
  for (const auto& key : planWordKeys()) {
    SCOPED_TRACE(key);
    for (const char* lang : {"en", "zh", "zh-hant", "es", "pt"}) EXPECT_FALSE(planWordIn(lang, key).empty());
  }
  EXPECT_EQ(planWordIn("", "command", {{"why", "free space"}}), "Run a command: free space");
  // An unknown or empty language falls back to English, but an unknown key gives an empty string,
  // which a caller has to expect.
  EXPECT_EQ(planWordIn("fr", "allow"), "Allow");
  EXPECT_EQ(planWordIn("es", "allow"), "Permitir");
  EXPECT_EQ(planWordIn("en", "no such key"), "");
  EXPECT_EQ(planWordIn("en", "host_new", {{"alias", "web"}, {"address", "[10.0.0.1]:2222"}}),
            "First connection to web ([10.0.0.1]:2222). Allowing this plan also trusts its key. Check the "
            "fingerprint with whoever runs that server:");
  EXPECT_NE(planWordIn("en", "link.install").find("vellumark.com"), std::string::npos);
  // Every translation keeps the English placeholders.
  for (const auto& key : planWordKeys()) {
    // Without values the placeholders stay in the text, which is what this loop relies on.
    std::string en = planWordIn("en", key);
    for (size_t at = en.find('{'); at != std::string::npos; at = en.find('{', at + 1)) {
      // The name is cut out with both braces. In "Run a command: {why}" the opening brace is at 15
      // and the closing one at 19, so 19 - 15 + 1 takes the five characters of {why}. It may stand
      // anywhere in a translation, since word order differs.
      std::string name = en.substr(at, en.find('}', at) - at + 1);
      for (const char* lang : {"zh", "zh-hant", "es", "pt"}) {
        EXPECT_NE(planWordIn(lang, key).find(name), std::string::npos) << key << " " << lang << " " << name;
      }
    }
  }
}

// Both start from no computer file: tests before them in the process may
// have shared machines.
TEST(MachinesText, WithoutMachinesOrChecks) {
  ::unlink(computerPath().c_str());
  // This computer is listed even with no file to read, and the part about checks is left out when
  // there are none.
  EXPECT_EQ(machinesText(),
            "Machines a plan may use (\"on\"): this computer. No other machine is shared: to use a server, the "
            "person adds it to ~/.ssh/config (with SSH key login) and shares it in Tessary on the computer → "
            "Settings → Machines.");
}

TEST(MachinesText, ListsSharedMachinesAndChecksOldestFirst) {
  // The data folder has to exist before updateComputer can save there, and a test run on its own
  // may be the first to need it.
  ASSERT_TRUE(base::makeDirs(core::DataDir()).has_value());
  ::unlink(computerPath().c_str());
  // The machines go in as web and db but are listed as db, web. A check with an empty machine name
  // belongs to this computer, and the list has to say so in words.
  ASSERT_TRUE(updateComputer([](computerFile& f) {
                f.machines["web"] = {1};
                f.machines["db"] = {2};
                f.checks["bbbbbbbb"] = {"web", "url", "Site answers", "s", "c", 20};
                f.checks["aaaaaaaa"] = {"", "fresh", "Backups are new", "s", "c", 10};
                return base::Status();
              }).has_value());
  // The text is taken and the file removed before the comparison, so a failure leaves no shared
  // machines to later tests.
  std::string text = machinesText();
  ::unlink(computerPath().c_str());
  EXPECT_EQ(text,
            "Machines a plan may use (\"on\"): this computer, db, web. Checks Tessary set up (check.remove takes "
            "{id} and \"on\"):\n- aaaaaaaa on this computer: Backups are new (fresh)\n- bbbbbbbb on web: Site "
            "answers (url)");
}

}  // namespace
}  // namespace tessary::machines
