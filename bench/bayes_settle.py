#!/usr/bin/env python3
"""Does Bayesian regularisation settle on the sets of bench/accuracy.py, and how well does it fit?

    /usr/bin/python3 bench/bayes_settle.py [--build build/release] [--seeds 3] [--epochs 1000]
        [--hidden 10] [--sets a,b] [--jobs N] [--json FILE] [--compare BEFORE.json]

On each set of bench/accuracy.py (load_sets) and each seed, the first split of that seed
(75/25 for a static set, the last 20 % for a series), one network
`NetjacRegressor(regularization="bayes", ensemble=1, hidden_layer_sizes=HIDDEN,
max_iter=EPOCHS, random_state=seed)` is fitted on the training part. Per set it prints how
many seeds stopped on `regularization` (alpha and beta settled), the median epochs run, and
the median held-out MSE in units of the training targets' variance. With --compare it also
prints a run saved with --json beside this one (the settled counts, the epochs and the
held-out errors before -> after) and the median over the sets of the error ratio.
"""
import argparse
import json
import os
import statistics
import sys
import warnings
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402  (load_sets, split, scaled_mse, find_package)

_SETS = None


def fit_one(args):
    name, seed, epochs, hidden, build = args
    global _SETS
    accuracy.find_package(build)
    from netjac.sklearn import NetjacRegressor
    if _SETS is None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _SETS = accuracy.load_sets()
    X, y, series = _SETS[name]
    Xtr, Xte, ytr, yte = accuracy.split(X, y, series, seed)
    model = NetjacRegressor(regularization="bayes", ensemble=1, hidden_layer_sizes=hidden,
                            max_iter=epochs, random_state=seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(Xtr, ytr[:, 0] if ytr.shape[1] == 1 else ytr)
    error = accuracy.scaled_mse(yte, model.predict(Xte), ytr.var(axis=0))
    r = model.result_
    return {"set": name, "seed": seed, "stop": r.stop, "epochs": int(r.epochs),
            "error": error}


def summary(rows):
    sets = {}
    for r in rows:
        sets.setdefault(r["set"], []).append(r)
    out = {}
    for name, rs in sets.items():
        out[name] = {"settled": sum(r["stop"] == "regularization" for r in rs),
                     "seeds": len(rs),
                     "epochs": statistics.median(r["epochs"] for r in rs),
                     "error": statistics.median(r["error"] for r in rs),
                     "stops": sorted(set(r["stop"] for r in rs))}
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--epochs", type=int, default=1000)
    parser.add_argument("--hidden", type=int, default=10)
    parser.add_argument("--sets", default="")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--json", default="")
    parser.add_argument("--compare", default="")
    a = parser.parse_args()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        names = list(accuracy.load_sets())
    if a.sets:
        names = [n for n in names if n in a.sets.split(",")]
    tasks = [(n, s, a.epochs, a.hidden, a.build) for n in names for s in range(a.seeds)]
    with ProcessPoolExecutor(a.jobs) as pool:
        rows = list(pool.map(fit_one, tasks))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)
    now = summary(rows)
    before = summary(json.load(open(a.compare))) if a.compare else None
    ratios = []
    for name in names:
        s = now[name]
        if before and name in before:
            b = before[name]
            ratio = s["error"] / b["error"] if b["error"] > 0 else float("nan")
            ratios.append(ratio)
            print("%-13s settled %d -> %d of %d  epochs %6.0f -> %6.0f  error %.4g -> %.4g "
                  "(%.3f)  %s -> %s" % (name, b["settled"], s["settled"], s["seeds"],
                                        b["epochs"], s["epochs"], b["error"], s["error"],
                                        ratio, ",".join(b["stops"]), ",".join(s["stops"])))
        else:
            print("%-13s settled %d of %d  epochs %6.0f  error %.4g  %s"
                  % (name, s["settled"], s["seeds"], s["epochs"], s["error"],
                     ",".join(s["stops"])))
    total = sum(s["settled"] for s in now.values())
    sets_all = sum(s["settled"] == s["seeds"] for s in now.values())
    print("settled: %d of %d fits, every seed on %d of %d sets" % (
        total, sum(s["seeds"] for s in now.values()), sets_all, len(now)))
    if ratios:
        print("median over the sets of the held-out error ratio after / before: %.4f, "
              "worst %.3f, best %.3f" % (statistics.median(ratios), max(ratios), min(ratios)))


if __name__ == "__main__":
    main()
