"""Ctrl-C during a long call in an interactive octave-cli returns to the prompt: the call stops
(its outputs are never assigned), Octave carries on, and the next call works. One long call
each of netjac, netjac_evaluate on several threads and netjac_simulate; each would run for
minutes, so an output that exists afterwards means the interrupt was missed. Then an endless
netjac_train, which Ctrl-C stops with the best parameters so far, returned.

    ctrl_c_test.py <octave-cli> <folder of netjac.oct>
"""
import signal
import subprocess
import sys
import time

octave, folder = sys.argv[1], sys.argv[2]
proc = subprocess.Popen(
    [octave, "--no-gui", "--norc", "--no-history", "--no-line-editing", "--interactive", "--quiet"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def send(text):
    proc.stdin.write(text + "\n")
    proc.stdin.flush()


def wait_for(word, seen):
    while word not in seen:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit(f"octave-cli ended before printing {word!r}:\n{seen}")
        seen += line
    return seen


definition = ('{"inputs": [{"name": "x", "size": 4}], "layers": [{"name": "h", "size": 300, '
              '"transfer": "HyperbolicTangent"}, {"name": "o", "size": 1, "transfer": "Linear"}], '
              '"weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}], '
              '"outputs": [{"layer": "o"}]}')
send("crash_dumps_octave_core (false);")   # no octave-workspace file if anything goes wrong
send(f'addpath ("{folder}");')
send(f"net = netjac_network ('{definition}');")
send("Q = 200000; x = rand (4, Q); t = rand (1, Q); m = ones (1, Q);")
send("ws = zeros (netjac_workspace_size (net.description, 1), 1);")
send("in = {net.params, [], [], x, [], [], t, [], m, Q, 1, 1, net.description, ws, 1};")
# A forward run costs far less per sample: a layer of 20000 neurons (4000 ran 3 s on one core,
# close enough to the 1 s before the interrupt that a faster machine could finish first).
send(f"wideNet = netjac_network ('{definition.replace('300', '20000')}');")
send("wide = in; wide{1} = wideNet.params; wide{13} = wideNet.description;")
send("wide{14} = zeros (netjac_workspace_size (wideNet.description, 1), 1);")
calls = {
    "netjac": "[je, jj] = netjac (in{:});",
    "netjac_evaluate": '[je, jj] = netjac_evaluate (in{:}, struct ("threads", 2));',
    "netjac_simulate": "je = netjac_simulate (wide{:}, struct (\"threads\", 1));",
}
seen = ""
failures = []
for k, (name, call) in enumerate(calls.items()):
    send(f'clear je jj; printf ("start {k}\\n"); fflush (stdout); {call}')
    seen = wait_for(f"start {k}", seen)
    time.sleep(1.0)
    sent = time.time()
    proc.send_signal(signal.SIGINT)
    send(f'printf ("back {k}: %d\\n", exist ("je")); fflush (stdout);')
    seen = wait_for(f"back {k}:", seen)
    stopped = f"back {k}: 0" in seen
    print(f"{name}: back at the prompt {time.time() - sent:.2f} s after Ctrl-C, "
          f"{'stopped' if stopped else 'NOT stopped'}", flush=True)
    if not stopped:
        failures.append(name)

# netjac_train keeps the best parameters so far and returns them: an endless training that only
# Ctrl-C stops.
send('opts = struct ("epochs", 1e9, "split", [1 0 0], "muMax", 1e300, "minGradient", 0);')
send(f"clear tn rec; printf (\"train start\\n\"); fflush (stdout); "
     f"[tn, rec] = netjac_train ('{definition}', x(:, 1:4000), t(1:4000), opts);")
seen = wait_for("train start", seen)
time.sleep(2.0)
sent = time.time()
proc.send_signal(signal.SIGINT)
send('printf ("trained: %s %d %d\\n", rec.stop, rec.epochs, numel (tn.params)); fflush (stdout);')
seen = wait_for("trained:", seen)
returned = "trained: interrupted" in seen
print(f"netjac_train: returned {time.time() - sent:.2f} s after Ctrl-C, "
      f"{'with its parameters' if returned else 'NOT as interrupted'}", flush=True)
if not returned:
    failures.append("netjac_train")

send('small = in; small{10} = 10; [je, jj] = netjac (small{:}); printf ("after: %d\\n", numel (je) == numel (net.params)); exit (0)')
try:
    rest, _ = proc.communicate(timeout=60)
except subprocess.TimeoutExpired:
    proc.kill()
    raise SystemExit(f"octave-cli did not finish:\n{seen}")
seen += rest
if "after: 1" not in seen:
    failures.append("the call after the interrupts")
if "error:" in seen:
    failures.append("an error")
if failures:
    raise SystemExit(f"not interrupted: {failures}\n{seen}")
print("Ctrl-C returned to the prompt every time")
