// The definition completed from the data: input ranges, the default input and output scaling,
// the inputs' fits and their steps applied to the data.
#include "network_setup.h"

#include <algorithm>
#include <limits>

#include "failure.h"
#include "numeric/counted.h"

namespace netjac::train {

using json = nlohmann::json;

namespace {

// Calls `use` with every column of inputData that the data fill: the zero inputs that pad
// shorter sequences do not count.
template <class Use>
void forFileColumns(const Dataset& data, Use use) {
  const int64_t S = data.numSamples;
  const int64_t slots = data.delayStates + data.numTimeSteps;
  for (int64_t s = 0; s < S; ++s) {
    // Lengths are counted from slot 0, history slots included, in the same unit as `slots`. No
    // lengths at all means that every sequence is full.
    const int64_t length =
        data.sequenceLengths.empty() ? slots : data.sequenceLengths[static_cast<size_t>(s)];
    for (int64_t slot = 0; slot < length; ++slot)
      use(data.inputData.data() + (slot * S + s) * data.inputRows);
  }
}

// The ranges of the input rows in the data (of all of it with `reduce`).
void inputRanges(const Dataset& data,
                 const RangeReduction& reduce,
                 std::vector<double>& low,
                 std::vector<double>& high) {
  // Infinities of opposite sign are neutral for min and max, so a share without any column does
  // not disturb the reduction. A row that no data reach keeps low > high, which inputRange
  // recognises.
  low.assign(static_cast<size_t>(data.inputRows), std::numeric_limits<double>::infinity());
  high.assign(low.size(), -std::numeric_limits<double>::infinity());
  forFileColumns(data, [&](const double* column) {
    for (size_t r = 0; r < low.size(); ++r) {
      // The argument order matters for NaN: std::min and std::max return their first argument when
      // the comparison is false, so a NaN in the data leaves the range as it was.
      low[r] = std::min(low[r], column[r]);
      high[r] = std::max(high[r], column[r]);
    }
  });
  if (reduce) reduce(low, high);
}

}  // namespace

std::array<double, 2> inputRange(double low, double high) {
  // Written as a negation so that a NaN bound is caught along with the empty range (low > high). A
  // constant row is widened by the next line, 5 becoming [4, 6], so that a range is not of zero
  // width.
  if (!(low <= high)) return {-1.0, 1.0};
  if (low == high) return {low - 1.0, high + 1.0};
  return {low, high};
}

// The ranges of the input rows in the data, for inputs whose definition gives none, so that
// the initial parameters suit the data's scale. Only the rows of the file count: the zero
// inputs that pad shorter sequences do not.
json withDataRanges(json def,
                    const Dataset& data,
                    const std::vector<int64_t>& inputSizes,
                    const RangeReduction& reduce) {
  if (!def.contains("inputs") || !def["inputs"].is_array()) return def;
  std::vector<double> low, high;
  inputRanges(data, reduce, low, high);
  // The offset also moves past inputs that state their own range; otherwise later inputs would
  // read the wrong rows. With sizes 3 and 2 the second input takes rows 3 and 4.
  int64_t rowOffset = 0;
  for (size_t i = 0; i < def["inputs"].size() && i < inputSizes.size(); ++i) {
    json& in = def["inputs"][i];
    const int64_t size = inputSizes[i];
    if (!in.contains("range")) {
      json ranges = json::array();
      for (int64_t r = rowOffset; r < rowOffset + size; ++r) {
        const std::array<double, 2> range =
            inputRange(low[static_cast<size_t>(r)], high[static_cast<size_t>(r)]);
        ranges.push_back(json::array({range[0], range[1]}));
      }
      in["range"] = ranges;
    }
    rowOffset += size;
  }
  return def;
}

json withDefaultSteps(json def,
                      const std::string& feedbackInput,
                      std::vector<int64_t>& scaledOutputs,
                      std::vector<int64_t>& scaledInputs) {
  try {
    // The builder works on JSON text, so the definition is written out and parsed back. It also
    // fills the two lists, and buildOnData reads `scaledOutputs` to learn whether the targets are
    // needed.
    return json::parse(
        builder::withDefaultSteps(def.dump(), feedbackInput, &scaledOutputs, &scaledInputs));
  } catch (const builder::DefinitionError& e) {
    throw Failure(kDefinitionFailure, e.what());
  }
}

// Without `reduce` the result holds each column the data fill. With it, two columns stand for all
// the shares: a row with the values 2, 7 and 4 gives 2 and 7. That suffices only for steps that
// depend on the extremes, so any other fitted kind is refused first.
builder::Matrix inputFitData(const json& def, const Dataset& data, const RangeReduction& reduce) {
  builder::Matrix m{data.inputRows, 0, {}};
  if (reduce) {
    if (def.contains("inputs") && def["inputs"].is_array())
      for (const json& in : def["inputs"]) {
        if (!in.is_object() || !in.contains("steps") || !in["steps"].is_array()) continue;
        for (const json& st : in["steps"])
          if (st.is_object() && st.contains("fit") && st.value("kind", "") != "AffineRescaleA" &&
              st.value("kind", "") != "RemovedRowsConstant")
            throw Failure(kDataFailure,
                          "input \"" + in.value("name", "") + "\" fits a " + st.value("kind", "") +
                              " step, which data held in shares cannot fit; fit it on all the "
                              "data in one process or give its settings");
      }
    std::vector<double> low, high;
    inputRanges(data, reduce, low, high);
    m.columns = 2;
    // Values are stored column by column, so the minima followed by the maxima form the two
    // columns.
    m.values = low;
    m.values.insert(m.values.end(), high.begin(), high.end());
    return m;
  }
  forFileColumns(data, [&](const double* column) {
    m.values.insert(m.values.end(), column, column + data.inputRows);
    ++m.columns;
  });
  return m;
}

void processInputs(const builder::Network& net, Dataset& data) {
  bool any = false;
  for (const std::vector<builder::ProcessStep>& steps : net.inputSteps) any = any || !steps.empty();
  if (!any) return;
  // Guards the division when there are no input rows. The count includes padded columns, because
  // the whole array is processed, unlike in the fit.
  const int64_t columns =
      data.inputRows > 0 ? static_cast<int64_t>(data.inputData.size()) / data.inputRows : 0;
  // The inputs are moved, not copied, so `data` holds none until the processed values are
  // assigned, nor after a Failure from the steps.
  builder::Matrix raw{data.inputRows, columns, std::move(data.inputData)};
  try {
    data.inputData = net.processInputs(raw).values;
  } catch (const builder::DefinitionError& e) {
    throw Failure(kDataFailure, e.what());
  }
  // Steps can change the number of rows, so the row count has to follow the data; buildOnData and
  // prepareCall compare it with the network's.
  data.inputRows = net.inputRows;
}

NetworkOnData buildOnData(const json& def,
                          Dataset& data,
                          bool trained,
                          const RangeReduction& reduce,
                          const std::vector<double>* allTargets,
                          const std::string& feedbackInput) {
  builder::Shape shape;
  try {
    shape = builder::readShape(def.dump());
  } catch (const builder::DefinitionError& e) {
    throw Failure(kDefinitionFailure, e.what());
  }
  NetworkOnData r;
  // Ranges come from the unprocessed data, so this must precede processInputs, which replaces
  // them. The input sizes are those of the definition as given.
  json definition = withDataRanges(def, data, shape.inputSizes, reduce);
  // A trained definition keeps just the steps it states, since scaling added now would change what
  // its parameters act on.
  if (!trained)
    definition =
        withDefaultSteps(std::move(definition), feedbackInput, r.scaledOutputs, r.scaledInputs);
  bool fitsInputs = false;
  try {
    // The shape is read a second time because the default steps may have added input steps that
    // need data to fit, which the first reading could not know.
    fitsInputs = builder::readShape(definition.dump()).needsInputs;
  } catch (const builder::DefinitionError& e) {
    throw Failure(kDefinitionFailure, e.what());
  }
  const builder::Matrix inputs =
      fitsInputs ? inputFitData(definition, data, reduce) : builder::Matrix{};
  // `shape` describes the definition before the default steps, so output scaling added since then
  // shows only in scaledOutputs.
  const bool fitted = shape.needsTargets || !r.scaledOutputs.empty();
  if (!data.hasTargets && fitted)
    throw Failure(kDataFailure,
                  "the fitted processing steps (the default output scaling among them) need the "
                  "targets, which the data do not have");
  builder::Matrix targets;
  targets.rows = data.outputRows;
  // `allTargets`, when given, replaces the targets of this data set, so that a caller holding only
  // a share can still fit the output steps on everything.
  if (fitted) targets.values = allTargets ? *allTargets : data.targets;
  targets.columns =
      targets.rows > 0 ? static_cast<int64_t>(targets.values.size()) / targets.rows : 0;
  builder::BuildResult b = builder::tryBuild(
      definition.dump(), fitted ? &targets : nullptr, fitsInputs ? &inputs : nullptr);
  if (!b.ok) throw Failure(kDefinitionFailure, b.error);
  r.net = std::move(b.network);
  // Processing runs only if the data have the row count the steps expect; other data go unchanged
  // to the check below. If the steps drop one of 5 rows, the data arrive with 5 and pass that
  // check with 4.
  if (r.net.dataInputRows == data.inputRows) processInputs(r.net, data);
  if (r.net.inputRows != data.inputRows || r.net.outputRows != data.outputRows ||
      r.net.delayStates != data.delayStates)
    throw Failure(kDataFailure,
                  "the data have " + counted(data.inputRows, "input row") + ", " +
                      counted(data.outputRows, "target row") + " and " +
                      counted(data.delayStates, "history step") + "; the network takes " +
                      std::to_string(r.net.inputRows) + ", " + std::to_string(r.net.outputRows) +
                      " and " + std::to_string(r.net.delayStates));
  return r;
}

}  // namespace netjac::train
