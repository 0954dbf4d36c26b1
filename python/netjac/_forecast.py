"""Closed-loop runs of a network: its feedback links and the trainer's forecast past a
history, in the users' layouts."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _netjac
from ._layout import ArrayLike, _counted, _shape_text

if TYPE_CHECKING:
    from ._network import Network


def _feedback(net: Network, feedback: Optional[Dict[str, str]]) -> List[Tuple[int, int, int]]:
    """The links, each with the flag that it feeds the layer's own values (an input that
    takes its output's processing steps)."""
    links = []
    for source, layer in dict(feedback or {}).items():
        if source not in net.input_names:
            raise ValueError("feedback: the network has no input %r" % (source,))
        if layer not in net.layer_names:
            raise ValueError("feedback: the network has no layer %r" % (layer,))
        i, l = net.input_names.index(source), net.layer_names.index(layer)
        outputs = list(net._net.output_layers)
        if l not in outputs:
            raise ValueError("feedback: layer %r is not an output" % (layer,))
        links.append((i, l, net._net.feedback_layer_values(i, outputs.index(l))))
    return links

def _forecast_inputs(net: Network, inputs: ArrayLike, horizon: int,
                     feedback: Optional[Dict[str, str]],
                     future: Optional[ArrayLike]) -> Tuple[np.ndarray, int]:
    """The history followed by the horizon's input steps, and the history's time steps
    after the first delay_states."""
    if horizon < 1:
        raise ValueError("horizon: expected 1 or more, got %d" % horizon)
    if not feedback:
        raise ValueError("horizon: a forecast runs in closed loop; give feedback")
    x = np.asarray(inputs, dtype=float)
    d, r = net.delay_states, net._net.data_input_rows
    if x.ndim != 3 or x.shape[2] != r or x.shape[1] < d:
        raise ValueError("inputs: expected the history as (samples, %d or more steps, %d), "
                         "got %s" % (d, r, _shape_text(x.shape)))
    fed = set(dict(feedback))
    if future is None:
        if any(name not in fed for name in net.input_names):
            raise ValueError("future: the inputs that are not fed back need their values "
                             "for the %d forecast steps, (samples, %d, %d)" % (horizon,
                                                                              horizon, r))
        f = np.zeros((x.shape[0], horizon, r))
    else:
        f = np.asarray(future, dtype=float)
        if f.shape != (x.shape[0], horizon, r):
            raise ValueError("future: expected shape (%d, %d, %d), got %s"
                             % (x.shape[0], horizon, r, _shape_text(f.shape)))
    return np.concatenate([x, f], axis=1), x.shape[1] - d

def _forecast(net: Network, members: List[np.ndarray], inputs: ArrayLike, horizon: int,
              feedback: Optional[Dict[str, str]], future: Optional[ArrayLike],
              threads: int, memory_budget: int,
              interval: Optional[Sequence[float]] = None, interval_paths: int = 1000,
              interval_seed: int = 1, difference: Optional[int] = None,
              ) -> Tuple[np.ndarray, np.ndarray, Dict[float, Any]]:
    """The trainer's forecast, the command's: the mean, the spread, (samples, horizon,
    rows), and {level: (lower, upper)} of each interval. With `difference` L the network
    was trained on changes over L steps: `inputs` hold the history's levels, of which the
    fed-back rows are differenced here, and the forecast is summed back onto them."""
    whole, history = _forecast_inputs(net, inputs, horizon, feedback, future)
    links = _feedback(net, feedback)
    if len(links) != 1:
        raise ValueError("feedback: a forecast feeds one input from the network's output, "
                         "got %s" % _counted(len(links), "link"))
    lag = 0 if difference is None else int(difference)
    levels = None
    if lag:
        fed = links[0][0]
        first = int(sum(net._net.data_input_sizes[:fed]))
        o = net.output_rows
        if lag < 0:
            raise ValueError("difference: expected a lag of 0 or more, got %d" % lag)
        if net._net.data_input_sizes[fed] != o:
            raise ValueError("difference: the fed-back input must have the %s of the "
                             "outputs" % _counted(o, "row"))
        if history <= lag:
            raise ValueError("inputs: a forecast of changes over %s needs a history of "
                             "more than %d steps, got %d"
                             % (_counted(lag, "step"), net.delay_states + lag,
                                net.delay_states + history))
        end = net.delay_states + history  # the history's slots; the forecast's inputs after
        levels = np.ascontiguousarray(whole[:, end - lag:end, first:first + o]).ravel()
        changed = whole[:, lag:, :].copy()
        changed[:, :end - lag, first:first + o] -= whole[:, :end - lag, first:first + o]
        whole, history = changed, history - lag
    data, q, t = net.module_inputs(whole)
    o, d = net.output_rows, net.delay_states
    bounds_levels = [] if interval is None else [float(v) for v in np.atleast_1d(interval)]
    targets = None
    if bounds_levels and net._net.data_input_sizes[links[0][0]] == o:
        # The one-step errors of the history: its targets are the fed-back input's values.
        fed = links[0][0]
        first = int(sum(net._net.data_input_sizes[:fed]))
        y = np.full((q, t, o), np.nan)
        y[:, :history, :] = whole[:, d:d + history, first:first + o]
        targets = net.module_targets(y, q, t)
    mean, spread, lower, upper = _netjac.forecast(
        net._net, data, q, t, history, members, links[0][0], horizon, targets=targets,
        intervals=bounds_levels, interval_paths=interval_paths, interval_seed=interval_seed,
        threads=threads, memory_budget=memory_budget, difference=lag, levels=levels)

    def shaped(v: np.ndarray) -> np.ndarray:
        return net.module_outputs(v.reshape(o, q * horizon, order="F"), q, horizon, True)

    bounds = {level: (shaped(lo), shaped(hi))
              for level, lo, hi in zip(bounds_levels, lower, upper)}
    return shaped(mean), shaped(spread), bounds
