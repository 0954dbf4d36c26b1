#!/usr/bin/env python3
"""Time per training epoch of `netjac train` as the ranks of an MPI job.

Trains a 20-200-5 network (5205 parameters) on 20,000 static samples for a few epochs at each
ranks x threads pair and prints, per pair, the time per epoch, the time of one full evaluation
(je, jj and the sums, the reduction over the ranks included) and the share of it spent adding
over the ranks, the trial evaluations and the solves on rank 0, all as rank 0 measured them,
with ratios to the first pair. Needs only the standard library.

    bench/distributed_epochs.py build/release/cli/netjac [--pairs 1x15,2x7,4x3] [--epochs 2]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import tempfile
import time


def write_problem(folder, inputs, hidden, outputs, samples):
    net = {"inputs": [{"name": "x", "size": inputs, "range": [-1, 1]}],
           "layers": [{"name": "hidden", "size": hidden, "transfer": "HyperbolicTangent"},
                      {"name": "out", "size": outputs, "transfer": "Linear"}],
           "weights": [{"from": "x", "to": "hidden"}, {"from": "hidden", "to": "out"}],
           "outputs": [{"layer": "out"}]}
    with open(os.path.join(folder, "net.json"), "w") as f:
        json.dump(net, f)
    r = random.Random(1)
    with open(os.path.join(folder, "data.csv"), "w") as f:
        for _ in range(samples):
            x = [r.uniform(-1, 1) for _ in range(inputs)]
            t = [sum(x[i] * x[(i + k) % inputs] for i in range(0, inputs, 3)) / 3
                 for k in range(outputs)]
            f.write(",".join(f"{v:.6f}" for v in x + t) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("netjac")
    parser.add_argument("--pairs", default="1x15,2x7,4x3", help="ranks x threads per rank")
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--samples", type=int, default=20000)
    parser.add_argument("--mpiexec", default=shutil.which("mpiexec") or "mpiexec")
    parser.add_argument("--mpiexec-flags", default="--allow-run-as-root --oversubscribe")
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    try:
        write_problem(folder, 20, 200, 5, args.samples)
        rows = []
        for pair in args.pairs.split(","):
            ranks, threads = (int(v) for v in pair.split("x"))
            command = ([args.mpiexec] + args.mpiexec_flags.split() +
                       ["-np", str(ranks), "--bind-to", "none", os.path.abspath(args.netjac),
                        "train", os.path.join(folder, "net.json"), "--data",
                        os.path.join(folder, "data.csv"), "--threads", str(threads),
                        "--epochs", str(args.epochs), "--max-fail", "1000", "--json"])
            load = os.getloadavg()[0]
            start = time.monotonic()
            p = subprocess.run(command, capture_output=True, text=True, check=True)
            wall = time.monotonic() - start
            last = json.loads(p.stdout.splitlines()[-1])
            t = last["ranks"]
            full, trials, solves = t["full"], t["trials"], t["solves"]
            epoch = (full["seconds"] + trials["seconds"] + solves["seconds"]) / last["epochs"]
            rows.append((ranks, threads, load, wall, epoch, full["seconds"] / full["count"],
                         full["reductionSeconds"] / full["seconds"], full["values"],
                         trials["seconds"] / max(1, trials["count"]),
                         solves["seconds"] / max(1, solves["count"])))
        print("ranks threads load1  wall s  epoch s  ratio  full s  reduce %  values"
              "    trial s  solve s")
        base = rows[0][4]
        for r in rows:
            print(f"{r[0]:5d} {r[1]:7d} {r[2]:5.1f} {r[3]:7.1f} {r[4]:8.2f} {base / r[4]:6.2f} "
                  f"{r[5]:7.2f} {100 * r[6]:8.1f} {r[7]:9d} {r[8]:8.3f} {r[9]:8.3f}")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
