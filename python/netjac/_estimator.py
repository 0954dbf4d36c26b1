"""The parts of netjac.sklearn's estimator that need nothing of it but their arguments: the
parameter constraints, the transfer kinds by name, the network definition it builds, the
held-out samples, the dense copy of a sparse X, the cost warning's words, the validation
scores and MLPRegressor's view of the layers."""
from __future__ import annotations

import numbers
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from scipy import sparse
from sklearn.utils._param_validation import (Interval, InvalidParameterError, Options,
                                            StrOptions)

from . import _netjac
from ._network import Network, with_default_steps

# scikit-learn's activation names and the transfer kinds they are.
ACTIVATIONS = {"identity": "Linear", "logistic": "Logistic", "tanh": "HyperbolicTangent",
               "relu": "RectifiedLinear"}

# Every transfer kind's name, in the module's code order.
TRANSFER_KINDS = tuple(_netjac.transfer_kinds())


def _available_memory() -> Optional[int]:
    """The bytes of memory available to a new allocation (Linux's MemAvailable), or None."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def fit_cost(num_params: int, error_rows: int, members: int) -> Tuple[int, float]:
    """What a Levenberg-Marquardt fit costs: the bytes of one network's training memory, three
    num_params x num_params matrices (the evaluation's jj, the one it recycles and the solve's
    factor; members large enough for this to matter train one after another), and the
    floating-point operations of one epoch of `members` networks, each forming jj from
    `error_rows` error terms (error_rows * num_params^2) and solving once (num_params^3 / 3)."""
    p = float(num_params)
    return 3 * 8 * num_params * num_params, members * (error_rows * p * p + p * p * p / 3)


def _bytes_text(count: float) -> str:
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= size:
            return "%.1f %s" % (count / size, unit)
    return "%d bytes" % count


def _invalid(name: str, expected: str, value: Any) -> InvalidParameterError:
    """A refused parameter, in the words scikit-learn's own checks use."""
    return InvalidParameterError("The %r parameter of NetjacRegressor must be %s. Got %r "
                                 "instead." % (name, expected, value))


def _transfer_kind(activation: Any, name: str) -> str:
    """A transfer kind from scikit-learn's activation name or netjac's own kind name."""
    if isinstance(activation, str):
        kind = ACTIVATIONS.get(activation, activation)
        if kind in TRANSFER_KINDS:
            return kind
    raise _invalid(name, "one of %s, or a netjac transfer kind (%s)%s"
                   % (", ".join(repr(a) for a in ACTIVATIONS), ", ".join(TRANSFER_KINDS),
                      ", one for all hidden layers or a sequence of one per layer"
                      if name == "activation" else ""), activation)


def _affine(steps: Sequence[Dict[str, Any]], rows: int) -> Optional[Tuple[np.ndarray,
                                                                          np.ndarray]]:
    """A chain of processing steps as one affine map per row, v -> gain * v + shift, or None
    when a step is not affine."""
    gain, shift = np.ones(rows), np.zeros(rows)
    for step in steps:
        if step.get("kind") not in ("AffineRescaleA", "AffineRescaleB"):
            return None
        g = np.asarray(step["gains"], dtype=float)
        o = np.asarray(step["offsets"], dtype=float)
        t = float(step.get("targetOffset", 0.0))
        gain, shift = gain * g, (shift - o) * g + t
    return gain, shift


# The estimator's parameters and what each may be, as scikit-learn checks them.
PARAMETER_CONSTRAINTS: Dict[str, List[Any]] = {
    "hidden_layer_sizes": ["array-like", Interval(numbers.Integral, 1, None, closed="left"),
                           StrOptions({"auto"})],
    "activation": [str, "array-like"],
    "output_transfer": [str],
    "delays": ["array-like"],
    "scale_inputs": ["boolean"],
    "scale_targets": ["boolean"],
    "max_iter": [Interval(numbers.Integral, 1, None, closed="left")],
    "early_stopping": ["boolean"],
    "validation_fraction": [Interval(numbers.Real, 0, 1, closed="left")],
    "n_iter_no_change": [Interval(numbers.Integral, 1, None, closed="left"),
                         Options(numbers.Real, {np.inf})],
    "goal": [Interval(numbers.Real, 0, None, closed="left")],
    "min_gradient": [Interval(numbers.Real, 0, None, closed="left")],
    "mu": [Interval(numbers.Real, 0, np.inf, closed="neither")],
    "mu_decrease": [Interval(numbers.Real, 0, 1, closed="neither")],
    "mu_increase": [Interval(numbers.Real, 1, np.inf, closed="neither")],
    "mu_max": [Interval(numbers.Real, 0, np.inf, closed="neither")],
    "regularization": [StrOptions({"none", "bayes"}), None],
    "alpha": [Interval(numbers.Real, 0, None, closed="left")],
    "verbose": ["verbose"],
    "warm_start": ["boolean"],
    "threads": [Interval(numbers.Integral, -1, None, closed="left")],
    "ensemble": [Interval(numbers.Integral, 1, None, closed="left")],
    "random_state": ["random_state"],
}


def _network_definition(X: np.ndarray, n_outputs: int, sizes: List[int], kinds: List[str],
                        output_kind: str, delays: List[int], scale_inputs: bool,
                        scale_targets: bool) -> Dict[str, Any]:
    """The estimator's network: input x, the hidden layers `sizes` of transfers `kinds`, a
    layer "out" of `output_kind`, with the command's default steps unless unscaled."""
    low, high = _netjac.input_ranges(X.min(axis=0), X.max(axis=0))  # the trainer's rule
    names = ["hidden%d" % (k + 1) for k in range(len(sizes))] + ["out"]
    layers = [{"name": n, "size": s, "transfer": t}
              for n, s, t in zip(names, sizes, kinds)]
    layers.append({"name": "out", "size": n_outputs, "transfer": output_kind})
    weights = [{"from": "x", "to": names[0], "delays": delays}]
    weights += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    # The default steps are the command's (with_default_steps); "steps": [] keeps raw units.
    output: Dict[str, Any] = {"layer": "out"}
    if not scale_targets:
        output["steps"] = []
    inputs: Dict[str, Any] = {"name": "x", "size": X.shape[1],
                              "range": [[float(a), float(b)] for a, b in zip(low, high)]}
    if not scale_inputs:
        inputs["steps"] = []
    return with_default_steps({"inputs": [inputs], "layers": layers, "weights": weights,
                               "outputs": [output]})


def _dense(X: Any, share: float) -> np.ndarray:
    """X as a dense float64 array; a sparse X densified when its copy takes at most `share`
    of the memory available."""
    if not sparse.issparse(X):
        return X
    dense_bytes = 8 * X.shape[0] * X.shape[1]
    available = _available_memory()
    if available is not None and dense_bytes > share * available:
        raise ValueError("X: a sparse matrix of %d x %d takes %s dense, more than a quarter "
                         "of the %s of memory available; the network reads dense data"
                         % (X.shape[0], X.shape[1], _bytes_text(dense_bytes),
                            _bytes_text(available)))
    return np.asarray(X.toarray(), dtype=np.float64)


def _held_out(network: Network, targets: np.ndarray, seed: int, held_out: float,
              early_stopping: bool, regularization: Optional[str]) -> np.ndarray:
    """The samples held out for early stopping (booleans), by the trainer's seeded split of
    the share `held_out`."""
    count = len(targets)
    none = np.zeros(count, bool)
    # Bayesian regularisation stops by its own estimate: a held-out set would only be lost.
    if (not early_stopping or regularization == "bayes" or held_out == 0.0
            or count * (1 - held_out) < 1):
        return none
    y = network.module_targets(targets, count, 1)
    masks = _netjac.split_masks(y, network.output_rows, count, 1,
                                [1.0 - held_out, held_out, 0.0], seed)
    validation = masks[y.size:2 * y.size].reshape(network.output_rows, count, order="F")
    return ~np.isnan(validation).all(axis=0)


def _layers(net: Network, params: np.ndarray, repeats: int, n_features: int,
            n_outputs: int) -> Tuple[List[np.ndarray], List[np.ndarray]]:
    """coefs_ and intercepts_: each layer's weights (fan_in, fan_out) and biases with the
    input and output scaling folded in; an ensemble's with a leading member axis. `repeats`
    is the number of delays, the copies of the inputs the first layer sees."""
    definition = net.explicit_definition()
    inputs = _affine(definition["inputs"][0].get("steps", []), n_features)
    outputs = _affine(definition["outputs"][0].get("steps", []), n_outputs)
    linear_out = definition["layers"][-1].get("transfer", "Linear") == "Linear"
    scaled_out = outputs is not None and not (np.all(outputs[0] == 1.0)
                                              and np.all(outputs[1] == 0.0))
    if inputs is None or outputs is None or (scaled_out and not linear_out):
        raise AttributeError("coefs_ and intercepts_: the network's scaling cannot be "
                             "folded into its weights (a step that is not affine, or target "
                             "scaling under a non-linear output_transfer); read network_ "
                             "and params_")
    names = net.layer_names
    blocks = net.param_blocks
    weights = [next(b for b in blocks if b["layer"] == name and b["role"] != "bias")
               for name in names]
    biases = [next(b for b in blocks if b["layer"] == name and b["role"] == "bias")
              for name in names]
    gain, shift = np.tile(inputs[0], repeats), np.tile(inputs[1], repeats)
    coefs: List[List[np.ndarray]] = [[] for _ in names]
    intercepts: List[List[np.ndarray]] = [[] for _ in names]
    for p in np.reshape(params, (-1, net.num_params)):
        for i, (w, b) in enumerate(zip(weights, biases)):
            W = p[w["offset"]:w["offset"] + w["count"]].reshape(w["shape"], order="F")
            c = p[b["offset"]:b["offset"] + b["count"]].copy()
            if i == 0:  # v' = gain * v + shift
                c = c + W @ shift
                W = W * gain[None, :]
            if i == len(names) - 1:  # y = (z - shift) / gain
                W = W / outputs[0][:, None]
                c = (c - outputs[1]) / outputs[0]
            coefs[i].append(np.ascontiguousarray(W.T))
            intercepts[i].append(c)
    single = np.ndim(params) == 1
    return ([c[0] if single else np.stack(c) for c in coefs],
            [c[0] if single else np.stack(c) for c in intercepts])


def _cost_text(p: int, training_rows: int, members: int, memory: int, operations: float,
               available: Optional[int]) -> str:
    """What FitCostWarning says of a fit of `p` parameters."""
    return ("NetjacRegressor: %d parameters on %d training samples: each network's jj is "
            "%d x %d, with its solve about %s of memory%s, and an epoch of %s about %.1e "
            "floating-point operations (an epoch grows with the square of the parameters, its "
            "solve with the cube); fewer hidden neurons (hidden_layer_sizes) or members "
            "(ensemble) make it cheaper"
            % (p, training_rows, p, p, _bytes_text(memory),
               " (%s available)" % _bytes_text(available) if available is not None else "",
               "%d members" % members if members > 1 else "the network", operations))


def _validation_scores(Y: np.ndarray, mse: np.ndarray) -> List[float]:
    """Each epoch's validation R^2 from its MSE on the held-out targets Y."""
    spread = float(np.mean(Y.var(axis=0)))
    if spread > 0:
        scores = 1.0 - mse / spread
    else:  # r2_score's rule for constant targets
        scores = np.where(mse == 0.0, 1.0, 0.0)
    return [float(v) for v in scores]


def _ridge(Z: np.ndarray, Y: np.ndarray, alphas: Any,
           column_scales: np.ndarray) -> Tuple[float, np.ndarray, np.ndarray]:
    """Ridge regression of each column j of Y on Z with an unpenalised intercept, the weight
    decay of column j alpha * column_scales[j], alpha the one of `alphas` with the least
    leave-one-out squared error (summed over Y's columns): (alpha, W of (columns, outputs),
    b of (outputs,)), so that Z @ W + b predicts Y. Column j minimises its squared errors
    plus alpha * column_scales[j] * |W_j|^2. Rows with an unknown target are left out. The
    leave-one-out residuals are the closed form r_i / (1 - H_ii), H = 11'/n + U diag(s^2 /
    (s^2 + alpha_j)) U' from the singular values of the centred Z."""
    known = ~np.isnan(Y).any(axis=1)
    Z, Y = Z[known], Y[known]
    n = len(Y)
    if n == 0:
        return float(alphas[-1]), np.zeros((Z.shape[1], Y.shape[1])), np.zeros(Y.shape[1])
    z_mean, y_mean = Z.mean(axis=0), Y.mean(axis=0)
    U, s, Vt = np.linalg.svd(Z - z_mean, full_matrices=False)
    UY = U.T @ (Y - y_mean)
    squares = (s * s)[:, None]
    best = (np.inf, float(alphas[-1]))
    for a in alphas:
        d = squares / (squares + a * column_scales[None, :])  # (components, outputs)
        leverage = 1.0 / n + (U * U) @ d                        # (samples, outputs)
        if n < 3 or np.any(leverage > 1.0 - 1e-12):
            continue  # a sample the fit passes through: no leave-one-out error
        loo = (Y - y_mean - U @ (d * UY)) / (1.0 - leverage)
        error = float(np.sum(loo * loo))
        if error < best[0]:
            best = (error, float(a))
    alpha = best[1]
    W = Vt.T @ (s[:, None] / (squares + alpha * column_scales[None, :]) * UY)
    return alpha, W, y_mean - z_mean @ W


def _linear_design(inputs: np.ndarray, delays: Sequence[int], gain: np.ndarray,
                   shift: np.ndarray) -> np.ndarray:
    """What a linear network's single weight reads, one row per sample: the inputs after
    their affine steps (v -> gain * v + shift), and with delays the window's rows at each
    delay in turn (`inputs` of (samples, history + 1, features), its last row the present)."""
    if inputs.ndim == 2:
        return inputs * gain + shift
    history = inputs.shape[1] - 1
    return np.hstack([inputs[:, history - d, :] * gain + shift for d in delays])


def _scaled_error(Y: np.ndarray, predicted: np.ndarray, variance: np.ndarray) -> float:
    """The mean squared error of each target column over its known values, divided by
    `variance`, averaged over the columns that have known values."""
    known = ~np.isnan(Y)
    squares = np.where(known, Y - predicted, 0.0) ** 2
    counts = known.sum(axis=0)
    has = counts > 0
    if not has.any():
        return float("nan")
    columns = squares.sum(axis=0)[has] / counts[has]
    return float(np.mean(columns / np.where(variance[has] > 0, variance[has], 1.0)))
