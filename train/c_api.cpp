// The C API of training (include/netjac/train.h) over the trainer's job API, compiled into
// libnetjac.so: networks, data, settings, the training and its results (the predictions are
// c_api_predict.cpp). No exception leaves a function; failures go to the calling thread's last
// error through the host's report, as the call's do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "atomic_file.h"
#include "c_api_handles.h"
#include "failure.h"
#include "netjac/train.h"
#include "numeric/checked.h"
#include "predict.h"
#include "train.h"

namespace {

using netjac::train::kDataFailure;
using netjac::train::kSettingFailure;
using netjac::train::c_api::fail;
using netjac::train::c_api::guarded;
using netjac::train::c_api::missing;

// work()'s value, or `fallback` when it throws (the last error then says why).
template <typename T, typename Work>
T guardedOr(T fallback, Work work) {
  // When work throws, the assignment never happens and the fallback is what returns. When work
  // reports a failure itself, as memberOf does, its own return value is used, because the lambda
  // gives NJ_OK either way.
  T value = fallback;
  guarded([&]() -> int {
    value = work();
    return NJ_OK;
  });
  return value;
}

// Shared end of the three setters: a fault from setSetting becomes the last error, and no fault
// clears an error left by an earlier call.
int settingResult(const std::optional<netjac::train::SettingFault>& fault) {
  if (fault) return fail(kSettingFailure, fault->message());
  nj_clear_error();
  return NJ_OK;
}

// A count of 0 or less never touches the pointer, so a null array with count 0 is valid and gives
// an empty vector. The values are copied, so the caller may free or reuse its array afterwards.
std::vector<double> copied(const double* values, int64_t count) {
  return count > 0 ? std::vector<double>(values, values + count) : std::vector<double>();
}

// Stands for "no value" in results where 0 could be a real one. A caller must test it with isnan,
// since NaN compares unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The member of the record a callback sees, on the thread that runs it.
thread_local int64_t callbackMember = 0;

// Flattens a record into the plain C struct, for the training callback and for the history getters
// alike, so both show an epoch in the same form.
nj_train_epoch epochOf(const netjac::train::EpochRecord& e) {
  nj_train_epoch c{};
  c.epoch = e.epoch;
  c.mu = e.mu;
  for (int g = 0; g < 3; ++g) c.mse[g] = e.mse[g];
  c.gradient = e.gradient;
  c.failed_steps = e.failedSteps;
  // Without Bayesian regularization these three have no meaning, and NaN keeps a caller from
  // taking a leftover number for a result.
  c.alpha = e.bayes ? e.regularization.alpha : kNaN;
  c.beta = e.bayes ? e.regularization.beta : kNaN;
  c.gamma = e.bayes ? e.regularization.gamma : kNaN;
  return c;
}

// Member k of a result, or null with the last error set.
const netjac::train::LmResult* memberOf(const nj_train_result* result, int64_t member) {
  if (!result) {
    missing("the result");
    return nullptr;
  }
  const auto& members = result->outcome.members;
  // The sign is tested before the index is cast to size_t, where -1 would become a huge number.
  // With 3 members, asking for 3 fails with "give 0 to 2".
  if (member < 0 || member >= static_cast<int64_t>(members.size())) {
    fail("netjac:host",
         "member " + std::to_string(member) + " is out of range: give 0 to " +
             std::to_string(static_cast<int64_t>(members.size()) - 1));
    return nullptr;
  }
  // The pointer leads into the result's own vector, so it is valid no longer than the result and
  // must not be freed.
  return &members[static_cast<size_t>(member)];
}

// Serves the overall result and the single members. epoch is a position in the history, counted
// from 0, and the record is left untouched when the call fails.
int epochRecord(const netjac::train::LmResult& r, int64_t epoch, nj_train_epoch* record) {
  if (!record) return missing("the record");
  const auto& history = r.history;
  if (epoch < 0 || epoch >= static_cast<int64_t>(history.size()))
    return fail("netjac:host",
                "epoch " + std::to_string(epoch) + " is out of range: give 0 to " +
                    std::to_string(static_cast<int64_t>(history.size()) - 1));
  *record = epochOf(history[static_cast<size_t>(epoch)]);
  nj_clear_error();
  return NJ_OK;
}

// A network handle over JSON text, checked by reading its shape; NJ_OK or NJ_FAILED.
int networkOf(std::string text, nj_train_network*& made) {
  // The unique_ptr owns the handle until release below, so an early return or an exception frees
  // it and made keeps the null its callers start with.
  auto n = std::make_unique<nj_train_network>();
  n->json = std::move(text);
  // The shape tells a bad definition now rather than at the training; the text is parsed
  // only when it fits (a parse that runs out of memory half-way may abort).
  if (netjac::builder::checkJsonText(n->json).outOfMemory) throw std::bad_alloc();
  // With exceptions switched off, a syntax error gives a discarded value, which the next test
  // turns into a definition failure together with arrays, numbers and other non-objects.
  const nlohmann::json j = nlohmann::json::parse(n->json, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return fail(netjac::train::kDefinitionFailure, "the definition is not a JSON object");
  // contains has to come first: j is const, and operator[] on a const object may not be asked for
  // a key that is absent.
  const bool trained = j.contains("format") && j["format"] == netjac::train::kTrainedFormat;
  try {
    // Called for its checks alone; the shape itself is dropped. For a trained network the inner
    // definition is checked, yet the handle keeps the whole text, with what training added to it.
    netjac::builder::readShape(trained && j.contains("definition") ? j["definition"].dump()
                                                                   : n->json);
  } catch (const netjac::builder::DefinitionError& e) {
    // Just the definition's own errors are named here. Other exceptions, such as bad_alloc, pass
    // on to the guarded call around this function.
    return fail(netjac::train::kDefinitionFailure, e.what());
  }
  made = n.release();
  nj_clear_error();
  return NJ_OK;
}

// The largest network file read (as the command reads them).
constexpr int64_t kMaxNetworkFileBytes = int64_t{1} << 30;

// The whole text of a regular file, or a "netjac:file" failure naming the path.
int fileText(const char* path, std::string& text) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("netjac:file", std::string(path) + ": " + std::strerror(errno));
  struct stat st {};
  std::string problem;
  // The checks go through the open descriptor, so they hold for the very file that is read, even
  // if the path is renamed meanwhile.
  if (fstat(fd, &st) != 0)
    problem = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    problem = "not a regular file";
  else if (st.st_size > kMaxNetworkFileBytes)
    problem = "larger than 1 GiB, more than a network file holds";
  if (problem.empty()) {
    // The size was held against the limit above, so no more than 1 GiB is allocated here.
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      // read may return less than asked, so each round continues at got. A read cut short by a
      // signal is repeated, and an error's text is saved before close can change errno.
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that shrank after fstat ends the loop early; cutting to got drops the zero bytes that
    // resize had put at the end. If the file grew, the added bytes are not read.
    text.resize(got);
  }
  close(fd);
  if (!problem.empty()) return fail("netjac:file", std::string(path) + ": " + problem);
  return NJ_OK;
}
}  // namespace

extern "C" {

// Returns null on failure, with the reason in the last error. A handle that is returned belongs to
// the caller, who gives it back through nj_train_network_free.
nj_train_network* nj_train_network_from_json(const char* json) {
  nj_train_network* made = nullptr;
  guarded([&]() -> int {
    if (!json) return missing("the JSON text");
    return networkOf(json, made);
  });
  return made;
}

nj_train_network* nj_train_network_from_file(const char* path) {
  nj_train_network* made = nullptr;
  guarded([&]() -> int {
    if (!path) return missing("the path");
    std::string text;
    // fileText has already set the last error with the path in it, so the failure is passed on
    // without a new message.
    if (fileText(path, text) != NJ_OK) return NJ_FAILED;
    return networkOf(std::move(text), made);
  });
  return made;
}

// delete accepts null, so a caller may free the result of a failed creation without testing it.
// The same holds for the other free functions here.
void nj_train_network_free(nj_train_network* network) { delete network; }

nj_train_data* nj_train_data_new(int64_t numSamples,
                                 int64_t numTimeSteps,
                                 const double* inputData,
                                 int64_t inputCount,
                                 const double* targets,
                                 int64_t targetCount) {
  nj_train_data* made = nullptr;
  guarded([&]() -> int {
    if (numSamples < 1 || numTimeSteps < 1)
      return fail(kDataFailure, "the data need at least one sample and one time step");
    // The product is formed in checked arithmetic, because two counts that each fit in 64 bits can
    // overflow together, and a wrapped product would look like a valid number of columns.
    if (!(netjac::Checked(numSamples) * numTimeSteps).ok())
      return fail(kDataFailure,
                  "numSamples x numTimeSteps (" + std::to_string(numSamples) + " x " +
                      std::to_string(numTimeSteps) + ") are more columns than can be counted");
    // A null array is accepted with a count of 0. Whether the counts match a network's inputs and
    // outputs is not tested here, as no network is given at this point.
    if (inputCount < 0 || targetCount < 0 || (inputCount > 0 && !inputData) ||
        (targetCount > 0 && !targets))
      return fail(kDataFailure, "the data arrays do not hold their counts");
    // Held by a unique_ptr because the copies below can run out of memory; the half-filled handle
    // is then freed and the caller gets null.
    auto d = std::make_unique<nj_train_data>();
    d->data.numSamples = numSamples;
    d->data.numTimeSteps = numTimeSteps;
    d->data.inputData = copied(inputData, inputCount);
    d->data.targets = copied(targets, targetCount);
    made = d.release();
    nj_clear_error();
    return NJ_OK;
  });
  return made;
}

int nj_train_data_set_error_weights(nj_train_data* data, const double* weights, int64_t count) {
  return guarded([&]() -> int {
    if (!data) return missing("the data");
    if (count < 0 || (count > 0 && !weights))
      return fail(kDataFailure, "the error weights do not hold their count");
    // Replaces earlier weights as a whole; a count of 0 removes them.
    data->data.errorWeights = copied(weights, count);
    nj_clear_error();
    return NJ_OK;
  });
}

void nj_train_data_free(nj_train_data* data) { delete data; }

nj_train_settings* nj_train_settings_new(void) {
  nj_train_settings* made = nullptr;
  guarded([&]() -> int {
    // The allocation sits inside guarded, so that running out of memory gives null and a last
    // error instead of an exception crossing into C.
    made = new nj_train_settings();
    nj_clear_error();
    return NJ_OK;
  });
  return made;
}

void nj_train_settings_free(nj_train_settings* settings) { delete settings; }

int nj_train_settings_set_number(nj_train_settings* settings, const char* name, double value) {
  return guarded([&]() -> int {
    if (!settings || !name) return missing("the settings or the name");
    // The name is not looked up here: setSetting judges both name and value and returns the fault
    // that settingResult reports.
    return settingResult(netjac::train::setSetting(settings->settings, name, value));
  });
}

int nj_train_settings_set_text(nj_train_settings* settings, const char* name, const char* value) {
  return guarded([&]() -> int {
    if (!settings || !name || !value) return missing("the settings, the name or the value");
    // The C string is made a std::string so that it reaches setSetting as text, not as a pointer.
    return settingResult(netjac::train::setSetting(settings->settings, name, std::string(value)));
  });
}

int nj_train_settings_set_values(nj_train_settings* settings,
                                 const char* name,
                                 const double* values,
                                 int64_t count) {
  return guarded([&]() -> int {
    // An empty list is a legal value: null with count 0 passes, while null with a positive count
    // is refused before copied would read it.
    if (!settings || !name || count < 0 || (count > 0 && !values))
      return missing("the settings, the name or the values");
    return settingResult(
        netjac::train::setSetting(settings->settings, name, copied(values, count)));
  });
}

int nj_train_settings_get_number(const nj_train_settings* settings,
                                 const char* name,
                                 double* value) {
  return guarded([&]() -> int {
    if (!settings || !name || !value) return missing("the settings, the name or the value");
    // Two failures are kept apart: an unknown name gives an empty optional, and a setting of
    // another type makes get_if return null. In both cases *value keeps what it held.
    const std::optional<netjac::train::SettingValue> v =
        netjac::train::getSetting(settings->settings, name);
    if (!v) return fail(kSettingFailure, std::string(name) + " is not a training setting");
    const double* x = std::get_if<double>(&*v);
    if (!x) return fail(kSettingFailure, std::string(name) + " is not a number");
    *value = *x;
    nj_clear_error();
    return NJ_OK;
  });
}

nj_train_result* nj_train(const nj_train_network* network,
                          const nj_train_data* data,
                          const nj_train_settings* settings,
                          nj_train_callback callback,
                          void* user,
                          const volatile int32_t* interrupt) {
  nj_train_result* made = nullptr;
  guarded([&]() -> int {
    if (!network || !data || !settings) return missing("the network, the data or the settings");
    // The request lives inside the result, next to the outcome, because nj_train_result_network
    // and nj_train_result_write later build the trained network's text from the two together.
    auto r = std::make_unique<nj_train_result>();
    r->request.definition = network->json;
    r->request.data = data->data;
    r->request.settings = settings->settings;
    // The pointer is handed over, not the value behind it, so the caller can raise the flag from
    // elsewhere during training. The variable must stay alive until nj_train returns.
    r->request.interrupt = interrupt;
    if (callback)
      r->request.onEpoch = [callback, user](const netjac::train::EpochRecord& e) {
        // The record is a local copy whose address goes to the callback; a callback that wants to
        // keep it must copy it before returning.
        const nj_train_epoch c = epochOf(e);
        // The C record has no member field, so the number travels beside it in a thread-local, set
        // just before the call and put back to 0 after it. nj_train_callback_member reads it.
        callbackMember = e.member;
        const bool stop = callback(&c, user) != 0;
        callbackMember = 0;
        return stop;
      };
    // A failed training can come back as an outcome that is not ok, without an exception. Its id
    // and message become the last error, and the unfinished result is freed when r goes out of
    // scope.
    r->outcome = netjac::train::trainNetwork(r->request);
    if (!r->outcome.ok()) return fail(r->outcome.failure.id.c_str(), r->outcome.failure.message);
    made = r.release();
    nj_clear_error();
    return NJ_OK;
  });
  return made;
}

void nj_train_result_free(nj_train_result* result) { delete result; }

// From here the getters without a member number read the overall result. A null handle gives 0,
// null or NaN and does not set the last error.
int64_t nj_train_result_num_params(const nj_train_result* result) {
  return result ? static_cast<int64_t>(result->outcome.result.params.size()) : 0;
}

// The array belongs to the result and ends with nj_train_result_free. Its length comes from
// nj_train_result_num_params; with no parameters the pointer is null.
const double* nj_train_result_params(const nj_train_result* result) {
  return result && !result->outcome.result.params.empty() ? result->outcome.result.params.data()
                                                          : nullptr;
}

int64_t nj_train_result_epochs(const nj_train_result* result) {
  return result ? result->outcome.result.epochs : 0;
}

int64_t nj_train_result_best_epoch(const nj_train_result* result) {
  return result ? result->outcome.result.bestEpoch : 0;
}

// 0 stands both for "no" and for a null result, so a caller that needs the difference must test
// the handle.
int nj_train_result_start_kept(const nj_train_result* result) {
  return result && result->outcome.result.startKept ? 1 : 0;
}

int nj_train_result_weights_pruned(const nj_train_result* result) {
  return result && result->outcome.result.weightsPruned ? 1 : 0;
}

const char* nj_train_result_regularization(const nj_train_result* result) {
  return result ? netjac::train::regularizationWord(result->outcome.result.regularization)
                : nullptr;
}

// NaN marks the null handle because an ordinary number, 0 included, could be mistaken for a
// logarithm that was really computed.
double nj_train_result_log_evidence(const nj_train_result* result) {
  return result ? netjac::train::logEvidenceOf(result->outcome.result) : kNaN;
}

const char* nj_train_result_stop(const nj_train_result* result) {
  return result ? netjac::train::stopWord(result->outcome.result.stop) : nullptr;
}

int nj_train_result_epoch(const nj_train_result* result, int64_t epoch, nj_train_epoch* record) {
  return guarded([&]() -> int {
    if (!result) return missing("the result");
    return epochRecord(result->outcome.result, epoch, record);
  });
}

// Valid member numbers run from 0 to this count less 1, the range memberOf enforces for the
// getters below.
int64_t nj_train_result_num_members(const nj_train_result* result) {
  return result ? static_cast<int64_t>(result->outcome.members.size()) : 0;
}

// Unlike the overall getters, these can fail on a bad member number, and building that message can
// itself throw, hence guardedOr. The array belongs to the result and must not be freed.
const double* nj_train_result_member_params(const nj_train_result* result, int64_t member) {
  return guardedOr<const double*>(nullptr, [&] {
    const netjac::train::LmResult* m = memberOf(result, member);
    return m && !m->params.empty() ? m->params.data() : nullptr;
  });
}

// 0 is also what a bad member number gives, so the return value alone does not prove that the
// member exists.
int64_t nj_train_result_member_epochs(const nj_train_result* result, int64_t member) {
  return guardedOr<int64_t>(0, [&] {
    const netjac::train::LmResult* m = memberOf(result, member);
    return m ? m->epochs : 0;
  });
}

int64_t nj_train_result_member_best_epoch(const nj_train_result* result, int64_t member) {
  return guardedOr<int64_t>(0, [&] {
    const netjac::train::LmResult* m = memberOf(result, member);
    return m ? m->bestEpoch : 0;
  });
}

int nj_train_result_member_start_kept(const nj_train_result* result, int64_t member) {
  return guardedOr<int>(0, [&] {
    const netjac::train::LmResult* m = memberOf(result, member);
    return m && m->startKept ? 1 : 0;
  });
}

int nj_train_result_member_weights_pruned(const nj_train_result* result, int64_t member) {
  return guardedOr<int>(0, [&] {
    const netjac::train::LmResult* m = memberOf(result, member);
    return m && m->weightsPruned ? 1 : 0;
  });
}

// 0 covers an untrained member as well as a number out of range; for the latter memberOf has set
// the last error.
int nj_train_result_member_trained(const nj_train_result* result, int64_t member) {
  return guardedOr<int>(0, [&] {
    const netjac::train::LmResult* m = memberOf(result, member);
    return m && m->trained ? 1 : 0;
  });
}

const char* nj_train_result_member_stop(const nj_train_result* result, int64_t member) {
  return guardedOr<const char*>(nullptr, [&] {
    const netjac::train::LmResult* m = memberOf(result, member);
    return m ? netjac::train::stopWord(m->stop) : nullptr;
  });
}

double nj_train_result_member_log_evidence(const nj_train_result* result, int64_t member) {
  return guardedOr<double>(kNaN, [&] {
    const netjac::train::LmResult* m = memberOf(result, member);
    return m ? netjac::train::logEvidenceOf(*m) : kNaN;
  });
}

int nj_train_result_member_epoch(const nj_train_result* result,
                                 int64_t member,
                                 int64_t epoch,
                                 nj_train_epoch* record) {
  return guarded([&]() -> int {
    const netjac::train::LmResult* m = memberOf(result, member);
    // memberOf has already stored why there is no member, so NJ_FAILED is returned directly and
    // that message is kept.
    return m ? epochRecord(*m, epoch, record) : NJ_FAILED;
  });
}

int nj_train_result_ensemble_mse(const nj_train_result* result, double mse[3]) {
  if (!result || !mse) return missing("the result or the array");
  // The parameter is a plain pointer in spite of the [3], so the caller must provide room for
  // three doubles; nothing here can check it.
  for (int g = 0; g < 3; ++g) mse[g] = result->outcome.ensemble.mse(g);
  nj_clear_error();
  return NJ_OK;
}

// Meaningful only inside the callback and on the thread that runs it. Elsewhere it gives 0, which
// cannot be told from member 0.
int64_t nj_train_callback_member(void) { return callbackMember; }

nj_train_network* nj_train_result_network(const nj_train_result* result) {
  nj_train_network* made = nullptr;
  guarded([&]() -> int {
    if (!result) return missing("the result");
    // The trained text passes through the same checks as text from a caller, and the new handle
    // can go back into nj_train as a network. It holds its own text, so the result may be freed
    // first.
    return networkOf(netjac::train::trainedNetworkJson(result->request, result->outcome), made);
  });
  return made;
}

int nj_train_result_write(const nj_train_result* result, const char* path) {
  return guarded([&]() -> int {
    if (!result || !path) return missing("the result or the path");
    // The whole text is built before a file is touched, so a failure while building it leaves the
    // path as it was.
    const std::string text = netjac::train::trainedNetworkJson(result->request, result->outcome);
    // As the command writes its files: only a regular file is replaced, keeping its mode,
    // through a temporary beside it (whole or not at all).
    try {
      netjac::train::writeFileAtomically(path, text);
    } catch (const netjac::train::Failure& e) {
      // Caught here so that the failure's own id, such as "netjac:file", reaches the last error
      // with its message.
      return fail(e.id.c_str(), e.message);
    }
    nj_clear_error();
    return NJ_OK;
  });
}

}  // extern "C"
