// The options structure that netjac_evaluate and netjac_simulate share: its defaults, its
// whole-number and true-or-false fields, the closed-loop links of options.feedback and the
// forecast's options.horizon, every failure an Octave error that names the function.

#include <octave/oct-map.h>
#include <octave/oct.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "octave_host.h"
#include "validate/status.h"

namespace netjac_octave {
namespace {

constexpr const char* kFields = "threads, symmetric, memoryBudget, feedback and horizon";

// A field of the options as a whole number in 0 .. 2^63 - 1; false when it is empty (the
// default stays).
bool wholeOption(const char* function,
                 const octave_value& v,
                 const std::string& name,
                 int64_t* out) {
  if (v.isempty()) return false;
  if (!v.isnumeric() || v.iscomplex() || v.numel() != 1)
    raise(function, netjac::kErrOptions, "options.%s must be a real numeric scalar", name.c_str());
  const double x = v.double_value();
  if (!(x >= 0 && x < 9223372036854775808.0) || x != std::floor(x))
    raise(function,
          netjac::kErrOptions,
          "options.%s is %g; a whole number of 0 or more is needed",
          name.c_str(),
          x);
  *out = static_cast<int64_t>(x);
  return true;
}

// options.symmetric: true or false (logical or 0 and 1); empty keeps the default.
void readSymmetric(const char* function, const octave_value& f, bool& symmetric) {
  if (f.isempty()) return;
  if (!(f.isnumeric() || f.islogical()) || f.iscomplex() || f.numel() != 1)
    raise(function, netjac::kErrOptions, "options.symmetric must be true or false");
  const double x = f.double_value();
  if (x != 0 && x != 1)
    raise(function, netjac::kErrOptions, "options.symmetric must be true or false");
  symmetric = x != 0;
}

// The closed-loop links of options.feedback: one row [input, layer] per fed-back input, both
// counted from 1 (the input in input order, the layer of the output), and an optional third
// column: nonzero where the input receives the layer's own values, before the output's
// processing steps (an input that takes the output's steps; netjac_feedback gives the rows).
void readFeedback(const char* function,
                  const octave_value& f,
                  std::vector<netjac::FeedbackLink>& links) {
  if (f.isempty()) return;
  if (!f.isnumeric() || f.iscomplex() || f.ndims() != 2 || f.columns() < 2 || f.columns() > 3)
    raise(function,
          netjac::kErrOptions,
          "options.feedback must be a matrix of two columns, [input, layer] per fed-back input "
          "(counted from 1), or three with [input, layer, layerValues]");
  const Matrix m = f.matrix_value();
  for (octave_idx_type r = 0; r < m.rows(); ++r) {
    int64_t link[2] = {};
    for (int c = 0; c < 2; ++c) {
      const double x = m(r, c);
      if (!(x >= 1 && x < 9223372036854775808.0) || x != std::floor(x))
        raise(function,
              netjac::kErrOptions,
              "options.feedback(%lld, %d) is %g; inputs and layers are counted from 1",
              static_cast<long long>(r + 1),
              c + 1,
              x);
      link[c] = static_cast<int64_t>(x) - 1;
    }
    int64_t layerValues = 0;
    if (m.columns() == 3) {
      const double x = m(r, 2);
      if (x != 0 && x != 1)
        raise(function,
              netjac::kErrOptions,
              "options.feedback(%lld, 3) is %g; it must be 0 (the network output) or 1 (the "
              "layer's own values)",
              static_cast<long long>(r + 1),
              x);
      layerValues = static_cast<int64_t>(x);
    }
    links.push_back({link[0], link[1], layerValues});
  }
}

}  // namespace

netjac::EvalOptions evaluateDefaults() {
  netjac::EvalOptions o;
  o.threads = 0;
  o.symmetric = true;
  o.memoryBudget = 0;
  o.regime = netjac::JjRegime::Single;  // chosen per call
  return o;
}

void readOptions(const octave_value& v,
                 const char* function,
                 netjac::EvalOptions& options,
                 std::vector<netjac::FeedbackLink>& links,
                 int64_t& horizon) {
  if (v.isempty() && !v.isstruct()) return;
  if (!v.isstruct() || v.numel() != 1)
    raise(function,
          netjac::kErrOptions,
          "input 16 (options) must be a scalar structure (fields %s) or []",
          kFields);
  const octave_scalar_map m = v.scalar_map_value();
  const string_vector names = m.fieldnames();
  for (octave_idx_type k = 0; k < names.numel(); ++k) {
    const std::string name = names(k);
    const octave_value f = m.contents(name);
    if (name == "threads")
      wholeOption(function, f, name, &options.threads);
    else if (name == "memoryBudget")
      wholeOption(function, f, name, &options.memoryBudget);
    else if (name == "symmetric")
      readSymmetric(function, f, options.symmetric);
    else if (name == "feedback")
      readFeedback(function, f, links);
    else if (name == "horizon")
      wholeOption(function, f, name, &horizon);
    else
      raise(function,
            netjac::kErrOptions,
            "options has an unknown field \"%s\"; the fields are %s",
            name.c_str(),
            kFields);
  }
}

}  // namespace netjac_octave
