// What a built network offers besides its blocks: seeded, scale-aware initial parameters, the
// workspace size for a block size, the largest block size for a memory budget, and the
// definition with fitted steps written out.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "description/description.h"
#include "entry/sizes.h"
#include "netjac/builder.hpp"
#include "numeric/counted.h"
#include "transfer/transfer.h"
#include "weight/weight.h"

namespace netjac::builder {
namespace {

// Draws starting parameters for a built network, answers block and workspace questions from its
// hints, and carries data through the inputs' processing steps. initialParams goes layer by layer
// over the parameter blocks: it sums the fan-in, draws weights scaled to the range of what they
// read, then sets the bias from totals those weights left behind, so a layer's weight blocks have
// to precede its bias block in params. Given values are laid over the draws at the end.
// feedbackValues compares an input's step chain with an output's to tell which form of the output
// can be fed back.
size_t at(int64_t i) { return static_cast<size_t>(i); }

// splitmix64: fully specified, so a seed gives the same parameters on every platform.
struct Random {
  // The whole state of the generator, so the number and order of draws decide which parameter gets
  // which value.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // The top 53 bits, as many as a double holds exactly, times 2^-52 lie in [0, 2): 0 gives -1,
  // 2^52 gives 0, and the largest, 2^53 - 1, gives 1 - 2^-52.
  double symmetric() {  // uniform in [-1, 1)
    return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0;
  }
};

// Value range assumed for a layer's outputs: where the transfer function lives, [-1, 1] for
// the unbounded ones.
void transferRange(int64_t kind, double& low, double& high) {
  // RectifiedLinear has no upper bound but no negative outputs either, so it is treated as [0, 1];
  // a kind not listed falls to [-1, 1].
  switch (kind) {
    case OneHotMax:
    case UnitStep:
    case Logistic:
    case Gaussian:
    case NormalizedGaussian:
    case ClippedLinear:
    case Softmax:
    case TriangularPulse:
    case RectifiedLinear:
      low = 0.0, high = 1.0;
      return;
    default:
      low = -1.0, high = 1.0;
  }
}

// For these kinds a weight is a point compared with the input, so initialParams draws it inside
// the input's range and leaves it out of the fan-in.
bool isDistance(int64_t kind) {
  return kind == NegativeEuclideanDistance || kind == ChebyshevDistance ||
         kind == EuclideanDistance || kind == ManhattanDistance;
}

// Does not test for empty hints; both callers do that first.
Description describe(const Network& n) {
  Description d;
  locateSections(n.longHints.data(), n.doubleHints.data(), d);
  return d;
}

}  // namespace

// A parameter that belongs to no block stays 0 unless givenParams has a value for it.
std::vector<double> Network::initialParams(uint64_t seed) const {
  Random rng{seed};
  std::vector<double> p(at(numParams), 0.0);
  const int64_t numLayers = static_cast<int64_t>(layerNames.size());
  auto layerIndex = [&](const std::string& name) {
    return static_cast<int64_t>(std::find(layerNames.begin(), layerNames.end(), name) -
                                layerNames.begin());
  };
  // Centres and half-widths of the elements of one weight's input vector.
  auto sourceRanges =
      [&](const ParamBlock& b, std::vector<double>& mid, std::vector<double>& half) {
        mid.clear(), half.clear();
        auto in = std::find(inputNames.begin(), inputNames.end(), b.from);
        if (b.role == "inputWeight") {
          const size_t i = static_cast<size_t>(in - inputNames.begin());
          const int64_t rows = inputSizes[i];
          // An input read at several delays fills the weight's columns once per delay: 3 rows and
          // 6 columns give 2 repetitions. The columns of Convolution and ScalarScale do not count
          // inputs, so they take the rows once.
          const int64_t reps = rows > 0
                                   ? (b.weightKind == Convolution || b.weightKind == ScalarScale
                                          ? 1
                                          : std::max<int64_t>(1, b.columns / rows))
                                   : 0;
          for (int64_t r = 0; r < reps; ++r)
            for (int64_t k = 0; k < rows; ++k) {
              mid.push_back((inputLow[i][at(k)] + inputHigh[i][at(k)]) / 2.0);
              half.push_back((inputHigh[i][at(k)] - inputLow[i][at(k)]) / 2.0);
            }
        } else {
          // A layer source has one range for all its elements, set by its transfer function:
          // Logistic gives centre 0.5 and half-width 0.5.
          const int64_t j = layerIndex(b.from);
          double lo = 0, hi = 0;
          transferRange(layerTransferKinds[at(j)], lo, hi);
          mid.assign(at(layerSizes[at(j)]), (lo + hi) / 2.0);
          half.assign(at(layerSizes[at(j)]), (hi - lo) / 2.0);
        }
      };
  for (int64_t l = 0; l < numLayers; ++l) {
    const std::string& name = layerNames[at(l)];
    const int64_t s = layerSizes[at(l)];
    // The fan-in has to be complete before the first weight is drawn, since it covers all weights
    // into the layer together. distanceSquares is filled later, while the weights are drawn.
    double fanIn = 0.0, distanceSquares = 0.0;
    bool anyDistance = false;
    for (const ParamBlock& b : params) {
      if (b.to != name || b.role == "bias") continue;
      if (isDistance(b.weightKind))
        anyDistance = true;
      else if (b.weightKind == DotProduct || b.weightKind == NormalizedDotProduct)
        fanIn += static_cast<double>(b.columns);
      else if (b.weightKind == Convolution)
        fanIn += static_cast<double>(b.rows);
      else if (b.weightKind == ScalarScale)
        fanIn += 1.0;
    }
    // A uniform draw on [-1, 1) has variance 1/3, so with this factor each weight times its
    // half-width has variance 1 / fanIn, and the sum over the whole fan-in has variance 1. A
    // fan-in of 12 gives 0.5.
    const double scale = std::sqrt(3.0 / std::max(1.0, fanIn));
    std::vector<double> centring(at(s), 0.0);  // sum of w * mid per neuron of the dot products
    for (const ParamBlock& b : params) {
      if (b.to != name) continue;
      double* w = p.data() + b.offset;
      if (b.role == "bias") {
        // Kind 1 is the sum. Under a product the bias multiplies: 1 leaves the weighted inputs
        // alone, while distances are scaled by their reach; half-widths 3 and 4 give sqrt(25) = 5
        // and a bias of 0.8326 / 5 = 0.1665.
        const bool product = layerNetInputKinds[at(l)] != 1;
        for (int64_t j = 0; j < b.count; ++j) {
          // Drawn even where the branch does not use it, so the later draws do not depend on the
          // net input kind.
          const double u = rng.symmetric();
          if (product && anyDistance)
            // exp(-(0.8326 d / width)^2) = 1/2 at a distance of half the range.
            w[j] = 0.8326 / std::max(std::sqrt(distanceSquares), 1e-12);
          else if (product)
            w[j] = 1.0;
          else
            w[j] = u - centring[at(j)];
        }
        continue;
      }
      std::vector<double> mid, half;
      sourceRanges(b, mid, half);
      // The mean half-width serves the kinds whose weights are not tied to one input element each,
      // such as the taps of a convolution.
      double meanHalf = 0.0;
      for (double h : half) meanHalf += h / static_cast<double>(std::max<size_t>(1, half.size()));
      for (int64_t c = 0; c < b.columns; ++c)
        for (int64_t r = 0; r < b.rows; ++r) {
          const double u = rng.symmetric();
          // A column beyond the known ranges falls back to the first element; empty ranges are
          // caught where k is used.
          const size_t k = at(c) < mid.size() ? at(c) : 0;
          double& v = w[c * b.rows + r];
          if (isDistance(b.weightKind)) {
            v = mid.empty() ? u : mid[k] + u * half[k];
          } else if (b.weightKind == DotProduct || b.weightKind == NormalizedDotProduct) {
            // The wider the input, the smaller the weight: scale 0.5 and half-width 5 give u *
            // 0.1. The floor keeps an element with no width from dividing by zero.
            v = u * scale / std::max(half.empty() ? 1.0 : half[k], 1e-12);
            // Collects what the weights yield with every input at its centre. A sum bias subtracts
            // it, so the net input there is just the bias draw, in [-1, 1).
            if (b.weightKind == DotProduct && !mid.empty()) centring[at(r)] += v * mid[k];
          } else {
            v = u * scale / std::max(meanHalf, 1e-12);
          }
        }
      // The root of this sum is the distance from the centre of the input box to a corner.
      if (isDistance(b.weightKind))
        for (double h : half) distanceSquares += h * h;
    }
  }
  // NaN marks a parameter without a given value. Replacing after all draws means that giving one
  // value changes no other.
  for (int64_t k = 0; k < numParams; ++k)
    if (!std::isnan(givenParams[at(k)])) p[at(k)] = givenParams[at(k)];
  return p;
}

int64_t Network::workspaceSize(int64_t blockSize) const {
  // -1 reports a negative block size or a network without hints; describe needs the hints.
  if (blockSize < 0 || longHints.empty()) return -1;
  return workspaceDoubles(describe(*this), blockSize);
}

int64_t Network::largestBlockSize(int64_t budget, int64_t limit) const {
  if (limit < 1 || longHints.empty()) return 0;
  return largestBlockWithin(describe(*this), budget, limit);
}

std::string Network::explicitDefinition() const {
  // Only reformats the stored text, with an indent of two; nothing is fitted or derived here.
  return nlohmann::json::parse(definitionJson).dump(2);
}

Matrix Network::processInputs(const Matrix& data) const {
  if (data.rows != dataInputRows ||
      static_cast<int64_t>(data.values.size()) != data.rows * data.columns)
    throw DefinitionError("inputs: the data has " + counted(data.rows, "row") +
                          ", the network's inputs take " + std::to_string(dataInputRows));
  Matrix out{inputRows, data.columns, std::vector<double>(at(inputRows * data.columns))};
  // Two offsets, because steps can change the row count: an input with 3 data rows and 2 processed
  // rows advances from by 3 and to by 2.
  int64_t from = 0, to = 0;
  for (size_t i = 0; i < inputSteps.size(); ++i) {
    Matrix rows{dataInputSizes[i], data.columns, {}};
    rows.values.resize(at(rows.rows * rows.columns));
    for (int64_t c = 0; c < data.columns; ++c)
      for (int64_t r = 0; r < rows.rows; ++r) rows.at(r, c) = data.at(from + r, c);
    // The chain runs from the data side inwards and has to end with inputSizes[i] rows, the space
    // reserved for it in out.
    for (const ProcessStep& st : inputSteps[i]) rows = applyForward(st, rows);
    for (int64_t c = 0; c < data.columns; ++c)
      for (int64_t r = 0; r < rows.rows; ++r) out.at(to + r, c) = rows.at(r, c);
    from += dataInputSizes[i], to += inputSizes[i];
  }
  return out;
}

namespace {

// An exact comparison without tolerance: chains match when one is a copy of the other or every
// number came out equal.
bool sameSteps(const std::vector<ProcessStep>& a, const std::vector<ProcessStep>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].kind != b[k].kind || a[k].outerRows != b[k].outerRows ||
        a[k].innerRows != b[k].innerRows || a[k].ints != b[k].ints || a[k].real != b[k].real)
      return false;
  return true;
}

}  // namespace

FeedbackValues Network::feedbackValues(int64_t input, int64_t output) const {
  if (input < 0 || input >= static_cast<int64_t>(inputNames.size()) || output < 0 ||
      output >= static_cast<int64_t>(outputs.size()))
    throw DefinitionError("feedback: no such input or output");
  const std::vector<ProcessStep>& in = inputSteps[at(input)];
  const OutputInfo& o = outputs[at(output)];
  // Tested first, because sameSteps also holds for two empty chains. Without steps, the network's
  // output already is what the input takes.
  if (in.empty() && o.steps.empty()) return FeedbackValues::NetworkOutput;
  // With equal chains the layer's own values are already in the processed form that the input's
  // steps would produce.
  if (sameSteps(in, o.steps)) return FeedbackValues::LayerOutput;
  throw DefinitionError("inputs[" + std::to_string(input) + "]: input \"" + inputNames[at(input)] +
                        "\" is fed back from the output of layer \"" + o.layer +
                        "\" but does not take that output's processing steps; give it " +
                        "\"stepsOf\": \"" + o.layer + "\" (or \"steps\": [] on both)");
}

}  // namespace netjac::builder
