// The Gregorian calendar's month lengths, for the readers of written dates.
#pragma once

namespace tessary::base {

constexpr bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days in month `m` (1 to 12) of year `y`; 0 for a month outside them.
constexpr int daysInMonth(int y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace tessary::base
