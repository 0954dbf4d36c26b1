"""Ctrl-C (SIGINT) stops a long call: the call fails rather than running to its end, and the
interpreter's handler runs (KeyboardInterrupt by default). A call stops at the next boundary
between blocks of samples, so the calls here use small blocks."""
import os
import signal
import threading

import numpy as np
import pytest

import netjac


def long_call_inputs(hidden, samples):
    rng = np.random.default_rng(0)
    net = netjac.Network({"inputs": [{"name": "x", "size": 20}],
                          "layers": [{"name": "h", "size": hidden, "transfer": "Logistic"},
                                     {"name": "y", "size": 6}],
                          "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
                          "outputs": [{"layer": "y"}]})
    x, y = rng.normal(size=(samples, 20)), rng.normal(size=(samples, 6))
    return net, x, y, net.call_inputs(net.initial_params(), x, y, block_size=32)


NET, X, Y, INPUTS = long_call_inputs(12, 20000)
# The outputs alone take far less work: a wider layer over more samples.
FORWARD = long_call_inputs(400, 60000)[3]


def interrupting(function):
    """Runs function on this (the main) thread while another thread sends SIGINT every 20 ms
    until it returns; the handler only counts, so an uninterrupted call returns normally."""
    received = []
    old = signal.signal(signal.SIGINT, lambda signum, frame: received.append(signum))
    done = threading.Event()

    def send():
        while not done.wait(0.02):
            os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        return function()
    finally:
        done.set()
        sender.join()
        signal.signal(signal.SIGINT, old)
        assert received


@pytest.mark.parametrize("function", [
    lambda: netjac.call(INPUTS),
    lambda: netjac.evaluate(INPUTS, threads=2),
    lambda: netjac.simulate(FORWARD, threads=1, with_sums=True),
    lambda: netjac.train(NET, X, Y, epochs=1000, threads=1, block_size=32),
], ids=["call", "evaluate", "simulate", "train"])
def test_a_signal_stops_the_call(function):
    with pytest.raises(netjac.NetjacError) as raised:
        interrupting(function)
    assert raised.value.identifier == "netjac:interrupted"
    # The handler is put back and later calls run to their end.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    from conftest import CASES
    assert netjac.call(CASES["tdnn"].call_inputs)[3][0, 0] > 0


def test_ctrl_c_raises_keyboard_interrupt():
    def interrupt_soon():
        while not done.wait(0.02):
            os.kill(os.getpid(), signal.SIGINT)

    done = threading.Event()
    sender = threading.Thread(target=interrupt_soon)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            netjac.call(INPUTS)
    finally:
        done.set()
        sender.join()
