// The chat logs that the phone and the Agent share with the desk page: a
// copy of a streamed AI answer taken as it passes (teeWriter), and the turn
// made of it inserted where the log ended when the turn began. One
// process-wide lock, chatLogLock, is held to count a log before a turn and
// for the read-insert-write after it; it is taken before the file's own
// lock of builder/chat.h, never the other way round.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/net/http_response.h"
#include "base/text/json.h"
#include "hub/builder/build_state.h"

namespace tessary::phone {

// The most of an answer that a copy keeps.
inline constexpr size_t kTeeMax = size_t{16} << 20;
// The longest event line of an answer that a turn reads.
inline constexpr size_t kTurnLineMax = size_t{8} << 20;

std::mutex& chatLogLock();

// The log's entries as raw values; empty when it is missing, unreadable or
// not a list. Callers that count or change the log hold chatLogLock.
base::json readChatLog(const std::string& path);
// Keeps the newest entries (builder::kChatKeep) and writes the log whole and
// atomically under the file's own lock; errors are ignored.
void writeChatLog(const std::string& path, base::json entries);

// What a wrapped answer sent: its status, content type and the first
// kTeeMax bytes of its body (a little more: the copy ends within the write
// that passed the mark). Any thread.
class TeeCopy {
 public:
  int status() const;
  std::string contentType() const;
  std::string bytes() const;

 private:
  friend void teeWriter(base::Response& w, std::shared_ptr<TeeCopy> copy, std::function<void()> ended);
  void set(int status, std::string contentType);
  void add(std::string_view data);

  mutable std::mutex mu_;
  int status_ = 0;
  std::string contentType_;
  std::string buf_;
};

// Wraps the answer so that everything it sends is copied into `copy`, also
// when the answer is given later or streamed; the stream still reaches its
// reader as it is written. `ended`, when given, runs once after the whole
// answer has passed (a stream's end, or its writer letting go of it).
void teeWriter(base::Response& w, std::shared_ptr<TeeCopy> copy, std::function<void()> ended = {});

// Records one turn: the person's entry ({"role": "user", "text", and "from"
// when not empty}) and the entries of the answer's NDJSON events (deltas and
// pings left out), or a note that the AI did not answer, go in at
// `earlier` (or the end, when the log is shorter now), with what the run
// handed `turn` when its reader went away meanwhile. Takes chatLogLock.
// Write failures are ignored: the answer is complete already.
void phoneChatTurn(const std::string& path, const std::string& prompt, size_t earlier,
                   std::string_view answer, const std::string& from,
                   builder::TurnAtEnd* turn = nullptr);

}  // namespace tessary::phone
