#!/usr/bin/env python3
"""Fits y = w * x + b by Gauss-Newton steps on netjac's je and jj, from Python through ctypes
and the built-in host's C API (libnetjac.so): the same one-neuron network as c_example.c.

    python3 examples/ctypes_example.py build/release/hosts/builtin/libnetjac.so

examples/python_example.py does the same with the netjac package.
"""
import ctypes
import sys

lib = ctypes.CDLL(sys.argv[1] if len(sys.argv) > 1 else "libnetjac.so")
P = ctypes.c_void_p
I64 = ctypes.c_int64
DOUBLES = ctypes.POINTER(ctypes.c_double)
for name, restype, argtypes in [
    ("nj_double_matrix", P, [I64, I64]),
    ("nj_double_from", P, [I64, I64, DOUBLES]),
    ("nj_double_scalar", P, [ctypes.c_double]),
    ("nj_int64_from", P, [I64, I64, ctypes.POINTER(I64)]),
    ("nj_struct", P, [I64]),
    ("nj_set_field", ctypes.c_int, [P, I64, ctypes.c_char_p, P]),
    ("nj_double_data", DOUBLES, [P]),
    ("nj_workspace_size", I64, [P, I64]),
    ("nj_call", ctypes.c_int, [ctypes.c_int32, ctypes.POINTER(P), ctypes.c_int32,
                               ctypes.POINTER(P)]),
    ("nj_last_error_id", ctypes.c_char_p, []),
    ("nj_last_error_message", ctypes.c_char_p, []),
    ("nj_free", None, [P]),
    ("nj_live_arrays", I64, []),
]:
    f = getattr(lib, name)
    f.restype, f.argtypes = restype, argtypes


def doubles(values):
    return lib.nj_double_from(1, len(values), (ctypes.c_double * len(values))(*values))


def describe():
    """The 93 words of one linear neuron with a bias and a dot-product weight from one input."""
    w = [0] * 93
    w[3] = w[4] = w[5] = 1      # control header: one group, one column, one step
    w[6] = 1                    # ewGroupRows
    h = 7                       # NetworkHeader
    w[h + 1] = 2                # numParams: the weight and the bias
    w[h + 2] = w[h + 3] = 1     # numInputs, numLayers
    for k in (6, 8, 9, 11, 13, 14):
        w[h + k] = 1            # row counts
    w[h + 19] = 1               # orderLength
    w[h + 23] = 1               # maxOutputRows
    w[38 + 2] = 1               # InputRecord: size 1
    w[44 + 0], w[44 + 2], w[44 + 3] = 1, 1, 7        # LayerRecord: size 1, Sum, Linear
    w[49 + 0], w[49 + 2] = 1, 1                      # OutputRecord: an output of size 1
    w[59 + 0], w[59 + 2], w[59 + 3], w[59 + 4] = 1, 1, 1, 1   # bias at param 1
    w[64 + 0], w[64 + 8], w[64 + 9], w[64 + 11], w[64 + 13] = 1, 2, 1, 1, 1  # input weight
    return w


samples = 8
x = [q * 0.5 for q in range(samples)]
y = [2.0 * v + 1.0 for v in x]
words = describe()
description = lib.nj_struct(1)
lib.nj_set_field(description, 0, b"long", lib.nj_int64_from(len(words), 1, (I64 * 93)(*words)))
lib.nj_set_field(description, 0, b"double", lib.nj_double_matrix(0, 0))
workspace = lib.nj_workspace_size(description, samples)
p = [0.0, 0.0]
inputs = (P * 15)(doubles(p), lib.nj_double_matrix(0, 0), lib.nj_double_matrix(0, 0),
                  doubles(x), lib.nj_double_matrix(0, 0), lib.nj_double_matrix(0, 0),
                  doubles(y), lib.nj_double_matrix(0, 0), doubles([1.0] * samples),
                  lib.nj_double_scalar(samples), lib.nj_double_scalar(1),
                  lib.nj_double_scalar(1), description, lib.nj_double_matrix(workspace, 1),
                  lib.nj_double_scalar(samples))
for step in range(3):
    out = (P * 4)()
    if lib.nj_call(4, out, 15, inputs) != 0:
        sys.exit("%s: %s" % (lib.nj_last_error_id().decode(), lib.nj_last_error_message().decode()))
    je, jj = lib.nj_double_data(out[0]), lib.nj_double_data(out[1])
    print("step %d: w = %.6f b = %.6f  sse = %.6g" % (step, p[0], p[1],
                                                      lib.nj_double_data(out[2])[0]))
    det = jj[0] * jj[3] - jj[1] * jj[2]
    p = [p[0] - (jj[3] * je[0] - jj[2] * je[1]) / det, p[1] - (jj[0] * je[1] - jj[1] * je[0]) / det]
    lib.nj_double_data(inputs[0])[0], lib.nj_double_data(inputs[0])[1] = p
    for a in out:
        lib.nj_free(a)
print("w = %.6f b = %.6f" % tuple(p))
for a in inputs:
    lib.nj_free(a)
if lib.nj_live_arrays() != 0:
    sys.exit("leaked %d arrays" % lib.nj_live_arrays())
