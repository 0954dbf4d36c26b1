// The layout of the plot, drawn on any canvas: the SVG one (plot_svg.cpp, with the writing of
// a plot to its file) or the PNG one (plot_png.cpp).
#include "report/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

#include "numeric/counted.h"
#include "report/report.h"

namespace netjac::cli {

namespace {

// Turns a PlotData into calls on a Canvas, all in pixels. drawPlot picks the panels and their
// boxes; a panel gathers its values, takes its axes from rangeOf, draws the frame, then maps
// points through Axis::at and ends with the legend. The order matters because the axes must cover
// the values before a point is placed, and the legend lists what was drawn. NaN marks a value with
// nothing to draw: rangeOf and curve pass over it, so panels can keep their vectors the same
// length. forecastSeries only prepares the data that historyAndForecast later draws.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Colour kInk{0.27, 0.27, 0.27}, kGrey{0.6, 0.6, 0.6}, kTitle{0, 0, 0};
// The order must match train::kSetNames, since colourOf uses one index for both arrays.
constexpr Colour kSetColours[4] = {{0.12, 0.37, 0.75},   // train
                                   {0.85, 0.51, 0.17},   // validation
                                   {0.17, 0.62, 0.29},   // test
                                   {0.45, 0.25, 0.65}};  // all

// A name that matches no set, such as the empty one that setName returns for a column outside the
// sets, gets the ink colour.
Colour colourOf(const std::string& set) {
  for (int k = 0; k < 4; ++k)
    if (set == train::kSetNames[k]) return kSetColours[k];
  return kInk;
}

// The plotting area alone. Title, tick labels, axis labels and legend are placed outside it by
// fixed offsets, so a caller must leave margins around the box.
struct Box {
  double x, y, width, height;
};

// Data coordinates of an axis; a flat range gets a unit span so nothing divides by 0.
struct Axis {
  double low = 0.0, high = 1.0;
  // Maps low to `from` and high to `from + span`, without clamping. Vertical axes pass the box's
  // bottom and a negative height because pixel y grows downwards: on an axis of 0 to 10, v = 2.5
  // with from 364 and span -300 lands at 364 - 75 = 289.
  double at(double v, double from, double span) const {
    return from + (v - low) / (high - low) * span;
  }
};

Axis rangeOf(const std::vector<double>& values) {
  // The range starts inverted, so it stays inverted exactly when no value is finite, which the
  // next check detects.
  Axis a{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double v : values)
    if (std::isfinite(v)) a.low = std::min(a.low, v), a.high = std::max(a.high, v);
  if (!(a.low <= a.high)) return {0.0, 1.0};
  // A flat range is widened by 1 on both sides, which puts the value in the middle: 5 gives the
  // axis 4 to 6.
  if (a.low == a.high) return {a.low - 1.0, a.high + 1.0};
  return a;
}

// Round tick values in the axis range: steps of 1, 2 or 5 times a power of ten.
std::vector<double> ticks(const Axis& a, int wanted) {
  // `wanted` is a number of intervals, not of ticks. The step is the first round one not below the
  // raw one, so there are about wanted + 1 ticks at most: a range of 0 to 7 with 6 wanted has raw
  // = 1.17 and power = 1, takes step 2 and gives 0, 2, 4, 6.
  const double raw = (a.high - a.low) / wanted;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  // The factor 10 covers a raw step above 5 times the power: 7 becomes 10.
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) {
      step = m * power;
      break;
    }
  std::vector<double> t;
  // Starts at the first multiple of the step inside the range. The small slack keeps a last tick
  // that repeated addition has pushed just past the end, and a sum that should be zero is stored
  // as 0.0 so that its label is not a tiny rounding remainder.
  for (double v = std::ceil(a.low / step) * step; v <= a.high + step * 1e-9; v += step)
    t.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
  return t;
}

std::string tickText(double v) { return format("%.4g", v); }

// The ticks of a log axis (its range in log10 units) as the values themselves, each with a
// short exact label: powers of ten over two decades and more, else 1, 2 and 5 times a power
// of ten, then every digit, then round values as on a linear axis, until there are two.
std::vector<double> logTicks(const Axis& a) {
  std::vector<double> t;
  // Whole decades are skipped evenly to keep the labels few: a range of -7.5 to 1 spans 8.5
  // decades, so the step is 2 and the ticks are 1e-7, 1e-5, 1e-3, 0.1 and 10.
  if (a.high - a.low >= 2.0) {
    const double step = std::ceil((a.high - a.low) / 6.0);
    for (double e = std::ceil(a.low); e <= a.high + 1e-9; e += step) t.push_back(std::pow(10.0, e));
    return t;
  }
  // The coarse digits are tried first. For values from 0.25 to 0.45 the digits 1, 2 and 5 give no
  // tick inside, so the second pass runs and finds 0.3 and 0.4.
  for (const std::vector<double>& digits :
       {std::vector<double>{1, 2, 5}, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
    // Drops what a failed pass found, which the finer digits would otherwise add a second time.
    t.clear();
    for (double e = std::floor(a.low); e <= std::ceil(a.high); ++e)
      for (double m : digits) {
        // m * 10^e printed and read back: the label's value is the tick's.
        const double v = std::stod(format("%.0e", m * std::pow(10.0, e)));
        // The range test uses the logarithm of the rounded value, the same position at which frame
        // draws the tick.
        const double at = std::log10(v);
        if (at >= a.low - 1e-9 && at <= a.high + 1e-9) t.push_back(v);
      }
    if (t.size() >= 2) return t;
  }
  // Less than a factor of two: round values, as on a linear axis.
  return ticks(Axis{std::pow(10.0, a.low), std::pow(10.0, a.high)}, 4);
}

// With logY the axis `y` is in log10 units while the tick values are the plain ones, so each value
// is converted for its position but printed as it is.
void frame(Canvas& c,
           const Box& b,
           const std::string& title,
           const std::string& xLabel,
           const std::string& yLabel,
           const Axis& x,
           const Axis& y,
           bool logY) {
  c.rectangle(b.x, b.y, b.width, b.height, kInk);
  c.text(b.x + b.width / 2, b.y - 10, title, Canvas::Anchor::Middle, 13, kTitle, true, false);
  c.text(b.x + b.width / 2,
         b.y + b.height + 36,
         xLabel,
         Canvas::Anchor::Middle,
         12,
         kTitle,
         false,
         false);
  // The label stands 52 pixels left of the box to clear the tick labels, which end 6 pixels from
  // it.
  c.text(b.x - 52, b.y + b.height / 2, yLabel, Canvas::Anchor::Middle, 12, kTitle, false, true);
  for (double v : ticks(x, 6)) {
    const double px = x.at(v, b.x, b.width);
    c.polyline({px, px}, {b.y + b.height, b.y + b.height + 4}, kInk, 1, false);
    c.text(px, b.y + b.height + 17, tickText(v), Canvas::Anchor::Middle, 11, kInk, false, false);
  }
  const std::vector<double> yTicks = logY ? logTicks(y) : ticks(y, 5);
  for (double v : yTicks) {
    const double py = y.at(logY ? std::log10(v) : v, b.y + b.height, -b.height);
    c.polyline({b.x - 4, b.x}, {py, py}, kInk, 1, false);
    c.text(b.x - 6, py + 4, tickText(v), Canvas::Anchor::End, 11, kInk, false, false);
  }
}

// The finite points of a curve in pixels; a NaN breaks nothing, it is left out.
void curve(Canvas& c,
           const Box& b,
           const Axis& x,
           const Axis& y,
           const std::vector<double>& xs,
           const std::vector<double>& ys,
           Colour colour,
           bool dashed) {
  // `ys` is read at every index of `xs` and must be at least as long. Points on both sides of a
  // left-out one are joined by a straight line.
  std::vector<double> px, py;
  for (size_t k = 0; k < xs.size(); ++k)
    if (std::isfinite(xs[k]) && std::isfinite(ys[k])) {
      px.push_back(x.at(xs[k], b.x, b.width));
      py.push_back(y.at(ys[k], b.y + b.height, -b.height));
    }
  // A line needs two points; with fewer, nothing is drawn.
  if (px.size() >= 2) c.polyline(px, py, colour, 1.5, dashed);
}

// The width of a legend entry: its dot and its name at about 7 pixels a character.
double entryWidth(const std::string& name) { return 20 + 7.0 * static_cast<double>(name.size()); }

// The legend under the box, entries side by side, a new row where the next would pass the
// box's right edge.
void legend(Canvas& c, const Box& b, const std::vector<std::pair<std::string, Colour>>& entries) {
  // The first row lies 56 pixels under the box, below the axis label at 36.
  double x = b.x, y = b.y + b.height + 56;
  for (const auto& [name, colour] : entries) {
    // The test x > b.x keeps an entry wider than the whole box on the row it would start, instead
    // of leaving an empty row above it.
    if (x > b.x && x + entryWidth(name) > b.x + b.width) x = b.x, y += 16;
    c.circle(x + 4, y, 4, colour);
    c.text(x + 12, y + 4, name, Canvas::Anchor::Start, 12, colour, false, false);
    x += entryWidth(name);
  }
}

// Legend entries for the sets, in their order, that have at least one of `drawn`.
void setEntries(const train::Sets& sets,
                const std::vector<bool>& drawn,
                std::vector<std::pair<std::string, Colour>>& entries) {
  for (size_t g = 0; g < sets.names.size(); ++g)
    if (g < drawn.size() && drawn[g]) entries.emplace_back(sets.names[g], colourOf(sets.names[g]));
}

// Reads p.history without a check; drawPlot calls this only when it is not null.
void learningCurves(Canvas& c, const Box& b, const PlotData& p) {
  const char* names[3] = {"train", "validation", "test"};
  std::vector<double> epochs, all;
  std::vector<double> curves[3];
  for (const train::EpochRecord& r : *p.history) {
    epochs.push_back(static_cast<double>(r.epoch));
    for (int g = 0; g < 3; ++g) {
      // A logarithm exists only for a positive error. The comparison is also false for NaN, so
      // zero, negative and unknown errors all become gaps.
      const double v = r.mse[g] > 0.0 ? std::log10(r.mse[g]) : kNaN;
      curves[g].push_back(v);
      all.push_back(v);
    }
  }
  // One range serves the three curves, so their heights can be compared. It is in log10 units,
  // which is why frame is told logY.
  const Axis ex = rangeOf(epochs), ey = rangeOf(all);
  frame(c, b, "learning curves", "epoch", "MSE (log scale)", ex, ey, true);
  std::vector<std::pair<std::string, Colour>> entries;
  for (int g = 0; g < 3; ++g) {
    bool any = false;
    for (double v : curves[g]) any = any || std::isfinite(v);
    // A set without a finite error gets neither a curve nor a legend entry.
    if (!any) continue;
    curve(c, b, ex, ey, epochs, curves[g], colourOf(names[g]), false);
    entries.emplace_back(names[g], colourOf(names[g]));
  }
  legend(c, b, entries);
  // The kept epoch: the parameters saved, plotted and reported.
  const double px = ex.at(static_cast<double>(p.keptEpoch), b.x, b.width);
  c.polyline({px, px}, {b.y, b.y + b.height}, kGrey, 1, true);
  // The label goes to the side of the line with more room: in a box from 80 to 450, a line at 300
  // is past the middle at 265, so the text ends at 296.
  const bool right = px > b.x + b.width / 2;
  c.text(right ? px - 4 : px + 4,
         b.y + 14,
         "kept: epoch " + std::to_string(p.keptEpoch),
         right ? Canvas::Anchor::End : Canvas::Anchor::Start,
         11,
         kInk,
         false,
         false);
}

// The second colour also marks the forecast and the first curve of a backtest. The first is used
// only for lines over time, as the scatter colours its first series by set.
constexpr Colour kSeriesColours[2] = {{0, 0, 0}, {0.75, 0.1, 0.45}};
constexpr Colour kSpread{0.87, 0.55, 0.72};  // a lighter shade of the forecast's
// Prediction intervals, narrowest first: two blues.
constexpr Colour kIntervalColours[2] = {{0.2, 0.45, 0.8}, {0.55, 0.7, 0.9}};

// A long line kept whole in few points: in each pixel column, the first, the smallest, the
// largest and the last value (NaN for the points left out, which curve skips).
std::vector<double> thinned(const std::vector<double>& xs,
                            const std::vector<double>& ys,
                            const Axis& x,
                            const Box& b) {
  // Thinning leaves up to four points per pixel column, so a line no longer than that is returned
  // as it is: 3280 points for a box 820 wide.
  if (static_cast<double>(xs.size()) <= 4 * b.width) return ys;
  // The result keeps the length of `ys`, so it still pairs with the same `xs` in curve.
  std::vector<double> kept(ys.size(), kNaN);
  size_t start = 0;
  while (start < xs.size()) {
    // Points are grouped while they fall in the same column, so `xs` must be finite and in order.
    // The inner loop then takes at least the point at `start`, which makes `end - 1` valid and
    // moves the outer loop on.
    const auto column = std::floor(x.at(xs[start], 0, b.width));
    size_t end = start;
    size_t low = start, high = start;
    while (end < xs.size() && std::floor(x.at(xs[end], 0, b.width)) == column) {
      // A comparison with NaN is false, so a group that begins with NaN would keep it as its
      // extreme; the second test replaces it with the next value.
      if (ys[end] < ys[low] || !std::isfinite(ys[low])) low = end;
      if (ys[end] > ys[high] || !std::isfinite(ys[high])) high = end;
      ++end;
    }
    // Values 3, 1, 9, 4, 5 in one column keep 3, 1, 9 and 5. The four indices may coincide, which
    // only writes the same value again.
    for (size_t k : {start, low, high, end - 1}) kept[k] = ys[k];
    start = end;
  }
  return kept;
}

void outputsAgainstTargets(Canvas& c, const Box& b, const PlotData& p) {
  const train::Dataset& d = p.data;
  const int64_t rows = d.outputRows;
  // Without an output row or any outputs the panel stays blank, with no frame either.
  if (rows == 0 || p.series.empty() || p.series[0].outputs->empty()) return;
  // Returns -1 when the data has no split into sets; setName then gives an empty name and drawnIn
  // marks nothing.
  auto setOf = [&](int64_t column) {
    return p.sets.ofColumn.empty() ? int64_t{-1} : p.sets.ofColumn[static_cast<size_t>(column)];
  };
  auto setName = [&](int64_t column) {
    const int64_t s = setOf(column);
    return s >= 0 ? p.sets.names[static_cast<size_t>(s)] : std::string();
  };
  // The sets with a point drawn, for the legend.
  std::vector<bool> drawn(p.sets.names.size(), false);
  auto drawnIn = [&](int64_t column) {
    const int64_t s = setOf(column);
    if (s >= 0 && static_cast<size_t>(s) < drawn.size()) drawn[static_cast<size_t>(s)] = true;
  };
  // Columns are stored one after another with `rows` values each, so column * rows is the first
  // output row of a column: with 3 rows, column 4 starts at index 12.
  auto value = [&](size_t series, int64_t column) {
    return (*p.series[series].outputs)[static_cast<size_t>(column * rows)];
  };
  std::vector<std::pair<std::string, Colour>> entries;
  // No sequence lengths means static data, drawn as a scatter; otherwise the first sequence is
  // drawn over time.
  if (d.sequenceLengths.empty()) {
    std::vector<double> both;
    const int64_t columns = d.numTimeSteps * d.numSamples;
    for (int64_t col = 0; col < columns; ++col) {
      both.push_back(d.targets[static_cast<size_t>(col * rows)]);
      for (size_t k = 0; k < p.series.size(); ++k) both.push_back(value(k, col));
    }
    // Both directions share one axis, so the dashed line from corner to corner is where output
    // equals target.
    const Axis a = rangeOf(both);
    frame(c, b, "output against target (output 1)", "target", "output", a, a, false);
    curve(c, b, a, a, {a.low, a.high}, {a.low, a.high}, kGrey, true);
    for (size_t k = 0; k < p.series.size(); ++k)
      for (int64_t col = 0; col < columns; ++col) {
        const double t = d.targets[static_cast<size_t>(col * rows)], y = value(k, col);
        if (std::isfinite(t) && std::isfinite(y)) {
          c.circle(a.at(t, b.x, b.width),
                   a.at(y, b.y + b.height, -b.height),
                   2.2,
                   k == 0 ? colourOf(setName(col)) : kSeriesColours[1]);
          // Only the first series is coloured by set, so only its points bring a set into the
          // legend.
          if (k == 0) drawnIn(col);
        }
      }
    setEntries(p.sets, drawn, entries);
    if (p.series.size() > 1) entries.emplace_back(p.series[1].name, kSeriesColours[1]);
    legend(c, b, entries);
    return;
  }
  // The delay states are steps at the start of the sequence that have no column in the targets, so
  // they are taken off its length.
  const int64_t length = d.sequenceLengths[0] - d.delayStates;
  const int64_t steps = length;
  std::vector<double> time, t, both;
  for (int64_t s = 0; s < steps; ++s) {
    time.push_back(static_cast<double>(s + 1));
    // The samples of one time step lie side by side, so sequence 1 is found at every numSamples-th
    // column: with 3 samples and 2 rows, step 4 is column 12 and index 24.
    t.push_back(d.targets[static_cast<size_t>(s * d.numSamples * rows)]);
    both.push_back(t.back());
    for (size_t k = 0; k < p.series.size(); ++k) both.push_back(value(k, s * d.numSamples));
  }
  const Axis tx = rangeOf(time), ty = rangeOf(both);
  frame(c,
        b,
        "sequence 1, output 1: target and output (" + counted(length, "time step") + ")",
        "time step",
        "value",
        tx,
        ty,
        false);
  curve(c, b, tx, ty, time, thinned(time, t, tx, b), kGrey, false);
  entries.emplace_back("target", kGrey);
  // Stops at two series because kSeriesColours holds two colours.
  for (size_t k = 0; k < p.series.size() && k < 2; ++k) {
    std::vector<double> y;
    for (int64_t s = 0; s < steps; ++s) y.push_back(value(k, s * d.numSamples));
    curve(c, b, tx, ty, time, thinned(time, y, tx, b), kSeriesColours[k], false);
    entries.emplace_back(p.series[k].name, kSeriesColours[k]);
  }
  // The dots lie on the target line and show the set of each step. A longer sequence marks no set
  // as drawn, so its legend names the lines alone.
  if (steps <= kPlotDottedSteps)
    for (int64_t s = 0; s < steps; ++s)
      if (std::isfinite(t[static_cast<size_t>(s)]) && !setName(s * d.numSamples).empty()) {
        c.circle(tx.at(time[static_cast<size_t>(s)], b.x, b.width),
                 ty.at(t[static_cast<size_t>(s)], b.y + b.height, -b.height),
                 2.2,
                 colourOf(setName(s * d.numSamples)));
        drawnIn(s * d.numSamples);
      }
  setEntries(p.sets, drawn, entries);
  legend(c, b, entries);
}

// The history in grey, the forecast on from its last point, a dashed line where the forecast
// starts, and an ensemble's spread as dashed lines one spread above and below the forecast.
void historyAndForecast(Canvas& c, const Box& b, const ForecastSeries& f) {
  // `both` collects everything that will be drawn, bands and interval bounds included, so that the
  // value axis covers them all.
  std::vector<double> time = f.historyTime, both = f.history;
  time.insert(time.end(), f.forecastTime.begin(), f.forecastTime.end());
  both.insert(both.end(), f.forecast.begin(), f.forecast.end());
  std::vector<double> band[2];
  for (size_t k = 0; k < f.spread.size(); ++k)
    for (int side = 0; side < 2; ++side) {
      // Side 0 is the upper edge and side 1 the lower: a forecast of 10 with spread 2 gives 12 and
      // 8. Without a spread both stay empty and are skipped below.
      band[side].push_back(f.forecast[k] + (side == 0 ? f.spread[k] : -f.spread[k]));
      both.push_back(band[side].back());
    }
  for (const ForecastSeries::Interval& i : f.intervals) {
    both.insert(both.end(), i.lower.begin(), i.lower.end());
    both.insert(both.end(), i.upper.begin(), i.upper.end());
  }
  const Axis tx = rangeOf(time), ty = rangeOf(both);
  const auto steps = static_cast<int64_t>(f.forecast.size());
  frame(c,
        b,
        "sequence 1, output 1: history and forecast (" + std::to_string(steps) +
            (steps == 1 ? " time step)" : " time steps)"),
        f.timeName,
        "value",
        tx,
        ty,
        false);
  curve(c, b, tx, ty, f.historyTime, thinned(f.historyTime, f.history, tx, b), kGrey, false);
  std::vector<double> ft = f.forecastTime, fy = f.forecast;
  // The last history point is put in front of copies of the forecast, so the two lines meet. The
  // originals stay as they are because the bands and dots pair with the forecast steps alone.
  if (!f.history.empty()) {
    const double start = f.historyTime.back();
    const double px = tx.at(start, b.x, b.width);
    c.polyline({px, px}, {b.y, b.y + b.height}, kGrey, 1, true);
    ft.insert(ft.begin(), start);
    fy.insert(fy.begin(), f.history.back());
  }
  curve(c, b, tx, ty, ft, thinned(ft, fy, tx, b), kSeriesColours[1], false);
  for (const std::vector<double>& side : band)
    if (!side.empty())
      curve(c, b, tx, ty, f.forecastTime, thinned(f.forecastTime, side, tx, b), kSpread, true);
  // Colours repeat after two intervals, in the same way for the lines here and for the legend.
  for (size_t l = 0; l < f.intervals.size(); ++l)
    for (const std::vector<double>* side : {&f.intervals[l].lower, &f.intervals[l].upper})
      curve(c,
            b,
            tx,
            ty,
            f.forecastTime,
            thinned(f.forecastTime, *side, tx, b),
            kIntervalColours[l % std::size(kIntervalColours)],
            true);
  if (steps <= kPlotDottedSteps)
    for (int64_t h = 0; h < steps; ++h) {
      const auto k = static_cast<size_t>(h);
      if (std::isfinite(f.forecast[k]))
        c.circle(tx.at(f.forecastTime[k], b.x, b.width),
                 ty.at(f.forecast[k], b.y + b.height, -b.height),
                 2.2,
                 kSeriesColours[1]);
    }
  std::vector<std::pair<std::string, Colour>> entries = {{"history", kGrey},
                                                         {"forecast", kSeriesColours[1]}};
  if (!f.spread.empty()) entries.emplace_back("members' spread", kSpread);
  for (size_t l = 0; l < f.intervals.size(); ++l)
    entries.emplace_back(f.intervals[l].name, kIntervalColours[l % std::size(kIntervalColours)]);
  legend(c, b, entries);
}

}  // namespace

ForecastSeries forecastSeries(const CsvTable& table,
                              const RowTimes& times,
                              const DataShape& shape,
                              int64_t horizon,
                              const std::vector<double>& forecast,
                              const std::vector<double>* spread,
                              const std::vector<double>& levels,
                              const std::vector<std::vector<double>>& lower,
                              const std::vector<std::vector<double>>& upper) {
  ForecastSeries f;
  // `lower` and `upper` need one vector for each level, since all three are read by the same
  // index. A level of 80 is named "80 % interval".
  for (size_t l = 0; l < levels.size(); ++l) {
    char name[40];
    std::snprintf(name, sizeof name, "%g %% interval", levels[l]);
    f.intervals.push_back({name, {}, {}});
  }
  f.timeName = times.name;
  // Without a sequence or an output row the result holds only the names, and its point lists stay
  // empty.
  if (table.blockStarts.empty() || shape.outputRows < 1) return f;
  const auto numSequences = static_cast<int64_t>(table.blockStarts.size());
  const int64_t start = table.blockStarts[0];
  // `end` is one past the sequence's last row: the start of the next sequence, or the end of the
  // table.
  const int64_t end = numSequences > 1 ? table.blockStarts[1] : table.rows;
  const int64_t history = historyEnd(table, shape, start, end);
  const int64_t target = shape.externalRows();  // output row 1's column
  auto timeOf = [&](int64_t r) { return times.values[static_cast<size_t>(r)]; };
  for (int64_t r = start; r < history; ++r) {
    f.historyTime.push_back(timeOf(r));
    f.history.push_back(table.values[static_cast<size_t>(r * table.columns + target)]);
  }
  const int64_t last = end - 1;
  // The spacing of the last two rows carries the time axis past the table. With last times 18 and
  // 20 the step is 2, and a row 3 past the last gets 20 + 2 * 3 = 26.
  const double step = end - start >= 2 ? timeOf(last) - timeOf(last - 1) : 1.0;
  for (int64_t h = 0; h < horizon; ++h) {
    const int64_t r = history + h;
    f.forecastTime.push_back(r <= last ? timeOf(r)
                                       : timeOf(last) + step * static_cast<double>(r - last));
    // Each step holds one column per sequence, and sequence 1 comes first: with 3 sequences and 2
    // output rows, h = 2 starts at 2 * 3 * 2 = 12.
    const auto at = static_cast<size_t>(h * numSequences * shape.outputRows);
    f.forecast.push_back(forecast[at]);
    if (spread) f.spread.push_back((*spread)[at]);
    for (size_t l = 0; l < f.intervals.size(); ++l) {
      f.intervals[l].lower.push_back(lower[l][at]);
      f.intervals[l].upper.push_back(upper[l][at]);
    }
  }
  return f;
}

// The mean squared error at each step ahead of every forecaster, from 1.
void errorsPerStep(Canvas& c, const Box& b, const BacktestCurves& p) {
  std::vector<double> all, steps;
  for (const auto& curve : p.curves)
    all.insert(all.end(), curve.second.begin(), curve.second.end());
  // Brings zero into the range, so the error axis starts there and the heights of the curves
  // compare in proportion.
  all.push_back(0.0);
  // The first curve sets the number of steps; every other curve is read up to it and must be at
  // least as long.
  const size_t n = p.curves.empty() ? 0 : p.curves[0].second.size();
  for (size_t h = 0; h < n; ++h) steps.push_back(static_cast<double>(h + 1));
  if (steps.size() == 1) steps.push_back(2.0);  // an axis of some width for one step
  const Axis tx = rangeOf(steps), ty = rangeOf(all);
  frame(c,
        b,
        "mean squared error at each step ahead, over the origins",
        "steps ahead",
        "MSE",
        tx,
        ty,
        false);
  const Colour colours[] = {kSeriesColours[1], kGrey, kIntervalColours[0]};
  std::vector<std::pair<std::string, Colour>> entries;
  for (size_t k = 0; k < p.curves.size(); ++k) {
    const Colour colour = colours[k % std::size(colours)];
    // Takes back the extra step that may have been added for the axis, so that positions and
    // errors match in number.
    std::vector<double> xs(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(n));
    // The first curve is solid and the ones compared with it are dashed.
    curve(c, b, tx, ty, xs, p.curves[k].second, colour, k > 0);
    for (size_t h = 0; h < n; ++h)
      c.circle(tx.at(xs[h], b.x, b.width),
               ty.at(p.curves[k].second[h], b.y + b.height, -b.height),
               2.2,
               colour);
    entries.emplace_back(p.curves[k].first, colour);
  }
  legend(c, b, entries);
}

void drawPlot(Canvas& canvas, const PlotData& plot) {
  canvas.text(kPlotWidth / 2, 24, plot.title, Canvas::Anchor::Middle, 15, kTitle, false, false);
  // The first pointer that is set decides: a backtest goes before a forecast, and either one
  // replaces the training panels.
  if (plot.backtest != nullptr) {
    errorsPerStep(canvas, Box{90, 64, 820, 300}, *plot.backtest);
    return;
  }
  if (plot.forecast != nullptr) {
    historyAndForecast(canvas, Box{90, 64, 820, 300}, *plot.forecast);
    return;
  }
  if (plot.history == nullptr) {
    outputsAgainstTargets(canvas, Box{90, 64, 820, 300}, plot);
    return;
  }
  // The boxes span 80 to 450 and 570 to 930 across. The gap holds the right panel's value labels
  // and its axis label, at 518.
  learningCurves(canvas, Box{80, 64, 370, 300}, plot);
  outputsAgainstTargets(canvas, Box{570, 64, 360, 300}, plot);
}

}  // namespace netjac::cli
