"""How results look in a notebook: the matrices as styled HTML tables (each cell shaded on the
colour scale of the heatmap), the notes and messages, and orvgraph's heatmap inline as SVG;
pictures (a heatmap, the quick plot) as objects that Jupyter shows as SVG or PNG."""

import html
import itertools
import math
import re

import numpy as np

from . import _orv

# The coefficient kinds a heatmap is drawn for, and the diverging ones among them.
_PICTURED = ("correlation", "covariance", "sscp", "distance", "similarity")
_DIVERGING = ("correlation", "lower", "upper")
_SHOWN_CELLS = 60 * 60  # a larger matrix is shown as its heatmap and its shape alone
_SHOWN_HEATMAPS = 20     # heatmaps inline in one Result (one per by-group adds up)

_STYLE = ("<style>.orv-result table.orv-matrix{border-collapse:collapse;margin:0.3em 0}"
          ".orv-result table.orv-matrix td,.orv-result table.orv-matrix th{padding:2px 6px;"
          "text-align:right;font-variant-numeric:tabular-nums;border:1px solid #ddd}"
          ".orv-result .orv-title{font-weight:bold;margin-top:0.6em}"
          ".orv-result .orv-warning{color:#8a5a00}.orv-result .orv-error{color:#b00020}"
          ".orv-result .orv-note{color:#444}</style>")


class Picture:
    """A picture orv drew: .svg (the SVG document), .png() (its PNG rendering, twice its size
    over white), .save(path) (.png or .svg by the extension). Jupyter shows it inline."""

    def __init__(self, svg, kind):
        self.svg = svg
        self.kind = kind
        self._png = None

    def png(self):
        if self._png is None:
            self._png = _orv.svg_to_png(self.svg, 2.0)
        return self._png

    def _repr_svg_(self):
        # For a page that shows several: no XML declaration (nbconvert's HTML export refuses
        # it), ids of its own.
        return inline_svg(self.svg)

    def _repr_png_(self):
        return self.png()

    def save(self, path):
        data = self.png() if str(path).lower().endswith(".png") else self.svg.encode("utf-8")
        with open(path, "wb") as out:
            out.write(data)

    def __repr__(self):
        return "<orv.Picture: %s, %d bytes of SVG>" % (self.kind, len(self.svg))


def _number(value, statistic):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ""
    if statistic == "count":
        return "%d" % value
    if statistic == "probability":
        return "<.001" if value < 0.001 else "%.3f" % value
    if statistic in _DIVERGING or statistic == "similarity":
        return "%.4f" % value
    return "%.4g" % value


def _shade(value, statistic, largest):
    """A background colour: blue (negative) to red (positive) for correlations and limits,
    white to blue for the other kinds, scaled to the largest magnitude."""
    if value is None or not math.isfinite(value) or not largest:
        return None
    if statistic in _DIVERGING:
        share = max(-1.0, min(1.0, value))
        level = int(255 - 150 * abs(share))
        return "rgb(255,%d,%d)" % (level, level) if share > 0 else \
            "rgb(%d,%d,255)" % (level, level)
    if statistic == "probability":
        return "rgb(255,235,200)" if value < 0.05 else None
    share = min(1.0, abs(value) / largest)
    level = int(255 - 120 * share)
    return "rgb(%d,%d,255)" % (level, level)


def matrix_table(frame, statistic):
    """A DataFrame as an HTML table, each cell shaded by its value."""
    values = frame.to_numpy(dtype=float, na_value=np.nan)
    if values.size > _SHOWN_CELLS:
        return "<p class='orv-note'>%d &times; %d matrix (too large for a table)</p>" % \
            values.shape
    finite = np.abs(values[np.isfinite(values)])
    largest = float(finite.max()) if finite.size else 0.0
    rows = ["<table class='orv-matrix'><thead><tr><th></th>"]
    rows += ["<th>%s</th>" % html.escape(str(c)) for c in frame.columns]
    rows.append("</tr></thead><tbody>")
    for label, line in zip(frame.index, values):
        rows.append("<tr><th>%s</th>" % html.escape(str(label)))
        for value in line:
            colour = _shade(float(value), statistic, largest)
            style = " style='background:%s'" % colour if colour else ""
            rows.append("<td%s>%s</td>" % (style, html.escape(_number(float(value), statistic))))
        rows.append("</tr>")
    rows.append("</tbody></table>")
    return "".join(rows)


def heatmap_svg(frame, title, statistic, caption=""):
    """orvgraph's heatmap of a matrix (None when it draws no heatmap of that size)."""
    largest = _orv.max_heatmap_variables
    if len(frame.index) > largest or len(frame.columns) > largest:
        return None
    return _orv.heatmap_svg(title, caption, statistic or "correlation",
                            [str(r) for r in frame.index], [str(c) for c in frame.columns],
                            frame.to_numpy(dtype=float, na_value=np.nan))


_INLINE_NUMBERS = itertools.count(1)


def inline_svg(document):
    """An SVG document for inlining in an HTML page: without its XML declaration, and its ids
    (the colour scale's gradient) made unique, so that several pictures on one page each keep
    their own."""
    document = document[document.find("<svg"):]
    ids = set(re.findall(r'\bid="([^"]+)"', document))
    if not ids:
        return document
    suffix = "-orv%d" % next(_INLINE_NUMBERS)
    for name in ids:
        document = document.replace('id="%s"' % name, 'id="%s%s"' % (name, suffix))
        document = document.replace("url(#%s)" % name, "url(#%s%s)" % (name, suffix))
        document = document.replace('href="#%s"' % name, 'href="#%s%s"' % (name, suffix))
    return document


def _message_html(message):
    return "<p class='orv-%s'>%s</p>" % ("note" if message.kind in ("message", "note")
                                         else message.kind, html.escape(message.text))


def result_html(result, message_of):
    """The whole Result in the order it was printed."""
    parts = ["<div class='orv-result'>", _STYLE]
    matrices = iter(result.matrices)
    tables = iter(result.tables)
    heatmaps = 0
    for item in result.items:
        kind = item["type"]
        if kind == "group":
            parts.append("<p class='orv-title'>%s</p>" % html.escape(item["text"]))
        elif kind == "matrix":
            frame = next(matrices, None)
            if frame is None:
                continue
            statistic = frame.attrs.get("statistic")
            parts.append("<p class='orv-title'>%s</p>" % html.escape(frame.attrs["title"]))
            parts.append(matrix_table(frame, statistic))
            if statistic in _PICTURED and heatmaps < _SHOWN_HEATMAPS:
                svg = heatmap_svg(frame, frame.attrs["title"], statistic)
                if svg:
                    heatmaps += 1
                    parts.append("<div class='orv-heatmap'>%s</div>" % inline_svg(svg))
                    if heatmaps == _SHOWN_HEATMAPS:
                        parts.append("<p class='orv-note'>(the heatmaps of the matrices that "
                                     "follow are not shown: orv.heatmap(..., by=...) draws "
                                     "them all)</p>")
        elif kind == "table":
            table = next(tables, None)
            if table is not None:
                parts.append(table.to_html(index=False, na_rep="", classes="orv-table"))
        elif kind in ("message", "note", "warning", "error"):
            parts.append(_message_html(message_of(item)))
    parts.append("</div>")
    return "".join(parts)


def corr_html(result):
    """A CorrResult: the coefficients with their heatmap, then the probabilities, the counts
    and the confidence limits that were asked for."""
    statistic = result.coefficients.attrs.get("statistic") or "correlation"
    title = result.coefficients.attrs.get("title") or "Coefficients"
    parts = ["<div class='orv-result'>", _STYLE,
             "<p class='orv-title'>%s</p>" % html.escape(title),
             matrix_table(result.coefficients, statistic)]
    if not isinstance(result.coefficients.index, _pandas_multiindex()):
        svg = heatmap_svg(result.coefficients, title, statistic)
        if svg:
            parts.append("<div class='orv-heatmap'>%s</div>" % inline_svg(svg))
    for name, frame, kind in (("Probabilities", result.probabilities, "probability"),
                              ("Numbers of cases", result.counts, "count"),
                              ("Lower confidence limits", result.lower, "lower"),
                              ("Upper confidence limits", result.upper, "upper")):
        if frame is not None:
            parts.append("<p class='orv-title'>%s</p>" % html.escape(name))
            parts.append(matrix_table(frame, kind))
    parts.append("</div>")
    return "".join(parts)


def _pandas_multiindex():
    import pandas
    return pandas.MultiIndex
