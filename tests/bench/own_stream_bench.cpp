// What the program adds to a streamed model call: a stand-in service waits
// 200 ms and then streams tokens, read once straight by curl and once
// through a desk build ask of the real program with the own key pointed at
// the stand-in, for a chat completions and a Messages stream.
//   run 1: tokens as fast as the stand-in writes them; the first-token
//          time from the stand-in's receipt of the request, and tokens per
//          second from the first token to the last.
//   run 2: 100 tokens a second, each stamped as it is written; the median
//          and 99th-percentile time from the stamp to the reader.
// Run by hand (bench/own_stream.sh); not a test.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/env.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "fakes/http_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tessary::base::json;
namespace base = tessary::base;
namespace fakes = tessary::fakes;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Run {
  int tokens = 20000;
  int rate = 0;  // per second; 0: as fast as it goes
};

// The stand-in: both paths answer with the run's stream; the receipt time
// of the last request is kept.
class Service {
 public:
  Service() {
    for (std::string path : {"/v1/chat/completions", "/v1/messages"}) {
      http_.route("POST", path, [this, path](const fakes::FakeRequest&) {
        received_ = nowNs();
        return answer(path == "/v1/messages");
      });
    }
  }
  void set(Run r) { run_ = r; }
  int64_t received() const { return received_.load(); }
  std::string url(const std::string& path) const { return http_.url(path); }

 private:
  fakes::FakeResponse answer(bool messages) {
    fakes::FakeResponse r;
    r.headers = {{"content-type", "text/event-stream"}};
    Run run = run_;
    r.stream = [run, messages](fakes::FakeStream& s) {
      if (!s.sleep(200ms)) return;
      auto event = [&](const json& e) { return "data: " + base::toJSON(e) + "\n\n"; };
      if (messages) {
        s.write(event(json{{"type", "message_start"}, {"message", {{"id", "m"}}}}) +
                event(json{{"type", "content_block_start"},
                           {"index", 0},
                           {"content_block", {{"type", "text"}, {"text", ""}}}}));
      }
      auto start = Clock::now();
      for (int i = 0; i < run.tokens; ++i) {
        if (run.rate > 0) std::this_thread::sleep_until(start + i * 1s / run.rate);
        std::string text = "t" + std::to_string(nowNs()) + " ";
        json e =
            messages
                ? json{{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", text}}}}
                : json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
        if (!s.write(event(e))) return;
      }
      if (messages) {
        s.write(event(json{{"type", "content_block_stop"}, {"index", 0}}) +
                event(json{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}) +
                event(json{{"type", "message_stop"}}));
      } else {
        s.write(event(json{{"choices", json::array({{{"index", 0},
                                                     {"delta", json::object()},
                                                     {"finish_reason", "stop"}}})}}) +
                "data: [DONE]\n\n");
      }
    };
    return r;
  }

  Run run_;
  std::atomic<int64_t> received_{0};
  fakes::FakeHttpServer http_;
};

// Token arrivals: when each token reached the reader and when it was written.
struct Arrivals {
  std::vector<int64_t> at, stamp;
  void text(std::string_view piece) {
    int64_t now = nowNs();
    size_t pos = 0;
    while ((pos = piece.find('t', pos)) != std::string_view::npos) {
      size_t end = piece.find(' ', pos);
      if (end == std::string_view::npos) break;
      at.push_back(now);
      stamp.push_back(std::stoll(std::string(piece.substr(pos + 1, end - pos - 1))));
      pos = end;
    }
  }
};

// Lines of a byte stream, each handed on whole.
template <typename F>
void linesOf(std::string& pending, std::string_view chunk, F&& onLine) {
  pending.append(chunk);
  size_t start = 0, nl;
  while ((nl = pending.find('\n', start)) != std::string::npos) {
    onLine(std::string_view(pending).substr(start, nl - start));
    start = nl + 1;
  }
  pending.erase(0, start);
}

void readSSEText(std::string_view line, Arrivals& a) {
  if (!line.starts_with("data: ")) return;
  auto e = base::parseJSON(line.substr(6));
  if (!e || !e->is_object()) return;
  if (e->contains("choices")) {
    const json& d = (*e)["choices"][0]["delta"];
    if (d.contains("content")) a.text(d["content"].get<std::string>());
  } else if ((*e).value("type", "") == "content_block_delta") {
    a.text((*e)["delta"].value("text", ""));
  }
}

Arrivals straight(const Service& svc, bool messages) {
  std::string url = svc.url(messages ? "/v1/messages" : "/v1/chat/completions");
  base::SpawnOptions so;
  so.argv = {"curl", "-sN", "-X", "POST", "-H", "content-type: application/json", "-d", "{}", url};
  so.pipeStdout = true;
  auto child = base::Child::spawn(so);
  Arrivals a;
  if (!child) return a;
  std::string pending;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(child->stdoutFd(), buf, sizeof buf)) > 0) {
    linesOf(pending, std::string_view(buf, static_cast<size_t>(n)),
            [&](std::string_view line) { readSSEText(line, a); });
  }
  child->wait();
  return a;
}

Arrivals throughProgram(const tessary::testing::Program& p) {
  auto r = p.request("POST", "/api/apps/build");
  r.body = base::toJSON(json{{"prompt", "stream"}});
  r.timeout = 600s;
  Arrivals a;
  std::string pending;
  r.onBody = [&](std::string_view chunk) {
    linesOf(pending, chunk, [&](std::string_view line) {
      if (line.find("\"delta\"") == std::string_view::npos) return;
      auto e = base::parseJSON(line);
      if (e && e->value("type", "") == "delta") a.text((*e).value("text", ""));
    });
    return true;
  };
  (void)base::httpRequest(r);
  return a;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void report(const char* label, const Arrivals& a, int64_t received, int tokens) {
  if (a.at.size() < 2) {
    std::printf("  %-16s %zu of %d tokens arrived\n", label, a.at.size(), tokens);
    return;
  }
  double first = ms(a.at.front() - received);
  double span = static_cast<double>(a.at.back() - a.at.front()) / 1e9;
  std::printf("  %-16s first token %8.1f ms   %9.0f tokens/s   (%zu tokens)\n", label, first,
              static_cast<double>(a.at.size() - 1) / span, a.at.size());
}

// The stamp-to-reader times, sorted; printed with their median and p99.
std::vector<int64_t> latency(const char* label, const Arrivals& a) {
  std::vector<int64_t> d;
  for (size_t i = 0; i < a.at.size(); ++i) d.push_back(a.at[i] - a.stamp[i]);
  if (d.empty()) return d;
  std::sort(d.begin(), d.end());
  std::printf("  %-16s per-token latency median %.3f ms, p99 %.3f ms\n", label, ms(d[d.size() / 2]),
              ms(d[d.size() * 99 / 100]));
  return d;
}

void added(const std::vector<int64_t>& straight, const std::vector<int64_t>& through) {
  if (straight.empty() || through.empty()) return;
  auto at = [](const std::vector<int64_t>& d, size_t pct) { return d[d.size() * pct / 100]; };
  std::printf("  %-16s median %.3f ms, p99 %.3f ms\n", "added",
              ms(at(through, 50) - at(straight, 50)), ms(at(through, 99) - at(straight, 99)));
}

}  // namespace

int main(int argc, char** argv) {
  int tokens = argc > 1 ? std::atoi(argv[1]) : 20000;
  Service svc;
  tessary::testing::TempDir dir;
  // A program path holding "/_test/" reads the fixed services' test bases.
  std::string bin = tessary::testing::programPath();
  fs::create_directories(dir.file("_test"));
  std::string linked = dir.file("_test/vellumark-tessary");
  fs::create_symlink(fs::absolute(bin), linked);
  base::setEnv("TESSARY_BIN", linked);
  std::string bases = "anthropic=" + svc.url("/v1");
  tessary::testing::Program program(dir, "",
                                    {{"CORVANE_CLAUDE", "/nonexistent/claude"},
                                     {"VELLUMARK_STARTER_URL", "http://127.0.0.1:1/none"},
                                     {"VELLUMARK_OWN_AI_BASES", bases}});
  if (auto st = program.start(); !st) {
    std::fprintf(stderr, "the program did not start: %s\n", st.error().message().c_str());
    return 1;
  }
  for (bool messages : {false, true}) {
    json key = messages ? json{{"set", true},
                               {"provider", "anthropic"},
                               {"key", "sk-bench"},
                               {"model", "claude-bench"}}
                        : json{{"set", true},
                               {"provider", "custom"},
                               {"key", "sk-bench"},
                               {"model", "m1"},
                               {"base", svc.url("/v1")}};
    auto set = program.post("/api/apps/own_ai", base::toJSON(key));
    if (set.status != 200) {
      std::fprintf(stderr, "own key not set: %s\n", set.body.c_str());
      return 1;
    }
    std::printf("%s stream, %d tokens after 200 ms:\n", messages ? "Messages" : "chat completions",
                tokens);
    svc.set(Run{tokens, 0});
    Arrivals s = straight(svc, messages);
    report("straight (curl)", s, svc.received(), tokens);
    Arrivals p = throughProgram(program);
    report("through program", p, svc.received(), tokens);
    int paced = std::min(tokens, 1000);
    svc.set(Run{paced, 100});
    std::printf("  at 100 tokens/s, %d tokens:\n", paced);
    auto base = latency("straight (curl)", straight(svc, messages));
    added(base, latency("through program", throughProgram(program)));
  }
  return 0;
}
