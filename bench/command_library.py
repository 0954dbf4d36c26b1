#!/usr/bin/env python3
"""The command's evaluation inside training against the library's same call, interleaved.

For each size (the networks of torch_lm.py: 2-10-1 on 1000 samples, 10-50-2 on 2000, 20-200-5
on 4000), `--rounds` times in turn: `netjac train --profile` for a few epochs (the median of its
full evaluations per epoch) and netjac_library_call (the median of its warm full calls and of
its sums-only calls), both of the same network and number of samples; then the library's
calls again with the calling thread kept busy before each full call as long as the command's
solves and trials take between its evaluations (the other cores idle, as in training: an
idle machine's cores wake more slowly and other work fills their caches). Each round gives the
ratios command / library; the script prints every round's and their median, so that the
machine's other work falls on all sides alike.

    python3 bench/command_library.py [--netjac build/release/cli/netjac]
        [--library build/release/bench/netjac_library_call] [--sizes 41,652,5205] [--rounds 5]
"""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_lm import SIZES, make_data, median, netjac_epochs, network  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402

# Parameters -> (epochs of a training, warm library calls): about a second of each side.
REPEATS = {41: (60, 400), 652: (24, 60), 5205: (4, 5)}


def library_call(library, shape, repetitions, pause=0.0):
    inputs, hidden, outputs, samples, _ = shape
    out = subprocess.run([library, str(inputs), str(hidden), str(outputs), str(samples),
                          str(repetitions), "%.6f" % pause],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--netjac", default="build/release/cli/netjac")
    parser.add_argument("--library", default="build/release/bench/netjac_library_call")
    parser.add_argument("--sizes", default="41,652,5205")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--epochs", type=int, default=0, help="epochs per training (0: by size)")
    args = parser.parse_args()
    for tool in (args.netjac, args.library):
        if not os.access(tool, os.X_OK):
            print("not built: %s (build the release preset)" % tool)
            return 2
    print("| network | round | command's evaluation | library's | ratio | library's after a pause "
          "| ratio | command's trial | library's sums-only | ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for params in [int(s) for s in args.sizes.split(",") if s]:
            shape = SIZES[params]
            inputs, hidden, outputs, samples, _ = shape
            epochs, repetitions = REPEATS[params]
            epochs = args.epochs or epochs
            net_path = os.path.join(tmp, "net%d.json" % params)
            data_path = os.path.join(tmp, "data%d.csv" % params)
            with open(net_path, "w") as f:
                json.dump(network(inputs, hidden, outputs), f)
            make_data(data_path, inputs, outputs, samples)
            ratios = ([], [], [])
            name = "%d-%d-%d (%d)" % (inputs, hidden, outputs, params)
            for r in range(max(1, args.rounds)):
                nj = netjac_epochs(args.netjac, net_path, data_path, epochs)
                ev = median([e["evaluation"] for e in nj])
                tr = median([e["trials"] / e["trialCount"] for e in nj])
                between = median([e["solves"] + e["trials"] for e in nj])
                lib = library_call(args.library, shape, repetitions)
                paused = library_call(args.library, shape, repetitions, between)
                for k, v in enumerate((ev / lib["warm"], ev / paused["warm"], tr / lib["sums"])):
                    ratios[k].append(v)
                print("| %s | %d | %.4g s | %.4g s | %.3f | %.4g s | %.3f | %.4g s | %.4g s | %.3f |"
                      % (name, r + 1, ev, lib["warm"], ratios[0][-1], paused["warm"],
                         ratios[1][-1], tr, lib["sums"], ratios[2][-1]))
                sys.stdout.flush()
            print("| %s | median | | | %.3f | | %.3f | | | %.3f |"
                  % ((name,) + tuple(median(v) for v in ratios)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
