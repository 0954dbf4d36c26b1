// The times of a data file's rows and their continuation past them: a column of numbers (a
// year, a time), of ISO dates (1995-01-31), of months (1995-01) or of quarters (1959Q2), or
// else the rows' numbers. A forecast labels its rows with the times that follow the history's,
// at the history's step; the plot draws over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netjac::cli {

enum class TimeKind { Row, Number, Date, Month, Quarter };

// One time as a count of its kind's units (a number itself, days since 1970-01-01, months or
// quarters since year 0) with the kind; nullopt for text of no kind.
struct TimePoint {
  TimeKind kind = TimeKind::Number;
  double count = 0.0;
};
std::optional<TimePoint> parseTime(const std::string& text);
// The label of a count of a kind, as parseTime reads it (a number in its shortest form).
std::string timeLabel(TimeKind kind, double count);
// A count as a year with its fraction, for a time axis (a number as it is).
double timeAxisValue(TimeKind kind, double count);

// The time of each row of a table in the file's own steps: the first column that the data
// does not read and whose every field is a time of one kind, or else the rows' numbers among
// the file's data rows, from 1. `name` labels a time axis: the column's name, or "row".
struct RowTimes {
  std::string name;
  std::vector<double> values;  // one per row of the table, on a time axis (timeAxisValue)
  TimeKind kind = TimeKind::Row;
  std::vector<double> counts;  // one per row: the time as its kind's count (rows: 1, 2, ...)
};

// The times of the `count` rows after row `last` of a sequence whose rows are [start, end):
// the rows' own while the sequence has rows, then on at the step between its last two rows
// (one unit for a sequence of one row). A date whose last two rows share their day of the month,
// or are both the last of their months, steps by whole months (monthly, quarterly or yearly
// dates, month ends staying month ends), else by days.
std::vector<std::string> followingTimes(
    const RowTimes& times, int64_t start, int64_t end, int64_t last, int64_t count);

}  // namespace netjac::cli
