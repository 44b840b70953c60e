"""The build pip runs (pyproject.toml): CMake builds the extension orv._orv and installs the
package, its libraries and the message catalogues into setuptools' build folder, from which the
wheel is made. ORV_CMAKE_ARGS adds arguments to the configuration (-DCMAKE_CXX_COMPILER=...);
ORV_PIP_BUILD_DIR is the folder of the build (default build/pip)."""

import os
import pathlib
import re
import shlex
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(orv VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_py):
    """build_py, then the CMake build and install of the extension into the same folder."""

    def run(self):
        super().run()
        package_root = pathlib.Path(self.build_lib).resolve()
        cmake_build = package_root.parent / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(cmake_build),
                     "-DCMAKE_BUILD_TYPE=Release", "-DORV_BUILD_TESTS=OFF",
                     "-DORV_BUILD_BENCH=OFF", "-DORV_PYTHON_BUNDLE=ON",
                     "-DORV_PYTHON_INSTALL_DIR=" + str(package_root),
                     "-DPython3_EXECUTABLE=" + sys.executable]
        configure += shlex.split(os.environ.get("ORV_CMAKE_ARGS", ""))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(8, os.cpu_count() or 1)))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(cmake_build), "--target", "orv_python",
                        "-j", jobs], check=True)
        subprocess.run(["cmake", "--install", str(cmake_build), "--component", "python"],
                       check=True)


class BinaryDistribution(Distribution):
    def has_ext_modules(self):
        return True


# setuptools' own files (the egg-info, the build folders, CMake's build) stay in build/pip, out
# of the tree, or in ORV_PIP_BUILD_DIR.
PIP_FOLDER = os.environ.get("ORV_PIP_BUILD_DIR") or os.path.join("build", "pip")
os.makedirs(ROOT / PIP_FOLDER, exist_ok=True)

setup(version=project_version(),
      packages=["orv"],
      package_dir={"orv": "python/orv"},
      cmdclass={"build_py": CMakeBuild},
      distclass=BinaryDistribution,
      options={"build": {"build_base": PIP_FOLDER}, "egg_info": {"egg_base": PIP_FOLDER}},
      zip_safe=False)
