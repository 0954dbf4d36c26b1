"""netjac.call and netjac.evaluate against the C API, against finite differences, and on
inputs that must be converted or refused."""
import os
import threading

import numpy as np
import pytest

import netjac


def test_call_matches_the_c_api_bit_for_bit(case, capi):
    expected = capi.call(case.call_inputs)
    got = netjac.call(case.call_inputs)
    for name, e, g in zip(("je", "jj", "perfs", "counts"), expected, got):
        assert g.dtype == np.float64 and g.shape == e.shape, name
        assert np.array_equal(g, e, equal_nan=True), name


def test_outputs_are_the_modules_own_arrays(case):
    je, jj, perfs, counts = netjac.call(case.call_inputs)
    n, k = case.net.num_params, case.call_inputs[11]
    assert (je.shape, jj.shape, perfs.shape, counts.shape) == ((n, 1), (n, n), (1, k), (1, k))
    for a in (je, jj, perfs, counts):
        assert a.flags.f_contiguous and a.flags.writeable and a.flags.owndata is False
        assert type(a.base).__name__ == "PyCapsule"


def test_evaluate_on_one_thread_with_general_products_is_the_call(case):
    call = netjac.call(case.call_inputs)
    plain = netjac.evaluate(case.call_inputs, threads=1, symmetric=False)
    for c, p in zip(call, plain):
        assert np.array_equal(c, p, equal_nan=True)
    fast = netjac.evaluate(case.call_inputs, threads=3, memory_budget=64 << 20)
    for c, f in zip(call, fast):
        np.testing.assert_allclose(f, c, rtol=1e-12, atol=1e-12 * np.abs(c).max())


def test_je_and_jj_against_finite_differences_of_perfs_and_outputs():
    case = netjac_case("tdnn")
    net, p = case.net, case.params
    one_mask = net.call_inputs(p, case.inputs, case.targets)
    je, jj, _, _ = netjac.call(one_mask)

    def sse(q):
        inputs = list(one_mask)
        inputs[0] = q
        return netjac.call(inputs)[2][0, 0]

    h = 1e-6
    grad = np.array([(sse(p + h * e) - sse(p - h * e)) / (2 * h) for e in np.eye(len(p))])
    # je = J'e with J the derivative of the errors: half the gradient of the squared errors.
    np.testing.assert_allclose(je[:, 0], grad / 2, rtol=1e-6, atol=1e-8)
    outputs = [net.predict(p + h * e, case.inputs) - net.predict(p - h * e, case.inputs)
               for e in np.eye(len(p))]
    jacobian = np.stack([o.ravel() / (2 * h) for o in outputs], axis=1)
    np.testing.assert_allclose(jj, jacobian.T @ jacobian, rtol=1e-6, atol=1e-7)
    # And je from the same derivatives of the outputs: the errors are targets - outputs.
    errors = (case.targets - net.predict(p, case.inputs)).ravel()
    np.testing.assert_allclose(je[:, 0], -jacobian.T @ errors, rtol=1e-6, atol=1e-8)


def netjac_case(name):
    from conftest import CASES
    return CASES[name]


def with_input(inputs, k, value):
    inputs = list(inputs)
    inputs[k] = value
    return inputs


def layouts(a):
    """The same values in other memory orders and dtypes that convert exactly."""
    a = np.asarray(a, dtype=float)
    wide = np.zeros((a.shape[0], 2 * a.shape[1]) if a.ndim == 2 else 2 * a.shape[0])
    strided = wide[:, ::2] if a.ndim == 2 else wide[::2]
    strided[...] = a
    yield "C order", np.ascontiguousarray(a)
    yield "Fortran order", np.asfortranarray(a)
    yield "strided view", strided
    yield "big-endian", a.astype(">f8")
    yield "list", a.tolist()


@pytest.mark.parametrize("k", [0, 3, 6, 8])
def test_any_memory_order_gives_the_same_call(k):
    case = netjac_case("two_outputs")
    expected = netjac.call(case.call_inputs)
    for name, variant in layouts(case.call_inputs[k]):
        got = netjac.call(with_input(case.call_inputs, k, variant))
        for e, g in zip(expected, got):
            assert np.array_equal(e, g, equal_nan=True), name


def test_exact_conversions_are_accepted():
    case = netjac_case("tdnn")
    inputs = case.call_inputs
    expected = netjac.call(inputs)
    rounded = list(inputs)
    rounded[3] = np.round(inputs[3] * 64) / 64
    reference = netjac.call(rounded)
    for variant in (rounded[3].astype(np.float32), (rounded[3] * 64).astype(np.int32) / 64):
        got = netjac.call(with_input(rounded, 3, variant))
        assert np.array_equal(got[0], reference[0])
    d = dict(inputs[12])
    d["long"] = d["long"].astype(np.int32)
    assert np.array_equal(netjac.call(with_input(inputs, 12, d))[1], expected[1])
    d["long"] = inputs[12]["long"].astype(float)
    assert np.array_equal(netjac.call(with_input(inputs, 12, d))[1], expected[1])
    for scalar in (np.int64(inputs[9]), np.array([[float(inputs[9])]]), float(inputs[9])):
        assert np.array_equal(netjac.call(with_input(inputs, 9, scalar))[0], expected[0])


def test_a_given_workspace_is_used_in_place():
    case = netjac_case("tdnn")
    n = netjac.workspace_size(case.net.description, case.call_inputs[14])
    workspace = np.zeros(n)
    got = netjac.call(with_input(case.call_inputs, 13, workspace))
    assert np.any(workspace != 0)
    assert np.array_equal(got[1], netjac.call(case.call_inputs)[1])
    readonly = np.zeros(n)
    readonly.flags.writeable = False
    netjac.call(with_input(case.call_inputs, 13, readonly))
    assert not readonly.any()


def bad_description(**fields):
    d = dict(netjac_case("tdnn").net.description)
    d.update(fields)
    return {k: v for k, v in d.items() if v is not None}


BAD = [
    # (input, value, exception, words in the message)
    (0, None, TypeError, "params): expected an array, got None"),
    (0, np.zeros(41, complex), TypeError, "dtype complex128"),
    (0, np.array(["a"] * 41), TypeError, "dtype <U1"),
    (0, np.zeros((41, 1, 1)), ValueError, "at most 2 dimensions, got shape (41, 1, 1)"),
    (0, np.full(41, 2**60 + 1, np.int64), ValueError, "no exact float64 value"),
    (0, np.zeros(40), netjac.NetjacError, "netjac:"),
    (3, np.zeros((1, 3)), netjac.NetjacError, "netjac:"),
    (8, np.ones(35, bool), TypeError, "use 1.0 and NaN"),
    (8, [object()], TypeError, "dtype object"),
    (9, None, TypeError, "numSamples): expected an array, got None"),
    (9, 2**62 + 1, ValueError, "no exact float64 value"),
    (12, None, TypeError, "expected a mapping"),
    (12, [1, 2], TypeError, "expected a mapping"),
    (12, bad_description(double=None), ValueError, "\"double\" is missing"),
    (12, bad_description(long=np.array([1.5])), ValueError, "is not an int64 value"),
    (12, bad_description(long=np.array([2**64 - 1], np.uint64)), ValueError, "exceeds int64"),
    (12, bad_description(long=np.zeros(3, np.int64)), netjac.NetjacError, "netjac:"),
    (13, np.zeros(3), netjac.NetjacError, "netjac:workspace"),
    (14, 0, netjac.NetjacError, "netjac:blockSize"),
]


@pytest.mark.parametrize("k, value, error, words", BAD, ids=[b[3][:30] for b in BAD])
def test_bad_inputs_raise_clear_errors(k, value, error, words):
    inputs = with_input(netjac_case("tdnn").call_inputs, k, value)
    for function in (netjac.call, netjac.evaluate):
        with pytest.raises(error) as raised:
            function(inputs)
        assert words in str(raised.value)
        if error is netjac.NetjacError:
            assert raised.value.identifier.startswith("netjac:") and raised.value.message


def test_the_inputs_must_be_fifteen():
    with pytest.raises(ValueError, match="fifteen inputs of the module, got 14"):
        netjac.call(netjac_case("tdnn").call_inputs[:14])
    with pytest.raises(TypeError, match="sequence"):
        netjac.call(None)


BAD_KEYWORDS = [
    # (function, keywords, exception, the whole message or its start)
    ("evaluate", {"threads": -2}, ValueError, "threads must be -1 (every core), 0 (chosen"),
    ("evaluate", {"threads": "2"}, TypeError, "threads: expected an integer, got str"),
    ("evaluate", {"threads": 2.0}, TypeError, "threads: expected an integer, got float"),
    ("evaluate", {"symmetric": "yes"}, TypeError, "symmetric: expected True or False, got str"),
    ("evaluate", {"symmetric": 2}, TypeError, "symmetric: expected True or False, got 2"),
    ("evaluate", {"memory_budget": 2**70}, ValueError, "memory_budget: 1180591620717411303424 "
                                                       "is out of the range of int64"),
    ("evaluate", {"memory_budget": -1}, ValueError, "memory_budget must be 0 (none) or more"),
    ("evaluate", {"regime": "fast"}, ValueError, "regime must be \"auto\", \"private\" or"),
    ("evaluate", {"regime": 1}, TypeError, "regime: expected a string, got int"),
    ("evaluate", {"sums_only": None}, TypeError, "sums_only: expected True or False, got"),
    ("evaluate", {"bogus": 1}, TypeError, "evaluate() got an unexpected keyword argument"),
    ("simulate", {"feedback": 3}, TypeError, "feedback: expected pairs (input index, output "
                                             "layer index), got int"),
    ("simulate", {"feedback": [(0,)]}, TypeError, "feedback: expected pairs"),
    ("simulate", {"feedback": [(0, "out")]}, TypeError, "feedback layer: expected an integer"),
    ("simulate", {"with_sums": "no"}, TypeError, "with_sums: expected True or False, got str"),
]


@pytest.mark.parametrize("function, keywords, error, words", BAD_KEYWORDS,
                         ids=[b[3][:40] for b in BAD_KEYWORDS])
def test_bad_keywords_name_themselves_in_one_line(function, keywords, error, words):
    inputs = netjac_case("tdnn").call_inputs
    with pytest.raises(error) as raised:
        getattr(netjac, function)(inputs, **keywords)
    text = str(raised.value)
    # The argument at fault, not the fifteen inputs printed back.
    assert text.startswith(words) and "\n" not in text and "array(" not in text


def test_minus_one_thread_is_every_usable_core():
    inputs = netjac_case("tdnn").call_inputs
    usable = os.sched_getaffinity(0)
    plan = netjac.evaluation_plan(inputs[12], 2000, 1, 1, 64, threads=-1, regime="private")
    assert 1 <= plan["threads"] <= min(len(usable), 256)
    every = netjac.evaluate(inputs, threads=-1)
    for a, b in zip(every, netjac.evaluate(inputs, threads=plan["threads"])):
        assert np.array_equal(a, b, equal_nan=True)
    # Pinned to one CPU, every core is one.
    os.sched_setaffinity(0, {min(usable)})
    try:
        one = netjac.evaluation_plan(inputs[12], 2000, 1, 1, 64, threads=-1, regime="private")
    finally:
        os.sched_setaffinity(0, usable)
    assert one["threads"] == 1


def test_the_default_block_is_small_and_gives_the_one_block_sums():
    net, x, y = long_call_data(3000)
    p = net.initial_params(2)
    chosen = net.call_inputs(p, x, y)
    assert 1 <= chosen[14] <= 256
    whole = netjac.call(net.call_inputs(p, x, y, block_size=3000))
    for c, w in zip(netjac.call(chosen), whole):
        np.testing.assert_allclose(c, w, rtol=1e-11, atol=1e-11 * np.abs(w).max())


def long_call_data(samples):
    rng = np.random.default_rng(5)
    net = netjac.Network({"inputs": [{"name": "x", "size": 3}],
                          "layers": [{"name": "h", "size": 5, "transfer": "Logistic"},
                                     {"name": "y", "size": 2}],
                          "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
                          "outputs": [{"layer": "y"}]})
    return net, rng.normal(size=(samples, 3)), rng.normal(size=(samples, 2))


def test_a_closed_network_is_refused():
    net = netjac.Network(netjac_case("tdnn").net.definition)
    net.close()
    assert net.closed
    for use in (lambda: net.num_params, lambda: net.description,
                lambda: net.predict(np.zeros(41), np.zeros((2, 4, 1)))):
        with pytest.raises(ValueError, match="the network is closed"):
            use()
    with pytest.raises(ValueError, match="the network is closed"):
        netjac.train(net, np.zeros((2, 4, 1)), np.zeros((2, 2, 1)))


def test_threads_calling_at_once_give_the_serial_results():
    cases = [netjac_case(name) for name in ("tdnn", "two_outputs", "rbf_weighted")]
    serial = [netjac.call(c.call_inputs) for c in cases]
    results, errors = {}, []

    def work(t):
        try:
            for r in range(20):
                k = (t + r) % len(cases)
                f = netjac.call if r % 2 else netjac.evaluate
                kwargs = {} if r % 2 else {"threads": 1, "symmetric": False}
                results[(t, r)] = (k, f(cases[k].call_inputs, **kwargs))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert len(results) == 6 * 20
    for k, got in results.values():
        for s, g in zip(serial[k], got):
            assert np.array_equal(s, g, equal_nan=True)


def test_the_interpreter_lock_is_released_during_a_call():
    rng = np.random.default_rng(0)
    net = netjac.Network({"inputs": [{"name": "x", "size": 20}],
                          "layers": [{"name": "h", "size": 10, "transfer": "Logistic"},
                                     {"name": "y", "size": 5}],
                          "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
                          "outputs": [{"layer": "y"}]})
    x, y = rng.normal(size=(2000, 20)), rng.normal(size=(2000, 5))
    inputs = net.call_inputs(net.initial_params(), x, y, block_size=64)
    ticks = [0]
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks[0] += 1
            done.wait(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = ticks[0]
        for _ in range(3):
            netjac.call(inputs)
        during = ticks[0] - before
    finally:
        done.set()
        ticker.join()
    assert during >= 5


def test_the_plan_and_the_workspace_size_come_from_the_description():
    case = netjac_case("two_outputs")
    d = case.net.description
    assert netjac.workspace_size(d, 4) == case.net.workspace_size(4)
    plan = netjac.evaluation_plan(d, 11, 1, 3, 4, threads=1)
    assert plan["threads"] == 1 and plan["block_size"] == 4
    assert plan["workspace"] == case.net.workspace_size(4)
    with pytest.raises(netjac.NetjacError, match="netjac:"):
        netjac.workspace_size({"long": np.zeros(2, np.int64), "double": np.zeros(0)}, 4)
