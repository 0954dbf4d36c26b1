"""Forecast accuracy of `netjac backtest` on real series from Debian's statsmodels, by rolling
origin, against classical forecasts on the same origins: AutoReg (lags by AIC), ARIMA (orders
by AIC), damped Holt, damped Holt-Winters (seasonal series) and the (seasonal) naive forecast.
Prints a markdown table (docs/accuracy.md, Series) and with --json writes the figures.

    /usr/bin/python3 bench/series_accuracy.py --command build/release/cli/netjac [--seeds 3]
        [--json FILE]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np

warnings.filterwarnings("ignore")

ORIGINS = 5


def series():
    """name -> (values, season (0: none), horizon, kind)."""
    from statsmodels import datasets as ds
    out = {}
    s = ds.sunspots.load_pandas().data
    out["sunspots"] = (s["SUNACTIVITY"].to_numpy(float), 0, 10, "yearly")
    n = ds.nile.load_pandas().data
    out["nile"] = (n["volume"].to_numpy(float), 0, 10, "yearly")
    c = ds.co2.load_pandas().data["co2"].resample("MS").mean().interpolate()
    out["co2"] = (c.to_numpy(float), 12, 12, "monthly")
    from statsmodels.datasets import elec_equip
    e = elec_equip.load_pandas().data.iloc[:, 0]
    out["elec_equip"] = (e.to_numpy(float), 12, 12, "monthly")
    el = ds.elnino.load_pandas().data.iloc[:, 1:13].to_numpy(float).ravel()
    out["elnino"] = (el, 12, 12, "monthly")
    m = ds.macrodata.load_pandas().data
    out["unemp"] = (m["unemp"].to_numpy(float), 0, 8, "quarterly")
    out["infl"] = (m["infl"].to_numpy(float), 0, 8, "quarterly")
    gdp = m["realgdp"].to_numpy(float)
    out["gdp growth"] = (400 * np.diff(np.log(gdp)), 0, 8, "quarterly")
    from statsmodels.datasets import interest_inflation
    ii = interest_inflation.load_pandas().data
    out["interest"] = (ii["R"].to_numpy(float), 4, 8, "quarterly")
    return out


def delays(kind):
    return {"yearly": list(range(1, 10)), "quarterly": list(range(1, 6)),
            "monthly": list(range(1, 14))}[kind]


def network(kind):
    return {"inputs": [{"name": "y", "size": 1}],
            "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"},
                       {"name": "out", "size": 1}],
            "weights": [{"from": "y", "to": "h", "delays": delays(kind)},
                        {"from": "h", "to": "out"}],
            "outputs": [{"layer": "out"}]}


def ends_of(rows, horizon):
    return [rows - horizon - (ORIGINS - 1 - o) * horizon for o in range(ORIGINS)]


def classical(y, season, horizon):
    """name -> MSE over the origins of each classical forecast."""
    from statsmodels.tsa.ar_model import AutoReg, ar_select_order
    from statsmodels.tsa.arima.model import ARIMA
    from statsmodels.tsa.holtwinters import ExponentialSmoothing
    errors = {}

    def add(name, forecast, actual):
        errors.setdefault(name, []).append(np.mean((np.asarray(forecast) - actual) ** 2))

    for end in ends_of(len(y), horizon):
        h, actual = y[:end], y[end:end + horizon]
        sel = ar_select_order(h, maxlag=min(24, len(h) // 4), ic="aic", trend="c")
        lags = sel.ar_lags or 0
        add("AutoReg", AutoReg(h, lags=lags, trend="c").fit().predict(
            start=end, end=end + horizon - 1), actual)
        best = None
        for p in range(3):
            for d in range(2):
                for q in range(3):
                    try:
                        fit = ARIMA(h, order=(p, d, q), trend="c" if d == 0 else "t").fit()
                    except Exception:
                        continue
                    if best is None or fit.aic < best.aic:
                        best = fit
        add("ARIMA", best.forecast(horizon), actual)
        add("damped Holt", ExponentialSmoothing(h, trend="add", damped_trend=True).fit()
            .forecast(horizon), actual)
        if season:
            add("damped Holt-Winters", ExponentialSmoothing(
                h, trend="add", damped_trend=True, seasonal="add",
                seasonal_periods=season).fit().forecast(horizon), actual)
            add("seasonal naive", [h[end - season + k % season] for k in range(horizon)], actual)
        else:
            add("naive", np.repeat(h[-1], horizon), actual)
    return {k: float(np.mean(v)) for k, v in errors.items()}


def netjac(command, folder, name, y, season, horizon, kind, options, seeds):
    """The median over the seeds of the MSE and of the two coverages, and the mean coverages
    over the seeds (for the pooled figures)."""
    runs = [netjac_once(command, folder, y, horizon, kind, options + ["--init-seed", str(s)])
            for s in range(1, seeds + 1)]
    return tuple(float(np.median([r[k] for r in runs])) for k in range(3)) + tuple(
        float(np.mean([r[k] for r in runs])) for k in (1, 2))


def netjac_once(command, folder, y, horizon, kind, options):
    data, net = os.path.join(folder, "series.csv"), os.path.join(folder, "net.json")
    with open(data, "w") as f:
        f.write("t,y\n" + "".join("%d,%.17g\n" % (k + 1, v) for k, v in enumerate(y)))
    with open(net, "w") as f:
        json.dump(network(kind), f)
    out = subprocess.run([command, "backtest", net, "--data", data, "--targets", "y",
                          "--feedback", "y", "--horizon", str(horizon), "--origins",
                          str(ORIGINS), "--interval", "80,95", "--json"] + options,
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out)
    return r["network"]["mse"], r["coverage"]["80"]["all"], r["coverage"]["95"]["all"]


CONFIGS = {"defaults": [], "bayes": ["--regularization", "bayes"],
           "ensemble 5": ["--ensemble", "5"],
           "bayes, ensemble 5": ["--regularization", "bayes", "--ensemble", "5"]}


def parse_configs(text):
    """--config "name=options;name=options" (options split at spaces)."""
    out = {}
    for part in text.split(";"):
        name, _, options = part.partition("=")
        out[name.strip()] = options.split()
    return out


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--command", default="build/release/cli/netjac")
    a.add_argument("--json")
    a.add_argument("--seeds", type=int, default=3, help="--init-seed 1 .. N, the median")
    a.add_argument("--configs", help='"name=options;name=options" in place of the built-in list')
    args = a.parse_args()
    configs = parse_configs(args.configs) if args.configs else CONFIGS
    rows, figures = [], {}
    with tempfile.TemporaryDirectory() as folder:
        for name, (y, season, horizon, kind) in series().items():
            base = classical(y, season, horizon)
            best = min(base.values())
            ours = {c: netjac(args.command, folder, name, y, season, horizon, kind, o,
                              args.seeds)
                    for c, o in configs.items()}
            figures[name] = {"classical": base, "netjac": ours, "kind": kind,
                             "horizon": horizon, "rows": len(y)}
            rows.append((name, kind, len(y), horizon, min(base, key=base.get),
                         {c: v[0] / best for c, v in ours.items()},
                         {c: (v[1], v[2]) for c, v in ours.items()},
                         {c: (v[3], v[4]) for c, v in ours.items()}))
            print(name, "done", file=sys.stderr)
    # Each cell: the MSE over the best classical forecast's, then the share of the steps that
    # the 80 % and 95 % bounds covered.
    print("| series | kind | rows | H | best classical | " +
          " | ".join("%s: MSE / best (80 / 95 %% covered)" % c for c in configs) + " |")
    print("|---|---|---|---|---|" + "---|" * len(configs))
    for name, kind, n, h, bestName, ratio, cover, _ in rows:
        print("| %s | %s | %d | %d | %s | %s |" % (
            name, kind, n, h, bestName, " | ".join(
                "%.2f (%.0f / %.0f)" % (ratio[c], 100 * cover[c][0], 100 * cover[c][1])
                for c in configs)))
    med = {c: float(np.median([r[5][c] for r in rows])) for c in configs}
    worst = {c: max(r[5][c] for r in rows) for c in configs}
    # Pooled over every origin and step of every series (and over the seeds).
    steps = [ORIGINS * r[3] for r in rows]
    pooled = {c: tuple(sum(w * r[7][c][k] for w, r in zip(steps, rows)) / sum(steps)
                       for k in range(2)) for c in configs}
    print("| median (worst) | | | | | " + " | ".join(
        "%.2f (%.2f)" % (med[c], worst[c]) for c in configs) + " |")
    print("| pooled coverage | | | | | " + " | ".join(
        "%.1f / %.1f %%" % (100 * pooled[c][0], 100 * pooled[c][1]) for c in configs) + " |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
