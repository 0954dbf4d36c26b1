"""A scikit-learn regressor: a layered network trained by Levenberg-Marquardt through netjac.

    from netjac.sklearn import NetjacRegressor
    model = NetjacRegressor(hidden_layer_sizes=10, activation="tanh").fit(X, y)
    y_hat = model.predict(X_new)

The parameters it shares with scikit-learn's MLPRegressor take the same names and forms
(hidden_layer_sizes, activation, max_iter, verbose, warm_start, early_stopping,
validation_fraction, n_iter_no_change, random_state), as do the fitted attributes n_iter_,
loss_curve_ and best_validation_score_. The training settings' defaults are the trainer's own.

With ``delays`` other than (0,), the rows of X are consecutive time steps of one series and the
network sees each input row at those delays (rows before the first count as zeros).
"""
from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Union

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.metrics import r2_score
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted

from . import _netjac
from ._network import Network, train, with_default_steps

# The trainer's defaults, by keyword: the one home of every default.
_DEFAULTS = _netjac.default_settings()

# The estimator's ensemble size, unlike the trainer's 1: on held-out data (docs/accuracy.md)
# five members early-stopped on one split beat a single network on every set measured and
# matched a cross-validated scikit-learn network on four of seven, at about twice the fit time
# of one network, as the members train side by side; ten members gained nothing more.
ENSEMBLE = 5

# scikit-learn's activation names and the transfer kinds they are.
ACTIVATIONS = {"identity": "Linear", "logistic": "Logistic", "tanh": "HyperbolicTangent",
               "relu": "RectifiedLinear"}


def _transfer_kind(activation: str) -> str:
    """A transfer kind from scikit-learn's activation name or netjac's own kind name."""
    return ACTIVATIONS.get(activation, activation)


class NetjacRegressor(RegressorMixin, BaseEstimator):
    """A feed-forward network (one input, hidden layers, a linear output layer), trained by
    Levenberg-Marquardt with the netjac command's rules.

    Parameters
    ----------
    hidden_layer_sizes : int or sequence of int, default (10,)
        Neurons of each hidden layer (an int is one layer); () fits a linear model.
    activation : str or sequence of str, default "tanh"
        Transfer kind of the hidden layers, one for all or one per layer: "identity",
        "logistic", "tanh", "relu", or a netjac kind name ("HyperbolicTangent", "Gaussian",
        ...).
    output_transfer : str, default "Linear"
    delays : sequence of int, default (0,)
        Input delays (time series; see the module docstring).
    scale_inputs : bool, default True
        Map each feature to [-1, 1] inside the network (a fitted input step, applied again by
        predict).
    scale_targets : bool, default True
        Map each target column to [-1, 1] inside the network (a fitted output step).
    max_iter : int, default 100
        The epoch limit.
    early_stopping : bool, default True
        Hold out `validation_fraction` of the samples and stop when their MSE has not improved
        for `n_iter_no_change` epochs; the parameters of the best epoch are kept. Not under
        `regularization="bayes"`, which trains on every sample and needs no validation set.
        When the held-out samples would hold fewer known targets than the trainer's
        ``min_validation`` (20), too few to stop on, every sample trains under Bayesian
        regularisation instead (``regularization_`` says "bayes").
    validation_fraction : float, default 0.15
        Share of the samples held out (none when it would be empty).
    n_iter_no_change : int, default 6
        Epochs without a better validation MSE before training stops.
    goal, min_gradient, mu, mu_decrease, mu_increase, mu_max : float
        Levenberg-Marquardt settings, as netjac.train (the trainer's defaults).
    regularization : {None, "none", "bayes"}, default None
        "bayes": Bayesian regularisation.
    verbose : bool or int, default False
        Print one line per epoch.
    warm_start : bool, default False
        Refit from the parameters of the previous fit (same features and outputs), keeping
        its network.
    threads : int, default 0
        Threads of each evaluation: 0 chosen from the work, -1 every core.
    ensemble : int, default 5
        Networks trained side by side from consecutive seeds on the same split (netjac.train's
        ``ensemble``); predict gives their mean, and their spread with ``return_std=True``.
        1 fits a single network.
    random_state : int, RandomState or None, default None
        Seeds the initial parameters and the validation split.

    Attributes
    ----------
    network_ : netjac.Network
    params_ : ndarray
        The kept parameters: (num_params,), or (ensemble, num_params) for an ensemble.
    result_ : netjac.TrainResult
    n_iter_ : int
        Epochs run.
    loss_curve_ : ndarray, (n_iter_,)
        Training MSE after each epoch.
    best_validation_score_ : float or None
        R^2 on the held-out samples at the kept parameters (None without early stopping).
    regularization_ : str
        The regularisation the fit ran under: "none" or "bayes" (see `early_stopping`).
    n_features_in_, n_outputs_ : int
    """

    def __init__(self, hidden_layer_sizes: Union[int, Sequence[int]] = (10,),
                 activation: Union[str, Sequence[str]] = "tanh", output_transfer: str = "Linear",
                 delays: Sequence[int] = (0,), scale_inputs: bool = True,
                 scale_targets: bool = True,
                 max_iter: int = _DEFAULTS["epochs"], early_stopping: bool = True,
                 validation_fraction: float = _DEFAULTS["split"][1],
                 n_iter_no_change: int = _DEFAULTS["max_fail"], goal: float = _DEFAULTS["goal"],
                 min_gradient: float = _DEFAULTS["min_gradient"], mu: float = _DEFAULTS["mu"],
                 mu_decrease: float = _DEFAULTS["mu_decrease"],
                 mu_increase: float = _DEFAULTS["mu_increase"],
                 mu_max: float = _DEFAULTS["mu_max"], regularization: Optional[str] = None,
                 verbose: Union[bool, int] = False, warm_start: bool = False,
                 threads: int = _DEFAULTS["threads"],
                 ensemble: int = ENSEMBLE,
                 random_state: Any = None) -> None:
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.output_transfer = output_transfer
        self.delays = delays
        self.scale_inputs = scale_inputs
        self.scale_targets = scale_targets
        self.max_iter = max_iter
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.goal = goal
        self.min_gradient = min_gradient
        self.mu = mu
        self.mu_decrease = mu_decrease
        self.mu_increase = mu_increase
        self.mu_max = mu_max
        self.regularization = regularization
        self.verbose = verbose
        self.warm_start = warm_start
        self.threads = threads
        self.ensemble = ensemble
        self.random_state = random_state

    def _more_tags(self) -> Dict[str, Any]:
        return {"multioutput": True}

    def _layer_sizes(self) -> List[int]:
        sizes = self.hidden_layer_sizes
        if isinstance(sizes, (int, np.integer)):
            sizes = [sizes]
        try:
            sizes = [int(s) for s in sizes]
        except (TypeError, ValueError):
            raise ValueError("hidden_layer_sizes: expected an int or a sequence of ints, got %r"
                             % (self.hidden_layer_sizes,)) from None
        if any(s < 1 for s in sizes):
            raise ValueError("hidden_layer_sizes: every layer needs at least one neuron, got %r"
                             % (self.hidden_layer_sizes,))
        return sizes

    def _definition(self, X: np.ndarray, n_outputs: int) -> Dict[str, Any]:
        sizes = self._layer_sizes()
        given = self.activation
        kinds = [given] * len(sizes) if isinstance(given, str) else list(given)
        if len(kinds) != len(sizes):
            raise ValueError("activation: one kind for all hidden layers or one per layer, got "
                             "%d for %d layers" % (len(kinds), len(sizes)))
        kinds = [_transfer_kind(k) for k in kinds]
        low, high = X.min(axis=0), X.max(axis=0)
        flat = high <= low
        low, high = np.where(flat, low - 1, low), np.where(flat, high + 1, high)
        names = ["hidden%d" % (k + 1) for k in range(len(sizes))] + ["out"]
        layers = [{"name": n, "size": s, "transfer": t}
                  for n, s, t in zip(names, sizes, kinds)]
        layers.append({"name": "out", "size": n_outputs, "transfer": self.output_transfer})
        weights = [{"from": "x", "to": names[0], "delays": [int(d) for d in self.delays]}]
        weights += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
        # The default steps are the command's (with_default_steps); "steps": [] keeps raw units.
        output: Dict[str, Any] = {"layer": "out"}
        if not self.scale_targets:
            output["steps"] = []
        inputs: Dict[str, Any] = {"name": "x", "size": X.shape[1],
                                  "range": [[float(a), float(b)] for a, b in zip(low, high)]}
        if not self.scale_inputs:
            inputs["steps"] = []
        return with_default_steps({"inputs": [inputs], "layers": layers, "weights": weights,
                                   "outputs": [output]})

    def _windows(self, X: np.ndarray) -> np.ndarray:
        """X as the network's inputs: (samples, features), or with delays one window of
        delayStates + 1 rows per sample, zeros before the first row."""
        history = max(int(d) for d in self.delays)
        if history == 0:
            return X
        padded = np.vstack([np.zeros((history, X.shape[1])), X])
        steps = np.arange(history + 1)[None, :] + np.arange(X.shape[0])[:, None]
        return padded[steps]

    def _held_out(self, network: Network, targets: np.ndarray, seed: int) -> np.ndarray:
        """The samples held out for early stopping (booleans), by the trainer's seeded split."""
        count = len(targets)
        held_out = float(self.validation_fraction)
        if not 0.0 <= held_out < 1.0:
            raise ValueError("validation_fraction must lie in [0, 1), got %r" % held_out)
        # Bayesian regularisation stops by its own estimate: a held-out set would only be lost.
        bayes = self.regularization == "bayes"
        if (not self.early_stopping or bayes or count * held_out < 1
                or count * (1 - held_out) < 1):
            return np.zeros(count, bool)
        y = network.module_targets(targets, count, 1)
        masks = _netjac.split_masks(y, network.output_rows, count, 1,
                                    [1.0 - held_out, held_out, 0.0], seed)
        validation = masks[y.size:2 * y.size].reshape(network.output_rows, count, order="F")
        return ~np.isnan(validation).all(axis=0)

    def _report(self, record: Dict[str, Any]) -> None:
        print("Epoch %d/%d, training MSE = %.6g, validation MSE = %.6g, mu = %.3g"
              % (record["epoch"], self.max_iter, record["train"], record["validation"],
                 record["mu"]))

    def fit(self, X: Any, y: Any) -> "NetjacRegressor":
        """Builds the network for X and y (or keeps the previous one with `warm_start`) and
        trains it.

        Parameters
        ----------
        X : array_like, (samples, features)
        y : array_like, (samples,) or (samples, outputs)

        Returns
        -------
        self
        """
        self.network_: Network
        self.params_: np.ndarray
        self.n_outputs_: int
        warm = self.warm_start and hasattr(self, "params_")
        X, y = self._validate_data(X, y, multi_output=True, y_numeric=True, dtype=np.float64,
                                   reset=not warm)
        Y = y.reshape(len(y), -1).astype(float)
        if warm and Y.shape[1] != self.n_outputs_:
            raise ValueError("warm_start: y has %d outputs, the previous fit had %d"
                             % (Y.shape[1], self.n_outputs_))
        self.n_outputs_ = Y.shape[1]
        self._y_ndim = y.ndim
        if not self.delays or min(int(d) for d in self.delays) < 0:
            raise ValueError("delays: expected one or more delays of 0 or more")
        rng = check_random_state(self.random_state)
        init_seed, split_seed = (int(s) for s in rng.randint(0, 2**31 - 1, size=2))
        inputs = self._windows(X)
        targets = Y if inputs.ndim == 2 else Y[:, None, :]
        start: Optional[np.ndarray] = None  # None: each member from its seed
        if warm:
            network, start = self.network_, self.params_
        else:
            # The input steps are fitted on the rows of X, each repeated once per window slot
            # (the windows' zero padding is not data).
            fit_inputs = X if inputs.ndim == 2 else np.repeat(X[:, None, :], inputs.shape[1], 1)
            network = Network(self._definition(X, self.n_outputs_), targets=Y,
                              inputs=fit_inputs)
        validation = self._held_out(network, Y, split_seed)
        regularization = self.regularization
        # Too few held-out values to stop on (the trainer's rule, min_validation): every
        # sample trains, under Bayesian regularisation.
        held_values = float(np.count_nonzero(~np.isnan(Y[validation])))
        if validation.any() and _netjac.validation_too_small(
                {"regularization": regularization or "none"}, held_values):
            validation = np.zeros(len(Y), bool)
            regularization = "bayes"
        self.regularization_ = regularization or "none"
        self.result_ = train(network, inputs, targets, params=start, seed=init_seed,
                             ensemble=self.ensemble,
                             masks=(~validation, validation, np.zeros(len(Y), bool)),
                             threads=self.threads,
                             callback=self._report if self.verbose else None,
                             epochs=self.max_iter, goal=self.goal,
                             min_gradient=self.min_gradient, mu=self.mu,
                             mu_decrease=self.mu_decrease, mu_increase=self.mu_increase,
                             mu_max=self.mu_max, max_fail=self.n_iter_no_change,
                             regularization=regularization)
        self.network_ = network
        self.params_ = self.result_.params
        self.n_iter_ = int(self.result_.epochs)
        self.loss_curve_ = self.result_.history["train"][1:]
        self.best_validation_score_ = None
        if validation.any():
            self.best_validation_score_ = float(r2_score(Y[validation],
                                                         self._outputs(X)[validation]))
        return self

    def _outputs(self, X: np.ndarray) -> np.ndarray:
        y = self.network_.predict(self.params_, self._windows(X), threads=self.threads)
        return y.reshape(len(X), self.n_outputs_)

    def predict(self, X: Any, return_std: bool = False) -> Any:
        """The network outputs for X: an ensemble's members' mean.

        Parameters
        ----------
        X : array_like, (samples, features)
        return_std : bool, default False
            Also return the spread of the members' outputs (their standard deviation about
            the mean; zeros for a single network).

        Returns
        -------
        ndarray, or (ndarray, ndarray) with `return_std`
            (samples,) when fitted on a 1-D y, else (samples, outputs).
        """
        check_is_fitted(self, "params_")
        X = self._validate_data(X, reset=False, dtype=np.float64)
        found = self.network_.predict(self.params_, self._windows(X), threads=self.threads,
                                      return_std=bool(return_std))
        shaped = [v.reshape(len(X), self.n_outputs_)
                  for v in (found if return_std else (found,))]
        if self._y_ndim == 1:
            shaped = [v[:, 0] for v in shaped]
        return tuple(shaped) if return_std else shaped[0]
