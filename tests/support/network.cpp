/*
 * Flattens a structural definition of a network into one vector of integer words, a vector of
 * double settings, and the row and parameter totals. Running counters hand out the offsets: each
 * is stored in a record before it advances, so records point into shared arrays by position.
 * Inputs and layers get their rows first, then biases and weights their parameters, then outputs
 * their steps. The parts are joined last, once the totals for the header are known.
 * weightValueCount sets how far each weight moves the parameter counter.
 */
#include "support/network.h"

#include <algorithm>

#include "numeric/kind_slot.h"
#include "weight/weight.h"

namespace netjac::test {

int64_t weightValueCount(int64_t kind, int64_t S, int64_t R) {
  // The rows its derivative writes, from the family's one statement of them; a kind outside
  // the family's range is given an S x R block all the same, so that tests of unknown kinds
  // keep the parameter layout of a matrix weight.
  if (knownKind(kind, kNumWeightKinds)) return weightJacobianRows(kind, S, R).value;
  return S * R;
}

NetBlocks assemble(const NetDefinition& s) {
  const auto numInputs = static_cast<int64_t>(s.inputSizes.size());
  const auto numLayers = static_cast<int64_t>(s.layers.size());
  std::vector<int64_t> order = s.order;
  // An empty order means the layers in index order: 0, 1, 2 and so on.
  if (order.empty())
    for (int64_t l = 0; l < numLayers; ++l) order.push_back(l);
  const auto G = static_cast<int64_t>(s.ewGroupRows.size());

  NetBlocks b;
  // The weight tables have a slot for every pair, connected or not; a slot that no weight fills
  // stays all 0, its first word included.
  std::vector<int64_t> inputRecords(6 * numInputs, 0), layerRecords(5 * numLayers, 0),
      outputRecords(10 * numLayers, 0), biasRecords(5 * numLayers, 0),
      inputWeightRecords(14 * numInputs * numLayers, 0),
      layerWeightRecords(14 * numLayers * numLayers, 0), steps, ints;

  for (int64_t i = 0; i < numInputs; ++i) {
    inputRecords[6 * i + 2] = s.inputSizes[i];
    inputRecords[6 * i + 3] = b.inputRows;
    b.inputRows += s.inputSizes[i];
  }
  int64_t layerRows = 0, maxRows = 0;
  for (int64_t l = 0; l < numLayers; ++l) {
    layerRecords[5 * l + 0] = s.layers[l].size;
    // Layers of 2 and 3 rows start at rows 0 and 2.
    layerRecords[5 * l + 1] = layerRows;
    layerRecords[5 * l + 2] = s.layers[l].netInputKind;
    layerRecords[5 * l + 3] = s.layers[l].transferKind;
    layerRows += s.layers[l].size;
    maxRows = std::max(maxRows, s.layers[l].size);
  }
  // Parameters: per layer, its bias, then its input weights, then its layer weights.
  int64_t params = 0, weightedRows = 0, delayedRows = 0;
  // Both weight lists are scanned in full for each layer, so they may mix layers freely and a
  // layer's parameters still lie together.
  for (int64_t l = 0; l < numLayers; ++l) {
    const NetLayer& layer = s.layers[l];
    if (layer.bias) {
      int64_t* r = &biasRecords[5 * l];
      r[0] = 1, r[2] = params, r[3] = params, r[4] = layer.learnBias;
      params += layer.size;
    }
    for (const NetInputWeight& w : s.inputWeights) {
      if (w.layer != l) continue;
      // With 3 layers, input 1 into layer 2 has slot 1 * 3 + 2 = 5, at word 70. A pair can hold
      // one weight: a second would overwrite the record while the parameters of both stayed
      // counted.
      int64_t* r = &inputWeightRecords[14 * (w.input * numLayers + l)];
      const auto delayCount = static_cast<int64_t>(w.delays.size());
      const int64_t R = delayCount * s.inputSizes[w.input];
      r[0] = 1, r[2] = params, r[3] = params, r[7] = weightedRows, r[8] = w.kind;
      r[9] = delayCount, r[11] = w.inPlace && delayCount == 1, r[13] = w.learn;
      // Taken before the append, so it points at this weight's first delay. The process steps add
      // their integers to the same array later.
      r[12] = static_cast<int64_t>(ints.size());
      ints.insert(ints.end(), w.delays.begin(), w.delays.end());
      params += weightValueCount(w.kind, layer.size, R);
      weightedRows += layer.size;
      delayedRows = std::max(delayedRows, R);
    }
    for (const NetLayerWeight& w : s.layerWeights) {
      if (w.layer != l) continue;
      int64_t* r = &layerWeightRecords[14 * (w.source * numLayers + l)];
      r[0] = 1, r[2] = params, r[3] = params, r[7] = weightedRows, r[8] = w.kind, r[13] = w.learn;
      params += weightValueCount(w.kind, layer.size, s.layers[w.source].size);
      weightedRows += layer.size;
    }
  }
  b.numParams = params;

  int64_t processRows = 0, processDerivRows = 0, maxOutputRows = 0;
  for (const NetOutput& o : s.outputs) {
    int64_t* r = &outputRecords[10 * o.layer];
    // Step 0 is the one on the network side, so its outerRows are the output's rows; without steps
    // the layer's own rows are.
    const int64_t size = o.steps.empty() ? s.layers[o.layer].size : o.steps[0].outerRows;
    r[0] = 1, r[1] = o.ewGroup, r[2] = size, r[3] = b.outputRows;
    r[6] = static_cast<int64_t>(o.steps.size()), r[7] = static_cast<int64_t>(steps.size());
    if (!o.errorScale.empty()) {
      r[8] = 1, r[9] = static_cast<int64_t>(b.doubleHints.size());
      b.doubleHints.insert(b.doubleHints.end(), o.errorScale.begin(), o.errorScale.end());
    }
    for (const NetStep& st : o.steps) {
      // The two row counters run on across outputs, so steps of different outputs get separate
      // regions. The setting offsets must be read before the inserts below lengthen those arrays.
      steps.insert(steps.end(),
                   {st.kind,
                    processRows,
                    processDerivRows,
                    st.outerRows,
                    st.innerRows,
                    static_cast<int64_t>(b.doubleHints.size()),
                    static_cast<int64_t>(ints.size())});
      processRows += st.outerRows;
      processDerivRows += st.innerRows;
      b.doubleHints.insert(b.doubleHints.end(), st.reals.begin(), st.reals.end());
      ints.insert(ints.end(), st.ints.begin(), st.ints.end());
      maxRows = std::max({maxRows, st.outerRows, st.innerRows});
    }
    b.outputRows += size;
    maxRows = std::max(maxRows, size);
    maxOutputRows = std::max(maxOutputRows, size);
  }

  std::vector<int64_t>& w = b.longHints;
  // 6 + G words precede the header, so a single group puts it at word 7, as in linearNeuronHints.
  w = {s.inputRing, 0, G > 0, std::max<int64_t>(G, 0), s.ewSampleCount, s.ewTimeCount};
  w.insert(w.end(), s.ewGroupRows.begin(), s.ewGroupRows.end());
  std::vector<int64_t> header(30, 0);
  header[1] = params, header[2] = numInputs, header[3] = numLayers, header[6] = b.inputRows;
  header[8] = maxRows, header[9] = layerRows, header[11] = weightedRows;
  header[13] = b.outputRows, header[14] = delayedRows, header[17] = s.delayStates;
  header[19] = static_cast<int64_t>(order.size()), header[20] = s.ringExtraRows;
  header[21] = processRows, header[22] = processDerivRows, header[23] = maxOutputRows;
  header[24] = static_cast<int64_t>(steps.size());
  // The parts follow each other without separators, so their order is part of the format, and
  // offsets in the records count from the start of steps or ints, not of w.
  for (const auto* part : {&header,
                           &order,
                           &inputRecords,
                           &layerRecords,
                           &outputRecords,
                           &biasRecords,
                           &inputWeightRecords,
                           &layerWeightRecords,
                           &steps,
                           &ints})
    w.insert(w.end(), part->begin(), part->end());
  return b;
}

}  // namespace netjac::test
