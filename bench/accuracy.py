#!/usr/bin/env python3
"""Held-out accuracy of netjac's defaults on seven small real data sets, against a tuned
scikit-learn network, and a sunspot forecast of the command against an autoregression.

    /usr/bin/python3 bench/accuracy.py [--build build/release] [--seeds 5] [--sets a,b]
        [--param NAME=VALUE ...] [--compare NAME=VALUE ...] [--average K]
        [--no-sets] [--no-forecast] [--forecast-args "..."] [--json FILE]

The data sets come with Debian's python3-sklearn and python3-statsmodels (the script says so
and exits with status 0 when either is missing):

    diabetes   the 10 raw measurements -> disease progression
    wine       alcohol from the other 12 measurements
    cancer     mean fractal dimension from the other nine means
    linnerud   3 exercises -> 3 physiological measurements (20 samples)
    sunspots   yearly sunspot number from its 9 previous years
    co2        monthly difference of the CO2 concentration (monthly means of the weekly
               series, gaps interpolated) from its 12 previous months
    inflation  US quarterly inflation from its 4 previous quarters

A static set is split 75/25 per seed; a series keeps its last 20 % of time steps for testing.
The figure is the held-out MSE in units of the training targets' variance (per target column,
then averaged), the median over the seeds. netjac: `NetjacRegressor()` with its defaults on the
raw data (`--param` changes one, `--compare` fits a second estimator in the same run, e.g.
`--compare ensemble=1`, and `--average K` averages K fits of different seeds and splits).
The reference: StandardScaler then MLPRegressor(solver="lbfgs", activation="tanh"), the targets
standardised too (TransformedTargetRegressor), its alpha chosen from 1e-5 to 1e3 by 3-fold
cross-validation on the first split's training data. Fit times are the median of one fit per
seed (the reference's without its search).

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
    X, y = lagged(sm.datasets.macrodata.load_pandas().data["infl"], 4)
    sets["inflation"] = (X, y[:, None], True)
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


def measure_set(name, data, seeds, params, average, compare):
    X, y, series = data
    Xtr, _, ytr, _ = split(X, y, series, 0)
    alpha = chosen_alpha(Xtr, ytr)
    figures = {k: [] for k in ("netjac", "mlp", "netjac_seconds", "mlp_seconds", "compare",
                               "compare_seconds")}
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
        model = reference(alpha, seed)
        figures["mlp_seconds"].append(timed_fit(model, Xtr, ytr))
        figures["mlp"].append(scaled_mse(yte, model.predict(Xte), variance))
    row = {k: statistics.median(v) for k, v in figures.items() if v}
    row.update({"set": name, "alpha": alpha})
    return row


def print_table(rows):
    print("%-10s %10s %10s %7s %8s %11s %9s %7s" % ("set", "netjac", "tuned MLP", "ratio",
                                                  "alpha", "netjac fit", "MLP fit", "ratio"))
    for r in rows:
        print("%-10s %10.4f %10.4f %7.2f %8.0e %10.3fs %8.3fs %7.2f"
              % (r["set"], r["netjac"], r["mlp"], r["netjac"] / r["mlp"], r["alpha"],
                 r["netjac_seconds"], r["mlp_seconds"], r["netjac_seconds"] / r["mlp_seconds"]))
    ratios = [r["netjac"] / r["mlp"] for r in rows]
    print("netjac at or below the tuned MLP on %d of %d sets, worst ratio %.2f"
          % (sum(q <= 1 for q in ratios), len(ratios), max(ratios)))
    if "compare" not in rows[0]:
        return
    print("against the compared estimator, in the same run:")
    print("%-10s %10s %10s %7s %11s %11s %7s" % ("set", "netjac", "compared", "ratio",
                                                 "netjac fit", "compared", "ratio"))
    for r in rows:
        print("%-10s %10.4f %10.4f %7.2f %10.3fs %10.3fs %7.2f"
              % (r["set"], r["netjac"], r["compare"], r["netjac"] / r["compare"],
                 r["netjac_seconds"], r["compare_seconds"],
                 r["netjac_seconds"] / r["compare_seconds"]))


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
    parser.add_argument("--sets", help="comma-separated names (default: all seven)")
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
        rows = [measure_set(n, sets[n], args.seeds, params, args.average, compare)
                for n in names]
        print_table(rows)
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
