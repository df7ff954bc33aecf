// The tool call a thread answers for an agent: while a ToolCallScope
// lives, toolCallGone() on that thread fires when the call's caller (the
// agent's connection) has gone. A tool that waits long, for the person's
// yes, reads it and gives up with its caller. Outside a scope the token
// never fires. Each thread sees only its own.
#pragma once

#include <stop_token>
#include <utility>

namespace tessary::core {

namespace detail {
inline thread_local std::stop_token tToolCallGone;
}  // namespace detail

class ToolCallScope {
 public:
  explicit ToolCallScope(std::stop_token gone) : outer_(std::exchange(detail::tToolCallGone, std::move(gone))) {}
  ~ToolCallScope() { detail::tToolCallGone = std::move(outer_); }
  ToolCallScope(const ToolCallScope&) = delete;
  ToolCallScope& operator=(const ToolCallScope&) = delete;

 private:
  std::stop_token outer_;
};

inline std::stop_token toolCallGone() { return detail::tToolCallGone; }

}  // namespace tessary::core
