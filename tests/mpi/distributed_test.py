"""The netjac command as the ranks of an MPI job against the same command in one process.

Run by ctest with the environment NETJAC (the executable), MPIEXEC (the launcher) and
MPIEXEC_FLAGS (its options, e.g. --allow-run-as-root --oversubscribe). Every launch is
bounded by a timeout, so a hang fails the test instead of stalling it. Needs only the
standard library.
"""

import json
import math
import os
import random
import shlex
import signal
import subprocess
import tempfile
import unittest

NETJAC = os.environ["NETJAC"]
MPIEXEC = os.environ["MPIEXEC"]
FLAGS = shlex.split(os.environ.get("MPIEXEC_FLAGS", ""))
TIMEOUT = 60

SERIES_NET = {
    "inputs": [{"name": "u", "size": 1}],
    "layers": [{"name": "hidden", "size": 4, "transfer": "HyperbolicTangent"},
               {"name": "out", "size": 1, "transfer": "Linear"}],
    "weights": [{"from": "u", "to": "hidden", "delays": [0, 1]},
                {"from": "hidden", "to": "out"}],
    "outputs": [{"layer": "out"}],
}

# No input ranges (they come from all the data) and an output step fitted on all the targets.
STATIC_NET = {
    "inputs": [{"name": "x", "size": 2}],
    "layers": [{"name": "hidden", "size": 5, "transfer": "HyperbolicTangent"},
               {"name": "out", "transfer": "Linear"}],
    "weights": [{"from": "x", "to": "hidden"}, {"from": "hidden", "to": "out"}],
    "outputs": [{"layer": "out", "size": 1,
                 "steps": [{"kind": "AffineRescaleA", "fit": {"min": -1, "max": 1}}]}],
}


def static_csv(rows, seed=3, bad_row=None):
    r = random.Random(seed)
    lines = ["x1,x2,target"]
    for k in range(rows):
        x1, x2 = r.uniform(-2, 2), r.uniform(0, 3)
        t = repr(math.sin(x1) + 0.5 * x2 * x2) if k % 7 != 3 else ""  # some unknown targets
        lines.append("abc,1,2" if k == bad_row else f"{x1!r},{x2!r},{t}")
    return "\n".join(lines) + "\n"


def series_csv(lengths, seed=5):
    r = random.Random(seed)
    blocks = []
    for n in lengths:
        u = [r.uniform(-1, 1) for _ in range(n)]
        rows = [f"{u[t]!r},{0.6 * math.sin(2 * u[t - 1]) + 0.3 * u[t]!r}" if t else f"{u[t]!r},"
                for t in range(n)]
        blocks.append("\n".join(rows))
    return "u,y\n" + "\n\n".join(blocks) + "\n"


class Distributed(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text if isinstance(text, str) else json.dumps(text))
        return self.path(name)

    def run_netjac(self, args, ranks=None):
        command = [NETJAC] + args
        if ranks is not None:
            command = [MPIEXEC] + FLAGS + ["-np", str(ranks)] + command
        p = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
        return p.returncode, p.stdout, p.stderr

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def train(self, net, data, extra, ranks=None, save=None, threads=1):
        args = ["train", net, "--data", data, "--json", "--threads", str(threads)] + extra
        if save:
            args += ["--save", save]
        status, out, err = self.run_netjac(args, ranks)
        self.assertEqual(status, 0, err)
        return [json.loads(line) for line in out.splitlines()]

    def assertClose(self, a, b, what, rel=1e-9):
        if a is None or b is None:
            self.assertEqual(a, b, what)
            return
        self.assertLessEqual(abs(a - b), rel * max(abs(a), abs(b), 1e-300), what)

    def assertSameTrajectory(self, one, many, label):
        self.assertEqual(len(one), len(many), label)
        for a, b in zip(one[:-1], many[:-1]):
            self.assertEqual(a["epoch"], b["epoch"], label)
            self.assertEqual(a["failedSteps"], b["failedSteps"], label)
            # The ranks add their sums in another order, and twenty epochs carry the rounding.
            for key in ("train", "validation", "test", "gradient"):
                self.assertClose(a[key], b[key], f"{label} epoch {a['epoch']} {key}", 1e-8)
        self.assertEqual(one[-1]["stop"], many[-1]["stop"], label)
        self.assertEqual(one[-1]["bestEpoch"], many[-1]["bestEpoch"], label)

    def assertSameParams(self, a_name, b_name, label):
        a = json.loads(self.read(a_name))["params"]
        b = json.loads(self.read(b_name))["params"]
        scale = max(abs(v) for v in a)
        for k, (x, y) in enumerate(zip(a, b)):
            self.assertLessEqual(abs(x - y), 1e-9 * scale, f"{label} param {k}")

    def test_ranks_follow_the_single_process_trajectory(self):
        # Uneven shares: 5 sequences of unequal lengths over 2, 3 and 4 ranks; 23 rows over 3.
        cases = [
            ("series", self.write("s.json", SERIES_NET),
             self.write("s.csv", series_csv([9, 14, 6, 11, 12])), ["--layout", "series"],
             [1, 2, 3, 4]),
            ("static", self.write("t.json", STATIC_NET), self.write("t.csv", static_csv(23)), [],
             [2, 3]),
        ]
        # Every split mode makes the sets of one process: the block split of a series counts
        # the columns time step by time step over all the ranks' sequences.
        cases.append(("series interleaved", cases[0][1], cases[0][2],
                      ["--layout", "series", "--split-mode", "interleaved"], [3]))
        cases.append(("series random", cases[0][1], cases[0][2],
                      ["--layout", "series", "--split-mode", "random"], [2]))
        for name, net, data, layout, counts in cases:
            extra = layout + ["--epochs", "20", "--max-fail", "100"]
            one = self.train(net, data, extra, save=self.path(name + "1.json"))
            self.assertEqual(one[-1]["epochs"], 20, name)
            for k in counts:
                label = f"{name}, {k} ranks"
                saved = f"{name}{k}r.json"
                many = self.train(net, data, extra, ranks=k, save=self.path(saved))
                self.assertEqual(many[-1]["ranks"]["size"], k, label)
                self.assertSameTrajectory(one, many, label)
                self.assertSameParams(name + "1.json", saved, label)
        # Bayesian regularisation: its re-estimates come from rank 0's factor.
        net, data = cases[0][1], cases[0][2]
        # One alpha pins the trajectory to 1e-9; group alphas follow it to rounding too, but
        # the small gradient of the later epochs carries the rounding of the ranks' sums.
        for groups in ("single", "layers"):
            extra = ["--layout", "series", "--epochs", "10", "--regularization", "bayes",
                     "--bayes-groups", groups]
            one = self.train(net, data, extra)
            many = self.train(net, data, extra, ranks=3)
            if groups == "single":
                self.assertSameTrajectory(one, many, "bayes, 3 ranks")
            rel = 1e-9 if groups == "single" else 1e-8
            for a, b in zip(one[:-1], many[:-1]):
                self.assertClose(a["train"], b["train"], f"bayes {groups} epoch {a['epoch']}", rel)
            # The log evidence's ln det A comes from rank 0's factor too.
            for key in ("alpha", "beta", "gamma", "logEvidence"):
                self.assertClose(one[-2][key], many[-2][key], f"bayes {groups} {key}", rel)

    def test_one_rank_and_repeated_runs_are_bit_identical(self):
        net = self.write("s.json", SERIES_NET)
        data = self.write("s.csv", series_csv([9, 14, 6, 11, 12]))
        extra = ["--layout", "series", "--epochs", "10"]

        def strip(lines):
            for line in lines:
                for timing in ("ranks", "elapsed", "epochSeconds", "secondsLeft"):
                    line.pop(timing, None)
            return lines

        one = strip(self.train(net, data, extra, threads=2))
        self.assertEqual(one, strip(self.train(net, data, extra, ranks=1, threads=2)))
        first = strip(self.train(net, data, extra, ranks=2, save=self.path("a.json"), threads=2))
        second = strip(self.train(net, data, extra, ranks=2, save=self.path("b.json"), threads=2))
        self.assertEqual(first, second)
        self.assertEqual(self.read("a.json"), self.read("b.json"))

    def test_ranks_without_validation_or_without_samples(self):
        # 3 sequences over 5 ranks: two ranks hold no sample; the 3 target-bearing sequences
        # give one validation column set on at most one rank.
        net = self.write("s.json", SERIES_NET)
        data = self.write("few.csv", series_csv([7, 5, 8]))
        extra = ["--layout", "series", "--epochs", "8", "--max-fail", "100"]
        one = self.train(net, data, extra)
        self.assertSameTrajectory(one, self.train(net, data, extra, ranks=5), "5 ranks")
        # 10 rows over 4 ranks: 2 validation rows, so at least two ranks have none.
        net = self.write("t.json", STATIC_NET)
        data = self.write("t.csv", static_csv(10))
        extra = ["--epochs", "3", "--max-fail", "100"]
        one = self.train(net, data, extra)
        self.assertSameTrajectory(one, self.train(net, data, extra, ranks=4), "4 ranks")

    def test_eval_and_outputs_equal_the_single_process(self):
        net = self.write("t.json", STATIC_NET)
        data = self.write("t.csv", static_csv(23))
        outputs = {}
        results = {}
        for ranks in (None, 3):
            out = self.path(f"out{ranks}.csv")
            status, text, err = self.run_netjac(
                ["eval", net, "--data", data, "--split", "0.6,0.2,0.2", "--json", "--threads",
                 "1", "--outputs", out], ranks)
            self.assertEqual(status, 0, err)
            results[ranks] = json.loads(text)
            outputs[ranks] = self.read(out).splitlines()
        one, many = results[None], results[3]
        self.assertEqual(one["counts"], many["counts"])
        for key in ("je", "jj", "perfs"):
            scale = max(abs(v) for v in one[key])
            for x, y in zip(one[key], many[key]):
                self.assertLessEqual(abs(x - y), 1e-12 * scale, key)
        self.assertEqual(len(outputs[None]), len(outputs[3]))
        self.assertEqual(outputs[None][0], outputs[3][0])
        for x, y in zip(outputs[None][1:], outputs[3][1:]):
            (x, xs), (y, ys) = x.split(","), y.split(",")  # the output and its set
            self.assertEqual(xs, ys)
            self.assertClose(float(x), float(y), "output", 1e-12)

    def test_a_trained_file_recognises_its_data_under_any_number_of_ranks(self):
        # The fingerprint of the data is that of the whole file however it is shared out
        # (sequences of unequal length, so that the shares are padded differently), so eval
        # finds the trained split back in one process and in several.
        net = self.write("s.json", SERIES_NET)
        data = self.write("s.csv", series_csv([9, 14, 6, 11, 12]))
        trained = {}
        for ranks in (None, 3):
            trained[ranks] = self.path(f"trained{ranks}.json")
            self.train(net, data, ["--layout", "series", "--epochs", "2"], ranks,
                       save=trained[ranks])
        prints = [json.loads(self.read(os.path.basename(trained[r])))["data"]["fingerprint"]
                  for r in (None, 3)]
        self.assertEqual(prints[0], prints[1])
        for file in trained.values():
            for ranks in (None, 2, 3):
                for command in ("eval", "simulate"):
                    status, text, err = self.run_netjac(
                        [command, file, "--data", data, "--json", "--threads", "1"], ranks)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(json.loads(text)["sets"], ["train", "validation", "test"],
                                     f"{command} of {file} over {ranks} ranks")

    def test_closed_loop_simulation_equals_the_single_process(self):
        status, net_text, _ = self.run_netjac(["demo", "--narx", "--print-network"])
        self.assertEqual(status, 0)
        net = self.write("narx.json", net_text)
        data = self.path("narx.csv")
        self.assertEqual(self.run_netjac(["demo", "--narx", "--write-data", data])[0], 0)
        results = {}
        for ranks in (None, 3):
            out = self.path(f"sim{ranks}.csv")
            status, text, err = self.run_netjac(
                ["simulate", net, "--data", data, "--layout", "series", "--feedback", "y",
                 "--closed-loop", "--json", "--threads", "1", "--outputs", out], ranks)
            self.assertEqual(status, 0, err)
            results[ranks] = (json.loads(text), self.read(out).splitlines())
        (one, one_out), (many, many_out) = results[None], results[3]
        self.assertEqual(one["counts"], many["counts"])
        self.assertEqual(one["numOutputs"], many["numOutputs"])
        self.assertClose(one["perfs"][0], many["perfs"][0], "perfs", 1e-12)
        self.assertEqual([line == "" for line in one_out], [line == "" for line in many_out])
        for x, y in zip(one_out[1:], many_out[1:]):
            if x:
                (x, xs), (y, ys) = x.split(","), y.split(",")  # the output and its set
                self.assertEqual(xs, ys)
                self.assertClose(float(x), float(y), "output", 1e-12)

    def test_an_ensemble_runs_in_one_process(self):
        # Training, evaluating and simulating an ensemble, and --spread, are refused under
        # ranks with one message; in one process they run.
        net = self.write("t.json", STATIC_NET)
        data = self.write("t.csv", static_csv(23))
        ensemble = self.path("ensemble.json")
        self.train(net, data, ["--epochs", "2", "--ensemble", "2"], save=ensemble)
        cases = [
            (["train", net, "--data", data, "--ensemble", "2"], "--ensemble trains in one process"),
            (["eval", ensemble, "--data", data], "holds 2 members: an ensemble runs in one process"),
            (["simulate", ensemble, "--data", data], "an ensemble runs in one process"),
            (["eval", net, "--data", data, "--spread", "--outputs", self.path("o.csv")],
             "--spread runs in one process"),
        ]
        for args, message in cases:
            status, _, err = self.run_netjac(args, 2)
            self.assertNotEqual(status, 0, args)
            lines = [line for line in err.splitlines() if line.startswith("netjac:")]
            self.assertEqual(len(lines), 1, err)
            self.assertIn(message, lines[0])

    def test_a_corrupt_share_fails_every_rank_with_one_message(self):
        net = self.write("t.json", STATIC_NET)
        # 30 rows over 3 ranks: rows 10-19 are rank 1's; data row 14 is line 16 of the file.
        data = self.write("bad.csv", static_csv(30, bad_row=14))
        status, out, err = self.run_netjac(["train", net, "--data", data, "--epochs", "3"], 3)
        self.assertNotEqual(status, 0)
        lines = [line for line in err.splitlines() if line.startswith("netjac:")]
        self.assertEqual(lines, [f'netjac: rank 1 of 3: {data}:16: field 1 "abc" is not a '
                                 'number'], err)
        self.assertFalse(os.path.exists(self.path("never.json")))
        # A file that one rank cannot read, and a bad option: still one message.
        status, _, err = self.run_netjac(["eval", net, "--data", self.path("none.csv")], 2)
        self.assertNotEqual(status, 0)
        self.assertEqual(sum(line.startswith("netjac:") for line in err.splitlines()), 1, err)
        self.assertIn("rank 0 of 2", err)
        status, _, err = self.run_netjac(["train", net, "--data", data, "--no-such"], 2)
        self.assertEqual(sum(line.startswith("netjac:") for line in err.splitlines()), 1, err)
        self.assertNotEqual(status, 0)

    def run_each(self, args_of_rank):
        """One launch whose rank r runs netjac with args_of_rank[r] (each its own --data)."""
        command = [MPIEXEC] + FLAGS
        for k, args in enumerate(args_of_rank):
            command += (["-np", "1", NETJAC] + args + ([":"] if k + 1 < len(args_of_rank) else []))
        p = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
        return p.returncode, p.stdout, p.stderr

    def test_ranks_with_different_copies_of_the_data_fail_together(self):
        net = self.write("t.json", STATIC_NET)
        same = self.write("same.csv", static_csv(300))
        lines = static_csv(300).splitlines()
        changed = lines[:]
        changed[150] = changed[150].replace("1", "2", 1)
        copies = {
            "shorter": ("\n".join(lines[:-10]) + "\n", "rank 1 has 290 data rows (rank 0: 300)"),
            "longer": (static_csv(320), "rank 1 has 320 data rows (rank 0: 300)"),
            "other values": ("\n".join(changed) + "\n", "rank 1 has the same counts but other values"),
        }
        for name, (text, message) in copies.items():
            with self.subTest(name):
                other = self.write(name.replace(" ", "_") + ".csv", text)
                args = [["train", net, "--data", data, "--epochs", "2", "--save", self.path("x.json")]
                        for data in (same, other)]
                status, out, err = self.run_each(args)
                self.assertEqual(status, 1, err)
                errors = [line for line in err.splitlines() if line.startswith("netjac:")]
                self.assertEqual(len(errors), 1, err)
                self.assertIn(f"the ranks read different copies of {same}: {message}", errors[0])
                self.assertFalse(os.path.exists(self.path("x.json")))
        # A rank whose data is a FIFO that nobody writes fails at once instead of waiting.
        fifo = self.path("fifo.csv")
        os.mkfifo(fifo)
        status, _, err = self.run_each([["eval", net, "--data", same], ["eval", net, "--data", fifo]])
        self.assertEqual(status, 1, err)
        self.assertIn(f"rank 1 of 2: {fifo} is a FIFO: in a run of several ranks the data file "
                      "must be a regular file", err)

    def test_interrupting_the_launcher_stops_every_rank(self):
        net = self.write("t.json", STATIC_NET)
        data = self.write("interrupted.csv", static_csv(20000))
        command = [MPIEXEC] + FLAGS + ["-np", "3", NETJAC, "train", net, "--data", data,
                                       "--epochs", "100000", "--max-fail", "100000", "--json",
                                       "--threads", "1"]
        p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
        try:
            self.assertTrue(p.stdout.readline().startswith('{"epoch":0'))  # the ranks run
            p.send_signal(signal.SIGINT)
            self.assertNotEqual(p.wait(timeout=TIMEOUT), 0)
        finally:
            p.kill()
            p.wait()
            p.stdout.close()
        # No rank outlives the launcher.
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if data.encode() in f.read():
                        left.append(pid)
            except OSError:
                pass
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
