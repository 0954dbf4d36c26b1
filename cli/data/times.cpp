// Row times: the kinds of time labels, their counts and their continuation.
#include "data/times.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "data/csv.h"

namespace netjac::cli {

namespace {

// Days since 1970-01-01 of a civil date, and back (the proleptic Gregorian calendar).
int64_t daysOf(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds the 400-year era down for negative years too: year -1 falls in era -1, so yoe stays
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The 153/5 term gives the days before each month: 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01
  // itself, era 4 gives 584388 and doe is 135080, which add up to 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

void dateOf(int64_t days, int64_t& y, int64_t& m, int64_t& d) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days passed so far before dividing by 365. Day 1460, the leap day that
  // closes the fourth year, becomes 1459 and stays in year 3 instead of opening year 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// The distance between the firsts of this month and the next, December's next being January of the
// following year. Leap years thus follow from daysOf.
int64_t daysInMonth(int64_t y, int64_t m) {
  return daysOf(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) - daysOf(y, m, 1);
}

// Digits at text[at, at + n) as a number; false when they are not all digits.
bool digits(const std::string& text, size_t at, size_t n, int64_t& v) {
  if (at + n > text.size()) return false;
  v = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    v = v * 10 + (text[k] - '0');
  }
  return true;
}

std::string formatNumber(double v) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::optional<TimePoint> parseTime(const std::string& text) {
  double number = 0.0;
  // Numbers are tried first, so a bare year such as 1995 is a Number and steps as one. An infinity
  // or NaN is no time at all.
  if (parseNumber(text, &number)) {
    if (!std::isfinite(number)) return std::nullopt;
    return TimePoint{TimeKind::Number, number};
  }
  int64_t y = 0, m = 0, d = 0;
  if (!digits(text, 0, 4, y)) return std::nullopt;
  // 1959Q2 becomes 1959 * 4 + 1 = 7837; timeLabel gets the year and quarter back by dividing by 4.
  if (text.size() == 6 && text[4] == 'Q' && digits(text, 5, 1, m) && m >= 1 && m <= 4)
    return TimePoint{TimeKind::Quarter, static_cast<double>(y * 4 + m - 1)};
  if (text.size() >= 7 && text[4] == '-' && digits(text, 5, 2, m) && m >= 1 && m <= 12) {
    if (text.size() == 7) return TimePoint{TimeKind::Month, static_cast<double>(y * 12 + m - 1)};
    // The month is known to be 1 to 12 here, which daysInMonth needs. 1995-02-29 is refused, since
    // that month has 28 days.
    if (text.size() == 10 && text[7] == '-' && digits(text, 8, 2, d) && d >= 1 &&
        d <= daysInMonth(y, m))
      return TimePoint{TimeKind::Date, static_cast<double>(daysOf(y, m, d))};
  }
  return std::nullopt;
}

std::string timeLabel(TimeKind kind, double count) {
  char text[40];
  // Counts are doubles, so they are rounded to whole units before the integer divisions below.
  const auto c = static_cast<int64_t>(std::llround(count));
  switch (kind) {
    case TimeKind::Quarter:
      std::snprintf(text,
                    sizeof text,
                    "%04lldQ%lld",
                    static_cast<long long>(c / 4),
                    static_cast<long long>(c % 4 + 1));
      return text;
    case TimeKind::Month:
      std::snprintf(text,
                    sizeof text,
                    "%04lld-%02lld",
                    static_cast<long long>(c / 12),
                    static_cast<long long>(c % 12 + 1));
      return text;
    case TimeKind::Date: {
      int64_t y = 0, m = 0, d = 0;
      dateOf(c, y, m, d);
      std::snprintf(text,
                    sizeof text,
                    "%04lld-%02lld-%02lld",
                    static_cast<long long>(y),
                    static_cast<long long>(m),
                    static_cast<long long>(d));
      return text;
    }
    case TimeKind::Row:
    case TimeKind::Number:
      break;
  }
  return formatNumber(count);
}

double timeAxisValue(TimeKind kind, double count) {
  switch (kind) {
    case TimeKind::Quarter:
      return count / 4.0;
    case TimeKind::Month:
      return count / 12.0;
    case TimeKind::Date:
      // 365.2425 is the mean Gregorian year, so a 1 January may fall slightly off a whole number:
      // 1971-01-01, day 365, gives about 1970.9993.
      return 1970.0 + count / 365.2425;
    case TimeKind::Row:
    case TimeKind::Number:
      break;
  }
  return count;
}

std::vector<std::string> followingTimes(
    const RowTimes& times, int64_t start, int64_t end, int64_t last, int64_t count) {
  std::vector<std::string> labels;
  const auto countAt = [&](int64_t r) { return times.counts[static_cast<size_t>(r)]; };
  // The sequence's last row: labels up to it are the rows' own, and later ones are extrapolated
  // from it. The sequence needs at least one row.
  const int64_t final = end - 1;
  bool byMonths = false, monthEnd = false;
  double step = 1.0;
  int64_t y = 0, m = 0, d = 0;
  if (end - start >= 2) {
    step = countAt(final) - countAt(final - 1);
    if (times.kind == TimeKind::Date) {
      int64_t y0 = 0, m0 = 0, d0 = 0;
      dateOf(static_cast<int64_t>(countAt(final - 1)), y0, m0, d0);
      dateOf(static_cast<int64_t>(countAt(final)), y, m, d);
      // Month ends (the 31st, then the 28th) step by months too, and stay month ends.
      monthEnd = d == daysInMonth(y, m) && d0 == daysInMonth(y0, m0);
      // Two equal dates do not count as a monthly step; they go on by days with a step of 0.
      byMonths = (d == d0 || monthEnd) && (y != y0 || m != m0);
      if (byMonths) step = static_cast<double>((y * 12 + m) - (y0 * 12 + m0));
    }
  } else if (times.kind == TimeKind::Date) {
    dateOf(static_cast<int64_t>(countAt(final)), y, m, d);
  }
  for (int64_t k = 1; k <= count; ++k) {
    const int64_t r = last + k;
    if (r <= final) {
      labels.push_back(timeLabel(times.kind, countAt(r)));
      continue;
    }
    const auto beyond = static_cast<double>(r - final);
    if (byMonths) {
      // Each label is counted from the final row, not from the label before, so a shortened month
      // does not carry over: after 1994-12-30 and 1995-01-30 come 1995-02-28 and then 1995-03-30.
      // Month ends 1995-01-31 and 1995-02-28 go on to 1995-03-31.
      const auto months = (y * 12 + m - 1) + static_cast<int64_t>(step * beyond);
      const int64_t ny = months / 12, nm = months % 12 + 1;
      labels.push_back(timeLabel(
          TimeKind::Date,
          static_cast<double>(
              daysOf(ny, nm, monthEnd ? daysInMonth(ny, nm) : std::min(d, daysInMonth(ny, nm))))));
    } else {
      labels.push_back(timeLabel(times.kind, countAt(final) + step * beyond));
    }
  }
  return labels;
}

}  // namespace netjac::cli
