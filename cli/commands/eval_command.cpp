// `netjac eval NET.json --data DATA.csv`: one module call, je, jj, perfs and counts.
#include <cmath>

#include "distributed.h"
#include "options.h"
#include "prepare.h"
#include "report.h"
#include "subcommand.h"
#include "trainer_names.h"
#include "training.h"
#include "training_report.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

class EvalCommand : public Subcommand {
 public:
  explicit EvalCommand(CLI::App& netjac) {
    app = netjac.add_subcommand("eval",
                                "evaluate a network once on a data file: je, jj, perfs and counts");
    addNetworkArgument(app, netPath_);
    addDataOptions(app, data_, true);
    app->add_option("--result", resultPath_, "write je, jj, perfs and counts as JSON to FILE")
        ->type_name("FILE.json");
    addOutputOptions(app, outputs_, false);
    app->footer(kLayoutsHelp);
  }

  int run(std::ostream& out) override {
    checkOutputOptions(outputs_);
    checkOutputPaths({{"--result", resultPath_}, {"--outputs", outputs_.outputsPath}},
                     inputPaths(netPath_, data_));
    const NetworkFile f = readNetworkFile(netPath_);
    resolveDataOptions(data_, f, app);
    ProcessShare& where = *ranks;
    where.checkSplitFile(data_.splitFile);
    Prepared p = prepare(f, data_, true, &where);
    Sets sets = chooseSets(data_, p.data, false, where.fingerprint(p.data));
    const std::string splitText = evaluationSplit(sets, data_);
    const std::vector<double> params = chooseParams(data_, f, p.net);
    const std::vector<double> masks =
        where.masks(p.data, sets, splitText, data_.seed, data_.splitMode);
    const nj_options evaluation = data_.evaluationOptions();
    ModuleCall call = where.prepareCall(p.net, p.data, masks, data_.blockSize, evaluation);
    const Evaluation e = where.evaluator(call, p.data)(params);
    std::vector<double> outputs;
    if (!outputs_.outputsPath.empty())
      outputs = where.outputs(p.net, p.data, params, data_.blockSize, evaluation);
    const Dataset& data = where.writerData(p.data);
    if (!where.writer) return 0;
    sets = where.writerSets(data, sets, splitText, data_.seed, data_.splitMode);
    const std::vector<SetFigures> figures = setFigures(e, data, sets);

    json r;
    r["numParams"] = p.net.numParams;
    r["je"] = e.je;
    r["jj"] = e.jj;  // column-major numParams x numParams
    r["sets"] = sets.names;
    r["perfs"] = json::array();
    r["counts"] = json::array();
    for (size_t g = 0; g < sets.names.size(); ++g) {
      r["perfs"].push_back(e.perfs[g]);
      r["counts"].push_back(e.counts[g]);
    }
    r["mse"] = mseJson(e, sets);
    r["figures"] = figuresJson(figures);
    if (!resultPath_.empty()) writeFileAtomically(resultPath_, r.dump(2) + "\n");
    if (!outputs_.outputsPath.empty())
      writeFileAtomically(outputs_.outputsPath,
                          outputsCsv(data, outputs, data.hasTargets ? &sets : nullptr));

    if (outputs_.verbosity() == Verbosity::Json) {
      out << r.dump() << "\n";
    } else if (outputs_.verbosity() == Verbosity::Text) {
      double norm = 0.0;
      for (double v : e.je) norm += v * v;
      out << "evaluated " << netPath_ << " (" << counted(p.net.numParams, "parameter") << ") on "
          << data_.dataPath << ": " << counted(where.numSamples(p.data), "sample") << " x "
          << counted(where.numTimeSteps(p.data), "time step") << where.overText() << "\n";
      const std::string note = scalingNote(p);
      if (!note.empty()) out << note << "\n";
      out << figuresTable(figures);
      out << "|je| over the first set " << sci(std::sqrt(norm)) << "\n";
      if (!resultPath_.empty()) out << "wrote je, jj, perfs and counts to " << resultPath_ << "\n";
      if (!outputs_.outputsPath.empty())
        out << "wrote the outputs to " << outputs_.outputsPath << "\n";
    }
    return 0;
  }

 private:
  std::string netPath_, resultPath_;
  DataOptions data_;
  OutputOptions outputs_;
};

}  // namespace

std::unique_ptr<Subcommand> addEvalCommand(CLI::App& netjac) {
  return std::make_unique<EvalCommand>(netjac);
}

}  // namespace netjac::cli
