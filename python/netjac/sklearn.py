"""A scikit-learn regressor: a layered network trained by Levenberg-Marquardt through netjac.

    from netjac.sklearn import NetjacRegressor
    model = NetjacRegressor(hidden_layer_sizes=(10,)).fit(X, y)
    y_hat = model.predict(X_new)

With ``delays`` other than (0,), the rows of X are consecutive time steps of one series and the
network sees each input row at those delays (rows before the first count as zeros).
"""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted

from ._network import _DEFAULTS, Network, _defaults_text, train


class NetjacRegressor(RegressorMixin, BaseEstimator):
    """A feed-forward network (one input, hidden layers, a linear output layer), trained by
    Levenberg-Marquardt with the netjac command's rules.

    Parameters
    ----------
    hidden_layer_sizes : sequence of int, default (10,)
        Neurons of each hidden layer; () fits a linear model.
    transfer : str or sequence of str, default "HyperbolicTangent"
        Transfer kind of the hidden layers (one for all, or one per layer).
    output_transfer : str, default "Linear"
    delays : sequence of int, default (0,)
        Input delays (time series; see the module docstring).
    scale_targets : bool, default True
        Map each target column to [-1, 1] inside the network (a fitted output step).
    validation_fraction : float, default {validation}
        Share of the samples held out for early stopping (none when it would be empty).
    epochs, goal, min_gradient, mu, mu_decrease, mu_increase, mu_max, max_fail :
        Levenberg-Marquardt settings, as netjac.train; defaults {defaults}.
    regularization : None or "bayes"
    threads : int, default 0
        Threads of each evaluation (0: every core).
    random_state : int, RandomState or None
        Seeds the initial parameters and the validation split.

    Attributes
    ----------
    network_ : netjac.Network, params_ : ndarray, result_ : netjac.TrainResult,
    loss_curve_ : ndarray (training MSE per epoch), n_features_in_, n_outputs_
    """

    def __init__(self, hidden_layer_sizes=(10,), transfer="HyperbolicTangent",
                 output_transfer="Linear", delays=(0,), scale_targets=True,
                 validation_fraction=_DEFAULTS["split"][1], epochs=_DEFAULTS["epochs"],
                 goal=_DEFAULTS["goal"], min_gradient=_DEFAULTS["min_gradient"],
                 mu=_DEFAULTS["mu"], mu_decrease=_DEFAULTS["mu_decrease"],
                 mu_increase=_DEFAULTS["mu_increase"], mu_max=_DEFAULTS["mu_max"],
                 max_fail=_DEFAULTS["max_fail"], regularization=None,
                 threads=_DEFAULTS["threads"], random_state=None):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.transfer = transfer
        self.output_transfer = output_transfer
        self.delays = delays
        self.scale_targets = scale_targets
        self.validation_fraction = validation_fraction
        self.epochs = epochs
        self.goal = goal
        self.min_gradient = min_gradient
        self.mu = mu
        self.mu_decrease = mu_decrease
        self.mu_increase = mu_increase
        self.mu_max = mu_max
        self.max_fail = max_fail
        self.regularization = regularization
        self.threads = threads
        self.random_state = random_state

    def _more_tags(self):
        return {"multioutput": True}

    def _definition(self, X, n_outputs):
        sizes = [int(s) for s in self.hidden_layer_sizes]
        kinds = ([self.transfer] * len(sizes) if isinstance(self.transfer, str)
                 else list(self.transfer))
        if len(kinds) != len(sizes):
            raise ValueError("transfer: one kind for all hidden layers or one per layer, got %d "
                             "for %d layers" % (len(kinds), len(sizes)))
        low, high = X.min(axis=0), X.max(axis=0)
        flat = high <= low
        low, high = np.where(flat, low - 1, low), np.where(flat, high + 1, high)
        names = ["hidden%d" % (k + 1) for k in range(len(sizes))] + ["out"]
        layers = [{"name": n, "size": s, "transfer": t}
                  for n, s, t in zip(names, sizes, kinds)]
        layers.append({"name": "out", "size": n_outputs, "transfer": self.output_transfer})
        weights = [{"from": "x", "to": names[0], "delays": [int(d) for d in self.delays]}]
        weights += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
        output = {"layer": "out"}
        if self.scale_targets:
            output["steps"] = [{"kind": "AffineRescaleA", "fit": True}]
        return {"inputs": [{"name": "x", "size": X.shape[1],
                            "range": [[float(a), float(b)] for a, b in zip(low, high)]}],
                "layers": layers, "weights": weights, "outputs": [output]}

    def _windows(self, X):
        """X as the network's inputs: (samples, features), or with delays one window of
        delayStates + 1 rows per sample, zeros before the first row."""
        history = max(int(d) for d in self.delays)
        if history == 0:
            return X
        padded = np.vstack([np.zeros((history, X.shape[1])), X])
        steps = np.arange(history + 1)[None, :] + np.arange(X.shape[0])[:, None]
        return padded[steps]

    def fit(self, X, y):
        """Builds the network for X and y and trains it; returns self."""
        X, y = self._validate_data(X, y, multi_output=True, y_numeric=True, dtype=np.float64)
        Y = y.reshape(len(y), -1).astype(float)
        self.n_outputs_ = Y.shape[1]
        self._y_ndim = y.ndim
        if not self.delays or min(int(d) for d in self.delays) < 0:
            raise ValueError("delays: expected one or more delays of 0 or more")
        rng = check_random_state(self.random_state)
        init_seed, split_seed = (int(s) for s in rng.randint(0, 2**31 - 1, size=2))
        inputs = self._windows(X)
        targets = Y if inputs.ndim == 2 else Y[:, None, :]
        network = Network(self._definition(X, self.n_outputs_), targets=Y)
        held_out = float(self.validation_fraction)
        if not 0.0 <= held_out < 1.0:
            raise ValueError("validation_fraction must lie in [0, 1), got %r" % held_out)
        if len(Y) * held_out < 1 or len(Y) * (1 - held_out) < 1:
            held_out = 0.0
        self.result_ = train(network, inputs, targets, params=network.initial_params(init_seed),
                             split=(1.0 - held_out, held_out, 0.0), split_seed=split_seed,
                             threads=self.threads, epochs=self.epochs, goal=self.goal,
                             min_gradient=self.min_gradient, mu=self.mu,
                             mu_decrease=self.mu_decrease, mu_increase=self.mu_increase,
                             mu_max=self.mu_max, max_fail=self.max_fail,
                             regularization=self.regularization)
        self.network_ = network
        self.params_ = self.result_.params
        self.loss_curve_ = self.result_.history["train"]
        return self

    def predict(self, X):
        """The network outputs for X: (samples,) when fitted on a 1-D y, else
        (samples, outputs)."""
        check_is_fitted(self, "params_")
        X = self._validate_data(X, reset=False, dtype=np.float64)
        y = self.network_.predict(self.params_, self._windows(X), threads=self.threads)
        y = y.reshape(len(X), self.n_outputs_)
        return y[:, 0] if self._y_ndim == 1 else y


if NetjacRegressor.__doc__:
    NetjacRegressor.__doc__ = NetjacRegressor.__doc__.replace(
        "{validation}", repr(_DEFAULTS["split"][1])).replace("{defaults}", _defaults_text(
            ["epochs", "goal", "min_gradient", "mu", "mu_decrease", "mu_increase", "mu_max",
             "max_fail"]))
