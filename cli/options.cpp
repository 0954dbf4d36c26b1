// The shared options of the subcommands and how their values are settled.
#include "options.h"

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "error.h"
#include "prepare.h"

namespace netjac::cli {

using json = nlohmann::json;

// CLI11 writes the parsed values into the fields of `d`, so `d` must live until parsing is over.
// The layout and split defaults named in the help are not set here: both fields stay empty until
// resolveDataOptions fills them. `evalCommand` changes only the help text of --split, which must
// agree with the defaultSplit passed there.
void addDataOptions(CLI::App* cmd, DataOptions& d, bool evalCommand) {
  cmd->add_option("--data", d.dataPath, "CSV data file (see the layouts below)")
      ->required()
      ->type_name("FILE");
  // The validator's description is emptied because the type name already lists the choices in the
  // help.
  cmd->add_option("--layout",
                  d.layout,
                  "static: one row per sample; series: one row per time step, sequences "
                  "separated by blank lines (default static, or the trained file's)")
      ->check(CLI::IsMember({"static", "series"}).description(""))
      ->type_name("static|series");
  cmd->add_option("--feedback",
                  d.feedback,
                  "name of the network input that receives the past targets (open-loop NARX)")
      ->type_name("INPUT");
  cmd->add_option("--split",
                  d.split,
                  std::string("training,validation,test fractions of the target columns") +
                      (evalCommand ? " (default: the trained file's, else 1,0,0)"
                                   : " (default 0.7,0.15,0.15)"))
      ->type_name("A,B[,C]");
  cmd->add_option("--seed", d.seed, "seed of the split (default 1)")->type_name("N");
  cmd->add_option(
         "--init-seed", d.initSeed, "seed of the initial parameters of a definition (default 1)")
      ->type_name("N");
  cmd->add_option("--params",
                  d.paramsPath,
                  "start from (train) or use (eval) the parameters of a trained network file")
      ->type_name("FILE");
  cmd->add_option("--error-weights",
                  d.errorWeightsPath,
                  "the error weights of a network that weights its errors: one CSV line per "
                  "column of the module's errorWeights array (sample + samples * timeStep)")
      ->type_name("FILE.csv");
  cmd->add_option("--block-size",
                  d.blockSize,
                  "samples evaluated together (default: the largest within 256 MiB)")
      ->type_name("N");
  cmd->add_option("--threads",
                  d.evaluation.threads,
                  "threads of each evaluation (default 0: chosen from the work)")
      ->type_name("N");
  // Stored as the negative of the module's option; evaluationOptions turns it round, so the flag
  // takes effect only through that method.
  cmd->add_flag("--no-symmetric",
                d.plainProducts,
                "form both triangles of jj by general products instead of one symmetric update");
}

// Returns a copy with `symmetric` set from the flag, whatever value `evaluation` held for it.
nj_options DataOptions::evaluationOptions() const {
  nj_options o = evaluation;
  o.symmetric = plainProducts ? 0 : 1;
  return o;
}

// The data settings in force: the command line first, then the trained file, then defaults.
void resolveDataOptions(DataOptions& d,
                        const NetworkFile& f,
                        const CLI::App* cmd,
                        const std::string& defaultSplit) {
  if (d.blockSize < 0) throw UsageError("--block-size must be 1 or more");
  // Null when the file has no trained data section, so each use below tests it first. Stored
  // values of an unexpected type are mostly passed over in favour of the default.
  const json* data = f.trained && f.trained->contains("data") ? &(*f.trained)["data"] : nullptr;
  if (d.layout.empty())
    d.layout = data && data->contains("layout") && (*data)["layout"].is_string()
                   ? (*data)["layout"].get<std::string>()
                   : "static";
  // Asks whether the option was given rather than looking at the value, so the command line wins
  // over the trained file whatever it says.
  if (cmd->count("--feedback") == 0 && data && data->contains("feedback") &&
      (*data)["feedback"].is_string())
    d.feedback = (*data)["feedback"].get<std::string>();
  if (d.split.empty()) {
    // Only a list of exactly three fractions is taken over; any other length falls back to the
    // default of the command.
    if (data && data->contains("split") && (*data)["split"].is_array() &&
        (*data)["split"].size() == 3) {
      std::ostringstream s;
      // 17 significant digits let a double survive the way through text: 0.7 is written as
      // 0.69999999999999996 and reads back as the same number, so the split keeps its exact
      // fractions.
      s.precision(17);
      for (size_t k = 0; k < 3; ++k) s << (k ? "," : "") << (*data)["split"][k].get<double>();
      d.split = s.str();
    } else {
      d.split = defaultSplit;
    }
  }
  // An explicit --seed 1 equals the default but must still beat a stored 7, which only the count
  // can tell. A negative or fractional stored seed is ignored.
  if (cmd->count("--seed") == 0 && data && data->contains("seed") &&
      (*data)["seed"].is_number_unsigned())
    d.seed = (*data)["seed"].get<uint64_t>();
}

// The defaults live in LmSettings: an option left out keeps the field as it was. The help repeats
// them as text, so a changed default has to be changed in both places. No ranges are checked here;
// checkSettings does that.
void addTrainingOptions(CLI::App* cmd, LmSettings& s) {
  cmd->add_option("--epochs", s.epochs, "epoch limit (default 100)")->type_name("N");
  cmd->add_option("--goal", s.goal, "stop at this training MSE (default 0)")->type_name("X");
  cmd->add_option("--min-gradient",
                  s.minGradient,
                  "stop when the gradient of the training MSE is below this (default 1e-10)")
      ->type_name("X");
  cmd->add_option("--mu", s.mu, "initial mu (default 1e-3)")->type_name("X");
  cmd->add_option("--mu-decrease", s.muDecrease, "mu factor after a better step (default 0.1)")
      ->type_name("X");
  cmd->add_option("--mu-increase", s.muIncrease, "mu factor after a worse step (default 10)")
      ->type_name("X");
  // With the default factors, about 13 rejected steps in a row take mu from 1e-3 to this ceiling.
  cmd->add_option("--mu-max", s.muMax, "stop when mu would exceed this (default 1e10)")
      ->type_name("X");
  cmd->add_option("--max-fail",
                  s.maxFail,
                  "stop after this many epochs without a better validation MSE (default 6)")
      ->type_name("N");
  // The transformer replaces the name by its enum value before CLI11 stores it, so a new method
  // needs an entry in this map as well as in the type name.
  cmd->add_option("--regularization",
                  s.regularization,
                  "none: minimise the squared errors; bayes: Bayesian regularisation, with "
                  "weight decay and noise level estimated from the data (default none)")
      ->transform(CLI::CheckedTransformer(
                      std::map<std::string, Regularization>{{"none", Regularization::None},
                                                            {"bayes", Regularization::Bayes}})
                      .description(""))
      ->type_name("none|bayes");
  // The leading exclamation mark makes the flag store false when given; without it
  // regularizeBiases keeps its initial true.
  cmd->add_flag("!--no-bias-regularization",
                s.regularizeBiases,
                "bayes: leave the biases out of the regularisation (weights only)");
  cmd->add_option("--bayes-tolerance",
                  s.bayesTolerance,
                  "bayes: stop when an epoch changes alpha, beta, E_D and E_W each by less "
                  "than this relative amount (default 1e-6)")
      ->type_name("X");
}

// Registers --save, --plot and --profile only for training, so other commands reject them as
// unknown and their fields keep their initial values.
void addOutputOptions(CLI::App* cmd, OutputOptions& o, bool training) {
  cmd->add_flag("-q,--quiet", o.quiet, "print nothing but errors");
  cmd->add_flag("--json",
                o.jsonLines,
                training ? "print one JSON object per epoch and one for the result"
                         : "print the result as one JSON object");
  if (training) {
    cmd->add_option(
           "-o,--save", o.savePath, "write the trained network (definition and parameters) to FILE")
        ->type_name("FILE");
    cmd->add_option("--plot",
                    o.plotPath,
                    "write an SVG plot of the learning curves and of outputs against targets")
        ->type_name("FILE.svg");
    cmd->add_flag("--profile",
                  o.profile,
                  "print per epoch the seconds spent in evaluations, trial sums and solves");
  }
  cmd->add_option("--outputs", o.outputsPath, "write the network outputs as CSV")
      ->type_name("FILE.csv");
}

// Needs both flags in their final state, so it belongs after parsing. The two contradict each
// other because --json asks for printed results and --quiet allows only errors.
void checkOutputOptions(const OutputOptions& o) {
  if (o.quiet && o.jsonLines) throw UsageError("--quiet and --json exclude each other");
}

}  // namespace netjac::cli
