#!/usr/bin/env python3
"""The Google Benchmark programs of two builds, interleaved in one run: a before/after table.

Each program of the list runs from the build before, then from the build after, `--rounds`
times in turn (so that the machine's other work falls on both alike); every benchmark that
both builds have gets the median of its real times over the rounds and the ratio
after / before (below 1: faster after).

    python3 bench/before_after.py BEFORE_BUILD AFTER_BUILD [--rounds 3]
        [--programs netjac_thread_bench,netjac_simulate_bench] [--filter REGEX]

BEFORE_BUILD and AFTER_BUILD are build directories (e.g. build/release of a worktree at the
old commit, and this one's build/release); the programs are looked up in their bench/.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

PROGRAMS = ["netjac_bench", "netjac_thread_bench", "netjac_simulate_bench", "netjac_check_bench",
            "netjac_train_bench"]


def run(program, filter_regex, out_path):
    """Real time per benchmark name (aggregates and errors left out), in nanoseconds."""
    cmd = [program, "--benchmark_out=" + out_path, "--benchmark_out_format=json"]
    if filter_regex:
        cmd.append("--benchmark_filter=" + filter_regex)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_path) as f:
        report = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    times = {}
    for b in report.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        times[b["run_name"]] = b["real_time"] * scale.get(b.get("time_unit", "ns"), 1.0)
    return times


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--programs", default=",".join(PROGRAMS))
    parser.add_argument("--filter", default="")
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.json")
        for name in [p for p in args.programs.split(",") if p]:
            paths = [os.path.join(build, "bench", name) for build in (args.before, args.after)]
            missing = [p for p in paths if not os.access(p, os.X_OK)]
            if missing:
                print("%s: not built at %s, left out" % (name, missing[0]), file=sys.stderr)
                continue
            samples = ({}, {})
            for _ in range(max(1, args.rounds)):
                for side, path in enumerate(paths):
                    for bench, t in run(path, args.filter, out).items():
                        samples[side].setdefault(bench, []).append(t)
            for bench in sorted(set(samples[0]) & set(samples[1])):
                before, after = median(samples[0][bench]), median(samples[1][bench])
                rows.append((name, bench, before, after))
    print("| program | benchmark | before | after | after / before |")
    print("|---|---|---|---|---|")
    for name, bench, before, after in rows:
        print("| %s | %s | %s | %s | %.2f |" % (name, bench, fmt(before), fmt(after), after / before))
    return 0


def fmt(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


if __name__ == "__main__":
    sys.exit(main())
