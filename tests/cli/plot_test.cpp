// The plot read back from its SVG: labels of the log axis sit at the ticks of their own values,
// legends stay inside the picture and name only the sets with points, a long series is drawn
// whole, and a forecast follows its history at the file's own times.
#include "report/plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace netjac::cli {
namespace {

struct Text {
  double x, y;
  std::string anchor, text;
};

// The value of attribute `name` in the element that starts at `at`.
std::string attribute(const std::string& svg, size_t at, const std::string& name) {
  const size_t from = svg.find(" " + name + "='", at) + name.size() + 3;
  return svg.substr(from, svg.find('\'', from) - from);
}

// The text elements, read by hand (std::regex recurses once per character of the input).
std::vector<Text> textsOf(const std::string& svg) {
  std::vector<Text> texts;
  for (size_t at = svg.find("<text "); at != std::string::npos; at = svg.find("<text ", at + 1)) {
    const size_t open = svg.find('>', at) + 1;
    texts.push_back({std::stod(attribute(svg, at, "x")),
                     std::stod(attribute(svg, at, "y")),
                     attribute(svg, at, "text-anchor"),
                     svg.substr(open, svg.find("</text>", open) - open)});
  }
  return texts;
}

// The points of every polyline of one colour.
std::vector<std::vector<std::pair<double, double>>> linesOf(const std::string& svg,
                                                            const std::string& colour) {
  std::vector<std::vector<std::pair<double, double>>> lines;
  const std::string start = "<polyline fill='none' stroke='" + colour + "'";
  for (size_t at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1)) {
    const size_t from = svg.find("points='", at) + 8, to = svg.find('\'', from);
    std::istringstream points(svg.substr(from, to - from));
    lines.emplace_back();
    double x = 0, y = 0;
    char comma = 0;
    while (points >> x >> comma >> y) lines.back().emplace_back(x, y);
  }
  return lines;
}

struct Fixture {
  train::Dataset data;
  train::Sets sets{{"train", "validation", "test"}, {}};
  std::vector<double> outputs, closed;
  std::vector<train::EpochRecord> history;

  // `steps` time steps of one sequence (series) or `steps` samples (static).
  Fixture(int64_t steps, bool series) {
    data.outputRows = 1;
    data.numSamples = series ? 1 : steps;
    data.numTimeSteps = series ? steps : 1;
    if (series) data.sequenceLengths = {steps};
    for (int64_t k = 0; k < steps; ++k) {
      data.targets.push_back(std::sin(0.01 * static_cast<double>(k)));
      outputs.push_back(0.9 * data.targets.back());
      closed.push_back(0.8 * data.targets.back());
      sets.ofColumn.push_back(k % 3);
    }
  }
  void mse(const std::vector<double>& train, double validation, double test) {
    for (size_t e = 0; e < train.size(); ++e) {
      train::EpochRecord r;
      r.epoch = static_cast<int64_t>(e);
      r.mse[0] = train[e];
      r.mse[1] = validation;
      r.mse[2] = test;
      history.push_back(r);
    }
  }
  std::string svg(bool closedLoop = false) {
    std::vector<OutputSeries> series{{"output", &outputs}};
    if (closedLoop) series = {{"open loop", &outputs}, {"closed loop", &closed}};
    return svgPlot(PlotData{history.empty() ? nullptr : &history,
                            static_cast<int64_t>(history.size()) - 1,
                            data,
                            series,
                            sets,
                            "a plot"});
  }
};

TEST(Plot, LogAxisLabelsSitAtTheTicksOfTheirValues) {
  for (const std::vector<double>& train : {std::vector<double>{25.1, 9.0, 3.2, 1.3},
                                           std::vector<double>{100.0, 1.0, 1e-3, 1e-5},
                                           std::vector<double>{2.1, 1.9, 1.7}}) {
    Fixture f(30, false);
    f.mse(train, std::nan(""), std::nan(""));
    // The learning curves' y labels: right-aligned at 6 pixels left of the box (x 80).
    std::vector<std::pair<double, double>> labels;  // (log10 value, y)
    for (const Text& t : textsOf(f.svg()))
      if (t.anchor == "end" && t.x == 74) labels.emplace_back(std::log10(std::stod(t.text)), t.y);
    ASSERT_GE(labels.size(), 2u) << train[0];
    // On a log axis y is linear in log10 of the labelled value.
    const double slope =
        (labels[1].second - labels[0].second) / (labels[1].first - labels[0].first);
    for (const auto& [at, y] : labels)
      EXPECT_NEAR(y, labels[0].second + slope * (at - labels[0].first), 0.05)
          << "label 10^" << at << " for MSE from " << train[0];
  }
}

TEST(Plot, LegendsStayInsideAndNameOnlyTheSetsWithPoints) {
  Fixture f(300, true);
  f.mse({1.0, 0.5}, 0.7, 0.6);
  const std::string svg = f.svg(true);
  for (const Text& t : textsOf(svg)) {
    // About 7 pixels a character at the legend's size, as the layout assumes.
    const double right = t.anchor == "start" ? t.x + 7.0 * static_cast<double>(t.text.size()) : t.x;
    EXPECT_LE(right, kPlotWidth) << t.text;
    EXPECT_LE(t.y, kPlotHeight) << t.text;
  }
  EXPECT_NE(svg.find(">closed loop</text>"), std::string::npos);

  Fixture train(30, false);
  for (int64_t& s : train.sets.ofColumn) s = 0;  // a split with training alone
  train.mse({1.0, 0.5}, std::nan(""), std::nan(""));
  const std::string only = train.svg();
  EXPECT_NE(only.find(">train</text>"), std::string::npos);
  EXPECT_EQ(only.find(">validation</text>"), std::string::npos);
  EXPECT_EQ(only.find(">test</text>"), std::string::npos);
}

TEST(Plot, ALongSeriesIsDrawnWhole) {
  Fixture f(5000, true);
  f.data.targets[3777] = 3.0;  // one spike, which drawing in fewer points must keep
  f.mse({1.0, 0.5}, 0.7, 0.6);
  const std::string svg = f.svg();
  EXPECT_NE(svg.find("(5000 time steps)"), std::string::npos);
  const auto targets = linesOf(svg, "#999999");  // the grey target line
  ASSERT_FALSE(targets.empty());
  const auto& line = targets.back();
  // From the first step at the box's left edge (570) to the last at its right (930), and up to
  // the spike at the top (64).
  EXPECT_NEAR(line.front().first, 570, 0.01);
  EXPECT_NEAR(line.back().first, 930, 0.01);
  double top = 1e9;
  for (const auto& [x, y] : line) top = std::min(top, y);
  EXPECT_NEAR(top, 64, 0.01);
  EXPECT_LT(line.size(), 4 * 360 + 4u);
}

// Two sequences of an outside input and two targets; in sequence 1 the history ends at the last
// row whose targets are all known (a row with one unknown target before it stays in), and two
// rows with inputs alone follow. The file's times are uneven.
struct ForecastFixture {
  CsvTable table;
  RowTimes times{
      "year", {1, 2, 4, 7, 9, 100, 101, 102}, TimeKind::Number, {1, 2, 4, 7, 9, 100, 101, 102}};
  DataShape shape;
  ForecastFixture() {
    shape.inputNames = {"u", "y"};
    shape.inputSizes = {1, 2};
    shape.feedbackInput = 1;
    shape.outputRows = 2;
    shape.delayStates = 1;
    const double n = std::nan("");
    table.columns = 3;  // u, then the two targets
    table.values = {0.1, 5, 50, 0.2, n, 51, 0.3, 6,  52, 0.4, n, n, 0.5, n, n,  // sequence 1
                    0.6, 8, 80, 0.7, 9, 90, 0.8, 10, 100};                      // sequence 2
    table.rows = 8;
    table.blockStarts = {0, 5};
  }
  // Forecast value of step h, sequence s, output row k: 1000 h + 100 s + k.
  static std::vector<double> forecast(int64_t horizon) {
    std::vector<double> y;
    for (int h = 0; h < horizon; ++h)
      for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 2; ++k) y.push_back(1000.0 * h + 100.0 * s + k);
    return y;
  }
};

TEST(Plot, AForecastFollowsItsHistoryAtTheFilesTimes) {
  ForecastFixture f;
  const ForecastSeries s =
      forecastSeries(f.table, f.times, f.shape, 4, ForecastFixture::forecast(4));
  EXPECT_EQ(s.timeName, "year");
  EXPECT_EQ(s.historyTime, (std::vector<double>{1, 2, 4}));
  ASSERT_EQ(s.history.size(), 3u);
  EXPECT_EQ(s.history[0], 5);
  EXPECT_TRUE(std::isnan(s.history[1]));
  EXPECT_EQ(s.history[2], 6);
  // The rows after the history give their times; past the sequence's last row the times go on
  // by its last step (9 - 7), not into the next sequence's.
  EXPECT_EQ(s.forecastTime, (std::vector<double>{7, 9, 11, 13}));
  EXPECT_EQ(s.forecast, (std::vector<double>{0, 1000, 2000, 3000}));  // sequence 1, output 1
}

TEST(Plot, TheForecastPanelDrawsTheHistoryThenTheForecast) {
  ForecastFixture f;
  const ForecastSeries s =
      forecastSeries(f.table, f.times, f.shape, 4, ForecastFixture::forecast(4));
  train::Dataset data;
  train::Sets sets;
  PlotData plot{nullptr, 0, data, {}, sets, "a forecast"};
  plot.forecast = &s;
  const std::string svg = svgPlot(plot);
  // The box runs from x 90 to 910 over the times 1 to 13.
  auto at = [](double time) { return 90 + (time - 1) / 12 * 820; };
  const auto history = linesOf(svg, "#999999");
  const auto forecast = linesOf(svg, "#bf1a73");
  ASSERT_FALSE(history.empty());
  ASSERT_EQ(forecast.size(), 1u);
  // The history's known points (the unknown one is left out), then the forecast on from the
  // history's last point.
  const auto& h = history.front();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_NEAR(h[0].first, at(1), 0.01);
  EXPECT_NEAR(h[1].first, at(4), 0.01);
  const std::vector<double> times = {4, 7, 9, 11, 13};
  ASSERT_EQ(forecast[0].size(), times.size());
  for (size_t k = 0; k < times.size(); ++k)
    EXPECT_NEAR(forecast[0][k].first, at(times[k]), 0.01) << k;
  EXPECT_NE(svg.find(">year</text>"), std::string::npos);
  EXPECT_NE(svg.find(">history</text>"), std::string::npos);
  EXPECT_NE(svg.find(">forecast</text>"), std::string::npos);
  EXPECT_TRUE(linesOf(svg, "#de8cb8").empty());  // one network: no spread
}

// An ensemble's spread: one dashed line a spread above the forecast, one below, at the
// forecast's times.
TEST(Plot, AnEnsemblesSpreadLiesAboutItsForecast) {
  ForecastFixture f;
  std::vector<double> spread = ForecastFixture::forecast(4);
  for (double& v : spread) v = 100 + 0.1 * v;  // 100, 200, 300, 400 for sequence 1, output 1
  const ForecastSeries s =
      forecastSeries(f.table, f.times, f.shape, 4, ForecastFixture::forecast(4), &spread);
  EXPECT_EQ(s.spread, (std::vector<double>{100, 200, 300, 400}));
  train::Dataset data;
  train::Sets sets;
  PlotData plot{nullptr, 0, data, {}, sets, "a forecast"};
  plot.forecast = &s;
  const std::string svg = svgPlot(plot);
  const auto forecast = linesOf(svg, "#bf1a73");
  const auto band = linesOf(svg, "#de8cb8");
  ASSERT_EQ(forecast.size(), 1u);
  ASSERT_EQ(band.size(), 2u);
  // The box runs from y 364 (the lowest value, -100) up to 64 (the highest, 3400).
  auto at = [](double value) { return 364 - (value + 100) / 3500 * 300; };
  for (size_t k = 0; k < 4; ++k) {
    ASSERT_EQ(band[0].size(), 4u);
    EXPECT_NEAR(band[0][k].first, forecast[0][k + 1].first, 0.01) << k;
    EXPECT_NEAR(band[0][k].second, at(s.forecast[k] + s.spread[k]), 0.01) << k;
    EXPECT_NEAR(band[1][k].second, at(s.forecast[k] - s.spread[k]), 0.01) << k;
  }
  EXPECT_NE(svg.find(">members&apos; spread</text>"), std::string::npos);
}

}  // namespace
}  // namespace netjac::cli
