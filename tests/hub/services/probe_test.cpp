// The status probe: the reply lines read into a status (services, streams,
// alerts, the tunnel, sums of paths with blanks and a leading "-"), and the
// script itself run by the real shell over a folder whose file names hold
// quotes, "$(id)", blanks and a leading "-".
#include "hub/services/probe.h"

#include <filesystem>

#include "base/sys/digest.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

using testing::writeAll;

TEST(ProbeLines, ServiceLines) {
  struct Case {
    const char* name;
    std::string line;
    bool isService;
    std::string health;
    double age;
    std::string error;
  };
  const Case cases[] = {
      {"five fields are no service", "SVC\tweb\t1\t1\t0\t0", false, "", 0, ""},
      {"six fields: no heartbeat", "SVC\tweb\t1\t1\t0\t2\t1000", true, "stale", -1, ""},
      {"fresh heartbeat", "SVC\tweb\t1\t1\t0\t0\t1000\t{\"t\":996}", true, "ok", 4, ""},
      {"stale heartbeat", "SVC\tweb\t1\t1\t0\t0\t1000\t{\"t\":989}", true, "stale", 11, ""},
      {"heartbeat in the future", "SVC\tweb\t1\t1\t0\t0\t1000\t{\"t\":1003}", true, "ok", 0, ""},
      {"not JSON", "SVC\tweb\t1\t1\t0\t0\t1000\t{\"t\":99", true, "error", -1, "its status file is not JSON"},
      {"its own error", "SVC\tweb\t1\t1\t0\t0\t1000\t{\"t\":999,\"error\":\"db gone\"}", true, "error", 1,
       "db gone"},
      {"stopped", "SVC\tweb\t1\t0\t1\t0\t1000\t{\"t\":999,\"error\":\"db gone\"}", true, "stopped", 1,
       "db gone"},
      {"down", "SVC\tweb\t1\t0\t0\t3\t1000", true, "down", -1, ""},
      {"no machine time", "SVC\tweb\t1\t1\t0\t0\tx\t{\"t\":999}", true, "stale", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseSvcLine(c.line);
    ASSERT_EQ(s.has_value(), c.isService);
    if (!s) continue;
    EXPECT_EQ(s->name, "web");
    EXPECT_EQ(s->health, c.health);
    EXPECT_EQ(s->age, c.age);
    EXPECT_EQ(s->error, c.error);
  }
  auto counted = parseSvcLine("SVC\tweb\t1\t1\t0\t7\t1000\t{\"t\":999,\"note\":\"ok\"}");
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->runner && counted->running && !counted->stopped);
  EXPECT_EQ(counted->restarts, 7);
  EXPECT_EQ(counted->note, "ok");
}

TEST(ProbeLines, ASecretInAHeartbeatIsMasked) {
  auto s = parseSvcLine(
      "SVC\tweb\t1\t1\t0\t0\t1000\t{\"t\":999,\"note\":\"token ghp_abcdefghijklmnopqrstuvwxyz0123456789\"}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->note.find("ghp_"), std::string::npos) << s->note;
  EXPECT_NE(s->note.find("[hidden]"), std::string::npos) << s->note;
  EXPECT_EQ(base::toJSON(s->beat).find("ghp_"), std::string::npos);
}

TEST(ProbeLines, StreamLines) {
  auto fresh = parseStreamLine("STREAM\ttemps\t990\t1000");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->name, "temps");
  EXPECT_EQ(fresh->age, 10);
  EXPECT_EQ(parseStreamLine("STREAM\ttemps\t0\t1000")->age, -1);
  EXPECT_EQ(parseStreamLine("STREAM\ttemps\t1200\t1000")->age, 0);
  EXPECT_FALSE(parseStreamLine("STREAM\tTemps\t990\t1000"));
  EXPECT_FALSE(parseStreamLine("STREAM\ttemps\t990"));
  EXPECT_FALSE(parseStreamLine("STREAM\ttemps\t990\t1000\t1"));
}

deployRecord summed(std::map<std::string, std::string> sums) {
  deployRecord r;
  r.id = "notes-1";
  r.app = "notes";
  r.dir = "~/notes";
  r.sums = std::move(sums);
  return r;
}

TEST(ProbeLines, TheReply) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  deployRecord r = summed({{"app.py", a}, {"my notes.txt", a}, {"-x.txt", a}, {"same.txt", c}});
  r.services = {{"web", "x"}, {"job", "y"}};
  ProbeReading reading;
  readProbeReply(reading, r,
                 "Welcome to the machine\n"
                 "DIR\n"
                 "SUM app.py " + b + "\n"
                 "SUM my notes.txt " + b + "\n"
                 "SUM -x.txt \\" + b + "\n"
                 "SUM same.txt " + c + "\n"
                 "SUM new.txt " + b + "\n"
                 "MISSING gone file.txt\n"
                 "NORUN\n"
                 "CRON */5 * * * * run # mine\n"
                 "ALERTS\ton\n"
                 "ALERT\tweb\n"
                 "ALERTS\toff\t1\n"
                 "ALERT\tweb\tquiet for 90 s\n"
                 "RUNNER\tsystemd\t no user manager \n"
                 "SVC\tweb\t1\t1\t0\t0\t1000\t{\"t\":999}\n"
                 "SVC\tjob\t1\t1\t0\t0\t1000\n"
                 "STREAM\ttemps\t990\t1000\n"
                 "STREAM\tBAD\t990\t1000\n");
  const auto& st = reading.status;
  EXPECT_TRUE(st.dir_exists);
  EXPECT_EQ(st.changed, (std::vector<std::string>{"-x.txt", "app.py", "my notes.txt"}));
  EXPECT_EQ(reading.there.at("my notes.txt"), b);
  EXPECT_EQ(st.missing, std::vector<std::string>{"gone file.txt"});
  EXPECT_EQ(st.running, false);
  EXPECT_EQ(st.cron_lines, std::vector<std::string>{"*/5 * * * * run # mine"});
  ASSERT_TRUE(st.alerts);
  EXPECT_FALSE(st.alerts->on);
  EXPECT_TRUE(st.alerts->link);
  EXPECT_EQ(st.runner, "systemd");
  EXPECT_EQ(st.runner_error, "no user manager");
  ASSERT_EQ(st.services.size(), 2u);
  EXPECT_EQ(st.services[0].alert, "quiet for 90 s");
  EXPECT_EQ(st.services[1].alert, "");
  ASSERT_EQ(st.streams.size(), 1u);
  EXPECT_EQ(st.streams[0].name, "temps");

  ProbeReading bare;
  readProbeReply(bare, r, "SUM app.py " + b + "\n");
  EXPECT_FALSE(bare.status.dir_exists);
  EXPECT_FALSE(bare.status.running.has_value());
  EXPECT_FALSE(bare.status.alerts.has_value());
}

TEST(ProbeLines, TheTunnelLine) {
  deployRecord r = summed({});
  r.machine = "web1";
  std::string offFor;
  setProbeHooks({.tunnelID = {}, .tunnelOff = [&](const std::string& key) {
                   offFor = key;
                   return true;
                 }});
  ProbeReading reading;
  readProbeReply(reading, r,
                 "TUN\tother\t1\t1\t0\t0\t1000\t{\"t\":999}\n"
                 "TUN\ttessary-tunnel\t1\t1\t0\t0\t1000\t{\"t\":999}\n");
  setProbeHooks({});
  ASSERT_TRUE(reading.status.public_);
  EXPECT_EQ(reading.status.public_->health, "stopped");
  EXPECT_EQ(reading.status.public_->error, "publishing is off for this machine");
  EXPECT_EQ(offFor, "web1|");
  EXPECT_TRUE(reading.status.services.empty());
}

TEST(ProbeScript, ABareRecordIsTheFolderPieceOnly) {
  deployRecord r = summed({{"b.txt", "x"}, {"a b.txt", "y"}});
  EXPECT_EQ(probeScript(r),
            "d=\"$HOME/notes\"; if [ -d \"$d\" ]; then echo DIR; cd \"$d\"; for f in 'a b.txt' 'b.txt'; do if "
            "[ -f \"$f\" ]; then printf 'SUM %s ' \"$f\"; (sha256sum -- \"$f\" 2>/dev/null || shasum -a 256 -- "
            "\"$f\") | cut -d' ' -f1; else echo \"MISSING $f\"; fi; done; fi; true");
  r.running = "python app.py";
  r.cron = "it's mine";
  EXPECT_NE(probeScript(r).find("pgrep -f -- '[p]ython app.py' >/dev/null 2>&1 && echo RUN || echo NORUN; "),
            std::string::npos);
  EXPECT_NE(probeScript(r).find("crontab -l 2>/dev/null | grep -F -- 'it'\\''s mine' | sed 's/^/CRON /'; "),
            std::string::npos);
  EXPECT_EQ(svcStatusScript(r), "");
}

// The script run by /bin/sh on this computer over a real folder.
class ProbeOnThisComputer : public DeskFixture {};

TEST_F(ProbeOnThisComputer, NamesThatAShellWouldMisread) {
  namespace fs = std::filesystem;
  const std::string dir = tmp.file("there");
  const std::vector<std::string> names = {"app.py", "my notes.txt", "-x.txt", "it's.txt", "$(id).txt",
                                          "sub/deep.txt"};
  fs::create_directories(dir + "/sub");
  deployRecord r;
  r.id = "notes-1";
  r.app = "notes";
  r.dir = dir;
  for (const auto& n : names) {
    writeAll(dir + "/" + n, "v1 " + n);
    r.sums[n] = base::sha256Hex("v1 " + n);
  }
  r.files = names;
  r.files.push_back("never there.txt");
  r.running = "sleep 3141";
  auto st = deployStatus(*desk, {{}, std::chrono::seconds(60)}, r);
  ASSERT_TRUE(st.reached) << st.error;
  EXPECT_TRUE(st.dir_exists);
  EXPECT_TRUE(st.changed.empty());
  EXPECT_EQ(st.missing, std::vector<std::string>{"never there.txt"});
  EXPECT_EQ(st.running, false);  // the probe's own shell does not count

  for (const auto& n : names) writeAll(dir + "/" + n, "v2 " + n);
  auto look = deployLook(*desk, {{}, std::chrono::seconds(60)}, r);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(look.status.changed, sorted);
  for (const auto& n : names) EXPECT_EQ(look.there[n], base::sha256Hex("v2 " + n)) << n;

  r.dir = dir + "/nowhere";
  auto none = deployStatus(*desk, {{}, std::chrono::seconds(60)}, r);
  EXPECT_TRUE(none.reached);
  EXPECT_FALSE(none.dir_exists);
  EXPECT_TRUE(none.missing.empty());
}

TEST_F(ProbeOnThisComputer, FilesChangedHereSinceTheDeployAreBehind) {
  addApp(mine(), "notes", R"({"name":"Notes"})", {{"app.py", "new here\n"}, {"same.py", "same\n"}});
  const std::string dir = tmp.file("deployed");
  std::filesystem::create_directories(dir);
  deployRecord r;
  r.id = "notes-2";
  r.app = "notes";
  r.dir = dir;
  r.files = {"app.py", "same.py"};
  r.sums = {{"app.py", base::sha256Hex("as deployed\n")}, {"same.py", base::sha256Hex("same\n")}};
  auto st = deployStatus(*desk, {{}, std::chrono::seconds(60)}, r);
  ASSERT_TRUE(st.reached) << st.error;
  EXPECT_EQ(st.behind, std::vector<std::string>{"app.py"});
  EXPECT_EQ(st.missing, (std::vector<std::string>{"app.py", "same.py"}));
  r.sums.clear();  // never deployed: nothing to be behind
  EXPECT_TRUE(deployStatus(*desk, {{}, std::chrono::seconds(60)}, r).behind.empty());
}

}  // namespace
}  // namespace tessary::services
