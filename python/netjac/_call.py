"""The module's call, the library's evaluation and the network outputs on the fifteen inputs of
one call, with their signatures and documentation; the compiled part (_netjac) does the work.
"""
from typing import Any, Dict, Mapping, Sequence, Tuple, Union

import numpy as np

from . import _netjac

Array = np.ndarray
# The fifteen inputs: arrays (or anything NumPy reads as one), numbers, the description mapping
# and None where the module allows it.
CallInputs = Sequence[Any]
Description = Mapping[str, Any]


def call(inputs: CallInputs) -> Tuple[Array, Array, Array, Array]:
    """The module's call with its fifteen inputs, exactly as the entry function makes it.

    The call runs on the calling thread with general products, with the interpreter lock
    released; Ctrl-C stops it at the next block of samples.

    Parameters
    ----------
    inputs : sequence of 15 items
        In the module's order: params, -, -, inputData, -, -, targets, errorWeights, masks,
        numSamples, numTimeSteps, numMasks, description, workspace, blockSize. Numeric items
        are arrays of at most two dimensions (a 1-D array of n is n x 1) of real numbers that
        convert exactly to float64, in any memory order. The description is a mapping with
        "long" (integers) and "double" (reals). Workspace None is scratch of the minimum
        size; the unread inputs 1, 2, 4, 5 and errorWeights may be None.

    Returns
    -------
    je : ndarray, (numParams, 1)
    jj : ndarray, (numParams, numParams)
    perfs, counts : ndarray, (1, numMasks)
        float64 arrays in Fortran order over the memory the module created.

    Raises
    ------
    NetjacError
        A call the module refused (``identifier`` names the reason); "netjac:interrupted"
        when stopped (Ctrl-C raises KeyboardInterrupt instead).
    TypeError, ValueError
        An input that cannot be read, naming the input.
    """
    return _netjac.call(inputs)


def evaluate(inputs: CallInputs, *, threads: int = 0, symmetric: bool = True,
             memory_budget: int = 0, regime: str = "auto",
             sums_only: bool = False) -> Tuple[Array, Array, Array, Array]:
    """The same call through the library's fast path.

    Parameters
    ----------
    inputs : sequence of 15 items
        As for :func:`call`.
    threads : int, default 0
        0: chosen from the work; -1: every CPU this process may use; 1: the calling
        thread; n: that many.
    symmetric : bool, default True
        jj by one symmetric update per block, mirrored at the end.
    memory_budget : int, default 0
        Bytes; above 0 the call picks the block size and allocates its workspaces, and inputs
        13 and 14 are not read (the ring layout keeps blockSize).
    regime : {"auto", "private", "shared"}, default "auto"
        How threads share jj.
    sums_only : bool, default False
        perfs and counts only, bit for bit those of the full call; je and jj come back 0 x 0.

    Returns
    -------
    je, jj, perfs, counts : ndarray
        As for :func:`call`.

    Raises
    ------
    NetjacError, TypeError, ValueError
        As for :func:`call`; also a keyword of the wrong type or value, naming it.
    """
    return _netjac.evaluate(inputs, threads=threads, symmetric=symmetric,
                            memory_budget=memory_budget, regime=regime, sums_only=sums_only)


def simulate(inputs: CallInputs, *, threads: int = 0, memory_budget: int = 0,
             regime: str = "auto", feedback: Sequence[Tuple[int, int]] = (),
             with_sums: bool = False) -> Union[Array, Tuple[Array, Array, Array]]:
    """The network outputs for the fifteen inputs of a call.

    Parameters
    ----------
    inputs : sequence of 15 items
        As for :func:`call`; targets, errorWeights, masks and numMasks may be None unless
        `with_sums`.
    threads, memory_budget, regime
        As for :func:`evaluate`.
    feedback : sequence of (int, int), default ()
        Closes the loop: pairs (input index, output layer index); the output's values are fed
        into the input at each time step.
    with_sums : bool, default False
        Also return perfs and counts.

    Returns
    -------
    outputs : ndarray, (outputRows, numTimeSteps * numSamples)
        In the targets' layout (Fortran order); ``(outputs, perfs, counts)`` with `with_sums`.
    """
    return _netjac.simulate(inputs, threads=threads, memory_budget=memory_budget, regime=regime,
                            feedback=feedback, with_sums=with_sums)


def evaluation_plan(description: Description, num_samples: int, num_time_steps: int,
                    num_masks: int, block_size: int, *, threads: int = 0, symmetric: bool = True,
                    memory_budget: int = 0, regime: str = "auto") -> Dict[str, Any]:
    """The plan that :func:`evaluate` would follow for these sizes and options.

    Parameters
    ----------
    description : mapping
        {"long": integers, "double": reals}, as in the fifteen inputs.
    num_samples, num_time_steps, num_masks, block_size : int
        The sizes of the call (block_size is not read with a budget, except in the ring
        layout).
    threads, symmetric, memory_budget, regime
        As for :func:`evaluate`.

    Returns
    -------
    dict
        "threads", "regime" ("single", "private" or "shared"), "block_size", "workspace"
        (doubles per thread) and "bytes" (memory the call allocates besides its outputs).
    """
    return _netjac.evaluation_plan(description, num_samples, num_time_steps, num_masks,
                                   block_size, threads=threads, symmetric=symmetric,
                                   memory_budget=memory_budget, regime=regime)


def workspace_size(description: Description, block_size: int) -> int:
    """The minimum workspace size of a description for a block size.

    Parameters
    ----------
    description : mapping
        {"long": integers, "double": reals}.
    block_size : int
        Samples per block.

    Returns
    -------
    int
        Doubles.
    """
    return _netjac.workspace_size(description, block_size)
