"""Training a network by Levenberg-Marquardt, as the netjac command does, and its result."""
from __future__ import annotations

import dataclasses
import warnings
from typing import TYPE_CHECKING, Any, Dict, Optional, Sequence, Tuple

import numpy as np

from . import _netjac
from ._layout import (_DEFAULTS, _SETTINGS, ArrayLike, Callback, _defaults_text, _integer,
                      _shape_text)

if TYPE_CHECKING:
    from ._network import Network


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
        beta, gamma and log_evidence.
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
    log_evidence : float or ndarray, (K,)
        Under Bayesian regularisation (also where it was fallen back to), the log evidence
        ln p(D | alpha, beta, network) of the kept parameters in the Gaussian approximation
        (docs/training.md, "Log evidence"), in the units the network trains in: larger is a
        better supported network for the same data, so it compares hidden sizes and
        members. NaN without Bayes, before the first epoch and where the Hessian is not
        positive definite. An ensemble's is one value per member (its members' own).
    weights_pruned : bool
        Under Bayesian regularisation, every weight was pruned (gamma within 0.5 of the count
        of parameters left out of the regularisation): the network is untrained, the fit that
        of its biases alone; for an ensemble, in any member. :func:`train` then warns
        (RuntimeWarning).
    restarted : bool
        The first training pruned every weight and a second one, from the same start with its
        first steps unregularised, did not: the result is the second's (docs/training.md);
        for an ensemble, in any member.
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
    log_evidence: Any = float("nan")  # Bayes: ln p(D | alpha, beta); per member for an ensemble
    weights_pruned: bool = False  # Bayes: every weight pruned, an untrained network
    restarted: bool = False  # Bayes: trained again after a first training pruned every weight

    @property
    def mse(self) -> Dict[str, float]:
        """MSE of each set at the kept parameters (NaN for an empty set)."""
        return {name: (p / c if c > 0 else float("nan"))
                for name, p, c in zip(("train", "validation", "test"), self.perfs,
                                      self.counts)}


# Defined here, pickled (and shown) as netjac._network's, where the package has always kept it.
TrainResult.__module__ = "netjac._network"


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
        keys += ["alpha", "beta", "gamma", "log_evidence"]
    history = {key: np.array([h[key] for h in r["history"]]) for key in keys}
    return TrainResult(r["params"], r["stop"], r["epochs"], r["best_epoch"], history,
                       r["perfs"], r["counts"], (), r["start_kept"], r["regularization"],
                       r["fell_back"], r["trained"], r["log_evidence"], r["weights_pruned"],
                       r["restarted"])


def _who(result: TrainResult, flag: str) -> str:
    """Who a warning of `flag` names: "2 of 5 members" of an ensemble, else "the training"."""
    if not result.members:
        return "the training"
    return "%d of %d members" % (sum(getattr(m, flag) for m in result.members),
                                 len(result.members))


def _warn_start_kept(result: TrainResult) -> None:
    """Warns when a training kept its starting parameters (an untrained network)."""
    if not result.start_kept:
        return
    who = _who(result, "start_kept")
    warnings.warn("%s kept the starting parameters (best epoch 0): no epoch lowered the "
                  "validation MSE, so the network is untrained; a larger validation set or "
                  "regularization=\"bayes\" trains it" % who, RuntimeWarning, stacklevel=3)


def _warn_weights_pruned(result: TrainResult) -> None:
    """Warns when Bayesian regularisation pruned every weight (an untrained network)."""
    if not result.weights_pruned:
        return
    who = _who(result, "weights_pruned")
    warnings.warn("%s pruned every weight, also when trained again with the first steps "
                  "unregularised: the network is untrained, the fit that of its biases alone; "
                  "regularizing the biases too or another seed may train it, unless the data "
                  "hold nothing to learn" % who, RuntimeWarning, stacklevel=3)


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
        ``callback(record)`` sees every epoch's record (a dict; with "bayes" also alpha, beta,
        gamma and log_evidence) and may return True to stop after that epoch (stop "interrupted", the best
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
                             all(member.trained for member in members),
                             np.array([member.log_evidence for member in members]),
                             any(m.weights_pruned for m in members),
                             any(m.restarted for m in members))
        untrained = sum(not member.trained for member in members)
        if untrained:
            warnings.warn("%d of %d members %s stopped before they started: they keep their "
                          "initial parameters, and the ensemble's mean includes them"
                          % (untrained, len(members), "was" if untrained == 1 else "were"),
                          RuntimeWarning, stacklevel=2)
    for text in r["warnings"]:
        warnings.warn(text, RuntimeWarning, stacklevel=2)
    _warn_start_kept(result)
    _warn_weights_pruned(result)
    return result


if train.__doc__:
    for _key in ("ensemble", "init_seed", "split_seed"):
        train.__doc__ = train.__doc__.replace("{%s}" % _key, str(_DEFAULTS[_key]))
    del _key
    train.__doc__ = train.__doc__.replace("{defaults}", _defaults_text(
        ["epochs", "goal", "min_gradient", "mu", "mu_decrease", "mu_increase", "mu_max",
         "max_fail", "bayes_tolerance", "bayes_groups"]))
