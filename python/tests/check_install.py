"""The README's install: a virtual environment made by Debian's python3 -m venv with the
system's site packages, `pip install --no-build-isolation --no-index ./python` into it, and
`import netjac` from another folder; the installed compiled files are stripped and the type
hints (py.typed, the compiled part's stub) are there. The CMake tree of NETJAC_BUILD_DIR is reused, so the
build is only checked, not redone.

    python3 check_install.py REPOSITORY
"""
import os
import subprocess
import sys
import tempfile

repository = os.path.abspath(sys.argv[1])
with tempfile.TemporaryDirectory() as scratch:
    env_dir = os.path.join(scratch, "env")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", env_dir], check=True)
    python = os.path.join(env_dir, "bin", "python")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--quiet", "./python"], check=True, cwd=repository, timeout=600)
    probe = """
import numpy as np, netjac, netjac.sklearn, sys
assert netjac.__file__.startswith(sys.prefix), netjac.__file__
from importlib import metadata
assert metadata.metadata("netjac")["License"] == "BSD-3-Clause", metadata.metadata("netjac")["License"]
licence = [f for f in metadata.files("netjac") if f.name == "LICENSE"]
assert licence and "BSD 3-Clause" in licence[0].read_text(), "the wheel carries no LICENSE"
x = np.linspace(-1, 1, 30)
net = netjac.Network({"inputs": [{"name": "x", "size": 1}],
                      "layers": [{"name": "y", "size": 1}],
                      "weights": [{"from": "x", "to": "y"}], "outputs": [{"layer": "y"}]})
r = netjac.train(net, x, 2 * x + 1, epochs=20, split=(1, 0, 0))
print("installed", netjac.__file__, "w = %.6f b = %.6f" % tuple(r.params))
"""
    subprocess.run([python, "-c", probe], check=True, cwd=scratch, timeout=120)
    # The compiled files are installed stripped, and the package says it has type hints.
    where = subprocess.run([python, "-c", "import netjac, os; print(os.path.dirname("
                            "netjac.__file__))"], check=True, cwd=scratch, capture_output=True,
                           text=True).stdout.strip()
    for name in os.listdir(where):
        if name.endswith(".so"):
            sections = subprocess.run(["readelf", "-S", "-W", os.path.join(where, name)],
                                      check=True, capture_output=True, text=True).stdout
            assert ".symtab" not in sections and ".debug" not in sections, name
    for name in ("py.typed", "_netjac.pyi"):
        assert os.path.exists(os.path.join(where, name)), name
