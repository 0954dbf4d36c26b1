// The plot of a training: the learning curves (MSE of each set against the epoch, on a log
// scale, with the kept epoch marked) and, for the first output row, outputs against targets
// (a scatter for static data, the whole first sequence over time for series), the sets told
// apart by colour; or of a forecast: the history of the first sequence, then the forecast, over
// the file's own time. Tick labels name the values at their ticks; legends stay inside the picture
// and list only the sets that have points. Drawn once on a Canvas, which writes SVG text or, when
// the command is built with cairo, a PNG image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "lm.h"

namespace netjac::cli {

// One line of outputs in a plot: a name and outputs in the targets layout of the data.
struct OutputSeries {
  std::string name;
  const std::vector<double>* outputs;
};

// A forecast past the data, for the first sequence and output row: the history's targets and
// the forecast, each at its time in the file's own steps.
struct ForecastSeries {
  std::string timeName;  // the time axis: a date column's name, or "row"
  std::vector<double> historyTime, history;
  std::vector<double> forecastTime, forecast;
  std::vector<double> spread;  // an ensemble's: the members' spread at each forecast step
  // Prediction intervals: a name ("80 %") and the bounds at each forecast step.
  struct Interval {
    std::string name;
    std::vector<double> lower, upper;
  };
  std::vector<Interval> intervals;
};

// Sequence 1 of a forecast: `table` is the data it was read from (the columns of formDataset,
// with rows after the history), `times` that table's row times, `forecast` the outputs of
// `horizon` steps past the history of each of the table's sequences (the targets layout of the
// forecast's data: time step h of sequence s in column h * numSequences + s). The history is
// every row up to historyEnd; the forecast steps take the times of the rows after it, and past
// the sequence's last row go on by its last time step (1 for a sequence of one row). `spread`
// (an ensemble's, in the layout of `forecast`), when given, is drawn as a band about the
// forecast; so are the bounds of each of `levels` (percent) in `lower` and `upper` (the
// forecast's layout too).
ForecastSeries forecastSeries(const CsvTable& table,
                              const RowTimes& times,
                              const DataShape& shape,
                              int64_t horizon,
                              const std::vector<double>& forecast,
                              const std::vector<double>* spread = nullptr,
                              const std::vector<double>& levels = {},
                              const std::vector<std::vector<double>>& lower = {},
                              const std::vector<std::vector<double>>& upper = {});

// A backtest: the mean squared error at each step ahead, one curve per forecaster (the network,
// the naive forecast, ...), each named.
struct BacktestCurves {
  std::vector<std::pair<std::string, std::vector<double>>> curves;
};

struct PlotData {
  const std::vector<train::EpochRecord>* history;  // null: the outputs panel alone (no training)
  int64_t keptEpoch;
  const train::Dataset& data;
  std::vector<OutputSeries> series;  // the first is coloured by set in a scatter
  const train::Sets& sets;
  std::string title;
  // Set: the forecast panel alone (the history and the forecast over time) in place of the
  // outputs against the targets.
  const ForecastSeries* forecast = nullptr;
  // Set: the backtest's panel alone (the errors per step ahead).
  const BacktestCurves* backtest = nullptr;
};

// The series steps up to which each target gets a dot coloured by its set; a longer first
// sequence is drawn whole as lines, by the smallest and largest value of each pixel column.
inline constexpr int64_t kPlotDottedSteps = 400;

std::string svgPlot(const PlotData& plot);

// Refuses, before any work is done, a plot path whose ending is neither .svg nor .png, or a
// .png when the command was built without cairo. Throws UsageError.
void checkPlotPath(const std::string& path);

// Writes the plot as SVG or PNG by the path's ending, whole or not at all. Throws CommandError.
void writePlot(const std::string& path, const PlotData& plot);

// The drawing surface: coordinates in pixels from the top left.
struct Colour {
  double r, g, b;
};

class Canvas {
 public:
  enum class Anchor { Start, Middle, End };
  virtual ~Canvas() = default;
  virtual void polyline(const std::vector<double>& xs,
                        const std::vector<double>& ys,
                        Colour c,
                        double width,
                        bool dashed) = 0;
  virtual void circle(double x, double y, double radius, Colour c) = 0;
  virtual void rectangle(double x, double y, double width, double height, Colour stroke) = 0;
  // `rotated`: written upwards, turned a quarter counter-clockwise about (x, y).
  virtual void text(double x,
                    double y,
                    const std::string& text,
                    Anchor anchor,
                    double size,
                    Colour c,
                    bool bold,
                    bool rotated) = 0;
};

inline constexpr double kPlotWidth = 960, kPlotHeight = 470;

// Draws the whole plot on `canvas` (kPlotWidth x kPlotHeight).
void drawPlot(Canvas& canvas, const PlotData& plot);

// The PNG of the plot, or false when the command was built without cairo (plot_png.cpp, or
// plot_no_png.cpp without cairo).
bool pngSupported();
bool pngPlot(const PlotData& plot, std::string& png);

}  // namespace netjac::cli
