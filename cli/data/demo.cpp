// The demo data: sequences of a random input through a nonlinear system with delays.
#include "data/demo.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "data/dataset.h"

namespace netjac::cli {

namespace {

constexpr int64_t kSequences = 12;
constexpr int64_t kRows = 62;  // two history rows and 60 time steps per sequence

// The time-delay network: the input at delays 0, 1 and 2, eight hyperbolic tangent neurons
// and a linear output.
constexpr const char* kTimeDelayNetwork = R"({
  "inputs": [{"name": "u", "size": 1, "range": [-1, 1]}],
  "layers": [
    {"name": "hidden", "size": 8, "transfer": "HyperbolicTangent"},
    {"name": "out", "size": 1, "transfer": "Linear"}
  ],
  "weights": [
    {"from": "u", "to": "hidden", "kind": "DotProduct", "delays": [0, 1, 2]},
    {"from": "hidden", "to": "out", "kind": "DotProduct"}
  ],
  "outputs": [{"layer": "out"}]
})";

// The NARX network: the exogenous input and the fed-back output, each at delays 1 and 2.
constexpr const char* kNarxNetwork = R"({
  "inputs": [
    {"name": "u", "size": 1, "range": [-1, 1]},
    {"name": "y", "size": 1}
  ],
  "layers": [
    {"name": "hidden", "size": 8, "transfer": "HyperbolicTangent"},
    {"name": "out", "size": 1, "transfer": "Linear"}
  ],
  "weights": [
    {"from": "u", "to": "hidden", "kind": "DotProduct", "delays": [1, 2]},
    {"from": "y", "to": "hidden", "kind": "DotProduct", "delays": [1, 2]},
    {"from": "hidden", "to": "out", "kind": "DotProduct"}
  ],
  "outputs": [{"layer": "out"}]
})";

std::string number(double v) {
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

}  // namespace

DemoProblem demoProblem(bool narx, uint64_t seed) {
  DemoProblem p;
  p.definition = narx ? kNarxNetwork : kTimeDelayNetwork;
  // Strings built whole: assigning a short literal trips a false GCC 12 -Wrestrict warning.
  p.feedback = std::string(narx ? 1 : 0, 'y');
  p.title = narx ? "y(t) = 0.5 y(t-1) - 0.2 y(t-2) + 0.6 tanh(2 u(t-1)) + 0.2 y(t-1) u(t-2)"
                 : "y(t) = 0.7 sin(2 u(t-1)) + 0.4 u(t-2)^2 - 0.3 u(t) u(t-1)";
  CsvTable& t = p.table;
  t.header = {"u", "y"};
  t.columns = 2;
  train::Random random(seed);
  for (int64_t s = 0; s < kSequences; ++s) {
    t.blockStarts.push_back(t.rows);
    double u[kRows], y[kRows];
    for (int64_t k = 0; k < kRows; ++k) {
      u[k] = random.uniform(-1.0, 1.0);
      const double u1 = k >= 1 ? u[k - 1] : 0.0, u2 = k >= 2 ? u[k - 2] : 0.0;
      if (narx) {
        const double y1 = k >= 1 ? y[k - 1] : 0.0, y2 = k >= 2 ? y[k - 2] : 0.0;
        y[k] = 0.5 * y1 - 0.2 * y2 + 0.6 * std::tanh(2.0 * u1) + 0.2 * y1 * u2;
      } else {
        y[k] = 0.7 * std::sin(2.0 * u1) + 0.4 * u2 * u2 - 0.3 * u[k] * u1;
      }
      t.values.push_back(u[k]);
      t.values.push_back(y[k]);
      t.lineOfRow.push_back(t.rows + s + 2);  // as in the CSV that tableCsv writes
      ++t.rows;
    }
  }
  return p;
}

std::string tableCsv(const CsvTable& table) {
  std::ostringstream out;
  for (size_t c = 0; c < table.header.size(); ++c) out << (c ? "," : "") << table.header[c];
  if (!table.header.empty()) out << "\n";
  size_t block = 0;
  for (int64_t r = 0; r < table.rows; ++r) {
    if (block < table.blockStarts.size() && table.blockStarts[block] == r) {
      if (r > 0) out << "\n";
      ++block;
    }
    for (int64_t c = 0; c < table.columns; ++c)
      out << (c ? "," : "") << number(table.values[static_cast<size_t>(r * table.columns + c)]);
    out << "\n";
  }
  return out.str();
}

}  // namespace netjac::cli
