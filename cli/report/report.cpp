// Progress lines, JSON lines and the figures of the sets.
#include "report/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "base/error.h"

namespace netjac::cli {

// Turns training records into text: a progress line for a person, a JSON object for a program, and
// a table of each set's errors. The clock from progressTimes feeds both progress forms, where a
// missing value shows as "-" in text and as null in JSON. setFigures combines the errors already
// summed in the evaluation with the spread of the targets, which it gathers itself, and
// figuresTable lays out the result.
std::string format(const char* pattern, double v) {
  char buffer[64];
  // The pattern must hold exactly one conversion, for a double. Text beyond 63 characters is cut,
  // not overrun.
  std::snprintf(buffer, sizeof buffer, pattern, v);
  return buffer;
}

std::string sci(double v) { return std::isnan(v) ? "-" : format("%.3e", v); }

std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  // Seventeen significant digits are enough for a reader to get back the same double.
  return format("%.17g", v);
}

ProgressTimes progressTimes(
    int64_t epoch, int64_t limit, double elapsed, double previous, double firstEnded) {
  ProgressTimes t;
  t.elapsed = elapsed;
  t.epoch = elapsed - previous;
  // The time of epoch 0 is taken off, so the mean covers training epochs only. With epoch 4 of 10,
  // 10 s elapsed and epoch 0 ended at 2 s, the mean is 2 s and 12 s are left. At epoch 0 the
  // division is skipped and `left` stays NaN; past the limit it is 0.
  if (epoch > 0)
    t.left = (elapsed - firstEnded) / static_cast<double>(epoch) *
             static_cast<double>(std::max<int64_t>(limit - epoch, 0));
  return t;
}

std::string duration(double seconds) {
  // The limits are tested before rounding, so 119.7 prints as "120 s", while 150 prints as "2.5
  // min".
  if (seconds < 10.0) return format("%.2f s", seconds);
  if (seconds < 120.0) return format("%.0f s", seconds);
  if (seconds < 7200.0) return format("%.1f min", seconds / 60.0);
  return format("%.1f h", seconds / 3600.0);
}

std::string progressLine(const train::EpochRecord& r,
                         int64_t limit,
                         int64_t numParams,
                         const ProgressTimes& t) {
  char buffer[400];
  // The temporary strings behind c_str() live until this call ends, so the pointers must not be
  // kept beyond it. A NaN estimate drops the whole "about ... left" part; passed to duration, it
  // would fail every comparison and come out in hours.
  std::snprintf(buffer,
                sizeof buffer,
                "epoch %4lld/%lld  mu %.1e  train %s  val %s  test %s  gradient %.2e  %7.2f s  "
                "(epoch %s%s%s%s)",
                static_cast<long long>(r.epoch),
                static_cast<long long>(limit),
                r.mu,
                sci(r.mse[0]).c_str(),
                sci(r.mse[1]).c_str(),
                sci(r.mse[2]).c_str(),
                r.gradient,
                t.elapsed,
                duration(t.epoch).c_str(),
                std::isnan(t.left) ? "" : ", about ",
                std::isnan(t.left) ? "" : duration(t.left).c_str(),
                std::isnan(t.left) ? "" : " left");
  // The text is copied out because the buffer is used again for the Bayesian part.
  std::string line = buffer;
  if (r.bayes) {
    const train::BayesState& b = r.regularization;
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
    if (std::isfinite(b.logEvidence)) line += format("  log evidence %.2f", b.logEvidence);
  }
  return line;
}

std::string profileLine(const train::EpochRecord& r) {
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

std::string progressJson(const train::EpochRecord& r,
                         int64_t limit,
                         int64_t numParams,
                         bool profile,
                         const ProgressTimes& t) {
  // The set errors are read in the fixed order training, validation, test. The elapsed and epoch
  // seconds bypass jsonNumber, so they must be finite for the object to remain valid JSON.
  std::string s = "{\"epoch\":" + std::to_string(r.epoch) +
                  ",\"epochLimit\":" + std::to_string(limit) + ",\"mu\":" + jsonNumber(r.mu) +
                  ",\"train\":" + jsonNumber(r.mse[0]) + ",\"validation\":" + jsonNumber(r.mse[1]) +
                  ",\"test\":" + jsonNumber(r.mse[2]) + ",\"gradient\":" + jsonNumber(r.gradient) +
                  ",\"failedSteps\":" + std::to_string(r.failedSteps) +
                  ",\"elapsed\":" + format("%.3f", t.elapsed) +
                  ",\"epochSeconds\":" + format("%.3f", t.epoch) +
                  ",\"secondsLeft\":" + (std::isnan(t.left) ? "null" : format("%.3f", t.left));
  // These keys are absent without Bayesian regularisation, not null, so a reader has to allow for
  // both.
  if (r.bayes) {
    const train::BayesState& b = r.regularization;
    s += ",\"ED\":" + jsonNumber(b.ed) + ",\"EW\":" + jsonNumber(b.ew) +
         ",\"alpha\":" + jsonNumber(b.alpha) + ",\"beta\":" + jsonNumber(b.beta) +
         ",\"gamma\":" + jsonNumber(b.gamma) + ",\"numParams\":" + std::to_string(numParams) +
         ",\"logEvidence\":" + jsonNumber(b.logEvidence);
  }
  if (profile)
    s += ",\"seconds\":{\"evaluation\":" + jsonNumber(r.times.evaluation) +
         ",\"trials\":" + jsonNumber(r.times.trials) + ",\"solves\":" + jsonNumber(r.times.solves) +
         ",\"trialCount\":" + std::to_string(r.times.trialCount) +
         ",\"solveCount\":" + std::to_string(r.times.solveCount) + "}";
  return s + "}";
}

// Works in two passes: the first gathers the targets of each set and output row, the second turns
// those sums into figures.
std::vector<SetFigures> setFigures(const train::Evaluation& e,
                                   const train::Dataset& data,
                                   const train::Sets& sets) {
  const auto numSets = static_cast<int64_t>(sets.names.size());
  const int64_t rows = data.outputRows;
  // Per set and output row: count, sum and sum of squares of the known targets.
  std::vector<double> n(static_cast<size_t>(numSets * rows), 0.0), sum(n), squares(n);
  for (size_t c = 0; c < sets.ofColumn.size(); ++c) {
    const int64_t set = sets.ofColumn[c];
    // A negative set number marks a column that belongs to no set.
    if (set < 0) continue;
    for (int64_t k = 0; k < rows; ++k) {
      // Targets are stored column by column: with 2 rows, column 5 and row 1 are at index 11.
      const double t = data.targets[c * static_cast<size_t>(rows) + static_cast<size_t>(k)];
      // NaN marks an unknown target; adding one would make the sums of its set and row NaN.
      if (std::isnan(t)) continue;
      // The sums are grouped by set, then row: with 2 rows, set 1 and row 1 share index 3.
      const auto i = static_cast<size_t>(set * rows + k);
      n[i] += 1.0, sum[i] += t, squares[i] += t * t;
    }
  }
  std::vector<SetFigures> figures;
  for (int64_t g = 0; g < numSets && g < 3; ++g) {
    SetFigures f;
    f.name = sets.names[static_cast<size_t>(g)];
    f.count = e.counts[g];
    f.mse = e.mse(static_cast<int>(g));
    f.rmse = std::sqrt(f.mse);
    double deviations = 0.0;
    for (int64_t k = 0; k < rows; ++k) {
      const auto i = static_cast<size_t>(g * rows + k);
      // The squared deviations from the mean equal the sum of squares less sum²/n: targets 1, 2
      // and 3 give 14 - 36/3 = 2. Each row is measured from its own mean. For equal targets
      // rounding can leave a tiny negative, which the maximum lifts to 0.
      if (n[i] > 0.0) deviations += std::max(0.0, squares[i] - sum[i] * sum[i] / n[i]);
    }
    // With deviations of 2 and a squared error of 0.5, R² is 0.75; it turns negative when the
    // errors exceed the deviations. Targets that do not vary give NaN instead of a division by
    // zero.
    f.r2 =
        deviations > 0.0 ? 1.0 - e.perfs[g] / deviations : std::numeric_limits<double>::quiet_NaN();
    figures.push_back(f);
  }
  return figures;
}

std::string figuresTable(const std::vector<SetFigures>& figures) {
  std::string text = "  set           values         MSE        RMSE          R²\n";
  for (const SetFigures& f : figures) {
    if (f.count == 0.0) continue;  // an empty set (a split without validation, say)
    char line[160];
    // The widths match the heading above, so change both together. A name longer than ten
    // characters pushes its row's numbers to the right.
    std::snprintf(line,
                  sizeof line,
                  "  %-10s %9.0f  %10s  %10s  %10s\n",
                  f.name.c_str(),
                  f.count,
                  sci(f.mse).c_str(),
                  sci(f.rmse).c_str(),
                  std::isnan(f.r2) ? "-" : format("%.6f", f.r2).c_str());
    text += line;
  }
  return text;
}

}  // namespace netjac::cli
