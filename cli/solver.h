// The trainer's threaded solver: Cholesky by the LAPACK of libnetjac_lapack.so on every core.
#pragma once

#include <cstdint>
#include <vector>

#include "lm.h"

namespace netjac::cli {

class ThreadedSolver final : public Solver {
 public:
  // threads 0: every core.
  explicit ThreadedSolver(int64_t threads = 0) : threads_(threads) {}
  bool solve(const std::vector<double>& jj,
             double scale,
             const std::vector<double>& shift,
             const std::vector<double>& b,
             std::vector<double>& x) override;
  bool inverseTrace(const std::vector<double>& jj,
                    double scale,
                    const std::vector<double>& shift,
                    const std::vector<double>& weight,
                    double& trace) override;

 private:
  bool factor(const std::vector<double>& jj, double scale, const std::vector<double>& shift);
  int64_t threads_;
  std::vector<double> a_;  // the factor, kept between calls to spare the allocation
};

}  // namespace netjac::cli
