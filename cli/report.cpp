// Progress lines, JSON lines, the SVG plot and atomic file writing.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "error.h"

namespace netjac::cli {

namespace {

// `pattern` must take exactly one double. A result longer than 63 characters is cut, as %.2f would
// be for 1e60.
std::string format(const char* pattern, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, v);
  return buffer;
}

// Indexed like EpochRecord::mse: 0 training, 1 validation, 2 test. The colours follow the same
// order.
const char* kSetNames[3] = {"train", "val", "test"};
const char* kSetColours[3] = {"#1f5fbf", "#d9822b", "#2b9d4a"};

// x and y are the top left corner in SVG units, where y grows downwards.
struct Box {
  double x, y, width, height;
};

// Maps data coordinates into a box; a flat range gets a unit span so nothing divides by 0.
struct Axis {
  double low, high;
  // A negative `span` turns the axis around, which makes larger values stand higher on the page:
  // with a range of 0 to 10, the value 2.5 from 360 over -300 lands at 285.
  double to(double v, double from, double span) const {
    const double range = high > low ? high - low : 1.0;
    return from + (v - low) / range * span;
  }
};

// Skips NaN and infinities, so that one such value does not spoil the scale. With no finite value
// the range is 0 to 1; a single value 3 gives 2 to 4, which centres it. For a huge value such as
// 1e300 adding 1 changes nothing, and the unit span in Axis::to still prevents a division by zero.
Axis rangeOf(const std::vector<double>& values) {
  Axis a{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double v : values)
    if (std::isfinite(v)) a.low = std::min(a.low, v), a.high = std::max(a.high, v);
  if (!(a.low <= a.high)) return {0.0, 1.0};
  if (a.low == a.high) return {a.low - 1.0, a.high + 1.0};
  return a;
}

// The labels lie outside the box, so the caller must leave room: more than 46 units on the left
// for the rotated label, and 34 below. The boxes of both plots end at y 360, which puts the lowest
// text at 394 of 420.
void frame(std::ostringstream& out,
           const Box& b,
           const std::string& title,
           const std::string& xLabel,
           const std::string& yLabel,
           const Axis& x,
           const Axis& y) {
  out << "<rect x='" << b.x << "' y='" << b.y << "' width='" << b.width << "' height='" << b.height
      << "' fill='none' stroke='#444'/>\n";
  out << "<text x='" << b.x + b.width / 2 << "' y='" << b.y - 8
      << "' text-anchor='middle' font-weight='bold'>" << title << "</text>\n";
  out << "<text x='" << b.x + b.width / 2 << "' y='" << b.y + b.height + 34
      << "' text-anchor='middle'>" << xLabel << "</text>\n";
  // Rotating about the text's own anchor turns it in place; without that centre it would swing
  // around the origin of the picture.
  out << "<text x='" << b.x - 46 << "' y='" << b.y + b.height / 2 << "' text-anchor='middle' "
      << "transform='rotate(-90 " << b.x - 46 << " " << b.y + b.height / 2 << ")'>" << yLabel
      << "</text>\n";
  out << "<text x='" << b.x << "' y='" << b.y + b.height + 16 << "'>" << format("%.3g", x.low)
      << "</text>\n";
  out << "<text x='" << b.x + b.width << "' y='" << b.y + b.height + 16 << "' text-anchor='end'>"
      << format("%.3g", x.high) << "</text>\n";
  out << "<text x='" << b.x - 4 << "' y='" << b.y + b.height << "' text-anchor='end'>"
      << format("%.3g", y.low) << "</text>\n";
  out << "<text x='" << b.x - 4 << "' y='" << b.y + 10 << "' text-anchor='end'>"
      << format("%.3g", y.high) << "</text>\n";
}

// `ys` must be at least as long as `xs`. Points that are not finite are left out, so the line runs
// straight from the last finite point to the next; svgPlot relies on this for its NaN values.
void polyline(std::ostringstream& out,
              const Box& b,
              const Axis& x,
              const Axis& y,
              const std::vector<double>& xs,
              const std::vector<double>& ys,
              const char* colour) {
  out << "<polyline fill='none' stroke='" << colour << "' stroke-width='1.5' points='";
  for (size_t k = 0; k < xs.size(); ++k)
    if (std::isfinite(xs[k]) && std::isfinite(ys[k]))
      out << format("%.2f", x.to(xs[k], b.x, b.width)) << ","
          << format("%.2f", y.to(ys[k], b.y + b.height, -b.height)) << " ";
  out << "'/>\n";
}

// Outputs against targets, first output row: a scatter for static data (every series), the
// first sequence over time for series (the target and each series).
void outputsPanel(std::ostringstream& out,
                  const Box& right,
                  const Dataset& data,
                  const std::vector<OutputSeries>& series) {
  static const char* const kColours[] = {"#1f5fbf", "#c0392b", "#2b9d4a"};
  const int64_t rows = data.outputRows;
  if (rows <= 0 || series.empty()) return;
  const auto colour = [&](size_t k) { return kColours[k % 3]; };
  const auto legend = [&](size_t line, const std::string& name, const char* c) {
    out << "<text x='" << right.x + right.width - 90 << "' y='"
        << right.y + 16 + 15 * static_cast<double>(line) << "' fill='" << c << "'>" << name
        << "</text>\n";
  };
  std::vector<double> t, all;
  std::vector<std::vector<double>> ys(series.size());
  if (data.sequenceLengths.empty()) {
    // Values are stored column after column, so c * rows is the first row of column c: with 2
    // rows, column 3 starts at index 6.
    for (int64_t c = 0; c < data.numTimeSteps * data.numSamples; ++c) {
      t.push_back(data.targets[static_cast<size_t>(c * rows)]);
      for (size_t k = 0; k < series.size(); ++k)
        ys[k].push_back((*series[k].outputs)[static_cast<size_t>(c * rows)]);
    }
    all = t;
    for (const auto& y : ys) all.insert(all.end(), y.begin(), y.end());
    // One range serves both axes, which makes the grey diagonal the line where output equals
    // target.
    const Axis a = rangeOf(all);
    frame(out, right, "output against target", "target", "output", a, a);
    polyline(out, right, a, a, {a.low, a.high}, {a.low, a.high}, "#999");
    for (size_t k = 0; k < series.size(); ++k) {
      for (size_t i = 0; i < t.size(); ++i)
        if (std::isfinite(t[i]) && std::isfinite(ys[k][i]))
          out << "<circle cx='" << format("%.2f", a.to(t[i], right.x, right.width)) << "' cy='"
              << format("%.2f", a.to(ys[k][i], right.y + right.height, -right.height))
              << "' r='2' fill='" << colour(k) << "' fill-opacity='0.6'/>\n";
      if (series.size() > 1) legend(k, series[k].name, colour(k));
    }
    return;
  }
  // The delay steps are taken off the sequence length and at most 200 steps are drawn: with 4
  // delay steps, a length of 1000 gives 200 and a length of 50 gives 46. At 0 or below the loop
  // does not run and no curve appears.
  const int64_t steps = std::min<int64_t>(200, data.sequenceLengths[0] - data.delayStates);
  std::vector<double> time;
  for (int64_t s = 0; s < steps; ++s) {
    time.push_back(static_cast<double>(s));
    // A time step holds all samples side by side, each with its rows, so this index stays on the
    // first sample and the first row: step 4 with 3 samples of 2 rows starts at 24.
    t.push_back(data.targets[static_cast<size_t>(s * data.numSamples * rows)]);
    for (size_t k = 0; k < series.size(); ++k)
      ys[k].push_back((*series[k].outputs)[static_cast<size_t>(s * data.numSamples * rows)]);
  }
  all = t;
  for (const auto& y : ys) all.insert(all.end(), y.begin(), y.end());
  const Axis tx = rangeOf(time), ty = rangeOf(all);
  frame(out, right, "sequence 1: target and output", "time step", "value", tx, ty);
  polyline(out, right, tx, ty, time, t, "#999");
  legend(0, "target", "#999");
  for (size_t k = 0; k < series.size(); ++k) {
    polyline(out, right, tx, ty, time, ys[k], colour(k));
    legend(k + 1, series[k].name, colour(k));
  }
}

}  // namespace

std::string sci(double v) { return std::isnan(v) ? "-" : format("%.3e", v); }

// Seventeen significant digits bring back the same double when read, at the price of 0.1 appearing
// as 0.10000000000000001.
std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  return format("%.17g", v);
}

std::string progressLine(const EpochRecord& r, int64_t numParams) {
  char buffer[400];
  // The strings from sci() live until the end of this full expression, so the pointers passed here
  // stay valid during the call.
  std::snprintf(buffer,
                sizeof buffer,
                "epoch %4lld  mu %.1e  train %s  val %s  test %s  gradient %.2e",
                static_cast<long long>(r.epoch),
                r.mu,
                sci(r.mse[0]).c_str(),
                sci(r.mse[1]).c_str(),
                sci(r.mse[2]).c_str(),
                r.gradient);
  // Copied out now because the Bayesian part below writes into the same buffer.
  std::string line = buffer;
  if (r.bayes) {
    const BayesState& b = r.regularization;
    std::snprintf(buffer,
                  sizeof buffer,
                  "  E_D %.3e  E_W %.3e  alpha %.2e  beta %.2e  gamma %.1f/%lld",
                  b.ed,
                  b.ew,
                  b.alpha,
                  b.beta,
                  b.gamma,
                  static_cast<long long>(numParams));
    line += buffer;
  }
  return line;
}

std::string profileLine(const EpochRecord& r) {
  char buffer[200];
  std::snprintf(buffer,
                sizeof buffer,
                "           seconds: evaluation %.3f  trial sums %.3f (%lld)  solves %.3f (%lld)",
                r.times.evaluation,
                r.times.trials,
                static_cast<long long>(r.times.trialCount),
                r.times.solves,
                static_cast<long long>(r.times.solveCount));
  return buffer;
}

// The object stays open until the last line adds its brace, so each optional part starts with its
// own comma. The floating-point values go through jsonNumber, which keeps the line valid JSON even
// when an epoch has diverged. `numParams` appears only with the Bayesian fields.
std::string progressJson(const EpochRecord& r, int64_t numParams, bool profile) {
  std::string s = "{\"epoch\":" + std::to_string(r.epoch) + ",\"mu\":" + jsonNumber(r.mu) +
                  ",\"train\":" + jsonNumber(r.mse[0]) + ",\"validation\":" + jsonNumber(r.mse[1]) +
                  ",\"test\":" + jsonNumber(r.mse[2]) + ",\"gradient\":" + jsonNumber(r.gradient) +
                  ",\"failedSteps\":" + std::to_string(r.failedSteps);
  if (r.bayes) {
    const BayesState& b = r.regularization;
    s += ",\"ED\":" + jsonNumber(b.ed) + ",\"EW\":" + jsonNumber(b.ew) +
         ",\"alpha\":" + jsonNumber(b.alpha) + ",\"beta\":" + jsonNumber(b.beta) +
         ",\"gamma\":" + jsonNumber(b.gamma) + ",\"numParams\":" + std::to_string(numParams);
  }
  if (profile)
    s += ",\"seconds\":{\"evaluation\":" + jsonNumber(r.times.evaluation) +
         ",\"trials\":" + jsonNumber(r.times.trials) + ",\"solves\":" + jsonNumber(r.times.solves) +
         ",\"trialCount\":" + std::to_string(r.times.trialCount) +
         ",\"solveCount\":" + std::to_string(r.times.solveCount) + "}";
  return s + "}";
}

// `outputs` and `closedLoop` must be laid out like data.targets, since outputsPanel reads them
// with the same indices.
std::string svgPlot(const std::vector<EpochRecord>& history,
                    const Dataset& data,
                    const std::vector<double>& outputs,
                    const std::string& title,
                    const std::vector<double>* closedLoop) {
  std::ostringstream out;
  out << "<svg xmlns='http://www.w3.org/2000/svg' width='960' height='420' "
      << "font-family='sans-serif' font-size='12'>\n<rect width='100%' height='100%' "
         "fill='white'/>\n";
  out << "<text x='480' y='22' text-anchor='middle' font-size='15'>" << title << "</text>\n";

  // Learning curves on log10 of the MSE.
  const Box left{70, 60, 380, 300};
  std::vector<double> epochs, all;
  std::vector<double> curves[3];
  for (const EpochRecord& r : history) {
    epochs.push_back(static_cast<double>(r.epoch));
    for (int g = 0; g < 3; ++g) {
      // An MSE of 0.001 plots at -3. Zero has no logarithm and NaN fails the comparison, so both
      // become a NaN that rangeOf and polyline skip.
      const double v =
          r.mse[g] > 0.0 ? std::log10(r.mse[g]) : std::numeric_limits<double>::quiet_NaN();
      curves[g].push_back(v);
      all.push_back(v);
    }
  }
  const Axis ex = rangeOf(epochs), ey = rangeOf(all);
  frame(out, left, "learning curves", "epoch", "log10 MSE", ex, ey);
  for (int g = 0; g < 3; ++g) {
    polyline(out, left, ex, ey, epochs, curves[g], kSetColours[g]);
    out << "<text x='" << left.x + left.width - 60 << "' y='" << left.y + 16 + 15 * g << "' fill='"
        << kSetColours[g] << "'>" << kSetNames[g] << "</text>\n";
  }

  // The series point to the caller's vectors instead of copying them, and are used only within
  // this call.
  std::vector<OutputSeries> series{{"output", &outputs}};
  if (closedLoop != nullptr) series = {{"open loop", &outputs}, {"closed loop", closedLoop}};
  outputsPanel(out, Box{560, 60, 370, 300}, data, series);
  out << "</svg>\n";
  return out.str();
}

std::string svgOutputsPlot(const Dataset& data,
                           const std::vector<OutputSeries>& series,
                           const std::string& title) {
  std::ostringstream out;
  out << "<svg xmlns='http://www.w3.org/2000/svg' width='720' height='420' "
      << "font-family='sans-serif' font-size='12'>\n<rect width='100%' height='100%' "
         "fill='white'/>\n";
  out << "<text x='360' y='22' text-anchor='middle' font-size='15'>" << title << "</text>\n";
  outputsPanel(out, Box{80, 60, 600, 300}, data, series);
  out << "</svg>\n";
  return out.str();
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  // The temporary file lies beside the target, so the rename stays in one folder and puts the
  // finished file in place in one step. A file left at that name by an earlier run is overwritten.
  const std::string temporary = path + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw ToolError(path + ": cannot write the file");
    out << content;
    // Flushing hands the buffered bytes over now, so that a failed write shows in the check below
    // and not in the destructor, where it would pass unnoticed. The block ends before the rename,
    // which closes the stream first.
    out.flush();
    if (!out) {
      out.close();
      std::remove(temporary.c_str());
      throw ToolError(path + ": writing the file failed");
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw ToolError(path + ": cannot replace the file");
  }
}

}  // namespace netjac::cli
