#!/usr/bin/env python3
"""The Python call's overhead: netjac.call (and netjac.evaluate) from Python against the same
call made from C on the same host arrays, for networks of 41 and about 650 parameters.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_overhead.py [--repeats N]

Prints per network the C time, the Python time, their ratio and the difference per call, best
of interleaved rounds. The difference of whole calls drowns in the machine's noise at 650
parameters, so each network is also timed with numSamples 0 (the call checks its inputs and
makes its outputs but evaluates nothing): that difference is the binding's own cost per call,
and "share" relates it to the whole C call. The inputs are Fortran-ordered float64 (borrowed,
not copied), the workspace made per call.
"""
import argparse
import time

import numpy as np

import netjac
from netjac import _netjac

NETWORKS = {
    "41 params (time-delay, 12 x 60 steps)": (
        {"inputs": [{"name": "u", "size": 1}],
         "layers": [{"name": "hidden", "size": 8, "transfer": "HyperbolicTangent"},
                    {"name": "out", "size": 1}],
         "weights": [{"from": "u", "to": "hidden", "delays": [0, 1, 2]},
                     {"from": "hidden", "to": "out"}],
         "outputs": [{"layer": "out"}]},
        lambda rng: (rng.uniform(-1, 1, (12, 62, 1)), rng.uniform(-1, 1, (12, 60, 1)))),
    "652 params (10-50-2, 500 samples)": (
        {"inputs": [{"name": "x", "size": 10}],
         "layers": [{"name": "hidden", "size": 50, "transfer": "HyperbolicTangent"},
                    {"name": "out", "size": 2}],
         "weights": [{"from": "x", "to": "hidden"}, {"from": "hidden", "to": "out"}],
         "outputs": [{"layer": "out"}]},
        lambda rng: (rng.normal(size=(500, 10)), rng.normal(size=(500, 2)))),
}


def timed(f, repeats, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(repeats):
            f()
        best = min(best, (time.perf_counter() - start) / repeats)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=0, help="calls per round (default: ~0.2 s)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print("%-40s %-9s %12s %12s %8s %10s %8s" % ("network", "function", "C (us)", "Python (us)",
                                                 "ratio", "diff (us)", "share"))
    for name, (definition, data) in NETWORKS.items():
        net = netjac.Network(definition)
        x, y = data(rng)
        inputs = net.call_inputs(net.initial_params(), x, y, block_size=min(len(x), 64))
        empty = list(inputs)
        empty[9] = 0
        for function, library in (("call", False), ("evaluate", True)):
            def measure(these):
                python = (lambda: netjac.evaluate(these, threads=1)) if library else \
                    (lambda: netjac.call(these))
                one = timed(python, 3, 1)
                repeats = args.repeats or max(3, int(0.1 / one))
                c_time, py_time = [], []
                for _ in range(7):  # interleaved, the best of each
                    c_time.append(_netjac._time_c_calls(these, repeats, library))
                    py_time.append(timed(python, repeats, 1))
                return min(c_time), min(py_time)
            c, p = measure(inputs)
            c0, p0 = measure(empty)
            print("%-40s %-9s %12.2f %12.2f %8.4f %10.2f" % (name, function, c * 1e6, p * 1e6,
                                                             p / c, (p - c) * 1e6))
            print("%-40s %-9s %12.2f %12.2f %8.4f %10.2f %7.3f%%"
                  % ("  numSamples 0", function, c0 * 1e6, p0 * 1e6, p0 / c0, (p0 - c0) * 1e6,
                     100 * (p0 - c0) / c))


if __name__ == "__main__":
    main()
