// The builder on its own: section layout of the built blocks, the table of bad definitions with
// their messages, workspace sizes and block budgets, fitted processing against plain
// references, seeded initial parameters, and the C entry point.
#include "netjac/builder.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "description/description.h"
#include "netjac/builder.h"
#include "support/memory_limit.h"
#include "support/numeric.h"
#include "weight/weight.h"

namespace netjac::builder {
namespace {

// Feeds JSON definitions to the builder and checks what comes back. Good definitions go through
// build, and the layout tests then find the sections of longHints again with locateSections, so
// they read the blocks through the record accessors and not only through the fields of Network.
// Bad definitions go through tryBuild, which hands the error back as text, while the JSON text
// checks, the fit functions, readShape and the C functions are called directly. Expected sizes and
// positions are worked out by hand from the small definitions next to them, so a changed
// definition needs new numbers. The tests share constant texts and helper functions but no
// changing state, so they can run in any order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One input into two layers, the first feeding the second: the decoding example of the
// description format (one error-weight group, no processing steps).
const char* kTwoLayers = R"({
  "inputs": [{"name": "x", "size": 1}],
  "layers": [{"name": "a", "size": 1, "transfer": "HyperbolicTangent"},
             {"name": "b", "size": 1}],
  "weights": [{"from": "x", "to": "a"}, {"from": "a", "to": "b"}, {"from": "x", "to": "b"}],
  "outputs": [{"layer": "b"}]
})";

// Each start is the previous one plus the previous section's extent. The two layers give 2 order
// entries (37 to 39), the one input 6 words (39 to 45), and the two layers 5 words each (45 to
// 55). Output records come one per layer, 10 words each, although only b is an output (55 to 75),
// then come two bias records of 5. A weight record takes 14 words: 2 for the input weights (85 to
// 113) and 4 for the layer weights (113 to 169).
TEST(BuilderLayout, SectionStartsOfTheDecodingExample) {
  const Network n = build(kTwoLayers);
  Description d;
  // The assertion has to stop the test here, because every check below follows offsets that
  // locateSections writes into d.
  ASSERT_TRUE(locateSections(n.longHints.data(), n.doubleHints.data(), d));
  EXPECT_EQ(d.networkHeaderStart, 7);
  EXPECT_EQ(d.simulationOrderStart, 37);
  EXPECT_EQ(d.inputRecordsStart, 39);
  EXPECT_EQ(d.layerRecordsStart, 45);
  EXPECT_EQ(d.outputRecordsStart, 55);
  EXPECT_EQ(d.biasRecordsStart, 75);
  EXPECT_EQ(d.inputWeightsStart, 85);
  EXPECT_EQ(inputWeight(d, 1, 0) - n.longHints.data(), 99);
  EXPECT_EQ(d.layerWeightsStart, 113);
  // The first index is the receiving layer and it varies fastest: record (1, 0) lies one record
  // after the start, 113 + 14 = 127. If the sending layer varied fastest it would be two records
  // on, at 141.
  EXPECT_EQ(layerWeight(d, 1, 0) - n.longHints.data(), 127);
  // Without processing steps the step area is empty, so it starts at the same word as intSettings
  // after it.
  EXPECT_EQ(d.stepAreaStart, 169);
  EXPECT_EQ(d.intSettingsStart, 169);
  // The definition names no delays, yet both input weights have a list of one entry, which gives
  // the 2 words after 169. The layer weight a to b adds none.
  EXPECT_EQ(static_cast<int64_t>(n.longHints.size()), 169 + 2);  // the two delay lists
  EXPECT_EQ(inputWeight(d, 1, 0)[kWeightExists], 1);
  EXPECT_EQ(layerWeight(d, 1, 0)[kWeightExists], 1);
  // All layer pairs have a record, also those without a weight, so presence is told by
  // kWeightExists alone. Only a into b, at (1, 0), is set here; the opposite direction and the
  // diagonal stay 0.
  EXPECT_EQ(layerWeight(d, 0, 1)[kWeightExists], 0);
  EXPECT_EQ(layerWeight(d, 1, 1)[kWeightExists], 0);
}

// Every parameter belongs to exactly one block, the Jacobian rows follow the parameter order,
// and the weighted inputs do not overlap.
TEST(BuilderLayout, ParametersAndWeightedRowsTileTheirRanges) {
  // The definition mixes the cases that change how rows and parameters are counted: a repeated
  // delay, a single nonzero delay, a layer without bias, a Convolution, a weight that is not
  // learned and a Zero weight without values.
  const Network n = build(R"({
    "inputs": [{"name": "x", "size": 2}, {"name": "u", "size": 1}],
    "layers": [{"name": "h", "size": 3, "transfer": "Logistic"},
               {"name": "o", "size": 2, "bias": false},
               {"name": "c", "size": 2, "netInput": "Product"}],
    "weights": [{"from": "x", "to": "h", "delays": [0, 1, 1]},
                {"from": "u", "to": "h", "delays": [2]},
                {"from": "h", "to": "o"},
                {"from": "x", "to": "c", "kind": "Convolution"},
                {"from": "h", "to": "c", "kind": "EuclideanDistance", "learn": false},
                {"from": "u", "to": "o", "kind": "Zero"}],
    "outputs": [{"layer": "o"}, {"layer": "c"}]
  })");
  Description d;
  ASSERT_TRUE(locateSections(n.longHints.data(), n.doubleHints.data(), d));
  const int64_t numParams = networkWord(d, kNumParams);
  // In order: x into h has 3 neurons times 2 rows times 3 delays (18), u into h 3, the bias of h
  // 3, h into o 6, the Convolution 2 - 2 + 1 = 1 tap, h into c 6 and the bias of c 2, together 39.
  // Layer o has no bias and the Zero weight has no values, so neither adds a term. The weight with
  // learn false still counts, since its values are parameters all the same.
  EXPECT_EQ(numParams, 3 * 6 + 3 * 1 + 3 + 2 * 3 + 1 + 2 * 3 + 2);
  std::vector<int> paramOwners(static_cast<size_t>(numParams), 0);
  std::vector<int> weightedOwners(static_cast<size_t>(networkWord(d, kWeightedRows)), 0);
  // Counts one owner for each index of a range. A failed ASSERT leaves only this lambda, not the
  // test, which is enough to keep the increment inside the vector; the lambda has to return void
  // for ASSERT to compile.
  auto claim = [](std::vector<int>& owners, int64_t from, int64_t count) {
    for (int64_t k = from; k < from + count; ++k) {
      ASSERT_LT(k, static_cast<int64_t>(owners.size()));
      ++owners[static_cast<size_t>(k)];
    }
  };
  for (const ParamBlock& b : n.params) claim(paramOwners, b.offset, b.count);
  for (int64_t l = 0; l < 3; ++l) {
    const int64_t s = layerRecord(d, l)[kLayerSize];
    const int64_t* bias = biasRecord(d, l);
    if (bias[kBiasExists]) {
      // Bias and input weight records carry their Jacobian row and their parameter offset
      // separately; both are expected to hold the same number, so Jacobian rows can be matched to
      // parameters without a table.
      EXPECT_EQ(bias[kBiasJacobianRow], bias[kBiasParamOffset]);
    }
    for (int64_t i = 0; i < 2; ++i) {
      const int64_t* w = inputWeight(d, l, i);
      // The other fields are checked only for a weight that exists; a pair without one must not
      // claim rows, or the owner counts below would come out wrong.
      if (!w[kWeightExists]) continue;
      EXPECT_EQ(w[kWeightJacobianRow], w[kWeightParamOffset]);
      // A weight with one delay is read in place, whatever that delay is: u into h with delay 2
      // has the flag set. Only x into h, with three list entries, has it cleared.
      EXPECT_EQ(w[kInPlace], w[kDelayCount] == 1 ? 1 : 0);
      claim(weightedOwners, w[kWeightedRowOffset], s);
    }
    for (int64_t j = 0; j < 3; ++j) {
      const int64_t* w = layerWeight(d, l, j);
      if (w[kWeightExists]) claim(weightedOwners, w[kWeightedRowOffset], s);
    }
  }
  // A count of 0 means a gap that no block owns, and 2 or more means two blocks overlap. Testing
  // for exactly 1 covers both, which a check of the total alone would not.
  for (int owners : paramOwners) EXPECT_EQ(owners, 1);
  for (int owners : weightedOwners) EXPECT_EQ(owners, 1);
  // Delay lists as written, in intSettings.
  const int64_t* xh = inputWeight(d, 0, 0);
  // The list 0, 1, 1 keeps its repeated delay. Each entry brings its own copy of the input rows
  // and its own weight columns, so dropping the duplicate would change the parameter count above.
  ASSERT_EQ(xh[kDelayCount], 3);
  EXPECT_EQ(intSettings(d)[xh[kDelayListOffset] + 1], 1);
  EXPECT_EQ(intSettings(d)[inputWeight(d, 0, 1)[kDelayListOffset]], 2);
  // The largest delay of all input weights sets the number of delay states: 2, from u into h.
  EXPECT_EQ(networkWord(d, kDelayStates), 2);
  // Only x into h needs its delayed rows copied: 3 delays times 2 rows = 6. The weights with a
  // single delay are read in place and add nothing.
  EXPECT_EQ(networkWord(d, kDelayedRows), 6);
  EXPECT_EQ(networkWord(d, kOutputRows), 4);
  // Output records are indexed by layer, so layer c is record 2 although it is the second output.
  // Its targets start at row 2, after the two rows of layer o.
  EXPECT_EQ(outputRecord(d, 2)[kTargetRowOffset], 2);
  // The not-learned distance weight and the valueless Zero weight are not learned.
  EXPECT_EQ(layerWeight(d, 2, 0)[kWeightLearn], 0);
  EXPECT_EQ(inputWeight(d, 1, 1)[kWeightLearn], 0);
  EXPECT_EQ(inputWeight(d, 2, 0)[kWeightKind], Convolution);
}

// The layers are listed in the reverse of the order they must run in, so an order that merely
// copied the definition would fail. Layer first feeds both mid and out, and mid feeds out, which
// leaves 2, 1, 0 as the only valid order.
TEST(BuilderLayout, SimulationOrderPutsSourcesFirst) {
  const Network n = build(R"({
    "inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "out", "size": 1}, {"name": "mid", "size": 2}, {"name": "first", "size": 1}],
    "weights": [{"from": "x", "to": "first"}, {"from": "first", "to": "mid"},
                {"from": "mid", "to": "out"}, {"from": "first", "to": "out"}],
    "outputs": [{"layer": "out"}]
  })");
  EXPECT_EQ(n.simulationOrder, (std::vector<int64_t>{2, 1, 0}));
}

// ----- bad definitions ----------------------------------------------------------------------

struct BadCase {
  // Becomes the suffix of the generated test name, so it has to be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  std::string json;
  // Compared as a prefix of the error, so a case may stop before a part it does not want to fix,
  // as "a delay must lie in 0.." does before the upper limit.
  const char* message;  // expected start of the message (path and reason)
};
// Cases print as their names, not as bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Joins the pieces of a definition as raw JSON text without checking them, so a case can be wrong
// in any piece. The input is fixed as x with 2 rows, which is where the "2 inputs" and "needs 2
// values" of the messages come from. The argument extra goes in after the outputs and must
// therefore start with its own comma.
std::string net(const std::string& layers,
                const std::string& weights,
                const std::string& outputs = R"([{"layer": "o"}])",
                const std::string& extra = "") {
  return R"({"inputs": [{"name": "x", "size": 2}], "layers": )" + layers + R"(, "weights": )" +
         weights + R"(, "outputs": )" + outputs + extra + "}";
}
const std::string kO = R"([{"name": "o", "size": 1}])";
const std::string kHO = R"([{"name": "h", "size": 3}, {"name": "o", "size": 1}])";

// JSON texts that no reader should meet: each refused with its place and a plain reason, and
// depth refused before anything recurses (a 100,000-level "comment" once overflowed the stack).
TEST(JsonText, HostileTextsAreRefusedAtTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    int64_t line, column;
    std::string reason;
  };
  // Deep enough that a reader which recursed once per level would risk running out of stack. The
  // brackets are balanced, so nesting is the only thing wrong with the text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepComment = R"({"comment": )" + deep + "}";
  // Lines and columns count from 1 and point at the first character that cannot stay. In {"a": [1,
  // 2,]} that is the bracket at column 13, and in [1.e5] the e at column 4, where a digit should
  // follow the point. A text that ends too early is reported one place after its last character.
  // The NUL case passes its length of 12, since a string built from the bare literal would stop at
  // the NUL.
  const Case cases[] = {
      {"empty", "  \n", 2, 1, "not valid JSON: the text is empty"},
      {"cut short", "{\n  \"layers\": [\n", 3, 1, "not valid JSON: the text ends too early"},
      {"trailing comma",
       "{\"a\": [1, 2,]}",
       1,
       13,
       "not valid JSON: unexpected ']' where a value should be"},
      {"key not quoted",
       "{\n  layers: 1}",
       2,
       3,
       "not valid JSON: unexpected 'l' where a field name in double quotes should be"},
      {"no colon",
       "{\"a\" 1}",
       1,
       6,
       "not valid JSON: unexpected '1' where ':' should follow a "
       "field name"},
      {"text after the value",
       "{}\n{}",
       2,
       1,
       "not valid JSON: unexpected '{' after the end of the JSON value"},
      {"NUL byte",
       std::string("{\"a\": \"x\0y\"}", 12),
       1,
       9,
       "not valid JSON: a control character inside a string"},
      {"bad number", "[1.e5]", 1, 4, "not valid JSON: a malformed number"},
      {"deep array", deep, 1, kMaxJsonDepth + 1, "arrays and objects nest deeper than 256"},
      {"deep comment",
       deepComment,
       1,
       12 + kMaxJsonDepth,  // the outer object is a level too
       "arrays and objects nest deeper than 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonTextProblem p = checkJsonText(c.text);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.position.line, c.line);
    EXPECT_EQ(p.position.column, c.column);
    // Cutting the actual reason to the length of the expected one makes this a prefix check; the
    // full text is printed on failure, so nothing is lost from the report.
    EXPECT_EQ(p.reason.substr(0, c.reason.size()), c.reason) << p.reason;
  }
  // Brackets inside strings do not nest, and the limit itself is allowed.
  const std::string atLimit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // Exactly kMaxJsonDepth levels pass, and the bracket after them is the one refused. Together
  // with the deep array case, which fails at column kMaxJsonDepth + 1, this fixes the limit from
  // both sides.
  EXPECT_TRUE(checkJsonText(atLimit).ok);
  EXPECT_TRUE(checkJsonText(R"({"comment": ")" + std::string(1000, '[') + "\"}").ok);
  // The builder says the same, and the deep comment is refused without a crash.
  const BuildResult r = tryBuild(deepComment);
  // The text {"comment": and its space fill 12 columns, and the outer brace is level 1. The first
  // bracket at column 13 is level 2, so level 257 falls on column 12 + 256 = 268. The 33
  // characters compared end with the first letter of the reason.
  EXPECT_EQ(r.error.substr(0, 33), "definition: line 1, column 268: a");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The most memory the parsed form takes, as the check counts it, against what the JSON library
// takes from the heap to hold the parsed text (the C library's own count, which the sanitizers'
// allocators do not keep): never less, and not far more.
TEST(JsonText, ItsParsedSizeIsBoundedBeforeItIsParsed) {
  // The three texts stress different parts of the count: 20,000 numbers in one array, 20,001 empty
  // objects whose parsed form is far larger than their text, and an object of 5,000 members with
  // nested values.
  std::string numbers = "[0";
  for (int k = 1; k < 20000; ++k) numbers.append(",").append(std::to_string(k * 0.25));
  numbers += "]";
  std::string objects = "[{}";
  for (int k = 0; k < 20000; ++k) objects += ",{}";
  objects += "]";
  std::string mixed = "{";
  // Key and string lengths alternate between short and long, because a short string usually fits
  // inside the string object while a long one takes a heap block of its own. The number appended
  // to each key keeps the keys distinct; equal keys would collapse into one member and the parsed
  // form would shrink.
  for (int k = 0; k < 5000; ++k)
    mixed.append(k > 0 ? ",\"" : "\"")
        .append(std::string(k % 2 ? 3 : 40, 'k'))
        .append(std::to_string(k))
        .append("\": [\"")
        .append(std::string(k % 3 ? 2 : 30, 's'))
        .append("\", null, true, {\"a\": []}]");
  mixed += "}";
  for (const std::string* text : {&numbers, &objects, &mixed}) {
    const JsonTextProblem p = checkJsonText(*text);
    ASSERT_TRUE(p.ok) << p.reason;
    // The count has to be read right before the parse and again while the parsed value is still
    // alive. Any other allocation between the two readings would be charged to the parsed form.
    const size_t before = mallinfo2().uordblks;
    const nlohmann::json parsed = nlohmann::json::parse(*text);
    const auto held = static_cast<int64_t>(mallinfo2().uordblks - before);
    // The estimate is used to refuse a text before parsing it, so being too low is the worse
    // mistake: a text would be let through that does not fit. The factor 4 on the next line keeps
    // it from refusing texts that fit easily.
    EXPECT_GE(p.parsedBytes, held) << text->substr(0, 40);
    EXPECT_LE(p.parsedBytes, 4 * held) << text->substr(0, 40);
  }
}

// A definition whose parsed form does not fit in the memory left: refused as out of memory
// before any of it is built, every time (a parse that ran out of memory half-way could abort
// while it unwound). The child may grow by 256 MiB; the text parsed would take over 1.2 GB.
TEST(JsonText, ATextTooLargeForTheMemoryLeftIsRefused) {
  std::string text = R"({"inputs": [{"name": "x", "size": 1}], "layers": [{"name": "y", "size": 1}],
    "weights": [{"from": "x", "to": "y"}], "outputs": [{"layer": "y"}], "notes": [{})";
  // The loop appends 13 * 2^20 times the 3 characters of ",{}", which is the 39 * 2^20 bytes
  // reserved here, so the string does not grow step by step.
  text.reserve(text.size() + (size_t{39} << 20));
  for (int k = 0; k < 13 << 20; ++k) text += ",{}";
  text += "]}";
  for (int run = 0; run < 8; ++run) {
    // Both calls run under the same limit, and their messages come back as one string split by a
    // line break. The limit of 256 MiB leaves room for the work of the check itself but not for a
    // parsed form of 1249 MiB, about 96 bytes for each of the 13 * 2^20 empty objects.
    const test::LimitedRun r = test::runUnderMemoryLimit(int64_t{256} << 20, [&] {
      return checkJsonText(text).reason + "\n" + tryBuild(text).error;
    });
    // The three checks go from the least to the most finished ending: still running, ended by a
    // signal, exited with a code. Each message is only meaningful once the one before it is ruled
    // out.
    ASSERT_TRUE(r.ended) << "run " << run << ": still running after 60 s";
    ASSERT_TRUE(r.exited) << "run " << run << ": ended by signal " << r.code;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.reported,
              "not enough memory to read it: its parsed form takes up to 1249 MiB\n"
              "definition: out of memory");
  }
}
#endif

TEST(JsonText, FieldsAreFoundByTheirPath) {
  const std::string text =
      "{\n"
      "  \"inputs\": [{\"name\": \"x\", \"size\": 2}],\n"
      "  \"layers\": [\n"
      "    {\"name\": \"h\", \"comment\": \"a [tricky] \\\"one\\\"\", \"size\": 0},\n"
      "    {\"name\": \"o\", \"size\": 1}\n"
      "  ]\n"
      "}\n";
  struct Case {
    const char* path;
    int64_t line, column;
  };
  const Case cases[] = {
      {"layers[0].size", 4, 60},
      {"layers[1].name", 5, 14},
      {"inputs[0]", 2, 14},
      {"layers[0].steps", 4, 5},  // missing: its object
      {"layers[7].size", 3, 13},  // no such element: the list
      {"nothing", 1, 1},
  };
  for (const Case& c : cases) {
    const TextPosition p = locateJsonField(text, c.path);
    EXPECT_EQ(p.line, c.line) << c.path;
    EXPECT_EQ(p.column, c.column) << c.path;
  }
  // The error also comes split into the path and the reason, so a caller can pass errorField on to
  // locateJsonField to find the place in the text. The message is not searched for it.
  const BuildResult r = tryBuild(text);
  EXPECT_EQ(r.errorField, "layers[0].size");
  EXPECT_EQ(r.errorReason, "must be at least 1");
}

class BadDefinition : public ::testing::TestWithParam<BadCase> {};

// ASSERT is used for ok because a definition that is accepted by mistake has no message to
// compare; the JSON is printed to show which text got through.
TEST_P(BadDefinition, IsRefusedWithItsMessage) {
  const BadCase& c = GetParam();
  const BuildResult r = tryBuild(c.json);
  ASSERT_FALSE(r.ok) << c.json;
  EXPECT_EQ(r.error.substr(0, std::string(c.message).size()), c.message) << r.error;
}

// Each case is meant to be wrong in one place, so the message does not depend on which check runs
// first. Some need arithmetic to stay that way: FlaggedRowTwice gives the layer 4 rows because 2
// rows with two indicators make 4, and ChainAgainstLayer removes both of its 2 rows. In Cycle the
// path is weights[1], since x into h is an input weight and not part of the loop. DuplicateName
// shows that inputs and layers share one set of names.
INSTANTIATE_TEST_SUITE_P(
    Table,
    BadDefinition,
    ::testing::Values(
        BadCase{"NotJson",
                "{\"layers\": [",
                "definition: line 1, column 13: not valid JSON: the text ends too early"},
        BadCase{"Cycle",
                net(kHO, R"([{"from": "x", "to": "h"}, {"from": "h", "to": "o"},
                             {"from": "o", "to": "h"}])"),
                "weights[1]: the layer weights form a cycle (h -> o -> h)"},
        BadCase{"SelfLoop",
                net(kO, R"([{"from": "o", "to": "o"}])"),
                "weights[0]: the layer weights form a cycle (o -> o)"},
        BadCase{"UnknownTransfer",
                net(R"([{"name": "o", "size": 1, "transfer": "Tanh"}])", "[]"),
                "layers[0].transfer: unknown transfer kind \"Tanh\""},
        BadCase{"UnknownWeightKind",
                net(kO, R"([{"from": "x", "to": "o", "kind": "Dot"}])"),
                "weights[0].kind: unknown weight kind \"Dot\""},
        BadCase{"UnknownNetInput",
                net(R"([{"name": "o", "size": 1, "netInput": "Max"}])", "[]"),
                "layers[0].netInput: unknown net input kind \"Max\""},
        BadCase{"UnknownProcessKind",
                net(kO, "[]", R"([{"layer": "o", "steps": [{"kind": "Scale"}]}])"),
                "outputs[0].steps[0].kind: unknown processing kind \"Scale\""},
        BadCase{"ConvolutionNeedsRAtLeastS",
                net(kHO, R"([{"from": "x", "to": "h", "kind": "Convolution"}])"),
                "weights[0].kind: Convolution needs at least as many inputs (2) as neurons (3)"},
        BadCase{
            "ScalarScaleNeedsREqualS",
            net(kHO, R"([{"from": "x", "to": "h", "kind": "ScalarScale", "delays": [0]}])"),
            "weights[0].kind: ScalarScale needs as many inputs as neurons (2 inputs, 3 neurons)"},
        BadCase{"WeightIntoMissingLayer",
                net(kO, R"([{"from": "x", "to": "nope"}])"),
                "weights[0].to: no layer named \"nope\""},
        BadCase{"WeightIntoAnInput",
                net(kO, R"([{"from": "o", "to": "x"}])"),
                "weights[0].to: \"x\" is an input, not a layer"},
        BadCase{"WeightFromNothing",
                net(kO, R"([{"from": "y", "to": "o"}])"),
                "weights[0].from: no input or layer named \"y\""},
        BadCase{"SecondWeightSamePair",
                net(kO, R"([{"from": "x", "to": "o"}, {"from": "x", "to": "o", "delays": [1]}])"),
                "weights[1]: a second weight from \"x\" into \"o\""},
        BadCase{"ZeroSize",
                net(R"([{"name": "o", "size": 0}])", "[]"),
                "layers[0].size: must be at least 1"},
        BadCase{"FractionalSize",
                net(R"([{"name": "o", "size": 1.5}])", "[]"),
                "layers[0].size: must be an integer"},
        BadCase{"HugeSize",
                net(R"([{"name": "o", "size": 1e15}])", "[]"),
                "layers[0].size: is too large"},
        BadCase{"MissingLayerSize",
                net(R"([{"name": "h"}, {"name": "o", "size": 1}])", "[]"),
                "layers[0].size: missing"},
        BadCase{"NegativeDelay",
                net(kO, R"([{"from": "x", "to": "o", "delays": [0, -1]}])"),
                "weights[0].delays[1]: a delay must lie in 0.."},
        BadCase{"EmptyDelays",
                net(kO, R"([{"from": "x", "to": "o", "delays": []}])"),
                "weights[0].delays: needs at least one delay"},
        BadCase{"DelayOnLayerWeight",
                net(kHO, R"([{"from": "h", "to": "o", "delays": [1]}])"),
                "weights[0].delays: only input weights have delays"},
        BadCase{"DelayStatesTooSmall",
                net(kO,
                    R"([{"from": "x", "to": "o", "delays": [3]}])",
                    R"([{"layer": "o"}])",
                    R"(, "delayStates": 2)"),
                "delayStates: must be at least the largest delay (3)"},
        BadCase{"DuplicateName",
                net(R"([{"name": "x", "size": 1}])", "[]", "[]"),
                "layers[0].name: the name \"x\" is used twice"},
        BadCase{"MisspelledField",
                net(R"([{"name": "o", "size": 1, "trasfer": "Linear"}])", "[]"),
                "layers[0].trasfer: unknown field"},
        BadCase{"TrainedFile",
                R"({"format": "netjac trained network", "definition": {}, "params": [1]})",
                "definition: a trained network file, not a definition"},
        BadCase{"OutputOfMissingLayer",
                net(kO, "[]", R"([{"layer": "p"}])"),
                "outputs[0].layer: no layer named \"p\""},
        BadCase{"OutputTwice",
                net(kO, "[]", R"([{"layer": "o"}, {"layer": "o"}])"),
                "outputs[1].layer: layer \"o\" is already an output"},
        BadCase{"OutputSizeAgainstLayer",
                net(kO, "[]", R"([{"layer": "o", "size": 3}])"),
                "outputs[0].size: gives 3 rows on the layer side but layer \"o\" has 1"},
        BadCase{"ChainAgainstLayer",
                net(kO,
                    "[]",
                    R"([{"layer": "o", "size": 2, "steps": [{"kind": "RemovedRowsConstant",
                        "removedRows": [1, 0], "removedValues": [1, 2]}]}])"),
                "outputs[0].steps: leave no rows for the layer"},
        BadCase{"GainsCount",
                net(kO,
                    "[]",
                    R"([{"layer": "o", "steps": [{"kind": "AffineRescaleA", "gains": [1, 2],
                        "offsets": [0]}]}])"),
                "outputs[0].steps[0].gains: needs 1 value, one per row"},
        BadCase{"ZeroGain",
                net(kO,
                    "[]",
                    R"([{"layer": "o", "steps": [{"kind": "AffineRescaleB", "gains": [0],
                        "offsets": [0]}]}])"),
                "outputs[0].steps[0].gains[0]: a gain must be finite and nonzero"},
        BadCase{"RemovedRowOutOfRange",
                net(kO,
                    "[]",
                    R"([{"layer": "o", "size": 2, "steps": [{"kind": "RemovedRowsUnknown",
                        "removedRows": [2]}]}])"),
                "outputs[0].steps[0].removedRows[0]: row 2 outside 0..1"},
        BadCase{"FlaggedRowTwice",
                net(R"([{"name": "o", "size": 4}])",
                    "[]",
                    R"([{"layer": "o", "size": 2, "steps": [{"kind": "IndicatorRows",
                        "flaggedRows": [1, 1]}]}])"),
                "outputs[0].steps[0].flaggedRows[1]: row 1 named twice"},
        BadCase{"ReverseMatrixRows",
                net(kO,
                    "[]",
                    R"([{"layer": "o", "size": 2, "steps": [{"kind": "LinearTransform",
                        "reverse": [[1]]}]}])"),
                "outputs[0].steps[0].reverse: needs 2 rows"},
        BadCase{"FitWithoutTargets",
                net(kO,
                    "[]",
                    R"([{"layer": "o", "steps": [{"kind": "AffineRescaleA", "fit": true}]}])"),
                "outputs: a fitted processing step needs the target data"},
        BadCase{"FitChangesRowsWithoutSize",
                net(kO,
                    "[]",
                    R"([{"layer": "o", "steps": [{"kind": "RemovedRowsConstant", "fit": true}]}])"),
                "outputs[0].size: missing, and fitted step 0 changes the row count"},
        BadCase{
            "UnknownFitOption",
            net(kO,
                "[]",
                R"([{"layer": "o", "steps": [{"kind": "AffineRescaleA", "fit": {"low": 0}}]}])"),
            "outputs[0].steps[0].fit.low: unknown field"},
        BadCase{"FitOfIdentity",
                net(kO, "[]", R"([{"layer": "o", "steps": [{"kind": "Identity", "fit": true}]}])"),
                "outputs[0].steps[0].fit: the kind Identity has nothing to fit"},
        BadCase{"ErrorScaleCount",
                net(kO, "[]", R"([{"layer": "o", "errorScale": [1, 2]}])"),
                "outputs[0].errorScale: needs 1 factor, one per element"},
        BadCase{"WeightValuesCount",
                net(kO, R"([{"from": "x", "to": "o", "values": [1, 2, 3]}])"),
                "weights[0].values: needs 2 values"},
        BadCase{"BiasValuesCount",
                net(R"([{"name": "o", "size": 1, "bias": {"values": [1, 2]}}])", "[]"),
                "layers[0].bias.values: needs 1 value"},
        BadCase{"OrderAgainstWeights",
                net(kHO,
                    R"([{"from": "h", "to": "o"}])",
                    R"([{"layer": "o"}])",
                    R"(, "simulationOrder": ["o", "h"])"),
                "simulationOrder: layer \"h\" must come before \"o\""},
        BadCase{"ErrorWeightSamples",
                net(kO, "[]", R"([{"layer": "o"}])", R"(, "errorWeights": {"samples": 0})"),
                "errorWeights.samples: must be 1 (shared) or the number of samples"},
        BadCase{"RingExtraRowsWithoutRing",
                net(kO, "[]", R"([{"layer": "o"}])", R"(, "ringExtraRows": 3)"),
                "ringExtraRows: only for \"inputLayout\": \"ring\""},
        BadCase{
            "NoLayers", R"({"layers": [], "outputs": []})", "layers: must be a non-empty array"},
        BadCase{"LayersNotObjects",
                R"({"layers": [3], "outputs": []})",
                "layers[0]: must be an object"}),
    [](const ::testing::TestParamInfo<BadCase>& c) { return std::string(c.param.name); });

// Every leaf of a definition that uses most features, replaced in turn by values of the wrong
// kind or size: each build either succeeds with blocks whose sections fit, or fails with a
// message; nothing else escapes.
TEST(BadDefinitions, MutatedLeavesNeverEscapeAsAnythingButAMessage) {
  // The unchanged definition has to be consistent, or every mutation would be refused for the same
  // reason. The weight into h has 3 neurons times 2 rows times 2 delays = 12 values. Output size 3
  // loses row 1 in the first step, so layer o gets 2 rows, and the Convolution from 3 inputs has 3
  // - 2 + 1 = 2 taps.
  const nlohmann::json base = nlohmann::json::parse(R"({
    "inputs": [{"name": "x", "size": 2, "range": [-1, 1]}],
    "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent", "bias": {"learn": false}},
               {"name": "o", "netInput": "Product"}],
    "weights": [{"from": "x", "to": "h", "delays": [0, 2], "values": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]},
                {"from": "h", "to": "o", "kind": "Convolution"}],
    "outputs": [{"layer": "o", "size": 3, "errorScale": 2,
                 "steps": [{"kind": "RemovedRowsConstant", "removedRows": [1], "removedValues": [4]},
                           {"kind": "AffineRescaleA", "fit": {"min": 0, "max": 1}},
                           {"kind": "LinearTransform", "reverse": [[1, 0], [0, 1]]}]}],
    "errorWeights": {"layout": "perOutput", "perElement": true, "samples": 2}
  })");
  // Some replacements are valid in certain places, which is what makes builds succeed: "Zero" is a
  // weight kind, "o" a layer name, and 1 or 3 a possible size. The value 1e9 is a whole number
  // written as a floating-point one, and {1, 2} becomes a JSON array.
  const std::vector<nlohmann::json> replacements = {-1,
                                                    0,
                                                    1,
                                                    3,
                                                    1e9,
                                                    2.5,
                                                    "Zero",
                                                    "o",
                                                    "",
                                                    nullptr,
                                                    nlohmann::json::array(),
                                                    nlohmann::json::object(),
                                                    {1, 2},
                                                    true};
  // Stored column by column: 3 rows and 4 samples, with the middle row constant at 4, the value
  // the first processing step removes. Targets are passed because the AffineRescaleA step is
  // fitted.
  Matrix targets{3, 4, {1, 4, 2, 3, 4, 1, 5, 4, 0, 7, 4, 2}};
  int64_t built = 0, refused = 0;
  // Held in a std::function so that the lambda can call itself through the captured reference.
  std::function<void(const nlohmann::json::json_pointer&, const nlohmann::json&)> walk =
      [&](const nlohmann::json::json_pointer& at, const nlohmann::json& j) {
        // Objects and arrays are descended into and then replaced as well, so whole sections and,
        // at the empty pointer, the entire definition also get each wrong value.
        if (j.is_structured()) {
          for (const auto& it : j.items())
            walk(j.is_array() ? at / std::stoul(it.key()) : at / it.key(), it.value());
        }
        for (const auto& r : replacements) {
          // A new copy for each replacement keeps the mutations apart: each build sees the base
          // definition with one value changed.
          nlohmann::json m = base;
          m[at] = r;
          const BuildResult b = tryBuild(m.dump(), &targets);
          if (!b.ok) {
            ++refused;
            // A message has the form "path: reason", so the separator must be there whatever went
            // wrong.
            EXPECT_NE(b.error.find(": "), std::string::npos) << b.error;
            continue;
          }
          ++built;
          Description d;
          const auto& h = b.network.longHints;
          // locateSections gets bare pointers and cannot know how long the blocks are. The
          // comparison of intSettingsStart with the size of longHints afterwards is what shows
          // that the fixed sections fit in the block.
          ASSERT_TRUE(locateSections(h.data(), b.network.doubleHints.data(), d)) << m.dump();
          EXPECT_LE(d.intSettingsStart, static_cast<int64_t>(h.size())) << m.dump();
          EXPECT_GT(b.network.workspaceSize(4), 0) << m.dump();
        }
      };
  walk(nlohmann::json::json_pointer(), base);
  // These floors keep the test from passing without testing anything, for example if the base
  // definition broke and everything was refused, or if the walk stopped early.
  EXPECT_GT(built, 10);
  EXPECT_GT(refused, 100);
}

// ----- workspace and budget -----------------------------------------------------------------

// x (2 rows, delays 0 and 1) into h (3), h into o (1): per column 4 delayed + 4 weighted +
// 3 * 4 layer rows + 5 * 3 + 3 * 1 output rows + 19 parameters = 57, plus 2 reached flags.
const char* kSized = R"({
  "inputs": [{"name": "x", "size": 2}],
  "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"}, {"name": "o", "size": 1}],
  "weights": [{"from": "x", "to": "h", "delays": [0, 1]}, {"from": "h", "to": "o"}],
  "outputs": [{"layer": "o"}]
})";

// The size is 57 * B + 2, so 1 gives 59 and 10 gives 572. largestBlockSize is its inverse, rounded
// down: one value less than 572 leaves room for 9 columns only, 58 does not hold a single column
// and gives 0, and the second argument caps a large budget at 7. A negative block size is answered
// with -1.
TEST(BuilderWorkspace, SizeAndLargestBlockForABudget) {
  const Network n = build(kSized);
  EXPECT_EQ(n.numParams, 19);
  EXPECT_EQ(n.workspaceSize(1), 59);
  EXPECT_EQ(n.workspaceSize(10), 572);
  EXPECT_EQ(n.largestBlockSize(572, 100), 10);
  EXPECT_EQ(n.largestBlockSize(571, 100), 9);
  EXPECT_EQ(n.largestBlockSize(59, 100), 1);
  EXPECT_EQ(n.largestBlockSize(58, 100), 0);
  EXPECT_EQ(n.largestBlockSize(1000000, 7), 7);
  EXPECT_EQ(n.workspaceSize(-1), -1);
  // The budgets lie around the step from one to two columns, 57 * 2 + 2 = 116: 115 still gives 1,
  // while 116 and 117 give 2. The cap of 2^20 is far above what 123457 allows, so it never
  // decides, and the check that B + 1 no longer fits stays valid.
  for (int64_t budget : {59, 60, 115, 116, 117, 5000, 123457}) {
    const int64_t b = n.largestBlockSize(budget, 1 << 20);
    EXPECT_LE(n.workspaceSize(b), budget);
    EXPECT_GT(n.workspaceSize(b + 1), budget);
  }
}

TEST(BuilderWorkspace, RingLayoutAddsItsArea) {
  std::string ring = kSized;
  // Inserted before the last brace, which closes the whole definition, so the new fields land at
  // the top level; the inserted text brings its own leading comma.
  ring.insert(ring.rfind('}'), R"(, "inputLayout": "ring", "ringExtraRows": 3)");
  const Network n = build(ring);
  // ((delayStates + 1) * inputRows + ringExtraRows) * B more.
  EXPECT_EQ(n.workspaceSize(10), 572 + (2 * 2 + 3) * 10);
  EXPECT_EQ(n.longHints[kInputRing], 1);
}

// ----- fitted processing --------------------------------------------------------------------

// Four rows: a spread row, a constant row, a row with unknown values, a second spread row.
Matrix fitData() {
  Matrix m{4, 6, {}};
  const double rows[4][6] = {{1, 3, -2, 5, 0, 4},
                             {7, 7, 7, 7, 7, 7},
                             {0.5, kNaN, 2, 1, kNaN, -1},
                             {10, 30, -20, 50, 0, 40.5}};
  // Matrix values run column by column, so the columns form the outer loop although the table
  // above is written row by row. Swapping the loops would mix rows and samples without any error.
  for (int64_t c = 0; c < 6; ++c)
    for (int64_t r = 0; r < 4; ++r) m.values.push_back(rows[r][c]);
  return m;
}

struct FitCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; each
  // fixes the extra arguments of its fit function.
  ProcessStep (*fit)(const Matrix&);
  int64_t innerRows;
};
// Cases print as their names, not as bytes.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FittedStep : public ::testing::TestWithParam<FitCase> {};

// The inner row count shows what a kind does to the 4 rows: rescaling keeps them, removing the
// constant row leaves 3, and the indicator for the one row with unknown values makes 5. Reversing
// has to restore 4 rows in every case, including the removed constant, which can then only come
// from the settings in the step.
TEST_P(FittedStep, ReverseUndoesForwardOnItsData) {
  const Matrix data = fitData();
  const ProcessStep s = GetParam().fit(data);
  EXPECT_EQ(s.outerRows, 4);
  EXPECT_EQ(s.innerRows, GetParam().innerRows);
  const Matrix inner = applyForward(s, data);
  ASSERT_EQ(inner.rows, s.innerRows);
  const Matrix back = applyReverse(s, inner);
  ASSERT_EQ(back.rows, 4);
  EXPECT_TRUE(test::near(back.values, data.values, 1e-13, 1e-13));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds,
    FittedStep,
    ::testing::Values(
        FitCase{"MinMax", [](const Matrix& m) { return fitMinMax(m, -1, 1); }, 4},
        FitCase{"MeanStd", [](const Matrix& m) { return fitMeanStd(m, 0, 1); }, 4},
        FitCase{"RemoveConstant", [](const Matrix& m) { return fitRemoveConstantRows(m, 0); }, 3},
        FitCase{"Indicators", [](const Matrix& m) { return fitIndicatorRows(m); }, 5}),
    [](const ::testing::TestParamInfo<FitCase>& c) { return std::string(c.param.name); });

TEST(FittedSteps, MinMaxAndMeanStdHitTheirTargets) {
  const Matrix data = fitData();
  const Matrix mm = applyForward(fitMinMax(data, -2, 3), data);
  const Matrix ms = applyForward(fitMeanStd(data, 1, 0.5), data);
  // Row 1 is left out because it is constant: it has no spread to stretch to a range or deviation,
  // and is checked on its own below.
  for (int64_t r : {0, 2, 3}) {
    double lo = INFINITY, hi = -INFINITY, sum = 0, n = 0;
    for (int64_t c = 0; c < 6; ++c) {
      // Unknown values stay NaN through the forward step and are left out of the range, the mean
      // and the count. For row 2 this leaves 4 of the 6 samples.
      if (std::isnan(mm.at(r, c))) continue;
      lo = std::min(lo, mm.at(r, c)), hi = std::max(hi, mm.at(r, c));
      sum += ms.at(r, c), n += 1;
    }
    EXPECT_NEAR(lo, -2, 1e-14);
    EXPECT_NEAR(hi, 3, 1e-14);
    const double mean = sum / n;
    double sq = 0;
    for (int64_t c = 0; c < 6; ++c)
      if (!std::isnan(ms.at(r, c))) sq += (ms.at(r, c) - mean) * (ms.at(r, c) - mean);
    EXPECT_NEAR(mean, 1, 1e-14);
    // The divisor n - 1 fixes which deviation the fit uses: the sample one. With n as divisor, row
    // 2 with its 4 known values would miss 0.5 by far more than the tolerance.
    EXPECT_NEAR(std::sqrt(sq / (n - 1)), 0.5, 1e-14);
  }
  // The constant row keeps gain 1 and lands on the low end (or the mean).
  EXPECT_EQ(mm.at(1, 0), -2);
  EXPECT_EQ(ms.at(1, 3), 1);
}

TEST(FittedSteps, SettingsLayoutsOfTheRowKinds) {
  const Matrix data = fitData();
  const ProcessStep rc = fitRemoveConstantRows(data, 0);
  // The kept rows 0, 2, 3 come first and the removed row 1 last, in one list; the value 7 needed
  // to restore that row is kept apart in real.
  EXPECT_EQ(rc.ints, (std::vector<int64_t>{0, 2, 3, 1}));
  EXPECT_EQ(rc.real, (std::vector<double>{7}));
  const ProcessStep ind = fitIndicatorRows(data);
  // Row 2 is flagged: its indicator comes right after it, so row 3 moves down by one.
  EXPECT_EQ(ind.ints, (std::vector<int64_t>{0, 0, 0, 1, 2}));
  const Matrix inner = applyForward(ind, data);
  EXPECT_EQ(inner.at(3, 0), 1.0);  // known
  EXPECT_EQ(inner.at(3, 1), 0.0);  // unknown: indicator 0, value 0
  EXPECT_EQ(inner.at(2, 1), 0.0);
  EXPECT_EQ(inner.at(4, 1), 30.0);
  // Stored by columns, so row 0 is 1, 2, 3 and row 1 is unknown throughout. Row 1 is removed
  // without a stored value and has to come back as NaN.
  Matrix allUnknown{2, 3, {1, kNaN, 2, kNaN, 3, kNaN}};
  const ProcessStep ru = fitRemoveUnknownRows(allUnknown);
  EXPECT_EQ(ru.innerRows, 1);
  EXPECT_EQ(ru.ints, (std::vector<int64_t>{0, 1}));
  EXPECT_TRUE(
      test::near(applyReverse(ru, applyForward(ru, allUnknown)).values, allUnknown.values, 0));
}

TEST(FittedSteps, PrincipalComponentsOfRankTwoData) {
  // Three rows spanned by two directions; every column has known values.
  Matrix m{3, 8, {}};
  for (int64_t c = 0; c < 8; ++c) {
    const double a = std::sin(1.0 + static_cast<double>(c)),
                 b = std::cos(0.3 * static_cast<double>(c * c));
    // The third row is the sum of the other two, so the 3 rows have rank 2. A minimum share of 0
    // must still drop the third component, which carries only rounding noise.
    m.values.insert(m.values.end(), {a + 2 * b, 3 * a - b, 4 * a + b});
  }
  const ProcessStep s = fitPrincipalComponents(m, 0.0);
  ASSERT_EQ(s.innerRows, 2);
  // The 12 values are the 2 x 3 forward matrix followed by the 3 x 2 reverse matrix. The size is
  // asserted before the loops index into both.
  ASSERT_EQ(s.real.size(), 12u);
  // Orthonormal components: forward times reverse is the 2 x 2 identity.
  for (int64_t k = 0; k < 2; ++k)
    for (int64_t l = 0; l < 2; ++l) {
      double dot = 0;
      for (int64_t i = 0; i < 3; ++i)
        dot += s.real[static_cast<size_t>(i * 2 + k)] * s.real[static_cast<size_t>(6 + l * 3 + i)];
      EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-14);
    }
  EXPECT_TRUE(test::near(applyReverse(s, applyForward(s, m)).values, m.values, 1e-12, 1e-13));
  // A large minimum share keeps only the first component.
  EXPECT_EQ(fitPrincipalComponents(m, 0.5).innerRows, 1);
}

// A chain fitted inside the build: the layer takes its size from the chain, and the explicit
// definition rebuilds the same blocks without data.
TEST(FittedSteps, ChainFittedInTheBuildRebuildsExplicitly) {
  // The layer has no size of its own. The chain starts with the 4 output rows, drops the constant
  // one, adds an indicator for the row with unknown values and then keeps its 4 rows, so the layer
  // gets 4 as well.
  const std::string def = R"({
    "inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "o"}],
    "weights": [{"from": "x", "to": "o"}],
    "outputs": [{"layer": "o", "size": 4, "steps": [
      {"kind": "RemovedRowsConstant", "fit": true},
      {"kind": "IndicatorRows", "fit": {}},
      {"kind": "AffineRescaleA", "fit": {"min": 0, "max": 1}},
      {"kind": "LinearTransform", "fit": {"minFraction": 0}}]}]
  })";
  const Matrix data = fitData();
  const Network fitted = build(def, &data);
  EXPECT_EQ(fitted.layerSizes[0], 4);  // 3 kept rows, one indicator, all components kept
  ASSERT_EQ(fitted.outputs[0].steps.size(), 4u);
  EXPECT_EQ(fitted.outputs[0].steps[1].innerRows, 4);
  // No targets are passed, so this only works if explicitDefinition has replaced each fit by its
  // result. The exact comparison of doubleHints also requires the numbers in the text to keep
  // their full precision.
  const Network again = build(fitted.explicitDefinition());
  EXPECT_EQ(again.longHints, fitted.longHints);
  EXPECT_EQ(again.doubleHints, fitted.doubleHints);
  // The same definition without data is refused, which shows that the rebuild above did not
  // succeed just because the fits were skipped.
  EXPECT_FALSE(tryBuild(def).ok);
  Matrix wrongRows{3, 6, std::vector<double>(18, 1.0)};
  EXPECT_EQ(tryBuild(def, &wrongRows).error, "targets: has 3 rows but the outputs have 4");
}

// The shape of the data a definition asks for is read without the targets that its fitted
// steps need, and agrees with the network built afterwards on those targets.
TEST(BuilderShape, ReadWithoutTargetsAgreesWithTheBuild) {
  const std::string def = R"({
    "inputs": [{"name": "u", "size": 2}, {"name": "y", "size": 4}],
    "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"}, {"name": "o"}],
    "weights": [{"from": "u", "to": "h", "delays": [0, 3]}, {"from": "y", "to": "h", "delays": [1]},
                {"from": "h", "to": "o"}],
    "outputs": [{"layer": "o", "size": 4, "steps": [
      {"kind": "RemovedRowsConstant", "fit": true},
      {"kind": "AffineRescaleA", "fit": {"min": 0, "max": 1}}]}]
  })";
  // The size of layer o cannot be known yet, because the fitted first step decides how many rows
  // stay. The shape leaves it out and reports needsTargets; the 6 input rows, 4 output rows and 3
  // delay states follow from the text alone.
  const Shape s = readShape(def);
  EXPECT_EQ(s.inputNames, (std::vector<std::string>{"u", "y"}));
  EXPECT_EQ(s.inputSizes, (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(s.inputRows, 6);
  EXPECT_EQ(s.outputRows, 4);
  EXPECT_EQ(s.delayStates, 3);
  EXPECT_TRUE(s.needsTargets);
  // Only the weights from inputs are listed, so the one from h into o does not appear.
  ASSERT_EQ(s.inputWeights.size(), 2u);
  EXPECT_EQ(s.inputWeights[1].input, "y");
  EXPECT_EQ(s.inputWeights[1].layer, "h");
  EXPECT_EQ(s.inputWeights[1].delays, (std::vector<int64_t>{1}));
  const Matrix data = fitData();
  const Network n = build(def, &data);
  EXPECT_EQ(n.inputRows, s.inputRows);
  EXPECT_EQ(n.outputRows, s.outputRows);
  EXPECT_EQ(n.delayStates, s.delayStates);
  EXPECT_FALSE(readShape(kTwoLayers).needsTargets);
  // What the shape depends on is checked; a bad weight is left to the build.
  EXPECT_THROW(readShape(R"({"layers": [{"name": "o", "size": 1}], "outputs": [{"layer": "p"}]})"),
               DefinitionError);
  // A text that is not valid JSON is reported by the same exception type as a wrong field, so one
  // catch covers both.
  EXPECT_THROW(readShape("{"), DefinitionError);
}

// ----- initial parameters -------------------------------------------------------------------

TEST(BuilderInitialParams, SeededScaleAwareAndKeepsGivenValues) {
  // The range is passed in as text, so it can be one pair for all rows or one pair per row; the
  // two networks below use one form each.
  auto def = [](const char* range) {
    return std::string(R"({"inputs": [{"name": "x", "size": 2, "range": )") + range + R"(}],
      "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"},
                 {"name": "o", "size": 1, "bias": {"values": [0.25]}}],
      "weights": [{"from": "x", "to": "h", "delays": [0, 1]},
                  {"from": "h", "to": "o", "values": [[1, 2, 3, 4]]}],
      "outputs": [{"layer": "o"}]})";
  };
  const Network unit = build(def("[-1, 1]"));
  const Network wide = build(def("[[-500, 500], [-500, 500]]"));
  const std::vector<double> p = unit.initialParams(7);
  EXPECT_EQ(p, unit.initialParams(7));
  EXPECT_NE(p, unit.initialParams(8));
  // The same seed on both networks gives the same random draws, so the parameters can be compared
  // one by one and differ only by the scale of the input range.
  const std::vector<double> q = wide.initialParams(7);
  const ParamBlock& xh = unit.params[0];
  ASSERT_EQ(xh.name, "weight x->h");
  for (int64_t k = 0; k < xh.count; ++k) {
    // Indexing with k alone relies on x into h being the first block, with offset 0. Its fan-in is
    // 2 rows times 2 delays = 4, so the bound is sqrt(3 / 4), about 0.87.
    const double w = p[static_cast<size_t>(k)];
    EXPECT_LE(std::fabs(w), std::sqrt(3.0 / 4.0));  // fan-in 4
    // The half range grows from 1 to 500, so the weights shrink by the same factor and the
    // weighted inputs of the layer keep their size.
    EXPECT_NEAR(q[static_cast<size_t>(k)], w / 500.0, 1e-15);
  }
  // Given values stay; the second layer's weights and bias come from the definition.
  const ParamBlock& ho = unit.params[2];
  EXPECT_EQ(std::vector<double>(p.begin() + ho.offset, p.begin() + ho.offset + 4),
            (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(p.back(), 0.25);
}

// ----- the C entry point --------------------------------------------------------------------

TEST(BuilderCApi, BuildsAndReportsErrors) {
  // A build returns an object on success and on failure alike, and njb_error tells which one it
  // is: null means success. The caller has to release the object with njb_free in both cases.
  njb_network* ok = njb_build(kSized);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(njb_error(ok), nullptr);
  const Network n = build(kSized);
  ASSERT_EQ(njb_long_count(ok), static_cast<int64_t>(n.longHints.size()));
  // The C interface gives a bare pointer and a separate count, so the count is checked first;
  // copying the range into a vector allows one comparison with the C++ result.
  EXPECT_EQ(std::vector<int64_t>(njb_long_hints(ok), njb_long_hints(ok) + njb_long_count(ok)),
            n.longHints);
  EXPECT_EQ(njb_num_params(ok), 19);
  EXPECT_EQ(njb_workspace_size(ok, 10), 572);
  EXPECT_EQ(njb_largest_block_size(ok, 571, 100), 9);
  ASSERT_EQ(njb_param_block_count(ok), 4);
  EXPECT_STREQ(njb_param_block_name(ok, 2), "weight h->o");
  // Block 2 starts after the 3 * 4 = 12 weights of x into h and the 3 biases of h.
  EXPECT_EQ(njb_param_block_offset(ok, 2), 15);
  EXPECT_EQ(njb_param_block_rows(ok, 2), 1);
  EXPECT_EQ(njb_param_block_columns(ok, 2), 3);
  // With 4 blocks, index 4 is the first one out of range and is answered with null.
  EXPECT_EQ(njb_param_block_name(ok, 4), nullptr);
  // The call that fills this buffer is given no length, so the caller has to provide room for
  // njb_num_params values, 19 here.
  std::vector<double> p(19);
  EXPECT_EQ(njb_initial_params(ok, 3, p.data()), 0);
  EXPECT_EQ(p, n.initialParams(3));
  njb_free(ok);

  njb_network* bad = njb_build("{\"layers\": [{\"name\": \"o\", \"size\": -1}], \"outputs\": []}");
  ASSERT_NE(bad, nullptr);
  EXPECT_STREQ(njb_error(bad), "layers[0].size: must be at least 1");
  // After a failed build the getters can still be called and return a value that marks the
  // failure: null for the hints and -1 for the workspace size.
  EXPECT_EQ(njb_long_hints(bad), nullptr);
  EXPECT_EQ(njb_workspace_size(bad, 1), -1);
  njb_free(bad);
  // A null text is reported through the same error object as a bad definition, so callers need
  // only one way of checking.
  njb_network* none = njb_build(nullptr);
  EXPECT_NE(njb_error(none), nullptr);
  njb_free(none);
}

}  // namespace
}  // namespace netjac::builder
