// The options structures of netjac_evaluate and netjac_simulate: their defaults, whole-number
// fields and the closed-loop links of options.feedback, every failure an Octave error.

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

[[noreturn]] void optionsError(const char* format, const std::string& name) {
  error_with_id(netjac::kErrOptions, format, name.c_str());
}

// A field of the options as a whole number in 0 .. 2^63 - 1; false when it is empty (the
// default stays).
bool wholeOption(const octave_value& v, const std::string& name, int64_t* out) {
  if (v.isempty()) return false;
  if (!v.isnumeric() || v.iscomplex() || v.numel() != 1)
    optionsError("options.%s must be a real numeric scalar", name);
  const double x = v.double_value();
  if (!(x >= 0 && x < 9223372036854775808.0) || x != std::floor(x))
    error_with_id(netjac::kErrOptions,
                  "options.%s is %g; a whole number of 0 or more is needed",
                  name.c_str(),
                  x);
  *out = static_cast<int64_t>(x);
  return true;
}

// The closed-loop links of netjac_simulate's options.feedback: one row [input, layer] per
// fed-back input, both counted from 1 (the input in input order, the layer of the output).
void readFeedback(const octave_value& f, std::vector<netjac::FeedbackLink>& links) {
  if (f.isempty()) return;
  if (!f.isnumeric() || f.iscomplex() || f.ndims() != 2 || f.columns() != 2)
    error_with_id(netjac::kErrOptions,
                  "options.feedback must be a matrix of two columns, [input, layer] per "
                  "fed-back input (counted from 1)");
  const Matrix m = f.matrix_value();
  for (octave_idx_type r = 0; r < m.rows(); ++r) {
    int64_t link[2] = {};
    for (int c = 0; c < 2; ++c) {
      const double x = m(r, c);
      if (!(x >= 1 && x < 9223372036854775808.0) || x != std::floor(x))
        error_with_id(netjac::kErrOptions,
                      "options.feedback(%lld, %d) is %g; inputs and layers are counted from 1",
                      static_cast<long long>(r + 1),
                      c + 1,
                      x);
      link[c] = static_cast<int64_t>(x) - 1;
    }
    links.push_back({link[0], link[1]});
  }
}

}  // namespace

// netjac_evaluate's defaults: threads from the work, the symmetric product, the caller's
// workspace.
netjac::EvalOptions evaluateDefaults() {
  netjac::EvalOptions o;
  o.threads = 0;
  o.symmetric = true;
  o.memoryBudget = 0;
  o.regime = netjac::JjRegime::Single;  // chosen per call
  return o;
}

// Reads the options structure; every failure is an Octave error (nothing is held yet).
// An empty value ([]) keeps every default. `links` null: netjac_evaluate's options (threads,
// symmetric, memoryBudget); otherwise netjac_simulate's (threads, memoryBudget, feedback).
void readOptions(const octave_value& v,
                 netjac::EvalOptions& options,
                 std::vector<netjac::FeedbackLink>* links) {
  const char* fields = links == nullptr ? "threads, symmetric and memoryBudget"
                                        : "threads, memoryBudget and feedback";
  if (v.isempty() && !v.isstruct()) return;
  if (!v.isstruct() || v.numel() != 1)
    error_with_id(netjac::kErrOptions,
                  "input 16 (options) must be a scalar structure (fields %s) or []",
                  fields);
  const octave_scalar_map m = v.scalar_map_value();
  const string_vector names = m.fieldnames();
  for (octave_idx_type k = 0; k < names.numel(); ++k) {
    const std::string name = names(k);
    const octave_value f = m.contents(name);
    if (name == "threads") {
      wholeOption(f, name, &options.threads);
    } else if (name == "memoryBudget") {
      wholeOption(f, name, &options.memoryBudget);
    } else if (name == "symmetric" && links == nullptr) {
      if (f.isempty()) continue;
      if (!(f.isnumeric() || f.islogical()) || f.iscomplex() || f.numel() != 1)
        optionsError("options.%s must be true or false", name);
      const double x = f.double_value();
      if (x != 0 && x != 1) optionsError("options.%s must be true or false", name);
      options.symmetric = x != 0;
    } else if (name == "feedback" && links != nullptr) {
      readFeedback(f, *links);
    } else {
      error_with_id(netjac::kErrOptions,
                    "options has an unknown field \"%s\"; the fields are %s",
                    name.c_str(),
                    fields);
    }
  }
}

}  // namespace netjac_octave
