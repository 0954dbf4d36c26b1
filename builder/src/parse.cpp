// Parsing a definition: every field checked against the format and named by its JSON path on
// failure, names resolved, sizes derived (an output layer may take its size from its chain of
// processing steps), fitted steps fitted, and the simulation order fixed.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "definition.h"
#include "entry/host_services.h"
#include "numeric/checked.h"
#include "numeric/counted.h"
#include "parse_values.h"
#include "processing/processing.h"
#include "steps.h"
#include "weight/weight.h"

namespace netjac::builder::detail {
namespace {
// Turns a definition in JSON into the sizes, steps, weights and simulation order that a build
// works from. The parse methods fill the inherited Definition and also write derived sizes and
// explicit steps back into def, so that it ends up complete in itself. Their order matters: inputs
// and layers register the names, outputs settle the layer sizes and build their chains, input
// steps may copy such a chain and change an input's size, and weights need both sizes. The
// simulation order comes last, from the weights. At Depth::Shape no step is built and no weight is
// sized.
struct Parser : Definition {
  std::map<std::string, std::pair<bool, int64_t>> names;  // name -> (is input, index)
  Depth depth = Depth::Network;

  void parseTop() {
    // A trained network file holds a definition rather than being one.
    if (def.is_object() && def.contains("format") && def.contains("definition"))
      fail("definition",
           "a trained network file, not a definition: build its \"definition\" and take the "
           "trained parameters from its \"params\"");
    // Comes after the test for a trained file, whose "format" is not in this list and would be
    // reported as a stray field instead.
    allowOnly(def,
              "definition",
              {"inputs",
               "layers",
               "weights",
               "outputs",
               "errorWeights",
               "inputLayout",
               "ringExtraRows",
               "delayStates",
               "simulationOrder"});
    if (def.contains("inputLayout")) {
      const json& l = def["inputLayout"];
      // Comparing the JSON value itself also sends a value that is not a string to the failure
      // below.
      if (l == "ring")
        ring = true;
      else if (l != "normal")
        fail("inputLayout", "must be \"normal\" or \"ring\"");
    }
    ringExtraRows = intOr(def, "ringExtraRows", "definition", 0);
    if (ringExtraRows < 0) fail("ringExtraRows", "must not be negative");
    // Tests for the field, not its value, so even an explicit 0 is refused without the ring
    // layout.
    if (def.contains("ringExtraRows") && !ring)
      fail("ringExtraRows", "only for \"inputLayout\": \"ring\"");
  }

  // Inputs and layers share one set of names, because the "from" of a weight may mean either. The
  // index is the position the entry is about to take, so callers add the name before they append
  // the entry.
  void addName(const std::string& name, const std::string& path, bool isInput, int64_t index) {
    // emplace leaves an existing entry alone and returns false, which is how a duplicate shows.
    if (!names.emplace(name, std::make_pair(isInput, index)).second)
      fail(path, "the name " + inQuotes(name) + " is used twice");
  }

  void parseInputs() {
    if (!def.contains("inputs")) return;
    const json& a = def["inputs"];
    if (!a.is_array()) fail("inputs", "must be an array");
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string p = "inputs[" + std::to_string(k) + "]";
      allowOnly(a[k], p, {"name", "size", "range", "steps", "stepsOf"});
      Input in;
      in.name = asName(member(a[k], "name", p), p + ".name");
      in.size = positiveSize(member(a[k], "size", p), p + ".size");
      // Keeps the row count of the data; size is replaced by the row count after the steps in
      // parseInputSteps.
      in.dataSize = in.size;
      // A null range makes readRange fall back to [-1, 1] for each row.
      readRange(a[k].contains("range") ? a[k]["range"] : json(), p + ".range", in);
      if (a[k].contains("steps") && a[k].contains("stepsOf"))
        fail(p + ".stepsOf", "an input takes \"steps\" or \"stepsOf\", not both");
      // Only the form is checked here. The name is looked up in parseInputSteps, since no layer is
      // known yet.
      if (a[k].contains("stepsOf")) asName(a[k]["stepsOf"], p + ".stepsOf");
      // Set before any data is touched, so a shape pass can already tell that the input data will
      // be needed.
      if (a[k].contains("steps") && checkSteps(a[k]["steps"], p + ".steps")) needsInputs = true;
      addName(in.name, p + ".name", true, static_cast<int64_t>(inputs.size()));
      inputs.push_back(in);
    }
  }

  void parseLayers() {
    const json& a = member(def, "layers", "definition");
    if (!a.is_array() || a.empty()) fail("layers", "must be a non-empty array");
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string p = "layers[" + std::to_string(k) + "]";
      allowOnly(a[k], p, {"name", "size", "transfer", "netInput", "bias"});
      Layer l;
      l.name = asName(member(a[k], "name", p), p + ".name");
      // Kept for the end of parseOutputs: a missing size is no error until the outputs have had
      // their chance to supply it.
      l.sizePath = p + ".size";
      if (a[k].contains("size")) l.size = positiveSize(a[k]["size"], l.sizePath);
      if (a[k].contains("transfer")) {
        const std::string t = asName(a[k]["transfer"], p + ".transfer");
        // A code of 0 means the name is unknown; weight and processing kinds follow the same
        // convention.
        l.transferKind = transferKindCode(t);
        if (l.transferKind == 0) fail(p + ".transfer", "unknown transfer kind " + inQuotes(t));
      }
      if (a[k].contains("netInput")) {
        const std::string n = asName(a[k]["netInput"], p + ".netInput");
        if (n == "Sum")
          l.netInputKind = 1;
        else if (n == "Product")
          l.netInputKind = 2;
        else
          fail(p + ".netInput", "unknown net input kind " + inQuotes(n) + " (Sum or Product)");
      }
      l.biasPath = p + ".bias";
      if (a[k].contains("bias")) {
        const json& b = a[k]["bias"];
        // A plain boolean switches the bias on or off; the object form sets its details and leaves
        // hasBias at its default.
        if (b.is_boolean()) {
          l.hasBias = b.get<bool>();
        } else if (b.is_object()) {
          allowOnly(b, l.biasPath, {"learn", "values"});
          l.biasLearn = boolOr(b, "learn", l.biasPath, true);
          // The number of values is not compared with the layer size here, which may still be 0 at
          // this point.
          if (b.contains("values")) l.biasValues = reals(b["values"], l.biasPath + ".values");
        } else {
          fail(l.biasPath, "must be true, false or an object");
        }
      }
      addName(l.name, p + ".name", false, static_cast<int64_t>(layers.size()));
      layers.push_back(l);
    }
  }

  // Usable once parseLayers has registered the names; an input's name gets its own message.
  int64_t layerByName(const json& j, const std::string& path) {
    const std::string n = asName(j, path);
    auto it = names.find(n);
    if (it == names.end()) fail(path, "no layer named " + inQuotes(n));
    if (it->second.first) fail(path, inQuotes(n) + " is an input, not a layer");
    return it->second.second;
  }

  // Works in two passes. The first checks each entry and finds its size on the target side; the
  // second, left out at Depth::Shape, builds the chains and reconciles their inner side with the
  // layer sizes. The split is needed because the rows of the target data can only be checked and
  // divided once every output size is known.
  void parseOutputs(const Matrix* targets) {
    const json& a = member(def, "outputs", "definition");
    if (!a.is_array()) fail("outputs", "must be an array");
    std::set<int64_t> seen;
    bool anyFit = false;
    std::vector<std::string> paths;
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string p = "outputs[" + std::to_string(k) + "]";
      paths.push_back(p);
      allowOnly(a[k], p, {"layer", "size", "steps", "errorScale", "errorWeightsPerElement"});
      Output o;
      o.layer = layerByName(member(a[k], "layer", p), p + ".layer");
      // A layer can be an output once; a second entry would give it two chains and two sets of
      // targets.
      if (!seen.insert(o.layer).second)
        fail(p + ".layer", "layer " + inQuotes(layers[at(o.layer)].name) + " is already an output");
      // A missing list counts as an empty chain, which makes the output size equal to the layer
      // size.
      const json steps = a[k].contains("steps") ? a[k]["steps"] : json::array();
      if (checkSteps(steps, p + ".steps")) anyFit = true;
      if (a[k].contains("size")) {
        o.size = positiveSize(a[k]["size"], p + ".size");
      } else {
        // Taken from the layer, back through the steps; fitted steps that change the row
        // count cannot tell.
        const Layer& l = layers[at(o.layer)];
        if (l.size == 0) fail(p + ".size", "missing, and the layer has no size either");
        int64_t rows = l.size;
        // Goes from the last step, next to the layer, back to the first, next to the targets. If
        // the only step takes 5 rows to 3, a layer of size 3 gives an output of size 5. A fitted
        // step reaching the end of the loop body keeps the row count, as the others have failed
        // above.
        for (size_t s = steps.size(); s-- > 0;) {
          const int64_t kind = processKindCode(steps[s]["kind"].get<std::string>());
          if (steps[s].contains("fit") && changesRows(kind))
            fail(p + ".size",
                 "missing, and fitted step " + std::to_string(s) + " changes the row count");
          rows = steps[s].contains("fit") ? rows : outerFromInner(steps[s], kind, rows);
          if (rows < 1)
            fail(p + ".steps[" + std::to_string(s) + "]", "does not fit the layer size");
        }
        o.size = rows;
      }
      if (a[k].contains("errorScale")) {
        const json& e = a[k]["errorScale"];
        if (e.is_array()) {
          o.errorScale = reals(e, p + ".errorScale");
          if (static_cast<int64_t>(o.errorScale.size()) != o.size)
            fail(p + ".errorScale", "needs " + counted(o.size, "factor") + ", one per element");
        } else {
          // A single number is repeated for each element, so later code sees one factor per
          // element in both forms.
          o.errorScale.assign(at(o.size), asReal(e, p + ".errorScale"));
        }
      }
      o.perElementEw = boolOr(a[k], "errorWeightsPerElement", p, false);
      outputs.push_back(o);
    }
    int64_t rows = 0;
    // The targets of all outputs are stacked in the order of the list: sizes 2 and 3 give offsets
    // 0 and 2 and 5 rows in total.
    for (Output& o : outputs) o.targetRowOffset = rows, rows += o.size;
    // Recorded before the shape pass returns, so its caller learns whether targets are needed.
    needsTargets = anyFit;
    if (depth == Depth::Shape) return;
    if (anyFit) {
      // checkFitData dereferences the pointer, so a missing matrix has to be caught before it.
      if (targets == nullptr) fail("outputs", "a fitted processing step needs the target data");
      checkFitData(targets, rows, "targets", "outputs");
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
      Output& o = outputs[k];
      // A copy, because buildSteps writes the explicit steps into the definition while it reads
      // these.
      const json steps = a[k].contains("steps") ? a[k]["steps"] : json::array();
      const Matrix data = anyFit ? rowsOf(*targets, o.targetRowOffset, o.size) : Matrix{};
      // An empty chain is skipped, also because the non-const [] would add a null "steps" to an
      // entry that has none.
      if (!steps.empty())
        o.steps = buildSteps(steps, paths[k] + ".steps", o.size, data, def["outputs"][k]["steps"]);
      // The rows left on the layer side: those of the last step, or the output size itself without
      // steps.
      const int64_t ny = o.steps.empty() ? o.size : o.steps.back().innerRows;
      def["outputs"][k]["size"] = o.size;
      Layer& l = layers[at(o.layer)];
      if (ny < 1) fail(paths[k] + ".steps", "leave no rows for the layer");
      // A size of 0 means the definition gave none, so the chain decides it; otherwise both have
      // to agree.
      if (l.size == 0) {
        l.size = ny;
      } else if (l.size != ny) {
        fail(paths[k] + (steps.empty() ? ".size" : ".steps"),
             "gives " + counted(ny, "row") + " on the layer side but layer " + inQuotes(l.name) +
                 " has " + std::to_string(l.size));
      }
    }
    // Only an output can supply a missing size, so a layer still at 0 has no source left. From
    // here on, each layer size is at least 1 and is written into the definition.
    for (size_t k = 0; k < layers.size(); ++k) {
      if (layers[k].size == 0) fail(layers[k].sizePath, "missing");
      def["layers"][k]["size"] = layers[k].size;
    }
  }

  // The inputs' chains, once the outputs' are known ("stepsOf" copies the chain of an
  // output), each fitted on its own rows of `data` (the inputs as the data gives them).
  void parseInputSteps(const Matrix* data) {
    if (depth == Depth::Shape || !def.contains("inputs")) return;
    int64_t dataRows = 0;
    // Counts data rows, not processed ones, because the matrix holds the inputs as they were
    // before their steps.
    for (const Input& in : inputs) dataRows += in.dataSize;
    if (needsInputs) {
      if (data == nullptr) fail("inputs", "a fitted processing step needs the input data");
      checkFitData(data, dataRows, "inputs", "inputs");
    }
    int64_t rowOffset = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
      Input& in = inputs[k];
      json& entry = def["inputs"][k];
      const std::string p = "inputs[" + std::to_string(k) + "]";
      if (entry.contains("stepsOf")) {
        const int64_t l = layerByName(entry["stepsOf"], p + ".stepsOf");
        // Finds the output by its layer; its chain is ready because parseOutputs ran first.
        auto o = std::find_if(
            outputs.begin(), outputs.end(), [&](const Output& x) { return x.layer == l; });
        if (o == outputs.end())
          fail(p + ".stepsOf", "layer " + inQuotes(layers[at(l)].name) + " is not an output");
        // The copied chain starts at the output's target side, so the input has to bring the same
        // number of rows.
        if (o->size != in.dataSize)
          fail(p + ".stepsOf",
               "the output of layer " + inQuotes(layers[at(l)].name) + " has " +
                   counted(o->size, "row") + ", the input " + std::to_string(in.dataSize));
        in.steps = o->steps;
        // The reference is replaced by the steps themselves, so the written definition needs no
        // second lookup or fit. An output without steps leaves an empty list.
        entry.erase("stepsOf");
        entry["steps"] = json::array();
        for (const ProcessStep& st : in.steps) entry["steps"].push_back(explicitStepJson(st));
      } else if (entry.contains("steps")) {
        // A copy for the same reason as in parseOutputs: entry["steps"] is overwritten during the
        // build.
        const json steps = entry["steps"];
        for (size_t s = 0; s < steps.size(); ++s)
          if (steps[s]["kind"] == "LinearTransform" && !steps[s].contains("fit") &&
              !steps[s].contains("forward"))
            fail(p + ".steps[" + std::to_string(s) + "]",
                 "an input's LinearTransform needs \"forward\", the map the inputs take");
        // needsInputs covers all inputs together, so rows are cut out here even if this input's
        // own steps are all explicit.
        const Matrix rows = needsInputs ? rowsOf(*data, rowOffset, in.dataSize) : Matrix{};
        in.steps = buildSteps(steps, p + ".steps", in.dataSize, rows, entry["steps"]);
        // Without a declared range the initial parameters take the range of the data.
        if (!entry.contains("range") && needsInputs)
          for (int64_t r = 0; r < in.dataSize; ++r)
            for (int64_t c = 0, seen = 0; c < rows.columns; ++c) {
              const double v = rows.at(r, c);
              if (std::isnan(v)) continue;
              // The first number replaces both ends, so the default does not widen the range: 5
              // and 7 give [5, 7], not [-1, 7]. A row with nothing but NaN keeps [-1, 1].
              if (seen++ == 0) in.low[at(r)] = in.high[at(r)] = v;
              in.low[at(r)] = std::min(in.low[at(r)], v);
              in.high[at(r)] = std::max(in.high[at(r)], v);
            }
      }
      // Has to come before the early continue, or the inputs after one without steps would read
      // the wrong rows.
      rowOffset += in.dataSize;
      if (in.steps.empty()) continue;
      in.size = in.steps.back().innerRows;
      if (in.size < 1) fail(p + ".steps", "leave no rows for the network");
      // Needs the ranges still at the data side, one per data row, and replaces them with one per
      // processed row.
      carryRanges(in.steps, in);
    }
  }

  // Runs after parseOutputs, since it completes the per-element flags of the outputs.
  void parseErrorWeights() {
    if (!def.contains("errorWeights")) return;
    const json& e = def["errorWeights"];
    const std::string p = "errorWeights";
    allowOnly(e, p, {"layout", "perElement", "samples", "timeSteps"});
    hasEw = true;
    if (e.contains("layout")) {
      if (e["layout"] == "perOutput")
        ewPerOutput = true;
      else if (e["layout"] != "shared")
        fail(p + ".layout", "must be \"shared\" or \"perOutput\"");
    }
    // The default for the outputs. An output's own flag, read in parseOutputs, overrides it, but
    // is accepted only with the perOutput layout.
    const bool perElement = boolOr(e, "perElement", p, false);
    for (size_t k = 0; k < outputs.size(); ++k) {
      const json& o = def["outputs"][k];
      if (!o.contains("errorWeightsPerElement"))
        outputs[k].perElementEw = perElement;
      else if (!ewPerOutput)
        fail("outputs[" + std::to_string(k) + "].errorWeightsPerElement",
             "only with \"layout\": \"perOutput\"");
    }
    ewSamples = intOr(e, "samples", p, 1);
    ewTimes = intOr(e, "timeSteps", p, 1);
    if (ewSamples < 1) fail(p + ".samples", "must be 1 (shared) or the number of samples");
    if (ewTimes < 1) fail(p + ".timeSteps", "must be 1 (shared) or the number of time steps");
    // Each sample and time step is a column of errorWeights, which an array must hold.
    const Checked columns = Checked(ewSamples) * ewTimes;
    // The product is checked for overflow before its value is used, so two huge counts cannot wrap
    // round to a small one.
    if (!columns.ok() || columns.value > kLargestHostRows)
      fail(p,
           "samples x timeSteps (" + std::to_string(ewSamples) + " x " + std::to_string(ewTimes) +
               ") is more than the " + std::to_string(kLargestHostRows) +
               " columns an array can have");
  }

  // Resolves both ends of each weight and derives its shape. Input sizes must already be those
  // after the steps, as the weight reads processed rows.
  void parseWeights() {
    if (!def.contains("weights")) return;
    const json& a = def["weights"];
    if (!a.is_array()) fail("weights", "must be an array");
    // The flag is part of the key because input 0 and layer 0 are different sources with the same
    // index.
    std::set<std::tuple<bool, int64_t, int64_t>> seen;
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string p = "weights[" + std::to_string(k) + "]";
      allowOnly(a[k], p, {"from", "to", "kind", "delays", "learn", "values"});
      Weight w;
      w.path = p;
      const std::string from = asName(member(a[k], "from", p), p + ".from");
      auto it = names.find(from);
      if (it == names.end()) fail(p + ".from", "no input or layer named " + inQuotes(from));
      w.fromInput = it->second.first;
      w.source = it->second.second;
      w.target = layerByName(member(a[k], "to", p), p + ".to");
      if (!seen.insert({w.fromInput, w.source, w.target}).second)
        fail(p,
             "a second weight from " + inQuotes(from) + " into " +
                 inQuotes(layers[at(w.target)].name));
      if (a[k].contains("kind")) {
        const std::string kn = asName(a[k]["kind"], p + ".kind");
        w.kind = weightKindCode(kn);
        if (w.kind == 0) fail(p + ".kind", "unknown weight kind " + inQuotes(kn));
      }
      if (w.fromInput) {
        w.delays =
            a[k].contains("delays") ? ints(a[k]["delays"], p + ".delays") : std::vector<int64_t>{0};
        if (w.delays.empty()) fail(p + ".delays", "needs at least one delay");
        for (size_t d = 0; d < w.delays.size(); ++d) {
          // The upper bound also limits delayStates, which grows to the largest delay seen.
          if (w.delays[d] < 0 || w.delays[d] > kMaxRowsOfOne)
            fail(p + ".delays[" + std::to_string(d) + "]",
                 "a delay must lie in 0.." + std::to_string(kMaxRowsOfOne));
          delayStates = std::max(delayStates, w.delays[d]);
        }
        // Each delay contributes a full set of input rows: delays 0 and 2 on an input of size 3
        // give 6 rows, and delayStates becomes at least 2.
        const int64_t r = static_cast<int64_t>(w.delays.size()) * inputs[at(w.source)].size;
        if (r > kMaxRowsOfOne) fail(p + ".delays", "too many input rows");
        w.inputCount = r;
      } else {
        if (a[k].contains("delays"))
          fail(p + ".delays",
               "only input weights have delays; a layer weight reads its source "
               "at the same time step");
        w.inputCount = layers[at(w.source)].size;
      }
      // In a shape pass a layer size may still be 0, so neither the size rules nor the values can
      // be checked.
      if (depth == Depth::Shape) {
        weights.push_back(w);
        continue;
      }
      w.learn = boolOr(a[k], "learn", p, true);
      const int64_t s = layers[at(w.target)].size, r = w.inputCount;
      // The module's size rule of the kind, then the builder's own: a convolution has taps.
      if (const char* rule = weightSizeRule(w.kind, s, r))
        fail(p + ".kind",
             std::string(rule) + " (" + counted(r, "input") + ", " + counted(s, "neuron") + ")");
      // Needed in addition to the rule above, before the shape is derived from s and r.
      if (w.kind == Convolution && r < s)
        fail(p + ".kind",
             "Convolution needs at least as many inputs (" + std::to_string(r) + ") as neurons (" +
                 std::to_string(s) + ")");
      const WeightValueShape shape = weightValueShape(w.kind, s, r);
      w.rows = shape.rows.value, w.columns = shape.columns.value;
      w.count = w.rows * w.columns;
      if (a[k].contains("values"))
        w.values = weightValues(a[k]["values"], p + ".values", w.rows, w.columns);
      weights.push_back(w);
    }
    // Read after the weights so that it can be compared with the largest delay; it may raise the
    // number of delay states but not lower it.
    if (def.contains("delayStates")) {
      const int64_t d = asInt(def["delayStates"], "delayStates");
      if (d < delayStates)
        fail("delayStates",
             "must be at least the largest delay (" + std::to_string(delayStates) + ")");
      if (d > kMaxRowsOfOne) fail("delayStates", "is too large");
      delayStates = d;
    }
  }

  // Sources before targets; among ready layers the lowest index first, so the order is the
  // layer order whenever that order already works.
  void deriveOrder() {
    // Counts the unplaced layer sources of each layer and places a layer once its count reaches 0.
    // The ordered set yields the lowest index first: with three layers and one weight from layer 2
    // into layer 0, the order is 1, 2, 0.
    const int64_t n = static_cast<int64_t>(layers.size());
    std::vector<std::vector<int64_t>> next(at(n));
    std::vector<int64_t> pending(at(n), 0);
    // Weights from inputs do not count, since inputs are there before any layer runs.
    for (const Weight& w : weights)
      if (!w.fromInput) next[at(w.source)].push_back(w.target), ++pending[at(w.target)];
    std::set<int64_t> ready;
    for (int64_t l = 0; l < n; ++l)
      if (pending[at(l)] == 0) ready.insert(l);
    while (!ready.empty()) {
      const int64_t l = *ready.begin();
      ready.erase(ready.begin());
      order.push_back(l);
      for (int64_t t : next[at(l)])
        if (--pending[at(t)] == 0) ready.insert(t);
    }
    // A layer on a cycle, or fed by one, never reaches 0 and is missing from the order. A weight
    // from a layer into itself is the shortest case.
    if (static_cast<int64_t>(order.size()) < n) failCycle(pending);
    // A given order is only checked, not completed. By now the weights are known to be free of
    // cycles, so a valid order exists.
    if (def.contains("simulationOrder")) {
      const json& a = def["simulationOrder"];
      if (!a.is_array() || static_cast<int64_t>(a.size()) != n)
        fail("simulationOrder", "must list every layer once");
      std::vector<int64_t> given, position(at(n), -1);
      for (size_t k = 0; k < a.size(); ++k) {
        const int64_t l = layerByName(a[k], "simulationOrder[" + std::to_string(k) + "]");
        // With exactly n entries and none repeated, every layer is listed, so each position is set
        // when the weights are checked below.
        if (position[at(l)] >= 0)
          fail("simulationOrder[" + std::to_string(k) + "]",
               "lists " + inQuotes(layers[at(l)].name) + " twice");
        position[at(l)] = static_cast<int64_t>(k);
        given.push_back(l);
      }
      for (const Weight& w : weights)
        if (!w.fromInput && position[at(w.source)] >= position[at(w.target)])
          fail("simulationOrder",
               "layer " + inQuotes(layers[at(w.source)].name) + " must come before " +
                   inQuotes(layers[at(w.target)].name) + ", which it feeds (" + w.path + ")");
      // Replaces the derived order only after every layer weight has been found to run forwards in
      // it.
      order = given;
    }
  }

  // Needs the counts left by deriveOrder with at least one above 0. Such a layer has a source that
  // is itself blocked, so the walk can always go on and must repeat a layer after at most as many
  // steps as there are layers.
  [[noreturn]] void failCycle(const std::vector<int64_t>& pending) {
    // Walk back from a blocked layer along blocked sources until a layer repeats.
    int64_t l = 0;
    while (pending[at(l)] == 0) ++l;
    std::vector<int64_t> path;
    std::vector<int64_t> seenAt(layers.size(), -1);
    std::string weightPath;
    while (seenAt[at(l)] < 0) {
      seenAt[at(l)] = static_cast<int64_t>(path.size());
      path.push_back(l);
      for (const Weight& w : weights)
        if (!w.fromInput && w.target == l && pending[at(w.source)] > 0) {
          // Remembers the weight of the last step taken, which closes the cycle and so is the one
          // to name in the failure.
          l = w.source;
          weightPath = w.path;
          break;
        }
    }
    // The path runs from targets to sources, so reading it backwards gives the direction of flow.
    // With path 0, 1, 2 and a return to 1, the text is 1 -> 2 -> 1; layer 0 merely hangs off the
    // cycle and is left out.
    std::string text = layers[at(l)].name;
    for (int64_t k = static_cast<int64_t>(path.size()) - 1; k >= seenAt[at(l)]; --k)
      text += " -> " + layers[at(path[at(k)])].name;
    fail(weightPath,
         "the layer weights form a cycle (" + text +
             "); a static network needs every source simulated before its target");
  }
};

}  // namespace

// targets and inputs may be null as long as no step that is about to be built has to be fitted on
// them.
Definition parseDefinition(json def, const Matrix* targets, const Matrix* inputs, Depth depth) {
  Parser p;
  p.def = std::move(def);
  p.depth = depth;
  p.parseTop();
  p.parseInputs();
  p.parseLayers();
  p.parseOutputs(targets);
  p.parseInputSteps(inputs);
  p.parseErrorWeights();
  p.parseWeights();
  // Other depths leave the order empty and do not look for cycles.
  if (depth == Depth::Network) p.deriveOrder();
  // Moves out only the Definition part; the name table and the depth end with the parser.
  return std::move(static_cast<Definition&>(p));
}

}  // namespace netjac::builder::detail
