#!/usr/bin/env python3
"""Does the Bayesian log evidence choose the hidden size that the held-out error would?

    /usr/bin/python3 bench/evidence_choice.py [--build build/release] [--seeds 5]
        [--sizes 0,1,2,3,5,10] [--epochs 1000] [--ensemble 1] [--sets a,b] [--jobs N]
        [--json FILE]

On the sets and splits of bench/accuracy.py (load_sets, split: 75/25 per seed for a static
set, the last 20 % for a series, where the seed only changes the initial parameters), each
hidden size is fitted by `NetjacRegressor(hidden_layer_sizes=h, regularization="bayes",
max_iter=EPOCHS, ensemble=K)` (h = 0: a linear network) on the training part, and the
fit's log evidence (`result_.log_evidence`, the members' mean for K > 1) and its held-out
MSE (in units of the training targets' variance, as bench/accuracy.py) are recorded. Per set
and split it reports the size of the largest evidence, that of the lowest held-out error, and
how much worse the evidence's pick is than the held-out best; per set, the median over the
splits of the evidence pick's error over the best baseline of docs/accuracy.md's table (the
lowest of its tuned MLP, ridge, GP and HGB medians on the same splits), beside the same
ratio for a fixed size of 10 and for the held-out best size (an oracle, not a method). The
evidence "with symmetry" adds the ln(h!) + h ln 2 of the tanh layer's h! 2^h copies of a mode,
which the trainer's value leaves out; "settled fits only" leaves out the sizes whose alpha and
beta had not settled by the epoch limit (in every member), unless none settled. A size whose
evidence is not defined (NaN) is never picked.

With --ensemble K > 1 each size's K members are also weighed by their evidence: the held-out
error of their mean weighted by exp(ln evidence) and that of the member of the largest
evidence (members whose evidence is not defined weigh 0; the plain mean where none is),
against their plain mean (the estimator's prediction).
"""
import argparse
import json
import math
import os
import statistics
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402  (load_sets, split, scaled_mse, find_package)

SIZES = (0, 1, 2, 3, 5, 10)
DOCS_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs",
                          "accuracy.md")


def baseline_best(path=DOCS_TABLE):
    """set -> the lowest baseline median of the sets table of docs/accuracy.md."""
    best = {}
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            # | set | n | outputs | netjac | tuned MLP | ridge | GP | HGB | best | ratio | ...
            if len(cells) >= 9 and cells[8] in ("mlp", "ridge", "gp", "hgb"):
                try:
                    best[cells[0]] = min(float(c) for c in cells[4:8])
                except ValueError:
                    pass
    return best


def symmetry(h):
    return math.lgamma(h + 1) + h * math.log(2) if h > 0 else 0.0


def fit_size(h, seed, epochs, ensemble, Xtr, ytr, Xte, yte):
    from netjac.sklearn import NetjacRegressor
    model = NetjacRegressor(hidden_layer_sizes=h if h > 0 else (), regularization="bayes",
                            max_iter=epochs, ensemble=ensemble, random_state=seed)
    start = time.perf_counter()
    model.fit(Xtr, ytr[:, 0] if ytr.shape[1] == 1 else ytr)
    seconds = time.perf_counter() - start
    evidence = float(np.mean(model.result_.log_evidence))
    members = model.result_.members or (model.result_,)
    settled = sum(m.stop == "regularization" for m in members)
    variance = ytr.var(axis=0)
    error = accuracy.scaled_mse(yte, model.predict(Xte), variance)
    fit = {"evidence": evidence, "error": error, "seconds": seconds,
           "settled": settled, "members": len(members)}
    if len(members) > 1:
        fit.update(weighed(model, Xte, yte, variance))
    return fit


def weighed(model, Xte, yte, variance):
    """An ensemble's members weighed by their evidence: each member's held-out error, the
    error of the mean weighted by exp(ln evidence) (the posterior weights of models equally
    likely a priori) and that of the member of the largest evidence."""
    evidence = np.asarray(model.result_.log_evidence, float)
    outputs = [model.network_.predict(p, Xte).reshape(len(Xte), -1) for p in model.params_]
    errors = [accuracy.scaled_mse(yte, o, variance) for o in outputs]
    known = np.isfinite(evidence)
    if not known.any():  # no member's evidence defined: the plain mean
        plain = accuracy.scaled_mse(yte, np.mean(outputs, axis=0), variance)
        return {"member_errors": errors, "member_evidence": evidence.tolist(),
                "weighted_error": plain, "top_error": plain}
    weights = np.where(known, np.exp(evidence - evidence[known].max()), 0.0)
    mean = sum(w * o for w, o in zip(weights / weights.sum(), outputs))
    return {"member_errors": errors, "member_evidence": evidence.tolist(),
            "weighted_error": accuracy.scaled_mse(yte, mean, variance),
            "top_error": errors[int(np.nanargmax(np.where(known, evidence, -np.inf)))]}


def pick(values, sizes, larger):
    finite = [(v, s) for v, s in zip(values, sizes) if np.isfinite(v)]
    if not finite:
        return None
    return (max if larger else min)(finite)[1]


def measure_set(name, data, seeds, sizes, epochs, ensemble):
    warnings.filterwarnings("ignore")
    X, y, series = data
    splits = []
    for seed in range(seeds):
        Xtr, Xte, ytr, yte = accuracy.split(X, y, series, seed)
        fits = {h: fit_size(h, seed, epochs, ensemble, Xtr, ytr, Xte, yte) for h in sizes}
        evidence = [fits[h]["evidence"] for h in sizes]
        symmetric = [e + symmetry(h) for e, h in zip(evidence, sizes)]
        error = [fits[h]["error"] for h in sizes]
        settled = [fits[h]["evidence"] if fits[h]["settled"] == fits[h]["members"] else math.nan
                   for h in sizes]
        splits.append({"seed": seed, "fits": {str(h): fits[h] for h in sizes},
                       "evidence_pick": pick(evidence, sizes, True),
                       "symmetric_pick": pick(symmetric, sizes, True),
                       "settled_pick": pick(settled, sizes, True)
                       if any(np.isfinite(settled)) else pick(evidence, sizes, True),
                       "held_out_pick": pick(error, sizes, False)})
    return {"set": name, "samples": len(y), "splits": splits}


def error_of(split, size):
    return float("nan") if size is None else split["fits"][str(size)]["error"]


def summarise(rows, sizes, best):
    print("%-12s %6s  %-17s %-17s %-17s %7s %7s %7s %7s" % (
        "set", "n", "evidence picks", "held-out picks", "with symmetry", "ev/best",
        "10/best", "oracle", "ev/ho"))
    agree = symmetric_agree = total = 0
    ratios = {"evidence": [], "symmetric": [], "settled": [], "ten": [], "oracle": [],
              "linear": []}
    regrets, settled, fits = [], 0, 0
    for r in rows:
        s = r["splits"]
        picks = [x["evidence_pick"] for x in s]
        held = [x["held_out_pick"] for x in s]
        symmetric = [x["symmetric_pick"] for x in s]
        agree += sum(a == b for a, b in zip(picks, held))
        symmetric_agree += sum(a == b for a, b in zip(symmetric, held))
        total += len(s)
        for x in s:
            regrets.append(error_of(x, x["evidence_pick"]) / error_of(x, x["held_out_pick"]))
            for f in x["fits"].values():
                settled += f["settled"]
                fits += f["members"]
        med = {key: statistics.median(error_of(x, x[key + "_pick"]) for x in s)
               for key in ("evidence", "symmetric", "settled", "held_out")}
        ten = statistics.median(error_of(x, 10) for x in s) if 10 in sizes else float("nan")
        linear = statistics.median(error_of(x, 0) for x in s) if 0 in sizes else float("nan")
        b = best.get(r["set"], float("nan"))
        for key, value in (("evidence", med["evidence"]), ("symmetric", med["symmetric"]),
                           ("settled", med["settled"]), ("ten", ten),
                           ("oracle", med["held_out"]), ("linear", linear)):
            ratios[key].append(value / b)
        text = lambda p: ",".join("-" if v is None else str(v) for v in p)  # noqa: E731
        print("%-12s %6d  %-17s %-17s %-17s %7.2f %7.2f %7.2f %7.2f" % (
            r["set"], r["samples"], text(picks), text(held), text(symmetric), med["evidence"] / b,
            ten / b, med["held_out"] / b, statistics.median(regrets[-len(s):])))
    def line(key, what):
        v = [q for q in ratios[key] if np.isfinite(q)]
        if not v:
            return  # a size that --sizes left out
        print("%-34s median %.3f, worst %.2f, at or below 1 on %d of %d sets, within 10 %% on %d"
              % (what, statistics.median(v), max(v), sum(q <= 1 for q in v), len(v),
                 sum(q <= 1.1 for q in v)))
    print("the evidence picks the held-out best size on %d of %d splits (with the symmetry "
          "term %d); its pick's error over the held-out best's: median %.3f, worst %.2f"
          % (agree, total, symmetric_agree, statistics.median(regrets), max(regrets)))
    print("ratio to docs/accuracy.md's best baseline (median over splits per set):")
    line("evidence", "the evidence's size")
    line("symmetric", "the evidence with symmetry")
    line("settled", "the evidence of settled fits only")
    line("ten", "10 neurons under Bayes")
    line("linear", "a linear network under Bayes")
    line("oracle", "the held-out best size (oracle)")
    print("fits whose alpha and beta settled: %d of %d" % (settled, fits))
    if "weighted_error" in rows[0]["splits"][0]["fits"][str(sizes[-1])]:
        summarise_members(rows, sizes, best)


def summarise_members(rows, sizes, best):
    """The members weighed by their evidence against their plain mean, per size."""
    print("members weighed by their evidence (ratio to the best baseline, median over splits):")
    print("%6s %-28s %-28s %-28s %s" % ("size", "plain mean", "evidence-weighted mean",
                                        "member of largest evidence", "weighted below plain"))
    for h in sizes:
        if h == 0:
            continue  # a linear network's members are one fit
        columns = {"error": [], "weighted_error": [], "top_error": []}
        below = total = 0
        for r in rows:
            fits = [x["fits"][str(h)] for x in r["splits"]]
            for key in columns:
                columns[key].append(statistics.median(f[key] for f in fits) / best[r["set"]])
            below += sum(f["weighted_error"] < f["error"] for f in fits)
            total += len(fits)
        text = {k: "median %.3f, worst %.2f" % (statistics.median(v), max(v))
                for k, v in columns.items()}
        print("%6d %-28s %-28s %-28s %d of %d splits" % (
            h, text["error"], text["weighted_error"], text["top_error"], below, total))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    parser.add_argument("--epochs", type=int, default=1000)
    parser.add_argument("--ensemble", type=int, default=1)
    parser.add_argument("--sets", help="comma-separated names (default: all)")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    try:
        import sklearn  # noqa: F401
        import statsmodels  # noqa: F401
    except ImportError as e:
        print("evidence_choice: skipped, %s (Debian: python3-sklearn, python3-statsmodels)" % e)
        return 0
    accuracy.find_package(args.build)
    warnings.filterwarnings("ignore")
    sizes = tuple(int(s) for s in args.sizes.split(","))
    sets = accuracy.load_sets()
    names = args.sets.split(",") if args.sets else list(sets)
    unknown = [n for n in names if n not in sets]
    if unknown:
        parser.error("unknown set %s" % ", ".join(unknown))
    jobs = [(n, sets[n], args.seeds, sizes, args.epochs, args.ensemble) for n in names]
    rows = accuracy.run_sets(measure_set, jobs, args.jobs)
    print("sizes %s under Bayes, %d epochs, ensemble %d, %d seeds"
          % (",".join(map(str, sizes)), args.epochs, args.ensemble, args.seeds))
    summarise(rows, sizes, baseline_best())
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"sizes": sizes, "epochs": args.epochs, "ensemble": args.ensemble,
                       "sets": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
