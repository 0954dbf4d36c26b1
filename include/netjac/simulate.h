/* netjac's network outputs: the call's network run forward, without errors or a Jacobian.
 *
 *   nj_simulate_options o = nj_default_simulate_options();   threads from the work, open loop
 *   nj_array* out[3] = {0};
 *   if (nj_simulate(1, out, 15, in, &o) != NJ_OK)             out[0]: the outputs
 *     fprintf(stderr, "%s: %s\n", nj_last_error_id(), nj_last_error_message());
 *
 * The inputs are the fifteen of nj_call, decoded and checked the same way. Output slot 0
 * receives the network outputs, outputRows x (numTimeSteps * numSamples) in the layout of the
 * targets: column timeStep * numSamples + sample, the outputs' rows at their target rows. They
 * are the values that the call compares with the targets (the layer outputs mapped back through
 * each output's processing steps); the rows of an output that simulationOrder never reaches are
 * NaN. With outputCount 3 (or more), slots 1 and 2 also receive perfs and counts (1 x numMasks)
 * of these outputs against the targets, masks and error weights, exactly as the call forms them
 * (MSE of mask g = perfs[g] / counts[g]). Only then are targets (input 6), errorWeights (7),
 * masks (8) and numMasks (11) read; with outputCount 1 they may be empty.
 *
 * - evaluation: NULL (the defaults), or the nj_options of the call: threads and memory_budget
 *   as for nj_evaluate (the same plan: the blocks are
 *   split over the threads, each output column is written by one thread). In open loop, perfs
 *   and counts equal those of nj_evaluate with the same options bit for bit. symmetric and
 *   sums_only are not read.
 * - Closed loop (num_feedback > 0): feedback[k] names a network input (`input`, in input order)
 *   and the network output whose simulated values it receives (`output_layer`, the index of
 *   the output's layer). At every time step t the output's values are written into the input's
 *   rows of time slot delayStates + t (with feedback_layer_values[k] nonzero, the layer's own
 *   values, before the output's processing steps: for an input whose data went through the
 *   same steps, so that the loop stays in one set of units), so that the later time steps
 *   read the network's own outputs through their delays instead of data; the first delayStates
 * slots (the history) are read as given, and the fed-back input's rows of the later slots are not
 * read. The input and the output (the layer, for layer values) must have the same number of rows,
 * the output's layer must be in simulationOrder, and every weight from a fed-back input needs
 * delays of 1 or more. Each input is fed back at most once, so num_feedback is at most the number
 * of network inputs; a larger count (or a NULL list) is refused before any link is read. The
 * caller's inputData is not changed (the run works on a copy of it). Several samples run at once as
 *   in open loop; in the ring layout, whose columns every block shares, the blocks run one
 *   after another on the calling thread. perfs and counts are then those of the closed-loop
 *   outputs.
 *
 * A failed call returns NJ_FAILED with every output slot NULL and the error recorded as by
 * nj_call ("netjac:feedback" for a closed loop that cannot be run as asked).
 */
#ifndef NETJAC_SIMULATE_H
#define NETJAC_SIMULATE_H

#include <stdint.h>

#include "netjac/evaluate.h"
#include "netjac/host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Network input `input` receives the values of the output of layer `output_layer`. An array
 * element: this structure never grows. */
typedef struct nj_feedback {
  int64_t input;
  int64_t output_layer;
} nj_feedback;

/* Grows as nj_options does (see evaluate.h): `size` first, 8-byte fields, new ones at the end. */
typedef struct nj_simulate_options {
  int64_t size;                 /* sizeof(nj_simulate_options) of the caller's header */
  const nj_options* evaluation; /* NULL: nj_default_options(); threads, memory_budget (and
                                   regime) as for nj_evaluate */
  int64_t num_feedback;         /* 0: open loop */
  const nj_feedback* feedback;  /* num_feedback links */
  /* NULL: every link feeds the network output; else num_feedback flags, nonzero where link k
     feeds the layer's own output (before the output's processing steps) */
  const int64_t* feedback_layer_values;
} nj_simulate_options;

/* Fills the first `size` bytes of *options with the defaults (evaluation NULL, open loop) and
 * sets options->size; NJ_OK, or NJ_FAILED as nj_init_options. */
NJ_API int nj_init_simulate_options(nj_simulate_options* options, int64_t size);

/* The defaults in the caller's own layout: nj_default_options() for the evaluation, open loop. */
static inline nj_simulate_options nj_default_simulate_options(void) {
  nj_simulate_options o;
  nj_init_simulate_options(&o, (int64_t)sizeof o);
  return o;
}

/* Clears the calling thread's last error, runs the network (`options` NULL: the defaults) and
 * returns NJ_OK, or NJ_FAILED with the error recorded and every output NULL. outputCount is 1
 * (the outputs) or 3 (the outputs, perfs and counts). */
NJ_API int nj_simulate(int32_t outputCount,
                       nj_array** outputs,
                       int32_t inputCount,
                       nj_array* const* inputs,
                       const nj_simulate_options* options);

#ifdef __cplusplus
}

namespace netjac {

/* C++: the outputs alone (outputs[0]), or with perfs and counts when outputCount is 3. */
inline bool simulate(int32_t outputCount,
                     nj_array** outputs,
                     nj_array* const* inputs,
                     nj_simulate_options options = nj_default_simulate_options()) {
  return nj_simulate(outputCount, outputs, 15, inputs, &options) == NJ_OK;
}

}  // namespace netjac
#endif

#endif /* NETJAC_SIMULATE_H */
