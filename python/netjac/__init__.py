"""netjac: a static layered neural network's Gauss-Newton quantities for Levenberg-Marquardt
training (je, jj, masked perfs and counts) from NumPy arrays.

Low level: ``call(inputs)`` and ``evaluate(inputs, ...)`` take the module's fifteen inputs and
return (je, jj, perfs, counts). High level: ``Network`` (from a JSON definition), ``train`` by
Levenberg-Marquardt, and ``netjac.sklearn.NetjacRegressor``. See docs/python.md.
"""
from ._errors import DefinitionError, NetjacError
from ._call import call, evaluate, evaluation_plan, simulate, workspace_size
from ._network import Evaluation, Network, TrainResult, train, with_default_steps
from ._backtest import BacktestResult, backtest

__version__ = "0.1.0"

__all__ = ["call", "evaluate", "simulate", "evaluation_plan", "workspace_size", "Network", "Evaluation",
           "TrainResult", "train", "with_default_steps", "BacktestResult", "backtest",
           "NetjacError", "DefinitionError"]
