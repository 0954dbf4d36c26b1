/*
 * Simulates a network definition directly to give tests the expected errors, masked sums, gradient
 * and squared-Jacobian matrix. Parameter offsets are worked out first from the definition, and the
 * parameter vector must be packed in that same order. The evaluator then takes each time step and
 * sample through the layers in simulation order, and turns the values of output layers into
 * weighted, masked errors. The Jacobian comes from rerunning that evaluator with shifted
 * parameters, so masks, scale factors and error weights enter the derivatives without any formula
 * of their own.
 */
#include "support/reference.h"

#include <algorithm>
#include <cmath>

#include "processing/processing.h"
#include "support/numeric.h"
#include "transfer/transfer.h"
#include "weight/weight.h"

namespace netjac::test {
namespace {

// The parameter offsets of the assembler: per layer its bias, input weights, layer weights.
struct Offsets {
  // Each list is indexed like its list in the definition and holds the position of the first
  // parameter, or -1 for a layer without bias.
  std::vector<int64_t> bias, inputWeight, layerWeight;
  std::vector<bool> learned;  // per parameter
};

// Packs the parameters layer by layer in index order, not simulation order. Weights of one layer
// keep the order in which the definition lists them.
Offsets offsetsOf(const NetDefinition& s) {
  Offsets o;
  o.bias.assign(s.layers.size(), -1);
  o.inputWeight.assign(s.inputWeights.size(), -1);
  o.layerWeight.assign(s.layerWeights.size(), -1);
  int64_t p = 0;
  for (size_t l = 0; l < s.layers.size(); ++l) {
    const int64_t S = s.layers[l].size;
    if (s.layers[l].bias) {
      o.bias[l] = p, p += S;
      // resize fills only the entries it adds, so the flag covers just this bias and earlier flags
      // stay as they are. The weights below rely on the same effect.
      o.learned.resize(p, s.layers[l].learnBias);
    }
    for (size_t k = 0; k < s.inputWeights.size(); ++k) {
      const NetInputWeight& w = s.inputWeights[k];
      if (w.layer != static_cast<int64_t>(l)) continue;
      o.inputWeight[k] = p;
      // Every delay adds a full copy of the input's rows to the weight's input: two delays of a
      // two-row input give R = 4, so a dot product into 3 neurons takes 12 parameters.
      p += weightValueCount(
          w.kind, S, static_cast<int64_t>(w.delays.size()) * s.inputSizes[w.input]);
      o.learned.resize(p, w.learn);
    }
    for (size_t k = 0; k < s.layerWeights.size(); ++k) {
      const NetLayerWeight& w = s.layerWeights[k];
      if (w.layer != static_cast<int64_t>(l)) continue;
      o.layerWeight[k] = p;
      p += weightValueCount(w.kind, S, s.layers[w.source].size);
      o.learned.resize(p, w.learn);
    }
  }
  return o;
}

// Folds one weighted input into the net input, by sum for kind 1 and by product for any other
// kind.
void combine(std::vector<double>& net, const std::vector<double>& z, int64_t kind) {
  for (size_t r = 0; r < net.size(); ++r) net[r] = kind == 1 ? z[r] + net[r] : z[r] * net[r];
}

}  // namespace

std::vector<double> referenceErrors(const NetDefinition& s,
                                    const ReferenceData& x,
                                    std::vector<double>* perfs,
                                    std::vector<double>* counts,
                                    std::vector<double>* outputs) {
  const Offsets off = offsetsOf(s);
  const auto numLayers = static_cast<int64_t>(s.layers.size());
  int64_t inputRows = 0;
  std::vector<int64_t> inputRow;
  for (int64_t size : s.inputSizes) inputRow.push_back(inputRows), inputRows += size;
  std::vector<int64_t> order = s.order;
  if (order.empty())
    for (int64_t l = 0; l < numLayers; ++l) order.push_back(l);
  int64_t outputRows = 0;
  std::vector<int64_t> targetRow;
  for (const NetOutput& o : s.outputs) {
    targetRow.push_back(outputRows);
    // Step 0 is nearest the network output, so its outer rows are the output's size; without steps
    // the layer's own size counts.
    outputRows += o.steps.empty() ? s.layers[o.layer].size : o.steps[0].outerRows;
  }
  // Input weights by increasing input index, layer weights by increasing source index.
  std::vector<size_t> iw(s.inputWeights.size()), lw(s.layerWeights.size());
  for (size_t k = 0; k < iw.size(); ++k) iw[k] = k;
  for (size_t k = 0; k < lw.size(); ++k) lw[k] = k;
  // The order of combining affects floating-point rounding, so it is fixed here; the stable sort
  // keeps weights with the same input in definition order.
  std::stable_sort(iw.begin(), iw.end(), [&](size_t a, size_t b) {
    return s.inputWeights[a].input < s.inputWeights[b].input;
  });
  std::stable_sort(lw.begin(), lw.end(), [&](size_t a, size_t b) {
    return s.layerWeights[a].source < s.layerWeights[b].source;
  });
  if (perfs) perfs->assign(x.numMasks, 0.0);
  if (counts) counts->assign(x.numMasks, 0.0);
  const int64_t P = outputRows * x.numTimeSteps * x.numSamples;
  // Rows of an output whose layer is not in the simulation order are never written and stay NaN.
  if (outputs) outputs->assign(P, std::nan(""));
  const int64_t G = static_cast<int64_t>(s.ewGroupRows.size());

  std::vector<double> errors;
  // Holds the layer outputs of the current sample and is not cleared between samples. A source
  // layer must therefore come before its reader in the order; otherwise the reader would see the
  // previous sample's values, or an empty vector at the very first sample.
  std::vector<std::vector<double>> A(numLayers);
  for (int64_t t = 0; t < x.numTimeSteps; ++t) {
    for (int64_t n = 0; n < x.numSamples; ++n) {
      for (int64_t l : order) {
        const NetLayer& layer = s.layers[l];
        const int64_t S = layer.size;
        // Starts from the neutral value of the combination, 0 for a sum and 1 for a product. A
        // bias can then simply replace it, as combining it with the neutral value would give the
        // same number.
        std::vector<double> net(S, layer.netInputKind == 1 ? 0.0 : 1.0);
        if (layer.bias)
          for (int64_t r = 0; r < S; ++r) net[r] = x.params[off.bias[l] + r];
        for (size_t k : iw) {
          const NetInputWeight& w = s.inputWeights[k];
          if (w.layer != l) continue;
          std::vector<double> p;
          for (int64_t delay : w.delays) {
            // Slot 0 is the oldest delay state, so no delay may exceed delayStates. With
            // delayStates 2 and delay 1, time step 2 reads slot 3, which a ring of three slots
            // wraps to slot 0.
            int64_t slot = s.delayStates - delay + t;
            if (s.inputRing) slot %= s.delayStates + 1;
            const int64_t column = slot * x.numSamples + n;
            for (int64_t r = 0; r < s.inputSizes[w.input]; ++r)
              p.push_back(x.inputData[column * inputRows + inputRow[w.input] + r]);
          }
          std::vector<double> z(S);
          const auto R = static_cast<int64_t>(p.size());
          weightForward(
              z.data(), w.kind, x.params.data() + off.inputWeight[k], p.data(), S, R, 1, R);
          combine(net, z, layer.netInputKind);
        }
        for (size_t k : lw) {
          const NetLayerWeight& w = s.layerWeights[k];
          if (w.layer != l) continue;
          const std::vector<double>& p = A[w.source];
          std::vector<double> z(S);
          const auto R = static_cast<int64_t>(p.size());
          weightForward(
              z.data(), w.kind, x.params.data() + off.layerWeight[k], p.data(), S, R, 1, R);
          combine(net, z, layer.netInputKind);
        }
        A[l].assign(S, 0.0);
        transferForward(A[l].data(), layer.transferKind, net.data(), 1, S);

        for (size_t oi = 0; oi < s.outputs.size(); ++oi) {
          const NetOutput& o = s.outputs[oi];
          if (o.layer != l) continue;
          std::vector<double> y = A[l];
          // The chain runs backwards because the last step is nearest the layer; each step's outer
          // rows become the inner rows of the step before it in the list.
          for (auto st = o.steps.rbegin(); st != o.steps.rend(); ++st) {
            std::vector<double> next(st->outerRows);
            reverseProcessStep(next.data(),
                               st->kind,
                               y.data(),
                               st->outerRows,
                               st->innerRows,
                               1,
                               st->reals.data(),
                               st->ints.data());
            y = next;
          }
          const auto Sy = static_cast<int64_t>(y.size());
          const int64_t tc = t * x.numSamples + n;
          for (int64_t e = 0; e < Sy; ++e) {
            const int64_t row = tc * outputRows + targetRow[oi] + e;
            if (outputs) (*outputs)[row] = y[e];
            double ew = 1.0;
            if (G > 0) {
              // A single group serves all outputs from row 0, with its own row count as the
              // stride. Several groups use the rows of the targets layout instead, so each output
              // starts at its target row.
              const int64_t group = G == 1 ? 0 : o.ewGroup;
              const int64_t first = G == 1 ? 0 : targetRow[oi];
              const int64_t ld = G == 1 ? s.ewGroupRows[0] : outputRows;
              // A count of 1 shares one column over all samples or all time steps. With 5 samples
              // and 3 time steps, sample 2 at time step 1 reads column 2 + 5 * 1 = 7.
              const int64_t column =
                  (s.ewSampleCount == 1 ? 0 : n) + s.ewSampleCount * (s.ewTimeCount == 1 ? 0 : t);
              const int64_t rowInGroup = s.ewGroupRows[group] == 1 ? 0 : e;
              ew = x.errorWeights[column * ld + first + rowInGroup];
            }
            const double f = o.errorScale.empty() ? 1.0 : o.errorScale[e];
            // The weight applies to the squared error, so the error itself takes its square root.
            double err = std::sqrt(ew) * (f * (x.targets[row] - y[e]));
            // Mask 0 must come last: a NaN there zeroes err, and any mask handled afterwards would
            // add a zero term instead of its own. A NaN target makes the term NaN under every
            // mask, so it is neither summed nor counted.
            for (int64_t g = x.numMasks - 1; g >= 0; --g) {
              const double v = x.masks[g * P + row] * (err * err);
              if (std::isnan(v)) {
                if (g == 0) err = 0.0;
              } else {
                if (perfs) (*perfs)[g] += v;
                if (counts) (*counts)[g] += 1.0;
              }
            }
            // Masked elements are still pushed, as zeros, so the number of rows does not depend on
            // the masks. Within a sample, outputs follow the simulation order of their layers.
            errors.push_back(err);
          }
        }
      }
    }
  }
  return errors;
}

// Builds J'e and J'J from the differenced Jacobian. The parameter vector must have exactly the
// length that the definition's offsets add up to, since the learn flags are looked up by parameter
// index.
ReferenceResult reference(const NetDefinition& network, const ReferenceData& data, double step) {
  ReferenceResult r;
  r.errors = referenceErrors(network, data, &r.perfs, &r.counts);
  const auto rows = static_cast<int64_t>(r.errors.size());
  const auto N = static_cast<int64_t>(data.params.size());
  std::vector<double> J = centralJacobian(
      [&](const std::vector<double>& p) {
        ReferenceData shifted = data;
        shifted.params = p;
        return referenceErrors(network, shifted);
      },
      data.params,
      step);
  // Parameters that are not learned have no Jacobian columns.
  const std::vector<bool> learned = offsetsOf(network).learned;
  // Clearing the column instead of removing it keeps je and jj at full size, with zeros for
  // parameters that are not learned.
  for (int64_t k = 0; k < N; ++k)
    if (!learned[k]) std::fill(J.begin() + rows * k, J.begin() + rows * (k + 1), 0.0);
  r.je = transposeTimes(J, rows, r.errors);
  r.jj.assign(N * N, 0.0);
  for (int64_t a = 0; a < N; ++a)
    for (int64_t b = 0; b < N; ++b) {
      double sum = 0.0;
      for (int64_t i = 0; i < rows; ++i) sum += J[i + rows * a] * J[i + rows * b];
      r.jj[a + N * b] = sum;
    }
  return r;
}

}  // namespace netjac::test
