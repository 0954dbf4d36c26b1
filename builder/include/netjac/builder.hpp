// The network builder: a readable JSON network definition (docs/network-format.md) turned into
// the module's two description blocks, the parameter layout, seeded initial parameters and the
// workspace size. Everything the module trusts is checked here; a bad definition yields one
// message that names the offending field by its JSON path and says why.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace netjac::builder {

// A bad definition or bad fitting data. what() is "<json path>: <reason>", e.g.
// "weights[2].kind: unknown weight kind \"Dot\""; field() and reason() are its two parts when
// the error is about one field (field() is empty otherwise).
class DefinitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  DefinitionError(const std::string& field, const std::string& reason)
      : std::runtime_error(field + ": " + reason), field_(field), reason_(reason) {}
  const std::string& field() const { return field_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string field_, reason_;
};

// JSON texts. Nesting of arrays and objects deeper than this is refused before a text is
// read, so that no reader or writer of it runs out of stack.
inline constexpr int64_t kMaxJsonDepth = 256;

// A place in a text: line and column, both from 1 (columns count characters of UTF-8).
struct TextPosition {
  int64_t line = 1;
  int64_t column = 1;
};
TextPosition textPosition(const std::string& text, size_t offset);

// Whether a text is one JSON value no deeper than kMaxJsonDepth; if not, where and why in
// plain words ("not valid JSON: unexpected '}' where a value should be"). A valid text whose
// parsed form (at most parsedBytes) the allocator cannot hold now is refused too, with
// outOfMemory set, before anything of it is built: parse a text only once this accepts it.
struct JsonTextProblem {
  bool ok = true;
  TextPosition position;
  std::string reason;
  bool outOfMemory = false;
  int64_t parsedBytes = 0;
};
JsonTextProblem checkJsonText(const std::string& text);

// Where the value at a path such as "layers[0].size" starts in a JSON text that checkJsonText
// accepts; for a path that goes further than the text (a missing field), where the deepest
// part of it that exists starts.
TextPosition locateJsonField(const std::string& text, const std::string& path);

// Column-major real matrix (the module's own layout).
struct Matrix {
  int64_t rows = 0;
  int64_t columns = 0;
  std::vector<double> values;
  double at(int64_t r, int64_t c) const { return values[static_cast<size_t>(c * rows + r)]; }
  double& at(int64_t r, int64_t c) { return values[static_cast<size_t>(c * rows + r)]; }
};

// One processing step with its settings exactly as the module reads them: `kind` is the
// ProcessKind code, `outerRows` the rows on the network-output side, `innerRows` those on the
// layer side, `real` the step's real settings and `ints` its integer settings.
struct ProcessStep {
  int64_t kind = 0;
  int64_t outerRows = 0;
  int64_t innerRows = 0;
  std::vector<double> real;
  std::vector<int64_t> ints;
};

// Fitting from data given on the network-output side (rows = outerRows of the step, one column
// per sample and time step; NaN marks unknown values, which the fits skip).
// Min-max map of every row to [low, high] (AffineRescaleA); a row without spread keeps gain 1.
ProcessStep fitMinMax(const Matrix& data, double low = -1.0, double high = 1.0);
// Mean/standard-deviation map to the given mean and deviation (AffineRescaleB); a row without
// spread keeps gain 1.
ProcessStep fitMeanStd(const Matrix& data, double mean = 0.0, double deviation = 1.0);
// Removal of rows whose known values span at most maxRange (RemovedRowsConstant); they come back
// as the midpoint of their range. Rows without any known value are kept.
ProcessStep fitRemoveConstantRows(const Matrix& data, double maxRange = 0.0);
// Removal of rows without any known value (RemovedRowsUnknown).
ProcessStep fitRemoveUnknownRows(const Matrix& data);
// An indicator row after each row that has an unknown value in the data (IndicatorRows).
ProcessStep fitIndicatorRows(const Matrix& data);
// Principal-component transform (LinearTransform) of the columns without unknown values: keeps
// the components whose share of the total energy (sum of squares) is at least minFraction and
// drops components that are numerically zero. Uncentered: put a mean/std step before it for the
// classic centred form.
ProcessStep fitPrincipalComponents(const Matrix& data, double minFraction = 0.0);

// The step's forward map (network-output side to layer side, what the fitted step does to
// targets) and its reverse map (layer side to network-output side, as the module computes it).
Matrix applyForward(const ProcessStep& step, const Matrix& data);
Matrix applyReverse(const ProcessStep& step, const Matrix& data);

// One weight matrix or bias vector of the parameter vector.
struct ParamBlock {
  std::string name;    // "weight x->hidden", "weight hidden->out", "bias hidden"
  std::string role;    // "inputWeight", "layerWeight" or "bias"
  std::string from;    // source input or layer (empty for a bias)
  std::string to;      // the layer
  int64_t offset = 0;  // index in params; also the first row in je/jj (jacobianRow)
  int64_t count = 0;   // number of values
  int64_t rows = 0;    // values form a rows x columns column-major matrix (count = rows*columns)
  int64_t columns = 0;
  bool learn = true;
  int64_t weightKind = 0;  // WeightKind code of a weight, 0 for a bias
};

struct OutputInfo {
  std::string layer;
  int64_t layerIndex = 0;
  int64_t size = 0;                // rows of the network output (in targets)
  int64_t targetRowOffset = 0;     // first row in targets and masks
  std::vector<ProcessStep> steps;  // step 0 nearest to the network output
};

// How a closed loop feeds an output back into an input (Network::feedbackValues).
enum class FeedbackValues {
  NetworkOutput,  // the output in target units: neither side has processing steps
  LayerOutput,    // the layer's own values: the input's steps are the output's, so the input
                  // in processed units is the layer output itself
};

struct Network {
  std::vector<int64_t> longHints;
  std::vector<double> doubleHints;
  int64_t numParams = 0;
  int64_t inputRows = 0;  // rows of the module's inputData (after the inputs' steps)
  int64_t outputRows = 0;
  int64_t delayStates = 0;
  bool inputRing = false;
  std::vector<std::string> inputNames;  // in input order (rows of inputData stacked so)
  std::vector<int64_t> inputSizes;      // rows of each input in inputData (after its steps)
  // The inputs as the data gives them, before their processing steps: the rows of each input
  // and their sum, and each input's chain (step 0 meets the data, the last step the module's
  // inputData). An input without steps has the same rows on both sides.
  int64_t dataInputRows = 0;
  std::vector<int64_t> dataInputSizes;
  std::vector<std::vector<ProcessStep>> inputSteps;
  std::vector<std::string> layerNames;  // in layer order
  std::vector<int64_t> layerSizes;
  std::vector<int64_t> layerTransferKinds;
  std::vector<int64_t> layerNetInputKinds;
  std::vector<std::vector<double>> inputLow,
      inputHigh;  // value range per input row (declared, carried through the steps)
  // Whether the network weights its errors, and the shape of the errorWeights array the
  // description then expects (0 x 0 without error weights). errorWeightSamples is 1 when the
  // weights are shared by every sample, else the number of samples they are given for.
  bool hasErrorWeights = false;
  int64_t errorWeightRows = 0;
  int64_t errorWeightColumns = 0;
  int64_t errorWeightSamples = 1;
  std::vector<int64_t> simulationOrder;
  std::vector<ParamBlock> params;   // in parameter order
  std::vector<OutputInfo> outputs;  // in target-row order
  std::vector<double> givenParams;  // values given in the definition (NaN where none)

  // Seeded initial parameters (see docs/network-format.md, "Initial parameters"); values given in
  // the definition are kept as given.
  std::vector<double> initialParams(uint64_t seed) const;
  // Minimum workspace size in doubles for the block size, or -1 when it would overflow.
  int64_t workspaceSize(int64_t blockSize) const;
  // The largest block size B <= limit whose workspace fits budget doubles; 0 when not even B = 1
  // fits. limit is typically numSamples.
  int64_t largestBlockSize(int64_t budget, int64_t limit) const;
  // The definition with every fitted step replaced by its explicit settings (pretty JSON).
  std::string explicitDefinition() const;
  // Input data as the data gives it (dataInputRows x columns, the inputs stacked in order,
  // one column per sample and time slot) carried through each input's steps to the module's
  // inputData (inputRows x columns). Throws DefinitionError when the rows do not match.
  Matrix processInputs(const Matrix& data) const;
  // What a closed loop from output `output` (index in outputs) into input `input` must feed
  // so that the loop stays in one set of units; throws DefinitionError, naming both, when
  // the input's steps are not the output's (an input fed back takes the steps of its output,
  // "stepsOf" in the definition).
  FeedbackValues feedbackValues(int64_t input, int64_t output) const;
  std::string definitionJson;  // internal: the normalised definition
};

// Parse, validate and build. `targets` (outputRows x columns, the module's targets layout) is
// needed only when an output's processing step is fitted, `inputs` (dataInputRows x columns,
// the inputs as the data gives them) only when an input's step is. Throws DefinitionError.
Network build(const std::string& json,
              const Matrix* targets = nullptr,
              const Matrix* inputs = nullptr);

// The definition with the default processing steps that the hosts give a definition they
// build on data: every output without a "steps" key gets a min-max map to [-1, 1] fitted to
// the targets, every input without one a min-max map to [-1, 1] fitted to the input data, and
// the input named `feedbackInput` (empty: none), which receives past targets, the steps of
// the first output ("stepsOf"), so that a closed loop stays in one set of units. "steps": []
// keeps raw units. `scaledOutputs` and `scaledInputs` (may be null) receive the indices given
// the defaults. Throws DefinitionError for text that is not a JSON object.
std::string withDefaultSteps(const std::string& json,
                             const std::string& feedbackInput,
                             std::vector<int64_t>* scaledOutputs = nullptr,
                             std::vector<int64_t>* scaledInputs = nullptr);

// The delays of one input weight, by the names of its input and its layer.
struct InputWeightDelays {
  std::string input;
  std::string layer;
  std::vector<int64_t> delays;
};

// What a definition asks of the data, read without building the network and so without the
// target data that fitted processing steps need: the inputs in order, the rows of the targets
// (the sum of the outputs' sizes) and the history steps. Only the fields that these depend on
// are checked; build() checks the rest.
struct Shape {
  std::vector<std::string> inputNames;
  std::vector<int64_t> inputSizes;  // rows of each input in the data (before its steps)
  int64_t inputRows = 0;
  int64_t outputRows = 0;
  int64_t delayStates = 0;
  std::vector<InputWeightDelays> inputWeights;
  bool needsTargets = false;  // an output's step is fitted: build() needs the targets
  bool needsInputs = false;   // an input's step is fitted: build() needs the input data
};
Shape readShape(const std::string& json);

// Non-throwing form: ok false and `error` set for a bad definition.
struct BuildResult {
  bool ok = false;
  std::string error;
  std::string errorField, errorReason;  // DefinitionError::field() and reason()
  Network network;
};
BuildResult tryBuild(const std::string& json,
                     const Matrix* targets = nullptr,
                     const Matrix* inputs = nullptr);

// Kind names and codes (the enumerator names of the module); 0 for an unknown name.
int64_t transferKindCode(const std::string& name);
int64_t weightKindCode(const std::string& name);
int64_t processKindCode(const std::string& name);
std::string transferKindName(int64_t code);
std::string weightKindName(int64_t code);
std::string processKindName(int64_t code);

}  // namespace netjac::builder
