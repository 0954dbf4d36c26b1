"""Builds the compiled part of the netjac package with the repository's CMake project (the
module, the builder and the trainer are the same code as everywhere) and puts it, with the
trainer's libnetjac_lapack.so, beside the package's Python files, stripped.

The CMake tree is <repository>/build/python-package (reused by later installs), or the one named
by NETJAC_BUILD_DIR, which must already be configured (a preset's tree, for instance); a
relative NETJAC_BUILD_DIR is taken from the repository's root, since pip runs this file from a
folder of its own choosing.
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, os.environ.get("NETJAC_BUILD_DIR")
                     or os.path.join("build", "python-package"))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
            subprocess.check_call([
                "cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                "-DNETJAC_BUILD_TESTS=OFF", "-DNETJAC_BUILD_BENCH=OFF",
                "-DPython3_EXECUTABLE=" + sys.executable])
        # As many jobs as CPUs this process is given (taskset), not as the machine has.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        subprocess.check_call(["cmake", "--build", BUILD, "--target", "netjac_python",
                               "-j", jobs])
        built = os.path.join(BUILD, "python", "netjac")
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        names = glob.glob(os.path.join(built, "_netjac*.so")) + [
            os.path.join(built, "libnetjac_lapack.so")]
        # Installed stripped of their symbol tables (what a debugger needs stays in the tree).
        strip = shutil.which("strip")
        for name in names:
            shutil.copy2(name, target)
            if strip:
                subprocess.check_call([strip, "--strip-unneeded",
                                       os.path.join(target, os.path.basename(name))])
        if not glob.glob(os.path.join(target, os.path.basename(self.get_ext_filename(ext.name)))):
            raise RuntimeError("the CMake build made no module for %s" % sys.executable)


scratch = os.path.join(BUILD, "setuptools")
os.makedirs(scratch, exist_ok=True)
setup(ext_modules=[Extension("netjac._netjac", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": scratch}, "egg_info": {"egg_base": scratch}})
