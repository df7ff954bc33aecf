#include "base/sys/stamps.h"

#include <algorithm>
#include <ctime>

#include "base/sys/calendar.h"
#include "base/sys/clock.h"
#include "base/text/format.h"

namespace tessary::base {

std::string stampOf(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  struct tm t{};
  gmtime_r(&secs, &t);
  return format("%04d%02d%02dT%02d%02d%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, milli);
}

int64_t stampTime(std::string_view s) {
  if (s.size() != 19 || s[8] != 'T' || s[15] != '.') return 0;
  auto num = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second, milli;
  if (!num(0, 4, year) || !num(4, 2, month) || !num(6, 2, day) || !num(9, 2, hour) || !num(11, 2, minute) ||
      !num(13, 2, second) || !num(16, 3, milli)) {
    return 0;
  }
  if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return 0;
  }
  struct tm t = brokenDown(year, month, day, hour, minute, second);
  return static_cast<int64_t>(::timegm(&t)) * 1000 + milli;
}

int64_t keptStampTime(const std::vector<std::string>& names) {
  int64_t at = nowMs();
  for (const auto& name : names) {
    if (int64_t when = stampTime(std::string_view(name).substr(0, 19))) at = std::max(at, when + 1);
  }
  return at;
}

}  // namespace tessary::base
