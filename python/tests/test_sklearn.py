"""netjac.sklearn.NetjacRegressor: a smooth function fitted to a small error, time-series
delays, the parameters it shares with MLPRegressor, and scikit-learn's estimator checks."""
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
    model = NetjacRegressor(hidden_layer_sizes=(12,), max_iter=300, random_state=0).fit(X, y)
    X_new = rng.uniform(-1.8, 1.8, (200, 2))
    y_new = np.sin(X_new[:, 0]) * np.cos(X_new[:, 1]) + 10.0
    assert np.sqrt(np.mean((model.predict(X_new) - y_new) ** 2)) < 1e-2
    assert model.score(X_new, y_new) > 0.999
    assert model.loss_curve_[-1] < model.result_.history["train"][0] * 1e-3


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


def test_bayes_trains_on_every_sample():
    rng = np.random.default_rng(3)
    X = rng.uniform(-2, 2, (120, 2))
    y = np.sin(X[:, 0]) + 0.1 * X[:, 1]
    model = NetjacRegressor(hidden_layer_sizes=4, regularization="bayes", max_iter=20,
                            random_state=0).fit(X, y)
    counts = model.result_.counts
    assert counts[0] == len(y) and counts[1] == 0
    assert model.best_validation_score_ is None


def test_a_tiny_set_trains_under_bayes_instead_of_keeping_its_start():
    # 17 samples hold out 2 to 3 for early stopping, too few to stop on: every sample trains
    # under Bayesian regularisation, no member keeps its random start, and nothing warns.
    rng = np.random.default_rng(7)
    X = rng.uniform(0, 10, (17, 3))
    y = 1.0 + 0.2 * X[:, 0] + 0.1 * rng.normal(size=17)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        model = NetjacRegressor(random_state=0).fit(X, y)
    assert model.regularization_ == "bayes"
    assert model.result_.counts[:2] == (17.0, 0.0)
    assert not model.result_.start_kept
    assert all(m.best_epoch > 0 for m in model.result_.members)
    assert np.mean((model.predict(X) - y) ** 2) < 0.5 * np.var(y)


def test_parameters_clone_and_refit_alike():
    X = np.linspace(-1, 1, 40)[:, None]
    y = X[:, 0] ** 2
    model = NetjacRegressor(hidden_layer_sizes=(4, 3), activation=("logistic", "Gaussian"),
                            random_state=3, max_iter=20)
    assert clone(model).get_params() == model.get_params()
    a = model.fit(X, y).predict(X)
    b = clone(model).fit(X, y).predict(X)
    assert np.array_equal(a, b)
    assert model.network_.layer_sizes == [4, 3, 1]
    with pytest.raises(ValueError, match="one kind for all hidden layers"):
        model.set_params(activation=("logistic",)).fit(X, y)


def hidden_kinds(model):
    return [layer["transfer"] for layer in model.network_.definition["layers"][:-1]]


NOISE = np.random.default_rng(4).normal(size=(160, 1))
# (parameters in MLPRegressor's forms, what the fitted model must show)
FORMS = [
    ({"hidden_layer_sizes": 5}, lambda m: m.network_.layer_sizes == [5, 1]),
    ({"hidden_layer_sizes": np.int64(3)}, lambda m: m.network_.layer_sizes == [3, 1]),
    ({"hidden_layer_sizes": [4, 2]}, lambda m: m.network_.layer_sizes == [4, 2, 1]),
    ({"activation": "identity"}, lambda m: hidden_kinds(m) == ["Linear"]),
    ({"activation": "logistic"}, lambda m: hidden_kinds(m) == ["Logistic"]),
    ({"activation": "tanh"}, lambda m: hidden_kinds(m) == ["HyperbolicTangent"]),
    ({"activation": "relu"}, lambda m: hidden_kinds(m) == ["RectifiedLinear"]),
    ({"activation": "RationalSigmoid"}, lambda m: hidden_kinds(m) == ["RationalSigmoid"]),
    ({"max_iter": 3, "min_gradient": 0.0, "n_iter_no_change": 100},
     lambda m: m.n_iter_ == 3 and m.loss_curve_.shape == (3,) and m.result_.stop == "epochs"),
    ({"early_stopping": False},
     lambda m: m.best_validation_score_ is None and m.result_.counts[1] == 0),
    ({"validation_fraction": 0.25},
     lambda m: m.result_.counts[1] == 40 and m.best_validation_score_ <= 1.0),
    ({"n_iter_no_change": 1, "max_iter": 200},
     lambda m: m.result_.stop == "validation" and m.n_iter_ == m.result_.best_epoch + 1),
    ({"threads": -1}, lambda m: m.n_iter_ > 0),
]


@pytest.mark.parametrize("params, holds", FORMS, ids=[str(f[0]) for f in FORMS])
def test_mlp_regressor_parameters_in_their_forms(params, holds):
    X = np.linspace(-1, 1, 160)[:, None]
    noisy = "n_iter_no_change" in params and params["n_iter_no_change"] == 1
    y = NOISE[:, 0] if noisy else np.sin(2 * X[:, 0])
    model = NetjacRegressor(random_state=0, **{"max_iter": 20, **params}).fit(X, y)
    assert holds(model)
    assert clone(model).get_params() == model.get_params()


def test_warm_start_continues_from_the_kept_parameters():
    X = np.linspace(-1, 1, 50)[:, None]
    y = np.sin(3 * X[:, 0])
    model = NetjacRegressor(hidden_layer_sizes=4, max_iter=4, random_state=1).fit(X, y)
    first = model.result_
    network = model.network_
    model.set_params(warm_start=True).fit(X, y)
    assert model.network_ is network
    # The same split (same random_state) and the same start: epoch 0 is the kept epoch.
    np.testing.assert_allclose(model.result_.history["train"][0],
                               first.history["train"][first.best_epoch], rtol=1e-12)
    with pytest.raises(ValueError, match="warm_start: y has 2 outputs"):
        model.fit(X, np.c_[y, y])


def test_verbose_prints_each_epoch_of_the_limit(capsys):
    X = np.linspace(-1, 1, 30)[:, None]
    NetjacRegressor(hidden_layer_sizes=2, max_iter=2, min_gradient=0.0, verbose=True,
                    ensemble=1, random_state=0).fit(X, X[:, 0] ** 2)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(",")[0] for line in lines] == ["Epoch 0/2", "Epoch 1/2", "Epoch 2/2"]


def test_bad_layer_sizes_are_named():
    X = np.zeros((10, 1))
    for sizes in ("ten", (3, 0)):
        with pytest.raises(ValueError, match="hidden_layer_sizes"):
            NetjacRegressor(hidden_layer_sizes=sizes).fit(X, X[:, 0])


def test_scikit_learn_estimator_checks():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_estimator(NetjacRegressor(threads=1))


def test_an_ensemble_predicts_its_members_mean_and_spread():
    rng = np.random.default_rng(5)
    X = rng.uniform(-1, 1, (80, 2))
    y = np.sin(2 * X[:, 0]) * X[:, 1]
    single = NetjacRegressor(hidden_layer_sizes=4, max_iter=10, ensemble=1,
                             random_state=7).fit(X, y)
    model = NetjacRegressor(hidden_layer_sizes=4, max_iter=10, ensemble=3,
                            random_state=7).fit(X, y)
    # Member 0 is the single fit; the others start from the seeds after its.
    assert model.params_.shape == (3, single.params_.size)
    assert np.array_equal(model.params_[0], single.params_)
    each = np.stack([model.network_.predict(p, X) for p in model.params_])[:, :, 0]
    mean, spread = model.predict(X, return_std=True)
    assert mean.shape == spread.shape == (80,)
    np.testing.assert_allclose(mean, each.sum(axis=0) / 3, rtol=1e-15, atol=1e-15)
    np.testing.assert_allclose(spread, each.std(axis=0), rtol=1e-12, atol=1e-15)
    assert np.array_equal(model.predict(X), mean)
    assert not single.predict(X, return_std=True)[1].any()
    # A warm start goes on from every member.
    model.set_params(warm_start=True, max_iter=2).fit(X, y)
    assert model.params_.shape == (3, single.params_.size)
