"""netjac.Network, netjac.train and the outputs: building, shape checks, training as the
command trains, stopping rules, callbacks and the closed loop."""
import json
import os
import pickle
import subprocess

import numpy as np
import pytest

import netjac
from conftest import TDNN

NARX = {
    "inputs": [{"name": "u", "size": 1}, {"name": "y", "size": 1}],
    "layers": [{"name": "hidden", "size": 6, "transfer": "HyperbolicTangent"},
               {"name": "out", "size": 1}],
    "weights": [{"from": "u", "to": "hidden", "delays": [1, 2]},
                {"from": "y", "to": "hidden", "delays": [1, 2]},
                {"from": "hidden", "to": "out"}],
    "outputs": [{"layer": "out"}],
}


def series(q=6, steps=30, seed=0):
    rng = np.random.default_rng(seed)
    u = rng.uniform(-1, 1, (q, steps, 1))
    y = np.zeros_like(u)
    y[:, 1:] = 0.7 * np.sin(2 * u[:, :-1])
    y[:, 2:] += 0.4 * u[:, :-2] ** 2
    return u, y


def test_a_network_from_a_dict_a_string_or_a_file_is_the_same(tmp_path):
    path = tmp_path / "net.json"
    path.write_text(json.dumps(TDNN))
    nets = [netjac.Network(TDNN), netjac.Network(json.dumps(TDNN)), netjac.Network(path),
            netjac.Network(str(path))]
    for net in nets:
        assert (net.num_params, net.input_rows, net.output_rows, net.delay_states) == (41, 1, 1, 2)
        assert np.array_equal(net.description["long"], nets[0].description["long"])
        assert np.array_equal(net.initial_params(3), nets[0].initial_params(3))
    blocks = nets[0].param_blocks
    assert [b["name"] for b in blocks][:2] == ["weight u->hidden", "bias hidden"]
    assert blocks[0]["shape"] == (8, 3) and sum(b["count"] for b in blocks) == 41


def test_a_bad_definition_names_its_field():
    bad = json.loads(json.dumps(TDNN))
    bad["layers"][0]["transfer"] = "Tanh"
    with pytest.raises(netjac.DefinitionError) as raised:
        netjac.Network(bad)
    assert isinstance(raised.value, ValueError)
    assert raised.value.identifier == "netjac:definition"
    assert str(raised.value).startswith("netjac:definition: layers[0].transfer: unknown")
    with pytest.raises(TypeError):
        netjac.Network(42)


@pytest.mark.parametrize("text, message", [
    ('{"comment": ' + "[" * 100000 + "]" * 100000 + "}",
     "line 1, column 268: arrays and objects nest deeper than 256 levels"),
    ('{\n  "inputs": [\n}', "line 3, column 1: not valid JSON: unexpected '}' where a value"),
])
def test_a_hostile_text_is_refused_with_its_place(text, message):
    # A deep text once overflowed the stack and ended the interpreter.
    with pytest.raises(netjac.DefinitionError) as raised:
        netjac.Network(text)
    assert message in str(raised.value)


@pytest.mark.parametrize("what, inputs, targets, words", [
    ("inputs", np.zeros((5, 9)), np.zeros((5, 7, 1)),
     "inputs: expected shape (samples, 2 + steps, 1): the network has 2 history steps, got (5, 9)"),
    ("inputs", np.zeros((5, 2, 1)), np.zeros((5, 0, 1)), "got (5, 2, 1)"),
    ("targets", np.zeros((5, 9, 1)), np.zeros((5, 8, 1)),
     "targets: expected shape (5, 7, 1) or (5, 9, 1) for 5 samples of 7 steps, got (5, 8, 1)"),
    ("targets", np.zeros((5, 9, 1)), np.zeros((4, 7, 1)), "got (4, 7, 1)"),
    ("params", np.zeros((5, 9, 1)), np.zeros((5, 7, 1)), "params: expected shape (41,)"),
])
def test_data_of_the_wrong_shape_names_the_expected_one(what, inputs, targets, words):
    net = netjac.Network(TDNN)
    params = np.zeros(40) if what == "params" else net.initial_params()
    with pytest.raises(ValueError) as raised:
        net.evaluate(params, inputs, targets)
    assert words in str(raised.value)


def test_targets_with_the_history_steps_drop_them():
    net = netjac.Network(TDNN)
    u, y = series()
    p = net.initial_params()
    with_history = net.evaluate(p, u, y, threads=1)
    without = net.evaluate(p, u, y[:, 2:], threads=1)
    assert np.array_equal(with_history.jj, without.jj)
    assert with_history.counts[0] == 6 * 28


def test_simulate_sums_are_the_calls_and_outputs_fit_them():
    net = netjac.Network(TDNN)
    u, y = series()
    p = net.initial_params()
    inputs = net.call_inputs(p, u, y)
    _, _, perfs, counts = netjac.evaluate(inputs, threads=1)
    outputs, sim_perfs, sim_counts = netjac.simulate(inputs, threads=1, with_sums=True)
    assert np.array_equal(perfs, sim_perfs) and np.array_equal(counts, sim_counts)
    predicted = net.predict(p, u)
    assert predicted.shape == (6, 28, 1)
    np.testing.assert_allclose(((y[:, 2:] - predicted) ** 2).sum(), perfs[0, 0], rtol=1e-12)
    assert np.array_equal(predicted, net.module_outputs(outputs, 6, 28, True))


def test_pickle_keeps_the_network():
    net = netjac.Network(TDNN)
    copy = pickle.loads(pickle.dumps(net))
    u, _ = series()
    p = net.initial_params()
    assert np.array_equal(copy.predict(p, u), net.predict(p, u))


def test_fitted_steps_take_the_targets():
    definition = {"inputs": [{"name": "x", "size": 1}],
                  "layers": [{"name": "y", "size": 1}],
                  "weights": [{"from": "x", "to": "y"}],
                  "outputs": [{"layer": "y", "steps": [{"kind": "AffineRescaleA", "fit": True}]}]}
    x = np.linspace(0, 1, 20)
    net = netjac.Network(definition, targets=100 + 50 * x)
    step = net.explicit_definition()["outputs"][0]["steps"][0]
    assert step["gains"] == [pytest.approx(2 / 50)]
    with pytest.raises(netjac.DefinitionError):
        netjac.Network(definition)
    # Input ranges from the data keep the fitted steps as they were fitted.
    ranged = net.with_input_ranges(3 * x)
    assert ranged.explicit_definition()["outputs"][0]["steps"][0] == step
    assert ranged.explicit_definition()["inputs"][0]["range"] == [[0.0, 3.0]]



def test_a_constant_input_row_gets_a_unit_half_width():
    # The trainer's rule, as the command and the estimator take it: a zero width would scale
    # the row's initial weights by 1e12.
    definition = {"inputs": [{"name": "x", "size": 2, "steps": []}],
                  "layers": [{"name": "y", "size": 1}],
                  "weights": [{"from": "x", "to": "y"}],
                  "outputs": [{"layer": "y", "steps": []}]}
    x = np.column_stack([np.full(4, 5.0), np.arange(4.0)])
    ranged = netjac.Network(definition).with_input_ranges(x)
    assert ranged.explicit_definition()["inputs"][0]["range"] == [[4.0, 6.0], [0.0, 3.0]]
    assert np.all(np.abs(ranged.initial_params()) < 100)

def read_series_csv(path):
    """The command's series CSV (u, y; blank lines between sequences) as (q, steps, 1) arrays."""
    sequences, current = [], []
    for line in open(path).read().splitlines()[1:] + [""]:
        if line.strip():
            current.append([float(v) for v in line.split(",")])
        elif current:
            sequences.append(current)
            current = []
    data = np.array(sequences)
    return data[:, :, :1], data[:, :, 1:]


def test_training_is_the_commands_epoch_for_epoch(tmp_path):
    command = os.environ.get("NETJAC_COMMAND")
    if not command:
        pytest.skip("NETJAC_COMMAND (the netjac executable) is not set")
    data, network = tmp_path / "demo.csv", tmp_path / "demo.json"
    subprocess.run([command, "demo", "--write-data", str(data)], check=True, capture_output=True)
    definition = json.loads(subprocess.run([command, "demo", "--print-network"], check=True,
                                           capture_output=True, text=True).stdout)
    # The command scales inputs and outputs without processing steps by default; an explicit
    # empty list keeps the raw units that the package trains on.
    for entry in definition["outputs"] + definition.get("inputs", []):
        entry["steps"] = []
    network.write_text(json.dumps(definition))
    lines = subprocess.run([command, "train", str(network), "--data", str(data), "--layout",
                            "series", "--json", "--threads", "1", "--epochs", "12"],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    expected = [json.loads(line) for line in lines if '"epoch"' in line]
    summary = json.loads(lines[-1])
    u, y = read_series_csv(data)
    result = netjac.train(netjac.Network(network), u, y, epochs=12, threads=1)
    assert len(result.history["epoch"]) == len(expected)
    for k, e in enumerate(expected):
        for key in ("train", "validation", "test", "mu", "gradient"):
            assert result.history[key][k] == e[key], (k, key)
    assert (result.stop, result.epochs, result.best_epoch) == (summary["stop"],
                                                               summary["epochs"],
                                                               summary["bestEpoch"])


def test_training_is_the_same_bits_on_any_thread_count():
    # 91 parameters on 4000 samples: several chunks of samples, several threads.
    x = np.linspace(-2, 2, 4000).reshape(-1, 1)
    y = np.sin(2 * x) + 0.1 * x * x
    net = netjac.Network({"inputs": [{"name": "x", "size": 1}],
                          "layers": [{"name": "h", "size": 30, "transfer": "HyperbolicTangent"},
                                     {"name": "out", "transfer": "Linear"}],
                          "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "out"}],
                          "outputs": [{"layer": "out", "size": 1}]})
    one = netjac.train(net, x, y, epochs=15, threads=1).params
    for threads in (3, 7, 0, -1):
        assert np.array_equal(netjac.train(net, x, y, epochs=15, threads=threads).params, one)


def test_early_stopping_keeps_the_best_validation_epoch():
    rng = np.random.default_rng(5)
    x = rng.uniform(-1, 1, (40, 1))
    y = np.sin(3 * x) + 0.3 * rng.normal(size=x.shape)
    net = netjac.Network({"inputs": [{"name": "x", "size": 1}],
                          "layers": [{"name": "h", "size": 12, "transfer": "HyperbolicTangent"},
                                     {"name": "y", "size": 1}],
                          "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
                          "outputs": [{"layer": "y"}]})
    train = np.arange(40) < 20
    masks = (train, ~train, np.zeros(40, bool))
    seen = []
    result = netjac.train(net, x, y, masks=masks, epochs=500, max_fail=3, callback=seen.append)
    assert result.stop == "validation"
    h = result.history
    assert [r["epoch"] for r in seen] == list(h["epoch"]) == list(range(result.epochs + 1))
    assert result.best_epoch == result.epochs - 3
    assert h["validation"][result.best_epoch] == np.min(h["validation"])
    assert result.mse["validation"] == h["validation"][result.best_epoch]
    assert np.isnan(result.mse["test"]) and np.all(np.isnan(h["test"]))
    assert result.counts == (20.0, 20.0, 0.0)


def test_a_kept_start_warns_and_a_small_validation_set_falls_back_to_bayes():
    # Validation targets that the initial network fits exactly: no epoch can do better, so the
    # start is kept, which the result says and a warning tells.
    rng = np.random.default_rng(6)
    x = rng.uniform(-1, 1, (60, 1))
    net = netjac.Network({"inputs": [{"name": "x", "size": 1}],
                          "layers": [{"name": "h", "size": 5, "transfer": "HyperbolicTangent"},
                                     {"name": "y", "size": 1}],
                          "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
                          "outputs": [{"layer": "y", "steps": []}]})
    start = net.initial_params(1)
    y = np.sin(3 * x)
    validation = np.arange(60) % 2 == 1
    y[validation] = net.predict(start, x)[validation]
    masks = (~validation, validation, np.zeros(60, bool))
    with pytest.warns(RuntimeWarning, match="kept the starting parameters"):
        result = netjac.train(net, x, y, masks=masks, max_fail=2)
    assert (result.start_kept, result.best_epoch, result.stop) == (True, 0, "validation")
    assert np.array_equal(result.params, start)
    # Member 1 starts elsewhere (seed 2) and learns; the warning counts member 0 alone.
    with pytest.warns(RuntimeWarning, match="1 of 2 members"):
        both = netjac.train(net, x, y, masks=masks, max_fail=2, ensemble=2)
    assert both.start_kept and [m.start_kept for m in both.members] == [True, False]
    # 30 validation values stop early; with min_validation above them, Bayes trains instead.
    fell = netjac.train(net, x, np.sin(3 * x), masks=masks, min_validation=31, epochs=30)
    assert (fell.regularization, fell.fell_back, fell.start_kept) == ("bayes", True, False)
    assert "alpha" in fell.history and fell.best_epoch == fell.epochs
    plain = netjac.train(net, x, np.sin(3 * x), masks=masks, epochs=30)
    assert (plain.regularization, plain.fell_back) == ("none", False)
    # Targets uncorrelated with x: Bayes on the weight alone prunes it, and says so.
    line = netjac.Network({"inputs": [{"name": "x", "size": 1}], "layers": [{"name": "y", "size": 1}],
                           "weights": [{"from": "x", "to": "y"}], "outputs": [{"layer": "y"}]})
    flat_x, flat_y = np.array([-2, -1, 0, 1, 2, -1.5, 1.5]), np.array([3, 1, 2, 1, 3, 2, 2.0])
    with pytest.warns(RuntimeWarning, match="pruned every weight"):
        pruned = netjac.train(line, flat_x, flat_y, regularization="bayes",
                              regularize_biases=False, split=(1, 0, 0))
    assert pruned.weights_pruned and not pruned.restarted
    assert not fell.weights_pruned


def test_a_callback_returning_true_stops_after_its_epoch():
    u, y = series()
    result = netjac.train(netjac.Network(TDNN), u, y, split=(1.0, 0.0, 0.0),
                          callback=lambda record: record["epoch"] == 3)
    assert (result.stop, result.epochs, result.best_epoch) == ("interrupted", 3, 3)


def test_a_callback_error_stops_training_and_is_raised():
    u, y = series()

    def stop(record):
        if record["epoch"] == 2:
            raise KeyError("enough")

    with pytest.raises(KeyError, match="enough"):
        netjac.train(netjac.Network(TDNN), u, y, callback=stop)


def test_progress_bar_and_bad_settings(capsys):
    u, y = series()
    net = netjac.Network(TDNN)
    netjac.train(net, u, y, epochs=3, progress=True)
    assert "epoch" in capsys.readouterr().err
    with pytest.raises(ValueError, match="mu_decrease must lie between 0 and 1"):
        netjac.train(net, u, y, mu_decrease=2.0)
    with pytest.raises(TypeError, match="unknown settings: learning_rate"):
        netjac.train(net, u, y, learning_rate=0.1)
    with pytest.raises(ValueError, match="split"):
        netjac.train(net, u, y, split=(0.5, 0.6))
    with pytest.raises(ValueError, match='^split_mode must be block, interleaved or random, '
                       'not "blocks"$'):
        netjac.train(net, u, y, split_mode="blocks")
    for keywords in ({"threads": "two"}, {"block_size": 2.5}, {"split_seed": None}):
        (name, value), = keywords.items()
        with pytest.raises(TypeError, match="^%s: expected an integer, got %s$"
                           % (name, type(value).__name__)):
            netjac.train(net, u, y, **keywords)
    with pytest.raises(TypeError, match="^seed: expected an integer, got str$"):
        net.initial_params("1")


def test_a_series_splits_in_time_unless_told_otherwise():
    from netjac import _netjac
    y = np.ones((1, 10 * 2))  # 10 time steps of 2 sequences, time step by time step
    def sets(steps, mode=None):
        m = np.asarray(_netjac.split_masks(y[:, :steps * 2], 1, 2, steps, [0.6, 0.2, 0.2], 3,
                                           None, mode)).reshape(3, -1)
        return "".join("rae"[int(np.nanargmax(np.nan_to_num(m[:, c])))] for c in range(m.shape[1]))
    assert sets(10) == "r" * 12 + "a" * 4 + "e" * 4
    assert sets(10, "interleaved") == "rarer" * 4
    assert sets(10, "random") != sets(10) and sorted(sets(10, "random")) == sorted(sets(10))
    assert sets(1) == sets(1, "random")  # one time step: a static sample, split at random
    u, t = series()
    counts = [netjac.train(netjac.Network(TDNN), u, t, epochs=1, split_mode=m).counts
              for m in ("block", "interleaved", "random")]
    assert counts[0] == counts[1] == counts[2]


def test_bayesian_regularization_reports_its_state():
    u, y = series()
    result = netjac.train(netjac.Network(TDNN), u, y, regularization="bayes", epochs=20,
                          split=(1.0, 0.0, 0.0), callback=lambda r: r.update(checked=True))
    assert result.epochs >= 1 and np.isfinite(result.mse["train"])
    with pytest.raises(ValueError, match="regularization"):
        netjac.train(netjac.Network(TDNN), u, y, regularization="l2")


def test_the_log_evidence_of_a_linear_network_is_its_gaussian_marginal():
    # At the Bayesian fixed point of a linear network (no steps: the data's own units), the
    # log evidence equals ln N(y | 0, I / (2 beta) + X X' / (2 alpha)) with X = [x, 1], the
    # exact marginal likelihood of noise variance 1 / (2 beta) and prior variance 1 / (2 alpha).
    rng = np.random.default_rng(3)
    x = rng.uniform(-1, 1, (60, 3))
    y = x @ np.array([1.5, -0.7, 0.2]) + 0.4 + 0.2 * rng.standard_normal(60)
    linear = {"inputs": [{"name": "x", "size": 3, "steps": []}],
              "layers": [{"name": "y", "size": 1}],
              "weights": [{"from": "x", "to": "y"}],
              "outputs": [{"layer": "y", "steps": []}]}
    net = netjac.Network(linear)
    settings = dict(regularization="bayes", bayes_groups=False, epochs=1000,
                    bayes_tolerance=1e-13, min_gradient=0.0, threads=1)
    result = netjac.train(net, x, y, **settings)
    alpha, beta = result.history["alpha"][-1], result.history["beta"][-1]
    X = np.column_stack([x, np.ones(60)])
    C = np.eye(60) / (2 * beta) + X @ X.T / (2 * alpha)
    exact = -0.5 * (60 * np.log(2 * np.pi) + np.linalg.slogdet(C)[1]
                    + y @ np.linalg.solve(C, y))
    assert result.log_evidence == pytest.approx(exact, rel=1e-8)
    assert result.history["log_evidence"][-1] == result.log_evidence
    assert np.isnan(result.history["log_evidence"][0])  # no factor before the first epoch
    # An ensemble's is its members' own; none without Bayes.
    three = netjac.train(net, x, y, ensemble=3, **settings)
    assert three.log_evidence.shape == (3,)
    assert list(three.log_evidence) == [m.log_evidence for m in three.members]
    assert np.isnan(netjac.train(net, x, y, epochs=5, split=(0.5, 0.5, 0.0)).log_evidence)


def test_the_closed_loop_feeds_the_outputs_back():
    u, y = series(q=3, steps=12)
    net = netjac.Network(NARX)
    p = net.initial_params(2)
    inputs = np.concatenate([u, y], axis=2)
    closed = net.predict(p, inputs, feedback={"y": "out"}, threads=1)
    # The same outputs in open loop when the y input holds the closed loop's own outputs.
    fed = inputs.copy()
    fed[:, 2:, 1:] = closed
    assert np.array_equal(net.predict(p, fed, threads=1), closed)
    assert not np.array_equal(net.predict(p, inputs, threads=1), closed)
    with pytest.raises(ValueError, match="no input 'v'"):
        net.predict(p, inputs, feedback={"v": "out"})


def test_input_steps_fitted_on_the_inputs_apply_before_every_call():
    rng = np.random.RandomState(4)
    x = np.column_stack([rng.uniform(0, 100, 30), rng.uniform(-5, 5, 30)])
    definition = {"inputs": [{"name": "x", "size": 2, "range": [-1, 1],
                              "steps": [{"kind": "AffineRescaleA", "fit": True}]}],
                  "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"},
                             {"name": "o", "size": 1}],
                  "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
                  "outputs": [{"layer": "o", "steps": []}]}
    net = netjac.Network(definition, inputs=x)
    step = net.explicit_definition()["inputs"][0]["steps"][0]
    by_hand = (x - np.array(step["offsets"])) * np.array(step["gains"]) + step["targetOffset"]
    assert np.allclose(by_hand.min(axis=0), -1) and np.allclose(by_hand.max(axis=0), 1)
    raw = dict(definition, inputs=[dict(definition["inputs"][0], steps=[])])
    params = net.initial_params(3)
    np.testing.assert_allclose(net.predict(params, x),
                               netjac.Network(raw).predict(params, by_hand), rtol=1e-14)
    with pytest.raises(netjac.DefinitionError, match="needs the input data"):
        netjac.Network(definition)
    # The defaults give every input and output without steps a min-max map.
    filled = netjac.with_default_steps(raw | {"inputs": [{"name": "x", "size": 2}]})
    assert filled["inputs"][0]["steps"][0]["kind"] == "AffineRescaleA"
    assert filled["outputs"][0]["steps"] == []


def test_horizon_equals_appending_one_forecast_at_a_time():
    definition = {"inputs": [{"name": "y", "size": 1, "stepsOf": "o"}],
                  "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"},
                             {"name": "o", "size": 1}],
                  "weights": [{"from": "y", "to": "h", "delays": [1, 2]},
                              {"from": "h", "to": "o"}],
                  "outputs": [{"layer": "o", "steps": [{"kind": "AffineRescaleA", "fit": True}]}]}
    series = 50 + 30 * np.sin(np.arange(40) / 4.0)
    net = netjac.Network(definition, targets=series, inputs=series[None, :, None])
    params = net.initial_params(5)
    forecast = net.predict(params, series[None, :, None], feedback={"y": "o"}, horizon=3)
    assert forecast.shape == (1, 3, 1)
    grown = list(series)
    for k in range(3):
        # One open-loop step: the last two values as history, a placeholder at the new step.
        window = np.array(grown[-2:] + [0.0])[None, :, None]
        step = net.predict(params, window)[0, -1, 0]
        assert abs(step - forecast[0, k, 0]) <= 1e-9 * (1 + abs(step)), k
        grown.append(step)
    with pytest.raises(ValueError, match="closed loop"):
        net.predict(params, series[None, :, None], horizon=3)


def test_a_forecasts_first_interval_is_the_forecast_plus_the_historys_one_step_errors():
    # Step 1 of every path is the forecast plus one resampled one-step error of the history,
    # so its bounds are the quantiles of those sums; later steps spread further.
    definition = {"inputs": [{"name": "y", "size": 1, "stepsOf": "o"}],
                  "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"},
                             {"name": "o", "size": 1}],
                  "weights": [{"from": "y", "to": "h", "delays": [1, 2]},
                              {"from": "h", "to": "o"}],
                  "outputs": [{"layer": "o", "steps": [{"kind": "AffineRescaleA", "fit": True}]}]}
    rng = np.random.default_rng(2)
    series = 50 + 30 * np.sin(np.arange(60) / 4.0) + rng.normal(0, 2, 60)
    net = netjac.Network(definition, targets=series, inputs=series[None, :, None])
    history = series[None, :, None]
    params = netjac.train(net, history, series[None, 2:, None], epochs=20,
                          split=(1, 0, 0)).params
    forecast, bounds = net.predict(params, history, feedback={"y": "o"}, horizon=4,
                                   interval=(80, 95), interval_paths=20000)
    errors = series[2:] - net.predict(params, history)[0, :, 0]
    n = len(errors)
    for level, (lower, upper) in bounds.items():
        tail = (100 - level) / 200
        # The paths' quantile of a draw from n errors lies within one order statistic of theirs.
        for bound, q in ((lower, tail), (upper, 1 - tail)):
            near = forecast[0, 0, 0] + np.quantile(errors, [max(q - 1 / n, 0), min(q + 1 / n, 1)])
            assert near[0] - 1e-9 <= bound[0, 0, 0] <= near[1] + 1e-9, (level, q)
        assert np.all(lower < forecast) and np.all(forecast < upper)
        assert upper[0, -1, 0] - lower[0, -1, 0] > upper[0, 0, 0] - lower[0, 0, 0]
    again = net.predict(params, history, feedback={"y": "o"}, horizon=4, interval=(80, 95),
                        interval_paths=20000)[1]
    assert all(np.array_equal(again[k][0], bounds[k][0]) for k in bounds)
    with pytest.raises(ValueError, match="give horizon"):
        net.predict(params, history, interval=(80,))


def test_an_ensemble_is_its_members_single_trainings_and_predicts_their_mean():
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, (60, 2))
    y = np.sin(2 * X[:, 0]) + X[:, 1] ** 2
    definition = {"inputs": [{"name": "x", "size": 2}],
                  "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"},
                             {"name": "o", "size": 1}],
                  "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
                  "outputs": [{"layer": "o"}]}
    net = netjac.Network(netjac.with_default_steps(definition), targets=y, inputs=X)
    seen = []
    result = netjac.train(net, X, y, seed=4, ensemble=3, epochs=8,
                          callback=lambda r: seen.append((r["member"], r["epoch"])))
    assert result.params.shape == (3, net.num_params) and len(result.members) == 3
    for k, member in enumerate(result.members):
        alone = netjac.train(net, X, y, seed=4 + k, epochs=8)
        assert np.array_equal(member.params, alone.params), k
        assert np.array_equal(member.history["train"], alone.history["train"]), k
        assert member.stop == alone.stop and not alone.members
        assert sorted(e for m, e in seen if m == k) == list(alone.history["epoch"]), k
    assert np.array_equal(result.params[0], result.members[0].params)
    # The prediction is the members' mean, their spread the standard deviation over them.
    each = np.stack([net.predict(p, X) for p in result.params])
    mean, spread = net.predict(result.params, X, return_std=True)
    assert np.array_equal(net.predict(result.params, X), mean)
    np.testing.assert_allclose(mean, each.sum(axis=0) / 3, rtol=1e-15, atol=1e-15)
    np.testing.assert_allclose(spread, each.std(axis=0), rtol=1e-12, atol=1e-15)
    # The ensemble's sums are those of the mean over the sets the members trained on.
    assert result.counts[0] == alone.counts[0]
    single, zero = net.predict(result.params[1], X, return_std=True)
    assert np.array_equal(single, each[1]) and not zero.any()


def test_fewer_known_targets_than_parameters_warn():
    net = netjac.Network({"inputs": [{"name": "x", "size": 1}],
                          "layers": [{"name": "h", "size": 16, "transfer": "HyperbolicTangent"},
                                     {"name": "y", "size": 1}],
                          "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
                          "outputs": [{"layer": "y"}]})
    x = np.arange(4.0).reshape(4, 1)
    y = np.array([[1.0], [np.nan], [np.nan], [np.nan]])
    with pytest.warns(RuntimeWarning, match="holds 1 known target value, fewer than the "
                                            "network's 49 parameters"):
        netjac.train(net, x, y, epochs=2)


def test_an_ensemble_stopped_early_keeps_every_member():
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, (60, 2))
    y = np.sin(2 * X[:, 0]) + X[:, 1] ** 2
    net = netjac.Network({"inputs": [{"name": "x", "size": 2}],
                          "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"},
                                     {"name": "o", "size": 1}],
                          "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
                          "outputs": [{"layer": "o"}]})
    # One thread: the members one after another, the stop after member 1's epoch 2.
    with pytest.warns(RuntimeWarning, match="1 of 3 members was stopped before they started"):
        result = netjac.train(net, X, y, seed=4, ensemble=3, epochs=8, threads=1,
                              callback=lambda r: r["member"] == 1 and r["epoch"] == 2)
    assert [m.trained for m in result.members] == [True, True, False] and not result.trained
    assert [m.stop for m in result.members][1:] == ["interrupted", "interrupted"]
    untrained = result.members[2]
    assert untrained.epochs == 0 and len(untrained.history["epoch"]) == 0
    assert np.array_equal(untrained.params, net.initial_params(6))
    assert result.params.shape == (3, net.num_params)


def test_an_ensemble_refuses_what_does_not_fit_it():
    net = netjac.Network(TDNN)
    x = np.zeros((2, 12, 1))
    with pytest.raises(ValueError, match="ensemble: expected 1 or more"):
        netjac.train(net, x, x, ensemble=0)
    with pytest.raises(ValueError, match=r"an ensemble of 2 starts from shape \(2, 41\)"):
        netjac.train(net, x, x, ensemble=2, params=np.zeros(41))
    with pytest.raises(ValueError, match="evaluate one member"):
        net.evaluate(np.zeros((2, 41)), x, x[:, 2:])
    with pytest.raises(ValueError, match=r"or \(members, 41\) for an ensemble"):
        net.predict(np.zeros((2, 40)), x)


def test_backtest_is_a_hand_loop_of_train_and_predict_at_each_origin():
    definition = {"inputs": [{"name": "y", "size": 1, "stepsOf": "o"}],
                  "layers": [{"name": "h", "size": 2, "transfer": "HyperbolicTangent"},
                             {"name": "o", "size": 1}],
                  "weights": [{"from": "y", "to": "h", "delays": [1, 2]},
                              {"from": "h", "to": "o"}],
                  "outputs": [{"layer": "o", "steps": [{"kind": "AffineRescaleA", "fit": True}]}]}
    rng = np.random.default_rng(4)
    series = 10 + 3 * np.sin(np.arange(50) * np.pi / 2) + rng.normal(0, 0.3, 50)
    net = netjac.Network(definition, targets=series, inputs=series[None, :, None])
    feedback = {"y": "o"}
    r = netjac.backtest(net, series, feedback=feedback, horizon=3, origins=3, season=4,
                        interval=(80,), epochs=4)
    assert r.origins == [41, 44, 47]
    squares = []
    for k, end in enumerate(r.origins):
        history = series[None, :end, None]
        # A network of the series' own past trains by default under Bayes, biases left out.
        params = netjac.train(net, history, history[:, 2:, :], params=net.initial_params(1),
                              epochs=4, regularization="bayes",
                              regularize_biases=False).params
        forecast, bounds = net.predict(params, history, feedback=feedback, horizon=3,
                                       interval=(80,))
        np.testing.assert_array_equal(r.forecasts[k], forecast[0])
        np.testing.assert_array_equal(r.intervals[k][80][0], bounds[80][0][0])
        np.testing.assert_array_equal(r.actual[k][:, 0], series[end:end + 3])
        np.testing.assert_array_equal(r.naive[k][:, 0], np.repeat(series[end - 1], 3))
        np.testing.assert_array_equal(r.seasonal[k][:, 0], series[end - 4:end - 1])
        squares.append((series[end:end + 3] - forecast[0, :, 0]) ** 2)
    np.testing.assert_allclose(r.scores["network"]["mse_per_step"], np.mean(squares, axis=0),
                               rtol=1e-13)
    np.testing.assert_allclose(r.scores["network"]["mse"], np.mean(squares), rtol=1e-13)
    assert 0 <= r.scores["coverage"][80] <= 1 and "seasonal" in r.scores
    with pytest.raises(ValueError, match="origins"):
        netjac.backtest(net, series, feedback=feedback, horizon=3, origins=40)


def test_a_trending_series_is_forecast_from_its_changes_summed_onto_the_last_level():
    definition = {"inputs": [{"name": "y", "size": 1, "stepsOf": "o"}],
                  "layers": [{"name": "h", "size": 2, "transfer": "HyperbolicTangent"},
                             {"name": "o", "size": 1}],
                  "weights": [{"from": "y", "to": "h", "delays": [1, 2]},
                              {"from": "h", "to": "o"}],
                  "outputs": [{"layer": "o", "steps": [{"kind": "AffineRescaleA", "fit": True}]}]}
    rng = np.random.default_rng(6)
    series = np.cumsum(0.5 + rng.normal(0, 0.3, 60))  # a random walk with drift
    feedback = {"y": "o"}
    net = netjac.Network(definition, targets=series)
    r = netjac.backtest(net, series, feedback=feedback, horizon=4, origins=1, interval=(80,),
                        epochs=5)
    end = r.origins[0]
    changes = np.diff(series[:end])[None, :, None]
    fitted = netjac.Network(definition, targets=changes[0, 2:, :])
    params = netjac.train(fitted, changes, changes[:, 2:, :], params=fitted.initial_params(1),
                          epochs=5, regularization="bayes", regularize_biases=False).params
    forecast, bounds = fitted.predict(params, series[None, :end, None], feedback=feedback,
                                      horizon=4, interval=(80,), difference=1)
    np.testing.assert_array_equal(r.forecasts[0], forecast[0])
    np.testing.assert_array_equal(r.intervals[0][80][0], bounds[80][0][0])
    # The forecast of the changes, summed by hand; the drift goes on.
    steps = fitted.predict(params, changes, feedback=feedback, horizon=4)
    np.testing.assert_allclose(forecast[0, :, 0], series[end - 1] + np.cumsum(steps[0, :, 0]),
                               rtol=1e-13)
    assert np.all(np.diff(np.r_[series[end - 1], forecast[0, :, 0]]) > 0.2)
    with pytest.raises(ValueError, match="difference: expected"):
        netjac.backtest(net, series, feedback=feedback, horizon=4, difference="yes")
    with pytest.raises(ValueError, match="difference: a network of changes"):
        fitted.predict(params, changes, difference=1)
