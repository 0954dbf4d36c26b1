// `netjac eval NET.json --data DATA.csv`: one module call, je, jj, perfs and counts.
#include <cmath>

#include "distributed.h"
#include "error_weights.h"
#include "network.h"
#include "options.h"
#include "prepare.h"
#include "report.h"
#include "subcommand.h"
#include "training.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

// The constructor binds the command-line options to the fields, parsing fills them, and run reads
// them, so the object must outlive the parsing.
class EvalCommand : public Subcommand {
 public:
  explicit EvalCommand(CLI::App& netjac) {
    app = netjac.add_subcommand("eval",
                                "evaluate a network once on a data file: je, jj, perfs and counts");
    app->add_option("network", netPath_, "network definition or trained network file (JSON)")
        ->required()
        ->type_name("NET.json");
    addDataOptions(app, data_, true);
    app->add_flag("--all", all_, "one set of all targets (the same as --split 1,0,0)");
    app->add_option("--result", resultPath_, "write je, jj, perfs and counts as JSON to FILE")
        ->type_name("FILE.json");
    addOutputOptions(app, outputs_, false);
    app->footer(kLayoutsHelp);
  }

  // With a cluster all ranks walk through the same collective steps up to the writer test; only
  // the writer reports.
  int run(std::ostream& out) override {
    checkOutputOptions(outputs_);
    const NetworkFile f = readNetworkFile(netPath_);
    resolveDataOptions(data_, f, app, "1,0,0");
    // Overrides whatever split was resolved above, so it has to come before the split is parsed.
    if (all_) data_.split = "1,0,0";
    const Split split = parseSplit(data_.split, data_.seed);
    Ranks& where = *ranks;
    Prepared p = prepare(f, data_.dataPath, layoutOf(data_.layout), data_.feedback, true, &where);
    attachErrorWeights(p, data_.errorWeightsPath, where.cluster != nullptr);
    const std::vector<double> params = chooseParams(data_, f, p.net);
    const std::vector<double> masks = where.masks(p.data, split);
    const nj_options evaluation = data_.evaluationOptions();
    ModuleCall call = where.prepareCall(p.net, p.data, masks, data_.blockSize, evaluation);
    // The full evaluator is needed here, not the one of sums alone, because je and jj are
    // reported. With a cluster jj is filled on rank 0 only, which is also the rank that writes it.
    const Evaluation e = where.evaluator(call, p.data)(params);
    std::vector<double> outputs;
    // Running the outputs is collective, so every rank does it although only the writer receives
    // values.
    if (!outputs_.outputsPath.empty())
      outputs = where.outputs(p.net, p.data, params, data_.blockSize, evaluation);
    // Gathering the targets costs communication and is needed only for the outputs file; otherwise
    // this process's own data is enough.
    const Dataset& data =
        where.cluster && !outputs_.outputsPath.empty() ? where.writerData(p.data) : p.data;
    // The other ranks leave here. A collective call placed below this line would leave rank 0
    // waiting for them forever.
    if (!where.writer) return 0;

    json r;
    r["numParams"] = p.net.numParams;
    r["je"] = e.je;
    r["jj"] = e.jj;  // column-major numParams x numParams
    r["perfs"] = {e.perfs[0], e.perfs[1], e.perfs[2]};
    r["counts"] = {e.counts[0], e.counts[1], e.counts[2]};
    r["mse"] = mseJson(e);
    // The file gets the indented form; the Json verbosity below prints the same object on a single
    // line.
    if (!resultPath_.empty()) writeFileAtomically(resultPath_, r.dump(2) + "\n");
    if (!outputs_.outputsPath.empty())
      writeFileAtomically(outputs_.outputsPath, outputsCsv(data, outputs));

    if (outputs_.verbosity() == Verbosity::Json) {
      out << r.dump() << "\n";
    } else if (outputs_.verbosity() == Verbosity::Text) {
      // The plain length of je, so (3, 4) gives 5. The gradient reported in training is a
      // different figure: it is doubled and divided by the training count.
      double norm = 0.0;
      for (double v : e.je) norm += v * v;
      out << "evaluated " << netPath_ << " (" << p.net.numParams << " parameters) on "
          << data_.dataPath << ": " << where.numSamples(p.data) << " samples x "
          << where.numTimeSteps(p.data) << " time steps" << where.overText() << "\n";
      const char* names[3] = {"train", "val", "test"};
      // A set without known targets has count 0, and its MSE is NaN rather than 0.
      for (int g = 0; g < 3; ++g)
        out << names[g] << ": perfs " << sci(e.perfs[g]) << "  counts " << e.counts[g] << "  MSE "
            << sci(e.mse(g)) << "\n";
      out << "|je| " << sci(std::sqrt(norm)) << "\n";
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
  bool all_ = false;
};

}  // namespace

// The parser keeps references to the fields of the returned object, so the caller must keep it
// alive until the command has run.
std::unique_ptr<Subcommand> addEvalCommand(CLI::App& netjac) {
  return std::make_unique<EvalCommand>(netjac);
}

}  // namespace netjac::cli
