// From a JSON definition to a built network: parsing (parse.cpp, with the field readers of
// read.cpp and the processing steps of steps.cpp), then encoding (encode.cpp).
#include <new>

#include "definition.h"

namespace netjac::builder {

using detail::Depth;
using detail::json;

namespace {

// checkJsonText has already tested nesting, syntax and memory when json::parse runs, so the JSON
// library meets a text that passed all three.
json parseText(const std::string& text) {
  const JsonTextProblem problem = checkJsonText(text);
  // Tested before ok, because an out-of-memory problem also has ok false and would otherwise be
  // reported as a definition error at some line and column.
  if (problem.outOfMemory) throw std::bad_alloc();
  if (!problem.ok)
    throw DefinitionError("definition: line " + std::to_string(problem.position.line) +
                          ", column " + std::to_string(problem.position.column) + ": " +
                          problem.reason);
  return json::parse(text);
}

}  // namespace

Network build(const std::string& text, const Matrix* targets, const Matrix* inputs) {
  json def = parseText(text);
  try {
    detail::Definition d = detail::parseDefinition(std::move(def), targets, inputs, Depth::Network);
    Network net = detail::encode(d);
    // The normalised definition is stored, not the caller's text, so sizes and fitted steps found
    // while parsing are part of it.
    net.definitionJson = d.def.dump();
    return net;
  } catch (const json::exception& e) {
    // A shape the readers did not foresee: still a message, never a crash.
    throw DefinitionError(std::string("definition: ") + e.what());
  }
}

Shape readShape(const std::string& text) {
  json def = parseText(text);
  try {
    const detail::Definition d =
        detail::parseDefinition(std::move(def), nullptr, nullptr, Depth::Shape);
    Shape s;
    for (const detail::Input& in : d.inputs) {
      s.inputNames.push_back(in.name);
      s.inputSizes.push_back(in.size);
      s.inputRows += in.size;
    }
    // At this depth an output size that depends on a fit is still 0 and adds nothing to the sum.
    for (const detail::Output& o : d.outputs) s.outputRows += o.size;
    s.delayStates = d.delayStates;
    for (const detail::Weight& w : d.weights)
      if (w.fromInput)
        s.inputWeights.push_back(InputWeightDelays{
            d.inputs[detail::at(w.source)].name, d.layers[detail::at(w.target)].name, w.delays});
    s.needsTargets = d.needsTargets;
    s.needsInputs = d.needsInputs;
    return s;
  } catch (const json::exception& e) {
    throw DefinitionError(std::string("definition: ") + e.what());
  }
}

// Turns DefinitionError and bad_alloc into fields of the result; other exceptions pass through. ok
// is set last, after build has returned a network.
BuildResult tryBuild(const std::string& text, const Matrix* targets, const Matrix* inputs) {
  BuildResult r;
  try {
    r.network = build(text, targets, inputs);
    r.ok = true;
  } catch (const DefinitionError& e) {
    r.error = e.what();
    r.errorField = e.field();
    r.errorReason = e.reason();
  } catch (const std::bad_alloc&) {
    r.error = "definition: out of memory";
  }
  return r;
}

// Gives min-max steps to outputs and inputs that name none, and appends their indices to the
// lists, which may be null and are not cleared. Entries that are not objects stay as they are.
// Outputs go first because the input loop needs the first output's layer and whether it was scaled
// here.
std::string withDefaultSteps(const std::string& text,
                             const std::string& feedbackInput,
                             std::vector<int64_t>* scaledOutputs,
                             std::vector<int64_t>* scaledInputs) {
  json def = parseText(text);
  if (!def.is_object()) throw DefinitionError("definition: must be a JSON object");
  const json minMax =
      json::array({{{"kind", "AffineRescaleA"}, {"fit", {{"min", -1}, {"max", 1}}}}});
  std::string firstOutputLayer;
  bool firstOutputScaled = false;
  if (def.contains("outputs") && def["outputs"].is_array())
    for (size_t k = 0; k < def["outputs"].size(); ++k) {
      json& o = def["outputs"][k];
      if (!o.is_object()) continue;
      // Read before the steps test, so a fed-back input can refer to this layer even when the
      // output brings its own steps.
      if (k == 0 && o.contains("layer") && o["layer"].is_string()) firstOutputLayer = o["layer"];
      if (o.contains("steps")) continue;
      o["steps"] = minMax;
      firstOutputScaled = firstOutputScaled || k == 0;
      if (scaledOutputs) scaledOutputs->push_back(static_cast<int64_t>(k));
    }
  if (def.contains("inputs") && def["inputs"].is_array())
    for (size_t k = 0; k < def["inputs"].size(); ++k) {
      json& in = def["inputs"][k];
      if (!in.is_object() || in.contains("steps") || in.contains("stepsOf")) continue;
      const bool fedBack = !feedbackInput.empty() && in.contains("name") &&
                           in["name"] == feedbackInput && !firstOutputLayer.empty();
      if (fedBack)
        in["stepsOf"] = firstOutputLayer;
      else
        in["steps"] = minMax;
      // A fed-back input counts as scaled only if output 0 got the default here: if output 0 had
      // its own steps, the input gets stepsOf but is not listed.
      if (scaledInputs && (!fedBack || firstOutputScaled))
        scaledInputs->push_back(static_cast<int64_t>(k));
    }
  return def.dump();
}

}  // namespace netjac::builder
