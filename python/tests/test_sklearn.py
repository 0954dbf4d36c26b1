"""netjac.sklearn.NetjacRegressor: a smooth function fitted to a small error, time-series
delays, the parameters it shares with MLPRegressor, and scikit-learn's estimator checks."""
import warnings

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
from scipy import sparse as scipy_sparse  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.neural_network import MLPRegressor  # noqa: E402
from sklearn.utils.estimator_checks import check_estimator  # noqa: E402

import netjac.sklearn as sklearn_module  # noqa: E402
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
        model = NetjacRegressor(hidden_layer_sizes=10, random_state=0).fit(X, y)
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
    model = NetjacRegressor(random_state=0, **{"max_iter": 20, "hidden_layer_sizes": 10,
                                               **params}).fit(X, y)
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


# (parameters MLPRegressor refuses too or that only the estimator has, the name the message
# must give, a text it must show)
REFUSED = [
    ({"hidden_layer_sizes": "32"}, "hidden_layer_sizes", "array-like"),
    ({"hidden_layer_sizes": "10"}, "hidden_layer_sizes", "array-like"),
    ({"hidden_layer_sizes": "ten"}, "hidden_layer_sizes", "array-like"),
    ({"hidden_layer_sizes": (10.5,)}, "hidden_layer_sizes", "Got (10.5,)"),
    ({"hidden_layer_sizes": ("10",)}, "hidden_layer_sizes", "an int of 1 or more"),
    ({"hidden_layer_sizes": (3, 0)}, "hidden_layer_sizes", "an int of 1 or more"),
    ({"hidden_layer_sizes": 0}, "hidden_layer_sizes", "range [1, inf)"),
    ({"max_iter": "100"}, "max_iter", "Got '100'"),
    ({"max_iter": 0}, "max_iter", "range [1, inf)"),
    ({"max_iter": 2.5}, "max_iter", "an int"),
    ({"n_iter_no_change": 0}, "n_iter_no_change", "range [1, inf)"),
    ({"activation": "sigmoid"}, "activation", "'identity', 'logistic', 'tanh', 'relu'"),
    ({"hidden_layer_sizes": (2, 2), "activation": ("tanh", "sigmoid")}, "activation",
     "HyperbolicTangent"),
    ({"activation": ("tanh", "relu")}, "activation", "one per layer (1)"),
    ({"activation": 3}, "activation", "Got 3"),
    ({"output_transfer": "sigmoid"}, "output_transfer", "RationalSigmoid"),
    ({"verbose": "yes"}, "verbose", "Got 'yes'"),
    ({"validation_fraction": 1.0}, "validation_fraction", "[0, 1)"),
    ({"early_stopping": "no"}, "early_stopping", "bool"),
    ({"warm_start": "no"}, "warm_start", "bool"),
    ({"random_state": "x"}, "random_state", "RandomState"),
    ({"mu": 0.0}, "mu", "(0, inf)"),
    ({"mu_max": float("inf")}, "mu_max", "(0, inf)"),
    ({"mu_decrease": 1.0}, "mu_decrease", "(0, 1)"),
    ({"mu_increase": 1.0}, "mu_increase", "(1, inf)"),
    ({"goal": -1.0}, "goal", "[0, inf)"),
    ({"regularization": "l2"}, "regularization", "bayes"),
    ({"ensemble": 0}, "ensemble", "[1, inf)"),
    ({"threads": -2}, "threads", "[-1, inf)"),
    ({"delays": (-1,)}, "delays", "0 or more"),
    ({"delays": ()}, "delays", "one or more"),
    ({"delays": (1.5,)}, "delays", "ints"),
]


@pytest.mark.parametrize("params, name, text", REFUSED, ids=[str(r[0]) for r in REFUSED])
def test_refused_parameters_are_named_with_their_valid_values(params, name, text):
    X = np.zeros((10, 1))
    with pytest.raises(ValueError) as refused:
        NetjacRegressor(**params).fit(X, X[:, 0])
    message = str(refused.value)
    assert message.startswith("The '%s' parameter of NetjacRegressor must be" % name)
    assert text in message
    # MLPRegressor refuses the same values of the parameters it has (one activation name).
    if set(params) <= set(MLPRegressor().get_params()) and not isinstance(
            params.get("activation", ""), (tuple, int)):
        with pytest.raises((ValueError, TypeError)):
            MLPRegressor(**params).fit(X, X[:, 0])


def mlp_view(model, X):
    """An MLPRegressor that holds the model's coefs_ and intercepts_: its own forward pass."""
    mlp = MLPRegressor(hidden_layer_sizes=model.hidden_layer_sizes, activation=model.activation)
    mlp.coefs_, mlp.intercepts_ = model.coefs_, model.intercepts_
    mlp.n_layers_, mlp.out_activation_ = model.n_layers_, model.out_activation_
    mlp.n_features_in_, mlp.n_outputs_ = X.shape[1], model.n_outputs_
    return mlp


SQUARE = np.linspace(-1, 1, 160)[:, None] * [1.0, -2.0, 0.5] + [0.0, 3.0, -1.0]
SERIES = np.sin(np.arange(160.0))[:, None]
# (parameters in MLPRegressor's forms, X, y; 160 samples, so that early stopping holds out
# more than min_validation values): each fits both, and the fitted attributes must
# agree in shape and meaning.
ACCEPTED = [
    ({"hidden_layer_sizes": 5}, SQUARE, SQUARE[:, 0] ** 2),
    ({"hidden_layer_sizes": np.int64(3)}, SQUARE, SQUARE[:, 0] ** 2),
    ({"hidden_layer_sizes": [4, 2]}, SQUARE, SQUARE[:, 0] ** 2),
    ({"hidden_layer_sizes": np.array([3, 2, 2])}, SQUARE, SQUARE[:, 0] ** 2),
    ({"hidden_layer_sizes": ()}, SQUARE, SQUARE[:, 0] ** 2),
    ({"activation": "identity"}, SQUARE, SQUARE[:, 0] ** 2),
    ({"activation": "logistic"}, SQUARE, SQUARE[:, 0] ** 2),
    ({"activation": "relu"}, SQUARE, SQUARE[:, 0] ** 2),
    ({"early_stopping": False}, SQUARE, SQUARE[:, 0] ** 2),
    ({"early_stopping": True, "validation_fraction": 0.25}, SQUARE, SQUARE[:, 0] ** 2),
    ({"n_iter_no_change": np.inf}, SQUARE, SQUARE[:, 0] ** 2),
    ({"verbose": 0, "warm_start": np.bool_(False)}, SQUARE, SQUARE[:, 0] ** 2),
    ({"random_state": np.random.RandomState(2)}, SQUARE, SQUARE[:, 0] ** 2),
    ({}, SQUARE, SQUARE[:, :1] ** 2),                         # y (n, 1): predictions (n,)
    ({}, SQUARE, SQUARE[:, :2] ** 2),                         # two outputs
    ({}, SQUARE.astype(np.float32), SQUARE[:, 0] ** 2),
    ({}, scipy_sparse.csr_matrix(SQUARE * (SQUARE > 0)), SQUARE[:, 0] ** 2),
    ({}, scipy_sparse.csc_matrix(SQUARE * (SQUARE > 0)), SQUARE[:, 0] ** 2),
]


@pytest.mark.parametrize("params, X, y", ACCEPTED,
                         ids=["%s %s y%s" % (a[0], type(a[1]).__name__, np.shape(a[2]))
                              for a in ACCEPTED])
def test_accepted_forms_fit_what_mlp_regressor_fits(params, X, y):
    settings = {"hidden_layer_sizes": (10,), "max_iter": 4, "early_stopping": True, **params}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mlp = MLPRegressor(**{"random_state": 0, **settings}).fit(X, y)
        model = NetjacRegressor(**{"random_state": 0, "ensemble": 1, **settings}).fit(X, y)
    assert model.predict(X).shape == mlp.predict(X).shape
    assert [c.shape for c in model.coefs_] == [c.shape for c in mlp.coefs_]
    assert [b.shape for b in model.intercepts_] == [b.shape for b in mlp.intercepts_]
    assert (model.n_layers_, model.out_activation_, model.n_outputs_, model.n_features_in_) == (
        mlp.n_layers_, mlp.out_activation_, mlp.n_outputs_, mlp.n_features_in_)
    # The attributes' meaning: MLPRegressor's forward pass over coefs_ and intercepts_ gives
    # the model's predictions; the curves have one value per epoch; t_ counts the samples
    # trained on; a validation set replaces best_loss_ by validation scores.
    dense = X.toarray() if scipy_sparse.issparse(X) else np.asarray(X, dtype=float)
    np.testing.assert_allclose(mlp_view(model, dense).predict(dense), model.predict(X),
                               rtol=1e-12, atol=1e-12)
    assert len(model.loss_curve_) == model.n_iter_ and len(mlp.loss_curve_) == mlp.n_iter_
    held_out = model.result_.counts[1] // model.n_outputs_
    assert model.t_ == model.n_iter_ * (len(y) - held_out)
    assert (model.best_loss_ is None) == (mlp.best_loss_ is None)
    assert (model.validation_scores_ is None) == (mlp.validation_scores_ is None)
    assert (model.best_validation_score_ is None) == (mlp.best_validation_score_ is None)
    if model.validation_scores_ is not None:
        assert len(model.validation_scores_) == model.n_iter_
        if model.n_outputs_ == 1 and model.result_.best_epoch > 0:
            assert model.validation_scores_[model.result_.best_epoch - 1] == pytest.approx(
                model.best_validation_score_, rel=1e-9)
    else:
        assert model.best_loss_ == pytest.approx(min(model.loss_curve_), rel=1e-15)
    assert model.loss_ == pytest.approx(np.mean((model.predict(X) - y.reshape(
        model.predict(X).shape)) ** 2) if held_out == 0 else model.result_.mse["train"])


def test_coefs_fold_the_scaling_delays_and_members_in():
    rng = np.random.default_rng(6)
    X = rng.uniform(-3, 5, (60, 3))
    y = np.sin(X[:, 0]) + 0.3 * X[:, 1] + 10
    model = NetjacRegressor(hidden_layer_sizes=4, delays=(0, 2), max_iter=5, ensemble=1,
                            random_state=0).fit(X, y)
    # coefs_[0] reads the delayed rows delay by delay: x(t), then x(t - 2).
    windows = model._windows(X)
    delayed = np.concatenate([windows[:, 2, :], windows[:, 0, :]], axis=1)
    assert model.coefs_[0].shape == (6, 4)
    np.testing.assert_allclose(mlp_view(model, delayed).predict(delayed), model.predict(X),
                               rtol=1e-12)
    # An ensemble's coefs_ hold one network per member, whose mean is the prediction.
    ensemble = NetjacRegressor(hidden_layer_sizes=(3, 2), activation="logistic", max_iter=5,
                               ensemble=3, random_state=0).fit(X, y)
    assert [c.shape for c in ensemble.coefs_] == [(3, 3, 3), (3, 3, 2), (3, 2, 1)]
    each = []
    for k in range(3):
        member = clone(ensemble).set_params(ensemble=1)
        member.network_, member.params_ = ensemble.network_, ensemble.params_[k]
        member.n_outputs_, member.n_features_in_ = 1, 3
        each.append(mlp_view(member, X).predict(X))
    np.testing.assert_allclose(np.mean(each, axis=0), ensemble.predict(X), rtol=1e-12)
    # A non-linear output under target scaling does not fold: said, not faked.
    curved = NetjacRegressor(hidden_layer_sizes=2, output_transfer="Logistic", max_iter=2,
                             ensemble=1).fit(X, y)
    assert curved.out_activation_ == "logistic"
    with pytest.raises(AttributeError, match="cannot be folded"):
        curved.coefs_


def test_max_iter_ending_the_fit_warns_and_converging_does_not():
    X = np.linspace(-1, 1, 40)[:, None]
    with pytest.warns(ConvergenceWarning, match=r"max_iter \(2\)"):
        NetjacRegressor(hidden_layer_sizes=3, max_iter=2, min_gradient=0.0,
                        random_state=0).fit(X, np.sin(3 * X[:, 0]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = NetjacRegressor(hidden_layer_sizes=(), max_iter=50, ensemble=2,
                                random_state=0).fit(X, 2 * X[:, 0] + 1)
    assert model.result_.stop != "epochs"


def test_a_tiny_fit_holds_out_nothing_rather_than_one_row():
    X = np.linspace(-1, 1, 8)[:, None]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.simplefilter("ignore", ConvergenceWarning)
        # x squared on 8 rows: in 5 epochs some members prune every weight, and say so.
        warnings.filterwarnings("ignore", ".*pruned every weight", RuntimeWarning)
        model = NetjacRegressor(hidden_layer_sizes=2, max_iter=5, random_state=0).fit(
            X, X[:, 0] ** 2)
    assert model.result_.counts[1] == 0 and model.best_validation_score_ is None
    assert model.validation_scores_ is None and model.best_loss_ is not None


def test_partial_fit_is_absent_and_says_why():
    model = NetjacRegressor()
    assert not hasattr(model, "partial_fit")
    with pytest.raises(AttributeError, match="whole training set at once"):
        model.partial_fit(np.zeros((3, 1)), np.zeros(3))


def test_a_costly_fit_warns_before_it_trains(monkeypatch):
    # The case: 64 features, 100 hidden neurons, 1797 samples, five members.
    memory, operations = sklearn_module.fit_cost(6601, 1527, 5)
    assert memory == 3 * 8 * 6601 ** 2 and operations > 5 * sklearn_module.COST_OPERATIONS
    assert sklearn_module.fit_cost(661, 1527, 5)[1] < sklearn_module.COST_OPERATIONS
    # The warning comes before training starts.
    monkeypatch.setattr(sklearn_module, "COST_OPERATIONS", 1.0)
    X = np.linspace(-1, 1, 20)[:, None]
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")

        def train(*args, **kwargs):
            assert [w.category for w in said] == [sklearn_module.FitCostWarning]
            raise KeyboardInterrupt
        monkeypatch.setattr(sklearn_module, "train", train)
        with pytest.raises(KeyboardInterrupt):
            NetjacRegressor(hidden_layer_sizes=3, ensemble=1, random_state=0).fit(X, X[:, 0])
    # 3 held-out values are too few to stop on: all 20 samples train (under Bayes).
    assert "10 parameters on 20 training samples" in str(said[0].message)


def test_a_sparse_x_too_large_to_densify_is_refused(monkeypatch):
    monkeypatch.setattr(sklearn_module, "DENSE_MEMORY_SHARE", 1e-12)
    X = scipy_sparse.eye(30, format="csr")
    with pytest.raises(ValueError, match="X: a sparse matrix of 30 x 30 takes"):
        NetjacRegressor().fit(X, np.ones(30))


def test_verbose_tags_each_members_lines(capsys):
    X = np.linspace(-1, 1, 30)[:, None]
    NetjacRegressor(hidden_layer_sizes=2, max_iter=2, min_gradient=0.0, verbose=True,
                    ensemble=3, random_state=0).fit(X, X[:, 0] ** 2)
    lines = capsys.readouterr().out.splitlines()
    heads = sorted(line.split(", training")[0] for line in lines)
    assert heads == sorted("Member %d, epoch %d/2" % (k, e) for k in range(3) for e in range(3))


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


def test_alpha_is_the_trainers_weight_decay_and_meets_ridge_on_a_linear_network():
    rng = np.random.default_rng(8)
    X = rng.uniform(-1, 1, (200, 3))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=200)
    settings = {"hidden_layer_sizes": 6, "ensemble": 1, "max_iter": 15, "random_state": 0}
    plain = NetjacRegressor(**settings).fit(X, y)
    decayed = NetjacRegressor(alpha=0.3, **settings).fit(X, y)
    # The estimator's alpha is the trainer's setting: the same training by netjac.train.
    assert decayed.result_.counts[1] > 0
    from netjac import train
    kept = decayed._held_out(decayed.network_, y[:, None], check_random_state_seeds(0)[1])
    direct = train(decayed.network_, X, y[:, None], seed=check_random_state_seeds(0)[0],
                   masks=(~kept, kept, np.zeros(200, bool)), epochs=15, alpha=0.3)
    np.testing.assert_array_equal(direct.params, decayed.params_)
    # It changes the fit: the weights shrink, the biases are not penalised.
    assert not np.array_equal(plain.params_, decayed.params_)
    assert sum(np.sum(c ** 2) for c in decayed.coefs_) < sum(np.sum(c ** 2) for c in plain.coefs_)

    # A linear network in raw units (no scaling, no early stopping) meets the closed-form
    # ridge solution: the weights (X_c'X_c + alpha I)^-1 X_c'y_c on centred data, the bias
    # unpenalised.
    Z = rng.normal(size=(50, 4)) * [1.0, 3.0, 0.5, 2.0] + [1.0, -2.0, 0.0, 5.0]
    t = Z @ [0.5, -1.0, 2.0, 0.3] + 7.0 + 0.2 * rng.normal(size=50)
    for alpha in (0.0, 2.0, 50.0):
        model = NetjacRegressor(hidden_layer_sizes=(), alpha=alpha, early_stopping=False,
                                scale_inputs=False, scale_targets=False, ensemble=1,
                                max_iter=50, min_gradient=0.0, random_state=0).fit(Z, t)
        Zc, tc = Z - Z.mean(axis=0), t - t.mean()
        w = np.linalg.solve(Zc.T @ Zc + alpha * np.eye(4), Zc.T @ tc)
        np.testing.assert_allclose(model.coefs_[0][:, 0], w, rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(model.intercepts_[0], [t.mean() - Z.mean(axis=0) @ w],
                                   rtol=1e-8)


def check_random_state_seeds(random_state):
    """The estimator's two seeds (initial parameters, split) for a random_state."""
    from sklearn.utils import check_random_state
    return [int(s) for s in check_random_state(random_state).randint(0, 2**31 - 1, size=2)]


def test_an_unchanged_mlp_grid_over_alpha_runs():
    from sklearn.model_selection import GridSearchCV
    rng = np.random.default_rng(9)
    X = rng.uniform(-1, 1, (90, 2))
    y = X[:, 0] ** 2 - X[:, 1]
    grid = GridSearchCV(NetjacRegressor(ensemble=1, max_iter=10, random_state=0),
                        {"alpha": [1e-4, 1e-1, 10.0]}, cv=3).fit(X, y)
    assert grid.best_params_["alpha"] in (1e-4, 1e-1, 10.0)
    with pytest.raises(Exception, match="alpha must be 0 under bayes"):
        NetjacRegressor(alpha=0.1, regularization="bayes").fit(X, y)


def test_auto_sizes_the_hidden_layer_from_the_training_targets():
    from netjac.sklearn import auto_hidden
    # At most one parameter per two known training targets: h (inputs + 1) + outputs (h + 1).
    assert auto_hidden(1000.0, 3, 1) == 10
    assert auto_hidden(54.0, 4, 1) == 4      # 6 h + 1 <= 27
    assert auto_hidden(90.0, 3, 3) == 6      # 7 h + 3 <= 45
    assert auto_hidden(5.0, 3, 1) == 1
    rng = np.random.default_rng(10)
    X = rng.uniform(-1, 1, (200, 4))
    y = X[:, 0] - X[:, 1] ** 2
    auto = dict(ensemble=1, max_iter=5, random_state=0)
    # Early stopping on 30 validation values: the candidates are the linear model and the
    # full and the small layer, compared on that validation set.
    choice = NetjacRegressor(**auto).fit(X, y).auto_choice_
    assert choice["rule"] == "validation" and set(choice["errors"]) == {(), (10,), (5,)}
    # 40 samples hold out 6 values, too few: cross-validation, the first network capped,
    # 6 h + 1 <= 20, and the networks train under Bayes.
    small = NetjacRegressor(**auto).fit(X[:40], y[:40])
    assert small.auto_choice_["rule"] == "cross-validation"
    assert set(small.auto_choice_["errors"]) == {(), (3,), (5,)}
    # Without early stopping, cross-validation too: 200 targets, 6 h + 1 <= 100.
    unstopped = NetjacRegressor(early_stopping=False, **auto).fit(X, y).auto_choice_
    assert unstopped["rule"] == "cross-validation"
    assert set(unstopped["errors"]) == {(), (10,), (5,)}
    # Below 6 samples the linear model, without a choice to measure.
    tiny = NetjacRegressor(**auto).fit(X[:5], y[:5])
    assert (tiny.auto_choice_["rule"], tiny.hidden_layer_sizes_) == ("too few samples", ())


def minmax(v):
    """The network's default step: each column mapped to [-1, 1], as (gain, shift)."""
    low, high = v.min(axis=0), v.max(axis=0)
    return 2.0 / (high - low), -1.0 - 2.0 * low / (high - low)


def loo_ridge(Z, t, alphas):
    """The decay of `alphas` of the least leave-one-out error, each sample refitted without
    it (ridge with an unpenalised intercept), and its fit on every sample."""
    def fit(Z, t, a):
        zm, tm = Z.mean(axis=0), t.mean()
        w = np.linalg.solve((Z - zm).T @ (Z - zm) + a * np.eye(Z.shape[1]), (Z - zm).T @ (t - tm))
        return w, tm - zm @ w
    def loo(a):
        out = [np.delete(np.arange(len(t)), i) for i in range(len(t))]
        return sum((t[i] - Z[i] @ w - b) ** 2
                   for i, rows in enumerate(out) for w, b in [fit(Z[rows], t[rows], a)])
    best = min(alphas, key=loo)
    return best, fit(Z, t, best)


def test_auto_fits_a_linear_truth_by_leave_one_out_ridge():
    from netjac.sklearn import RIDGE_ALPHAS
    rng = np.random.default_rng(11)
    X = rng.uniform(0, 10, (30, 3)) * [1.0, 5.0, 0.2]
    y = 3.0 + X @ [0.4, -0.1, 2.0] + 0.3 * rng.normal(size=30)
    model = NetjacRegressor(random_state=3).fit(X, y)
    assert model.auto_choice_["rule"] == "cross-validation"
    assert model.hidden_layer_sizes_ == () and model.auto_choice_["chosen"] == ()
    # The reference: in the network's units (inputs and targets mapped to [-1, 1]) the
    # weight decay the samples left out one at a time choose, each refitted without it; the
    # trainer's decay is that over the targets' gain squared (its errors are in target
    # units).
    (gx, sx), (gt, st) = minmax(X), minmax(y[:, None])
    decay, (w, b) = loo_ridge(X * gx + sx, y * gt[0] + st[0], RIDGE_ALPHAS)
    assert model.alpha_ == pytest.approx(decay / gt[0] ** 2, rel=1e-12)
    X_new = rng.uniform(0, 10, (20, 3))
    expected = ((X_new * gx + sx) @ w + b - st[0]) / gt[0]
    np.testing.assert_allclose(model.predict(X_new), expected, rtol=1e-9, atol=1e-9)
    # A warm start trains the one linear model further, whatever `ensemble` says, with its
    # weight decay: the same fit.
    model.set_params(warm_start=True).fit(X, y)
    assert model.params_.shape == (4,) and model.alpha_ == pytest.approx(decay / gt[0] ** 2)
    np.testing.assert_allclose(model.predict(X_new), expected, rtol=1e-9, atol=1e-9)
    # A series: the same, the inputs at delays 0 to 2 (zeros before the first row).
    u = rng.uniform(-2, 2, 60)
    t = 1.0 + 0.5 * u + np.r_[0, 0.8 * u[:-1]] - np.r_[0, 0, 0.3 * u[:-2]]
    t = t + 0.05 * rng.normal(size=60)
    series = NetjacRegressor(delays=(0, 1, 2), random_state=0).fit(u[:, None], t)
    assert series.hidden_layer_sizes_ == ()
    (gu, su), (gt, st) = minmax(u[:, None]), minmax(t[:, None])
    lags = np.column_stack([np.r_[np.zeros(d), u[:60 - d]] for d in (0, 1, 2)]) * gu + su
    decay, (w, b) = loo_ridge(lags, t * gt[0] + st[0], RIDGE_ALPHAS)
    np.testing.assert_allclose(series.predict(u[:, None]), (lags @ w + b - st[0]) / gt[0],
                               rtol=1e-9, atol=1e-9)


def test_auto_picks_a_network_for_a_curve_and_chooses_alike_for_a_random_state():
    rng = np.random.default_rng(12)
    for n in (40, 300):  # cross-validation, then the validation set
        X = rng.uniform(-1, 1, (n, 2))
        y = np.sin(3 * X[:, 0]) + X[:, 1] ** 2 + 0.02 * rng.normal(size=n)
        model = NetjacRegressor(random_state=5).fit(X, y)
        errors = model.auto_choice_["errors"]
        assert model.hidden_layer_sizes_ != () and model.auto_choice_["chosen"] != ()
        assert errors[()] > 3 * errors[model.hidden_layer_sizes_]
        again = NetjacRegressor(random_state=5).fit(X, y)
        assert again.auto_choice_ == model.auto_choice_
        np.testing.assert_array_equal(again.predict(X), model.predict(X))
