"""Shared fixtures: a few networks with data, and the C API of libnetjac.so through ctypes as
the reference that the package must match bit for bit."""
import ctypes
import os

import numpy as np
import pytest

import netjac

TDNN = {
    "inputs": [{"name": "u", "size": 1, "range": [-1, 1]}],
    "layers": [{"name": "hidden", "size": 8, "transfer": "HyperbolicTangent"},
               {"name": "out", "size": 1}],
    "weights": [{"from": "u", "to": "hidden", "delays": [0, 1, 2]},
                {"from": "hidden", "to": "out"}],
    "outputs": [{"layer": "out"}],
}

TWO_OUTPUTS = {
    "inputs": [{"name": "x", "size": 2}, {"name": "u", "size": 3, "range": [0, 2]}],
    "layers": [{"name": "h", "size": 4, "transfer": "Logistic"},
               {"name": "a", "size": 2, "transfer": "HyperbolicTangent"},
               {"name": "b", "size": 1}],
    "weights": [{"from": "x", "to": "h"}, {"from": "u", "to": "h"},
                {"from": "h", "to": "a"}, {"from": "h", "to": "b"}, {"from": "x", "to": "b"}],
    "outputs": [{"layer": "a", "errorScale": [1.0, 0.5]},
                {"layer": "b", "steps": [{"kind": "AffineRescaleA", "gains": [2.0],
                                          "offsets": [0.5], "targetOffset": -1}]}],
}

RBF_WEIGHTED = {
    "inputs": [{"name": "x", "size": 2}],
    "layers": [{"name": "r", "size": 3, "transfer": "Gaussian", "netInput": "Product"},
               {"name": "y", "size": 1}],
    "weights": [{"from": "x", "to": "r", "kind": "EuclideanDistance"},
                {"from": "r", "to": "y"}],
    "outputs": [{"layer": "y"}],
    "errorWeights": {"layout": "shared", "samples": 6, "timeSteps": 1},
}


class Case:
    """A network with data in the users' layout and the fifteen inputs of one call."""

    def __init__(self, definition, inputs, targets, masks=None, error_weights=None):
        self.net = netjac.Network(definition)
        self.params = self.net.initial_params(7)
        self.inputs = inputs
        self.targets = targets
        self.masks = masks
        self.call_inputs = self.net.call_inputs(self.params, inputs, targets, masks,
                                                error_weights)


def make_cases():
    rng = np.random.default_rng(3)
    series = rng.uniform(-1, 1, (5, 9, 1))
    cases = {"tdnn": Case(TDNN, series, np.sin(series[:, 2:, :]) * 0.5)}
    x = rng.normal(size=(11, 5))
    y = rng.normal(size=(11, 3))
    y[2, 1] = np.nan
    sets = [rng.random(11) < 0.6, rng.random((11, 3)) < 0.5, np.ones(11, bool)]
    cases["two_outputs"] = Case(TWO_OUTPUTS, x, y, sets)
    xr = rng.normal(size=(6, 2))
    cases["rbf_weighted"] = Case(RBF_WEIGHTED, xr, np.cos(xr[:, 0]),
                                 error_weights=rng.uniform(0.5, 2.0, (1, 6)))
    return cases


CASES = make_cases()


@pytest.fixture(params=sorted(CASES))
def case(request):
    return CASES[request.param]


class CApi:
    """nj_call of libnetjac.so on NumPy arrays (copied into the C API's own arrays)."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        P, I64 = ctypes.c_void_p, ctypes.c_int64
        D = ctypes.POINTER(ctypes.c_double)
        for name, restype, argtypes in [
                ("nj_double_from", P, [I64, I64, D]),
                ("nj_double_matrix", P, [I64, I64]),
                ("nj_int64_from", P, [I64, I64, ctypes.POINTER(I64)]),
                ("nj_struct", P, [I64]),
                ("nj_set_field", ctypes.c_int, [P, I64, ctypes.c_char_p, P]),
                ("nj_double_data", D, [P]),
                ("nj_rows", I64, [P]), ("nj_columns", I64, [P]),
                ("nj_workspace_size", I64, [P, I64]),
                ("nj_call", ctypes.c_int, [ctypes.c_int32, ctypes.POINTER(P), ctypes.c_int32,
                                           ctypes.POINTER(P)]),
                ("nj_last_error_id", ctypes.c_char_p, []),
                ("nj_free", None, [P])]:
            f = getattr(lib, name)
            f.restype, f.argtypes = restype, argtypes
        self.lib = lib

    def _doubles(self, a):
        a = np.asfortranarray(np.atleast_1d(np.asarray(a, dtype=float)))
        rows, cols = (a.shape[0], 1) if a.ndim == 1 else a.shape
        return self.lib.nj_double_from(rows, cols, a.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))

    def call(self, inputs):
        lib = self.lib
        arrays = []
        for k, item in enumerate(inputs):
            if k == 12:
                d = lib.nj_struct(1)
                words = np.asarray(item["long"], dtype=np.int64)
                lib.nj_set_field(d, 0, b"long", lib.nj_int64_from(
                    len(words), 1, words.ctypes.data_as(ctypes.POINTER(ctypes.c_int64))))
                lib.nj_set_field(d, 0, b"double", self._doubles(item["double"]))
                arrays.append(d)
            elif k == 13 and item is None:
                arrays.append(lib.nj_double_matrix(lib.nj_workspace_size(arrays[12], inputs[14]), 1))
            elif item is None:
                arrays.append(lib.nj_double_matrix(0, 0))
            else:
                arrays.append(self._doubles(item))
        ins = (ctypes.c_void_p * 15)(*arrays)
        out = (ctypes.c_void_p * 4)()
        status = lib.nj_call(4, out, 15, ins)
        try:
            assert status == 0, lib.nj_last_error_id()
            result = []
            for a in out:
                rows, cols = lib.nj_rows(a), lib.nj_columns(a)
                values = np.ctypeslib.as_array(lib.nj_double_data(a), (rows * cols,)) \
                    if rows * cols else np.zeros(0)
                result.append(values.reshape(rows, cols, order="F").copy())
            return result
        finally:
            for a in list(arrays) + list(out):
                lib.nj_free(a)


@pytest.fixture(scope="session")
def capi():
    path = os.environ.get("NETJAC_LIBRARY")
    if not path:
        pytest.skip("NETJAC_LIBRARY (libnetjac.so) is not set")
    return CApi(path)
