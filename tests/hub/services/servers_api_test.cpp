// The Services page's op without a machine: the answers' shapes, the
// refusals of the ops a record cannot do, the size limit of one deploy, the
// AI's lines, and the space look (at most six probes at once, once a
// minute unless forced).
#include "hub/services/servers_api.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/net/http_request.h"
#include "base/sys/clock.h"
#include "hub/services/history.h"
#include "hub/services/look_space.h"
#include "hub/services/ship.h"
#include "hub/spaces/space_store.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

using base::json;

// Sends hand-made requests to serversAPI and compares most answers as text, so the order of the
// keys counts along with their values. The later tests go below the page's op: to the size limit
// and time stamp of a deploy, to the lines deploymentsText writes, and to lookSpaceWith, which
// takes a probe function, so no machine is reached. Their records come from registerDeployment,
// and what a look stored is read back through listDeployments.
class ServersAPITest : public DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    addApp(mine(), "notes", R"({"name":"Notes"})");
  }
  base::Response raw(std::string body) {
    base::Request r;
    r.method = "POST";
    r.body = std::move(body);
    return serversAPI(*desk, r);
  }
  std::string call(const std::string& body) { return raw(body).body; }
};

TEST_F(ServersAPITest, AnswersWithoutAMachine) {
  EXPECT_EQ(call(R"({"op":"list"})"), R"({"ok":true,"deployments":[],"clashes":{},"undo":{}})");
  EXPECT_EQ(call("{}"), R"({"ok":true,"deployments":[],"clashes":{},"undo":{}})");
  EXPECT_EQ(call(R"({"op":"list","space":"nowhere"})"), R"({"ok":true,"deployments":[],"clashes":{},"undo":{}})");
  EXPECT_EQ(call(R"({"op":"register"})"), R"({"ok":false,"error":"what to register","needs_yes":false})");
  EXPECT_EQ(call(R"({"op":"bogus","id":"nope"})"), R"({"ok":false,"error":"no such deployment","needs_yes":false,"gone":true})");
  auto bad = raw("{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body).contains("needs_yes"), false);

  std::string reg = call(R"({"op":"register","record":{"app":"notes","dir":"~/notes"}})");
  EXPECT_NE(reg.find(R"("id":"notes-1b4b6f")"), std::string::npos) << reg;
  EXPECT_EQ(call(R"({"op":"bogus","id":"notes-1b4b6f"})"), R"({"ok":false,"error":"no such op","needs_yes":false})");
  struct Refusal {
    const char *op, *error;
  };
  for (const Refusal& c : std::vector<Refusal>{{"service", "start, stop or restart"},
                                               {"log", "no log file is registered for it"},
                                               {"settings", "no settings are declared for it"},
                                               {"alerts", "no services are listed for it"},
                                               {"start", "no start command is registered for it"},
                                               {"stop", "no stop command is registered for it"}}) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(call(std::string(R"({"op":")") + c.op + R"(","id":"notes-1b4b6f"})"),
              std::string(R"({"ok":false,"error":")") + c.error + R"(","needs_yes":false})");
  }
  EXPECT_EQ(call(R"({"op":"history","id":"notes-1b4b6f"})"), R"({"ok":true,"history":[],"can_undo":false})");
  EXPECT_EQ(call(R"({"op":"register","record":{"app":"notes","dir":"~/"}})"),
            R"({"ok":false,"error":"\"~/\" is not a folder: ~/name or /path, letters, digits, . _ - and /","needs_yes":false})");
}

TEST(ShipLimits, FiftyMebibytesPassOneMoreByteDoesNot) {
  // The limit is 50 × 1,048,576 = 52,428,800 bytes and is itself allowed.
  EXPECT_TRUE(archiveFits(52'428'800).has_value());
  auto over = archiveFits(52'428'801);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "more than 50 MB to copy: list the files the server needs (files)");
  // Milliseconds in, UTC out: 1,772,719,625 s falls 50,825 s into the day, 14:07:05, and the last
  // three digits stay as .042.
  EXPECT_EQ(deployStamp(1'772'719'625'042), "20260305-140705.042");
  // The error is made from its text alone, so needsYes has just the wording to go by, and a
  // reworded refusal could stop being one that asks.
  EXPECT_TRUE(needsYes(base::Error("needs the person's yes: on x")));
  EXPECT_FALSE(needsYes(base::Error("copying to x")));
}

TEST_F(ServersAPITest, TheLinesForTheAI) {
  EXPECT_EQ(deploymentsText("notes"), "(none registered)");
  addApp(mine(), "tasks", R"({"name":"Tasks"})");
  deployRecord r;
  r.app = "notes";
  r.machine = "web1";
  r.dir = "/srv/x";
  r.cron = "run \"it\"";
  r.running = "python app.py";
  r.services = {{"web", "python app.py"}};
  ASSERT_TRUE(registerDeployment(*desk, "person", r));
  deployRecord other = r;
  other.app = "tasks";
  // The slash at the end must not hide the clash: /srv/x and /srv/x/ on web1 are one folder.
  other.dir = "/srv/x/";
  other.services.clear();
  other.cron.clear();
  other.running.clear();
  ASSERT_TRUE(registerDeployment(*desk, "person", other));
  auto notes = listDeployments()[0];
  machines::deployStatus st;
  st.reached = true;
  st.changed = {"a.py"};
  st.behind = {"b.py"};
  st.running = false;
  machines::svcState web;
  web.name = "web";
  web.health = "error";
  web.error = std::string(300, 'x');
  web.restarts = 2;
  st.services = {web};
  ASSERT_TRUE(updateDeployment(notes.id, [&](deployRecord& d) -> base::Status {
    d.status = st;
    return {};
  }));
  EXPECT_EQ(deploymentsText("notes"),
            "- " + notes.id +
                ": notes on web1:/srv/x, cron lines tagged \"run \\\"it\\\"\", running = pgrep -f \"python app.py\"; "
                "services: web (python app.py) [error: " +
                std::string(120, 'x') +
                ", 2 restarts]; — CLASH: the same folder is registered for tasks — changed on the server: a.py — "
                "changed here since the deploy: b.py — not running\n");
  std::string all = deploymentsText("");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
}

class LookSpaceTest : public DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    // The times of earlier looks outlast a test; left in place, they could keep this one's looks
    // from running within the minute.
    detail::forgetLooksForTest();
    json ids = json::array();
    // Eight are two more than may be looked at together, so the limit is reached and some must
    // wait.
    for (int i = 0; i < 8; ++i) {
      std::string app = "app" + std::to_string(i);
      addApp(mine(), app, R"({"name":"A"})");
      ids.push_back(app);
      deployRecord r;
      r.app = app;
      r.dir = "~/d" + std::to_string(i);
      ASSERT_TRUE(registerDeployment(*desk, "person", r));
    }
    addApp(mine(), "outside", R"({"name":"O"})");
    deployRecord o;
    o.app = "outside";
    o.dir = "~/o";
    ASSERT_TRUE(registerDeployment(*desk, "person", o));
    ASSERT_TRUE(spaces::writeSpace("work", json{{"id", "work"}, {"groups", json::array({{{"ids", ids}}})}}));
  }
  void TearDown() override {
    // Gives the real clock back: the one set in the test reads its local now, which is gone by
    // this point.
    base::setClockForTest({});
    DeskFixture::TearDown();
  }
};

TEST_F(LookSpaceTest, SixAtOnceAndOnceAMinute) {
  tessary::testing::HandClock now(1'700'000'000'000);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0, probes = 0;
  bool open = false;
  auto probe = [&](const core::Cancel&, const deployRecord& r) {
    std::unique_lock lock(mu);
    ++probes;
    most = std::max(most, ++inside);
    cv.notify_all();
    // Held until six are in, or the test lets them go.
    cv.wait(lock, [&] { return open || inside == kLooksAtOnce; });
    open = true;
    cv.notify_all();
    --inside;
    machines::deployStatus st;
    st.reached = true;
    st.error = r.app;
    return st;
  };
  detail::lookSpaceWith({{}, std::chrono::seconds(25)}, "work", false, probe);
  EXPECT_EQ(probes, 8);
  EXPECT_EQ(most, kLooksAtOnce);
  for (const auto& d : listDeployments()) {
    SCOPED_TRACE(d.app);
    EXPECT_EQ(d.status.has_value(), d.app != "outside");
    if (d.status) {
      EXPECT_EQ(d.status->error, d.app);
    }
  }

  now += 60'000;
  detail::lookSpaceWith({{}, std::chrono::seconds(25)}, "work", false, probe);
  EXPECT_EQ(probes, 8);
  detail::lookSpaceWith({{}, std::chrono::seconds(25)}, "work", true, probe);
  EXPECT_EQ(probes, 16);
  now += 60'001;
  detail::lookSpaceWith({{}, std::chrono::seconds(25)}, "work", false, probe);
  EXPECT_EQ(probes, 24);
  detail::lookSpaceWith({{}, std::chrono::seconds(25)}, "nowhere", true, probe);
  EXPECT_EQ(probes, 24);
}

TEST_F(LookSpaceTest, ALookPastItsLimitStoresNothing) {
  std::stop_source stop;
  auto probe = [&](const core::Cancel&, const deployRecord&) {
    // The stop comes during the look, so the probe's status is whole and yet must not be stored.
    stop.request_stop();
    machines::deployStatus st;
    st.reached = true;
    return st;
  };
  detail::lookSpaceWith({stop.get_token(), std::chrono::seconds(25)}, "work", false, probe);
  for (const auto& d : listDeployments()) EXPECT_FALSE(d.status.has_value()) << d.app;
  int again = 0;
  // Neither stopped nor forced, so what holds these looks back is the memory of the ones just
  // dropped.
  detail::lookSpaceWith({{}, std::chrono::seconds(25)}, "work", false,
                        [&](const core::Cancel&, const deployRecord&) {
                          ++again;
                          return machines::deployStatus{};
                        });
  EXPECT_EQ(again, 0);  // they count as looked at for a minute
}

}  // namespace
}  // namespace tessary::services
