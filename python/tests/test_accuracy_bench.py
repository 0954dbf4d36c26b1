"""The accuracy script of bench/: its autoregression against statsmodels' own, and one short run
of each of its parts (one set and one seed; the forecast through the command). Skipped without
scikit-learn or statsmodels."""
import json
import os
import runpy
import sys
import types

import numpy as np
import pytest

pytest.importorskip("sklearn")
pytest.importorskip("statsmodels")

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "accuracy.py")


def load_script():
    return types.SimpleNamespace(**runpy.run_path(SCRIPT))


def test_lag_rows_and_the_autoregression_match_statsmodels():
    from statsmodels.tsa.ar_model import AutoReg
    bench = load_script()
    X, y = bench.lagged([1.0, 2.0, 3.0, 4.0, 5.0], 2)
    assert X.tolist() == [[2.0, 1.0], [3.0, 2.0], [4.0, 3.0]] and y.tolist() == [3.0, 4.0, 5.0]
    years, values = bench.sunspot_years()
    history = values[years < bench.FORECAST_FIRST]
    actual = values[(years >= bench.FORECAST_FIRST) & (years <= bench.FORECAST_LAST)]
    ours = bench.ar_forecast(history, 9, len(actual))
    theirs = AutoReg(history, lags=9, trend="c").fit().predict(
        start=len(history), end=len(history) + len(actual) - 1)
    np.testing.assert_allclose(ours, theirs, rtol=1e-9)
    assert round(float(np.mean((ours - actual) ** 2))) == 773


def test_one_set_and_one_forecast_run(tmp_path, monkeypatch, capsys):
    bench = load_script()
    out = tmp_path / "figures.json"
    command = os.environ.get("NETJAC_COMMAND", "")
    if not os.access(command, os.X_OK):
        pytest.skip("no netjac command (NETJAC_COMMAND)")
    monkeypatch.setattr(sys, "argv", ["accuracy.py", "--sets", "inflation", "--seeds", "1",
                                      "--compare", "ensemble=1", "--json", str(out)])
    assert bench.main() == 0
    printed = capsys.readouterr().out
    assert "inflation" in printed and "sunspot forecast" in printed
    figures = json.loads(out.read_text())
    row, = figures["sets"]
    for key in ("netjac", "mlp", "compare", "netjac_seconds", "mlp_seconds"):
        assert np.isfinite(row[key]) and row[key] > 0, key
    # A forecast that went wrong (a shifted or missing year) is far above the series' variance.
    forecast = figures["forecast"]
    assert round(forecast["ar9"]) == 773
    assert 0 < forecast["narx"] < 5 * forecast["ar9"]


def test_the_evidence_choice_picks_the_linear_network_on_cpunish(tmp_path, monkeypatch, capsys):
    # Texas's 37 executions against 1 to 9 elsewhere: a tanh network bends to it and the test
    # states fall into the bend; the linear network has both the larger evidence and the lower
    # held-out error (bench/evidence_choice.py, docs/accuracy.md).
    script = os.path.join(os.path.dirname(SCRIPT), "evidence_choice.py")
    choice = types.SimpleNamespace(**runpy.run_path(script))
    # Every set the bench measures has its row in docs/accuracy.md's table, which the script reads.
    assert set(choice.baseline_best()) == set(choice.accuracy.load_sets())
    out = tmp_path / "choice.json"
    monkeypatch.setattr(sys, "argv", ["evidence_choice.py", "--sets", "cpunish", "--seeds", "1",
                                      "--sizes", "0,10", "--json", str(out)])
    assert choice.main() == 0
    assert "cpunish" in capsys.readouterr().out
    split, = json.loads(out.read_text())["sets"][0]["splits"]
    assert split["evidence_pick"] == split["held_out_pick"] == 0
    fits = split["fits"]
    assert fits["0"]["evidence"] > fits["10"]["evidence"] and fits["10"]["error"] > 3 * fits["0"]["error"]
