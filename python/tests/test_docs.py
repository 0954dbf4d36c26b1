"""The Python examples of README.md and docs/python.md run as written and raise no warning:
each document's examples that need no files run in order in one namespace, as a reader who
pastes them would, with every warning an error."""
import contextlib
import io
import os
import re
import warnings

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def python_blocks(name):
    with open(os.path.join(ROOT, name)) as f:
        return re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M)


# Per document, the blocks that read no file (docs/python.md's forecasts read the command's
# trained.json, history.csv and series.json from docs/cli.md).
READS_FILES = re.compile(r"trained\.json|history\.csv|params, history|series\.json")
EXAMPLES = [
    ("README.md", None),
    ("docs/python.md", lambda code: not READS_FILES.search(code)),
]


@pytest.mark.parametrize("name, keep", EXAMPLES, ids=[name for name, _ in EXAMPLES])
def test_examples_run_without_warnings(name, keep):
    blocks = [b for b in python_blocks(name) if keep is None or keep(b)]
    assert any("NetjacRegressor" in b for b in blocks), name
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with contextlib.redirect_stdout(io.StringIO()) as out:
            exec(compile("\n".join(blocks), name, "exec"), {})
    assert "R^2 on held-out samples" in out.getvalue()
