// Weight functions: how a weight's values combine with one input vector per sample, and the
// derivatives with respect to the weights and to the inputs. The dot product runs as one
// matrix product for the whole block; every other kind is a kernel over one sample column.
// A kind outside 1..9 leaves the destination untouched.
#pragma once

#include <cstdint>

#include "numeric/checked.h"

namespace netjac {

enum WeightKind : int64_t {
  Convolution = 1,
  DotProduct = 2,
  NegativeEuclideanDistance = 3,
  NormalizedDotProduct = 4,
  ScalarScale = 5,
  ChebyshevDistance = 6,
  EuclideanDistance = 7,
  Zero = 8,
  ManhattanDistance = 9,
  kNumWeightKinds = ManhattanDistance,  // the count: codes run 1..count
};

// The sizes of a weight of `kind` with S neurons and R inputs: the one statement of what each
// kind's kernels read and write, used by the engine, the entry's checks, the builder and the
// test encoder alike. Counts are overflow-checked; an unknown kind reads and writes nothing.

// How the weight's values lie in params: a rows x columns column-major matrix (S x R for the
// matrix kinds, K = R - S + 1 taps for Convolution, one gain for ScalarScale, none for Zero).
struct WeightValueShape {
  Checked rows;
  Checked columns;
};
WeightValueShape weightValueShape(int64_t kind, int64_t S, int64_t R);

// Values of params that the kernels read: the shape's rows x columns, none without neurons.
Checked weightValueCount(int64_t kind, int64_t S, int64_t R);

// Rows of the Jacobian block that the derivative with respect to the weights writes per
// sample column, from the weight's jacobianRow on (Zero clears S x R rows).
Checked weightJacobianRows(int64_t kind, int64_t S, int64_t R);

// Null when the kind's kernels work with S neurons and R inputs, else the rule they need.
const char* weightSizeRule(int64_t kind, int64_t S, int64_t R);

// out (S x Q, contiguous) = weighted inputs of the input columns (column i at inputStride * i).
void weightForward(double* out,
                   int64_t kind,
                   const double* weights,
                   const double* inputs,
                   int64_t neuronCount,
                   int64_t inputCount,
                   int64_t sampleCount,
                   int64_t inputStride);

// Adds, per sample i, the derivatives with respect to the weight values into the block at
// out + outStride * i (the `Zero` kind overwrites its block with zeros instead).
void weightDerivativeWeights(double* out,
                             int64_t kind,
                             const double* dWeighted,
                             int64_t neuronCount,
                             int64_t inputCount,
                             int64_t inputStride,
                             int64_t outStride,
                             int64_t sampleCount,
                             const double* weights,
                             const double* inputs,
                             const double* weighted);

// out (R x Q) = derivatives with respect to the inputs (R x Q, contiguous). Returns false only
// when the scratch matrix of the Chebyshev distance cannot be allocated; the call must then
// stop with an out-of-memory failure.
bool weightDerivativeInputs(double* out,
                            int64_t kind,
                            const double* dWeighted,
                            int64_t neuronCount,
                            int64_t inputCount,
                            int64_t sampleCount,
                            const double* weights,
                            const double* inputs,
                            const double* weighted);

}  // namespace netjac
