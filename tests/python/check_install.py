"""The installs of the Python package, each imported by a fresh interpreter outside the tree
(run by CTest as python_install; status 77, shown as skipped, when venv or pip is missing):

1. `cmake --install <build> --prefix P`: the package under P/lib/python3/dist-packages/orv, the
   libraries it loads found in P/lib;
2. `pip install --no-build-isolation --no-index <source>` into a virtual environment: the package
   with its libraries and catalogues inside it.

Each import must answer from the install (the libraries mapped from it, the catalogues found
without ORV_CATALOG_DIR) and give the Pearson correlation of a small table, checked against
the formula. Usage: check_install.py SOURCE_DIR BINARY_DIR SCRATCH_DIR
"""
import os
import pathlib
import subprocess
import sys
import tempfile

SKIPPED = 77

PROBE = r"""
import math, os, sys
import numpy as np, pandas as pd
import orv
x = [1.0, 2.0, 4.0, 7.0, 11.0]
y = [2.0, 1.0, 5.0, 6.0, 12.0]
mx, my = sum(x) / 5, sum(y) / 5
sxy = sum((a - mx) * (b - my) for a, b in zip(x, y))
r = sxy / math.sqrt(sum((a - mx) ** 2 for a in x) * sum((b - my) ** 2 for b in y))
got = orv.corr(pd.DataFrame({"x": x, "y": y})).loc["x", "y"]
assert abs(got - r) < 1e-12, (got, r)
try:
    orv.Session().run("NO_SUCH_COMMAND")
except orv.Error as error:
    assert "NO_SUCH_COMMAND" in str(error), str(error)  # the catalogue's text, not a stand-in
maps = open("/proc/self/maps").read()
kernels = sorted({line.split()[-1] for line in maps.splitlines() if "libkernorv" in line})
print(orv.__file__)
print(kernels[0] if len(kernels) == 1 else kernels)
"""


def clean_environment():
    drop = ("PYTHONPATH", "ORV_CATALOG_DIR", "ORV_MODULE", "LD_LIBRARY_PATH", "PYTHONHOME")
    return {k: v for k, v in os.environ.items() if k not in drop}


def probe(python, folder, environment):
    """The package file and the kernel library a fresh interpreter imports, run in `folder`."""
    completed = subprocess.run([python, "-c", PROBE], cwd=folder, env=environment,
                               capture_output=True, text=True, timeout=300, check=False)
    if completed.returncode != 0:
        sys.exit("the import failed:\n" + completed.stdout + completed.stderr)
    package, kernel = completed.stdout.split("\n")[:2]
    return pathlib.Path(package).resolve(), pathlib.Path(kernel).resolve()


def expect_under(path, folder, what):
    if not str(path).startswith(str(pathlib.Path(folder).resolve()) + os.sep):
        sys.exit("%s %s is not under %s" % (what, path, folder))


def run(command, **options):
    completed = subprocess.run(command, capture_output=True, text=True, check=False, **options)
    if completed.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (" ".join(map(str, command)), completed.stdout,
                                        completed.stderr))


def main():
    source, binary, scratch = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
    scratch.mkdir(parents=True, exist_ok=True)
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    with tempfile.TemporaryDirectory(dir=scratch) as work:
        work = pathlib.Path(work)
        prefix = work / "prefix"
        run(["cmake", "--install", str(binary), "--prefix", str(prefix)], timeout=600)
        environment = clean_environment()
        environment["PYTHONPATH"] = str(prefix / "lib" / "python3" / "dist-packages")
        package, kernel = probe(python, work, environment)
        expect_under(package, prefix / "lib" / "python3" / "dist-packages" / "orv", "the package")
        expect_under(kernel, prefix / "lib", "libkernorv.so")
        print("cmake --install: %s, %s" % (package, kernel))

        check = subprocess.run([python, "-c", "import venv, pip"], capture_output=True,
                               check=False)
        if check.returncode != 0:
            print("venv or pip is missing (python3-venv python3-pip): the pip install is not "
                  "checked")
            return SKIPPED
        environment = clean_environment()
        run([python, "-m", "venv", "--system-site-packages", str(work / "venv")], timeout=300)
        venv_python = str(work / "venv" / "bin" / "python")
        # The pip build keeps its CMake folder in the scratch folder, so a second run is quick.
        environment["ORV_PIP_BUILD_DIR"] = str(scratch / "pip-build")
        run([venv_python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
             "--no-deps", str(source)], env=environment, cwd=work, timeout=1800)
        environment.pop("ORV_PIP_BUILD_DIR")
        package, kernel = probe(venv_python, work, environment)
        expect_under(package, work / "venv", "the package")
        expect_under(kernel, package.parent, "libkernorv.so")
        print("pip install into a venv: %s, %s" % (package, kernel))
    return 0


if __name__ == "__main__":
    sys.exit(main())
