/* netjac's library API: the call of zevFunction (the same fifteen inputs and four outputs,
 * decoded and checked the same way) with options for speed.
 *
 *   nj_options o = nj_default_options();      threads from the work, symmetric on, no budget
 *   o.memory_budget = 512 << 20;              let the call size its workspaces (bytes)
 *   (start from nj_default_options(): it sets o.size, which the library checks)
 *   if (nj_evaluate(4, out, 15, in, &o) != NJ_OK)
 *     fprintf(stderr, "%s: %s\n", nj_last_error_id(), nj_last_error_message());
 *
 * - threads: 0 picks the count from the work (one thread for small calls, up to every
 *   hardware thread for large ones); 1 evaluates on the calling thread; more split the samples
 *   over threads with workspaces of their own, whatever blockSize is. Results are
 *   bit-identical from run to run for a thread count and agree with zevFunction to rounding.
 * - Blocks: in the normal layout a call on several threads splits the samples evenly, in
 *   blocks of at most blockSize (every thread gets work even when blockSize holds all the
 *   samples). In the ring layout (inputRing) the blocks are part of the data's layout and stay
 *   as blockSize gives them; a call uses at most one thread per block.
 * - symmetric: jj is accumulated in one triangle (dsyrk) and mirrored once at the end; both
 *   triangles are returned.
 * - memory_budget: bytes the call may allocate for workspaces and accumulators. 0 uses the
 *   caller's workspace (input 13) and blockSize (input 14); above 0 the call allocates its
 *   workspaces, never reads input 13 (it may be missing) and, in the normal layout, not input
 *   14 either: it takes the largest block size whose workspaces fit (at most 256, and small
 *   enough that every thread gets the same number of blocks). The ring layout keeps blockSize.
 *   A budget that holds fewer threads than asked uses fewer; one too small for a single thread
 *   fails with "netjac:workspace".
 * - sums_only: an evaluation for trial steps and validation or test sets. The call runs the
 *   forward simulation and the errors only (no backpropagation, no products, no jj memory);
 *   perfs and counts are bit for bit those of the full call with the same options and thread
 *   count (the same plan: threads, block size and split). Output slots 0 and 1 (je, jj) hold
 *   empty 0 x 0 matrices; slots 2 and 3 hold perfs and counts as usual. The inputs are checked
 *   exactly as for the full call (the workspace too, when there is no budget).
 *
 * - interrupt: see nj_interrupt; a call stops between blocks and time steps within a block's
 *   time once asked, with "netjac:interrupted".
 *
 * Failures are reported as by nj_call. The functions are safe to call from several threads at
 * once with separate arrays.
 *
 * Structures that may grow (nj_options, nj_simulate_options, nj_plan) open with `size`, the
 * sizeof of the caller's header, and every field is 8 bytes wide, so an older layout is a
 * prefix of a newer one with no padding. New fields are added at the end only, and their
 * defaults are what a caller that does not know them gets: the library reads (or, for
 * nj_plan, writes) the first `size` bytes alone and gives the fields past them their
 * defaults. A size larger than the library's own structure (a caller built against a newer
 * header), below 8 or not a multiple of 8 is refused with "netjac:options" (nj_plan:
 * "netjac:argumentClass"). nj_default_options and the other initialisers are inline, so they
 * fill the caller's own layout. nj_feedback, an array element, never grows. Anything else that
 * would break a compiled caller (a field removed, moved or retyped, a signature changed)
 * changes the SONAME (docs/abi.md).
 */
#ifndef NETJAC_EVALUATE_H
#define NETJAC_EVALUATE_H

#include <stdint.h>
#include <string.h>

#include "netjac/host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a call shares jj between its threads. */
typedef enum {
  NJ_REGIME_SINGLE = 0,  /* one thread */
  NJ_REGIME_PRIVATE = 1, /* a jj per thread, added up at the end */
  NJ_REGIME_SHARED = 2   /* one jj, its columns split over the threads */
} nj_regime;

typedef struct nj_options {
  int64_t size;          /* sizeof(nj_options) of the caller's header (nj_default_options) */
  int64_t threads;       /* 0: chosen from the work; 1: the calling thread only */
  int64_t symmetric;     /* nonzero: one triangle of jj with dsyrk, mirrored at the end */
  int64_t memory_budget; /* bytes; 0: the caller's workspace and blockSize */
  int64_t regime;        /* 0: chosen per call; NJ_REGIME_PRIVATE or NJ_REGIME_SHARED insists */
  int64_t sums_only;     /* nonzero: perfs and counts only; je and jj come back 0 x 0 */
  /* NULL, or a flag of the caller's: once it holds a nonzero value the call stops (see
   * nj_interrupt). Set it from another thread with an atomic store, or from a signal handler. */
  const volatile int32_t* interrupt;
} nj_options;

typedef struct nj_plan {
  int64_t size;       /* set by the caller: sizeof(nj_plan) of its header (nj_empty_plan) */
  int64_t threads;    /* threads that evaluate, the calling thread included */
  int64_t regime;     /* an nj_regime */
  int64_t block_size; /* samples per block */
  int64_t workspace;  /* doubles of one thread's workspace */
  int64_t bytes;      /* memory the call allocates besides the outputs; with no budget the
                         caller's workspace is not counted */
} nj_plan;

/* Fills the first `size` bytes of *options with the defaults (threads 0, symmetric 1,
 * memory_budget 0, regime 0, sums_only 0, interrupt NULL; bytes past the fields this library
 * knows are zeroed) and sets options->size. NJ_OK, or NJ_FAILED when size is below 8 or not a
 * multiple of 8 (then nothing is written). Through nj_default_options, `size` is the sizeof
 * of the caller's header. */
NJ_API int nj_init_options(nj_options* options, int64_t size);

/* The defaults in the caller's own layout. */
static inline nj_options nj_default_options(void) {
  nj_options o;
  nj_init_options(&o, (int64_t)sizeof o);
  return o;
}

/* A plan to pass to nj_evaluation_plan: zeroed, with its size set. */
static inline nj_plan nj_empty_plan(void) {
  nj_plan p;
  memset(&p, 0, sizeof p);
  p.size = (int64_t)sizeof p;
  return p;
}

/* Asks every nj_evaluate and nj_call in flight to stop: each checks between its blocks and
 * time steps and fails with "netjac:interrupted" (every output NULL, nothing left behind).
 * Calls that start afterwards are not affected. Safe from any thread and from a signal
 * handler (async-signal-safe). */
NJ_API void nj_interrupt(void);

/* Clears the calling thread's last error, evaluates the call with `options` (NULL: the
 * defaults) and returns NJ_OK, or NJ_FAILED with the error recorded and every output NULL. */
NJ_API int nj_evaluate(int32_t outputCount,
                       nj_array** outputs,
                       int32_t inputCount,
                       nj_array* const* inputs,
                       const nj_options* options);

/* The plan a call with this description, sample count, time step count, mask count and
 * blockSize (unread with a budget, except in the ring layout) would follow, written into the
 * first plan->size bytes of *plan (start from nj_empty_plan()). NJ_OK, or NJ_FAILED with the
 * error recorded. */
NJ_API int nj_evaluation_plan(const nj_array* description,
                              int64_t numSamples,
                              int64_t numTimeSteps,
                              int64_t numMasks,
                              int64_t blockSize,
                              const nj_options* options,
                              nj_plan* plan);

#ifdef __cplusplus
}

namespace netjac {

/* C++: the same call with the options by value. */
inline bool evaluate(nj_array** outputs,
                     nj_array* const* inputs,
                     nj_options options = nj_default_options()) {
  return nj_evaluate(4, outputs, 15, inputs, &options) == NJ_OK;
}

}  // namespace netjac
#endif

#endif /* NETJAC_EVALUATE_H */
