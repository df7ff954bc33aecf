// Errors are values: Result<T> is std::expected<T, Error>, passed up with TRY.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tessary::base {

// An error's kind matters only where a boundary acts on it (an HTTP status,
// a retry); everything else is `other` and carries its sentence.
enum class ErrorKind { other, badRequest, notFound, busy, tooLarge, timeout, cancelled };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
      : message_(std::move(message)), kind_(kind) {}

  static Error badRequest(std::string m) { return Error(std::move(m), ErrorKind::badRequest); }
  static Error notFound(std::string m) { return Error(std::move(m), ErrorKind::notFound); }
  static Error busy(std::string m) { return Error(std::move(m), ErrorKind::busy); }
  static Error tooLarge(std::string m) { return Error(std::move(m), ErrorKind::tooLarge); }
  static Error timeout(std::string m) { return Error(std::move(m), ErrorKind::timeout); }
  static Error cancelled(std::string m) { return Error(std::move(m), ErrorKind::cancelled); }
  // The error of a failed system call: "<call> <path>: <strerror>".
  static Error fromErrno(std::string_view call, std::string_view path, int err);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // Puts context in front of the message ("context: message").
  Error context(std::string_view what) const&;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// For calls that cannot fail in a correct program; aborts otherwise.
template <typename T>
T must(Result<T> r) {
  if (!r) __builtin_trap();
  return std::move(*r);
}
inline void must(Status r) {
  if (!r) __builtin_trap();
}

}  // namespace tessary::base

// TRY(expr): returns the error of a failed Result, else yields its value.
#define TRY(expr)                                                \
  ({                                                             \
    auto&& _try_result = (expr);                                 \
    if (!_try_result) [[unlikely]]                               \
      return std::unexpected(std::move(_try_result).error());    \
    ::tessary::base::detail::tryValue(std::move(_try_result));   \
  })

namespace tessary::base::detail {
template <typename T>
T tryValue(std::expected<T, Error>&& r) { return std::move(*r); }
inline void tryValue(std::expected<void, Error>&&) {}
}  // namespace tessary::base::detail
