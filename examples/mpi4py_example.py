"""Data-parallel Levenberg-Marquardt with mpi4py over netjac.evaluate.

Every rank makes and holds only its own contiguous share of the samples, evaluates it with
netjac.evaluate, and the ranks add je, jj, perfs and counts onto rank 0 with MPI: the sums of
the whole data, as the netjac command does under mpirun. Rank 0 solves the damped step and
sends it to all, so that every rank takes the same step and the same decisions.

    PYTHONPATH=build/release/python mpirun -np 3 /usr/bin/python3 examples/mpi4py_example.py

At the start rank 0 also evaluates all samples alone and checks the reduced sums against it.
"""
import numpy as np
from mpi4py import MPI

import netjac

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()

NUM_SAMPLES = 1000
net = netjac.Network({
    "inputs": [{"name": "x", "size": 1, "range": [-3, 3]}],
    "layers": [{"name": "hidden", "size": 6, "transfer": "HyperbolicTangent"},
               {"name": "out", "size": 1, "transfer": "Linear"}],
    "weights": [{"from": "x", "to": "hidden"}, {"from": "hidden", "to": "out"}],
    "outputs": [{"layer": "out"}],
})


def samples(first, count):
    """Samples first .. first + count - 1 of the data set, made from their numbers alone."""
    x = -3.0 + 6.0 * np.arange(first, first + count) / (NUM_SAMPLES - 1)
    return x, np.sin(x) + 0.1 * x * x


# This rank's share: contiguous, the first NUM_SAMPLES % size ranks one sample more.
base, extra = divmod(NUM_SAMPLES, size)
first = rank * base + min(rank, extra)
x, t = samples(first, base + (rank < extra))


def evaluate_all(params):
    """perfs, counts, je and jj over every rank's share, summed onto rank 0 (elsewhere None);
    every rank gets perfs and counts, on which the decisions rest."""
    if len(x):
        e = net.evaluate(params, x, t, threads=1)
        je, jj, perfs, counts = e.je, e.jj, e.perfs, e.counts
    else:  # a rank without samples adds zeros
        n = net.num_params
        je, jj, perfs, counts = np.zeros(n), np.zeros((n, n)), np.zeros(1), np.zeros(1)
    # One buffer, one reduction to rank 0 in MPI's fixed order.
    buffer = np.concatenate([perfs, counts, je, jj.ravel()])
    total = np.empty_like(buffer) if rank == 0 else None
    comm.Reduce(buffer, total, op=MPI.SUM, root=0)
    perfs, counts = comm.bcast(None if total is None else (total[0], total[1]), root=0)
    if rank != 0:
        return None, None, perfs, counts
    n = net.num_params
    return total[2:2 + n], total[2 + n:].reshape(n, n), perfs, counts


params = net.initial_params(seed=1)
je, jj, perfs, counts = evaluate_all(params)
if rank == 0:
    whole = net.evaluate(params, *samples(0, NUM_SAMPLES), threads=1)
    assert counts == whole.counts[0]
    assert abs(perfs - whole.perfs[0]) <= 1e-12 * whole.perfs[0]
    assert np.allclose(je, whole.je, rtol=1e-10, atol=1e-12 * np.abs(whole.je).max())
    assert np.allclose(jj, whole.jj, rtol=1e-10, atol=1e-12 * np.abs(whole.jj).max())
    print(f"{size} ranks: the reduced sums equal one process's over all {NUM_SAMPLES} samples")
    print(f"epoch  0  MSE {perfs / counts:.3e}")

mu = 1e-3
for epoch in range(1, 31):
    while True:
        step = None
        if rank == 0:
            step = np.linalg.solve(jj + mu * np.eye(net.num_params), je)
        step = comm.bcast(step, root=0)
        trial = params - step
        je_t, jj_t, perfs_t, counts_t = evaluate_all(trial)
        if counts_t == counts and perfs_t < perfs:
            params, je, jj, perfs, mu = trial, je_t, jj_t, perfs_t, mu * 0.1
            break
        mu *= 10.0
        if mu > 1e10:
            break
    if mu > 1e10:
        break
    if rank == 0 and epoch % 10 == 0:
        print(f"epoch {epoch:2d}  MSE {perfs / counts:.3e}")

if rank == 0:
    print(f"trained on {size} ranks: MSE {perfs / counts:.3e}")
