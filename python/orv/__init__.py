"""orv from Python: the correlation procedure of orv on pandas DataFrames and NumPy arrays.

    import orv
    orv.corr(df)                                  # Pearson correlations, a DataFrame
    orv.corr(df, method="spearman", missing="pairwise")
    orv.corr(df, prob=True)                       # coefficients, probabilities and counts
    orv.corr(df, ci=0.95, adjust="holm", columns=["a", "b"])
    orv.describe(df)                              # what DESCRIBE prints, one row per column
    orv.heatmap(df), orv.pairs(df)                # pictures, shown inline in Jupyter

    s = orv.Session()
    s.use(df)                                     # or a CSV path, or a 2-D array with names
    r = s.run("PEARSON A B / PROB")               # any command line, host commands included
    r.matrix("probability"), r.message(28), r.matrices[0], r.messages, r.tables

The data reach the kernel without a CSV file: numeric columns become numeric variables (NaN is
missing), other columns text; the names (str() of other labels, MultiIndex levels joined with
"_") follow the reading rules of USE.

Threads: the kernel and the correlation module are not reentrant. Every call into them takes
one lock, so calls from several Python threads are safe: they queue and run one at a time (the
Python lock is released while a command runs). All sessions share the one kernel of the
process and take turns on it; each keeps its own data and settings.

Interrupts: Ctrl-C during a command (in the main thread) asks the module to stop; it abandons
the by-group in progress, and KeyboardInterrupt is raised when it has. The session stays usable.
A call waiting for its turn raises KeyboardInterrupt at once. A call that ends in an exception
(Ctrl-C, a timeout raised by a signal handler) writes no SAVE file; the SAVE stays pending.

Nothing is printed unless asked: run(..., echo=True) prints the text listing.
"""

import atexit
import collections
import os
import shutil
import signal
import tempfile
import threading

import numpy as np

from . import _orv
from . import _data
from . import _display
from ._display import Picture

__all__ = ["Session", "Result", "Message", "Error", "corr", "describe", "mcar_test",
           "heatmap", "pairs", "CorrResult", "McarTest", "Picture", "__version__"]

__version__ = _orv.version

_KENDALL = "KENDALL"
_KENDALL_COMMAND = "TAU"

Message = collections.namedtuple("Message", "kind catalog number text integer doubles")
Message.__doc__ = """A catalogue message of the output: kind ("message", "note", "warning" or
"error"),
catalog and number, its text, and the values inserted in it (integer, doubles)."""

class CorrResult(collections.namedtuple("CorrResult", "coefficients probabilities counts")):
    """corr(..., prob=..., ci=...): the coefficients, their probabilities (None when only ci=
    was asked) and the numbers of cases behind them, DataFrames of the same shape; .lower and
    .upper the confidence limits with ci= (else None). In Jupyter: styled tables and the
    heatmap."""

    lower = None
    upper = None

    def __new__(cls, coefficients, probabilities, counts, lower=None, upper=None):
        self = super().__new__(cls, coefficients, probabilities, counts)
        self.lower, self.upper = lower, upper
        return self

    def __repr__(self):
        shape = "%d x %d" % self.coefficients.shape
        if self.coefficients.attrs.get("groups"):
            groups = self.coefficients.attrs["groups"]
            shape = "%d by-groups of %d x %d" % (groups, len(self.coefficients) // groups,
                                                 self.coefficients.shape[1])
        parts = ["coefficients"] + [name for name in ("probabilities", "lower", "upper")
                                    if getattr(self, name) is not None] + ["counts"]
        return "<orv.CorrResult: %s %s; %s>" % (
            shape, self.coefficients.attrs.get("statistic") or "matrix", ", ".join(parts))

    def _repr_html_(self):
        return _display.corr_html(self)

McarTest = collections.namedtuple("McarTest", "statistic df p")
McarTest.__doc__ = """Little's test that the values are missing completely at random: the
chi-square statistic, its degrees of freedom and its probability (NaN when undefined)."""


def _error_text(result):
    """The errors as the program prints them: each with the lines that follow it (its hints,
    "Did you mean SOLAR_R?", what became of the data file)."""
    lines, within = [], False
    for item in result.items:
        kind = item["type"]
        if kind == "error":
            within = True
            lines.append(item["text"])
        elif within and kind in ("message", "note", "warning"):
            lines.append(item["text"])
        elif kind != "text":
            within = False
    return "\n".join(lines)


class Error(Exception):
    """A command failed. .messages holds its error messages, .result everything it printed;
    its text is the program's whole message, hints included."""

    def __init__(self, result, hint=None):
        self.result = result
        self.messages = result.errors
        text = _error_text(result) or "the command failed"
        if hint:
            text += "\n" + hint
        super().__init__(text)


def _pandas():
    import pandas
    return pandas


def _message(item):
    return Message(item["type"], item["catalog"], item["number"], item["text"],
                   item["integer"], list(item["doubles"]))


def _matrix_frame(item, group):
    pd = _pandas()
    values = np.array(item["values"], dtype=float)
    rows, columns = list(item["rows"]), list(item["columns"])
    if item["triangle"] and rows == columns:
        # The lower triangle as printed; the upper part mirrors it.
        upper = np.triu_indices(len(rows), 1)
        values[upper] = values.T[upper]
    frame = pd.DataFrame(values, index=rows, columns=columns)
    frame.attrs["title"] = item["title"]
    frame.attrs["statistic"] = item.get("statistic")
    frame.attrs["n"] = item.get("n")
    frame.attrs["group"] = dict(group) if group is not None else None
    return frame


def _table_frame(item, group):
    pd = _pandas()
    rows, heading = item["rows"], item["heading"]
    head = [row for row, is_heading in zip(rows, heading) if is_heading]
    body = [row for row, is_heading in zip(rows, heading) if not is_heading]
    width = max((len(row) for row in rows), default=0)
    names = []
    for k in range(width):
        parts = [str(row[k]) for row in head if k < len(row) and row[k] is not None]
        names.append(" ".join(parts) if parts else "column%d" % (k + 1))
    frame = pd.DataFrame([row + [None] * (width - len(row)) for row in body], columns=names)
    frame.attrs["group"] = dict(group) if group is not None else None
    return frame


class Result:
    """What one command printed, as data.

    matrices  pandas DataFrames, full square (a printed lower triangle mirrored) or rectangular,
              NaN where missing; attrs["title"], attrs["statistic"], attrs["group"] (the
              by-group's values, or None)
    tables    pandas DataFrames of the printed tables (heading rows as column names)
    messages  Message tuples of the messages and notes (not warnings or errors)
    warnings  Message tuples of the warnings
    errors    Message tuples of the errors
    groups    the by-groups announced, dicts of the by-variables' values
    items     every output item in order, as plain dicts
    """

    def __init__(self, items):
        self.items = items
        self.matrices, self.tables, self.messages = [], [], []
        self.warnings, self.errors, self.groups = [], [], []
        group = None
        for item in items:
            kind = item["type"]
            if kind == "group":
                group = item["values"]
                self.groups.append(dict(group))
            elif kind == "matrix":
                self.matrices.append(_matrix_frame(item, group))
            elif kind == "table":
                self.tables.append(_table_frame(item, group))
            elif kind in ("message", "note"):
                self.messages.append(_message(item))
            elif kind == "warning":
                self.warnings.append(_message(item))
            elif kind == "error":
                self.errors.append(_message(item))

    def __repr__(self):
        return "<orv.Result: %d matrices, %d tables, %d messages, %d warnings, %d errors>" % (
            len(self.matrices), len(self.tables), len(self.messages), len(self.warnings),
            len(self.errors))

    def _repr_html_(self):
        return _display.result_html(self, _message)

    def matrix(self, key=0, group=None):
        """One matrix: by position (an int), or by its statistic kind ("correlation",
        "probability", "count", "covariance", "lower", ...) or its title (any case); with
        by-groups, group={by variable: value} picks the group's. A key that several matrices
        answer to (one per by-group) without group= is a LookupError, as is no match."""
        if isinstance(key, int):
            return self.matrices[key]
        wanted = str(key).strip().lower()
        found = [m for m in self.matrices
                 if wanted in ((m.attrs.get("statistic") or "").lower(),
                               (m.attrs.get("title") or "").lower())
                 and (group is None or m.attrs.get("group") == dict(group))]
        if len(found) == 1:
            return found[0]
        kinds = sorted({"%s (%s)" % (m.attrs.get("statistic"), m.attrs.get("title"))
                        for m in self.matrices})
        if not found:
            raise LookupError("no matrix %r%s; the matrices are: %s" % (
                key, "" if group is None else " in the group %r" % (group,),
                "; ".join(kinds) or "none"))
        raise LookupError("%d matrices answer to %r (one per by-group): give group={...}"
                          % (len(found), key))

    def message(self, number, catalog=None):
        """The first message, note, warning or error of that number (and catalogue), as a
        Message; LookupError when the command printed none."""
        for item in self.items:
            if item["type"] in ("message", "note", "warning", "error") \
                    and item["number"] == number and catalog in (None, item["catalog"]):
                return _message(item)
        raise LookupError("the command printed no message %s%d" % (
            "" if catalog is None else "%d/" % catalog, number))


def _interrupts_here():
    # Only the main thread sees KeyboardInterrupt, and only while Python's own handler is in
    # place; otherwise Ctrl-C keeps whatever meaning the program gave it.
    return (threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler)


def _quoted(path):
    return '"' + _data.check_text(path, "the path").replace('"', '""') + '"'


class Session:
    """A session of orv: its data, its BY, FREQUENCY, WEIGHT and ID variables and its PRINT,
    FORMAT and GRAPH settings, as in the program. Sessions share the process's one kernel under
    a lock (see the module's documentation); a session can be used from any thread."""

    def __init__(self):
        self._id = _orv.open_session()
        self._headers = None  # the original labels of the data's columns, by position
        self._columns = None  # the Columns handed over by the last use() of data
        self.last_result = None
        self.last_states = []  # (by-group ordinal, bytes) handed out by the last line run

    @property
    def closed(self):
        return self._id is None

    def close(self):
        """Closes the session and forgets its data; later calls raise ValueError."""
        if self._id is not None:
            _orv.close_session(self._id)
            self._id = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _session_id(self):
        if self._id is None:
            raise ValueError("this orv session is closed")
        return self._id

    def _finish(self, output, echo, errors, hint=None):
        result = Result(output["items"])
        self.last_result = result
        if echo and output["text"]:
            print(output["text"], end="")
        if output["quit"]:
            self.close()
        if output["interrupted"]:
            raise KeyboardInterrupt("orv: the command was interrupted")
        if result.errors and errors == "raise":
            raise Error(result, hint)
        return result

    @staticmethod
    def _check_errors(errors):
        if errors not in ("raise", "return"):
            raise ValueError('errors= is "raise" or "return", not %r' % (errors,))

    def use(self, data, names=None, echo=False, errors="raise", encoding=None):
        """Opens data: a CSV file by path (all the reading rules of USE; encoding="ISO-8859-15"
        names its encoding as USE ... / ENCODING does), a pandas DataFrame, or a NumPy 2-D
        array (its columns named by names=[...], or V1, V2, ...) or structured array. Returns
        the Result."""
        self._check_errors(errors)
        session = self._session_id()
        if isinstance(data, (str, os.PathLike)):
            if names is not None:
                raise TypeError("names= is for arrays, not for a file")
            command = "USE " + _quoted(os.fspath(data))
            if encoding is not None:
                command += " / ENCODING " + _quoted(encoding)
            result = self._finish(_orv.run(session, command, echo, _interrupts_here()), echo,
                                  errors)
            if not result.errors:
                self._headers = self._columns = None
            return result
        if encoding is not None:
            raise TypeError("encoding= is for a file, not for data in memory")
        return self._use_columns(_data.columns_of(data, names), echo, errors)

    def _use_columns(self, columns, echo=False, errors="raise"):
        output = _orv.use_columns(self._session_id(), columns.headers, columns.columns,
                                  columns.cases, columns.label, echo, _interrupts_here(),
                                  columns.mixed)
        result = self._finish(output, echo, errors,
                              _data.width_hint(len(columns.headers), _orv.max_columns))
        if not result.errors:
            self._headers, self._columns = columns.labels, columns
        return result

    def run(self, line, echo=False, errors="raise"):
        """Runs a command line (or several, one per line), host commands included, and returns
        its Result. A failed command raises orv.Error (errors="return" returns it instead)."""
        if not isinstance(line, str):
            raise TypeError("a command line is a str, not %s" % type(line).__name__)
        _data.check_text(line, "the command line")
        self._check_errors(errors)
        items = []
        for text in line.splitlines() or [""]:
            output = _orv.run(self._session_id(), text, echo, _interrupts_here())
            self.last_states = output["states"]
            items.extend(output["items"])
            output["items"] = items
            result = self._finish(output, echo, "return")
            if text.split()[:1] and text.split()[0].upper() in ("USE", "NEW"):
                # the data are no longer the frame given to use()
                self._headers = self._columns = None
            if result.errors or self.closed:
                break
        if result.errors and errors == "raise":
            raise Error(result)
        return result

    def variables(self):
        """The data's variables: a list of (name, is_text) in file order."""
        return [tuple(v) for v in _orv.variables(self._session_id())]


# ----- the convenience functions -----

_PROB_OPTIONS = {"prob": "PROB", "bonferroni": "BONFERRONI", "bprob": "BONFERRONI",
                 "dunn_sidak": "DUNN_SIDAK", "dunn-sidak": "DUNN_SIDAK", "holm": "HOLM",
                 "fdr": "FDR"}
_MISSING_OPTIONS = {"listwise": "LISTWISE", "pairwise": "PAIRWISE"}


def _command_word(method):
    if not isinstance(method, str):
        raise TypeError("method= is a str, not %s" % type(method).__name__)
    word = method.strip().upper()
    if word == _KENDALL:
        word = _KENDALL_COMMAND
    commands = _orv.commands()
    if word not in commands:
        raise ValueError("unknown method %r; the methods are %s and kendall"
                         % (method, ", ".join(c.lower() for c in commands)))
    return word


def _option_words(missing, prob, robust, em):
    if missing not in _MISSING_OPTIONS:
        raise ValueError('missing= is "listwise" or "pairwise", not %r' % (missing,))
    words = [_MISSING_OPTIONS[missing]]
    if prob not in (None, False):
        key = "prob" if prob is True else str(prob).lower()
        if key not in _PROB_OPTIONS:
            raise ValueError('prob= is True, "bonferroni", "dunn_sidak", "holm" or "fdr", not '
                             '%r' % (prob,))
        words.append(_PROB_OPTIONS[key])
    if robust not in (None, False):
        if robust is not True and str(robust).lower() != "hadi":
            raise ValueError('robust= is True or "hadi", not %r' % (robust,))
        words.append("HADI")
    if em not in (None, False):
        words.append("EM")
        if isinstance(em, dict):
            for key, value in em.items():
                key = str(key).upper()
                if key == "NORMAL":
                    words.append("NORMAL %r %r" % tuple(float(v) for v in value))
                elif key in ("T", "ITER", "CONVERGENCE", "TOLERANCE"):
                    words.append("%s %r" % (key, float(value) if key != "ITER" else int(value)))
                else:
                    raise ValueError("unknown EM option %r (normal, t, iter, convergence, "
                                     "tolerance)" % (key,))
        elif em is not True:
            raise ValueError("em= is True or a dict of EM options, not %r" % (em,))
    return words


class _DataSession:
    """A private session on `data` for one convenience call (only the `select` columns of a
    DataFrame, when given), with the kernel's names of the data's columns."""

    def __init__(self, data, select=None):
        self.session = Session()
        try:
            if isinstance(data, Session):
                raise TypeError("pass the data, not a Session")
            if select is not None and isinstance(data, _pandas().DataFrame):
                self.session._use_columns(_data.columns_of(data, None, select))
            else:
                self.session.use(data)
        except BaseException:
            self.session.close()
            raise
        self.columns = self.session._columns
        self.kernel_names = [name for name, _ in self.session.variables()]
        labels = self.session._headers or self.kernel_names
        self.original = dict(zip(self.kernel_names, labels))
        self.kernel = {}
        for name, label in zip(self.kernel_names, labels):
            self.kernel.setdefault(label, name)

    def name(self, column):
        try:
            return self.kernel[column]
        except (KeyError, TypeError):
            raise KeyError("no column %r in the data" % (column,)) from None

    def labels(self, names):
        return _pandas().Index([self.original.get(n, n) for n in names], tupleize_cols=True)


def _names(value, labels=()):
    """A column or a list of columns. A tuple is one label when it is one of `labels` (a
    MultiIndex column), else a list of them."""
    if value is None:
        return []
    if isinstance(value, tuple):
        try:
            if value in labels:
                return [value]
        except TypeError:
            pass
        return list(value)
    return list(value) if isinstance(value, list) else [value]


def _relabel_attrs(relabelled, frame, data):
    """The attrs of `frame` on `relabelled`, its by-group under the data's own column names."""
    relabelled.attrs = dict(frame.attrs)
    if frame.attrs.get("group") is not None:
        relabelled.attrs["group"] = {data.original.get(k, k): v
                                     for k, v in frame.attrs["group"].items()}
    return relabelled


def _relabel(frame, data):
    """The matrix under the data's own column labels (the kernel's names may be folded)."""
    relabelled = frame.copy(deep=False)
    relabelled.index = data.labels(frame.index)
    relabelled.columns = data.labels(frame.columns)
    return _relabel_attrs(relabelled, frame, data)


def _stack_groups(frames, by_names):
    """One frame per by-group -> one frame indexed by (by-values..., variable). The index is
    built from the tuples, since concat's keys cannot hold the missing value of a by-group."""
    pd = _pandas()
    rows = [tuple(f.attrs["group"][b] for b in by_names) + (row,)
            for f in frames for row in f.index]
    stacked = pd.concat(frames)
    stacked.index = pd.MultiIndex.from_tuples(rows, names=by_names + [None])
    if frames:
        stacked.attrs = {key: frames[0].attrs.get(key) for key in ("title", "statistic", "n")}
        stacked.attrs["groups"] = len(frames)
    return stacked


# What a matrix of the measure itself holds (not means, probabilities, counts or limits).
_COEFFICIENT_STATISTICS = ("sscp", "covariance", "correlation", "distance", "similarity")


def _coefficient_matrices(result):
    return [m for m in result.matrices if m.attrs["statistic"] in _COEFFICIENT_STATISTICS]


def _selection(data, columns, by, frequency, weight, controls=None):
    """The DataFrame columns a call needs (None: all of them, as without columns=)."""
    if columns is None or not isinstance(data, _pandas().DataFrame):
        return None
    wanted = []
    labels = data.columns
    for label in (_names(columns, labels) + _names(by, labels) + _names(frequency, labels)
                  + _names(weight, labels) + _names(controls, labels)):
        if label not in wanted:
            wanted.append(label)
    return wanted


def _empty_column_hint(ds):
    empty = _data.empty_columns(ds.columns) if ds.columns is not None else []
    if not empty:
        return None
    if len(empty) == 1:
        return ("Column %r has no values (every value is missing): leave it out (columns=[...], "
                "or df.dropna(axis=1, how=\"all\"))." % (empty[0],))
    return ("Columns %s have no values (every value is missing): leave them out (columns=[...], "
            "or df.dropna(axis=1, how=\"all\"))." % ", ".join(repr(e) for e in empty))


def _run_measure(data, word, options, by, frequency, weight, columns=None, before=(),
                 prepare=None):
    """Opens the data in a private session, sets BY, FREQUENCY and WEIGHT (and runs the
    `before` lines), and runs the command on the columns (default: every numeric column but
    those). Returns (result, data session, by names). prepare, when given, is called with the
    session and the kernel's names of the by-variables just before the command runs (orv.dask
    sets the session's state exchange there)."""
    partial = [o[1] for o in options if isinstance(o, tuple)]
    ds = _DataSession(data, _selection(data, columns, by, frequency, weight,
                                       partial[0] if partial else None))
    try:
        s = ds.session
        by_names = [ds.name(c) for c in _names(by, ds.kernel)]
        special = set(by_names)
        if by_names:
            s.run("BY " + " ".join(by_names))
        for command, column in (("FREQUENCY", frequency), ("WEIGHT", weight)):
            if column is not None:
                special.add(ds.name(column))
                s.run("%s %s" % (command, ds.name(column)))
        for line in before:
            s.run(line)
        # ("PARTIAL", columns): the controls, left out of the list and named last.
        controls = [ds.name(c) for o in options if isinstance(o, tuple)
                    for c in _names(o[1], ds.kernel)]
        special.update(controls)
        words = [o for o in options if not isinstance(o, tuple)]
        if controls:
            words.append("PARTIAL " + " ".join(controls))
        if columns is not None:
            analysed = [ds.name(c) for c in _names(columns, ds.kernel)]
        else:
            analysed = [n for n, is_text in s.variables() if not is_text and n not in special]
        if not analysed:
            raise ValueError("no numeric column to analyse")
        if len(analysed) > _orv.max_variables:
            raise ValueError("the data have %d numeric columns to analyse and a command takes "
                             "at most %d: choose the columns (columns=[...])"
                             % (len(analysed), _orv.max_variables))
        if prepare is not None:
            prepare(s, by_names)
        try:
            result = s.run("%s %s / %s" % (word, " ".join(analysed), " ".join(words)))
        except Error as error:
            hint = _empty_column_hint(ds)
            if hint is None:
                raise
            raise Error(error.result, hint) from None
        return result, ds, [ds.original[b] for b in by_names]
    finally:
        ds.session.close()


def _prob_and_ci(prob, adjust, ci):
    """prob= as corr takes it, from prob=, adjust= and ci= (the level of ci= as the option)."""
    if adjust not in (None, False):
        if prob not in (None, False, True) and str(prob).lower() != str(adjust).lower():
            raise ValueError("prob=%r and adjust=%r ask for two adjustments; give one"
                             % (prob, adjust))
        prob = adjust
    level = None
    if ci not in (None, False):
        level = 0.95 if ci is True else ci
        if not isinstance(level, (int, float)) or not 0 < float(level) < 100:
            raise ValueError("ci= is a level such as 0.95 (or 95), not %r" % (ci,))
    return prob, level


def corr(data, method="pearson", missing="listwise", prob=None, by=None, frequency=None,
         weight=None, robust=None, em=None, ci=None, adjust=None, columns=None, partial=None):
    """The association matrix of every numeric column (but the by, frequency and weight
    columns) of a DataFrame or a 2-D array, as a DataFrame under the data's column labels.

    method     a command word of the module, any case: pearson, covariance, sscp, euclidean,
               city, qsk, bc, tetrachoric, s2 ... s6, spearman, gamma, mu2, tau (or kendall)
    missing    "listwise" (default; pandas' df.corr() deletes pairwise) or "pairwise"
    prob       True (PROB), or an adjustment the command takes ("bonferroni", "dunn_sidak",
               "holm", "fdr"): returns CorrResult(coefficients, probabilities, counts)
    adjust     the adjustment alone, the same as prob="holm" and the like
    ci         a confidence level (0.95, or 95; True: 0.95): CorrResult with .lower, .upper
    columns    the columns to analyse (default: every numeric column but by/frequency/weight)
    by         a column or a list of columns: one matrix per by-group, stacked under a
               (by-values..., variable) index as pandas' groupby().corr() does
    frequency, weight   a column
    robust     True or "hadi": Hadi's robust estimates
    em         True, or a dict of EM options {"iter": 50, "convergence": 1e-4, "t": 5,
               "normal": (0.1, 9), "tolerance": 1e-4}
    partial    a column or a list of columns: the matrix of the other columns given these
               (pearson, covariance, sscp; listwise)
    A failed command raises orv.Error.
    """
    word = _command_word(method)
    prob, level = _prob_and_ci(prob, adjust, ci)
    options = _option_words(missing, prob, robust, em)
    if level is not None:
        options.append("CI %r" % float(level))
    if partial is not None:
        options.append(("PARTIAL", partial))
    return _corr_result(*_run_measure(data, word, options, by, frequency, weight, columns),
                        prob, level)


def _corr_result(result, ds, by_names, prob, level=None):
    """corr's return value from the command's Result."""
    frames = [_relabel(m, ds) for m in _coefficient_matrices(result)]
    if prob in (None, False) and level is None:
        return _stack_groups(frames, by_names) if by_names else frames[0]

    def kind(statistic):
        return [_relabel(m, ds) for m in result.matrices if m.attrs["statistic"] == statistic]

    parts = [frames, kind("probability") if prob not in (None, False) else None,
             [_relabel(m, ds) for m in _count_matrices(result)]]
    if level is not None:
        parts += [kind("lower"), kind("upper")]

    def whole(part):
        if part is None:
            return None
        return _stack_groups(part, by_names) if by_names else part[0]

    return CorrResult(*(whole(p) for p in parts))


def describe(data, by=None, columns=None):
    """What DESCRIBE prints of every column: one row per column (under the data's own column
    labels) with its type, valid and missing counts, mean, standard deviation, minimum and
    maximum (numeric columns) and the number of distinct values. With by, the tables of the
    by-groups are stacked under a (by-values..., column) index; columns= describes those."""
    return _describe_tables(*_run_describe(data, by, columns))


def _run_describe(data, by, columns, prepare=None):
    """DESCRIBE of the data in a private session: (result, data session, kernel's by names).
    prepare, when given, is called with the session and the by names just before DESCRIBE runs
    (orv.dask sets the session's state exchange there)."""
    ds = _DataSession(data, _selection(data, columns, by, None, None))
    try:
        by_names = [ds.name(c) for c in _names(by, ds.kernel)]
        if by_names:
            ds.session.run("BY " + " ".join(by_names))
        if prepare is not None:
            prepare(ds.session, by_names)
        return ds.session.run("DESCRIBE"), ds, by_names
    finally:
        ds.session.close()


def _describe_tables(result, ds, by_names):
    tables = []
    for table in result.tables:
        frame = table.set_index(table.columns[0])
        frame.index = ds.labels(frame.index)
        tables.append(_relabel_attrs(frame, table, ds))
    if by_names:
        return _stack_groups(tables, [ds.original[b] for b in by_names])
    return tables[0]


def _pictures(data, word, options, kind, by, columns):
    """The pictures of one kind that GRAPH draws for the command on the data, in order."""
    folder = tempfile.mkdtemp(prefix="orv-graph-")
    try:
        _run_measure(data, word, options, by, None, None, columns,
                     before=["GRAPH " + _quoted(os.path.join(folder, ""))])
        names = sorted(n for n in os.listdir(folder)
                       if n.startswith(kind + "-") and n[len(kind) + 1:-4].isdigit()
                       and n.endswith(".svg"))
        pictures = []
        for name in names:
            with open(os.path.join(folder, name), encoding="utf-8") as svg:
                pictures.append(Picture(svg.read(), kind))
        return pictures
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def heatmap(data, method="pearson", missing="listwise", columns=None, by=None):
    """The heatmap orvgraph draws of the matrix corr(data, method, missing) would give, as a
    Picture (shown inline in Jupyter; .svg, .png(), .save(path)); with by, a list of them."""
    word = _command_word(method)
    pictures = _pictures(data, word, _option_words(missing, None, None, None), "heatmap", by,
                         columns)
    if not pictures:
        raise ValueError("no heatmap was drawn (the command printed no matrix)")
    return pictures if by is not None else pictures[0]


def pairs(data, columns=None, by=None, missing="listwise"):
    """The quick plot: the scatterplot matrix of the numeric columns (at most 10) with a
    histogram of each on the diagonal and the correlation in each panel, as a Picture; with
    by, a list of them."""
    pictures = _pictures(data, "PEARSON", _option_words(missing, None, None, None),
                         "quickplot", by, columns)
    if not pictures:
        raise ValueError("no quick plot was drawn: it shows at most 10 variables; choose them "
                         "with columns=[...]")
    return pictures if by is not None else pictures[0]


# The module's catalogue and its message of Little's test (kMsgEmMcarTest of the EM routine):
# "... chi-square = {d1}, df = {i}, P = {d2}".
_MODULE_CATALOG = 6
_MCAR_TEST_MESSAGE = 44


def mcar_test(data, em=True, ml=False):
    """Little's (1988) test that the values of the numeric columns are missing completely at
    random, from the EM estimates (em: True or a dict of EM options as for corr). ml=True
    divides by W in every pass (maximum-likelihood estimates, as naniar's mcar_test), the
    default by W - 1. Returns McarTest(statistic, df, p); p is NaN when it is undefined
    (df = 0)."""
    options = _option_words("listwise", None, None, em or True)
    if ml:
        options.append("ML")
    result, _, _ = _run_measure(data, "PEARSON", options, None, None, None)
    for m in result.messages:
        if (m.catalog, m.number) == (_MODULE_CATALOG, _MCAR_TEST_MESSAGE):
            statistic, p = (np.nan if v is None else v for v in m.doubles)
            return McarTest(statistic, m.integer, p)
    raise Error(result) if result.errors else RuntimeError("the EM run printed no test")


def _count_matrices(result):
    """The numbers of cases behind each coefficient: the count matrix (PAIRWISE), or the one
    count of the whole matrix spread over its shape."""
    counts = [m for m in result.matrices if m.attrs["statistic"] == "count"]
    if counts:
        return counts
    pd = _pandas()
    frames = []
    for m in _coefficient_matrices(result):
        n = m.attrs["n"]
        frame = pd.DataFrame(np.full(m.shape, np.nan if n is None else float(n)),
                             index=m.index, columns=m.columns)
        frame.attrs = dict(m.attrs, statistic="count", title="Number of cases")
        frames.append(frame)
    return frames


@atexit.register
def _release():
    try:
        _orv.shutdown()
    except Exception:
        pass
