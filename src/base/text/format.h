// The one message formatter: Go-style verbs (%s %d %q %v %o %x %f %t %c %%),
// with flags, widths and precisions, so messages are copied from their
// sources unchanged. Any thread may call it.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::base {

class FmtArg {
 public:
  enum class Kind { string, integer, unsignedInteger, floating, boolean };

  FmtArg(std::string_view s) : kind_(Kind::string), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::string), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::string), s_(s ? s : "") {}
  FmtArg(const Error& e) : kind_(Kind::string), s_(e.message()) {}
  FmtArg(bool b) : kind_(Kind::boolean), i_(b) {}
  FmtArg(double d) : kind_(Kind::floating), d_(d) {}
  FmtArg(float d) : kind_(Kind::floating), d_(d) {}
  FmtArg(char c) : kind_(Kind::integer), i_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral I>
  FmtArg(I i) : kind_(Kind::integer), i_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FmtArg(I u) : kind_(Kind::unsignedInteger), u_(static_cast<uint64_t>(u)) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t integer() const { return i_; }
  uint64_t unsignedInteger() const { return u_; }
  double floating() const { return d_; }

 private:
  Kind kind_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
};

std::string vformat(std::string_view fmt, std::span<const FmtArg> args);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return vformat(fmt, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return vformat(fmt, list);
  }
}

// An Error whose message is made by format.
template <typename... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  return Error(format(fmt, args...));
}

// A double-quoted text with backslash escapes, as %q writes it.
std::string quote(std::string_view s);

// The shortest text that reads back to the same double, in %v's form
// ("1.5", "1e+06", "1e-07").
std::string formatFloatShortest(double d);

}  // namespace tessary::base
