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


def backtest(net: Network, series: Any, *, feedback: Dict[str, str], horizon: int,
             origins: int = 5, step: Optional[int] = None, season: Optional[int] = None,
             interval: Optional[Sequence[float]] = None, seed: int = 1,
             **train_options: Any) -> BacktestResult:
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
        **train_options)`` on the rows before it, open loop.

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
    forecasts, intervals, lowers, uppers = [], [], [], []
    for end in ends:
        history = y[None, :end, :]
        result = train(net, history, history[:, d:, :], params=net.initial_params(seed),
                       **train_options)
        if levels:
            forecast, bounds = net.predict(result.params, history, feedback=feedback,
                                           horizon=horizon, interval=levels)
        else:
            forecast, bounds = net.predict(result.params, history, feedback=feedback,
                                           horizon=horizon), {}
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
