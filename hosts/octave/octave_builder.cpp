// The network builder for Octave: __netjac_build__ turns a JSON network definition into the
// description structure, seeded initial parameters and the layout facts a training script
// needs. netjac_network.m is the function people call; this is the thin layer under it.
#include <octave/Cell.h>
#include <octave/oct-map.h>
#include <octave/oct.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "netjac/builder.hpp"

namespace {

// Copies element by element into an n x 1 vector; an empty input gives 0 x 1, so the field still
// exists and has one column.
ColumnVector column(const std::vector<double>& v) {
  ColumnVector c(static_cast<octave_idx_type>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) c(static_cast<octave_idx_type>(i)) = v[i];
  return c;
}

// Stays int64 instead of going through double, which holds whole numbers exactly only up to 2^53.
int64NDArray longColumn(const std::vector<int64_t>& v) {
  int64NDArray c(dim_vector(static_cast<octave_idx_type>(v.size()), 1));
  for (size_t i = 0; i < v.size(); ++i) c(static_cast<octave_idx_type>(i)) = v[i];
  return c;
}

// Gives a 1 x n cell row, while paramBlocks builds n x 1.
Cell names(const std::vector<std::string>& v) {
  Cell c(1, static_cast<octave_idx_type>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) c(static_cast<octave_idx_type>(i)) = v[i];
  return c;
}

// Builds an n x 1 struct array field by field. Each Cell has the same n x 1 shape as the map,
// because assign rejects a field whose dimensions differ. No blocks gives a 0 x 1 array that still
// has all its fields.
octave_map paramBlocks(const std::vector<netjac::builder::ParamBlock>& blocks) {
  const auto n = static_cast<octave_idx_type>(blocks.size());
  Cell name(n, 1), role(n, 1), from(n, 1), to(n, 1), offset(n, 1), count(n, 1), rows(n, 1),
      columns(n, 1), learn(n, 1);
  for (octave_idx_type k = 0; k < n; ++k) {
    const auto& b = blocks[static_cast<size_t>(k)];
    name(k) = b.name;
    role(k) = b.role;
    from(k) = b.from;
    to(k) = b.to;
    offset(k) = static_cast<double>(b.offset);  // 0-based, as in the description
    count(k) = static_cast<double>(b.count);
    rows(k) = static_cast<double>(b.rows);
    columns(k) = static_cast<double>(b.columns);
    learn(k) = b.learn;
  }
  octave_map m(dim_vector(n, 1));
  m.assign("name", name);
  m.assign("role", role);
  m.assign("from", from);
  m.assign("to", to);
  m.assign("offset", offset);
  m.assign("count", count);
  m.assign("rows", rows);
  m.assign("columns", columns);
  m.assign("learn", learn);
  return m;
}

// The seed reaches initialParams alone; the other fields depend on the network only, so two seeds
// give structures that differ at most in params.
octave_scalar_map describe(const netjac::builder::Network& net, uint64_t seed) {
  octave_scalar_map description;
  description.assign("long", longColumn(net.longHints));
  description.assign("double", column(net.doubleHints));
  octave_scalar_map s;
  s.assign("description", description);
  s.assign("params", column(net.initialParams(seed)));
  // Sizes go out as doubles so that scripts can calculate with them without falling into Octave's
  // integer arithmetic.
  s.assign("numParams", static_cast<double>(net.numParams));
  s.assign("inputRows", static_cast<double>(net.inputRows));
  s.assign("outputRows", static_cast<double>(net.outputRows));
  s.assign("delayStates", static_cast<double>(net.delayStates));
  s.assign("inputLayout", net.inputRing ? "ring" : "normal");
  // Rows first, then columns, the order Octave uses for sizes, so a script can pass the vector
  // straight to zeros or ones.
  RowVector ew(2);
  ew(0) = static_cast<double>(net.errorWeightRows);
  ew(1) = static_cast<double>(net.errorWeightColumns);
  s.assign("errorWeightsSize", ew);
  s.assign("inputNames", names(net.inputNames));
  // The inputs as the data gives them, and whether their steps change them on the way to the
  // module's inputData (netjac_process_inputs carries data through them).
  s.assign("dataInputRows", static_cast<double>(net.dataInputRows));
  // One input with a non-empty step list is enough: lists of 0, 2 and 0 steps give true, while no
  // inputs at all give false.
  bool inputSteps = false;
  for (const auto& steps : net.inputSteps) inputSteps = inputSteps || !steps.empty();
  s.assign("inputSteps", inputSteps);
  s.assign("layerNames", names(net.layerNames));
  s.assign("paramBlocks", paramBlocks(net.params));
  s.assign("definition", net.explicitDefinition());
  return s;
}

// Looks at class, complexity and number of dimensions only. Scalars, empty matrices and NaN values
// pass; single, integer and logical arrays do not.
bool realMatrix(const octave_value& v) {
  return v.is_double_type() && !v.iscomplex() && v.ndims() == 2;
}

// Expects a value that realMatrix accepts. The elements are copied in Octave's column-major order:
// in a 2 x 3 matrix, row 1 of column 2 (from 0) is values[1 + 2 * 2] = values[5].
netjac::builder::Matrix builderMatrix(const octave_value& v) {
  netjac::builder::Matrix m;
  const NDArray a = v.array_value();
  m.rows = a.rows();
  m.columns = a.columns();
  m.values.assign(a.data(), a.data() + a.numel());
  return m;
}

}  // namespace

DEFUN_DLD(__netjac_process_inputs__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{inputData} =} __netjac_process_inputs__ (@var{json}, @var{x})\n"
          "Carry input data through the inputs' steps; see netjac_process_inputs.\n"
          "@end deftypefn") {
  if (args.length() != 2)
    error_with_id("netjac:argumentCount",
                  "netjac_process_inputs: __netjac_process_inputs__ takes 2 inputs (json, x)");
  if (!realMatrix(args(1)))
    error_with_id("netjac:argumentClass",
                  "netjac_process_inputs: input 2 (x) must be a real double matrix");
  std::string error;
  Matrix result;
  // Success has its own flag, so a failure whose message is empty still raises an error instead of
  // returning an empty matrix.
  bool done = false;
  try {
    // The explicit definition of a network holds its steps with their settings: built again
    // without data, it maps data as the network was fitted.
    netjac::builder::BuildResult r = netjac::builder::tryBuild(args(0).string_value());
    if (r.ok) {
      const netjac::builder::Matrix out = r.network.processInputs(builderMatrix(args(1)));
      // The result gets its full size before the copy, since std::copy writes through the raw
      // pointer and does not grow the matrix.
      result = Matrix(out.rows, out.columns);
      std::copy(out.values.begin(), out.values.end(), result.fortran_vec());
      done = true;
    } else {
      error = r.error;
    }
  } catch (const std::bad_alloc&) {
    // Raising inside a handler is fine here: the exception that error_with_id throws is not caught
    // by the other handlers of the same try.
    error_with_id("netjac:outOfMemory", "netjac_process_inputs: not enough memory");
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The message goes in through "%s", so a percent sign in it is not read as a format.
  if (!done) error_with_id("netjac:data", "netjac_process_inputs: %s", error.c_str());
  return ovl(result);
}

// Returns one row per link: the two given columns, then 1 where feedbackValues answers LayerOutput
// and 0 otherwise. A 0 x 2 input gives 0 x 3, but a 0 x 0 one is refused for its column count.
DEFUN_DLD(__netjac_feedback__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{links} =} __netjac_feedback__ (@var{json}, @var{links})\n"
          "The closed-loop links of a network; see netjac_feedback.\n"
          "@end deftypefn") {
  if (args.length() != 2)
    error_with_id("netjac:argumentCount",
                  "netjac_feedback: __netjac_feedback__ takes 2 inputs (json, links)");
  const octave_value& l = args(1);
  if (!realMatrix(l) || l.columns() != 2)
    error_with_id("netjac:argumentClass",
                  "netjac_feedback: input 2 (links) must be a matrix of two columns, [input, "
                  "layer] per fed-back input (counted from 1)");
  const Matrix given = l.matrix_value();
  Matrix links(given.rows(), 3);
  // Two strings keep the causes apart: a definition that tryBuild refuses raises
  // netjac:definition, a bad link or a thrown exception netjac:feedback.
  std::string error, definitionError;
  try {
    netjac::builder::BuildResult r = netjac::builder::tryBuild(args(0).string_value());
    if (!r.ok) definitionError = r.error;
    const netjac::builder::Network& net = r.network;
    // r.ok in the condition skips the loop after a refused definition, so the network of a failed
    // build is not read.
    for (octave_idx_type k = 0; r.ok && k < given.rows(); ++k) {
      const double input = given(k, 0), layer = given(k, 1);
      int64_t output = -1;
      // Turns the layer number into a position in net.outputs: layer 3 matches the output whose
      // layerIndex is 2. Comparing as doubles means 2.5 or NaN matches nothing and leaves output
      // at -1.
      for (size_t o = 0; o < net.outputs.size(); ++o)
        if (static_cast<double>(net.outputs[o].layerIndex + 1) == layer)
          output = static_cast<int64_t>(o);
      // The negated range test also refuses NaN, for which both comparisons are false. It has to
      // come before the cast to int64_t below, which is undefined for NaN or values out of range.
      if (!(input >= 1 && input <= static_cast<double>(net.inputNames.size())) ||
          input != std::floor(input) || output < 0) {
        error = "link " + std::to_string(k + 1) +
                " does not name an input and the layer of "
                "an output (both counted from 1)";
        break;
      }
      // feedbackValues takes the input counted from 0 and the position in net.outputs, not the
      // layer number: input 2 is passed as 1.
      const bool layerValues = net.feedbackValues(static_cast<int64_t>(input) - 1, output) ==
                               netjac::builder::FeedbackValues::LayerOutput;
      links(k, 0) = input;
      links(k, 1) = layer;
      links(k, 2) = layerValues ? 1 : 0;
    }
  } catch (const std::bad_alloc&) {
    error_with_id("netjac:outOfMemory", "netjac_feedback: not enough memory");
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!definitionError.empty())
    error_with_id("netjac:definition", "netjac_feedback: %s", definitionError.c_str());
  if (!error.empty()) error_with_id("netjac:feedback", "netjac_feedback: %s", error.c_str());
  return ovl(links);
}

DEFUN_DLD(__netjac_build__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{net} =} __netjac_build__ (@var{json}, @var{targets}, @var{seed})\n"
          "Build a network from its JSON definition text; see netjac_network.\n"
          "@end deftypefn") {
  if (args.length() != 3)
    error_with_id("netjac:argumentCount",
                  "netjac_network: __netjac_build__ takes 3 inputs (json, targets, seed)");
  if (!args(0).is_string())
    error_with_id("netjac:argumentClass",
                  "netjac_network: input 1 (definition) must be a file name or the JSON text");
  const octave_value& t = args(1);
  // An empty value passes whatever its class and later means that there are no targets.
  if (!t.isempty() && !realMatrix(t))
    error_with_id("netjac:argumentClass",
                  "netjac_network: input 2 (targets) must be a real double matrix or []");
  const octave_value& s = args(2);
  const bool seedNumeric = (s.isnumeric() || s.islogical()) && !s.iscomplex() && s.numel() == 1;
  // Anything but one real number or logical becomes -1, which the range test below refuses, so a
  // single message covers all bad seeds. A logical true gives seed 1.
  const double seed = seedNumeric ? s.double_value() : -1.0;
  // The bound is 2^64 with a strict comparison, because 2^64 - 1 has no double of its own and
  // would round up to 2^64. NaN fails the negated test, and what passes can be cast to uint64_t.
  if (!(seed >= 0 && seed < 18446744073709551616.0) || seed != std::floor(seed))
    error_with_id("netjac:argumentClass",
                  "netjac_network: input 3 (seed) must be a whole number from 0 to 2^64 - 1");

  std::string error;
  octave_scalar_map result;
  bool built = false;
  try {
    const std::string json = args(0).string_value();
    // Held in a named variable because tryBuild receives its address, which must stay valid for
    // the whole call.
    const netjac::builder::Matrix targets =
        t.isempty() ? netjac::builder::Matrix{} : builderMatrix(t);
    netjac::builder::BuildResult r =
        netjac::builder::tryBuild(json, t.isempty() ? nullptr : &targets);
    if (r.ok) {
      // Runs inside the try, so running out of memory while filling the structure is reported like
      // a failure of the build; built is set only once the structure is complete.
      result = describe(r.network, static_cast<uint64_t>(seed));
      built = true;
    } else {
      error = r.error;
    }
  } catch (const std::bad_alloc&) {
    error_with_id("netjac:outOfMemory", "netjac_network: not enough memory to build the network");
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Raised after the try, because error_with_id itself throws and a handler around it could catch
  // that.
  if (!built) error_with_id("netjac:definition", "netjac_network: %s", error.c_str());
  return ovl(result);
}
