"""Rolling-origin backtests of a network's forecasts on a series, as the command's
``netjac backtest``: the network retrained before each origin, its forecast of the horizon
after it, scored beside the naive and seasonal-naive forecasts by the trainer's rules."""
import dataclasses
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from . import _netjac
from ._network import Network, train

__all__ = ["BacktestResult", "backtest"]


@dataclasses.dataclass
class BacktestResult:
    """The outcome of :func:`backtest`.

    Attributes
    ----------
    origins : list of int
        The rows of history at each origin, first to last.
    forecasts, actual, naive, seasonal : list of ndarray, (horizon, output_rows)
        Per origin: the network's forecast, the values that followed, the naive forecast (the
        origin's last value) and the seasonal-naive one (empty without a season).
    intervals : list of dict
        Per origin {level: (lower, upper)}, each (horizon, output_rows); empty dicts without
        `interval`.
    scores : dict
        "network", "naive" (and "seasonal"): each {"mse_per_step", "mse", "mae"}, over every
        origin and output row; "coverage": {level: share of the values within the bounds}.
    """
    origins: List[int]
    forecasts: List[np.ndarray]
    actual: List[np.ndarray]
    naive: List[np.ndarray]
    seasonal: List[np.ndarray]
    intervals: List[Dict[float, Any]]
    scores: Dict[str, Any]


def _lag(difference: Any, history: np.ndarray) -> int:
    """The lag in force for a history (rows, output_rows)."""
    if difference is None:
        return 0
    if isinstance(difference, str):
        if difference != "auto":
            raise ValueError('difference: expected "auto", None or a lag, got %r' % difference)
        columns = np.asfortranarray(history)
        return int(_netjac.default_difference(columns.ravel(order="F"),
                                              [history.shape[0]] * history.shape[1]))
    lag = int(difference)
    if lag < 0 or lag != difference:
        raise ValueError("difference: expected a lag of 0 or more, got %r" % (difference,))
    return lag


def backtest(net: Network, series: Any, *, feedback: Dict[str, str], horizon: int,
             origins: int = 5, step: Optional[int] = None, season: Optional[int] = None,
             interval: Optional[Sequence[float]] = None, seed: int = 1,
             difference: Any = "auto", **train_options: Any) -> BacktestResult:
    """Rolling-origin evaluation of `net`'s forecasts of `series`.

    Parameters
    ----------
    net : Network
        A network whose only input is fed back from its one output (feedback={input: layer});
        its processing steps stay as built.
    series : array_like, (rows,) or (rows, output_rows)
        The series, oldest row first.
    horizon : int
        Steps forecast from each origin.
    origins, step, season
        As the command's ``--origins`` (5), ``--step`` (None: the horizon) and ``--season``
        (None: no seasonal-naive forecast).
    interval : sequence of float, optional
        Levels in percent of the forecasts' prediction intervals, whose coverage is scored.
    seed, **train_options
        The training at each origin: ``train(net, ..., params=net.initial_params(seed),
        **train_options)`` on the rows before it, open loop. As the command's backtest, a
        network whose only input is fed back takes the trainer's series defaults for the
        settings not given (``_netjac.series_defaults``: Bayesian regularisation of the
        weights, docs/cli.md).
    difference : "auto", None or int
        The lag of differenced targets (docs/cli.md, A series' own past): the network trains
        on the changes y(t) - y(t - lag) of each origin's history, built again on them (its
        fitted steps fitted to the changes), and its forecast is summed back onto the
        history's last levels. "auto" (the default): lag 1 when a straight line explains at
        least half of the history's variance (the trainer's rule), else none; None or 0: the
        levels.

    Returns
    -------
    BacktestResult
    """
    y = np.asarray(series, dtype=float)
    if y.ndim == 1:
        y = y[:, None]
    if y.ndim != 2 or y.shape[1] != net.output_rows:
        raise ValueError("series: expected shape (rows,) or (rows, %d), got %s"
                         % (net.output_rows, y.shape))
    d, rows = net.delay_states, y.shape[0]
    ends = _netjac.backtest_origins(rows, int(origins), int(horizon), int(step or 0),
                                    int(season or 0), d + 2)
    levels = [] if interval is None else [float(v) for v in np.atleast_1d(interval)]
    options = dict(train_options)
    if all(name in dict(feedback) for name in net.input_names):
        options = {**_netjac.series_defaults(list(train_options)), **options}
    forecasts, intervals, lowers, uppers = [], [], [], []
    for end in ends:
        history = y[None, :end, :]
        lag = _lag(difference, history[0])
        fitted, changes = net, history
        if lag:
            changes = history[:, lag:, :] - history[:, :-lag, :]
            fitted = Network(net.definition, targets=changes[0, d:, :])
        result = train(fitted, changes, changes[:, d:, :], params=fitted.initial_params(seed),
                       **options)
        if levels:
            forecast, bounds = fitted.predict(result.params, history, feedback=feedback,
                                              horizon=horizon, interval=levels,
                                              difference=lag)
        else:
            forecast, bounds = fitted.predict(result.params, history, feedback=feedback,
                                              horizon=horizon, difference=lag), {}
        forecasts.append(forecast[0])
        intervals.append({k: (lo[0], hi[0]) for k, (lo, hi) in bounds.items()})
        lowers.append([np.asfortranarray(bounds[k][0][0].T) for k in levels])
        uppers.append([np.asfortranarray(bounds[k][1][0].T) for k in levels])
    o = net.output_rows
    r = _netjac.score_backtest(np.asfortranarray(y.T), o, rows, ends,
                               [np.asfortranarray(f.T) for f in forecasts], lowers, uppers,
                               int(horizon), int(season or 0))

    def steps(v: np.ndarray) -> np.ndarray:
        return np.asarray(v).reshape(int(horizon), o) if len(v) else np.empty((0, o))

    scores: Dict[str, Any] = {k: r[k] for k in ("network", "naive", "seasonal") if k in r}
    scores["coverage"] = dict(zip(levels, r["coverage"]))
    return BacktestResult(list(ends), forecasts, [steps(v) for v in r["actual"]],
                          [steps(v) for v in r["naive_forecasts"]],
                          [steps(v) for v in r["seasonal_forecasts"]], intervals, scores)
