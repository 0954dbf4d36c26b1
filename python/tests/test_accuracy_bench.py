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
