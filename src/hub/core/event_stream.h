// A build's events as one streamed HTTP answer of newline-delimited JSON:
// a start line, each event as it comes, a ping after every quiet period, and
// nothing after "done". Each stream is a small state machine driven by
// callbacks (an event, a timer, the watcher leaving, the build finishing);
// no thread is held while it waits, and its steps run one at a time on a
// worker pool, never on the I/O threads or the build's own threads.
// The functions may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/net/http_response.h"
#include "hub/core/builds.h"

namespace tessary::core {

struct StreamTimings {
  // Quiet before a ping line.
  std::chrono::milliseconds ping = std::chrono::seconds(15);
  // Silence from a build that nobody watches before it is stopped.
  std::chrono::milliseconds silence = std::chrono::minutes(45);
};

// The watcher's answer for a build; a watcher that leaves stops the build.
// `watcher` names it in log lines ("phone", "desk:...", an app id). `onEnd`
// runs once when the stream has ended, either way (also when the answer is
// never sent); it runs on a worker thread.
base::Response streamEvents(std::shared_ptr<Build> build, std::string watcher,
                      std::function<void()> onEnd = {}, StreamTimings timings = {});

// As streamEvents, but the build goes on when the watcher leaves: its later
// events ("delta" ones only when still queued as the build finishes) are
// kept until it ends, or it is stopped after the silence period. `done` is
// called exactly once, on a worker thread: with the kept events and true when
// the build went on unwatched; with nothing and false when the watcher saw
// "done" or the build had been stopped. A watched stream ends after `done`
// has returned.
// With KeepFrom::start, the kept events are the run's from its first one
// (no pings or deltas), for a page that wrote none of them before it left.
using KeptEvents = std::function<void(std::vector<Event> kept, bool wentOnUnwatched)>;
enum class KeepFrom { leaving, start };
base::Response streamEventsKeep(std::shared_ptr<Build> build, std::string watcher, KeptEvents done,
                          StreamTimings timings = {}, KeepFrom from = KeepFrom::leaving);

}  // namespace tessary::core
