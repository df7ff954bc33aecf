/*
 * Posts to the ops under /api/apps/ over HTTP and pins what a caller gets back: which names and
 * methods are routed, how large a body may be, how its keys are read, and when a request is
 * refused before its handler runs. Most tests register a recording handler with recordOp, post
 * through the Router fixture, then compare the HTTP answer with what Seen counted. Handlers and
 * the ownership check live in state shared by the process, not in the fixture. The fixture clears
 * the check around each test, while a registered handler stays until another registration replaces
 * it.
 */
#include "hub/builder/router.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../apphost/app_host_fixture.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/builder/ops.h"

namespace tessary::builder {
namespace {

using base::json;

// What the last call of a recording op saw.
struct Seen {
  // Held by both record() and count(), so a count is not read in the middle of an update.
  std::mutex mu;
  int calls = 0;
  // The JSON the router handed to the handler, which can differ from what was sent: unknown keys
  // are dropped, and a passed-on op such as "walk" gets null.
  json body;
  // The request body as it was sent, before any reading of keys.
  std::string raw;

  void record(const base::Request& r, const json& b) {
    std::lock_guard lock(mu);
    ++calls;
    body = b;
    raw = r.body;
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Registers `op` as an op that echoes the body it was given.
void recordOp(const std::string& op, Seen& seen) {
  registerOp(op, [&seen](apphost::Desk&, const base::Request& r, const json& body) {
    seen.record(r, body);
    // The answer carries the body back beside "ok", so a test can compare what the handler
    // received without looking into Seen.
    return okAnswer({{"body", body}});
  });
}

// A JSON object of exactly `size` bytes.
std::string bodyOfSize(size_t size) {
  // The head is 21 bytes and the tail 2, so a size of 10,000 gets 9,977 pad characters. The size
  // must be at least 23: below that the unsigned subtraction wraps round to a huge count.
  std::string head = R"({"id":"notes","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Runs each test against the app host's server with the router installed and no ownership check
// set, so a test of an op that needs the check has to set one itself.
class Router : public apphost::testing::AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    installRouter();
    setOwnAppCheck({});
  }
  void TearDown() override {
    // A check may hold references to locals of the test body, as the one in the ownership test
    // does, so it must be gone before another test posts.
    setOwnAppCheck({});
    AppHostServer::TearDown();
  }
  base::HttpResponse post(const std::string& op, const std::string& body = "") {
    // The op goes into the path unescaped, which lets tests send "", "versions/" or "prefs%20"
    // exactly as written.
    return send("POST", "/api/apps/" + op, at("127.0.0.1"), body);
  }
  static json answer(const base::HttpResponse& w) {
    auto v = base::parseJSON(w.body);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A body
    // that is not JSON is recorded as a failure and read as null.
    EXPECT_TRUE(v.has_value()) << w.body;
    return v ? *v : json();
  }
};

// Every name of the table is routed, and each says it is not built yet
// while it has no handler. Tests before this one in the process may have
// registered some: they are taken away for the test and put back after
// (an empty handler is no handler).
TEST_F(Router, OpsWithoutAHandlerSayTheyAreNotBuilt) {
  const char* names[] = {
      "shell", "window", "reminders", "remind_allow", "own_ai", "build", "build_stop",
      "build_state", "chat", "prefs", "walk", "tv", "tv_video", "inbox", "to_phone",
      "phone_apps", "phone_input", "phone_photo", "tasks", "notes", "rename", "settings",
      "glances", "folders", "to_folder", "space_docs", "space_undo", "folder_git",
      "space_build", "space_packs", "agent", "threads", "watches", "discuss", "discuss_docs",
      "research", "project", "project_ask", "components", "component_build", "module_build",
      "code", "arch", "files", "files_follow", "remote", "system", "servers", "system_copy",
      "site", "public", "documents", "doctor", "doctor_health", "doctor_changes",
      "doctor_undo", "doctor_approve", "app_trouble", "gallery", "copy", "duplicate", "revert",
      "restore", "versions", "delete", "trash", "undelete", "remove", "notify", "send",
      "backup", "restore_backup", "restore_backup_state"};
  // With "app_still", which is always there, the 74 ops.
  static_assert(std::size(names) == 73);
  // The destructor puts the handlers back however the test body is left, so later tests find the
  // ops as they were.
  struct Without {
    std::vector<std::pair<std::string, OpHandler>> saved;
    ~Without() {
      for (auto& [name, handler] : saved) registerOp(name, std::move(handler));
    }
  } without;
  for (const char* name : names) {
    if (const OpHandler* h = findOp(name)) {
      // The handler is copied before the empty one takes its place. Names that had none are not
      // saved and need no restoring.
      without.saved.emplace_back(name, *h);
      registerOp(name, {});
    }
  }
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto w = post(name, R"({"id":"notes"})");
    EXPECT_EQ(w.status, 503);
    // Compared as text, so the key order counts too: "error" comes before "ok". Names that need an
    // ownership check, such as "versions", give this same answer although none is set.
    EXPECT_EQ(w.body, base::format(R"({"error":"%s is not part of this build yet","ok":false})", name));
    EXPECT_EQ(w.header("content-type"), "application/json; charset=utf-8");
  }
}

TEST_F(Router, NamesOutsideTheTableAreNotFound) {
  Seen seen;
  recordOp("versions", seen);
  recordOp("prefs", seen);
  // Accepts any id. With this and the two handlers in place, a name that was matched too loosely,
  // say "versions/x" as "versions", would reach a handler and show up in the count.
  setOwnAppCheck([](apphost::Desk&, const std::string&) -> base::Status { return {}; });
  const char* names[] = {"",          "Versions", "VERSIONS", "versions/", "versions/x",
                         "prefs/more", "nope",    "prefs%20",   "app_still/", "copy%20"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto w = post(name, R"({"id":"notes"})");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "not found\n");
    EXPECT_EQ(w.header("content-type").find("json"), std::string::npos);
  }
  EXPECT_EQ(seen.count(), 0);
}

TEST_F(Router, GetIsNotRouted) {
  Seen seen;
  // With a handler registered, the 404 below can come from the method alone, not from an op that
  // has nothing to run.
  recordOp("copy", seen);
  auto w = send("GET", "/api/apps/copy", at("127.0.0.1"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "not found\n");
  EXPECT_EQ(seen.count(), 0);
}

TEST_F(Router, TheBodyLimitIsTheOps) {
  Seen seen;
  recordOp("copy", seen);
  recordOp("restore_backup", seen);

  auto exact = post("copy", bodyOfSize(10'000));
  EXPECT_EQ(exact.status, 200);
  // The pad counted towards the size but is not a key of "copy", so it is dropped before the
  // handler sees the body.
  EXPECT_EQ(answer(exact)["body"], (json{{"id", "notes"}}));
  EXPECT_EQ(seen.count(), 1);

  auto over = post("copy", bodyOfSize(10'001));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"request too large","ok":false})");
  EXPECT_EQ(seen.count(), 1);

  // A backup to bring back may be far larger than the small ops' bodies.
  std::string big = R"({"backup":{"data":")" + std::string(1 << 20, 'b') + R"("},"mode":"replace"})";
  auto backup = post("restore_backup", big);
  EXPECT_EQ(backup.status, 200);
  EXPECT_EQ(seen.count(), 2);
}

TEST_F(Router, TrashAndBackupDoNotReadTheBody) {
  Seen seen;
  recordOp("trash", seen);
  recordOp("backup", seen);
  // The second body is broken JSON and the third is twice the limit that "copy" has; either would
  // be a 400 if these ops read it. Here the handler gets an empty object each time.
  const std::string bodies[] = {"", "{", bodyOfSize(20'000), R"({"id":"notes"})"};
  for (const char* op : {"trash", "backup"}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(op) + " with " + std::to_string(body.size()) + " bytes");
      auto w = post(op, body);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(answer(w)["body"], json::object());
    }
  }
  // Two ops with four bodies each.
  EXPECT_EQ(seen.count(), 8);
}

TEST_F(Router, TheOpGetsItsKeysWhateverTheirCase) {
  Seen seen;
  recordOp("duplicate", seen);
  recordOp("send", seen);
  recordOp("restore_backup", seen);
  recordOp("revert", seen);
  recordOp("restore", seen);
  // Lets any id through, the empty one included, so ownership decides none of the cases.
  setOwnAppCheck([](apphost::Desk&, const std::string&) -> base::Status { return {}; });
  struct Case {
    const char* name;
    const char* op;
    const char* body;
    json want;
  };
  // Each expected body lists all the keys the op receives: an absent text becomes "", an absent
  // flag false and an absent backup {}. For "restore_backup" the router also derives "replace",
  // true for the mode "replace" and false for "Replace".
  const Case cases[] = {
      {"empty body", "duplicate", "", {{"id", ""}, {"name", ""}, {"space", ""}}},
      {"keys in other case, unknown keys dropped", "duplicate",
       R"({"ID":"notes","Name":"Notes 2","extra":1})", {{"id", "notes"}, {"name", "Notes 2"}, {"space", ""}}},
      {"the exact key wins", "duplicate", R"({"ID":"upper","id":"lower"})",
       {{"id", "lower"}, {"name", ""}, {"space", ""}}},
      {"null is empty", "send", R"({"id":null,"with_data":null})", {{"id", ""}, {"with_data", false}}},
      {"a flag", "send", R"({"id":"notes","WITH_DATA":true})", {{"id", "notes"}, {"with_data", true}}},
      {"replace", "restore_backup", R"({"backup":{"n":1},"mode":"replace","Key":"k1"})",
       {{"backup", {{"n", 1}}}, {"key", "k1"}, {"mode", "replace"}, {"replace", true}}},
      {"the mode is compared exactly", "restore_backup", R"({"mode":"Replace"})",
       {{"backup", json::object()}, {"key", ""}, {"mode", "Replace"}, {"replace", false}}},
      // The newest version the page saw, so a repeated change is refused.
      {"an Undo names a version", "revert", R"({"id":"notes","At":"20250101T080000.000"})",
       {{"id", "notes"}, {"at", "20250101T080000.000"}}},
      {"an Undo that names none", "revert", R"({"id":"notes"})", {{"id", "notes"}, {"at", ""}}},
      {"a Restore names the newest", "restore", R"({"id":"notes","at":"a","newest":"b"})",
       {{"id", "notes"}, {"at", "a"}, {"newest", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post(c.op, c.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(answer(w), (json{{"ok", true}, {"body", c.want}}));
  }
}

TEST_F(Router, BadBodiesAreRefusedBeforeTheCall) {
  Seen seen;
  recordOp("remove", seen);
  recordOp("send", seen);
  recordOp("restore_backup", seen);
  struct Case {
    const char* name;
    const char* op;
    const char* body;
    std::string error;  // empty: the JSON reader's own message
  };
  const Case cases[] = {
      {"not JSON", "remove", "{", ""},
      {"trailing text", "remove", R"({"id":"notes"} x)", ""},
      {"a list", "remove", "[1]", "the body is not a JSON object"},
      {"a text", "remove", R"("notes")", "the body is not a JSON object"},
      {"an id that is a number", "remove", R"({"id":5})", R"("id" must be a string)"},
      {"a flag that is a text", "send", R"({"id":"a","with_data":"yes"})", R"("with_data" must be true or false)"},
      {"a backup that is a list", "restore_backup", R"({"backup":[]})", R"("backup" must be an object)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post(c.op, c.body);
    EXPECT_EQ(w.status, 400);
    json a = answer(w);
    EXPECT_EQ(a["ok"], false);
    // Stops the test here if the error is not a text, since get<std::string>() below would throw
    // on another type.
    ASSERT_TRUE(a["error"].is_string());
    if (c.error.empty()) {
      // The parser's wording is left open; it just has to say something.
      EXPECT_FALSE(a["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(a["error"], c.error);
    }
  }
  EXPECT_EQ(seen.count(), 0);
}

TEST_F(Router, OwnershipIsCheckedFirstForOpsThatChangeTheApp) {
  Seen seen;
  recordOp("versions", seen);
  recordOp("copy", seen);

  // Without the check, the op refuses to run at all.
  auto unchecked = post("versions", R"({"id":"notes"})");
  EXPECT_EQ(unchecked.status, 503);
  EXPECT_EQ(seen.count(), 0);

  std::string checked;
  // Notes the id it was asked about, so the test can tell a check that refused from one that was
  // not called. An empty Status means the app is accepted.
  setOwnAppCheck([&checked](apphost::Desk&, const std::string& id) -> base::Status {
    checked = id;
    if (id == "notes") return {};
    return base::fail(base::Error::badRequest(base::format("no app %q", id)));
  });
  auto ghost = post("versions", R"({"ID":"ghost","at":"2026"})");
  EXPECT_EQ(ghost.status, 400);
  EXPECT_EQ(ghost.body, R"({"error":"no app \"ghost\"","ok":false})");
  // The id was sent under "ID", so the check gets it after the keys have been matched, not from
  // the raw body.
  EXPECT_EQ(checked, "ghost");
  EXPECT_EQ(seen.count(), 0);

  auto mine = post("versions", R"({"id":"notes","at":"2026"})");
  EXPECT_EQ(mine.status, 200);
  // "at" is not among the keys of "versions", so just the id arrives.
  EXPECT_EQ(answer(mine)["body"], (json{{"id", "notes"}}));

  // "copy" is for apps that are not the person's own: no check.
  checked.clear();
  EXPECT_EQ(post("copy", R"({"id":"ghost"})").status, 200);
  EXPECT_EQ(checked, "");
}

TEST_F(Router, PassedOnOpsReadTheirOwnBodyAndWriteTheWholeAnswer) {
  Seen seen;
  registerOp("walk", [&seen](apphost::Desk&, const base::Request& r, const json& body) {
    seen.record(r, body);
    return base::plainAnswer(202, "walking");
  });
  // Far over the router's small limit, and not JSON: the handler decides.
  std::string body = "<" + std::string(50'000, 'w');
  // 50,001 bytes, against the 10,000 that "copy" accepts.
  auto w = post("walk", body);
  EXPECT_EQ(w.status, 202);
  // The line break comes from plainAnswer; the router adds no JSON wrapping, and the status 202 is
  // kept as well.
  EXPECT_EQ(w.body, "walking\n");
  // Fatal, because the two checks below mean nothing unless the handler ran once.
  ASSERT_EQ(seen.count(), 1);
  EXPECT_TRUE(seen.body.is_null());
  EXPECT_EQ(seen.raw, body);

  // "app_still" is the app host's own.
  auto still = post("app_still", R"({"id":"ghost"})");
  // Its refusal comes as a 200 with "ok" false, unlike the 400 the router gives for an id the
  // ownership check refuses.
  EXPECT_EQ(still.status, 200);
  EXPECT_EQ(answer(still), (json{{"ok", false}, {"error", "no app \"ghost\""}}));
}

}  // namespace
}  // namespace tessary::builder
