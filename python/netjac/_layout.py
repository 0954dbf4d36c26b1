"""The data layouts and argument helpers of the Python package: definitions as text, integer
arguments, shapes as text, and the users' layouts turned into the module's column-major one."""
from __future__ import annotations

import json
import operator
import os
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

import numpy as np

from . import _netjac

# A definition: a dict, a JSON text or the path of a JSON file.
Definition = Union[Dict[str, Any], str, "os.PathLike[str]"]
# What NumPy reads as an array.
ArrayLike = Any
# A training callback: sees each epoch's record, True stops after it.
Callback = Callable[[Dict[str, Any]], Any]

# The memory budget of the evaluations that choose their own block size (bytes).
DEFAULT_BUDGET = 256 << 20

_SETTINGS = ("epochs", "goal", "min_gradient", "mu", "mu_decrease", "mu_increase", "mu_max",
             "max_fail", "min_validation", "regularization", "alpha", "regularized",
             "bayes_tolerance", "bayes_groups", "regularize_biases")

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


def _counted(n: int, singular: str, plural: Optional[str] = None) -> str:
    """A count and its noun for a message: "1 sample", "3 samples" (the module's counted())."""
    return "%d %s" % (n, singular if n == 1 else plural or singular + "s")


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


def _steps_first(y: np.ndarray, q: int, t: int, o: int, d: int, what: str,
                 kind: str) -> np.ndarray:
    """(samples, steps, outputRows) from the layouts targets may take."""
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
        raise ValueError("%s: expected shape %s for %s of %s, got %s"
                         % (what, expected, _counted(q, "sample"), _counted(t, "step"),
                            _shape_text(shape)))
    if y.shape[1] == d + t and d > 0:
        y = y[:, d:, :]
    return y


def _module_masks(masks: Sequence[Any], num_samples: int, num_time_steps: int, o: int,
                  d: int) -> np.ndarray:
    """Masks in the users' layout (booleans, or numbers with 0 and NaN outside), each
    broadcast to the targets: (samples,), (samples, steps) for time series, or the
    targets' own shape. Returned as the module's masks: 1 inside the set, NaN outside,
    stacked one after another."""
    q, t = num_samples, num_time_steps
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
            raise ValueError("masks[%d]: shape %s does not fit the targets (%s, %s, %s)"
                             % (k, _shape_text(shape), _counted(q, "sample"),
                                _counted(t, "step"), _counted(o, "row"))) from None
        if m.shape[1] == d + t and d > 0:
            m = m[:, d:, :]
        inside = (m != 0) & ~np.isnan(m) if m.dtype.kind == "f" else m != 0
        inside = np.asfortranarray(inside.transpose(2, 0, 1)).reshape(o, q * t, order="F")
        stacked.append(np.where(inside, 1.0, np.nan).ravel(order="F"))
    return np.concatenate(stacked) if stacked else np.zeros(0)
