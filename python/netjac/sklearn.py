"""A scikit-learn regressor: a layered network trained by Levenberg-Marquardt through netjac.

    from netjac.sklearn import NetjacRegressor
    model = NetjacRegressor(hidden_layer_sizes=10, activation="tanh").fit(X, y)
    y_hat = model.predict(X_new)

The parameters it shares with scikit-learn's MLPRegressor take the same names, forms and
checks (hidden_layer_sizes, activation, max_iter, verbose, warm_start, early_stopping,
validation_fraction, n_iter_no_change, random_state), as do the fitted attributes (coefs_,
intercepts_, n_layers_, out_activation_, n_iter_, t_, loss_, best_loss_, loss_curve_,
validation_scores_, best_validation_score_). The training settings' defaults are the trainer's
own. Levenberg-Marquardt works on the whole training set at once, so there is no partial_fit.

With ``delays`` other than (0,), the rows of X are consecutive time steps of one series and the
network sees each input row at those delays (rows before the first count as zeros).
"""
from __future__ import annotations

import numbers
import warnings
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import r2_score
from sklearn.model_selection import KFold
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, column_or_1d

from . import _netjac
from ._estimator import (ACTIVATIONS, PARAMETER_CONSTRAINTS, TRANSFER_KINDS, _affine,
                         _available_memory, _cost_text, _dense, _held_out, _invalid, _layers,
                         _linear_design, _network_definition, _ridge, _scaled_error,
                         _transfer_kind, _validation_scores, fit_cost)
from ._network import Network, TrainResult, train

# The trainer's defaults, by keyword: the one home of every default.
_DEFAULTS = _netjac.default_settings()

# The estimator's ensemble size, unlike the trainer's 1: on held-out data (docs/accuracy.md)
# five members early-stopped on one split beat a single network on every set measured and
# matched a cross-validated scikit-learn network on four of seven, at about twice the fit time
# of one network, as the members train side by side; ten members gained nothing more.
ENSEMBLE = 5

# hidden_layer_sizes="auto" (the default) chooses the model from the training data alone,
# among three candidates: a linear model (no hidden layer; its weight decay the one of
# RIDGE_ALPHAS of the least leave-one-out error, in closed form), one hidden layer of
# AUTO_HIDDEN neurons and one of AUTO_SMALL. Where early stopping holds out a validation set,
# the networks train once on that split, the linear model on the samples that train, and
# the error on the held-out samples chooses (the linear model then refitted on every
# sample). Else (too few samples to stop on, or no early stopping) AUTO_FOLDS-fold
# cross-validation on the training samples chooses, each fold training AUTO_FOLD_MEMBERS
# network per candidate (the first sized by auto_hidden), and the winner is refitted on
# every sample; below AUTO_MIN_SAMPLES samples the linear model is kept. The simplest
# candidate (the linear model, then the fewest neurons) whose error is within the rule's
# AUTO_MARGINS of the least wins (single networks on two thirds of a small set choose
# noisily). Measured on 26 real sets against four tuned baselines (docs/accuracy.md, "The
# defaults chosen"): the worst ratio to the best baseline fell from 16 to 2.7, the median
# stayed about 1.09. Cross-validation on every set under 2000 samples, a weighted mean of
# the linear and network predictions, the Bayesian evidence and other margins did no better.
AUTO_HIDDEN = 10
AUTO_SMALL = 5
AUTO_VALUES_PER_PARAM = 2.0
AUTO_FOLDS = 3
AUTO_MIN_SAMPLES = 2 * AUTO_FOLDS
AUTO_MARGINS = {"validation": 0.05, "cross-validation": 0.2, "too few samples": 0.0}
AUTO_FOLD_MEMBERS = 1
RIDGE_ALPHAS = np.logspace(-6, 6, 49)


def auto_hidden(values: float, inputs: int, outputs: int) -> int:
    """The neurons of the "auto" choice's first network where no validation set guards it,
    for `values` known training targets: the most up to AUTO_HIDDEN with at most one
    parameter per AUTO_VALUES_PER_PARAM of them (the evidence's estimates fail as the
    parameters approach the targets)."""
    for h in range(AUTO_HIDDEN, 1, -1):
        if h * (inputs + 1) + outputs * (h + 1) <= values / AUTO_VALUES_PER_PARAM:
            return h
    return 1


# A fit warns (FitCostWarning) before training when one network's training memory would take
# more than this share of the memory available, or an epoch more floating-point operations
# than this (some four seconds of one core; on one core an epoch of 64-30-1 on 1,797 samples
# took 9.9 times as long as one of 64-10-1, where the estimate says 11.2).
COST_MEMORY_SHARE = 0.5
COST_OPERATIONS = 1e11

# A sparse X is densified when its dense copy takes at most this share of the memory
# available (training makes a few more copies of the data).
DENSE_MEMORY_SHARE = 0.25


class FitCostWarning(UserWarning):
    """A fit whose memory or time per epoch will be large, said before it starts."""


class _Data(NamedTuple):
    """One fit's data: X, the targets Y (samples, outputs), the network's inputs (X, or one
    window per sample with delays), its targets in that layout, and the rows the input steps
    are fitted on."""
    X: np.ndarray
    Y: np.ndarray
    inputs: np.ndarray
    targets: np.ndarray
    fit_inputs: np.ndarray

    def rows(self, keep: np.ndarray) -> "_Data":
        return _Data(*(a[keep] for a in self))


class _Fit(NamedTuple):
    """A trained network, its training record, the samples it held out and its
    regularisation."""
    network: Network
    result: TrainResult
    validation: np.ndarray
    regularization: str


class NetjacRegressor(RegressorMixin, BaseEstimator):
    """A feed-forward network (one input, hidden layers, a linear output layer), trained by
    Levenberg-Marquardt with the netjac command's rules.

    Parameters
    ----------
    hidden_layer_sizes : int, sequence of int or "auto", default "auto"
        Neurons of each hidden layer (an int is one layer); () fits a linear model. "auto":
        chosen from the training data among a linear model (its weight decay chosen by
        leave-one-out; one member), one hidden layer of 10 neurons and one of 5, by the
        held-out error on the validation set where early stopping holds one out, else by
        3-fold cross-validation of one network per candidate and fold (the first network
        then with at most one parameter per two known training targets, see auto_hidden),
        the simplest within 5 % (validation) or 20 % (cross-validation) of the least
        error; the winner is trained on every sample
        (a network keeps its early-stopped fit). ``auto_choice_`` holds the errors,
        ``hidden_layer_sizes_`` the sizes chosen.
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
        The epoch limit (1 or more); a fit that it ends warns (ConvergenceWarning).
    early_stopping : bool, default True
        Hold out `validation_fraction` of the samples and stop when their MSE has not improved
        for `n_iter_no_change` epochs; the parameters of the best epoch are kept. Not under
        `regularization="bayes"`, which trains on every sample and needs no validation set.
        When the held-out samples would
        hold fewer known targets than the trainer's ``min_validation`` (20), too few to stop
        on, every sample trains under Bayesian regularisation instead (``regularization_``
        says "bayes").
    validation_fraction : float, default 0.15
        Share of the samples held out, in [0, 1).
    n_iter_no_change : int or inf, default 6
        Epochs without a better validation MSE before training stops (inf: never).
    goal, min_gradient, mu, mu_decrease, mu_increase, mu_max : float
        Levenberg-Marquardt settings, as netjac.train (the trainer's defaults).
    regularization : {None, "none", "bayes"}, default None
        "bayes": Bayesian regularisation.
    alpha : float, default 0.0
        MLPRegressor's L2 penalty on the weights (the biases left out): the fit minimises the
        squared errors plus alpha times the weights' sum of squares, the objective whose
        gradient MLPRegressor follows for the same alpha, the errors in the targets' units
        and the weights in the network's (its inputs and outputs scaled to [-1, 1] by
        default). 0 under "bayes", which estimates its own. The trainer's `alpha` setting.
        With "auto" the networks train with it; the linear model chooses its own (alpha_).
    verbose : bool or int, default False
        Print one line per epoch (tagged with its member in an ensemble).
    warm_start : bool, default False
        Refit from the parameters of the previous fit (same features and outputs), keeping
        its network.
    threads : int, default 0
        Threads of each evaluation: 0 chosen from the work, -1 every CPU the process may use.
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
    coefs_ : list of ndarray
        Layer i's weights as MLPRegressor holds them, (fan_in, fan_out), with the input and
        output scaling folded in, so that X @ coefs_[0] + intercepts_[0] and so on give the
        predictions; an ensemble's have a leading member axis, (ensemble, fan_in, fan_out).
        With delays, coefs_[0] reads the delayed rows, delay by delay.
    intercepts_ : list of ndarray
        Layer i + 1's biases, (fan_out,) or (ensemble, fan_out).
    n_layers_ : int
        Layers counting the input and the output, as MLPRegressor counts them.
    out_activation_ : str
        The output layer's transfer: "identity" for "Linear".
    n_iter_ : int
        Epochs run.
    t_ : int
        Training samples seen: n_iter_ times the training set's samples.
    loss_ : float
        Training MSE at the kept parameters (of the members' mean output in an ensemble).
    best_loss_ : float or None
        The lowest training MSE over the epochs; None when a validation set stopped the fit.
    loss_curve_ : ndarray, (n_iter_,)
        Training MSE after each epoch (member 0's in an ensemble).
    validation_scores_ : list of float or None
        R^2 on the held-out samples after each epoch (member 0's; with several outputs
        weighted by their variance); None without early stopping.
    best_validation_score_ : float or None
        R^2 on the held-out samples at the kept parameters (None without early stopping).
    regularization_ : str
        The regularisation the fit ran under: "none" or "bayes" (see `early_stopping`).
    hidden_layer_sizes_ : tuple of int
        The hidden sizes fitted; () for a linear model.
    auto_choice_ : dict or None
        With hidden_layer_sizes="auto": "rule" ("validation", "cross-validation" or "too few
        samples"), "errors" (each candidate's held-out MSE over the training targets'
        variance, averaged over the outputs, by its hidden sizes) and "chosen" (its sizes);
        None otherwise; a warm start keeps it (and the linear model's alpha_).
    alpha_ : float
        The weight decay the kept fit trained with: `alpha`, or the linear model's chosen one.
    n_features_in_, n_outputs_ : int
    feature_names_in_ : ndarray
        The feature names of a pandas X.
    """

    _parameter_constraints: Dict[str, List[Any]] = PARAMETER_CONSTRAINTS

    def __init__(self, hidden_layer_sizes: Union[int, Sequence[int], str] = "auto",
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
                 alpha: float = _DEFAULTS["alpha"],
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
        self.alpha = alpha
        self.verbose = verbose
        self.warm_start = warm_start
        self.threads = threads
        self.ensemble = ensemble
        self.random_state = random_state

    def _more_tags(self) -> Dict[str, Any]:
        return {"multioutput": True}

    # The parameters, checked as scikit-learn checks MLPRegressor's.

    def _layer_sizes(self) -> List[int]:
        """The hidden sizes given; "auto": its largest candidate, one layer of AUTO_HIDDEN."""
        given: Any = self.hidden_layer_sizes
        if isinstance(given, str) and given == "auto":
            return [AUTO_HIDDEN]
        sizes = [given] if isinstance(given, numbers.Integral) else list(given)
        if any(not isinstance(s, numbers.Integral) or isinstance(s, bool) or s < 1
               for s in sizes):
            raise _invalid("hidden_layer_sizes", "an int of 1 or more, or a sequence of them "
                           "(one per hidden layer)", given)
        return [int(s) for s in sizes]

    def _hidden_kinds(self, count: int) -> List[str]:
        given = self.activation
        kinds = [given] * count if isinstance(given, str) else list(given)
        if len(kinds) != count:
            raise _invalid("activation", "one kind for all hidden layers or one per layer (%d)"
                           % count, given)
        return [_transfer_kind(k, "activation") for k in kinds]

    def _delays(self) -> List[int]:
        given = list(self.delays)
        if not given or any(not isinstance(d, numbers.Integral) or isinstance(d, bool) or d < 0
                            for d in given):
            raise _invalid("delays", "a sequence of one or more ints of 0 or more", self.delays)
        return [int(d) for d in given]

    def _check_params(self) -> None:
        """Every parameter against its constraints, before any data is read."""
        self._validate_params()
        self._hidden_kinds(len(self._layer_sizes()))
        _transfer_kind(self.output_transfer, "output_transfer")
        self._delays()

    def _network(self, data: "_Data", sizes: Sequence[int]) -> Network:
        """The network of hidden `sizes` for `data`, its steps fitted to it."""
        kinds = self._hidden_kinds(len(sizes)) if sizes else []
        definition = _network_definition(data.X, data.Y.shape[1], list(sizes), kinds,
                                         _transfer_kind(self.output_transfer,
                                                        "output_transfer"),
                                         self._delays(), self.scale_inputs, self.scale_targets)
        return Network(definition, targets=data.Y, inputs=data.fit_inputs)

    # The data.

    def _dense(self, X: Any) -> np.ndarray:
        """X as a dense float64 array; a sparse X densified when its copy fits the memory."""
        return _dense(X, DENSE_MEMORY_SHARE)

    def _windows(self, X: np.ndarray) -> np.ndarray:
        """X as the network's inputs: (samples, features), or with delays one window of
        delayStates + 1 rows per sample, zeros before the first row."""
        history = max(self._delays())
        if history == 0:
            return X
        padded = np.vstack([np.zeros((history, X.shape[1])), X])
        steps = np.arange(history + 1)[None, :] + np.arange(X.shape[0])[:, None]
        return padded[steps]

    def _held_out(self, network: Network, targets: np.ndarray, seed: int) -> np.ndarray:
        """The samples held out for early stopping (booleans), by the trainer's seeded split."""
        return _held_out(network, targets, seed, float(self.validation_fraction),
                         self.early_stopping, self.regularization)

    def _warn_of_cost(self, network: Network, training_rows: int) -> None:
        """FitCostWarning when one network's jj will not fit comfortably in memory or an
        epoch will take long."""
        p = network.num_params
        members = int(self.ensemble)
        memory, operations = fit_cost(p, training_rows * network.output_rows, members)
        available = _available_memory()
        large = available is not None and memory > COST_MEMORY_SHARE * available
        if not large and operations <= COST_OPERATIONS:
            return
        warnings.warn(_cost_text(p, training_rows, members, memory, operations, available),
                      FitCostWarning, stacklevel=3)

    def _report(self, record: Dict[str, Any]) -> None:
        member = "Member %d, epoch" % record["member"] if int(self.ensemble) > 1 else "Epoch"
        print("%s %d/%d, training MSE = %.6g, validation MSE = %.6g, mu = %.3g"
              % (member, record["epoch"], self.max_iter, record["train"],
                 record["validation"], record["mu"]), flush=True)

    def _max_fail(self) -> int:
        if self.n_iter_no_change == np.inf:
            return int(self.max_iter) + 1  # never reached: no stop by the validation set
        return int(self.n_iter_no_change)

    def fit(self, X: Any, y: Any) -> "NetjacRegressor":
        """Builds the network for X and y (or keeps the previous one with `warm_start`) and
        trains it; with hidden_layer_sizes="auto", chooses it first (see the class).

        Parameters
        ----------
        X : array_like or sparse matrix, (samples, features)
        y : array_like, (samples,) or (samples, outputs)

        Returns
        -------
        self
        """
        self._check_params()
        self.network_: Network
        self.params_: np.ndarray
        self.n_outputs_: int
        self.alpha_: float
        warm = self.warm_start and hasattr(self, "params_")
        X, y = self._validate_data(X, y, accept_sparse=True, multi_output=True,
                                   y_numeric=True, dtype=np.float64, reset=not warm)
        X = self._dense(X)
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)  # as MLPRegressor: one output predicts (samples,)
        Y = y.reshape(len(y), -1).astype(float)
        if warm and Y.shape[1] != self.n_outputs_:
            raise ValueError("warm_start: y has %d outputs, the previous fit had %d"
                             % (Y.shape[1], self.n_outputs_))
        self.n_outputs_ = Y.shape[1]
        rng = check_random_state(self.random_state)
        init_seed, split_seed = (int(s) for s in rng.randint(0, 2**31 - 1, size=2))
        seeds = (init_seed, split_seed)
        fold_seed = int(rng.randint(0, 2**31 - 1))
        inputs = self._windows(X)
        # The input steps are fitted on the rows of X, each repeated once per window slot
        # (the windows' zero padding is not data).
        data = _Data(X, Y, inputs, Y if inputs.ndim == 2 else Y[:, None, :],
                     X if inputs.ndim == 2 else np.repeat(X[:, None, :], inputs.shape[1], 1))
        if warm:
            # The previous model trains further: each member from its parameters, the "auto"
            # choice's linear model (one member) with the weight decay chosen for it.
            choice = getattr(self, "auto_choice_", None)
            if choice and choice["chosen"] == ():
                fit = self._train_linear(data, self.network_, self.alpha_, seeds, self.params_)
            else:
                self.alpha_ = float(self.alpha)
                fit = self._fit_sizes(data, self.network_.layer_sizes[:-1], seeds,
                                      network=self.network_, start=self.params_)
        else:
            self.auto_choice_: Optional[Dict[str, Any]] = None
            self.alpha_ = float(self.alpha)
            if isinstance(self.hidden_layer_sizes, str):  # "auto"
                fit = self._fit_auto(data, seeds, fold_seed)
            else:
                fit = self._fit_sizes(data, self._layer_sizes(), seeds)
        self.result_ = fit.result
        self.regularization_ = fit.regularization
        self.network_ = fit.network
        self.params_ = fit.result.params
        self.hidden_layer_sizes_ = tuple(fit.network.layer_sizes[:-1])
        self._record_fit(X, Y, fit.validation)
        return self

    # Training one model, and choosing among them.

    def _split(self, network: Network, Y: np.ndarray,
               split_seed: int) -> Tuple[np.ndarray, Optional[str]]:
        """The samples held out for early stopping and the regularisation the others train
        under. Too few held-out values to stop on (the trainer's rule, min_validation; none
        held out for want of samples counts as too few): none held out, and Bayesian
        regularisation unless weight decay (alpha) regularises, as the trainer does."""
        validation = self._held_out(network, Y, split_seed)
        regularization = self.regularization
        stopping = (self.early_stopping and regularization != "bayes"
                    and float(self.validation_fraction) > 0.0)
        held_values = float(np.count_nonzero(~np.isnan(Y[validation])))
        if stopping and _netjac.validation_too_small({"regularization": "none"},
                                                     max(held_values, 1.0)):
            validation = np.zeros(len(Y), bool)
            if not self.alpha > 0.0:
                regularization = "bayes"
        return validation, regularization

    def _settings(self) -> Dict[str, Any]:
        return dict(threads=int(self.threads), callback=self._report if self.verbose else None,
                    epochs=int(self.max_iter), goal=self.goal, min_gradient=self.min_gradient,
                    mu=self.mu, mu_decrease=self.mu_decrease, mu_increase=self.mu_increase,
                    mu_max=self.mu_max, max_fail=self._max_fail())

    def _fit_sizes(self, data: _Data, sizes: Sequence[int], seeds: Tuple[int, int],
                   network: Optional[Network] = None, start: Optional[np.ndarray] = None,
                   warn: bool = True, members: Optional[int] = None) -> _Fit:
        """Trains the network of hidden `sizes` (or `network` from `start`) on `data`, the
        estimator's ensemble, early stopping and regularisation."""
        if network is None:
            network = self._network(data, sizes)
        validation, regularization = self._split(network, data.Y, seeds[1])
        if warn:
            self._warn_of_cost(network, int((~validation).sum()))
        none = np.zeros(len(data.Y), bool)
        result = train(network, data.inputs, data.targets, params=start, seed=seeds[0],
                       ensemble=int(self.ensemble) if members is None else members,
                       masks=(~validation, validation, none),
                       regularization=regularization, alpha=float(self.alpha),
                       **self._settings())
        return _Fit(network, result, validation, regularization or "none")

    def _linear(self, data: _Data) -> Optional[Tuple[Network, float, Callable[[_Data],
                                                                              np.ndarray]]]:
        """The auto choice's linear model on `data` in closed form: its network, its weight
        decay (by leave-one-out, RIDGE_ALPHAS) and its predictions for other data; None when
        the network's steps are not affine."""
        network = self._network(data, [])
        definition = network.explicit_definition()
        into = _affine(definition["inputs"][0].get("steps", []), data.X.shape[1])
        maps = _affine(definition["outputs"][0].get("steps", []), data.Y.shape[1])
        if into is None or maps is None:
            return None
        (gain, shift), out = into, maps
        delays = self._delays()
        Z = _linear_design(data.inputs, delays, gain, shift)
        # The trainer's squared errors are in target units, its weights in the network's:
        # in the scaled targets' units the decay of target j is alpha times its gain^2.
        # RIDGE_ALPHAS are decays in those units (for the geometric mean of the gains).
        gains = out[0] ** 2
        unit = float(np.exp(np.mean(np.log(gains))))
        decay, W, b = _ridge(Z, data.Y * out[0] + out[1], RIDGE_ALPHAS, gains / unit)
        alpha = decay / unit

        def predict(other: _Data) -> np.ndarray:
            return (_linear_design(other.inputs, delays, gain, shift) @ W + b - out[1]) / out[0]
        return network, alpha, predict

    def _fit_linear(self, data: _Data, seeds: Tuple[int, int]) -> Optional[_Fit]:
        """The auto choice's linear model trained on every sample of `data` with the weight
        decay leave-one-out chose (the trainer meets the closed form)."""
        linear = self._linear(data)
        if linear is None:
            return None
        network, alpha, _ = linear
        self.alpha_ = alpha
        return self._train_linear(data, network, alpha, seeds)

    def _train_linear(self, data: _Data, network: Network, alpha: float, seeds: Tuple[int, int],
                      start: Optional[np.ndarray] = None) -> _Fit:
        """The linear model of the auto choice trained on every sample of `data` (one
        member, weight decay `alpha`, no early stopping), from `start` if given."""
        every, none = np.ones(len(data.Y), bool), np.zeros(len(data.Y), bool)
        result = train(network, data.inputs, data.targets, params=start, seed=seeds[0],
                       ensemble=1, masks=(every, none, none), regularization=None, alpha=alpha,
                       **self._settings())
        return _Fit(network, result, none, "none")

    def _outputs_of(self, fit: _Fit, data: _Data) -> np.ndarray:
        found = fit.network.predict(fit.result.params, data.inputs, threads=int(self.threads))
        return found.reshape(len(data.Y), -1)

    def _fit_auto(self, data: _Data, seeds: Tuple[int, int], fold_seed: int) -> _Fit:
        """hidden_layer_sizes="auto": the candidate of the least held-out error (see
        AUTO_HIDDEN), trained on every sample; the errors in auto_choice_."""
        Y = data.Y
        variance = np.nanvar(Y, axis=0)
        validation, _ = self._split(self._network(data, [AUTO_HIDDEN]), Y, seeds[1])
        errors: Dict[Tuple[int, ...], float] = {}
        fits: Dict[Tuple[int, ...], _Fit] = {}
        if validation.any():
            rule = "validation"
            for sizes in dict.fromkeys([(AUTO_HIDDEN,), (AUTO_SMALL,)]):
                fits[sizes] = self._fit_sizes(data, sizes, seeds)
                errors[sizes] = _scaled_error(Y[validation], self._outputs_of(
                    fits[sizes], data)[validation], variance)
            linear = self._linear(data.rows(~validation))
            if linear is not None:
                errors[()] = _scaled_error(Y[validation],
                                           linear[2](data.rows(validation)), variance)
        else:
            rule = "cross-validation"
            known = float(np.count_nonzero(~np.isnan(Y)))
            inputs = data.X.shape[1] * len(self._delays())
            sized = (auto_hidden(known, inputs, Y.shape[1]),)
            candidates = list(dict.fromkeys([(), sized, (AUTO_SMALL,)]))
            if len(Y) < AUTO_MIN_SAMPLES:
                rule, candidates = "too few samples", [()]
            else:
                oof = {c: np.full(Y.shape, np.nan) for c in candidates}
                folds = KFold(AUTO_FOLDS, shuffle=True, random_state=fold_seed)
                for part, held in folds.split(Y):
                    trains, tests = data.rows(part), data.rows(held)
                    for c in candidates:
                        if c:
                            oof[c][held] = self._outputs_of(
                                self._fit_sizes(trains, c, seeds, warn=False,
                                                members=AUTO_FOLD_MEMBERS), tests)
                        else:
                            linear = self._linear(trains)
                            if linear is not None:
                                oof[c][held] = linear[2](tests)
                errors = {c: _scaled_error(Y, oof[c], variance) for c in candidates
                          if not np.isnan(oof[c][~np.isnan(Y)]).any()}
            if not errors:
                errors = {c: float("nan") for c in candidates}
        least = min(np.nan_to_num(e, nan=np.inf) for e in errors.values())
        simplest = sorted(errors, key=lambda c: (len(c), sum(c)))
        best = next((c for c in simplest if errors[c] <= (1.0 + AUTO_MARGINS[rule]) * least),
                    simplest[0])
        self.auto_choice_ = {"rule": rule, "errors": errors, "chosen": best}
        chosen = fits.get(best)
        if chosen is None and best == ():
            chosen = self._fit_linear(data, seeds)
        if chosen is None:  # a network not trained yet, or no affine steps for the linear fit
            chosen = self._fit_sizes(data, best or (AUTO_HIDDEN,), seeds)
        return chosen

    def _record_fit(self, X: np.ndarray, Y: np.ndarray, validation: np.ndarray) -> None:
        """The fitted attributes MLPRegressor's users read, and its ConvergenceWarning."""
        result = self.result_
        history = result.history
        self.n_iter_ = int(result.epochs)
        self.t_ = self.n_iter_ * int((~validation).sum())
        self.loss_ = float(result.mse["train"])
        self.loss_curve_ = history["train"][1:]
        used_validation = bool(validation.any())
        self.best_loss_ = None
        if not used_validation:
            self.best_loss_ = float(np.nanmin(history["train"][1:] if self.n_iter_ else
                                              history["train"]))
        self.validation_scores_ = None
        self.best_validation_score_ = None
        if used_validation:
            self.validation_scores_ = _validation_scores(Y[validation],
                                                         history["validation"][1:])
            self.best_validation_score_ = float(r2_score(Y[validation],
                                                         self._outputs(X)[validation]))
        members = result.members or (result,)
        ended = [k for k, m in enumerate(members) if m.stop == "epochs"]
        if ended:
            warnings.warn("NetjacRegressor: max_iter (%d) ended the fit before it converged%s; "
                          "a larger max_iter trains further"
                          % (self.max_iter, "" if len(members) == 1 else
                             " (members %s)" % ", ".join(str(k) for k in ended)),
                          ConvergenceWarning, stacklevel=3)

    def _outputs(self, X: np.ndarray) -> np.ndarray:
        y = self.network_.predict(self.params_, self._windows(X), threads=int(self.threads))
        return y.reshape(len(X), self.n_outputs_)

    def predict(self, X: Any, return_std: bool = False) -> Any:
        """The network outputs for X: an ensemble's members' mean.

        Parameters
        ----------
        X : array_like or sparse matrix, (samples, features)
        return_std : bool, default False
            Also return the spread of the members' outputs (their standard deviation about
            the mean; zeros for a single network).

        Returns
        -------
        ndarray, or (ndarray, ndarray) with `return_std`
            (samples,) for one output, else (samples, outputs), as MLPRegressor.
        """
        check_is_fitted(self, "params_")
        X = self._dense(self._validate_data(X, accept_sparse=True, reset=False,
                                            dtype=np.float64))
        found = self.network_.predict(self.params_, self._windows(X), threads=int(self.threads),
                                      return_std=bool(return_std))
        shaped = [v.reshape(len(X), self.n_outputs_)
                  for v in (found if return_std else (found,))]
        if self.n_outputs_ == 1:
            shaped = [v[:, 0] for v in shaped]
        return tuple(shaped) if return_std else shaped[0]

    @property
    def partial_fit(self) -> Any:
        """Not offered: a Levenberg-Marquardt epoch solves on the whole training set at once."""
        raise AttributeError(
            "NetjacRegressor has no partial_fit: a Levenberg-Marquardt epoch is a Gauss-Newton "
            "step on the whole training set at once, so an epoch on one batch would fit that "
            "batch and forget the others (and the input scaling is fitted on the first data); "
            "fit on all the data, or use warm_start=True to train further on it")

    # MLPRegressor's view of the layers.

    def _layers(self) -> Tuple[List[np.ndarray], List[np.ndarray]]:
        """coefs_ and intercepts_: each layer's weights (fan_in, fan_out) and biases with the
        input and output scaling folded in; an ensemble's with a leading member axis."""
        check_is_fitted(self, "params_")
        return _layers(self.network_, self.params_, len(self._delays()), self.n_features_in_,
                       self.n_outputs_)

    @property
    def coefs_(self) -> List[np.ndarray]:
        """Layer i's weights, (fan_in, fan_out), the scaling folded in (see the class)."""
        return self._layers()[0]

    @property
    def intercepts_(self) -> List[np.ndarray]:
        """Layer i + 1's biases, (fan_out,), the scaling folded in (see the class)."""
        return self._layers()[1]

    @property
    def n_layers_(self) -> int:
        """Layers counting the input and the output, as MLPRegressor counts them."""
        check_is_fitted(self, "params_")
        return len(self.network_.layer_names) + 1

    @property
    def out_activation_(self) -> str:
        """The output layer's transfer in MLPRegressor's names where it has one."""
        check_is_fitted(self, "params_")
        kind = self.network_.definition["layers"][-1].get("transfer", "Linear")
        names = {v: k for k, v in ACTIVATIONS.items()}
        return names.get(kind, kind)
