"""Calls under a limit on the address space: the evaluation's BLAS buffer that cannot be mapped
ends the call with netjac:outOfMemory, never a wait for memory; threads left without one sit
the call out and the result is a single thread's, bit for bit. Each run is a child process
whose address space may grow only so far past what it holds after its imports."""
import subprocess
import sys

CHILD = r"""
import hashlib, resource, sys
import numpy as np
import netjac

net = netjac.Network({"inputs": [{"name": "x", "size": 1}],
                      "layers": [{"name": "h", "size": 10, "transfer": "HyperbolicTangent"},
                                 {"name": "y", "size": 1}],
                      "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
                      "outputs": [{"layer": "y"}]})
x = np.linspace(0.0, 1.0, 4000).reshape(-1, 1)
t = np.sin(7.0 * x)
p = net.initial_params()
headroom, threads = int(sys.argv[1]), int(sys.argv[2])
if headroom > 0:
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (headroom << 20), resource.RLIM_INFINITY))
try:
    e = net.evaluate(p, x, t, threads=threads)
    y = net.predict(p, x, threads=threads)
except netjac.NetjacError as err:
    print("refused", err.identifier)
    sys.exit(0)
digest = hashlib.sha256()
for a in (e.je, e.jj, e.perfs, e.counts, y):
    digest.update(np.ascontiguousarray(a).tobytes())
print("ok", digest.hexdigest())
"""


def run(headroom, threads):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(headroom), str(threads)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


def test_a_buffer_that_cannot_be_mapped_is_out_of_memory_and_never_a_wait():
    reference = run(0, 1)
    assert reference[0] == "ok"
    # Below one buffer of 128 MB, between one and two, and room for a few.
    for headroom, must_refuse in ((64, True), (200, False), (330, False)):
        for _ in range(3):
            outcome = run(headroom, 4)
            if must_refuse or outcome[0] == "refused":
                assert outcome == ["refused", "netjac:outOfMemory"], (headroom, outcome)
            else:
                assert outcome == reference, headroom
