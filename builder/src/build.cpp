// From a JSON definition to a built network: parsing (parse.cpp, with the field readers of
// read.cpp and the processing steps of steps.cpp), then encoding (encode.cpp).
#include "definition.h"

namespace netjac::builder {

using detail::Depth;
using detail::json;

namespace {

json parseText(const std::string& text) {
  const JsonTextProblem problem = checkJsonText(text);
  if (!problem.ok)
    throw DefinitionError("definition: line " + std::to_string(problem.position.line) +
                          ", column " + std::to_string(problem.position.column) + ": " +
                          problem.reason);
  return json::parse(text);
}

}  // namespace

Network build(const std::string& text, const Matrix* targets) {
  json def = parseText(text);
  try {
    detail::Definition d = detail::parseDefinition(std::move(def), targets, Depth::Network);
    Network net = detail::encode(d);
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
    const detail::Definition d = detail::parseDefinition(std::move(def), nullptr, Depth::Shape);
    Shape s;
    for (const detail::Input& in : d.inputs) {
      s.inputNames.push_back(in.name);
      s.inputSizes.push_back(in.size);
      s.inputRows += in.size;
    }
    for (const detail::Output& o : d.outputs) s.outputRows += o.size;
    s.delayStates = d.delayStates;
    for (const detail::Weight& w : d.weights)
      if (w.fromInput)
        s.inputWeights.push_back(InputWeightDelays{
            d.inputs[detail::at(w.source)].name, d.layers[detail::at(w.target)].name, w.delays});
    s.needsTargets = d.needsTargets;
    return s;
  } catch (const json::exception& e) {
    throw DefinitionError(std::string("definition: ") + e.what());
  }
}

BuildResult tryBuild(const std::string& text, const Matrix* targets) {
  BuildResult r;
  try {
    r.network = build(text, targets);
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

}  // namespace netjac::builder
