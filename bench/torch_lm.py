#!/usr/bin/env python3
"""A Levenberg-Marquardt epoch of `netjac train` against the same job written in PyTorch.

The job: 20 inputs, 200 tanh neurons, 5 linear outputs (5205 parameters), 4000 static samples,
all of them training. The PyTorch side is what a skilled user would write: float64, the
Jacobian derived by hand and formed per output in one batch, jj = J'J by matrix products,
torch.linalg.cholesky and cholesky_solve for the step, a forward pass for the trial, on every
core. Both sides are compared per epoch of one trial (an evaluation with the Jacobian, one
solve and one trial evaluation), timed in the same run.

    /usr/bin/python3 bench/torch_lm.py [--netjac build/release/cli/netjac] [--epochs 4]

Without torch the script says so and exits with status 0. Debian's torch calls the BLAS behind
libblas.so.3, by default the single-threaded reference one; for the comparison on every core
give it OpenBLAS (package libopenblas0-pthread, then LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/
openblas-pthread for this script only). The script says which BLAS torch runs on.
"""
import argparse
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import time

NET = {
    "inputs": [{"name": "x", "size": 20}],
    "layers": [{"name": "hidden", "size": 200, "transfer": "HyperbolicTangent"},
               {"name": "out", "size": 5, "transfer": "Linear"}],
    "weights": [{"from": "x", "to": "hidden"}, {"from": "hidden", "to": "out"}],
    "outputs": [{"layer": "out"}],
}
SAMPLES, INPUTS, HIDDEN, OUTPUTS = 4000, 20, 200, 5


def make_data(path):
    rng = random.Random(1)
    w = [[rng.uniform(-1, 1) for _ in range(INPUTS)] for _ in range(OUTPUTS)]
    rows = []
    with open(path, "w") as f:
        for _ in range(SAMPLES):
            x = [rng.uniform(-1, 1) for _ in range(INPUTS)]
            y = [math.tanh(sum(a * b for a, b in zip(w[o], x))) + 0.1 * math.sin(3 * x[o])
                 for o in range(OUTPUTS)]
            rows.append(x + y)
            f.write(",".join("%.10g" % v for v in x + y) + "\n")
    return rows


def netjac_epochs(netjac, net_path, data_path, epochs):
    """Per-epoch seconds of `netjac train --profile` (epochs after the start)."""
    out = subprocess.run(
        [netjac, "train", net_path, "--data", data_path, "--split", "1,0,0", "--epochs",
         str(epochs), "--json", "--profile"],
        check=True, capture_output=True, text=True).stdout
    records = [json.loads(line) for line in out.splitlines()]
    epochs = [r for r in records if "epoch" in r and r["epoch"] > 0]
    return [r["seconds"] for r in epochs]


def torch_epochs(torch, rows, epochs):
    torch.set_num_threads(os.cpu_count() or 1)
    dt = torch.float64
    data = torch.tensor(rows, dtype=dt)
    x, t = data[:, :INPUTS], data[:, INPUTS:]
    g = torch.Generator().manual_seed(1)
    w1 = (torch.rand(HIDDEN, INPUTS, generator=g, dtype=dt) - 0.5) * 0.5
    b1 = (torch.rand(HIDDEN, generator=g, dtype=dt) - 0.5) * 0.5
    w2 = (torch.rand(OUTPUTS, HIDDEN, generator=g, dtype=dt) - 0.5) * 0.2
    b2 = torch.zeros(OUTPUTS, dtype=dt)
    p = torch.cat([w1.reshape(-1), b1, w2.reshape(-1), b2])
    n = p.numel()

    def unpack(p):
        k = HIDDEN * INPUTS
        return (p[:k].reshape(HIDDEN, INPUTS), p[k:k + HIDDEN],
                p[k + HIDDEN:k + HIDDEN + OUTPUTS * HIDDEN].reshape(OUTPUTS, HIDDEN), p[-OUTPUTS:])

    def forward(p):
        w1, b1, w2, b2 = unpack(p)
        h = torch.tanh(x @ w1.T + b1)
        return h, h @ w2.T + b2

    def full(p):
        """Sum of squared errors, je = (de/dp)' e and jj = J'J, with de/dp = -dy/dp."""
        w1, b1, w2, b2 = unpack(p)
        h, y = forward(p)
        e = t - y
        dh = 1.0 - h * h
        jj = torch.zeros(n, n, dtype=dt)
        je = torch.zeros(n, dtype=dt)
        for o in range(OUTPUTS):
            j = torch.zeros(SAMPLES, n, dtype=dt)
            a = dh * w2[o]  # S x H: d y_o / d net_hidden
            j[:, :HIDDEN * INPUTS] = (a[:, :, None] * x[:, None, :]).reshape(SAMPLES, -1)
            k = HIDDEN * INPUTS
            j[:, k:k + HIDDEN] = a
            k += HIDDEN
            j[:, k + o * HIDDEN:k + (o + 1) * HIDDEN] = h
            j[:, n - OUTPUTS + o] = 1.0
            jj += j.T @ j
            je -= j.T @ e[:, o]
        return float((e * e).sum()), je, jj

    def sums(p):
        _, y = forward(p)
        return float(((t - y) ** 2).sum())

    times = []
    mu = 1e-3
    perf, je, jj = full(p)
    for _ in range(epochs):
        solve_s = trial_s = 0.0
        solves = 0
        while True:
            start = time.perf_counter()
            a = jj + mu * torch.eye(n, dtype=dt)
            l, info = torch.linalg.cholesky_ex(a)
            d = torch.cholesky_solve(je[:, None], l)[:, 0]
            solve_s += time.perf_counter() - start
            solves += 1
            start = time.perf_counter()
            trial = p - d
            tperf = sums(trial)
            trial_s += time.perf_counter() - start
            if int(info) == 0 and tperf < perf:
                p, mu = trial, mu * 0.1
                break
            mu *= 10.0
        start = time.perf_counter()
        perf, je, jj = full(p)
        times.append({"evaluation": time.perf_counter() - start, "solves": solve_s,
                      "trials": trial_s, "solveCount": solves, "trialCount": solves})
    return times


def one_trial_epoch(e):
    return e["evaluation"] + e["solves"] / e["solveCount"] + e["trials"] / e["trialCount"]


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--netjac", default="build/release/cli/netjac")
    parser.add_argument("--epochs", type=int, default=4)
    args = parser.parse_args()
    try:
        import torch
    except ImportError:
        print("torch is not installed: skipped (Debian: python3-torch, run with /usr/bin/python3)")
        return 0
    torch.ones(64, 64, dtype=torch.float64) @ torch.ones(64, 64, dtype=torch.float64)
    with open("/proc/self/maps") as maps:
        blas = sorted({line.split()[-1] for line in maps if "blas" in line and ".so" in line})
    print("torch's BLAS: %s" % (", ".join(blas) or "unknown"))
    if not any("openblas" in b for b in blas):
        print("  not OpenBLAS: torch runs its products on one core (see the top of this script)")
    if not os.access(args.netjac, os.X_OK):
        print("no netjac command at %s (build the release preset, or give --netjac)" % args.netjac)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        net_path, data_path = os.path.join(tmp, "net.json"), os.path.join(tmp, "data.csv")
        with open(net_path, "w") as f:
            json.dump(NET, f)
        rows = make_data(data_path)
        nj = netjac_epochs(args.netjac, net_path, data_path, args.epochs)
        th = torch_epochs(torch, rows, args.epochs)
    print("per epoch of one trial, median of %d epochs, seconds (%d cores, torch %s)"
          % (args.epochs, os.cpu_count() or 1, torch.__version__))
    for name, part in (("evaluation with the Jacobian", lambda e: e["evaluation"]),
                       ("one solve", lambda e: e["solves"] / e["solveCount"]),
                       ("one trial evaluation", lambda e: e["trials"] / e["trialCount"]),
                       ("epoch", one_trial_epoch)):
        a, b = median([part(e) for e in nj]), median([part(e) for e in th])
        print("  %-30s netjac %8.3f   torch %8.3f   torch / netjac %6.2f" % (name, a, b, b / a))
    return 0


if __name__ == "__main__":
    sys.exit(main())
