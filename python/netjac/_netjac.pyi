# Types of the compiled part (python/src); the package's Python files document these functions.
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

_Array = np.ndarray

class BuiltNetwork:
    @property
    def long_hints(self) -> _Array: ...
    @property
    def double_hints(self) -> _Array: ...
    @property
    def num_params(self) -> int: ...
    @property
    def input_rows(self) -> int: ...
    @property
    def output_rows(self) -> int: ...
    @property
    def delay_states(self) -> int: ...
    @property
    def input_ring(self) -> bool: ...
    @property
    def input_names(self) -> List[str]: ...
    @property
    def input_sizes(self) -> List[int]: ...
    @property
    def layer_names(self) -> List[str]: ...
    @property
    def layer_sizes(self) -> List[int]: ...
    @property
    def has_error_weights(self) -> bool: ...
    @property
    def error_weight_rows(self) -> int: ...
    @property
    def error_weight_columns(self) -> int: ...
    @property
    def param_blocks(self) -> List[Dict[str, Any]]: ...
    def initial_params(self, arg0: int) -> _Array: ...
    def workspace_size(self, arg0: int) -> int: ...
    def largest_block_size(self, arg0: int, arg1: int) -> int: ...
    def explicit_definition(self) -> str: ...

def call(inputs: Sequence[Any]) -> Tuple[_Array, _Array, _Array, _Array]: ...
def evaluate(
    inputs: Sequence[Any],
    *,
    threads: int = ...,
    symmetric: bool = ...,
    memory_budget: int = ...,
    regime: str = ...,
    sums_only: bool = ...,
) -> Tuple[_Array, _Array, _Array, _Array]: ...
def simulate(
    inputs: Sequence[Any],
    *,
    threads: int = ...,
    memory_budget: int = ...,
    regime: str = ...,
    feedback: Sequence[Tuple[int, int]] = ...,
    with_sums: bool = ...,
) -> Union[_Array, Tuple[_Array, _Array, _Array]]: ...
def _time_c_calls(inputs: Sequence[Any], repeats: int, library: bool = ...) -> float: ...
def workspace_size(description: Mapping[str, Any], block_size: int) -> int: ...
def evaluation_plan(
    description: Mapping[str, Any],
    num_samples: int,
    num_time_steps: int,
    num_masks: int,
    block_size: int,
    *,
    threads: int = ...,
    symmetric: bool = ...,
    memory_budget: int = ...,
    regime: str = ...,
) -> Dict[str, Any]: ...
def build(definition: str, targets: Optional[_Array] = ...) -> BuiltNetwork: ...
def train(
    network: BuiltNetwork,
    input_data: _Array,
    targets: _Array,
    masks: _Array,
    num_samples: int,
    num_time_steps: int,
    params: _Array,
    settings: Dict[str, Any],
    threads: int,
    symmetric: bool,
    block_size: int,
    callback: Optional[Callable[[Dict[str, Any]], Any]],
) -> Dict[str, Any]: ...
def split_masks(
    targets: _Array,
    output_rows: int,
    num_samples: int,
    num_time_steps: int,
    fractions: Optional[List[float]],
    seed: int,
    regularization: Optional[str] = ...,
) -> _Array: ...
def default_settings() -> Dict[str, Any]: ...
