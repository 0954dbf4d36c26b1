// Net input of a layer: its bias and weighted inputs added (Sum, kind exactly 1) or multiplied
// element by element (Product, every other kind), and the derivative with respect to one term.
#pragma once

#include <cstdint>

#include "description/description.h"

namespace netjac {

inline constexpr int64_t kSumNetInput = 1;

// netInput <- weighted + netInput (Sum) or weighted * netInput (Product), in place.
void netInputCombine(double* netInput,
                     int64_t kind,
                     const double* weighted,
                     int64_t neuronCount,
                     int64_t sampleCount);

// Derivative with respect to one term of layer `layer`'s net input: the bias (excludeBias),
// the input weight from input `excludedInput`, or the layer weight from `excludedLayer`.
// Sum returns dNetInput itself and leaves dst alone; Product fills dst with dNetInput times
// every other term and returns dst.
const double* netInputDerivative(double* dst,
                                 const double* dNetInput,
                                 const double* weightedBuf,
                                 int64_t layer,
                                 int64_t sampleCount,
                                 bool excludeBias,
                                 int64_t excludedInput,
                                 int64_t excludedLayer,
                                 const Description& d,
                                 const double* params);

}  // namespace netjac
