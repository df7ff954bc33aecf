// The Gregorian calendar's month lengths, for the readers of written dates.
#pragma once

#include <ctime>

namespace tessary::base {

constexpr bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days in month `m` (1 to 12) of year `y`; 0 for a month outside them.
constexpr int daysInMonth(int y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// The broken-down time of a date and a time of day, for timegm or mktime.
inline struct tm brokenDown(int y, int mo, int d, int h, int mi, int s) {
  struct tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

}  // namespace tessary::base
