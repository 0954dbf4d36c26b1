// The netjac command: the top-level command line, the list of subcommands, and the one place
// where a failure becomes one line on the error stream and an exit status. Result files are
// written by the subcommands only once all is done.
#include "commands/commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "base/error.h"
#include "commands/options.h"
#include "commands/subcommand.h"
#include "distributed/cluster.h"
#include "distributed/distributed.h"

namespace netjac::cli {

const char* const kLayoutsHelp = R"(
Data layouts (CSV, comma-separated unless --delimiter says otherwise; lines starting with #
are comments; an empty field, NaN or NA is an unknown value). The first line is column names
when no field in it is a number, or when a field in it is not a number where the next line
has one. A delimiter at the end of every line adds no column.
  columns: the rows of each network input in input order (except a --feedback input), then
  one column per target row; or the columns that --inputs and --targets name (by name, or by
  number from 1). Inputs must be known; unknown targets are left out of every sum.
  static  one row per sample.
  series  one row per time step; a blank line (or a line of only commas) starts the next
          sequence, and each sequence is one sample. The first D rows of every sequence,
          D the network's largest input delay, are history only: their targets are not used.
          Shorter sequences are padded at the end with unknown targets.
  --feedback INPUT  the input INPUT receives the target columns of earlier time steps
          (open-loop NARX, series layout); its weights need delays of 1 or more.
Outputs without processing steps are scaled to [-1, 1] by a min-max map fitted to the targets
("steps": [] in the definition keeps raw units).
Exit status: 0 done, 1 a bad file, network or data, 2 a bad command line, 130 interrupted.)";

namespace {

// The subcommands' names, as a sentence lists them.
std::string commandNames(const std::vector<std::unique_ptr<Subcommand>>& commands) {
  std::string names;
  for (size_t k = 0; k < commands.size(); ++k)
    names += (k == 0                     ? ""
              : k + 1 == commands.size() ? " and "
                                         : ", ") +
             commands[k]->app->get_name();
  return names;
}

// A failure as one line on the error stream, and its exit status; under a cluster every rank
// agrees on the one failure first. `help` is the help a usage error points to.
int reportFailure(std::exception_ptr failure,
                  const std::string& help,
                  Cluster* cluster,
                  std::ostream& processErr,
                  std::ostream& err) {
  int status = kExitFailure;
  std::string message = failureText(failure, &status);
  if (status == kExitUsage && message.find("--help)") == std::string::npos)
    message += " (see " + help + ")";
  if (cluster) {
    try {
      std::rethrow_exception(failure);
    } catch (const RankFailure&) {
      // Agreed already: every rank is here with the same message.
    } catch (...) {
      // A failure between two collectives of a group cannot be met by the other ranks, which
      // wait inside it: stop the job. Elsewhere the other ranks meet it at their next agreement.
      if (cluster->open) {
        processErr << "netjac: rank " << cluster->rank() << " of " << cluster->size() << ": "
                   << message << "\n"
                   << std::flush;
        cluster->abort(status);
      }
      try {
        cluster->agree(failure);
      } catch (const RankFailure& agreed) {
        message = agreed.what();
        status = agreed.status;
      }
    }
  }
  err << "netjac: " << message << "\n";
  return status;
}

}  // namespace

int runNetjac(const std::vector<std::string>& args,
              std::ostream& processOut,
              std::ostream& processErr,
              Cluster* cluster) {
  // Under a cluster rank 0 alone prints.
  std::ostream nowhere(nullptr);
  const bool writer = !cluster || cluster->root();
  std::ostream& out = writer ? processOut : nowhere;
  std::ostream& err = writer ? processErr : nowhere;
  CLI::App app{
      "netjac: evaluate static layered neural networks and train them by "
      "Levenberg-Marquardt.\nStart with `netjac demo`; `netjac COMMAND --help` "
      "explains each command.",
      "netjac"};
  app.require_subcommand(1);
  app.footer(
      "Network files are JSON definitions (docs/network-format.md) or trained networks "
      "written by `netjac train --save`.\nExit status: 0 done, 1 a bad file, network or data, "
      "2 a bad command line, 130 interrupted (Ctrl-C; the results so far are written).");

  // The subcommands, in the order of the help text.
  std::vector<std::unique_ptr<Subcommand>> commands;
  commands.push_back(addEvalCommand(app));
  commands.push_back(addTrainCommand(app));
  commands.push_back(addSimulateCommand(app));
  commands.push_back(addBacktestCommand(app));
  commands.push_back(addDemoCommand(app));

  if (!args.empty() && !args[0].empty() && args[0][0] != '-' &&
      std::none_of(commands.begin(), commands.end(), [&](const auto& c) {
        return c->app->get_name() == args[0];
      })) {
    err << "netjac: unknown command \"" << args[0] << "\"; the commands are "
        << commandNames(commands) << " (see netjac --help)\n";
    return kExitUsage;
  }
  // Errors inside a subcommand point to its own help.
  std::string help = "netjac --help";
  for (const auto& c : commands)
    if (!args.empty() && c->app->get_name() == args[0]) help = "netjac " + args[0] + " --help";
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      out << app.help();
      return kExitOk;
    }
    err << "netjac: " << usageMessage(e) << " (see " << help << ")\n";
    return kExitUsage;
  }

  ProcessShare ranks;
  ranks.cluster = cluster;
  ranks.writer = writer;
  std::exception_ptr failure;
  try {
    int status = kExitUsage;  // not kept: the parse requires one subcommand
    for (const auto& c : commands)
      if (c->app->parsed()) {
        c->ranks = &ranks;
        status = c->run(out);
        break;
      }
    // A last agreement, so that a failure of rank 0's files fails every rank.
    if (cluster) cluster->agree(nullptr);
    return status;
  } catch (...) {
    failure = std::current_exception();
  }
  return reportFailure(failure, help, cluster, processErr, err);
}

}  // namespace netjac::cli
