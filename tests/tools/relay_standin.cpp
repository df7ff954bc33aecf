// The stand-in relay for the browser tests: prints one JSON line with its
// address, then answers one JSON command per input line with one JSON line,
// until its standard input closes.
//   {"op":"add","iid":..,"body":base64,"at":seconds} → {"seq":n}
//   {"op":"calls"} → {"calls":[{"method","target"}...]} (mailbox calls so far)
//   {"op":"replies","iid":..} → {"seqs":[...]} (the replies it still keeps)
//   {"op":"board","tv":..} → {"posts":[base64...]} (sealed messages left for the TV)
//   {"op":"wait_board","tv":..,"n":..} → the same, once n are there (or 30 s passed)
//   {"op":"board_gone","tv":..} → {} (the TV's board answers 404 from now on)
//   {"op":"drop","id":..} → {"body":base64} or {} (a kept drop)
#include <cstdio>
#include <iostream>
#include <string>

#include "base/text/encoding.h"
#include "base/text/json.h"
#include "fakes/relay.h"

int main() {
  using namespace tessary;
  using base::json;
  fakes::FakeRelay relay("hub", "token");
  std::printf("%s\n", base::toJSON(json{{"url", relay.url()}, {"port", relay.port()}}).c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    json cmd = json::parse(line, nullptr, false);
    json out = json::object();
    std::string op = cmd.is_object() ? cmd.value("op", "") : "";
    if (op == "add") {
      auto body = base::base64Decode(cmd.value("body", ""));
      if (body) {
        out["seq"] = relay.addReply(cmd.value("iid", ""), *body, cmd.value("at", 0.0));
      } else {
        out["error"] = "body is not base64";
      }
    } else if (op == "calls") {
      json calls = json::array();
      for (const auto& c : relay.mailCalls()) calls.push_back({{"method", c.method}, {"target", c.target}});
      out["calls"] = std::move(calls);
    } else if (op == "replies") {
      json seqs = json::array();
      for (const auto& [seq, body] : relay.replies(cmd.value("iid", ""))) seqs.push_back(seq);
      out["seqs"] = std::move(seqs);
    } else if (op == "board" || op == "wait_board") {
      if (op == "wait_board") relay.waitBoardPosts(cmd.value("tv", ""), cmd.value("n", size_t{1}));
      json posts = json::array();
      for (const auto& p : relay.boardPosts(cmd.value("tv", ""))) posts.push_back(base::base64Encode(p));
      out["posts"] = std::move(posts);
    } else if (op == "board_gone") {
      relay.boardGone(cmd.value("tv", ""));
    } else if (op == "drop") {
      if (auto d = relay.keptDrop(cmd.value("id", ""))) out["body"] = base::base64Encode(d->body);
    } else {
      out["error"] = "unknown op";
    }
    std::printf("%s\n", base::toJSON(out).c_str());
    std::fflush(stdout);
  }
  return 0;
}
