/*
 * Serves the state of the person's machines as JSON and applies changes to it. A POST makes one
 * change, tried in the order production mark, share, forgotten rule; a request with another method
 * just gets the view. Production marks go through setProdMark, while shares and rules are edited
 * inside updateComputer's callback. After a share or a forget the reply is the whole view, read
 * again, so the caller sees the saved state.
 */
#include "hub/machines/computer_route.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "hub/apphost/serving.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/prod_marks.h"

namespace tessary::machines {
namespace {

using base::ordered_json;

constexpr const char* kNotMachine = "not a machine name";

base::Response computerAnswer(int status, const ordered_json& v) {
  base::Response w;
  base::writeJSONTo(w, status, v);
  w.setHeader("cache-control", "no-store");
  return w;
}

base::Response computerRefusal(int status, const std::string& error) {
  return computerAnswer(status, ordered_json{{"ok", false}, {"error", error}});
}

// A missing key and a value that is not a string both read as empty, which computerAPI takes as
// not asked for.
std::string computerField(const base::json& body, const char* key) {
  const base::json* v = base::memberFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

ordered_json textList(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

base::Response markProduction(const std::string& name, bool on) {
  // A mark may name this computer or a wsl: machine as well; a share accepts only what
  // isMachineName passes.
  if (name != "this computer" && !core::isMachineName(name) && !name.starts_with("wsl:")) {
    return computerRefusal(400, kNotMachine);
  }
  if (auto st = setProdMark(name, on); !st) return computerRefusal(500, st.error().message());
  base::Logf("production: %s %s", name, on ? "marked" : "no longer marked");
  return computerAnswer(200, ordered_json{{"ok", true}});
}

}  // namespace

ordered_json computerView() {
  computerFile record = computerRecord();
  std::vector<std::string> shared, always;
  for (const auto& [name, m] : record.machines) shared.push_back(name);
  for (const auto& [rule, on] : record.always) always.push_back(rule);
  ordered_json checks = ordered_json::array();
  for (auto& c : checkList()) checks.push_back(std::move(c));
  // This program runs on Linux only.
  return ordered_json{{"ok", true},
                      {"ssh_hosts", textList(core::sshHosts())},
                      {"shared", textList(shared)},
                      {"always", textList(always)},
                      {"checks", std::move(checks)},
                      {"windows", false},
                      {"production", textList(prodMarks())}};
}

base::Response computerAPI(const base::Request& r) {
  // Requests that belong to an app host are refused before the method or body is looked at, so
  // they can neither read nor change this state.
  if (apphost::appHostID(r)) {
    base::Response w = base::plainAnswer(403, "refused");
    w.setHeader("cache-control", "no-store");
    return w;
  }
  if (r.method != "POST") return computerAnswer(200, computerView());
  base::json body;
  if (auto st = base::readJSON(r, kComputerBody, body); !st) return computerRefusal(400, st.error().message());
  if (!body.is_object()) return computerRefusal(400, "the body must be a JSON object");
  const base::json* onValue = base::memberFold(body, "on");
  // Anything but a JSON true counts as off, so a post that names a machine without "on" unshares
  // or unmarks it.
  bool on = onValue && onValue->is_boolean() && onValue->get<bool>();
  if (std::string prod = computerField(body, "production"); !prod.empty()) return markProduction(prod, on);

  std::string share = computerField(body, "share");
  std::string forget = computerField(body, "forget_always");
  if (!share.empty() && !core::isMachineName(share)) return computerRefusal(400, kNotMachine);
  auto st = updateComputer([&](computerFile& record) -> base::Status {
    if (!share.empty()) {
      if (on) {
        // The index adds the machine or finds the one already shared, so sharing again moves its
        // time, in seconds, to now.
        record.machines[share].added = base::nowMs() / 1000;
      } else {
        record.machines.erase(share);
        // The bar is part of the prefix: unsharing web drops rules starting with web| and leaves
        // those of web2.
        std::string prefix = share + "|";
        std::erase_if(record.always, [&](const auto& rule) { return rule.first.starts_with(prefix); });
      }
    } else if (!forget.empty()) {
      record.always.erase(forget);
    }
    return {};
  });
  if (!st) return computerRefusal(500, st.error().message());
  return computerAnswer(200, computerView());
}

}  // namespace tessary::machines
