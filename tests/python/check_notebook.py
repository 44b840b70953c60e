"""docs/python.ipynb executed by `jupyter nbconvert --execute --to html` against the build
(run by CTest as python_notebook; status 77, shown as skipped, when jupyter-nbconvert or
python3-ipykernel is missing). The rendered page must hold what the notebook shows inline: the
heatmaps as SVG (orvgraph's cells with their values, the coefficients checked against pandas)
and the tables of the CorrResult. Usage: check_notebook.py SOURCE_DIR BINARY_DIR SCRATCH_DIR
"""
import html.parser
import os
import pathlib
import re
import shutil
import subprocess
import sys

SKIPPED = 77


class Svgs(html.parser.HTMLParser):
    """The data-value attributes of the heatmap cells of each inline SVG, and the table
    headers of the page."""

    def __init__(self):
        super().__init__()
        self.pictures, self.headers, self._depth = [], [], 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "svg":
            if self._depth == 0:
                self.pictures.append([])
            self._depth += 1
        elif self._depth and tag == "rect" and "cell" in (attrs.get("class") or "").split():
            self.pictures[-1].append(float(attrs["data-value"]))
        elif tag == "th" and not self._depth:
            self.headers.append(attrs)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag == "svg":
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if tag == "svg" and self._depth:
            self._depth -= 1


def main():
    source, binary, scratch = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    ready = subprocess.run([python, "-c", "import nbconvert, ipykernel"], capture_output=True,
                           check=False)
    if ready.returncode != 0 or not shutil.which("jupyter"):
        print("jupyter-nbconvert or python3-ipykernel is missing: the notebook is not run")
        return SKIPPED
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    # The kernel's connection files and IPython's profile in the scratch folder: the run needs
    # no writable home folder.
    environment = dict(os.environ, PYTHONPATH=str(binary / "python"),
                       ORV_CATALOG_DIR=str(source / "kernel" / "messages" / "catalogs"),
                       JUPYTER_RUNTIME_DIR=str(scratch / "runtime"),
                       IPYTHONDIR=str(scratch / "ipython"), PYDEVD_DISABLE_FILE_VALIDATION="1")
    environment.pop("ORV_MODULE", None)
    completed = subprocess.run(
        ["jupyter", "nbconvert", "--to", "html", "--execute", "--output-dir", str(scratch),
         str(source / "docs" / "python.ipynb")],
        env=environment, capture_output=True, text=True, timeout=600, check=False)
    if completed.returncode != 0:
        sys.exit("the notebook failed:\n" + completed.stdout + completed.stderr)
    page = (scratch / "python.html").read_text(encoding="utf-8")
    svgs = Svgs()
    svgs.feed(page)
    heatmaps = [p for p in svgs.pictures if p]
    if len(heatmaps) < 3:
        sys.exit("the page shows %d heatmaps inline, not the 3 or more the notebook draws"
                 % len(heatmaps))

    import numpy as np
    import pandas as pd
    iris = pd.read_csv(source / "examples" / "iris.csv").drop(columns="SPECIES")
    expected = iris.corr().to_numpy().ravel()
    if not any(len(p) == 16 and np.allclose(p, expected, rtol=1e-12) for p in heatmaps):
        sys.exit("no inline heatmap holds the Pearson coefficients of the iris measurements")
    if not re.search(r"Probabilities", page) or "Numbers of cases" not in page:
        sys.exit("the CorrResult's tables are not on the page")
    print("%d inline heatmaps; the page is %s" % (len(heatmaps), scratch / "python.html"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
