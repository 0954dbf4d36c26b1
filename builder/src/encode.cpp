// Encoding a parsed network into the two description blocks: the parameter layout, the
// settings pools, every row offset and region size, then the header and the records in block
// order, so that the blocks agree with each other by construction.
#include <algorithm>
#include <limits>

#include "definition.h"
#include "description/description.h"
#include "numeric/checked.h"
#include "numeric/counted.h"

namespace netjac::builder::detail {
namespace {

// Working state of one encoding. The layout passes fix every offset and total, and the write
// passes copy them into the blocks, so a write pass must not run before the layouts. The
// definition is held by reference and its weights receive their offsets here.
struct Encoder {
  Definition& d;
  Network net;
  int64_t numInputs = 0, numLayers = 0;
  // Weight index by (source * numLayers + target), -1 where there is no weight.
  std::vector<int64_t> inputWeight, layerWeight;
  // By layer; a layer without a bias keeps 0, which is also a valid offset, so hasBias has to be
  // asked first.
  std::vector<int64_t> biasOffset;
  int64_t weightedRows = 0;
  // Built apart from longHints and appended at its end. Offsets into these vectors therefore count
  // from the start of each one, not from the start of the block.
  std::vector<int64_t> intPool, stepArea;
  std::vector<double> realPool;
  struct OutputWords {
    int64_t firstStep = 0, errorScaleOffset = 0;
  };
  std::vector<OutputWords> outWords;
  int64_t processRows = 0, processDerivRows = 0, maxOutputRows = 0, outputRows = 0;
  int64_t maxRows = 0, layerRows = 0, delayedRows = 0, inputRows = 0;
  std::vector<int64_t> layerOffset, inputOffset;
  bool groupPerOutput = false;

  explicit Encoder(Definition& definition) : d(definition) {
    numInputs = static_cast<int64_t>(d.inputs.size());
    numLayers = static_cast<int64_t>(d.layers.size());
    // Both products size a table, so they are checked for overflow before anything is allocated.
    // With 3 layers, the weight from input 1 to layer 2 is found at 1 * 3 + 2 = 5.
    const Checked inputPairs = Checked(numInputs) * numLayers;
    const Checked layerPairs = Checked(numLayers) * numLayers;
    if (!inputPairs.ok() || !layerPairs.ok()) fail("definition", "too many inputs and layers");
    inputWeight.assign(at(inputPairs.value), -1);
    layerWeight.assign(at(layerPairs.value), -1);
    for (size_t k = 0; k < d.weights.size(); ++k) {
      const Weight& w = d.weights[k];
      (w.fromInput ? inputWeight : layerWeight)[at(w.source * numLayers + w.target)] =
          static_cast<int64_t>(k);
    }
  }

  // Parameters and weighted-input rows, layer by layer: input weights by input, layer weights
  // by source layer, then the bias.
  void layoutParameters() {
    int64_t param = 0;
    biasOffset.assign(at(numLayers), 0);
    // Appends one block and returns its offset. Blocks lie end to end: counts 6 and 2 give offsets
    // 0 and 6 and a total of 8. givenParams grows by the same count, with NaN marking a parameter
    // for which the definition gives no value.
    auto addBlock = [&](ParamBlock b, const std::vector<double>& values) {
      b.offset = param;
      param += b.count;
      // Checked before the values are appended, so a block that passes the limit never grows
      // givenParams.
      if (param > kMaxParams) fail("definition", "more than 2^31 parameters");
      for (int64_t v = 0; v < b.count; ++v)
        net.givenParams.push_back(values.empty() ? std::numeric_limits<double>::quiet_NaN()
                                                 : values[at(v)]);
      net.params.push_back(b);
      return b.offset;
    };
    for (int64_t l = 0; l < numLayers; ++l) {
      const Layer& L = d.layers[at(l)];
      auto addWeight = [&](int64_t k) {
        Weight& w = d.weights[at(k)];
        const std::string from =
            w.fromInput ? d.inputs[at(w.source)].name : d.layers[at(w.source)].name;
        ParamBlock b{"weight " + from + "->" + L.name,
                     w.fromInput ? "inputWeight" : "layerWeight",
                     from,
                     L.name,
                     0,
                     w.count,
                     w.rows,
                     w.columns,
                     w.learn,
                     w.kind};
        w.paramOffset = addBlock(b, w.values);
        // Each weight owns as many weighted rows as its target layer has, even when it has no
        // parameters. Two weights into a layer of size 4 take rows 0 to 3 and 4 to 7.
        w.weightedRowOffset = weightedRows;
        weightedRows += L.size;
      };
      for (int64_t i = 0; i < numInputs; ++i)
        if (inputWeight[at(i * numLayers + l)] >= 0) addWeight(inputWeight[at(i * numLayers + l)]);
      for (int64_t j = 0; j < numLayers; ++j)
        if (layerWeight[at(j * numLayers + l)] >= 0) addWeight(layerWeight[at(j * numLayers + l)]);
      if (L.hasBias) {
        // addBlock indexes the list up to the layer size, so a list of another length must be
        // refused first. An empty list is allowed and leaves the bias values as NaN.
        if (!L.biasValues.empty() && static_cast<int64_t>(L.biasValues.size()) != L.size)
          fail(L.biasPath + ".values", "needs " + counted(L.size, "value"));
        biasOffset[at(l)] = addBlock(
            ParamBlock{"bias " + L.name, "bias", "", L.name, 0, L.size, L.size, 1, L.biasLearn, 0},
            L.biasValues);
      }
    }
    net.numParams = param;
  }

  // Settings pools: delay lists by weight record, then per output its error scales and steps;
  // and the sizes of the rows of every kind.
  void layoutSettingsAndRows() {
    // Runs through the table rather than d.weights, so the lists follow the order of the weight
    // records whatever order the definition used. Layer weights get no delay list.
    for (int64_t r = 0; r < numInputs * numLayers; ++r)
      if (inputWeight[at(r)] >= 0) {
        Weight& w = d.weights[at(inputWeight[at(r)])];
        w.delayListOffset = static_cast<int64_t>(intPool.size());
        intPool.insert(intPool.end(), w.delays.begin(), w.delays.end());
      }
    outWords.resize(d.outputs.size());
    for (size_t k = 0; k < d.outputs.size(); ++k) {
      const Output& o = d.outputs[k];
      outputRows += o.size;
      maxOutputRows = std::max(maxOutputRows, o.size);
      maxRows = std::max(maxRows, o.size);
      // Without error scales the offset stays 0, and the record's kHasErrorScale tells this apart
      // from a list that starts at 0.
      if (!o.errorScale.empty()) {
        outWords[k].errorScaleOffset = static_cast<int64_t>(realPool.size());
        realPool.insert(realPool.end(), o.errorScale.begin(), o.errorScale.end());
      }
      // A position in words, not a step number: after two steps of earlier outputs it is 2 *
      // kStepRecordWords.
      outWords[k].firstStep = static_cast<int64_t>(stepArea.size());
      // Only the current output's steps live in the processing regions, so every output starts
      // at row 0 and the regions need the largest chain.
      int64_t value = 0, deriv = 0;
      for (const ProcessStep& st : o.steps) {
        // All offsets are taken before this step's rows and settings are added, so they point at
        // its own first entry. For steps with outer and inner rows 3, 2 and then 2, 2, the second
        // record gets value row 3 and derivative row 2, and the chain needs 5 and 4 rows.
        const int64_t words[kStepRecordWords] = {st.kind,
                                                 value,
                                                 deriv,
                                                 st.outerRows,
                                                 st.innerRows,
                                                 static_cast<int64_t>(realPool.size()),
                                                 static_cast<int64_t>(intPool.size())};
        stepArea.insert(stepArea.end(), words, words + kStepRecordWords);
        realPool.insert(realPool.end(), st.real.begin(), st.real.end());
        intPool.insert(intPool.end(), st.ints.begin(), st.ints.end());
        value += st.outerRows;
        deriv += st.innerRows;
      }
      processRows = std::max(processRows, value);
      processDerivRows = std::max(processDerivRows, deriv);
    }
    layerOffset.resize(at(numLayers));
    for (int64_t l = 0; l < numLayers; ++l) {
      layerOffset[at(l)] = layerRows;
      layerRows += d.layers[at(l)].size;
      // Together with the outputs above, this makes maxRows the largest layer or output size;
      // inputs do not enter into it.
      maxRows = std::max(maxRows, d.layers[at(l)].size);
    }
    inputOffset.resize(at(numInputs));
    for (int64_t i = 0; i < numInputs; ++i)
      inputOffset[at(i)] = inputRows, inputRows += d.inputs[at(i)].size;
    // The maximum, not the sum, of the input weights' input counts; it stays 0 when no weight
    // comes from an input.
    for (const Weight& w : d.weights)
      if (w.fromInput) delayedRows = std::max(delayedRows, w.inputCount);
  }

  // The control header with the error-weight groups, the NetworkHeader and the order.
  void writeHeaders() {
    const int64_t numOutputs = static_cast<int64_t>(d.outputs.size());
    // A single output is treated as one common group, even when the definition asks for weights
    // per output.
    groupPerOutput = d.hasEw && d.ewPerOutput && numOutputs > 1;
    std::vector<int64_t>& h = net.longHints;
    // Clears longHints, so this must come before everything that is appended to it. From here on
    // the order of the insertions is the layout of the block.
    h.assign(kControlWords, 0);
    h[kInputRing] = d.ring ? 1 : 0;
    h[kHasErrorWeights] = d.hasEw ? 1 : 0;
    h[kEwGroupCount] = groupPerOutput ? numOutputs : 1;
    h[kEwSampleCount] = d.ewSamples;
    h[kEwTimeCount] = d.ewTimes;
    if (groupPerOutput) {
      // One row count per group: an output of size 3 weighted per element and one of size 2
      // weighted as a whole give 3 and 1.
      for (const Output& o : d.outputs) h.push_back(o.perElementEw ? o.size : 1);
    } else {
      bool perElement = false;
      for (const Output& o : d.outputs) perElement = perElement || o.perElementEw;
      // One group serves all outputs, so a single per-element output is enough to make it as tall
      // as the largest output.
      h.push_back(d.hasEw && perElement ? maxOutputRows : 1);
    }
    // h.back() is the common group's row count just pushed, so this has to be read before the
    // network header is appended. With a group per output the matrix has the rows of all outputs,
    // including those weighted as a whole.
    net.errorWeightRows = d.hasEw ? (groupPerOutput ? outputRows : h.back()) : 0;
    net.errorWeightColumns = d.hasEw ? d.ewSamples * d.ewTimes : 0;
    net.hasErrorWeights = d.hasEw;
    net.errorWeightSamples = d.ewSamples;

    std::vector<int64_t> header(kNetworkHeaderWords, 0);
    header[kNumParams] = net.numParams;
    header[kNumInputs] = numInputs;
    header[kNumLayers] = numLayers;
    header[kInputRows] = inputRows;
    header[kMaxRows] = maxRows;
    header[kLayerRows] = layerRows;
    header[kWeightedRows] = weightedRows;
    header[kOutputRows] = outputRows;
    header[kDelayedRows] = delayedRows;
    header[kDelayStates] = d.delayStates;
    // The order itself is appended below at its own length, so d.order must hold exactly one entry
    // per layer for the records after it to be found.
    header[kOrderLength] = numLayers;
    header[kRingExtraRows] = d.ringExtraRows;
    header[kProcessRows] = processRows;
    header[kProcessDerivRows] = processDerivRows;
    header[kMaxOutputRows] = maxOutputRows;
    header[kStepAreaWords] = static_cast<int64_t>(stepArea.size());
    h.insert(h.end(), header.begin(), header.end());
    h.insert(h.end(), d.order.begin(), d.order.end());
  }

  // The input, layer, output, bias and weight records, the step area and the integer pool.
  void writeRecords() {
    std::vector<int64_t>& h = net.longHints;
    for (int64_t i = 0; i < numInputs; ++i) {
      int64_t rec[kInputRecordWords] = {};
      rec[kInputSize] = d.inputs[at(i)].size;
      rec[kInputRowOffset] = inputOffset[at(i)];
      h.insert(h.end(), rec, rec + kInputRecordWords);
    }
    for (int64_t l = 0; l < numLayers; ++l) {
      int64_t rec[kLayerRecordWords] = {};
      rec[kLayerSize] = d.layers[at(l)].size;
      rec[kLayerRowOffset] = layerOffset[at(l)];
      rec[kLayerNetInputKind] = d.layers[at(l)].netInputKind;
      rec[kLayerTransferKind] = d.layers[at(l)].transferKind;
      h.insert(h.end(), rec, rec + kLayerRecordWords);
    }
    // Turns the outputs' layer references round, because output records are written one per layer,
    // in layer order. A layer that is no output keeps -1 and gets a record of zeros, so a record's
    // place follows from the layer number alone.
    std::vector<int64_t> outputOf(at(numLayers), -1);
    for (size_t k = 0; k < d.outputs.size(); ++k)
      outputOf[at(d.outputs[k].layer)] = static_cast<int64_t>(k);
    for (int64_t l = 0; l < numLayers; ++l) {
      int64_t rec[kOutputRecordWords] = {};
      if (outputOf[at(l)] >= 0) {
        const size_t k = at(outputOf[at(l)]);
        const Output& o = d.outputs[k];
        rec[kIsOutput] = 1;
        // Error-weight groups are numbered by output, not by layer, matching the row counts in the
        // control header.
        rec[kEwGroup] = groupPerOutput ? static_cast<int64_t>(k) : 0;
        rec[kOutputSize] = o.size;
        rec[kTargetRowOffset] = o.targetRowOffset;
        rec[kStepCount] = static_cast<int64_t>(o.steps.size());
        rec[kFirstStep] = outWords[k].firstStep;
        rec[kHasErrorScale] = o.errorScale.empty() ? 0 : 1;
        rec[kErrorScaleOffset] = outWords[k].errorScaleOffset;
      }
      h.insert(h.end(), rec, rec + kOutputRecordWords);
    }
    for (int64_t l = 0; l < numLayers; ++l) {
      int64_t rec[kBiasRecordWords] = {};
      if (d.layers[at(l)].hasBias) {
        rec[kBiasExists] = 1;
        rec[kBiasParamOffset] = biasOffset[at(l)];
        // The Jacobian has a row per parameter in the same layout, so the parameter offset serves
        // for both; the weight records do the same.
        rec[kBiasJacobianRow] = biasOffset[at(l)];
        rec[kBiasLearn] = d.layers[at(l)].biasLearn ? 1 : 0;
      }
      h.insert(h.end(), rec, rec + kBiasRecordWords);
    }
    // Writes a record for every source and target pair, zeros where there is no weight, so the
    // record of a pair sits at source * numLayers + target.
    auto weightRecords = [&](const std::vector<int64_t>& index) {
      for (int64_t k : index) {
        int64_t rec[kWeightRecordWords] = {};
        if (k >= 0) {
          const Weight& w = d.weights[at(k)];
          rec[kWeightExists] = 1;
          rec[kWeightParamOffset] = w.paramOffset;
          rec[kWeightJacobianRow] = w.paramOffset;
          rec[kWeightedRowOffset] = w.weightedRowOffset;
          rec[kWeightKind] = w.kind;
          // A weight without values has nothing to learn.
          rec[kWeightLearn] = w.learn && w.count > 0 ? 1 : 0;
          if (w.fromInput) {
            rec[kDelayCount] = static_cast<int64_t>(w.delays.size());
            // Set for exactly one delay, whatever its value: delays {2} give count 1 and in place
            // 1, delays {0, 1} give 2 and 0.
            rec[kInPlace] = w.delays.size() == 1 ? 1 : 0;
            rec[kDelayListOffset] = w.delayListOffset;
          }
        }
        h.insert(h.end(), rec, rec + kWeightRecordWords);
      }
    };
    weightRecords(inputWeight);
    weightRecords(layerWeight);
    // The step area comes before the integer pool; its length is in the header as kStepAreaWords,
    // which tells where the pool begins.
    h.insert(h.end(), stepArea.begin(), stepArea.end());
    h.insert(h.end(), intPool.begin(), intPool.end());
    net.doubleHints = realPool;
  }

  // What the network offers besides its blocks: sizes, names and the outputs' chains.
  void describeNetwork() {
    net.inputRows = inputRows;
    net.outputRows = outputRows;
    net.delayStates = d.delayStates;
    net.inputRing = d.ring;
    for (const Input& in : d.inputs) {
      net.inputNames.push_back(in.name);
      net.inputSizes.push_back(in.size);
      net.dataInputSizes.push_back(in.dataSize);
      // Counts rows before the processing steps, whereas net.inputRows counts them after; the two
      // differ when a step changes the number of rows.
      net.dataInputRows += in.dataSize;
      net.inputSteps.push_back(in.steps);
      net.inputLow.push_back(in.low);
      net.inputHigh.push_back(in.high);
    }
    for (const Layer& l : d.layers) {
      net.layerNames.push_back(l.name);
      net.layerSizes.push_back(l.size);
      net.layerTransferKinds.push_back(l.transferKind);
      net.layerNetInputKinds.push_back(l.netInputKind);
    }
    net.simulationOrder = d.order;
    for (const Output& o : d.outputs)
      net.outputs.push_back(
          OutputInfo{d.layers[at(o.layer)].name, o.layer, o.size, o.targetRowOffset, o.steps});
  }
};

}  // namespace

// The order of the calls matters: writeHeaders needs the totals of both layouts, and writeRecords
// appends to the block that writeHeaders starts afresh. On return the weights in d carry their
// offsets.
Network encode(Definition& d) {
  Encoder e(d);
  e.layoutParameters();
  e.layoutSettingsAndRows();
  e.writeHeaders();
  e.writeRecords();
  e.describeNetwork();
  // A member of a local object is not moved by itself on return; without std::move the whole
  // network would be copied.
  return std::move(e.net);
}

}  // namespace netjac::builder::detail
