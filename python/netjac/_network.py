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
import json
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _netjac
from ._errors import NetjacError
from ._forecast import _feedback, _forecast
from ._layout import (DEFAULT_BUDGET, ArrayLike, Definition, _counted, _data_layout,
                      _definition_text, _integer, _module_masks, _shape_text, _steps_first)
from ._train import TrainResult, train

Evaluation = collections.namedtuple("Evaluation", "je jj perfs counts")
Evaluation.__doc__ = """What one call returns: je (numParams,), jj (numParams, numParams),
perfs and counts (numMasks,), views of the module's own outputs."""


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
        return "<netjac.Network: %s, %s, %s>" % (
            _counted(self.input_rows, "input row"), _counted(self.output_rows, "output row"),
            _counted(self.num_params, "parameter"))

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
        o = self.output_rows
        y = _steps_first(y, num_samples, num_time_steps, o, self.delay_states, "targets",
                         y.dtype.kind)
        return np.asfortranarray(y.transpose(2, 0, 1), dtype=float).reshape(
            o, num_samples * num_time_steps, order="F")

    def module_masks(self, masks: Sequence[ArrayLike], num_samples: int,
                     num_time_steps: int) -> np.ndarray:
        """Masks in the users' layout (booleans, or numbers with 0 and NaN outside), each
        broadcast to the targets: (samples,), (samples, steps) for time series, or the
        targets' own shape. Returned as the module's masks: 1 inside the set, NaN outside,
        stacked one after another."""
        return _module_masks(masks, num_samples, num_time_steps, self.output_rows,
                             self.delay_states)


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


    def predict(self, params: ArrayLike, inputs: ArrayLike, *,
                feedback: Optional[Dict[str, str]] = None, threads: int = 0,
                memory_budget: int = DEFAULT_BUDGET, horizon: Optional[int] = None,
                future: Optional[ArrayLike] = None,
                return_std: bool = False, interval: Optional[Sequence[float]] = None,
                interval_paths: int = 1000, interval_seed: int = 1,
                difference: Optional[int] = None) -> Any:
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
        difference : int, optional
            With `horizon`, for a network trained on its targets' changes over this lag,
            y(t) - y(t - lag) (the fed-back input holding the past changes): `inputs` are the
            history in levels, whose fed-back rows are differenced here (the history loses
            its first `lag` steps), and the forecast, its spread and each interval path are
            summed back onto the history's last levels, as the command's forecast of a file
            trained with ``--difference`` (docs/cli.md).

        Returns
        -------
        ndarray, (ndarray, ndarray) with `return_std`, and the intervals' dict after them
            (samples, output_rows) for static inputs, (samples, steps, output_rows) for time
            series.
        """
        members = self._members(params)
        if horizon is not None:
            mean, spread, bounds = _forecast(self, members, inputs, int(horizon), feedback,
                                                  future, threads, memory_budget, interval,
                                                  interval_paths, interval_seed, difference)
            parts: List[Any] = [mean, spread] if return_std else [mean]
            if interval is not None:
                parts.append(bounds)
            return tuple(parts) if len(parts) > 1 else mean
        if interval is not None:
            raise ValueError("interval: prediction intervals are those of a forecast; give "
                             "horizon")
        if difference:
            raise ValueError("difference: a network of changes is summed back in a forecast; "
                             "give horizon")
        inputs15 = self.call_inputs(members[0], inputs)
        links = _feedback(self, feedback)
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


__all__ = ["Network", "Evaluation", "TrainResult", "train", "with_default_steps", "NetjacError"]
