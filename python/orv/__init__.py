"""orv from Python: the correlation procedure of orv on pandas DataFrames and NumPy arrays.

    import orv
    orv.corr(df)                                  # Pearson correlations, a DataFrame
    orv.corr(df, method="spearman", missing="pairwise")
    orv.corr(df, prob=True)                       # coefficients, probabilities and counts
    orv.describe(df)                              # what DESCRIBE prints, one row per column

    s = orv.Session()
    s.use(df)                                     # or a CSV path, or a 2-D array with names
    r = s.run("PEARSON A B / PROB")               # any command line, host commands included
    r.matrices[0], r.messages, r.tables

The data reach the kernel without a CSV file: numeric columns become numeric variables (NaN is
missing), other columns text; the names follow the reading rules of USE.

Threads: the kernel and the correlation module are not reentrant. Every call into them takes
one lock, so calls from several Python threads are safe: they queue and run one at a time (the
Python lock is released while a command runs). All sessions share the one kernel of the
process and take turns on it; each keeps its own data and settings.

Interrupts: Ctrl-C during a command (in the main thread) asks the module to stop; it abandons
the by-group in progress, and KeyboardInterrupt is raised when it has. The session stays usable.

Nothing is printed unless asked: run(..., echo=True) prints the text listing.
"""

import atexit
import collections
import os
import signal
import threading

import numpy as np

from . import _orv

__all__ = ["Session", "Result", "Message", "Error", "corr", "describe", "mcar_test",
           "CorrResult", "McarTest"]

_DATA_FRAME_LABEL = "<DataFrame>"
_ARRAY_LABEL = "<array>"
_KENDALL = "KENDALL"
_KENDALL_COMMAND = "TAU"

Message = collections.namedtuple("Message", "kind catalog number text integer doubles")
Message.__doc__ = """A catalogue message of the output: kind ("message", "note", "warning" or
"error"),
catalog and number, its text, and the values inserted in it (integer, doubles)."""

CorrResult = collections.namedtuple("CorrResult", "coefficients probabilities counts")
CorrResult.__doc__ = """corr(..., prob=...): the coefficients, their probabilities and the
numbers of cases behind them, three DataFrames of the same shape."""

McarTest = collections.namedtuple("McarTest", "statistic df p")
McarTest.__doc__ = """Little's test that the values are missing completely at random: the
chi-square statistic, its degrees of freedom and its probability (NaN when undefined)."""


class Error(Exception):
    """A command failed. .messages holds its error messages, .result everything it printed."""

    def __init__(self, result):
        self.result = result
        self.messages = result.errors
        super().__init__("\n".join(m.text for m in result.errors) or "the command failed")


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


def _interrupts_here():
    # Only the main thread sees KeyboardInterrupt, and only while Python's own handler is in
    # place; otherwise Ctrl-C keeps whatever meaning the program gave it.
    return (threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler)


def _check_name(name, what):
    if not isinstance(name, str):
        raise TypeError("%s names must be strings, not %r (%s)" % (what, name,
                                                                   type(name).__name__))
    return name


def _is_missing(value):
    if value is None:
        return True
    try:
        return bool(_pandas().isna(value))
    except (TypeError, ValueError):
        return False


def _object_column(values, name):
    """An object column: text when its present values are str, numbers when they are numbers."""
    present = [v for v in values if not _is_missing(v)]
    if all(isinstance(v, str) for v in present):
        return ["" if _is_missing(v) else v for v in values]
    if all(isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool)
           for v in present):
        return np.array([np.nan if _is_missing(v) else float(v) for v in values], dtype=float)
    odd = next(v for v in present if not isinstance(v, (str, int, float, np.integer,
                                                        np.floating)) or isinstance(v, bool))
    raise TypeError("column %r holds a %s value (%r): a column must hold numbers or strings"
                    % (name, type(odd).__name__, odd))


def _numeric_array(values):
    values = np.asarray(values, dtype=np.float64)
    if values.strides[0] < 0 or values.strides[0] % values.itemsize:
        values = np.ascontiguousarray(values)
    if not values.flags.aligned:
        # A frame unpickled from a byte stream (a Dask worker's partition) may hold its values
        # at any address; the kernel reads doubles where doubles may be read.
        values = values.copy()
    return values


def _series_column(series, name):
    pd = _pandas()
    dtype = series.dtype
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype):
        if pd.api.types.is_complex_dtype(dtype):
            raise TypeError("column %r holds complex numbers" % (name,))
        if dtype == np.float64:
            return _numeric_array(series.to_numpy())
        return _numeric_array(series.to_numpy(dtype=np.float64, na_value=np.nan))
    if dtype == object:
        return _object_column(series.to_numpy(), name)
    # Categories, strings, dates: their text.
    return ["" if _is_missing(v) else str(v) for v in series.to_numpy(dtype=object)]


def _array_column(column, name):
    if np.issubdtype(column.dtype, np.complexfloating):
        raise TypeError("column %r holds complex numbers" % (name,))
    if np.issubdtype(column.dtype, np.number) or column.dtype == np.bool_:
        return _numeric_array(column)
    if column.dtype.kind in "US":
        return [str(v) for v in column]
    if column.dtype == object:
        return _object_column(column, name)
    raise TypeError("column %r has the unsupported type %s" % (name, column.dtype))


def _columns_of(data, names):
    """(headers, columns, cases, label) of a DataFrame or an array (a 2-D array's columns are
    named V1, V2, ... unless names= says otherwise)."""
    pd = _pandas()
    if isinstance(data, pd.DataFrame):
        if names is not None:
            raise TypeError("names= is for arrays; a DataFrame's columns have their names")
        headers = [_check_name(c, "column") for c in data.columns]
        columns = [_series_column(data.iloc[:, j], headers[j]) for j in range(len(headers))]
        return headers, columns, len(data.index), _DATA_FRAME_LABEL
    if not isinstance(data, (np.ndarray, list, tuple)):
        raise TypeError("the data are a CSV path, a pandas DataFrame or a 2-D NumPy array, not "
                        "%s" % type(data).__name__)
    array = np.asarray(data)
    if array.dtype.names:  # a structured array: its fields are the columns
        if array.ndim != 1:
            raise ValueError("a structured array must be 1-D, not %d-D" % array.ndim)
        headers = [_check_name(n, "column") for n in (names or array.dtype.names)]
        if len(headers) != len(array.dtype.names):
            raise ValueError("%d names for %d fields" % (len(headers), len(array.dtype.names)))
        columns = [_array_column(array[f], h) for f, h in zip(array.dtype.names, headers)]
        return headers, columns, array.shape[0], _ARRAY_LABEL
    if array.ndim != 2:
        raise ValueError("an array of data must be 2-D (cases x variables), not %d-D"
                         % array.ndim)
    if names is None:
        names = ["V%d" % (j + 1) for j in range(array.shape[1])]
    headers = [_check_name(n, "column") for n in names]
    if len(headers) != array.shape[1]:
        raise ValueError("%d names for %d columns" % (len(headers), array.shape[1]))
    if np.issubdtype(array.dtype, np.number) and array.dtype != np.float64 \
            and not np.issubdtype(array.dtype, np.complexfloating):
        array = array.astype(np.float64)
    columns = [_array_column(array[:, j], headers[j]) for j in range(array.shape[1])]
    return headers, columns, array.shape[0], _ARRAY_LABEL


def _quoted(path):
    return '"' + path.replace('"', '""') + '"'


class Session:
    """A session of orv: its data, its BY, FREQUENCY, WEIGHT and ID variables and its PRINT,
    FORMAT and GRAPH settings, as in the program. Sessions share the process's one kernel under
    a lock (see the module's documentation); a session can be used from any thread."""

    def __init__(self):
        self._id = _orv.open_session()
        self._headers = None  # the original names of the data's columns, by position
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

    def _finish(self, output, echo, errors):
        result = Result(output["items"])
        self.last_result = result
        if echo and output["text"]:
            print(output["text"], end="")
        if output["quit"]:
            self.close()
        if output["interrupted"]:
            raise KeyboardInterrupt("orv: the command was interrupted")
        if result.errors and errors == "raise":
            raise Error(result)
        return result

    @staticmethod
    def _check_errors(errors):
        if errors not in ("raise", "return"):
            raise ValueError('errors= is "raise" or "return", not %r' % (errors,))

    def use(self, data, names=None, echo=False, errors="raise"):
        """Opens data: a CSV file by path (all the reading rules of USE), a pandas DataFrame,
        or a NumPy 2-D array (its columns named by names=[...], or V1, V2, ...) or structured
        array. Returns the Result."""
        self._check_errors(errors)
        session = self._session_id()
        if isinstance(data, (str, os.PathLike)):
            if names is not None:
                raise TypeError("names= is for arrays, not for a file")
            result = self._finish(_orv.run(session, "USE " + _quoted(os.fspath(data)), echo,
                                           _interrupts_here()), echo, errors)
            if not result.errors:
                self._headers = None
            return result
        headers, columns, cases, label = _columns_of(data, names)
        output = _orv.use_columns(session, headers, columns, cases, label, echo,
                                  _interrupts_here())
        result = self._finish(output, echo, errors)
        if not result.errors:
            self._headers = headers
        return result

    def run(self, line, echo=False, errors="raise"):
        """Runs a command line (or several, one per line), host commands included, and returns
        its Result. A failed command raises orv.Error (errors="return" returns it instead)."""
        if not isinstance(line, str):
            raise TypeError("a command line is a str, not %s" % type(line).__name__)
        self._check_errors(errors)
        items = []
        for text in line.splitlines() or [""]:
            output = _orv.run(self._session_id(), text, echo, _interrupts_here())
            self.last_states = output["states"]
            items.extend(output["items"])
            output["items"] = items
            result = self._finish(output, echo, "return")
            if text.split()[:1] and text.split()[0].upper() in ("USE", "NEW"):
                self._headers = None  # the data are no longer the frame given to use()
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
    """A private session on `data` for one convenience call, with the kernel's names of the
    data's columns."""

    def __init__(self, data):
        self.session = Session()
        try:
            if isinstance(data, Session):
                raise TypeError("pass the data, not a Session")
            self.session.use(data)
        except BaseException:
            self.session.close()
            raise
        self.kernel_names = [name for name, _ in self.session.variables()]
        headers = self.session._headers or self.kernel_names
        self.original = dict(zip(self.kernel_names, headers))
        self.kernel = {h: k for k, h in zip(self.kernel_names, headers)}

    def name(self, column):
        if column not in self.kernel:
            raise KeyError("no column %r in the data" % (column,))
        return self.kernel[column]


def _names(value):
    if value is None:
        return []
    return [value] if isinstance(value, str) else list(value)


def _relabel_attrs(relabelled, frame, data):
    """The attrs of `frame` on `relabelled`, its by-group under the data's own column names."""
    relabelled.attrs = dict(frame.attrs)
    if frame.attrs.get("group") is not None:
        relabelled.attrs["group"] = {data.original.get(k, k): v
                                     for k, v in frame.attrs["group"].items()}
    return relabelled


def _relabel(frame, data):
    """The matrix under the data's own column names (the kernel's names may be folded)."""
    return _relabel_attrs(frame.rename(index=data.original, columns=data.original), frame, data)


def _stack_groups(frames, by_names):
    """One frame per by-group -> one frame indexed by (by-values..., variable). The index is
    built from the tuples, since concat's keys cannot hold the missing value of a by-group."""
    pd = _pandas()
    rows = [tuple(f.attrs["group"][b] for b in by_names) + (row,)
            for f in frames for row in f.index]
    stacked = pd.concat(frames)
    stacked.index = pd.MultiIndex.from_tuples(rows, names=by_names + [None])
    return stacked


# What a matrix of the measure itself holds (not means, probabilities, counts or limits).
_COEFFICIENT_STATISTICS = ("sscp", "covariance", "correlation", "distance", "similarity")


def _coefficient_matrices(result):
    return [m for m in result.matrices if m.attrs["statistic"] in _COEFFICIENT_STATISTICS]


def _run_measure(data, word, options, by, frequency, weight, prepare=None):
    """Opens the data in a private session, sets BY, FREQUENCY and WEIGHT, and runs the command
    on every numeric column but those. Returns (result, data session, by names). prepare, when
    given, is called with the session and the kernel's names of the by-variables just before
    the command runs (orv.dask sets the session's state exchange there)."""
    ds = _DataSession(data)
    try:
        s = ds.session
        by_names = [ds.name(c) for c in _names(by)]
        special = set(by_names)
        if by_names:
            s.run("BY " + " ".join(by_names))
        for command, column in (("FREQUENCY", frequency), ("WEIGHT", weight)):
            if column is not None:
                special.add(ds.name(column))
                s.run("%s %s" % (command, ds.name(column)))
        numeric = [n for n, is_text in s.variables() if not is_text and n not in special]
        if not numeric:
            raise ValueError("no numeric column to analyse")
        if prepare is not None:
            prepare(s, by_names)
        result = s.run("%s %s / %s" % (word, " ".join(numeric), " ".join(options)))
        return result, ds, [ds.original[b] for b in by_names]
    finally:
        ds.session.close()


def corr(data, method="pearson", missing="listwise", prob=None, by=None, frequency=None,
         weight=None, robust=None, em=None):
    """The association matrix of every numeric column (but the by, frequency and weight
    columns) of a DataFrame or a 2-D array, as a DataFrame under the data's column names.

    method     a command word of the module, any case: pearson, covariance, sscp, euclidean,
               city, qsk, bc, tetrachoric, s2 ... s6, spearman, gamma, mu2, tau (or kendall)
    missing    "listwise" (default) or "pairwise"
    prob       True (PROB), or an adjustment the command takes ("bonferroni", "dunn_sidak",
               "holm", "fdr"): returns CorrResult(coefficients, probabilities, counts)
    by         a column or a list of columns: one matrix per by-group, stacked under a
               (by-values..., variable) index as pandas' groupby().corr() does
    frequency, weight   a column
    robust     True or "hadi": Hadi's robust estimates
    em         True, or a dict of EM options {"iter": 50, "convergence": 1e-4, "t": 5,
               "normal": (0.1, 9), "tolerance": 1e-4}
    A failed command raises orv.Error.
    """
    word = _command_word(method)
    options = _option_words(missing, prob, robust, em)
    return _corr_result(*_run_measure(data, word, options, by, frequency, weight), prob)


def _corr_result(result, ds, by_names, prob):
    """corr's return value from the command's Result."""
    frames = [_relabel(m, ds) for m in _coefficient_matrices(result)]
    if prob in (None, False):
        return _stack_groups(frames, by_names) if by_names else frames[0]
    probabilities = [_relabel(m, ds) for m in result.matrices
                     if m.attrs["statistic"] == "probability"]
    counts = [_relabel(m, ds) for m in _count_matrices(result)]
    parts = (frames, probabilities, counts)
    if by_names:
        return CorrResult(*(_stack_groups(p, by_names) for p in parts))
    return CorrResult(*(p[0] for p in parts))


def describe(data, by=None):
    """What DESCRIBE prints of every column: one row per column (under the data's own column
    names) with its type, valid and missing counts, mean, standard deviation, minimum and
    maximum (numeric columns) and the number of distinct values. With by, the tables of the
    by-groups are stacked under a (by-values..., column) index."""
    ds = _DataSession(data)
    try:
        by_names = [ds.name(c) for c in _names(by)]
        if by_names:
            ds.session.run("BY " + " ".join(by_names))
        result = ds.session.run("DESCRIBE")
    finally:
        ds.session.close()
    tables = []
    for table in result.tables:
        frame = table.set_index(table.columns[0])
        frame.index = [ds.original.get(name, name) for name in frame.index]
        tables.append(_relabel_attrs(frame, table, ds))
    if by_names:
        return _stack_groups(tables, [ds.original[b] for b in by_names])
    return tables[0]


# The module's catalogue and its message of Little's test (kMsgEmMcarTest of the EM routine):
# "... chi-square = {d1}, df = {i}, P = {d2}".
_MODULE_CATALOG = 6
_MCAR_TEST_MESSAGE = 44


def mcar_test(data, em=True):
    """Little's (1988) test that the values of the numeric columns are missing completely at
    random, from the EM estimates (em: True or a dict of EM options as for corr). Returns
    McarTest(statistic, df, p); p is NaN when it is undefined (df = 0)."""
    options = _option_words("listwise", None, None, em or True)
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
