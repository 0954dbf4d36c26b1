"""netjac.sklearn.NetjacRegressor: a smooth function fitted to a small error, time-series
delays, and scikit-learn's estimator checks."""
import warnings

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
from sklearn.base import clone  # noqa: E402
from sklearn.utils.estimator_checks import check_estimator  # noqa: E402

from netjac.sklearn import NetjacRegressor  # noqa: E402


def test_a_smooth_function_is_fitted_closely():
    rng = np.random.default_rng(1)
    X = rng.uniform(-2, 2, (300, 2))
    y = np.sin(X[:, 0]) * np.cos(X[:, 1]) + 10.0
    model = NetjacRegressor(hidden_layer_sizes=(12,), epochs=300, random_state=0).fit(X, y)
    X_new = rng.uniform(-1.8, 1.8, (200, 2))
    y_new = np.sin(X_new[:, 0]) * np.cos(X_new[:, 1]) + 10.0
    assert np.sqrt(np.mean((model.predict(X_new) - y_new) ** 2)) < 1e-2
    assert model.score(X_new, y_new) > 0.999
    assert model.loss_curve_[-1] < model.loss_curve_[0] * 1e-3


def test_delays_fit_a_series_with_memory():
    rng = np.random.default_rng(2)
    u = rng.uniform(-1, 1, 400)
    y = np.zeros_like(u)
    y[1:] += 0.8 * np.tanh(u[:-1])
    y[2:] += 0.3 * u[:-2] ** 2
    without = NetjacRegressor(hidden_layer_sizes=(8,), random_state=0).fit(u[:, None], y)
    model = NetjacRegressor(hidden_layer_sizes=(8,), delays=(0, 1, 2), random_state=0)
    model.fit(u[:, None], y)
    assert model.network_.delay_states == 2
    assert model.score(u[:, None], y) > 0.999 > without.score(u[:, None], y) + 0.3


def test_parameters_clone_and_refit_alike():
    X = np.linspace(-1, 1, 40)[:, None]
    y = X[:, 0] ** 2
    model = NetjacRegressor(hidden_layer_sizes=(4, 3), transfer=("Logistic", "HyperbolicTangent"),
                            random_state=3, epochs=20)
    assert clone(model).get_params() == model.get_params()
    a = model.fit(X, y).predict(X)
    b = clone(model).fit(X, y).predict(X)
    assert np.array_equal(a, b)
    assert model.network_.layer_sizes == [4, 3, 1]
    with pytest.raises(ValueError, match="one kind for all hidden layers"):
        model.set_params(transfer=("Logistic",)).fit(X, y)


def test_scikit_learn_estimator_checks():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_estimator(NetjacRegressor(threads=1))
