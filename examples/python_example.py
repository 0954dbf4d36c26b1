#!/usr/bin/env python3
"""Fits y = w * x + b with the netjac package: Gauss-Newton steps on the module's je and jj
from netjac.call, then the same network trained by netjac.train (Levenberg-Marquardt), and a
smooth curve fitted by the scikit-learn estimator.

    python3 examples/python_example.py      (with the package installed, see docs/python.md)
"""
import numpy as np

import netjac

# One linear neuron with a bias and a dot-product weight from one input: params = [w, b].
net = netjac.Network({
    "inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "y", "size": 1, "transfer": "Linear"}],
    "weights": [{"from": "x", "to": "y"}],
    "outputs": [{"layer": "y"}],
})
x = np.arange(8) * 0.5
y = 2.0 * x + 1.0

# The module's fifteen inputs for these samples; only the parameters change between calls.
p = np.zeros(net.num_params)
inputs = net.call_inputs(p, x, y)
for step in range(3):
    je, jj, perfs, counts = netjac.call(inputs)
    print("step %d: w = %.6f b = %.6f  sse = %.6g" % (step, p[0], p[1], perfs[0, 0]))
    p = p - np.linalg.solve(jj, je[:, 0])
    inputs[0] = p
print("w = %.6f b = %.6f" % tuple(p))

# The same fit by Levenberg-Marquardt, every sample in the training set.
result = netjac.train(net, x, y, split=(1.0, 0.0, 0.0))
print("train: stopped by %s after %d epochs, w = %.6f b = %.6f"
      % (result.stop, result.epochs, *result.params))

# A smooth function by the scikit-learn estimator (needs python3-sklearn).
try:
    from netjac.sklearn import NetjacRegressor
    have_sklearn = True
except ImportError:
    have_sklearn = False
if have_sklearn:
    X = np.linspace(-3, 3, 200)[:, None]
    model = NetjacRegressor(hidden_layer_sizes=(8,), random_state=0).fit(X, np.sin(X[:, 0]))
    print("NetjacRegressor: R^2 = %.6f on sin(x)" % model.score(X, np.sin(X[:, 0])))
