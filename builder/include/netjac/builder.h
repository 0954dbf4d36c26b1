/* The network builder's C entry point for foreign callers: build a network from its JSON
 * definition (docs/network-format.md) and read the description blocks, the parameter layout,
 * initial parameters and workspace sizes. No function throws or aborts; a bad definition gives
 * a handle whose njb_error() names the field and the reason. All sizes are signed 64-bit. */
#ifndef NETJAC_BUILDER_H
#define NETJAC_BUILDER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct njb_network njb_network;

/* Builds from a NUL-terminated JSON string. Returns NULL only when memory runs out; otherwise a
 * handle to free with njb_free, valid or carrying an error. */
njb_network* njb_build(const char* json);
/* As njb_build, with the target data (rows x columns, column-major, the module's targets
 * layout) that fitted processing steps need. */
njb_network* njb_build_fitted(const char* json,
                              const double* targets,
                              int64_t rows,
                              int64_t columns);
void njb_free(njb_network* net);

/* NULL when the network was built, else the message ("<json path>: <reason>"). */
const char* njb_error(const njb_network* net);

/* The description blocks ("long" and "double" fields of the description structure). */
int64_t njb_long_count(const njb_network* net);
const int64_t* njb_long_hints(const njb_network* net);
int64_t njb_double_count(const njb_network* net);
const double* njb_double_hints(const njb_network* net);

int64_t njb_num_params(const njb_network* net);
int64_t njb_input_rows(const njb_network* net);
int64_t njb_output_rows(const njb_network* net);
int64_t njb_delay_states(const njb_network* net);

/* Writes njb_num_params values into out; returns 0 on success, -1 for an invalid handle. */
int njb_initial_params(const njb_network* net, uint64_t seed, double* out);

/* Minimum workspace size (doubles) for a block size; -1 on overflow or an invalid handle. */
int64_t njb_workspace_size(const njb_network* net, int64_t block_size);
/* Largest block size <= limit whose workspace fits budget doubles; 0 if none; -1 if invalid. */
int64_t njb_largest_block_size(const njb_network* net, int64_t budget, int64_t limit);

/* Parameter layout: blocks in parameter order. Index out of range gives NULL / -1. */
int64_t njb_param_block_count(const njb_network* net);
const char* njb_param_block_name(const njb_network* net, int64_t k);
int64_t njb_param_block_offset(const njb_network* net, int64_t k);
int64_t njb_param_block_rows(const njb_network* net, int64_t k);
int64_t njb_param_block_columns(const njb_network* net, int64_t k);
int njb_param_block_learn(const njb_network* net, int64_t k);

/* The definition with fitted steps replaced by their explicit settings (owned by the handle). */
const char* njb_explicit_definition(const njb_network* net);

#ifdef __cplusplus
}
#endif

#endif
