// The builder from Python: a network built from its JSON definition, with its description
// blocks, sizes, parameter layout, seeded initial parameters and input steps (BuiltNetwork),
// the shape of the data a definition reads and its default steps.

#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding.h"
#include "netjac/builder.hpp"

namespace netjac::python {

namespace {

using builder::Network;

// A column-major array as the builder's matrix; false for None.
bool matrixOf(py::handle object, const std::string& what, builder::Matrix& m) {
  // None leaves `m` as the caller made it. build() turns the false into a null pointer, while
  // process_inputs ignores it and goes on with its default-constructed matrix.
  if (object.is_none()) return false;
  // Declared before the array so that it outlives it: whatever asDoubles puts here is still held
  // while the values are read below.
  py::object keep;
  Array a = asDoubles(object, what, keep);
  m.rows = nj_rows(a.get());
  m.columns = nj_columns(a.get());
  const double* data = nj_double_data(a.get());
  // The matrix takes its own copy, so it stays valid once the Python object is let go. A 2 x 3
  // array gives 6 values, column after column: row 1, column 2 (from 0) lands at 1 + 2 * 2 = 5.
  m.values.assign(data, data + m.rows * m.columns);
  return true;
}

// Works in three stages: the arguments are copied out of Python, the network is built from those
// copies without the interpreter lock, and the outcome is handed back or raised with the lock held
// again.
std::shared_ptr<Network> build(const std::string& json, py::handle targets, py::handle inputs) {
  const CallGuard guard;
  builder::Matrix t, x;
  // A null pointer tells the builder that no targets were given, which an empty matrix could not.
  // The pointers refer to `t` and `x`, so both must live until tryBuild returns.
  const builder::Matrix* givenTargets = matrixOf(targets, "targets", t) ? &t : nullptr;
  const builder::Matrix* givenInputs = matrixOf(inputs, "inputs", x) ? &x : nullptr;
  builder::BuildResult r;
  {
    // Nothing in this block may touch a Python object. `r` is declared outside so that the result
    // outlives the block.
    const Released released;
    r = builder::tryBuild(json, givenTargets, givenInputs);
  }
  // Thrown only after the lock is back, because the translator in module.cpp creates Python
  // objects; this identifier selects DefinitionError there.
  if (!r.ok) throw ModuleError{"netjac:definition", r.error};
  return std::make_shared<Network>(std::move(r.network));
}

py::list paramBlocks(const Network& n) {
  py::list blocks;
  for (const builder::ParamBlock& b : n.params) {
    py::dict d;
    d["name"] = b.name;
    d["role"] = b.role;
    d["source"] = b.from;
    d["layer"] = b.to;
    d["offset"] = b.offset;
    d["count"] = b.count;
    d["shape"] = py::make_tuple(b.rows, b.columns);
    d["learn"] = b.learn;
    // Kind 0 goes out as an empty string without asking weightKindName for a name.
    d["kind"] = b.weightKind == 0 ? std::string() : builder::weightKindName(b.weightKind);
    blocks.append(d);
  }
  return blocks;
}

}  // namespace

void bindBuiltNetwork(py::module_& m) {
  using namespace pybind11::literals;
  // No constructor is bound, so Python code gets its instances from build(). The holder type must
  // match the shared_ptr which that function returns.
  py::class_<Network, std::shared_ptr<Network>>(m, "BuiltNetwork")
      .def_property_readonly("long_hints", [](const Network& n) { return copyOf(n.longHints); })
      .def_property_readonly("double_hints", [](const Network& n) { return copyOf(n.doubleHints); })
      .def_readonly("num_params", &Network::numParams)
      .def_readonly("input_rows", &Network::inputRows)
      .def_readonly("output_rows", &Network::outputRows)
      .def_readonly("delay_states", &Network::delayStates)
      .def_readonly("input_ring", &Network::inputRing)
      .def_readonly("input_names", &Network::inputNames)
      .def_readonly("input_sizes", &Network::inputSizes)
      .def_readonly("layer_names", &Network::layerNames)
      .def_readonly("layer_sizes", &Network::layerSizes)
      .def_readonly("has_error_weights", &Network::hasErrorWeights)
      .def_readonly("error_weight_rows", &Network::errorWeightRows)
      .def_readonly("error_weight_columns", &Network::errorWeightColumns)
      .def_property_readonly("param_blocks", &paramBlocks)
      .def("initial_params",
           [](const Network& n, uint64_t seed) { return copyOf(n.initialParams(seed)); })
      .def("workspace_size", &Network::workspaceSize)
      .def("largest_block_size", &Network::largestBlockSize)
      .def("explicit_definition", &Network::explicitDefinition)
      .def_readonly("data_input_rows", &Network::dataInputRows)
      .def_readonly("data_input_sizes", &Network::dataInputSizes)
      .def_property_readonly("has_input_steps",
                             [](const Network& n) {
                               // One input with steps is enough: lists of 0, 2 and 0 steps give
                               // True, and a network without inputs gives False.
                               for (const auto& steps : n.inputSteps)
                                 if (!steps.empty()) return true;
                               return false;
                             })
      .def_property_readonly("output_layers",
                             [](const Network& n) {
                               std::vector<int64_t> layers;
                               for (const builder::OutputInfo& o : n.outputs)
                                 layers.push_back(o.layerIndex);
                               return layers;
                             })
      .def(
          "process_inputs",
          [](const Network& n, py::handle data) {
            builder::Matrix given;
            matrixOf(data, "inputs", given);
            try {
              const builder::Matrix out = n.processInputs(given);
              // Fortran order matches the matrix's column-major values, so a single block copy
              // fills the array; 2 x 3 doubles are 48 bytes.
              py::array_t<double, py::array::f_style> a({out.rows, out.columns});
              // An empty vector may have a null data pointer, which memcpy must not be given even
              // for zero bytes.
              if (!out.values.empty())
                std::memcpy(
                    a.mutable_data(), out.values.data(), out.values.size() * sizeof(double));
              return a;
            } catch (const builder::DefinitionError& e) {
              // Surfaces as a plain ValueError, unlike the definition errors of the other
              // functions here, which carry an identifier.
              throw py::value_error(e.what());
            }
          },
          "data"_a)
      .def(
          "feedback_layer_values",
          [](const Network& n, int64_t input, int64_t output) {
            try {
              return n.feedbackValues(input, output) == builder::FeedbackValues::LayerOutput ? 1
                                                                                             : 0;
            } catch (const builder::DefinitionError& e) {
              throw ModuleError{"netjac:definition", e.what()};
            }
          },
          "input"_a,
          "output"_a);
  m.def("build", &build, "definition"_a, "targets"_a = py::none(), "inputs"_a = py::none());
  m.def(
      "data_shape",
      [](const std::string& json) {
        try {
          const builder::Shape s = builder::readShape(json);
          return py::make_tuple(s.inputRows, s.delayStates);
        } catch (const builder::DefinitionError& e) {
          throw ModuleError{"netjac:definition", e.what()};
        }
      },
      "definition"_a);
  m.def(
      "with_default_steps",
      [](const std::string& json, const std::string& feedbackInput) {
        // withDefaultSteps fills both through pointers, so it has to finish before the tuple
        // converts them to Python lists.
        std::vector<int64_t> outputs, inputs;
        try {
          const std::string text =
              builder::withDefaultSteps(json, feedbackInput, &outputs, &inputs);
          return py::make_tuple(text, outputs, inputs);
        } catch (const builder::DefinitionError& e) {
          throw ModuleError{"netjac:definition", e.what()};
        }
      },
      "definition"_a,
      "feedback_input"_a = "");
}

}  // namespace netjac::python
