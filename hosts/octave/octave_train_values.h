// What the trainer's oct functions (octave_train.cpp, octave_predict.cpp) share: the id of a
// bad option, the hint for data passed transposed, and the members of a params matrix.
#pragma once

#include <octave/oct.h>

#include <cstdint>
#include <vector>

namespace netjac_octave {

inline constexpr const char* kErrOptions = "netjac:options";

// "; it looks transposed ..." for data of samples x rows where rows x samples are needed: an
// array whose columns are the `rows` the network needs and whose rows are not.
inline const char* transposedHint(const Matrix& a, int64_t rows) {
  return a.columns() == rows && a.rows() != rows
             ? "; it looks transposed (samples x rows): pass its transpose, x'"
             : "";
}

// The members' parameter vectors of a params matrix (numParams x K).
inline std::vector<std::vector<double>> membersOf(const Matrix& params) {
  std::vector<std::vector<double>> members;
  for (octave_idx_type k = 0; k < params.columns(); ++k)
    members.emplace_back(params.data() + k * params.rows(),
                         params.data() + (k + 1) * params.rows());
  return members;
}

}  // namespace netjac_octave
