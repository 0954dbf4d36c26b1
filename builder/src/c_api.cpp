// The C entry point: a handle around a built network (or its error), and plain accessors. No
// exception crosses this boundary.
#include <new>

#include "netjac/builder.h"
#include "netjac/builder.hpp"

// The handle owns everything the accessors point into, so the returned strings and arrays last
// until njb_free.
struct njb_network {
  netjac::builder::BuildResult result;
  std::string explicitDefinition;
};

namespace {

// The accessors below go through this one test, so a null handle and a handle carrying an error
// give the same answer: NULL or -1.
const netjac::builder::Network* built(const njb_network* n) {
  return n != nullptr && n->result.ok ? &n->result.network : nullptr;
}

// Valid indices run from 0 to size - 1: with 3 blocks, k = 2 is the last one and k = 3 or -1 gives
// null.
const netjac::builder::ParamBlock* block(const njb_network* n, int64_t k) {
  const auto* net = built(n);
  if (net == nullptr || k < 0 || k >= static_cast<int64_t>(net->params.size())) return nullptr;
  return &net->params[static_cast<size_t>(k)];
}

// Returns null only if the handle itself cannot be allocated. Later failures are stored in the
// handle, where njb_error reads them.
njb_network* make(const char* json, const netjac::builder::Matrix* targets) {
  njb_network* n = new (std::nothrow) njb_network;
  if (n == nullptr) return nullptr;
  try {
    if (json == nullptr) {
      n->result.error = "definition: no text given";
    } else {
      n->result = netjac::builder::tryBuild(json, targets);
      // Worked out now and stored, so that njb_explicit_definition can return a plain pointer
      // without allocating or throwing.
      if (n->result.ok) n->explicitDefinition = n->result.network.explicitDefinition();
    }
  } catch (...) {
    // ok may already be true if explicitDefinition() threw after a good build; clearing it makes
    // built() refuse the half-filled handle.
    n->result.ok = false;
    n->result.error = "definition: out of memory";
  }
  return n;
}

}  // namespace

extern "C" {

njb_network* njb_build(const char* json) { return make(json, nullptr); }

njb_network* njb_build_fitted(const char* json,
                              const double* targets,
                              int64_t rows,
                              int64_t columns) {
  // Copying the targets can throw before a handle exists to carry the message, hence the NULL
  // below.
  try {
    netjac::builder::Matrix m;
    // With no targets or an empty shape, m stays 0 x 0 and is still passed on, as an empty matrix
    // and not as a null pointer.
    if (targets != nullptr && rows > 0 && columns > 0) {
      m.rows = rows, m.columns = columns;
      m.values.assign(targets, targets + rows * columns);
    }
    return make(json, &m);
  } catch (...) {
    return nullptr;
  }
}

// Accepts NULL, as delete does. Pointers obtained from the handle end with it.
void njb_free(njb_network* n) { delete n; }

// NULL means success here, so a null handle must give a text of its own.
const char* njb_error(const njb_network* n) {
  if (n == nullptr) return "no network";
  return n->result.ok ? nullptr : n->result.error.c_str();
}

// -1 marks an invalid handle and so stays distinct from a true count of 0.
int64_t njb_long_count(const njb_network* n) {
  const auto* net = built(n);
  return net ? static_cast<int64_t>(net->longHints.size()) : -1;
}
const int64_t* njb_long_hints(const njb_network* n) {
  const auto* net = built(n);
  return net ? net->longHints.data() : nullptr;
}
int64_t njb_double_count(const njb_network* n) {
  const auto* net = built(n);
  return net ? static_cast<int64_t>(net->doubleHints.size()) : -1;
}
const double* njb_double_hints(const njb_network* n) {
  const auto* net = built(n);
  return net ? net->doubleHints.data() : nullptr;
}
int64_t njb_num_params(const njb_network* n) {
  const auto* net = built(n);
  return net ? net->numParams : -1;
}
int64_t njb_input_rows(const njb_network* n) {
  const auto* net = built(n);
  return net ? net->inputRows : -1;
}
int64_t njb_output_rows(const njb_network* n) {
  const auto* net = built(n);
  return net ? net->outputRows : -1;
}
int64_t njb_delay_states(const njb_network* n) {
  const auto* net = built(n);
  return net ? net->delayStates : -1;
}

int njb_initial_params(const njb_network* n, uint64_t seed, double* out) {
  const auto* net = built(n);
  // A null out is accepted only when there is nothing to write.
  if (net == nullptr || (out == nullptr && net->numParams > 0)) return -1;
  try {
    // The values are complete before the first write, so a failure here leaves out unchanged.
    const std::vector<double> p = net->initialParams(seed);
    for (size_t k = 0; k < p.size(); ++k) out[k] = p[k];
  } catch (...) {
    return -1;
  }
  return 0;
}

int64_t njb_workspace_size(const njb_network* n, int64_t blockSize) {
  const auto* net = built(n);
  return net ? net->workspaceSize(blockSize) : -1;
}
// 0 is a real answer, meaning that no block size fits the budget; only -1 means an invalid handle.
int64_t njb_largest_block_size(const njb_network* n, int64_t budget, int64_t limit) {
  const auto* net = built(n);
  return net ? net->largestBlockSize(budget, limit) : -1;
}

int64_t njb_param_block_count(const njb_network* n) {
  const auto* net = built(n);
  return net ? static_cast<int64_t>(net->params.size()) : -1;
}
const char* njb_param_block_name(const njb_network* n, int64_t k) {
  const auto* b = block(n, k);
  return b ? b->name.c_str() : nullptr;
}
int64_t njb_param_block_offset(const njb_network* n, int64_t k) {
  const auto* b = block(n, k);
  return b ? b->offset : -1;
}
int64_t njb_param_block_rows(const njb_network* n, int64_t k) {
  const auto* b = block(n, k);
  return b ? b->rows : -1;
}
int64_t njb_param_block_columns(const njb_network* n, int64_t k) {
  const auto* b = block(n, k);
  return b ? b->columns : -1;
}
// Three values: 1, 0, or -1 for a bad handle or index. C callers should compare with 1, since -1
// also counts as true.
int njb_param_block_learn(const njb_network* n, int64_t k) {
  const auto* b = block(n, k);
  return b ? (b->learn ? 1 : 0) : -1;
}

const char* njb_explicit_definition(const njb_network* n) {
  return built(n) ? n->explicitDefinition.c_str() : nullptr;
}

}  // extern "C"
