// What the trainer evaluates and solves: the outputs of one module call (je, jj and the masked
// sums of training, validation and test), and the linear algebra of a step on
// A = scale * jj + diag(shift): a Cholesky solve on the calling thread (the reference), and a
// tiled one on threads by libnetjac_lapack.so whose thread count follows the matrix size and
// whose results do not.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace netjac::train {

// What one call of the module returns, for three masks: training, validation, test.
struct Evaluation {
  std::vector<double> je;  // numParams; empty from a sums-only evaluation
  std::vector<double> jj;  // numParams x numParams, column-major; empty from a sums-only one
  double perfs[3] = {0.0, 0.0, 0.0};
  double counts[3] = {0.0, 0.0, 0.0};

  // Mean squared error of set g, NaN for an empty set.
  double mse(int g) const;
};

// Evaluates at `params`; throws Failure when the evaluation cannot be done.
using Evaluator = std::function<Evaluation(const std::vector<double>& params)>;

// The linear algebra of a step on the symmetric matrix A = scale * jj + diag(shift). Each call
// factorises A by Cholesky; both return false when A is not positive definite.
class Solver {
 public:
  virtual ~Solver() = default;
  // x = A^-1 b.
  virtual bool solve(const std::vector<double>& jj,
                     double scale,
                     const std::vector<double>& shift,
                     const std::vector<double>& b,
                     std::vector<double>& x) = 0;
  // traces[g] = sum over i of weights[g][i] * (A^-1)_ii for every weight vector g, from one
  // factor without forming A^-1 (a grouped regulariser needs one trace per group), and
  // logDet = ln det A = 2 sum ln L_ii from the same factor L (the log evidence needs it).
  virtual bool inverseTraces(const std::vector<double>& jj,
                             double scale,
                             const std::vector<double>& shift,
                             const std::vector<std::vector<double>>& weights,
                             std::vector<double>& traces,
                             double& logDet) = 0;
  // The same for one weight vector.
  bool inverseTrace(const std::vector<double>& jj,
                    double scale,
                    const std::vector<double>& shift,
                    const std::vector<double>& weight,
                    double& trace);
};

// Cholesky on the calling thread (Eigen): the reference, and the default of the trainer.
class SerialSolver final : public Solver {
 public:
  bool solve(const std::vector<double>& jj,
             double scale,
             const std::vector<double>& shift,
             const std::vector<double>& b,
             std::vector<double>& x) override;
  bool inverseTraces(const std::vector<double>& jj,
                     double scale,
                     const std::vector<double>& shift,
                     const std::vector<std::vector<double>>& weights,
                     std::vector<double>& traces,
                     double& logDet) override;
};

// Solves (jj + mu I) d = je by Cholesky on the calling thread; false when the matrix is not
// positive definite.
bool solveDamped(const std::vector<double>& jj,
                 const std::vector<double>& je,
                 double mu,
                 std::vector<double>& d);

// The threads of a solve chosen from its size (bench/solve_bench.cpp measures them): below
// kThreadedSolveFrom unknowns one thread, whatever the threads allowed, since starting,
// synchronising and joining threads costs more than they save, and on a busy machine far
// more; from there one thread per kUnknownsPerSolveThread unknowns, at most the threads
// allowed. The result is the same bits for any count: this only sets the time.
inline constexpr int64_t kThreadedSolveFrom = 2000;
inline constexpr int64_t kUnknownsPerSolveThread = 650;

// The threads of a solve of n unknowns, at most `allowed` (0 or less: one per CPU the process
// may use, usableCpus()).
int64_t solveThreads(int64_t n, int64_t allowed);

// Cholesky by tiles (libnetjac_lapack.so) on solveThreads(n, threads) threads, which exist
// only during each factorisation and solve: its results are those of one thread, bit for bit.
// A failure to get memory throws std::bad_alloc.
class ThreadedSolver final : public Solver {
 public:
  // threads: the most a solve may use (0: one per CPU the process may use); the size chooses
  // below that.
  explicit ThreadedSolver(int64_t threads = 0) : threads_(threads) {}
  bool solve(const std::vector<double>& jj,
             double scale,
             const std::vector<double>& shift,
             const std::vector<double>& b,
             std::vector<double>& x) override;
  bool inverseTraces(const std::vector<double>& jj,
                     double scale,
                     const std::vector<double>& shift,
                     const std::vector<std::vector<double>>& weights,
                     std::vector<double>& traces,
                     double& logDet) override;

 private:
  bool factor(const std::vector<double>& jj, double scale, const std::vector<double>& shift);
  int64_t threadsOf(size_t n) const;
  int64_t threads_;
  std::vector<double> a_;  // the factor (lower triangle), kept between calls
};

}  // namespace netjac::train
