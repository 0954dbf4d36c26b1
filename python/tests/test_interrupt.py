"""Ctrl-C (SIGINT) stops a long call: the call fails rather than running to its end, and the
interpreter's handler runs (KeyboardInterrupt by default). A call stops at the next boundary
between blocks of samples, so the calls here use small blocks."""
import os
import signal
import subprocess
import sys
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


def send_while_in_flight(done):
    """Sends SIGINT to this process every 20 ms from the moment a call is in flight until done
    is set."""
    while not done.is_set() and netjac._netjac._calls_in_flight() == 0:
        done.wait(0.001)
    while not done.is_set():
        os.kill(os.getpid(), signal.SIGINT)
        done.wait(0.02)


def interrupting(function):
    """Runs function on this (the main) thread while another thread sends SIGINT (see
    send_while_in_flight) until it returns; the handler only counts, so an uninterrupted call
    returns normally."""
    received = []
    old = signal.signal(signal.SIGINT, lambda signum, frame: received.append(signum))
    done = threading.Event()

    def send():
        send_while_in_flight(done)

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
    done = threading.Event()
    sender = threading.Thread(target=send_while_in_flight, args=(done,))
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            netjac.call(INPUTS)
    finally:
        done.set()
        sender.join()


# A child interpreter whose worker thread runs one kind of call again and again while the main
# thread ends ("exit") or joins the worker until Ctrl-C ("join"). The training's callback
# writes to sys.stderr at every epoch, as a progress bar does. The main thread goes on once a
# call of the worker is in flight (whatever the call is doing then, the end must be clean).
CHILD = r"""
import sys, threading, time
import numpy as np
import netjac
kind, daemon, join = sys.argv[1], sys.argv[2] == "daemon", sys.argv[3] == "join"
rng = np.random.default_rng(0)
net = netjac.Network({"inputs": [{"name": "x", "size": 20}],
                      "layers": [{"name": "h", "size": 12 if kind == "train" else 200,
                                  "transfer": "Logistic"},
                                 {"name": "y", "size": 6}],
                      "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
                      "outputs": [{"layer": "y"}]})
x, y = rng.normal(size=(20000, 20)), rng.normal(size=(20000, 6))
p = net.initial_params()
inputs = net.call_inputs(p, x, y, block_size=32)
calls = {"call": lambda: netjac.call(inputs),
         "evaluate": lambda: net.evaluate(p, x, y, threads=2),
         "predict": lambda: net.predict(p, x, threads=2),
         "train": lambda: netjac.train(net, x, y, epochs=10**6, threads=2, block_size=32,
                                       callback=lambda record: print(".", end="", file=sys.stderr))}

def work():
    while True:
        calls[kind]()

worker = threading.Thread(target=work, daemon=daemon)
worker.start()
while netjac._netjac._calls_in_flight() == 0:
    time.sleep(0.001)
print("ready", flush=True)
if join:
    worker.join()
"""

FAILURES = ("Segmentation", "Fatal Python error", "terminate called", "Aborted")


def child(kind, daemon, end):
    return subprocess.Popen([sys.executable, "-c", CHILD, kind, daemon, end], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("kind", ["call", "evaluate", "predict", "train"])
def test_the_interpreter_exits_cleanly_with_a_call_in_flight(kind):
    proc = child(kind, "daemon", "exit")
    out, err = proc.communicate(timeout=120)
    assert out == "ready\n"
    assert proc.returncode == 0, err
    assert not any(f in err for f in FAILURES), err


@pytest.mark.parametrize("daemon", ["daemon", "worker"])
def test_ctrl_c_during_a_join_ends_the_child_cleanly(daemon):
    proc = child("call", daemon, "join")
    assert proc.stdout.readline() == "ready\n"
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    # An uncaught KeyboardInterrupt ends the interpreter by SIGINT, after a clean exit; the
    # worker that is not a daemon stops with its call interrupted, the daemon's call runs on
    # until the exit stops it.
    assert proc.returncode == -signal.SIGINT, err
    assert "KeyboardInterrupt" in err and not any(f in err for f in FAILURES), err


# The program sets SIGINT back to its default while a call runs on another thread; once the
# call is over that choice must hold: SIGINT then ends the process.
HANDLER_CHILD = """
import os, signal, threading, time
import numpy as np
import netjac
net = netjac.Network({"inputs": [{"name": "x", "size": 20}],
                      "layers": [{"name": "h", "size": 12, "transfer": "Logistic"},
                                 {"name": "y", "size": 6}],
                      "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
                      "outputs": [{"layer": "y"}]})
rng = np.random.default_rng(0)
x, y = rng.normal(size=(20000, 20)), rng.normal(size=(20000, 6))
inputs = net.call_inputs(net.initial_params(), x, y, block_size=32)
def work():
    for _ in range(3):
        netjac.call(inputs)
worker = threading.Thread(target=work)
worker.start()
while netjac._netjac._calls_in_flight() == 0:
    time.sleep(0.001)
signal.signal(signal.SIGINT, signal.SIG_DFL)
worker.join()
print("calls over", flush=True)
os.kill(os.getpid(), signal.SIGINT)
time.sleep(5)
print("still alive", flush=True)
"""


def test_a_handler_set_during_a_call_is_kept():
    proc = subprocess.run([sys.executable, "-c", HANDLER_CHILD], capture_output=True, text=True,
                          timeout=120)
    assert proc.stdout == "calls over\n", proc.stderr
    assert proc.returncode == -signal.SIGINT, proc.stderr
