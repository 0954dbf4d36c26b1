"""The package's type hints hold: the stub of the compiled part names what the module has
(mypy's stubtest), and mypy finds no fault in the package or in the files given.

    MYPYPATH=<build>/python python3 check_typing.py FILE...
"""
import os
import subprocess
import sys
import tempfile

# pybind11's classes have their own metaclass and a constructor of any arguments.
ALLOWED = ["netjac._netjac.BuiltNetwork", "netjac._netjac.BuiltNetwork.__init__"]

with tempfile.TemporaryDirectory() as scratch:
    allowlist = os.path.join(scratch, "allowlist.txt")
    with open(allowlist, "w") as f:
        f.write("\n".join(ALLOWED) + "\n")
    config = os.path.join(scratch, "mypy.ini")
    with open(config, "w") as f:
        # scikit-learn has no type hints.
        f.write("[mypy]\nignore_missing_imports = True\ncache_dir = %s\n"
                % os.path.join(scratch, "cache"))
    mypy = [sys.executable, "-m", "mypy", "--config-file", config]
    runs = [[sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", config,
             "--allowlist", allowlist, "netjac._netjac"],
            mypy + ["-p", "netjac"],
            mypy + sys.argv[1:]]
    failed = [r for r in runs if subprocess.run(r, cwd=scratch).returncode != 0]
sys.exit(1 if failed else 0)
