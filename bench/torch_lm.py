#!/usr/bin/env python3
"""A Levenberg-Marquardt epoch of `netjac train` against the same job written in PyTorch.

The jobs: one tanh hidden layer and linear outputs, all samples training, at three sizes:
2-10-1 on 1000 samples (41 parameters), 10-50-2 on 2000 (652) and 20-200-5 on 4000 (5205).
The PyTorch side is what a skilled user would write: float64, the Jacobian derived by hand
and formed per output in one batch, jj = J'J by matrix products, torch.linalg.cholesky_ex
and cholesky_solve for the step, a forward pass for the trial, on every core. Both sides are
compared per epoch of one trial (an evaluation with the Jacobian, one solve and one trial
evaluation: the epoch's unit of work), timed in the same run. Besides, from
netjac_library_call: the command's evaluation and trial against the library's same call, and
the library's first threaded call of a process against a warm one.

    /usr/bin/python3 bench/torch_lm.py [--netjac build/release/cli/netjac]
        [--library build/release/bench/netjac_library_call] [--sizes 41,652,5205] [--epochs E]

Without torch the script says so and exits with status 0. Debian's torch calls the BLAS behind
libblas.so.3, by default the single-threaded reference one. When Debian's threaded OpenBLAS
(package libopenblas0-pthread) is installed, the script runs torch on it (it restarts itself
with LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread; netjac runs without it) and
says which BLAS torch found.
"""
import argparse
import ctypes
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import time

# Parameters -> (inputs, hidden, outputs, samples, epochs timed by default).
SIZES = {41: (2, 10, 1, 1000, 30), 652: (10, 50, 2, 2000, 12), 5205: (20, 200, 5, 4000, 4)}
# NETJAC_TORCH_OPENBLAS names another folder holding that OpenBLAS (an unpacked package).
OPENBLAS = os.environ.get("NETJAC_TORCH_OPENBLAS", "/usr/lib/x86_64-linux-gnu/openblas-pthread")
MARK = "NETJAC_TORCH_LM_ENV"


def network(inputs, hidden, outputs):
    return {
        "inputs": [{"name": "x", "size": inputs}],
        "layers": [{"name": "hidden", "size": hidden, "transfer": "HyperbolicTangent"},
                   {"name": "out", "size": outputs, "transfer": "Linear"}],
        "weights": [{"from": "x", "to": "hidden"}, {"from": "hidden", "to": "out"}],
        "outputs": [{"layer": "out"}],
    }


def make_data(path, inputs, outputs, samples):
    """A fixed random teacher: tanh of a linear map plus a sine (outputs <= inputs)."""
    rng = random.Random(1)
    w = [[rng.uniform(-1, 1) for _ in range(inputs)] for _ in range(outputs)]
    rows = []
    with open(path, "w") as f:
        for _ in range(samples):
            x = [rng.uniform(-1, 1) for _ in range(inputs)]
            y = [math.tanh(sum(a * b for a, b in zip(w[o], x))) + 0.1 * math.sin(3 * x[o])
                 for o in range(outputs)]
            rows.append(x + y)
            f.write(",".join("%.10g" % v for v in x + y) + "\n")
    return rows


def clean_env():
    """The environment without the BLAS path this script set for torch."""
    env = dict(os.environ)
    if env.pop(MARK, None) is not None:
        env.pop("LD_LIBRARY_PATH", None)
    return env


def netjac_epochs(netjac, net_path, data_path, epochs):
    """Per-epoch parts of `netjac train --profile` (epochs after the start)."""
    out = subprocess.run(
        [netjac, "train", net_path, "--data", data_path, "--split", "1,0,0", "--epochs",
         str(epochs), "--json", "--profile"],
        check=True, capture_output=True, text=True, env=clean_env()).stdout
    records = [json.loads(line) for line in out.splitlines()]
    return [r["seconds"] for r in records if "epoch" in r and r["epoch"] > 0]


def library_call(library, shape):
    inputs, hidden, outputs, samples, _ = shape
    out = subprocess.run([library, str(inputs), str(hidden), str(outputs), str(samples)],
                         check=True, capture_output=True, text=True, env=clean_env()).stdout
    return json.loads(out)


def set_threads(torch, threads):
    """torch's own threads, and the threads of the OpenBLAS it calls (which keeps its own)."""
    torch.set_num_threads(threads)
    with open("/proc/self/maps") as maps:
        libs = sorted({line.split()[-1] for line in maps if "libopenblas" in line})
    for lib in libs:
        try:
            ctypes.CDLL(lib).openblas_set_num_threads(threads)
        except (OSError, AttributeError):
            pass


def torch_epochs(torch, rows, shape, epochs, threads):
    inputs, hidden, outputs, samples, _ = shape
    set_threads(torch, threads)
    dt = torch.float64
    data = torch.tensor(rows, dtype=dt)
    x, t = data[:, :inputs], data[:, inputs:]
    g = torch.Generator().manual_seed(1)
    w1 = (torch.rand(hidden, inputs, generator=g, dtype=dt) - 0.5) * 0.5
    b1 = (torch.rand(hidden, generator=g, dtype=dt) - 0.5) * 0.5
    w2 = (torch.rand(outputs, hidden, generator=g, dtype=dt) - 0.5) * 0.2
    b2 = torch.zeros(outputs, dtype=dt)
    p = torch.cat([w1.reshape(-1), b1, w2.reshape(-1), b2])
    n = p.numel()

    def unpack(p):
        k = hidden * inputs
        return (p[:k].reshape(hidden, inputs), p[k:k + hidden],
                p[k + hidden:k + hidden + outputs * hidden].reshape(outputs, hidden),
                p[-outputs:])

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
        for o in range(outputs):
            j = torch.zeros(samples, n, dtype=dt)
            a = dh * w2[o]  # S x H: d y_o / d net_hidden
            j[:, :hidden * inputs] = (a[:, :, None] * x[:, None, :]).reshape(samples, -1)
            k = hidden * inputs
            j[:, k:k + hidden] = a
            k += hidden
            j[:, k + o * hidden:k + (o + 1) * hidden] = h
            j[:, n - outputs + o] = 1.0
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


def compare(label, netjac_seconds, torch_seconds):
    line = "  %-30s netjac %10.6f" % (label, netjac_seconds)
    for seconds in torch_seconds:
        line += "   torch %10.6f (x%6.2f)" % (seconds, seconds / netjac_seconds)
    print(line)


def ratio(label, a, b):
    print("  %-62s %6.2f" % (label, a / b))


def run_size(torch, args, params, shape, tmp):
    inputs, hidden, outputs, samples, default_epochs = shape
    epochs = args.epochs or default_epochs
    net_path = os.path.join(tmp, "net%d.json" % params)
    data_path = os.path.join(tmp, "data%d.csv" % params)
    with open(net_path, "w") as f:
        json.dump(network(inputs, hidden, outputs), f)
    rows = make_data(data_path, inputs, outputs, samples)
    nj = netjac_epochs(args.netjac, net_path, data_path, epochs)
    cores = len(os.sched_getaffinity(0))  # the CPUs given (taskset), as netjac counts them
    # On one core too where that is quick: for small networks a skilled user takes the faster.
    counts = [cores, 1] if params <= 1000 and cores > 1 else [cores]
    runs = [torch_epochs(torch, rows, shape, epochs, c) for c in counts]
    th = runs[0]
    lib = library_call(args.library, shape) if os.access(args.library, os.X_OK) else None
    print("%d-%d-%d on %d samples (%d parameters): per epoch of one trial, median of %d epochs, "
          "seconds; torch on %s threads (x: torch / netjac)"
          % (inputs, hidden, outputs, samples, params, epochs, " and ".join(map(str, counts))))
    parts = (("evaluation with the Jacobian", lambda e: e["evaluation"]),
             ("one solve", lambda e: e["solves"] / e["solveCount"]),
             ("one trial evaluation", lambda e: e["trials"] / e["trialCount"]),
             ("epoch's unit of work", one_trial_epoch))
    for name, part in parts:
        compare(name, median([part(e) for e in nj]), [median([part(e) for e in r]) for r in runs])
    if lib is None:
        print("  (no %s: build the release preset for the library's figures)" % args.library)
        return
    evaluation = median([e["evaluation"] for e in nj])
    trial = median([e["trials"] / e["trialCount"] for e in nj])
    ratio("command's evaluation / library's same call (threads %d)" % lib["threads"],
          evaluation, lib["warm"])
    ratio("command's trial / library's sums-only call", trial, lib["sums"])
    ratio("torch's fastest trial / library's sums-only call",
          min(median([e["trials"] / e["trialCount"] for e in r]) for r in runs), lib["sums"])
    ratio("library: first call of the process / a warm one", lib["first"], lib["warm"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--netjac", default="build/release/cli/netjac")
    parser.add_argument("--library", default="build/release/bench/netjac_library_call")
    parser.add_argument("--sizes", default="41,652,5205",
                        help="parameter counts, of %s" % ",".join(str(k) for k in SIZES))
    parser.add_argument("--epochs", type=int, default=0, help="epochs per size (0: by size)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    unknown = [s for s in sizes if s not in SIZES]
    if unknown:
        parser.error("unknown size %s; sizes are %s" % (unknown[0], ",".join(map(str, SIZES))))
    if (os.path.exists(os.path.join(OPENBLAS, "libblas.so.3")) and MARK not in os.environ
            and OPENBLAS not in os.environ.get("LD_LIBRARY_PATH", "")):
        env = dict(os.environ, LD_LIBRARY_PATH=OPENBLAS, **{MARK: "1"})
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    try:
        import torch
    except ImportError:
        print("torch is not installed: skipped (Debian: python3-torch, run with /usr/bin/python3)")
        return 0
    torch.ones(64, 64, dtype=torch.float64) @ torch.ones(64, 64, dtype=torch.float64)
    with open("/proc/self/maps") as maps:
        blas = sorted({line.split()[-1] for line in maps if "blas" in line and ".so" in line})
    print("torch %s on %d cores, its BLAS: %s"
          % (torch.__version__, len(os.sched_getaffinity(0)), ", ".join(blas) or "unknown"))
    if not any("openblas" in b for b in blas):
        print("  not OpenBLAS: torch runs its products on one core (see the top of this script)")
    if not os.access(args.netjac, os.X_OK):
        print("no netjac command at %s (build the release preset, or give --netjac)" % args.netjac)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        for params in sizes:
            run_size(torch, args, params, SIZES[params], tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
