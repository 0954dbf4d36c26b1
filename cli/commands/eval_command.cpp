// `netjac eval NET.json --data DATA.csv`: one module call, je, jj, perfs and counts.
#include <cmath>

#include "commands/options.h"
#include "commands/prepare.h"
#include "commands/subcommand.h"
#include "commands/training.h"
#include "commands/training_report.h"
#include "distributed/distributed.h"
#include "ensemble.h"
#include "numeric/counted.h"
#include "report/report.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

// Evaluates a network at fixed parameters on a data file and reports its sums and figures without
// training. The run prepares this rank's share, chooses the sets and the members' parameters, and
// evaluates each member; for several members the reported figures come from their mean output. The
// results are then brought to the writer, which alone converts them to levels, writes the files
// and prints. Work that the ranks do together therefore comes first, and reporting last.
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
    addSpreadOption(app, spread_);
    app->footer(kLayoutsHelp);
  }

  int run(std::ostream& out) override {
    // Option and path checks need no data, so they come before the network file is read.
    checkOutputOptions(outputs_);
    checkSpreadWritten(spread_, outputs_, false);
    checkOutputPaths({{"--result", resultPath_}, {"--outputs", outputs_.outputsPath}},
                     inputPaths(netPath_, data_));
    const NetworkFile f = readNetworkFile(netPath_);
    resolveDataOptions(data_, f, app);
    ProcessShare& where = *ranks;
    where.checkSplitFile(data_.splitFile);
    Prepared p = prepare(f, data_, true, &where);
    train::Sets sets = chooseSets(data_, p.data, false, where.fingerprint(p.data));
    const train::Split split = evaluationSplit(sets, data_);
    const std::vector<std::vector<double>> members = chooseMembers(data_, f, p.net);
    const bool ensemble = members.size() > 1;
    checkMembersAlone(where, netPath_, members.size(), spread_);
    // The same masks go to the single evaluations and to simulateMembers, so both sum over the
    // same sets.
    const std::vector<double> masks = where.masks(p.data, sets, split);
    const nj_options evaluation = data_.evaluationOptions();
    // Set up once and evaluated with each member's parameters in turn; the members share the data,
    // masks and options.
    train::ModuleCall call =
        where.prepareCall(p.net, p.data, masks, data_.settings.blockSize, evaluation);
    std::vector<train::Evaluation> evaluations;
    for (const std::vector<double>& m : members)
      evaluations.push_back(where.evaluator(call, p.data)(m));
    // An ensemble's figures are those of its members' mean output.
    std::vector<double> outputs, spread;
    // For a single member this stays the result, even with --spread. Only an ensemble replaces it,
    // with the sums of the mean output.
    train::Evaluation mean = evaluations[0];
    // Outputs are computed only when something needs them: an ensemble's figures, the spread, or
    // an outputs file. Otherwise the vector stays empty.
    if (ensemble || spread_) {
      const train::Simulation s = train::simulateMembers(
          p.net, p.data, members, data_.settings.blockSize, evaluation, -1, masks, &spread);
      outputs = s.outputs;
      if (ensemble) mean = s.sums;
    } else if (!outputs_.outputsPath.empty()) {
      outputs = where.outputs(p.net, p.data, members[0], data_.settings.blockSize, evaluation);
    }
    // A network of differenced targets: the figures' R^2 and the outputs in levels.
    train::Dataset held;
    const train::Dataset& data = dataInLevels(p, where.writerData(p.data), held);
    // The other ranks leave here for the last agreement in runNetjac, so a step that every rank
    // must join belongs above this line.
    if (!where.writer) return 0;
    // Replaced only now because the masks above were built from this rank's own sets.
    sets = where.writerSets(data, sets, split);
    const std::vector<SetFigures> figures = setFigures(mean, data, sets);

    // Takes sets by reference, so it sees the writer's sets assigned above. Entry g of perfs and
    // counts belongs to entry g of sets.names.
    auto sums = [&](const train::Evaluation& e) {
      json r;
      r["je"] = e.je;
      r["jj"] = e.jj;  // column-major numParams x numParams
      r["perfs"] = json::array();
      r["counts"] = json::array();
      for (size_t g = 0; g < sets.names.size(); ++g) {
        r["perfs"].push_back(e.perfs[g]);
        r["counts"].push_back(e.counts[g]);
      }
      r["mse"] = mseJson(e, sets);
      return r;
    };
    json r = sums(mean);
    r["numParams"] = p.net.numParams;
    r["sets"] = sets.names;
    r["figures"] = figuresJson(figures);
    // The mean output has no single parameter vector to differentiate by, so the top level keeps
    // only its sums, and each entry of members carries its own je and jj, in the order the
    // parameters were chosen.
    if (ensemble) {
      // je and jj belong to each member; the sums above are the mean output's.
      r.erase("je");
      r.erase("jj");
      r["members"] = json::array();
      for (const train::Evaluation& e : evaluations) r["members"].push_back(sums(e));
    }
    if (!resultPath_.empty()) writeFileAtomically(resultPath_, r.dump(2) + "\n");
    // Without targets the sets are passed as null, and without --spread so is the spread.
    if (!outputs_.outputsPath.empty())
      writeFileAtomically(outputs_.outputsPath,
                          outputsCsv(data,
                                     inLevels(p, outputs),
                                     data.hasTargets ? &sets : nullptr,
                                     spread_ ? &spread : nullptr));

    // Standard output gets the object on one line, while the result file is indented. A verbosity
    // that is neither Json nor Text prints nothing.
    if (outputs_.verbosity() == Verbosity::Json) {
      out << r.dump() << "\n";
    } else if (outputs_.verbosity() == Verbosity::Text) {
      // The Euclidean length of je: entries 3 and 4 give 5.
      auto jeNorm = [](const train::Evaluation& e) {
        double norm = 0.0;
        for (double v : e.je) norm += v * v;
        return std::sqrt(norm);
      };
      out << "evaluated " << netPath_ << " (" << counted(p.net.numParams, "parameter")
          << (ensemble ? ", " + counted(static_cast<int64_t>(members.size()), "member") : "")
          << ") on " << data_.dataPath << ": " << counted(where.numSamples(p.data), "sample")
          << " x " << counted(where.numTimeSteps(p.data), "time step") << where.overText() << "\n";
      const std::string note = scalingNote(p);
      if (!note.empty()) out << note << "\n";
      if (ensemble) {
        // Members are numbered from 0, matching their index in the JSON array.
        for (size_t k = 0; k < evaluations.size(); ++k)
          out << "member " << k << ": MSE " << mseLine(evaluations[k], sets)
              << ", |je| over the first set " << sci(jeNorm(evaluations[k])) << "\n";
        out << "the ensemble (the mean of " << members.size() << " members' outputs):\n";
      }
      out << figuresTable(figures);
      // An ensemble has already shown this value for each member.
      if (!ensemble) out << "|je| over the first set " << sci(jeNorm(mean)) << "\n";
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
  bool spread_ = false;
};

}  // namespace

// The caller must keep the returned object through both parse and run, since the parser writes
// into its fields.
std::unique_ptr<Subcommand> addEvalCommand(CLI::App& netjac) {
  return std::make_unique<EvalCommand>(netjac);
}

}  // namespace netjac::cli
