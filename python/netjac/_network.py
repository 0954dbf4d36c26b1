"""Networks built from their JSON definition, data in the users' layouts, and training.

Users' layouts put samples first:

- static data: inputs (samples, inputRows), targets and outputs (samples, outputRows); a 1-D
  array when there is one row;
- time series: inputs (samples, delayStates + steps, inputRows), the first delayStates steps
  being history; targets and outputs (samples, steps, outputRows), or with delayStates + steps
  steps, whose first delayStates are then left out.

The module's layouts (column-major, one column per sample and time slot) are formed here and
nowhere else.
"""
from __future__ import annotations

import collections
import dataclasses
import json
import operator
import os
import warnings
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _netjac
from ._errors import NetjacError

# A definition: a dict, a JSON text or the path of a JSON file.
Definition = Union[Dict[str, Any], str, "os.PathLike[str]"]
# What NumPy reads as an array.
ArrayLike = Any
# A training callback: sees each epoch's record, True stops after it.
Callback = Callable[[Dict[str, Any]], Any]

Evaluation = collections.namedtuple("Evaluation", "je jj perfs counts")
Evaluation.__doc__ = """What one call returns: je (numParams,), jj (numParams, numParams),
perfs and counts (numMasks,), views of the module's own outputs."""

# The memory budget of the evaluations that choose their own block size (bytes).
DEFAULT_BUDGET = 256 << 20

_SETTINGS = ("epochs", "goal", "min_gradient", "mu", "mu_decrease", "mu_increase", "mu_max",
             "max_fail", "min_validation", "regularization", "alpha", "regularized",
             "bayes_tolerance", "bayes_groups")

# Every setting's default, from the trainer itself (the one home of the defaults).
_DEFAULTS = _netjac.default_settings()


def _defaults_text(names: Sequence[str]) -> str:
    """The defaults of `names` as a docstring shows them: "epochs=100, goal=0.0"."""
    return ", ".join("%s=%r" % (n, _DEFAULTS[n]) for n in names)


def _definition_text(definition: Definition) -> str:
    if isinstance(definition, dict):
        return json.dumps(definition)
    if isinstance(definition, (str, os.PathLike)):
        text = os.fspath(definition)
        if text.lstrip().startswith("{"):
            return text
        with open(text, encoding="utf-8") as f:
            return f.read()
    raise TypeError("a network definition is a dict, a JSON string or a path, not %s"
                    % type(definition).__name__)


def _integer(value: Any, name: str) -> int:
    """An integer argument (int, or anything with __index__), or TypeError naming it."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s: expected an integer, got %s" % (name, type(value).__name__)) \
            from None


def _shape_text(shape: Sequence[int]) -> str:
    return "(" + ", ".join(str(s) for s in shape) + ("," if len(shape) == 1 else "") + ")"


def _data_layout(x: np.ndarray, r: int, d: int) -> Tuple[np.ndarray, int, int]:
    """Inputs in the users' layout (r rows, d history steps) as the module's column-major
    layout, with numSamples and numTimeSteps."""
    if x.dtype.kind not in "fiu":
        raise TypeError("inputs: expected real numbers, got dtype %s" % x.dtype)
    if x.ndim == 1 and r == 1 and d == 0:
        x = x[:, None, None]
    elif x.ndim == 2 and d == 0 and x.shape[1] == r:
        x = x[:, None, :]
    elif x.ndim == 3 and x.shape[2] == r and x.shape[1] > d:
        pass
    else:
        if d == 0:
            expected = "(samples, %d), or (samples, steps, %d) for time series" % (r, r)
        else:
            expected = ("(samples, %d + steps, %d): the network has %d history steps"
                        % (d, r, d))
        raise ValueError("inputs: expected shape %s, got %s" % (expected, _shape_text(x.shape)))
    q, slots = x.shape[0], x.shape[1]
    if q < 1:
        raise ValueError("inputs: expected at least one sample, got shape %s"
                         % _shape_text(x.shape))
    data = np.asfortranarray(x.transpose(2, 0, 1), dtype=float).reshape(r, q * slots, order="F")
    return data, q, slots - d


def with_default_steps(definition: Definition,
                       feedback_input: str = "") -> Dict[str, Any]:
    """The definition with the default processing steps that the netjac command gives one it
    builds on data: every input and output without "steps" a min-max map to [-1, 1] fitted
    to the data, the input `feedback_input` (fed by past targets) the steps of the first
    output ("stepsOf"). Build it with the data: ``Network(d, targets=y, inputs=x)``."""
    text, _, _ = _netjac.with_default_steps(_definition_text(definition), feedback_input)
    return json.loads(text)


class Network:
    """A network built from its definition (docs/network-format.md).

    Parameters
    ----------
    definition : dict, str or path
        The definition as a dict, a JSON text or the path of a JSON file.
    targets : array_like, optional
        The targets in the users' layout, needed when a processing step is fitted
        (``"fit"``).

    Raises
    ------
    DefinitionError
        A definition the builder refused; the message starts with the field's JSON path.
    TypeError
        A definition that is none of the three forms.

    Examples
    --------
    >>> net = Network({"inputs": [{"name": "x", "size": 2}],
    ...                "layers": [{"name": "y", "size": 1}],
    ...                "weights": [{"from": "x", "to": "y"}], "outputs": [{"layer": "y"}]})
    >>> net.num_params
    3
    """

    def __init__(self, definition: Definition, targets: Optional[ArrayLike] = None,
                 inputs: Optional[ArrayLike] = None) -> None:
        text = _definition_text(definition)
        try:
            self._definition = json.loads(text)
        except (ValueError, RecursionError):
            # The builder's own account: the place by line and column, the depth limit.
            _netjac.build(text, None)
            raise
        module_targets = None
        if targets is not None:
            module_targets = self._fit_targets(targets)
        module_inputs = None
        if inputs is not None:
            # The inputs' fits read the data as given: the shape of the definition's inputs.
            rows, history = _netjac.data_shape(text)
            module_inputs, _, _ = _data_layout(np.asarray(inputs), rows, history)
        self._built: Optional[_netjac.BuiltNetwork] = _netjac.build(text, module_targets,
                                                                    module_inputs)

    # Building and closing.

    def _fit_targets(self, targets: ArrayLike) -> np.ndarray:
        t = np.asarray(targets, dtype=float)
        if t.ndim == 1:
            t = t[:, None]
        if t.ndim == 3:
            t = t.reshape(-1, t.shape[2])
        return np.asfortranarray(t.T)

    @property
    def _net(self) -> _netjac.BuiltNetwork:
        if self._built is None:
            raise ValueError("the network is closed")
        return self._built

    def close(self) -> None:
        """Releases the built network; using it afterwards raises ValueError."""
        self._built = None

    @property
    def closed(self) -> bool:
        return self._built is None

    def __enter__(self) -> "Network":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __getstate__(self) -> Dict[str, Any]:
        return {"definition": self.explicit_definition()}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        Network.__init__(self, state["definition"])

    def __repr__(self) -> str:
        if self._built is None:
            return "<netjac.Network (closed)>"
        return "<netjac.Network: %d input rows, %d output rows, %d parameters>" % (
            self.input_rows, self.output_rows, self.num_params)

    # What the builder derived.

    @property
    def definition(self) -> Dict[str, Any]:
        """The definition as given (a dict)."""
        return self._definition

    def explicit_definition(self) -> Dict[str, Any]:
        """The definition with fitted steps written out with their settings (a dict)."""
        return json.loads(self._net.explicit_definition())

    @property
    def num_params(self) -> int:
        """The count of parameters (the length of params)."""
        return self._net.num_params

    @property
    def input_rows(self) -> int:
        """The rows of inputData: the sizes of every input added up."""
        return self._net.input_rows

    @property
    def output_rows(self) -> int:
        """The rows of the targets: the sizes of every output added up."""
        return self._net.output_rows

    @property
    def delay_states(self) -> int:
        """The history steps that time series carry before their first step."""
        return self._net.delay_states

    @property
    def input_names(self) -> List[str]:
        """The inputs' names, in input order."""
        return list(self._net.input_names)

    @property
    def input_sizes(self) -> List[int]:
        """The inputs' sizes, in input order."""
        return list(self._net.input_sizes)

    @property
    def layer_names(self) -> List[str]:
        """The layers' names, in layer order."""
        return list(self._net.layer_names)

    @property
    def layer_sizes(self) -> List[int]:
        """The layers' sizes, in layer order."""
        return list(self._net.layer_sizes)

    @property
    def param_blocks(self) -> List[Dict[str, Any]]:
        """The parameter layout: one dict per weight or bias block (name, role, source,
        layer, offset, count, shape, learn, kind)."""
        return self._net.param_blocks

    @property
    def error_weight_shape(self) -> Tuple[int, int]:
        """The shape of the errorWeights array the description reads ((0, 0): none)."""
        return (self._net.error_weight_rows, self._net.error_weight_columns)

    @property
    def description(self) -> Dict[str, np.ndarray]:
        """The module's description: {"long": int64 array, "double": float64 array}."""
        return {"long": self._net.long_hints, "double": self._net.double_hints}

    def initial_params(self, seed: int = 1) -> np.ndarray:
        """The builder's seeded initial parameters.

        Parameters
        ----------
        seed : int, default 1

        Returns
        -------
        ndarray, (num_params,)
            Values given in the definition are kept; the others are drawn for `seed`.
        """
        return self._net.initial_params(_integer(seed, "seed"))

    def workspace_size(self, block_size: int) -> int:
        """The minimum workspace size in doubles for a block size."""
        return self._net.workspace_size(_integer(block_size, "block_size"))

    def largest_block_size(self, budget_bytes: int, limit: int) -> int:
        """The largest block size up to limit whose workspace fits budget_bytes; 0 if none."""
        return self._net.largest_block_size(int(budget_bytes) // 8, int(limit))

    def with_input_ranges(self, inputs: ArrayLike) -> "Network":
        """A new network whose inputs without a "range" take each row's range in `inputs`,
        as the netjac command does, so that the initial parameters suit the data's scale.
        Fitted steps keep the settings they were fitted with."""
        data, _, _ = self.module_inputs(inputs, processed=False)
        definition = self.explicit_definition()
        row = 0
        for entry, size in zip(definition.get("inputs", []), self._net.data_input_sizes):
            rows = data[row:row + size]
            row += size
            if "range" in entry:
                continue
            low = np.nanmin(rows, axis=1) if rows.size else np.full(size, -1.0)
            high = np.nanmax(rows, axis=1) if rows.size else np.full(size, 1.0)
            low, high = _netjac.input_ranges(low, high)  # the trainer's rule
            entry["range"] = [[float(a), float(b)] for a, b in zip(low, high)]
        return Network(definition)

    # The users' layouts and the module's.

    def _checked_params(self, params: ArrayLike) -> np.ndarray:
        """params as the module's (numParams,) float64 vector."""
        p = np.asarray(params, dtype=float)
        if p.shape != (self.num_params,):
            hint = ""
            if p.ndim == 2 and p.shape[1] == self.num_params:
                hint = ("; (members, %d) are an ensemble's, which predict averages: evaluate "
                        "one member, params[k]" % self.num_params)
            raise ValueError("params: expected shape (%d,), got %s%s"
                             % (self.num_params, _shape_text(p.shape), hint))
        return p

    def _members(self, params: ArrayLike) -> List[np.ndarray]:
        """params of one network (num_params,) or of an ensemble (members, num_params), as
        the list of the members' vectors."""
        p = np.asarray(params, dtype=float)
        if p.ndim == 2 and p.shape[0] >= 1 and p.shape[1] == self.num_params:
            return [np.ascontiguousarray(row) for row in p]
        if p.shape != (self.num_params,):
            raise ValueError("params: expected shape (%d,), or (members, %d) for an ensemble, "
                             "got %s" % (self.num_params, self.num_params, _shape_text(p.shape)))
        return [p]

    def module_inputs(self, inputs: ArrayLike,
                      processed: bool = True) -> Tuple[np.ndarray, int, int]:
        """inputData in the module's layout, with numSamples and numTimeSteps. `inputs` hold
        the rows the data give (data_input_rows); they go through the inputs' processing steps
        unless `processed` is False."""
        data, q, t = _data_layout(np.asarray(inputs), self._net.data_input_rows,
                                  self.delay_states)
        if processed and self._net.has_input_steps:
            data = self._net.process_inputs(data)
        return data, q, t

    def module_targets(self, targets: ArrayLike, num_samples: int,
                       num_time_steps: int) -> np.ndarray:
        """targets (or masks of the same layout) in the module's layout."""
        y = np.asarray(targets)
        if y.dtype.kind not in "fiu":
            raise TypeError("targets: expected real numbers, got dtype %s" % y.dtype)
        y = self._steps_first(y, num_samples, num_time_steps, "targets", y.dtype.kind)
        o = self.output_rows
        return np.asfortranarray(y.transpose(2, 0, 1), dtype=float).reshape(
            o, num_samples * num_time_steps, order="F")

    def _steps_first(self, y: np.ndarray, q: int, t: int, what: str, kind: str) -> np.ndarray:
        """(samples, steps, outputRows) from the layouts targets may take."""
        o, d = self.output_rows, self.delay_states
        series = t > 1 or d > 0
        shape = y.shape
        fits = True
        if y.ndim == 1 and o == 1 and not series:
            y = y[:, None, None]
        elif y.ndim == 2 and not series and y.shape[1] == o:
            y = y[:, None, :]
        elif y.ndim == 2 and series and o == 1 and y.shape[1] in (t, d + t):
            y = y[:, :, None]
        elif y.ndim == 3 and y.shape[2] == o and y.shape[1] in (t, d + t):
            pass
        else:
            fits = False
        if not fits or y.shape[0] != q:
            if series:
                expected = "(%d, %d, %d)" % (q, t, o)
                if d:
                    expected += " or (%d, %d, %d)" % (q, d + t, o)
            else:
                expected = "(%d, %d)" % (q, o) + (" or (%d,)" % q if o == 1 else "")
            raise ValueError("%s: expected shape %s for %d samples of %d steps, got %s"
                             % (what, expected, q, t, _shape_text(shape)))
        if y.shape[1] == d + t and d > 0:
            y = y[:, d:, :]
        return y

    def module_masks(self, masks: Sequence[ArrayLike], num_samples: int,
                     num_time_steps: int) -> np.ndarray:
        """Masks in the users' layout (booleans, or numbers with 0 and NaN outside), each
        broadcast to the targets: (samples,), (samples, steps) for time series, or the
        targets' own shape. Returned as the module's masks: 1 inside the set, NaN outside,
        stacked one after another."""
        q, t, o, d = num_samples, num_time_steps, self.output_rows, self.delay_states
        stacked = []
        for k, given in enumerate(masks):
            m = np.asarray(given)
            if m.dtype.kind not in "biuf":
                raise TypeError("masks[%d]: expected booleans, got dtype %s" % (k, m.dtype))
            shape = m.shape
            if m.ndim == 1:
                m = m[:, None, None]
            elif m.ndim == 2:
                m = m[:, :, None] if (t > 1 or d > 0) else m[:, None, :]
            try:
                if m.ndim != 3 or m.shape[1] not in (1, t, d + t):
                    raise ValueError
                m = np.broadcast_to(m, (q, t if m.shape[1] == 1 else m.shape[1], o))
            except ValueError:
                raise ValueError("masks[%d]: shape %s does not fit the targets (%d samples, "
                                 "%d steps, %d rows)" % (k, _shape_text(shape), q, t, o)) \
                    from None
            if m.shape[1] == d + t and d > 0:
                m = m[:, d:, :]
            inside = (m != 0) & ~np.isnan(m) if m.dtype.kind == "f" else m != 0
            inside = np.asfortranarray(inside.transpose(2, 0, 1)).reshape(o, q * t, order="F")
            stacked.append(np.where(inside, 1.0, np.nan).ravel(order="F"))
        return np.concatenate(stacked) if stacked else np.zeros(0)

    def module_outputs(self, outputs: np.ndarray, num_samples: int, num_time_steps: int,
                       series: bool) -> np.ndarray:
        """Outputs in the module's targets layout back in the users' layout."""
        o = self.output_rows
        y = outputs.reshape(o, num_samples, num_time_steps, order="F").transpose(1, 2, 0)
        return y if series else y[:, 0, :]

    def call_inputs(self, params: ArrayLike, inputs: ArrayLike,
                    targets: Optional[ArrayLike] = None,
                    masks: Optional[Sequence[ArrayLike]] = None,
                    error_weights: Optional[ArrayLike] = None,
                    block_size: Optional[int] = None) -> List[Any]:
        """The fifteen inputs of the module for data in the users' layout.

        Parameters
        ----------
        params : array_like, (num_params,)
        inputs : array_like
            (samples, input_rows), or (samples, delay_states + steps, input_rows).
        targets : array_like, optional
            In the users' layout; None (for simulate) leaves targets, masks and numMasks None.
        masks : sequence of array_like, optional
            Boolean arrays that broadcast to the targets; None is one mask over every target.
        error_weights : array_like, optional
            The errorWeights array, when the network weights its errors.
        block_size : int, optional
            Samples per block. By default the library's choice for one thread (at most 256
            samples), so that Ctrl-C stops a call within one block; in the ring layout every
            sample in one block.

        Returns
        -------
        list
            The fifteen inputs for :func:`netjac.call`; the workspace is None (the minimum
            for the block size).
        """
        data, q, t = self.module_inputs(inputs)
        p = self._checked_params(params)
        if targets is None:
            y = m = num_masks = None
        else:
            y = self.module_targets(targets, q, t)
            m = self.module_masks([np.ones(q, bool)] if masks is None else masks, q, t)
            num_masks = 1 if masks is None else len(masks)
        if error_weights is None and self._net.has_error_weights and targets is not None:
            raise ValueError("error_weights: the network weights its errors; expected shape %s"
                             % _shape_text(self.error_weight_shape))
        if block_size is not None:
            block = _integer(block_size, "block_size")
        elif self._net.input_ring:
            block = q  # the ring layout's data hold one block of every sample
        else:
            # The library's choice for one thread within the default budget: small blocks,
            # so that Ctrl-C stops a call at the next one.
            block = _netjac.evaluation_plan(self.description, q, t, num_masks or 1, q,
                                            threads=1, memory_budget=DEFAULT_BUDGET)["block_size"]
        return [p, None, None, data, None, None, y, error_weights, m, q, t, num_masks,
                self.description, None, block]

    # Calls.

    def evaluate(self, params: ArrayLike, inputs: ArrayLike, targets: ArrayLike,
                 masks: Optional[Sequence[ArrayLike]] = None, *,
                 error_weights: Optional[ArrayLike] = None, threads: int = 0,
                 symmetric: bool = True, memory_budget: int = DEFAULT_BUDGET,
                 sums_only: bool = False) -> Evaluation:
        """je, jj, perfs and counts at params for data in the users' layout.

        Parameters
        ----------
        params, inputs, targets, masks, error_weights
            As for :meth:`call_inputs`.
        threads, symmetric, memory_budget, sums_only
            As for :func:`netjac.evaluate` (here the budget defaults to 256 MiB).

        Returns
        -------
        Evaluation
            je (num_params,), jj (num_params, num_params), perfs and counts (numMasks,);
            sums_only leaves je and jj empty.
        """
        inputs15 = self.call_inputs(params, inputs, targets, masks, error_weights)
        je, jj, perfs, counts = _netjac.evaluate(inputs15, threads=threads, symmetric=symmetric,
                                                 memory_budget=memory_budget,
                                                 sums_only=sums_only)
        return Evaluation(je[:, 0], jj, perfs[0], counts[0])

    def _feedback(self, feedback: Optional[Dict[str, str]]) -> List[Tuple[int, int, int]]:
        """The links, each with the flag that it feeds the layer's own values (an input that
        takes its output's processing steps)."""
        links = []
        for source, layer in dict(feedback or {}).items():
            if source not in self.input_names:
                raise ValueError("feedback: the network has no input %r" % (source,))
            if layer not in self.layer_names:
                raise ValueError("feedback: the network has no layer %r" % (layer,))
            i, l = self.input_names.index(source), self.layer_names.index(layer)
            outputs = list(self._net.output_layers)
            if l not in outputs:
                raise ValueError("feedback: layer %r is not an output" % (layer,))
            links.append((i, l, self._net.feedback_layer_values(i, outputs.index(l))))
        return links

    def _forecast_inputs(self, inputs: ArrayLike, horizon: int,
                         feedback: Optional[Dict[str, str]],
                         future: Optional[ArrayLike]) -> Tuple[np.ndarray, int]:
        """The history followed by the horizon's input steps, and the history's time steps
        after the first delay_states."""
        if horizon < 1:
            raise ValueError("horizon: expected 1 or more, got %d" % horizon)
        if not feedback:
            raise ValueError("horizon: a forecast runs in closed loop; give feedback")
        x = np.asarray(inputs, dtype=float)
        d, r = self.delay_states, self._net.data_input_rows
        if x.ndim != 3 or x.shape[2] != r or x.shape[1] < d:
            raise ValueError("inputs: expected the history as (samples, %d or more steps, %d), "
                             "got %s" % (d, r, _shape_text(x.shape)))
        fed = set(dict(feedback))
        if future is None:
            if any(name not in fed for name in self.input_names):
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

    def _forecast(self, members: List[np.ndarray], inputs: ArrayLike, horizon: int,
                  feedback: Optional[Dict[str, str]], future: Optional[ArrayLike],
                  threads: int, memory_budget: int,
                  interval: Optional[Sequence[float]] = None, interval_paths: int = 1000,
                  interval_seed: int = 1) -> Tuple[np.ndarray, np.ndarray, Dict[float, Any]]:
        """The trainer's forecast, the command's: the mean, the spread, (samples, horizon,
        rows), and {level: (lower, upper)} of each interval."""
        whole, history = self._forecast_inputs(inputs, horizon, feedback, future)
        links = self._feedback(feedback)
        if len(links) != 1:
            raise ValueError("feedback: a forecast feeds one input from the network's output, "
                             "got %d links" % len(links))
        data, q, t = self.module_inputs(whole)
        o, d = self.output_rows, self.delay_states
        levels = [] if interval is None else [float(v) for v in np.atleast_1d(interval)]
        targets = None
        if levels and self._net.data_input_sizes[links[0][0]] == o:
            # The one-step errors of the history: its targets are the fed-back input's values.
            fed = links[0][0]
            first = int(sum(self._net.data_input_sizes[:fed]))
            y = np.full((q, t, o), np.nan)
            y[:, :history, :] = whole[:, d:d + history, first:first + o]
            targets = self.module_targets(y, q, t)
        mean, spread, lower, upper = _netjac.forecast(
            self._net, data, q, t, history, members, links[0][0], horizon, targets=targets,
            intervals=levels, interval_paths=interval_paths, interval_seed=interval_seed,
            threads=threads, memory_budget=memory_budget)

        def shaped(v: np.ndarray) -> np.ndarray:
            return self.module_outputs(v.reshape(o, q * horizon, order="F"), q, horizon, True)

        bounds = {level: (shaped(lo), shaped(hi)) for level, lo, hi in zip(levels, lower, upper)}
        return shaped(mean), shaped(spread), bounds

    def predict(self, params: ArrayLike, inputs: ArrayLike, *,
                feedback: Optional[Dict[str, str]] = None, threads: int = 0,
                memory_budget: int = DEFAULT_BUDGET, horizon: Optional[int] = None,
                future: Optional[ArrayLike] = None,
                return_std: bool = False, interval: Optional[Sequence[float]] = None,
                interval_paths: int = 1000, interval_seed: int = 1) -> Any:
        """The network outputs for inputs in the users' layout.

        Parameters
        ----------
        params : array_like, (num_params,) or (members, num_params)
            One network's parameters, or an ensemble's (one row per member, as
            ``train(..., ensemble=K)`` gives them): then the outputs are the members' mean.
        inputs
            As for :meth:`call_inputs`.
        feedback : dict, optional
            {input name: output layer name} closes the loop: the input receives the output's
            own values at each time step (its history steps are read as given, its later
            steps not at all).
        threads, memory_budget
            As for :func:`netjac.evaluate` (here the budget defaults to 256 MiB).
        horizon : int, optional
            Forecast this many time steps past the history in closed loop (needs `feedback`):
            `inputs` (samples, steps, input_rows) are the history, of which the last
            delay_states steps start the forecast; `future` (samples, horizon, input_rows)
            gives the inputs that are not fed back for the forecast steps (the fed-back rows
            are not read; None: every input is fed back). Returns (samples, horizon,
            output_rows), as the command's ``simulate --horizon``.
        return_std : bool, default False
            Also return the spread of the members' outputs about their mean (the standard
            deviation over the members, divisor K; zeros for one network), in the outputs'
            layout. It leaves out the noise: for the uncertainty of a forecast use `interval`.
        interval : sequence of float, optional
            With `horizon`: prediction intervals at these levels in percent, e.g. (80, 95),
            returned last as {level: (lower, upper)}, each (samples, horizon, output_rows), as
            the command's ``simulate --interval``: quantiles of `interval_paths` closed-loop
            paths driven by the history's resampled one-step errors, shared out over the
            members, drawn from `interval_seed` (docs/cli.md, Prediction intervals).

        Returns
        -------
        ndarray, (ndarray, ndarray) with `return_std`, and the intervals' dict after them
            (samples, output_rows) for static inputs, (samples, steps, output_rows) for time
            series.
        """
        members = self._members(params)
        if horizon is not None:
            mean, spread, bounds = self._forecast(members, inputs, int(horizon), feedback,
                                                  future, threads, memory_budget, interval,
                                                  interval_paths, interval_seed)
            parts: List[Any] = [mean, spread] if return_std else [mean]
            if interval is not None:
                parts.append(bounds)
            return tuple(parts) if len(parts) > 1 else mean
        if interval is not None:
            raise ValueError("interval: prediction intervals are those of a forecast; give "
                             "horizon")
        inputs15 = self.call_inputs(members[0], inputs)
        links = self._feedback(feedback)
        outputs = []
        for p in members:
            inputs15[0] = p
            y = _netjac.simulate(inputs15, threads=threads, memory_budget=memory_budget,
                                 feedback=links)
            assert isinstance(y, np.ndarray)  # without sums: the outputs alone
            outputs.append(y)
        # The members' mean and spread by the trainer's rule, which the command uses too.
        mean = outputs[0] if len(outputs) == 1 else _netjac.member_mean(outputs)
        q, t, series = inputs15[9], inputs15[10], np.ndim(inputs) == 3
        result = self.module_outputs(mean, q, t, series)
        if not return_std:
            return result
        return result, self.module_outputs(_netjac.member_spread(outputs, mean), q, t, series)


@dataclasses.dataclass
class TrainResult:
    """The outcome of :func:`train`: the kept parameters and the history of each set's MSE.

    Attributes
    ----------
    params : ndarray, (num_params,)
        The parameters of the kept epoch.
    stop : str
        Why training stopped: "goal", "epochs", "gradient", "mu", "validation",
        "regularization" or "interrupted" (the callback returned True).
    epochs : int
        Epochs run.
    best_epoch : int
        The epoch whose parameters were kept.
    history : dict of ndarray
        Per epoch (epoch 0 is the start): epoch, mu, train, validation, test, gradient,
        failed_steps (MSE NaN for an empty set); with Bayesian regularisation also alpha,
        beta and gamma.
    perfs, counts : tuple of 3 floats
        Training, validation and test sums and counts at the kept parameters.
    members : tuple of TrainResult
        An ensemble's (``ensemble=K`` > 1): each member's own result, in member order. Then
        `params` is (K, num_params), one row per member, `perfs` and `counts` are those of
        the members' mean output, and `stop`, `epochs`, `best_epoch` and `history` are
        member 0's. Empty for a single network.
    start_kept : bool
        The starting parameters were kept although epochs ran (best epoch 0: no epoch lowered
        the validation MSE), so the network learnt nothing; for an ensemble, in any member.
        :func:`train` then warns (RuntimeWarning).
    regularization : str
        The regularisation the training ran under: "none" or "bayes", also "bayes" where a
        validation set of fewer than `min_validation` values was too small to stop on
        (`fell_back` True).
    trained : bool
        False for an ensemble's member that a stop (the callback, Ctrl-C) ended before it
        started: it keeps its initial parameters, with no epochs and stop "interrupted"; for
        an ensemble, False when any member did not train (:func:`train` then warns). The
        members' mean includes such members, as their parameters are the result's.
    """
    params: np.ndarray
    stop: str           # "goal", "epochs", "gradient", "mu", "validation", "regularization"
                        # or "interrupted" (the callback returned True)
    epochs: int         # epochs run
    best_epoch: int     # the epoch whose parameters were kept
    history: dict       # arrays per epoch: epoch, mu, train, validation, test, gradient,
                        # failed_steps (MSE NaN for an empty set)
    perfs: tuple        # training, validation and test sums at the kept parameters
    counts: tuple
    members: tuple = ()  # an ensemble's members, each a TrainResult
    start_kept: bool = False  # the starting parameters kept: an untrained network
    regularization: str = "none"  # the regularisation in force
    fell_back: bool = False  # Bayes in force because the validation set was too small
    trained: bool = True  # False: stopped before it started (its initial parameters)

    @property
    def mse(self) -> Dict[str, float]:
        """MSE of each set at the kept parameters (NaN for an empty set)."""
        return {name: (p / c if c > 0 else float("nan"))
                for name, p, c in zip(("train", "validation", "test"), self.perfs,
                                      self.counts)}


def _progress_callback(total: int, callback: Optional[Callback]) -> Tuple[Any, Callback]:
    try:
        import tqdm
    except ImportError:
        raise ImportError("progress=True needs tqdm (Debian: python3-tqdm)") from None
    bar = tqdm.tqdm(total=total, unit="epoch")

    def on_epoch(record: Dict[str, Any]) -> Any:
        if record["epoch"] > 0:
            bar.update(1)
        bar.set_postfix(train="%.3e" % record["train"], mu="%.0e" % record["mu"])
        if callback is not None:
            return callback(record)
        return None
    return bar, on_epoch


def _result_of(r: Dict[str, Any]) -> TrainResult:
    """A TrainResult from the binding's dict of one training."""
    keys = ["epoch", "mu", "train", "validation", "test", "gradient", "failed_steps"]
    if r["history"] and "alpha" in r["history"][0]:
        keys += ["alpha", "beta", "gamma"]
    history = {key: np.array([h[key] for h in r["history"]]) for key in keys}
    return TrainResult(r["params"], r["stop"], r["epochs"], r["best_epoch"], history,
                       r["perfs"], r["counts"], (), r["start_kept"], r["regularization"],
                       r["fell_back"], r["trained"])


def _warn_start_kept(result: TrainResult) -> None:
    """Warns when a training kept its starting parameters (an untrained network)."""
    if not result.start_kept:
        return
    members = result.members or (result,)
    kept = sum(m.start_kept for m in members)
    who = "%d of %d members" % (kept, len(members)) if result.members else "the training"
    warnings.warn("%s kept the starting parameters (best epoch 0): no epoch lowered the "
                  "validation MSE, so the network is untrained; a larger validation set or "
                  "regularization=\"bayes\" trains it" % who, RuntimeWarning, stacklevel=3)


def train(network: Network, inputs: ArrayLike, targets: ArrayLike, *,
          params: Optional[ArrayLike] = None, seed: int = _DEFAULTS["init_seed"],
          split: Optional[Sequence[float]] = None, split_seed: int = _DEFAULTS["split_seed"],
          split_mode: Optional[str] = None, masks: Optional[Sequence[ArrayLike]] = None, callback: Optional[Callback] = None,
          progress: bool = False, threads: int = _DEFAULTS["threads"],
          symmetric: bool = _DEFAULTS["symmetric"],
          block_size: Optional[int] = None, ensemble: int = _DEFAULTS["ensemble"],
          **settings: Any) -> TrainResult:
    """Trains `network` by Levenberg-Marquardt, as the netjac command does.

    Parameters
    ----------
    network : Network
    inputs, targets : array_like
        In the users' layout.
    params : array_like, optional
        The start; by default the network's initial parameters for `seed`. An ensemble
        starts from (ensemble, num_params), one row per member.
    seed : int, default {init_seed}
    split : sequence of 3 floats, optional
        Fractions of the target columns for training, validation and test, shuffled by
        `split_seed`; by default the trainer's (0.7, 0.15, 0.15, or all training with
        regularization="bayes", which needs no validation set).
    split_seed : int, default {split_seed}
    split_mode : {"block", "interleaved", "random"}, optional
        How the known target columns are cut: "block" in time order (training first, then
        validation, then test), "interleaved" (the sets spread evenly over time) or "random"
        (shuffled by `split_seed`). By default "block" for a series (the data has time steps)
        and "random" for a static sample.
    masks : sequence of 3 array_like, optional
        The three sets as boolean arrays that broadcast to the targets (instead of `split`).
    callback : callable, optional
        ``callback(record)`` sees every epoch's record (a dict; with "bayes" also alpha, beta
        and gamma) and may return True to stop after that epoch (stop "interrupted", the best
        parameters kept). An exception in it stops training and is raised.
    progress : bool, default False
        Show a tqdm bar.
    threads, symmetric : int, bool
        As for :func:`netjac.evaluate`.
    block_size : int, optional
        Samples per block; by default the largest within 256 MiB.
    ensemble : int, default {ensemble}
        Train K networks on the same sets, member k from the initial parameters of seed
        ``seed + k`` (member 0 is the single training of `seed`); each member's result is,
        bit for bit, that single training's. Small networks train side by side, one per
        thread, larger ones one after another. :meth:`Network.predict` on the result's
        params gives the members' mean (and their spread with ``return_std=True``);
        callback records then carry "member".
    **settings
        The trainer's settings, with their defaults {defaults} (max_fail: early stopping on
        the validation MSE, the best parameters kept); regularization=None or "bayes"
        (Bayesian regularisation, with regularized: 1/0 per parameter, and bayes_groups:
        True for one alpha per group of weights, False for one alpha for all).

    Returns
    -------
    TrainResult

    Raises
    ------
    TypeError
        An unknown setting.
    KeyboardInterrupt
        Ctrl-C during training.
    """
    unknown = set(settings) - set(_SETTINGS)
    if unknown:
        raise TypeError("train() got unknown settings: %s" % ", ".join(sorted(unknown)))
    if network._net.has_error_weights:
        raise ValueError("train: the network weights its errors by error weights, which "
                         "training does not supply; remove them from the definition")
    data, q, t = network.module_inputs(inputs)
    y = network.module_targets(targets, q, t)
    if masks is None:
        fractions = None if split is None else [float(f) for f in split]
        m = _netjac.split_masks(y, network.output_rows, q, t, fractions,
                                _integer(split_seed, "split_seed"),
                                settings.get("regularization"), split_mode)
    else:
        if len(masks) != 3:
            raise ValueError("masks: expected three (training, validation, test), got %d"
                             % len(masks))
        m = network.module_masks(masks, q, t)
    k = _integer(ensemble, "ensemble")
    if k < 1:
        raise ValueError("ensemble: expected 1 or more members, got %d" % k)
    if params is None:
        seed = _integer(seed, "seed")
        starts = [network.initial_params(_netjac.member_seed(seed, j)) for j in range(k)]
    elif k == 1:
        starts = [network._checked_params(params)]
    else:
        p = np.asarray(params, dtype=float)
        if p.shape != (k, network.num_params):
            raise ValueError("params: an ensemble of %d starts from shape (%d, %d), got %s"
                             % (k, k, network.num_params, _shape_text(p.shape)))
        starts = list(p)
    bar = None
    if progress:
        bar, callback = _progress_callback(settings.get("epochs", _DEFAULTS["epochs"]) * k,
                                           callback)
    try:
        r = _netjac.train(network._net, data, y, m, q, t, np.concatenate(starts),
                          dict(settings), _integer(threads, "threads"), bool(symmetric),
                          0 if block_size is None else _integer(block_size, "block_size"),
                          callback, k)
    finally:
        if bar is not None:
            bar.close()
    members = [_result_of(member) for member in r["members"]]
    if k == 1:
        result = members[0]
    else:
        first = members[0]
        result = TrainResult(np.stack([member.params for member in members]), first.stop,
                             first.epochs, first.best_epoch, first.history, r["perfs"],
                             r["counts"], tuple(members),
                             any(member.start_kept for member in members),
                             first.regularization, any(m.fell_back for m in members),
                             all(member.trained for member in members))
        untrained = sum(not member.trained for member in members)
        if untrained:
            warnings.warn("%d of %d members were stopped before they started: they keep their "
                          "initial parameters, and the ensemble's mean includes them"
                          % (untrained, len(members)), RuntimeWarning, stacklevel=2)
    for text in r["warnings"]:
        warnings.warn(text, RuntimeWarning, stacklevel=2)
    _warn_start_kept(result)
    return result


if train.__doc__:
    for _key in ("ensemble", "init_seed", "split_seed"):
        train.__doc__ = train.__doc__.replace("{%s}" % _key, str(_DEFAULTS[_key]))
    del _key
    train.__doc__ = train.__doc__.replace("{defaults}", _defaults_text(
        ["epochs", "goal", "min_gradient", "mu", "mu_decrease", "mu_increase", "mu_max",
         "max_fail", "bayes_tolerance", "bayes_groups"]))

__all__ = ["Network", "Evaluation", "TrainResult", "train", "with_default_steps", "NetjacError"]
