#!/usr/bin/env python3
"""Held-out accuracy of netjac's defaults on small real data sets, against four careful
scikit-learn baselines, and a sunspot forecast of the command against an autoregression.

    /usr/bin/python3 bench/accuracy.py [--build build/release] [--seeds 5] [--sets a,b]
        [--param NAME=VALUE ...] [--compare NAME=VALUE ...] [--average K]
        [--baselines mlp,ridge,gp,hgb] [--jobs N]
        [--no-sets] [--no-forecast] [--forecast-args "..."] [--json FILE]

The data sets come with Debian's python3-sklearn and python3-statsmodels (the script says so
and exits with status 0 when either is missing); SETS below names each and its columns: the
seven of the first table (diabetes, wine, cancer, linnerud, sunspots, co2, inflation) and
nineteen more, static and series, 16 to 20,190 samples, one to three outputs.

A static set is split 75/25 per seed; a series keeps its last 20 % of time steps for testing.
The figure is the held-out MSE in units of the training targets' variance (per target column,
then averaged), the median over the seeds. netjac: `NetjacRegressor()` with its defaults on the
raw data (`--param` changes one, `--compare` fits a second estimator in the same run, e.g.
`--compare ensemble=1`, and `--average K` averages K fits of different seeds and splits).
The baselines, on the same splits:
    mlp    StandardScaler then MLPRegressor(solver="lbfgs", activation="tanh"), the targets
           standardised too (TransformedTargetRegressor), its alpha chosen from 1e-5 to 1e3 by
           3-fold cross-validation on the first split's training data
    ridge  StandardScaler then RidgeCV (its own leave-one-out choice of alpha)
    gp     StandardScaler then GaussianProcessRegressor(C * RBF + White, normalize_y), fitted
           on at most 1500 training rows (a random subset beyond that: its cost grows with
           the cube)
    hgb    HistGradientBoostingRegressor (one per output for several outputs)
The ratio is netjac's figure over the best baseline's; a split is "over 3x" when netjac's
error on it is above 3 times the best baseline's median on that set (the summary also counts
those on which the best baseline's own error is above that). Fit times are the median
of one fit per seed (the MLP's without its search).

The forecast: a NARX network (the sunspot number fed back at delays 1 to 9, 10 tanh neurons)
trained by `netjac train` on 1700-1978 with the command's defaults, then `netjac simulate
--closed-loop --horizon 30` for 1979-2008; the median MSE over the seeds (--init-seed) against
that of AR(9) fitted by least squares on the same years and iterated forward.
"""
import argparse
import csv
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

STATIC_TEST = 0.25
SERIES_TEST = 0.2
ALPHAS = np.logspace(-5, 3, 9)
FORECAST_FIRST, FORECAST_LAST = 1979, 2008
FORECAST_DELAYS, FORECAST_HIDDEN = list(range(1, 10)), 10


def lagged(series, lags):
    """Rows [s(t-1) .. s(t-lags)] and targets s(t) of a series."""
    s = np.asarray(series, float)
    X = np.column_stack([s[lags - k:len(s) - k] for k in range(1, lags + 1)])
    return X, s[lags:]


def columns(frame, target, drop=()):
    """(X, y) of a data frame: `target` (a name or a list) from every other numeric column."""
    names = [target] if isinstance(target, str) else list(target)
    frame = frame.apply(lambda c: c.astype(float) if c.dtype.kind in "biuf" else c)
    inputs = [c for c in frame.columns
              if c not in names and c not in drop and frame[c].dtype.kind == "f"]
    known = frame[inputs + names].dropna()
    return known[inputs].to_numpy(float), known[names].to_numpy(float)


def run_sets(measure, jobs, workers):
    """measure(*job) for each job, whose second item is a set (X, y, ...), on `workers`
    processes: the largest sets first, one set per task, so that the workers end together.
    The results in the jobs' order."""
    if workers <= 1:
        return [measure(*job) for job in jobs]
    import multiprocessing
    order = sorted(range(len(jobs)), key=lambda k: -len(jobs[k][1][1]))
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        done = pool.starmap(measure, [jobs[k] for k in order], chunksize=1)
    rows = [None] * len(jobs)
    for k, row in zip(order, done):
        rows[k] = row
    return rows


def load_sets():
    """name -> (X, y, is_series), y of shape (samples, outputs)."""
    from sklearn import datasets
    import statsmodels.api as sm

    sets = {}
    d = datasets.load_diabetes(scaled=False)
    sets["diabetes"] = (d.data, d.target[:, None], False)
    w = datasets.load_wine().data
    sets["wine"] = (w[:, 1:], w[:, :1], False)
    c = datasets.load_breast_cancer().data[:, :10]
    sets["cancer"] = (c[:, :9], c[:, 9:10], False)
    ln = datasets.load_linnerud()
    sets["linnerud"] = (ln.data, ln.target, False)
    X, y = lagged(sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"], 9)
    sets["sunspots"] = (X, y[:, None], True)
    co2 = sm.datasets.co2.load_pandas().data["co2"]
    monthly = co2.resample("M").mean().interpolate()
    X, y = lagged(np.diff(monthly.to_numpy()), 12)
    sets["co2"] = (X, y[:, None], True)
    macro = sm.datasets.macrodata.load_pandas().data
    X, y = lagged(macro["infl"], 4)
    sets["inflation"] = (X, y[:, None], True)
    # The others, static: the target from the other numeric columns.
    load = lambda name: getattr(sm.datasets, name).load_pandas().data  # noqa: E731
    static = [("longley", "longley", "TOTEMP", ()),
              ("cpunish", "cpunish", "EXECUTIONS", ()),
              ("committee", "committee", "BILLS104", ()),
              ("stackloss", "stackloss", "STACKLOSS", ()),
              ("copper", "copper", "WORLDCONSUMPTION", ()),
              ("scotland", "scotland", "YES", ()),
              ("statecrime", "statecrime", "murder", ()),
              ("danish", "danish_data", "lrm", ()),
              ("strikes", "strikes", "duration", ()),
              ("ccard", "ccard", "AVGEXP", ()),
              ("grunfeld", "grunfeld", "invest", ("firm", "year")),
              ("engel", "engel", "foodexp", ()),
              ("star98", "star98", ["NABOVE", "NBELOW"], ()),
              ("anes96", "anes96", "selfLR", ("vote", "logpopul")),
              ("fair", "fair", "affairs", ()),
              ("randhie", "randhie", "mdvis", ())]
    for name, source, target, drop in static:
        X, y = columns(load(source), target, drop)
        sets[name] = (X, y, False)
    # And series: each from its own past.
    X, y = lagged(load("nile")["volume"], 5)
    sets["nile"] = (X, y[:, None], True)
    months = load("elnino").drop(columns="YEAR").to_numpy(float).ravel()
    X, y = lagged(months, 12)
    sets["elnino"] = (X, y[:, None], True)
    X, y = lagged(macro["unemp"], 4)
    sets["unemployment"] = (X, y[:, None], True)
    return sets


def split(X, y, series, seed):
    if series:
        cut = len(y) - int(round(SERIES_TEST * len(y)))
        return X[:cut], X[cut:], y[:cut], y[cut:]
    from sklearn.model_selection import train_test_split
    return train_test_split(X, y, test_size=STATIC_TEST, random_state=seed)


def scaled_mse(y_true, y_pred, variance):
    """MSE per target column over the training targets' variance, averaged over columns."""
    y_pred = np.asarray(y_pred, float).reshape(y_true.shape)
    return float(np.mean(np.mean((y_true - y_pred) ** 2, axis=0) / variance))


def reference(alpha, seed):
    from sklearn.neural_network import MLPRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    from sklearn.compose import TransformedTargetRegressor
    return TransformedTargetRegressor(
        make_pipeline(StandardScaler(), MLPRegressor(solver="lbfgs", activation="tanh",
                                                     alpha=alpha, random_state=seed)),
        transformer=StandardScaler())


GP_ROWS = 1500


class Subsampled:
    """A model fitted on at most `rows` random training rows (seeded)."""

    def __init__(self, model, rows, seed):
        self.model, self.rows, self.seed = model, rows, seed

    def fit(self, X, y):
        if len(X) > self.rows:
            keep = np.random.default_rng(self.seed).choice(len(X), self.rows, replace=False)
            X, y = X[keep], y[keep]
        self.model.fit(X, y)
        return self

    def predict(self, X):
        return self.model.predict(X)


def baseline(name, alpha, seed, outputs):
    """The baseline `name` ("mlp" with its chosen alpha, "ridge", "gp", "hgb")."""
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    if name == "mlp":
        return reference(alpha, seed)
    if name == "ridge":
        from sklearn.linear_model import RidgeCV
        return make_pipeline(StandardScaler(), RidgeCV(alphas=np.logspace(-4, 4, 17)))
    if name == "gp":
        from sklearn.gaussian_process import GaussianProcessRegressor
        from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
        kernel = ConstantKernel() * RBF() + WhiteKernel()
        return Subsampled(make_pipeline(StandardScaler(), GaussianProcessRegressor(
            kernel, normalize_y=True, random_state=seed)), GP_ROWS, seed)
    from sklearn.ensemble import HistGradientBoostingRegressor
    model = HistGradientBoostingRegressor(random_state=seed)
    if outputs > 1:
        from sklearn.multioutput import MultiOutputRegressor
        return MultiOutputRegressor(model)
    return model


BASELINES = ("mlp", "ridge", "gp", "hgb")


def chosen_alpha(X, y):
    """The alpha of the best 3-fold cross-validated scaled MSE on (X, y)."""
    from sklearn.model_selection import KFold, cross_val_score
    from sklearn.metrics import make_scorer
    variance = y.var(axis=0)
    scorer = make_scorer(lambda t, p: -scaled_mse(t, p, variance))
    target = y[:, 0] if y.shape[1] == 1 else y
    scores = [cross_val_score(reference(a, 0), X, target, cv=KFold(3), scoring=scorer).mean()
              for a in ALPHAS]
    return float(ALPHAS[int(np.argmax(scores))])


def timed_fit(model, X, y):
    start = time.perf_counter()
    model.fit(X, y[:, 0] if y.shape[1] == 1 else y)
    return time.perf_counter() - start


def netjac_fit(params, average, seed, X, y):
    """Fits `average` estimators of different seeds; returns predict and the total fit time."""
    from netjac.sklearn import NetjacRegressor
    models = [NetjacRegressor(random_state=seed * 1000 + k, **params) for k in range(average)]
    seconds = sum(timed_fit(m, X, y) for m in models)
    return (lambda Z: np.mean([m.predict(Z).reshape(len(Z), -1) for m in models], axis=0),
            seconds)


def measure_set(name, data, seeds, params, average, compare, baselines=BASELINES):
    import warnings as w
    w.filterwarnings("ignore")
    X, y, series = data
    Xtr, _, ytr, _ = split(X, y, series, 0)
    alpha = chosen_alpha(Xtr, ytr) if "mlp" in baselines else float("nan")
    figures = {k: [] for k in ("netjac", "netjac_seconds", "compare", "compare_seconds")}
    for b in baselines:
        figures[b], figures[b + "_seconds"] = [], []
    for seed in range(seeds):
        Xtr, Xte, ytr, yte = split(X, y, series, seed)
        variance = ytr.var(axis=0)
        fits = [("netjac", params, average)]
        if compare is not None:
            fits.append(("compare", compare, 1))
        for key, given, count in fits:
            predict, seconds = netjac_fit(given, count, seed, Xtr, ytr)
            figures[key].append(scaled_mse(yte, predict(Xte), variance))
            figures[key + "_seconds"].append(seconds)
        for b in baselines:
            model = baseline(b, alpha, seed, y.shape[1])
            figures[b + "_seconds"].append(timed_fit(model, Xtr, ytr))
            figures[b].append(scaled_mse(yte, model.predict(Xte), variance))
    row = {k: statistics.median(v) for k, v in figures.items() if v}
    row.update({"set": name, "alpha": alpha, "samples": len(y), "outputs": y.shape[1],
                "series": bool(series), "netjac_splits": figures["netjac"]})
    best = min(baselines, key=lambda b: row[b])
    over = [e > 3 * row[best] for e in figures["netjac"]]
    row.update({"best": row[best], "best_name": best, "over3": sum(over),
                "best_over3": sum(o and e > 3 * row[best] for o, e in zip(over, figures[best])),
                "best_splits": figures[best]})
    return row


def print_table(rows, baselines=BASELINES):
    print("%-12s %6s %8s %s %8s %-5s %6s %5s %10s %9s"
          % ("set", "n", "netjac", " ".join("%8s" % b for b in baselines), "best", "", "ratio",
             ">3x", "netjac fit", "MLP fit"))
    for r in rows:
        print("%-12s %6d %8.4f %s %8.4f %-5s %6.2f %5d %9.3fs %8.3fs"
              % (r["set"], r["samples"], r["netjac"],
                 " ".join("%8.4f" % r[b] for b in baselines), r["best"], r["best_name"],
                 r["netjac"] / r["best"], r["over3"], r["netjac_seconds"],
                 r.get("mlp_seconds", float("nan"))))
    ratios = [r["netjac"] / r["best"] for r in rows]
    slower = [r["set"] for r in rows if "mlp_seconds" in r and
              r["netjac_seconds"] > r["mlp_seconds"]]
    print("ratio to the best baseline: median %.3f, worst %.2f (%s); at or below it on %d of "
          "%d sets; %d splits over 3x (on %d of them the best baseline is over 3x its own "
          "median too); netjac's fit slower than the tuned MLP's refit on %s"
          % (statistics.median(ratios), max(ratios), rows[int(np.argmax(ratios))]["set"],
             sum(q <= 1 for q in ratios), len(ratios), sum(r["over3"] for r in rows),
             sum(r["best_over3"] for r in rows), ", ".join(slower) if slower else "none"))
    if "mlp" in baselines:
        mlp = [r["netjac"] / r["mlp"] for r in rows]
        print("against the tuned MLP alone: median %.3f, worst %.2f, at or below it on %d of %d"
              % (statistics.median(mlp), max(mlp), sum(q <= 1 for q in mlp), len(mlp)))
    if "compare" not in rows[0]:
        return
    print("against the compared estimator, in the same run:")
    print("%-12s %10s %10s %7s %11s %11s %7s" % ("set", "netjac", "compared", "ratio",
                                                 "netjac fit", "compared", "ratio"))
    for r in rows:
        print("%-12s %10.4f %10.4f %7.2f %10.3fs %10.3fs %7.2f"
              % (r["set"], r["netjac"], r["compare"], r["netjac"] / r["compare"],
                 r["netjac_seconds"], r["compare_seconds"],
                 r["netjac_seconds"] / r["compare_seconds"]))
    compared = [r["compare"] / r["best"] for r in rows]
    print("the compared estimator against the best baseline: median %.3f, worst %.2f"
          % (statistics.median(compared), max(compared)))


def sunspot_years():
    import statsmodels.api as sm
    d = sm.datasets.sunspots.load_pandas().data
    return d["YEAR"].to_numpy().astype(int), d["SUNACTIVITY"].to_numpy()


def ar_forecast(history, lags, steps):
    """AR(lags) with a constant, fitted by least squares, iterated `steps` past the history."""
    X, y = lagged(history, lags)
    A = np.column_stack([np.ones(len(y)), X])
    coef = np.linalg.lstsq(A, y, rcond=None)[0]
    values = list(history)
    for _ in range(steps):
        values.append(coef[0] + coef[1:] @ np.array(values[-1:-lags - 1:-1]))
    return np.array(values[len(history):])


def narx_definition():
    return {"inputs": [{"name": "y", "size": 1}],
            "layers": [{"name": "hidden", "size": FORECAST_HIDDEN,
                        "transfer": "HyperbolicTangent"},
                       {"name": "out", "size": 1, "transfer": "Linear"}],
            "weights": [{"from": "y", "to": "hidden", "delays": FORECAST_DELAYS},
                        {"from": "hidden", "to": "out"}],
            "outputs": [{"layer": "out"}]}


def command_forecast(command, folder, seed, extra, average):
    """The mean of `average` closed-loop forecasts of networks trained from different seeds."""
    years, values = sunspot_years()
    history = folder + "/history.csv"
    with open(history, "w") as f:
        f.write("year,sunspots\n")
        for year, v in zip(years, values):
            if year < FORECAST_FIRST:
                f.write("%d,%.10g\n" % (year, v))
    net = folder + "/narx.json"
    with open(net, "w") as f:
        json.dump(narx_definition(), f)
    forecasts, seconds = [], 0.0
    for k in range(average):
        trained, out = folder + "/trained.json", folder + "/forecast.csv"
        start = time.perf_counter()
        subprocess.run([command, "train", net, "--data", history, "--targets", "sunspots",
                        "--feedback", "y", "--init-seed", str(seed * 1000 + k + 1),
                        "--save", trained, "-q"] + extra, check=True)
        seconds += time.perf_counter() - start
        subprocess.run([command, "simulate", trained, "--data", history, "--targets",
                        "sunspots", "--closed-loop", "--horizon",
                        str(FORECAST_LAST - FORECAST_FIRST + 1), "--outputs", out, "-q"],
                       check=True)
        with open(out) as f:  # a column of years, then the forecast under the target's name
            rows = list(csv.DictReader(f))
        forecasts.append([float(r["sunspots"]) for r in rows])
    return np.mean(forecasts, axis=0), seconds


def measure_forecast(command, seeds, extra, average):
    years, values = sunspot_years()
    known = values[years < FORECAST_FIRST]
    actual = values[(years >= FORECAST_FIRST) & (years <= FORECAST_LAST)]
    ar = float(np.mean((ar_forecast(known, 9, len(actual)) - actual) ** 2))
    errors, times = [], []
    with tempfile.TemporaryDirectory() as folder:
        for seed in range(seeds):
            forecast, seconds = command_forecast(command, folder, seed, extra, average)
            errors.append(float(np.mean((forecast - actual) ** 2)))
            times.append(seconds)
    median = statistics.median(errors)
    print("sunspot forecast %d-%d (NARX, delays 1-9, %d tanh neurons, command defaults%s):"
          % (FORECAST_FIRST, FORECAST_LAST, FORECAST_HIDDEN,
             (" + " + " ".join(extra)) if extra else ""))
    print("  MSE per seed: %s" % ", ".join("%.0f" % e for e in errors))
    print("  median MSE %.0f, AR(9) %.0f, ratio %.2f; training %.3f s (median)"
          % (median, ar, median / ar, statistics.median(times)))
    return {"narx": median, "ar9": ar, "seconds": statistics.median(times)}


def parse_value(text):
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return {"None": None, "True": True, "False": False}.get(text, text)


def parse_params(texts):
    """NAME=VALUE texts as estimator parameters."""
    pairs = [t.split("=", 1) for t in texts]
    bad = [t for t, p in zip(texts, pairs) if len(p) != 2]
    if bad:
        sys.exit("accuracy: expected NAME=VALUE, got %s" % ", ".join(bad))
    return {k: parse_value(v) for k, v in pairs}


def find_package(build):
    """Imports netjac from the environment, else from the build's python folder."""
    try:
        import netjac  # noqa: F401
    except ImportError:
        sys.path.insert(0, os.path.join(build, "python"))
        try:
            import netjac  # noqa: F401
        except ImportError as e:
            sys.exit("accuracy: no netjac package in the environment or in %s/python (%s): "
                     "build the release preset, or give --build" % (build, e))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release", help="the build folder")
    parser.add_argument("--netjac", help="the command (default: BUILD/cli/netjac)")
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--sets", help="comma-separated names (default: all)")
    parser.add_argument("--baselines", default=",".join(BASELINES),
                        help="comma-separated baselines (default: mlp,ridge,gp,hgb)")
    parser.add_argument("--jobs", type=int, default=1,
                        help="sets measured at once, each in a process of its own")
    parser.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                        help="an estimator parameter other than its default")
    parser.add_argument("--compare", action="append", metavar="NAME=VALUE",
                        help="also fit an estimator with these parameters (e.g. ensemble=1) "
                        "and compare it, seed by seed in the same run")
    parser.add_argument("--average", type=int, default=1,
                        help="average K fits of different seeds (an ensemble by hand)")
    parser.add_argument("--no-forecast", action="store_true")
    parser.add_argument("--no-sets", action="store_true")
    parser.add_argument("--forecast-args", default="",
                        help="options added to `netjac train` for the forecast")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    try:
        import sklearn  # noqa: F401
        import statsmodels  # noqa: F401
    except ImportError as e:
        print("accuracy: skipped, %s (Debian: python3-sklearn, python3-statsmodels)" % e)
        return 0
    find_package(args.build)
    command = args.netjac or os.environ.get("NETJAC_COMMAND") or os.path.join(
        args.build, "cli", "netjac")
    params = parse_params(args.param)
    compare = parse_params(args.compare) if args.compare is not None else None
    warnings.filterwarnings("ignore")  # lbfgs's iteration limit, pandas' resampling words
    figures = {"params": params, "average": args.average, "compare": compare}
    if not args.no_sets:
        sets = load_sets()
        names = args.sets.split(",") if args.sets else list(sets)
        unknown = [n for n in names if n not in sets]
        if unknown:
            parser.error("unknown set %s (the sets: %s)" % (", ".join(unknown), ", ".join(sets)))
        print("netjac: NetjacRegressor(%s)%s on raw data; median of %d seeds"
              % (", ".join("%s=%r" % kv for kv in params.items()),
                 " averaged over %d fits" % args.average if args.average > 1 else "",
                 args.seeds))
        chosen = tuple(b for b in args.baselines.split(",") if b)
        if not chosen or set(chosen) - set(BASELINES):
            parser.error("--baselines: give some of %s" % ",".join(BASELINES))
        jobs = [(n, sets[n], args.seeds, params, args.average, compare, chosen) for n in names]
        rows = run_sets(measure_set, jobs, args.jobs)
        print_table(rows, chosen)
        figures["sets"] = rows
    if not args.no_forecast:
        if not os.access(command, os.X_OK):
            print("accuracy: no netjac command at %s: the forecast is skipped (build the "
                  "release preset, or give --netjac)" % command)
        else:
            figures["forecast"] = measure_forecast(command, args.seeds, args.forecast_args.split(),
                                                   args.average)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
