// Data layouts of the command: CSV rows to inputData and targets, outputs back to CSV rows,
// and the seeded training/validation/test split.
#include "data/dataset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "entry/host_services.h"
#include "numeric/checked.h"
#include "numeric/counted.h"

namespace netjac::cli {

namespace {

// Turns parsed CSV tables into the numeric arrays of a train::Dataset and writes network outputs
// back as CSV text. formDataset is the centre: forecastTable and differenceTable reshape a table
// beforehand while keeping its column order of inputs then targets, which is the order formDataset
// reads. In the arrays, time step t of sample s is column t * numSamples + s, and the outputs, set
// masks, digests and difference bases all index by that same rule, so a change to it must be made
// in each of them. The functions share no mutable state; bad data is thrown as CommandError and
// bad option text as UsageError.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string str(int64_t v) { return std::to_string(v); }

// std::to_chars without a precision gives the shortest text that reads back as the same double, so
// 0.1 stays "0.1" and nothing is lost in a round trip. NaN is spelled the way parseNumber accepts
// it, so unknown values survive being written and read again.
std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

// The elements of an array of the call: `rows` by `steps` x `samples` columns, which must fit
// the columns an array can have (and the size 64 bits).
size_t callArraySize(int64_t rows, int64_t steps, int64_t samples, const std::string& name) {
  // The column count is tested apart from the total size, because an array with few rows could fit
  // 64 bits and still have too many columns. The message needs only the samples and steps, since
  // they alone make the columns.
  const Checked columns = Checked(steps) * samples;
  const Checked size = columns * rows;
  if (!columns.ok() || columns.value > kLargestHostRows || !size.ok())
    throw CommandError(name + ": " + counted(samples, "sample") + " of " + counted(steps, "step") +
                       " make more than the " + str(kLargestHostRows) +
                       " columns an array of the call can have");
  return static_cast<size_t>(size.value);
}

// A feedback input receives the targets of earlier time steps: it must have their rows, and the
// series layout with delays to take them from.
void checkFeedbackInput(const DataShape& shape, Layout layout) {
  // The index is used without a check here; formDataset calls this only when feedbackInput is not
  // negative.
  const int64_t fb = shape.feedbackInput;
  if (shape.inputSizes[static_cast<size_t>(fb)] != shape.outputRows)
    throw CommandError("input \"" + shape.inputNames[static_cast<size_t>(fb)] + "\" has " +
                       counted(shape.inputSizes[static_cast<size_t>(fb)], "row") +
                       " and cannot receive the targets, which have " + str(shape.outputRows));
  if (layout != Layout::Series || shape.delayStates < 1)
    throw CommandError("a feedback input needs the series layout and delays of at least 1");
}

// The hint for a file of the wrong column count: an input whose rows are exactly what the file
// lacks, and whose name no column has, is most likely the fed-back output.
std::string feedbackHint(const CsvTable& table, const DataShape& shape) {
  const auto numInputs = static_cast<int64_t>(shape.inputSizes.size());
  const int64_t externalRows = shape.externalRows();
  std::string hint;
  for (int64_t i = 0; i < numInputs && hint.empty(); ++i) {
    // Each input is tried as if it were the fed-back one: its rows would then drop out of the
    // expected columns. With inputs of 2 and 1 rows and 1 target, 4 columns are expected; a file
    // of 3 matches 3 - 1 + 1 for the second input, which is suggested unless a header name shows
    // that the file does supply it.
    const std::string& input = shape.inputNames[static_cast<size_t>(i)];
    const int64_t size = shape.inputSizes[static_cast<size_t>(i)];
    // Named among the input columns of the header (the columns before the targets)?
    const size_t inputColumns = static_cast<size_t>(
        std::clamp<int64_t>(table.columns - shape.outputRows, 0, table.columns));
    bool named = false;
    for (size_t c = 0; c < inputColumns && c < table.header.size(); ++c)
      named = named || table.header[c] == input;
    if (size == shape.outputRows && table.columns == externalRows - size + shape.outputRows &&
        !named)
      hint = "; if input \"" + input + "\" receives the past targets, give --feedback " + input;
  }
  return hint;
}

// The length of each sequence (each run of rows between blank lines) into `lengths`, each long
// enough for the network's history and one time step; returns the longest.
int64_t sequenceLengths(const CsvTable& table,
                        const DataShape& shape,
                        const std::string& name,
                        std::vector<int64_t>& lengths) {
  // Blocks have no stored end: each ends where the next starts, and the last one ends at the
  // table's row count. The same rule recurs wherever this code walks the sequences of a table.
  const auto numSequences = static_cast<int64_t>(table.blockStarts.size());
  int64_t longest = 0;
  for (int64_t s = 0; s < numSequences; ++s) {
    const int64_t start = table.blockStarts[static_cast<size_t>(s)];
    const int64_t end =
        s + 1 < numSequences ? table.blockStarts[static_cast<size_t>(s + 1)] : table.rows;
    const int64_t length = end - start;
    // The history rows carry no target of their own in the dataset, so a sequence needs one row
    // beyond them. With 2 delay states, 3 rows are the least, and they give a single time step.
    if (length < shape.delayStates + 1)
      throw CommandError(name + ":" + str(table.lineOfRow[static_cast<size_t>(start)]) +
                         ": sequence " + str(s + 1) + " has " + counted(length, "row") +
                         "; the network needs at least " + str(shape.delayStates + 1) + " (" +
                         counted(shape.delayStates, "history row") + " and one time step)");
    lengths.push_back(length);
    longest = std::max(longest, length);
  }
  return longest;
}

}  // namespace

// Counts the input rows the file itself must supply. A negative feedbackInput equals no index, so
// then every input is counted.
int64_t DataShape::externalRows() const {
  int64_t rows = 0;
  for (size_t i = 0; i < inputSizes.size(); ++i)
    if (static_cast<int64_t>(i) != feedbackInput) rows += inputSizes[i];
  return rows;
}

// Lists the same inputs that externalRows counts, in the same order, for use in messages.
std::string DataShape::externalNames() const {
  std::string names;
  for (size_t i = 0; i < inputNames.size(); ++i)
    if (static_cast<int64_t>(i) != feedbackInput)
      names += (names.empty() ? "" : ", ") + inputNames[i];
  return names;
}

// Checks the column count, then the input values, and only then sizes and fills the arrays for the
// chosen layout. Table columns are expected as the external inputs in network order followed by
// the targets; a fed-back input has no columns of its own and is filled from the targets.
train::Dataset formDataset(const CsvTable& table,
                           Layout layout,
                           const DataShape& shape,
                           bool targetsOptional,
                           const std::string& name) {
  const auto numInputs = static_cast<int64_t>(shape.inputSizes.size());
  // Where each input begins within a column of inputData. The fed-back input takes up rows here
  // although it has no file columns, so these offsets differ from file column positions after it.
  std::vector<int64_t> rowOffset(static_cast<size_t>(numInputs));
  int64_t inputRows = 0;
  for (int64_t i = 0; i < numInputs; ++i) {
    rowOffset[static_cast<size_t>(i)] = inputRows;
    inputRows += shape.inputSizes[static_cast<size_t>(i)];
  }
  const int64_t externalRows = shape.externalRows();
  const std::string inputList = shape.externalNames();
  const int64_t fb = shape.feedbackInput;
  if (fb >= 0) checkFeedbackInput(shape, layout);

  train::Dataset d;
  d.inputRows = inputRows;
  d.outputRows = shape.outputRows;
  d.delayStates = shape.delayStates;
  // Targets may be missing only if the caller allows it and no input feeds on them. The test for
  // outputRows keeps a network without outputs out of this branch, as its file has the same column
  // count either way.
  if (table.columns == externalRows && targetsOptional && fb < 0 && shape.outputRows > 0) {
    d.hasTargets = false;
  } else if (table.columns != externalRows + shape.outputRows) {
    const std::string hint = fb < 0 ? feedbackHint(table, shape) : std::string();
    throw CommandError(name + ": " + counted(table.columns, "column") + ", expected " +
                       str(externalRows + shape.outputRows) + ": " +
                       counted(externalRows, "input column") +
                       (inputList.empty() ? "" : " (" + inputList + ")") + " then " +
                       counted(shape.outputRows, "target column") + hint);
  }

  // Maps a table column to its 1-based place in the file, so that a message names the column the
  // user sees even when only some columns were selected.
  auto fileColumn = [&](int64_t c) {
    return table.fileColumn.empty() ? c + 1 : table.fileColumn[static_cast<size_t>(c)];
  };
  const int64_t cols = table.columns;
  auto value = [&](int64_t row, int64_t col) {
    return table.values[static_cast<size_t>(row * cols + col)];
  };
  // Inputs must be known: a NaN input would make the outputs and the whole Jacobian NaN.
  for (int64_t r = 0; r < table.rows; ++r)
    for (int64_t c = 0; c < externalRows; ++c)
      if (std::isnan(value(r, c)))
        throw CommandError(name + ":" + str(table.lineOfRow[static_cast<size_t>(r)]) + ": column " +
                           str(fileColumn(c)) + " is an input and must be known");

  // One CSV row into column `col` of inputData (the feedback input from the row's targets).
  auto putInputs = [&](int64_t row, int64_t col) {
    double* out = d.inputData.data() + col * inputRows;
    // Counts file columns and moves on only for external inputs. With inputs a (2 rows), y (1 row,
    // fed back) and b (1 row) and one target, the file holds a1, a2, b, y: b goes from file column
    // 2 to array row 3, and y from file column 3 to array row 2.
    int64_t c = 0;
    for (int64_t i = 0; i < numInputs; ++i) {
      const int64_t size = shape.inputSizes[static_cast<size_t>(i)];
      for (int64_t k = 0; k < size; ++k) {
        double v = 0.0;
        if (i == fb) {
          // Unknown targets are otherwise allowed, but here the value becomes an input, where a
          // NaN would spread into the outputs. The earlier input check covers only the external
          // columns, so this one has to be made here.
          v = value(row, externalRows + k);
          if (std::isnan(v))
            throw CommandError(name + ":" + str(table.lineOfRow[static_cast<size_t>(row)]) +
                               ": target column " + str(fileColumn(externalRows + k)) +
                               " feeds input \"" + shape.inputNames[static_cast<size_t>(i)] +
                               "\" and must be known");
        } else {
          v = value(row, c++);
        }
        out[rowOffset[static_cast<size_t>(i)] + k] = v;
      }
    }
  };
  auto putTargets = [&](int64_t row, int64_t col) {
    // Without targets the table has no columns past the inputs, so value() must not be called; NaN
    // marks the target as unknown instead.
    double* out = d.targets.data() + col * d.outputRows;
    for (int64_t k = 0; k < d.outputRows; ++k)
      out[k] = d.hasTargets ? value(row, externalRows + k) : kNaN;
  };

  if (layout == Layout::Static) {
    if (shape.delayStates > 0)
      throw CommandError("the network has input delays (" +
                         counted(shape.delayStates, "history step") +
                         "): use the series layout (--layout series)");
    // Every row is a sample of a single time step, so row q simply becomes column q. Blank lines
    // in the file make no difference here, and sequenceLengths stays empty, which outputsCsv and
    // sampleDigest take to mean that nothing is padded.
    d.numSamples = table.rows;
    d.numTimeSteps = 1;
    d.inputData.assign(callArraySize(inputRows, 1, d.numSamples, name), 0.0);
    d.targets.assign(callArraySize(d.outputRows, 1, d.numSamples, name), kNaN);
    for (int64_t q = 0; q < d.numSamples; ++q) {
      putInputs(q, q);
      putTargets(q, q);
    }
    return d;
  }

  // Series: each sequence is one sample; its first delayStates rows are the history before
  // time step 0. Shorter sequences are padded at the end with zero inputs and unknown targets,
  // which the padded steps' outputs cannot influence since they come after the real ones.
  const auto numSequences = static_cast<int64_t>(table.blockStarts.size());
  const int64_t longest = sequenceLengths(table, shape, name, d.sequenceLengths);
  const int64_t S = numSequences;
  const int64_t slots = longest;
  d.numSamples = S;
  d.numTimeSteps = longest - shape.delayStates;
  // Inputs get one column per slot, history included, while targets get columns only for the time
  // steps after it. The arrays must have their full size before putInputs and putTargets run,
  // since those write through raw pointers.
  d.inputData.assign(callArraySize(inputRows, slots, S, name), 0.0);
  d.targets.assign(callArraySize(d.outputRows, d.numTimeSteps, S, name), kNaN);
  for (int64_t s = 0; s < S; ++s) {
    const int64_t start = table.blockStarts[static_cast<size_t>(s)];
    const int64_t length = d.sequenceLengths[static_cast<size_t>(s)];
    // Take sequences of 5 and 3 rows with 1 delay state: inputData has 10 columns and targets 8.
    // The second sequence fills input columns 1, 3 and 5 and target columns 1 and 3; its input
    // columns 7 and 9 stay zero and its target columns 5 and 7 stay NaN.
    for (int64_t slot = 0; slot < length; ++slot) putInputs(start + slot, slot * S + s);
    for (int64_t t = 0; t + shape.delayStates < length; ++t)
      putTargets(start + shape.delayStates + t, t * S + s);
  }
  return d;
}

// Returns the row after the last one in [start, end) whose targets are all known, or `start` when
// there is none. Gaps do not end the history: a single target of 1, NaN, 3, NaN from row 0 gives
// 3. A network without targets has no known rows at all.
int64_t historyEnd(const CsvTable& table, const DataShape& shape, int64_t start, int64_t end) {
  const int64_t inputColumns = shape.externalRows();
  int64_t last = start;
  for (int64_t r = start; r < end; ++r) {
    bool known = shape.outputRows > 0;
    for (int64_t k = 0; k < shape.outputRows; ++k)
      known = known &&
              !std::isnan(table.values[static_cast<size_t>(r * table.columns + inputColumns + k)]);
    if (known) last = r + 1;
  }
  return last;
}

// Builds, for each sequence, a shorter one made of its usable history followed by exactly
// `horizon` forecast rows. Rows before the last gap in the targets are dropped, and so are rows
// past the horizon.
CsvTable forecastTable(const CsvTable& table,
                       const DataShape& shape,
                       int64_t horizon,
                       const std::string& name,
                       std::vector<int64_t>* historyRows) {
  const int64_t D = shape.delayStates;
  const int64_t inputColumns = shape.externalRows();
  const int64_t cols = table.columns;
  if (cols != inputColumns + shape.outputRows)
    throw CommandError(name + ": " + counted(cols, "column") + ", expected " +
                       str(inputColumns + shape.outputRows) + " (inputs, then targets)");
  auto at = [&](int64_t row, int64_t c) {
    return table.values[static_cast<size_t>(row * cols + c)];
  };
  auto known = [&](int64_t row) {
    for (int64_t k = 0; k < shape.outputRows; ++k)
      if (std::isnan(at(row, inputColumns + k))) return false;
    return true;
  };
  CsvTable f;
  f.header = table.header;
  f.columns = cols;
  f.fileColumn = table.fileColumn;
  const auto numSequences = static_cast<int64_t>(table.blockStarts.size());
  for (int64_t s = 0; s < numSequences; ++s) {
    const int64_t start = table.blockStarts[static_cast<size_t>(s)];
    const int64_t end =
        s + 1 < numSequences ? table.blockStarts[static_cast<size_t>(s + 1)] : table.rows;
    const int64_t history = historyEnd(table, shape, start, end);
    const int64_t line = table.lineOfRow[static_cast<size_t>(start)];
    // Without this check the start of the kept rows, D before the end of the history, could fall
    // into the previous sequence or before the table.
    if (history - start < D)
      throw CommandError(name + ":" + str(line) + ": sequence " + str(s + 1) + " has " +
                         counted(history - start, "row") +
                         " of history (rows with known targets); the forecast needs the last " +
                         str(D));
    const int64_t future = end - history;
    // The future inputs are read from the rows after the history, so those rows must exist. When
    // every input is fed back there is nothing to read, and the file may end with its history.
    if (inputColumns > 0 && future < horizon)
      throw CommandError(
          name + ":" + str(line) + ": sequence " + str(s + 1) + " has " + counted(future, "row") +
          " after its history; the inputs that are not fed back (" + shape.externalNames() +
          ") need one row per forecast step, " + str(horizon) + " for --horizon " + str(horizon) +
          " (rows with the inputs and empty targets)");
    // The history's last run of rows whose targets are all known (the loop starts from its
    // last D rows; the rows before them give the one-step errors of the intervals).
    int64_t first = history - D;
    while (first > start && known(first - 1)) --first;
    // Tells the caller how many leading rows of the sequence are real. With rows 0 to 9 known
    // except row 4 and D = 2, the walk back from row 8 stops at row 5, so 5 rows are reported.
    if (historyRows) historyRows->push_back(history - first);
    f.blockStarts.push_back(f.rows);
    for (int64_t r = first; r < history; ++r) {
      for (int64_t c = 0; c < cols; ++c) f.values.push_back(at(r, c));
      f.lineOfRow.push_back(table.lineOfRow[static_cast<size_t>(r)]);
      ++f.rows;
    }
    for (int64_t h = 0; h < horizon; ++h) {
      // May lie past the end of the sequence, but only when there are no external inputs, and then
      // the loop that reads this row does nothing.
      const int64_t r = history + h;
      for (int64_t c = 0; c < inputColumns; ++c) f.values.push_back(at(r, c));
      // A placeholder rather than NaN, because formDataset refuses an unknown target that feeds an
      // input. These zeros are not data, and any target values the file has in these rows are not
      // copied.
      for (int64_t k = 0; k < shape.outputRows; ++k) f.values.push_back(0.0);
      // Forecast rows beyond the sequence's end have no line of their own, so they take its last
      // line, which keeps later messages pointing into the file.
      f.lineOfRow.push_back(table.lineOfRow[static_cast<size_t>(std::min(r, end - 1))]);
      ++f.rows;
    }
  }
  return f;
}

// Writes one line per output column in the order of train::fileOrder, so that lines follow the
// data file and not the array, where the steps of different sequences alternate. `outputs` and
// `spread` hold outputRows values per column; `sets` and `spread` may be null, and their CSV
// columns are then left out.
std::string outputsCsv(const train::Dataset& data,
                       const std::vector<double>& outputs,
                       const train::Sets* sets,
                       const std::vector<double>* spread) {
  std::ostringstream out;
  std::vector<std::string> header;
  for (int64_t k = 0; k < data.outputRows; ++k) header.push_back("output" + std::to_string(k + 1));
  if (spread)
    for (int64_t k = 0; k < data.outputRows; ++k)
      header.push_back("output" + std::to_string(k + 1) + "_sd");
  if (sets) header.push_back("set");
  for (size_t h = 0; h < header.size(); ++h) out << (h ? "," : "") << header[h];
  out << "\n";
  const int64_t S = data.numSamples;
  for (int64_t col : train::fileOrder(data)) {
    // A blank line before the first step of every sequence after the first.
    if (!data.sequenceLengths.empty() && col < S && col > 0) out << "\n";
    std::vector<double> row;
    for (int64_t k = 0; k < data.outputRows; ++k)
      row.push_back(outputs[static_cast<size_t>(col * data.outputRows + k)]);
    if (spread)
      for (int64_t k = 0; k < data.outputRows; ++k)
        row.push_back((*spread)[static_cast<size_t>(col * data.outputRows + k)]);
    for (size_t k = 0; k < row.size(); ++k) out << (k ? "," : "") << formatDouble(row[k]);
    if (sets) {
      // A negative entry means the target is in no set. Its field is written empty, which keeps
      // the number of fields constant and which setsFromFile reads back as no set.
      const int64_t set = sets->ofColumn[static_cast<size_t>(col)];
      out << (row.empty() ? "" : ",")
          << (set >= 0 ? sets->names[static_cast<size_t>(set)] : std::string());
    }
    out << "\n";
  }
  return out.str();
}

// The level becomes part of the column name in its shortest form, so 0.9 gives "_lower_0.9".
std::string levelName(double level) { return formatDouble(level); }

// Writes one line per sequence and forecast step, with a blank line between sequences. `lower` and
// `upper` hold one vector per level, in the order of `levels`, each indexed like `mean`. The
// values follow the order of the header loop: mean, spread, then each level's pair.
std::string forecastCsv(const std::string& timeName,
                        const std::vector<std::string>& times,
                        const std::vector<std::string>& targetNames,
                        int64_t numSequences,
                        const std::vector<double>& mean,
                        const std::vector<double>* spread,
                        const std::vector<double>& levels,
                        const std::vector<std::vector<double>>& lower,
                        const std::vector<std::vector<double>>& upper) {
  std::ostringstream out;
  out << timeName;
  for (const std::string& name : targetNames) {
    out << "," << name;
    if (spread) out << "," << name << "_sd";
    for (double level : levels)
      out << "," << name << "_lower_" << levelName(level) << "," << name << "_upper_"
          << levelName(level);
  }
  out << "\n";
  const auto rows = static_cast<int64_t>(targetNames.size());
  const int64_t Q = numSequences;
  // `times` holds the same number of steps for every sequence, so the horizon follows from its
  // size; the test avoids dividing by zero when there are no sequences.
  const int64_t H = Q > 0 ? static_cast<int64_t>(times.size()) / Q : 0;
  for (int64_t s = 0; s < Q; ++s) {
    if (s > 0) out << "\n";
    for (int64_t h = 0; h < H; ++h) {
      out << times[static_cast<size_t>(s * H + h)];
      // The two inputs are ordered differently: `times` goes sequence by sequence, the values step
      // by step. With 2 sequences, 3 steps and 1 target, the first step of the second sequence is
      // times[3] but mean[1].
      const auto column = static_cast<size_t>((h * Q + s) * rows);
      for (int64_t k = 0; k < rows; ++k) {
        const auto at = column + static_cast<size_t>(k);
        out << "," << formatDouble(mean[at]);
        if (spread) out << "," << formatDouble((*spread)[at]);
        for (size_t l = 0; l < levels.size(); ++l)
          out << "," << formatDouble(lower[l][at]) << "," << formatDouble(upper[l][at]);
      }
      out << "\n";
    }
  }
  return out.str();
}

namespace {

// FNV-1a over bytes.
struct Fnv {
  // The state carries over from one call to the next, so a digest depends on the order in which
  // values are fed in. Changing that order changes every fingerprint.
  uint64_t h = 0xcbf29ce484222325ULL;
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t k = 0; k < n; ++k) h = (h ^ b[k]) * 0x100000001b3ULL;
  }
  // Hashes the integer's bytes as they lie in memory, so the result depends on the machine's byte
  // order.
  void number(int64_t v) { bytes(&v, sizeof v); }
};

}  // namespace

// Hashes one sample's real inputs and targets and leaves out the padding. The digest therefore
// depends neither on the other samples nor on the longest sequence. A sequence of 3 rows with 1
// delay state gives 3 input columns and 2 target columns, whatever it is stored beside. Values are
// compared by their bits, so 0.0 and -0.0 differ.
uint64_t sampleDigest(const train::Dataset& data, int64_t sample) {
  const int64_t S = data.numSamples;
  const int64_t slots = data.sequenceLengths.empty()
                            ? data.delayStates + data.numTimeSteps
                            : data.sequenceLengths[static_cast<size_t>(sample)];
  Fnv f;
  // Hashing the length first separates samples whose bytes would otherwise run together alike,
  // such as a longer one with few rows and a shorter one with many.
  f.number(slots);
  for (int64_t slot = 0; slot < slots; ++slot)
    f.bytes(data.inputData.data() + (slot * S + sample) * data.inputRows,
            static_cast<size_t>(data.inputRows) * sizeof(double));
  for (int64_t t = 0; t + data.delayStates < slots; ++t)
    f.bytes(data.targets.data() + (t * S + sample) * data.outputRows,
            static_cast<size_t>(data.outputRows) * sizeof(double));
  return f.h;
}

// Combines sample digests into one text. The sample and step counts are arguments and not read
// from `shape`, so the digests may come from several datasets that each hold part of the samples;
// they must be given in sample order.
std::string fingerprintOf(const train::Dataset& shape,
                          int64_t numSamples,
                          int64_t numTimeSteps,
                          const std::vector<uint64_t>& samples) {
  Fnv f;
  for (int64_t v : {shape.inputRows, shape.outputRows, numSamples, numTimeSteps, shape.delayStates})
    f.number(v);
  f.bytes(samples.data(), samples.size() * sizeof(uint64_t));
  // Sixteen hexadecimal digits and the terminating zero. The format pads with zeros, so the text
  // has the same length for every hash.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(f.h));
  return text;
}

std::string fingerprint(const train::Dataset& data) {
  std::vector<uint64_t> samples(static_cast<size_t>(data.numSamples));
  for (int64_t q = 0; q < data.numSamples; ++q)
    samples[static_cast<size_t>(q)] = sampleDigest(data, q);
  return fingerprintOf(data, data.numSamples, data.numTimeSteps, samples);
}

// Reads which set each target belongs to, one file row per target column in the order of
// train::fileOrder. Names are first numbered as they appear and then renumbered into the order of
// kSetNames.
train::Sets setsFromFile(const TextTable& file, const train::Dataset& data) {
  int64_t column = -1;
  // The search does not stop at a match, so the last column named "set" is the one used.
  for (size_t k = 0; k < file.header.size(); ++k)
    if (file.header[k] == "set") column = static_cast<int64_t>(k);
  if (column < 0 && file.columns == 1) column = 0;
  if (column < 0)
    throw CommandError(file.name +
                       ": a split file needs a column named \"set\" or only one column");
  const std::vector<int64_t> order = train::fileOrder(data);
  if (file.rows != static_cast<int64_t>(order.size()))
    throw CommandError(file.name + ": " + counted(file.rows, "row") + ", expected " +
                       str(static_cast<int64_t>(order.size())) +
                       ", one per target row of the data file (history rows left out)");
  train::Sets sets;
  // Starts with every column in no set; rows with an empty name, and the padded steps of shorter
  // sequences, keep the -1.
  sets.ofColumn.assign(static_cast<size_t>(data.numTimeSteps * data.numSamples), -1);
  for (int64_t r = 0; r < file.rows; ++r) {
    std::string name = file.at(r, column);
    if (name.empty()) continue;
    if (name == "val") name = "validation";
    if (name == "training") name = "train";
    if (std::find(std::begin(train::kSetNames), std::end(train::kSetNames), name) ==
        std::end(train::kSetNames))
      throw CommandError(file.name + ":" + str(file.lineOfRow[static_cast<size_t>(r)]) +
                         ": unknown set \"" + name +
                         "\" (the sets are train, validation, test and all)");
    auto found = std::find(sets.names.begin(), sets.names.end(), name);
    if (found == sets.names.end()) {
      // Tested before a new name is added, so a fourth distinct name is refused although each name
      // by itself is known.
      if (sets.names.size() == 3) throw CommandError(file.name + ": more than three sets");
      sets.names.push_back(name);
      found = sets.names.end() - 1;
    }
    sets.ofColumn[static_cast<size_t>(order[static_cast<size_t>(r)])] = found - sets.names.begin();
  }
  // The usual order of the sets, so that mask 0 is the training set when there is one.
  std::vector<std::string> sorted;
  for (const char* n : train::kSetNames)
    if (std::find(sets.names.begin(), sets.names.end(), n) != sets.names.end()) sorted.push_back(n);
  // If the file names test first and train second, they hold 0 and 1; in the sorted list train is
  // 0 and test 1, so the entries swap. The loop looks up the old names, so sets.names may be
  // replaced only after it.
  for (int64_t& s : sets.ofColumn)
    if (s >= 0)
      s = std::find(sorted.begin(), sorted.end(), sets.names[static_cast<size_t>(s)]) -
          sorted.begin();
  sets.names = sorted;
  if (sets.names.empty()) throw CommandError(file.name + ": no target is in any set");
  return sets;
}

// Reads the fractions of the --split text and returns them with the seed and mode; it assigns no
// samples itself.
train::Split parseSplit(const std::string& text, uint64_t seed, train::SplitMode mode) {
  train::Split split;
  split.seed = seed;
  split.mode = mode;
  std::vector<double> parts;
  std::stringstream in(text);
  std::string field;
  while (std::getline(in, field, ',')) {
    double v = 0.0;
    // parseNumber accepts an empty field and "NaN" as unknown values, so the NaN test is what
    // refuses a text such as "0.7,,0.3".
    if (!parseNumber(field, &v) || std::isnan(v) || v < 0.0 || v > 1.0)
      throw UsageError("--split: \"" + field + "\" is not a fraction between 0 and 1");
    parts.push_back(v);
  }
  if (parts.size() < 2 || parts.size() > 3)
    throw UsageError("--split: give two or three fractions, e.g. 0.7,0.15,0.15");
  // A temporary Settings puts the fractions through the same check as the "split" setting, and its
  // stored form is what the split takes over; the rest of it is discarded.
  train::Settings s;
  if (const std::optional<train::SettingFault> bad = train::setSetting(s, "split", parts))
    throw UsageError("--split" + bad->problem);
  split.fractions = s.split;
  return split;
}

}  // namespace netjac::cli

namespace netjac::cli {

// Replaces the targets by their change over `lag` rows and copies the columns before targetColumn
// unchanged. Each sequence loses its first `lag` rows, so no difference reaches across a blank
// line. With lag 1, targets 3, 5, 9 become 2, 4, on the lines of 5 and 9. A change is NaN when
// either of its two values is.
CsvTable differenceTable(const CsvTable& table,
                         int64_t targetColumn,
                         int64_t lag,
                         const std::string& name) {
  CsvTable d;
  d.header = table.header;
  d.columns = table.columns;
  d.fileColumn = table.fileColumn;
  const int64_t cols = table.columns;
  const auto numSequences = static_cast<int64_t>(table.blockStarts.size());
  for (int64_t s = 0; s < numSequences; ++s) {
    const int64_t start = table.blockStarts[static_cast<size_t>(s)];
    const int64_t end =
        s + 1 < numSequences ? table.blockStarts[static_cast<size_t>(s + 1)] : table.rows;
    if (end - start <= lag)
      throw CommandError(name + ":" + str(table.lineOfRow[static_cast<size_t>(start)]) +
                         ": sequence " + str(s + 1) + " has " + counted(end - start, "row") +
                         "; its changes over " + counted(lag, "row") + " need more than " +
                         str(lag));
    d.blockStarts.push_back(d.rows);
    for (int64_t r = start + lag; r < end; ++r) {
      for (int64_t c = 0; c < cols; ++c) {
        const double v = table.values[static_cast<size_t>(r * cols + c)];
        d.values.push_back(
            c < targetColumn ? v : v - table.values[static_cast<size_t>((r - lag) * cols + c)]);
      }
      d.lineOfRow.push_back(table.lineOfRow[static_cast<size_t>(r)]);
      ++d.rows;
    }
  }
  return d;
}

// Gives, for each target column of the dataset, the earlier value to add to a predicted change to
// get the level back. It expects the table before differencing. Entries past the end of a shorter
// sequence stay NaN.
std::vector<double> differenceBase(const CsvTable& table,
                                   int64_t targetColumn,
                                   int64_t lag,
                                   int64_t delayStates,
                                   int64_t numTimeSteps) {
  const int64_t cols = table.columns, O = cols - targetColumn;
  const auto Q = static_cast<int64_t>(table.blockStarts.size());
  std::vector<double> base(static_cast<size_t>(O * numTimeSteps * Q),
                           std::numeric_limits<double>::quiet_NaN());
  for (int64_t q = 0; q < Q; ++q) {
    const int64_t start = table.blockStarts[static_cast<size_t>(q)];
    const int64_t end = q + 1 < Q ? table.blockStarts[static_cast<size_t>(q + 1)] : table.rows;
    // Differenced row j stands for original row j + lag, so time step t is the change from row
    // delayStates + t to row delayStates + t + lag. With 2 delay states and lag 1, step 0 is row 3
    // less row 2, and row 2 is the base. The bound asks for the later row, without which the step
    // does not exist.
    for (int64_t t = 0; t < numTimeSteps && start + delayStates + t + lag < end; ++t)
      for (int64_t k = 0; k < O; ++k)
        base[static_cast<size_t>((t * Q + q) * O + k)] =
            table.values[static_cast<size_t>((start + delayStates + t) * cols + targetColumn + k)];
  }
  return base;
}

// Appends each target column's values sequence by sequence, one whole column after another, and a
// length for each piece. Two targets over sequences of 5 and 3 rows add 16 values and the lengths
// 5, 3, 5, 3. Neither vector is cleared first.
void targetSeries(const CsvTable& table,
                  int64_t targetColumn,
                  std::vector<double>& series,
                  std::vector<int64_t>& lengths) {
  const int64_t cols = table.columns;
  const auto numSequences = static_cast<int64_t>(table.blockStarts.size());
  for (int64_t c = targetColumn; c < cols; ++c)
    for (int64_t s = 0; s < numSequences; ++s) {
      const int64_t start = table.blockStarts[static_cast<size_t>(s)];
      const int64_t end =
          s + 1 < numSequences ? table.blockStarts[static_cast<size_t>(s + 1)] : table.rows;
      for (int64_t r = start; r < end; ++r)
        series.push_back(table.values[static_cast<size_t>(r * cols + c)]);
      lengths.push_back(end - start);
    }
}

}  // namespace netjac::cli
