"""Builds the extension module with CMake from the repository root (this
folder's parent) and puts it, with the six shared libraries it links and
finds beside itself, into the package, and the dtio tool of the same tree
beside them (the console script dtio runs it).

    python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation ./python

CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs (4 by default) and
QORV_CMAKE_ARGS adds arguments to the configure step."""

import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def version():
    with open(os.path.join(ROOT, "dtio", "dtio.h"), encoding="utf-8") as f:
        text = f.read()
    parts = [re.search(r"#define QORV_DTIO_VERSION_%s (\d+)" % p, text).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def drop_foreign_tree(build):
    """A build tree kept from a source tree that was copied or moved names
    the old sources, and CMake refuses it: start that one afresh."""
    cache = os.path.join(build, "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8", errors="replace") as f:
            home = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
    except OSError:
        return
    if home is None or os.path.realpath(home.group(1)) != os.path.realpath(ROOT):
        shutil.rmtree(build, ignore_errors=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        drop_foreign_tree(build)
        configure = [
            "cmake", "-S", ROOT, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQORV_BUILD_PYTHON=ON",
            "-DQORV_BUILD_TESTS=OFF",
            "-DQORV_BUILD_EXAMPLES=OFF",
            "-DQORV_BUILD_BENCH=OFF",
            "-DQORV_BUILD_TOOLS=ON",
            # The tool finds the libraries where its "bin" is, beside itself.
            "-DCMAKE_INSTALL_BINDIR=lib",
            "-DPython3_EXECUTABLE=" + sys.executable,
        ] + shlex.split(os.environ.get("QORV_CMAKE_ARGS", ""))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.check_call(configure)
        # Only the module, the tool and what they link.
        subprocess.check_call(["cmake", "--build", build, "--target", "qorv_dtio_python", "dtio_cli", "-j", jobs])

        assembled = os.path.join(build, "python", "qorv_dtio")
        module = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(module), exist_ok=True)
        built = glob.glob(os.path.join(assembled, "_core*" + os.path.splitext(module)[1]))
        if len(built) != 1:
            raise RuntimeError("the CMake build made no single _core module in " + assembled)
        shutil.copyfile(built[0], module)
        for lib in glob.glob(os.path.join(assembled, "libqorv_*.so*")):
            shutil.copyfile(lib, os.path.join(os.path.dirname(module), os.path.basename(lib)))
        tool = os.path.join(os.path.dirname(module), "dtio")
        shutil.copyfile(os.path.join(build, "bin", "dtio"), tool)
        os.chmod(tool, 0o755)


setup(
    version=version(),
    ext_modules=[Extension("qorv_dtio._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
