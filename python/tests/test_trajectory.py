"""netjac.train and the netjac command follow the same trajectory (per-epoch training MSE to
1e-12 relative) from the same settings and seeds: a static and a series network, with and
without Bayesian regularisation, both on one thread."""
import json
import math
import os
import subprocess

import numpy as np
import pytest

import netjac

COMMAND = os.environ.get("NETJAC_COMMAND")

# Explicit ranges and raw input and output units, so that the definition needs nothing from the
# data.
STATIC = {
    "inputs": [{"name": "x", "size": 1, "range": [-1, 1], "steps": []}],
    "layers": [{"name": "h", "size": 6, "transfer": "HyperbolicTangent"},
               {"name": "y", "size": 1, "transfer": "Linear"}],
    "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
    "outputs": [{"layer": "y", "steps": []}],
}
SERIES = {
    "inputs": [{"name": "u", "size": 1, "range": [-1, 1], "steps": []}],
    "layers": [{"name": "h", "size": 5, "transfer": "HyperbolicTangent"},
               {"name": "y", "size": 1, "transfer": "Linear"}],
    "weights": [{"from": "u", "to": "h", "delays": [0, 1, 2]}, {"from": "h", "to": "y"}],
    "outputs": [{"layer": "y", "steps": []}],
}


def static_data():
    x = np.linspace(-1.0, 1.0, 50)
    y = np.sin(math.pi * x) + 0.1 * np.cos(17.0 * x)
    csv = "x,y\n" + "".join("%r,%r\n" % (a, b) for a, b in zip(x, y))
    return x, y, csv


def series_data():
    rng = np.random.RandomState(3)
    u = rng.uniform(-1.0, 1.0, size=(4, 32))
    y = np.zeros_like(u)
    y[:, 2:] = 0.7 * np.sin(2.0 * u[:, 1:-1]) + 0.4 * u[:, :-2] ** 2
    blocks = ["".join("%r,%r\n" % (a, b) for a, b in zip(us, ys)) for us, ys in zip(u, y)]
    return u[:, :, None], y[:, :, None], "u,y\n" + "\n".join(blocks)


@pytest.mark.skipif(not COMMAND, reason="NETJAC_COMMAND names the netjac executable")
@pytest.mark.parametrize("layout", ["static", "series"])
@pytest.mark.parametrize("regularization,groups", [(None, None), ("bayes", None),
                                                   ("bayes", "single")])
def test_command_and_train_agree_epoch_by_epoch(tmp_path, layout, regularization, groups):
    definition = STATIC if layout == "static" else SERIES
    inputs, targets, csv = static_data() if layout == "static" else series_data()
    (tmp_path / "net.json").write_text(json.dumps(definition))
    (tmp_path / "data.csv").write_text(csv)
    args = [COMMAND, "train", str(tmp_path / "net.json"), "--data", str(tmp_path / "data.csv"),
            "--layout", layout, "--epochs", "10", "--threads", "1", "--init-seed", "2", "--json"]
    if regularization:
        args += ["--regularization", regularization]
    if groups:
        args += ["--bayes-groups", groups]
    run = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    command = np.array([line["train"] for line in lines[:-1]])

    settings = {"regularization": regularization} if regularization else {}
    if groups:
        settings["bayes_groups"] = groups == "layers"
    r = netjac.train(netjac.Network(definition), inputs, targets, seed=2, threads=1, epochs=10,
                     **settings)
    assert r.stop == lines[-1]["stop"]
    np.testing.assert_allclose(r.history["train"], command, rtol=1e-12, atol=0.0)
