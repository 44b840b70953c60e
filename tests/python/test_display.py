# Results one can address and look at: matrices by kind or title, messages by number, the HTML
# Jupyter shows (parsed with html.parser), pictures, corr's ci=/adjust=, the version.
import html.parser
import math
import re
import xml.etree.ElementTree as ElementTree

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import orv
from conftest import DATA_DIR, SOURCE_DIR


@pytest.fixture(scope="module")
def iris():
    return pd.read_csv(DATA_DIR / "iris.csv")


class Page(html.parser.HTMLParser):
    """The tables (rows of cell texts), the paragraphs and the inline SVG documents (their
    source text, from the opening to the closing tag) of an HTML page."""

    def __init__(self, text):
        super().__init__()
        self.tables, self.svgs, self.paragraphs = [], [], []
        self._row = self._cell = self._paragraph = None
        self._svg_start, self._svg_depth = None, 0
        self._line_starts = [0] + [m.end() for m in re.finditer("\n", text)]
        self._text = text
        self.feed(text)
        self.close()

    def _offset(self):
        line, column = self.getpos()
        return self._line_starts[line - 1] + column

    def handle_starttag(self, tag, attrs):
        if tag == "svg":
            if self._svg_depth == 0:
                self._svg_start = self._offset()
            self._svg_depth += 1
        if self._svg_depth:
            return
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self._row = []
            self.tables[-1].append(self._row)
        elif tag in ("td", "th"):
            self._cell = []
        elif tag == "p":
            self._paragraph = []

    def handle_endtag(self, tag):
        if tag == "svg" and self._svg_depth:
            self._svg_depth -= 1
            if self._svg_depth == 0:
                end = self._text.index(">", self._offset()) + 1
                self.svgs.append(self._text[self._svg_start:end])
            return
        if self._svg_depth:
            return
        if tag in ("td", "th") and self._cell is not None:
            self._row.append("".join(self._cell).strip())
            self._cell = None
        elif tag == "p" and self._paragraph is not None:
            self.paragraphs.append("".join(self._paragraph))
            self._paragraph = None

    def handle_data(self, data):
        if self._svg_depth:
            return
        if self._cell is not None:
            self._cell.append(data)
        elif self._paragraph is not None:
            self._paragraph.append(data)


def heatmap_values(svg):
    """The data-value of every cell of an orvgraph heatmap, in row order."""
    root = ElementTree.fromstring(svg)
    return [float(e.get("data-value")) for e in root.iter()
            if "cell" in (e.get("class") or "").split()]


def test_matrices_by_kind_or_title_and_messages_by_number(iris):
    with orv.Session() as s:
        s.use(iris)
        r = s.run("PEARSON SEPALLEN SEPALWID PETALLEN / PROB")
        assert r.matrix("correlation") is r.matrices[0]
        assert r.matrix("Probabilities of the correlations (two-sided)".upper()) is \
            r.matrices[1]
        assert r.matrix("probability") is r.matrices[1]
        assert r.message(28).text == "Probabilities of the correlations (two-sided)"
        assert r.message(21, catalog=6).integer == 150
        with pytest.raises(LookupError, match="no matrix 'covariance'"):
            r.matrix("covariance")
        with pytest.raises(LookupError, match="no message 6/999"):
            r.message(999, catalog=6)
        by = s.run("BY SPECIES\nPEARSON SEPALLEN SEPALWID")
        with pytest.raises(LookupError, match="3 matrices answer to 'correlation'"):
            by.matrix("correlation")
        setosa = iris[iris.SPECIES == "setosa"][["SEPALLEN", "SEPALWID"]].corr()
        np.testing.assert_allclose(
            by.matrix("correlation", group={"SPECIES": "setosa"}).to_numpy(),
            setosa.to_numpy(), rtol=1e-12)


def test_the_html_of_a_result_holds_its_tables_notes_and_heatmap(iris):
    with orv.Session() as s:
        s.use(iris)
        r = s.run("PEARSON SEPALLEN SEPALWID PETALLEN / PROB")
    assert len(repr(r)) < 100
    page = Page(r._repr_html_())
    assert len(page.tables) == 2  # the coefficients and the probabilities
    header, *rows = page.tables[0]
    assert header == ["", "SEPALLEN", "SEPALWID", "PETALLEN"]
    expected = iris[["SEPALLEN", "SEPALWID", "PETALLEN"]].corr().to_numpy()
    assert [[float(v) for v in row[1:]] for row in rows] == \
        [[float("%.4f" % v) for v in line] for line in expected]
    assert "Number of cases: 150" in page.paragraphs
    assert any("Bartlett" in p for p in page.paragraphs)
    assert len(page.svgs) == 1  # the heatmap of the coefficients
    np.testing.assert_allclose(heatmap_values(page.svgs[0]), expected.ravel(), rtol=1e-12)


def test_the_heatmaps_of_one_page_keep_their_own_colour_scales(iris):
    with orv.Session() as s:
        s.use(iris)
        r = s.run("PEARSON SEPALLEN SEPALWID\nCOVARIANCE SEPALLEN SEPALWID")
    svgs = Page(r._repr_html_()).svgs
    assert len(svgs) == 2
    ids = [re.findall(r'\bid="([^"]+)"', svg) for svg in svgs]
    assert all(ids) and not set(ids[0]) & set(ids[1])
    for svg, own in zip(svgs, ids):
        assert set(re.findall(r"url\(#([^)]+)\)", svg)) <= set(own)


def test_a_corr_result_is_short_in_text_and_full_in_html(iris):
    numeric = iris.drop(columns="SPECIES")
    result = orv.corr(numeric, prob=True)
    coefficients, probabilities, counts = result  # still a three-part tuple
    assert repr(result) == "<orv.CorrResult: 4 x 4 correlation; coefficients, probabilities, " \
                           "counts>"
    assert repr(orv.corr(iris, prob=True, by="SPECIES")) == \
        "<orv.CorrResult: 3 by-groups of 4 x 4 correlation; coefficients, probabilities, counts>"
    page = Page(result._repr_html_())
    assert [len(t) for t in page.tables] == [5, 5, 5]
    assert page.tables[2][1][1:] == ["150"] * 4
    np.testing.assert_allclose(heatmap_values(page.svgs[0]), numeric.corr().to_numpy().ravel(),
                               rtol=1e-12)


def test_heatmap_and_pairs_are_pictures_with_svg_and_png(iris):
    numeric = iris.drop(columns="SPECIES")
    picture = orv.heatmap(numeric, method="spearman")
    np.testing.assert_allclose(heatmap_values(picture._repr_svg_()),
                               numeric.corr(method="spearman").to_numpy().ravel(), rtol=1e-12)
    png = picture._repr_png_()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    plot = orv.pairs(iris, columns=["SEPALLEN", "PETALLEN"])
    root = ElementTree.fromstring(plot.svg)
    assert root.tag.endswith("svg") and "quickplot" in repr(plot)
    assert re.search(r"0\.87", plot.svg), "the panel shows r = 0.87"
    with pytest.raises(ValueError, match="at most 10 variables"):
        orv.pairs(pd.DataFrame(np.random.default_rng(1).normal(size=(30, 11))))


def fisher_limits(r, n, level):
    """Fisher's z limits: tanh(atanh r -/+ z_(1-(1-level)/2) / sqrt(n - 3))."""
    half = stats.norm.ppf(1 - (1 - level) / 2) / math.sqrt(n - 3)
    return math.tanh(math.atanh(r) - half), math.tanh(math.atanh(r) + half)


def test_ci_adjust_and_columns_are_spellings_of_the_options(iris):
    result = orv.corr(iris, ci=0.9, columns=["SEPALLEN", "PETALWID"])
    assert result.probabilities is None
    r = result.coefficients.loc["SEPALLEN", "PETALWID"]
    lower, upper = fisher_limits(r, 150, 0.9)
    assert result.lower.loc["SEPALLEN", "PETALWID"] == pytest.approx(lower, rel=1e-12)
    assert result.upper.loc["SEPALLEN", "PETALWID"] == pytest.approx(upper, rel=1e-12)
    assert list(result.coefficients.columns) == ["SEPALLEN", "PETALWID"]
    holm = orv.corr(iris, adjust="holm")
    same = orv.corr(iris, prob="holm")
    pd.testing.assert_frame_equal(holm.probabilities, same.probabilities)
    with pytest.raises(ValueError, match="two adjustments"):
        orv.corr(iris, prob="fdr", adjust="holm")
    with pytest.raises(ValueError, match="ci= is a level"):
        orv.corr(iris, ci="wide")


def test_the_version_is_the_projects():
    project = re.search(r"project\(orv VERSION ([0-9.]+)",
                        (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
    assert orv.__version__ == project
