"""The data that reach the kernel: a DataFrame's or an array's columns as float64 arrays (numeric
variables, NaN missing) or lists of str (string variables), with the header each gets.

Numeric float64 columns are handed over as they are (a view of the frame's block, any stride):
the kernel makes the one copy it keeps. Other numeric types are converted once to float64.
Object columns are read as pd.to_numeric would read them: numbers, strings that read as numbers
and True/False give a numeric variable; a column that also holds other text is text, with a
note. Every refusal names the column and says what to do.
"""

import decimal

import numpy as np

DATA_FRAME_LABEL = "<DataFrame>"
ARRAY_LABEL = "<array>"

_LARGEST_FLOAT = float(np.finfo(np.float64).max)


def _pandas():
    import pandas
    return pandas


class Columns:
    """What use() hands to the kernel: headers (str), the original labels (what corr and
    describe answer under), the columns (a list of float64 arrays and lists of str, or one
    rows x columns float64 array), the number of cases, the label of the data, and the
    headers of the object columns that mixed numbers and text (read as text)."""

    def __init__(self, headers, labels, columns, cases, label, mixed):
        self.headers, self.labels, self.columns = headers, labels, columns
        self.cases, self.label, self.mixed = cases, label, mixed


def check_text(value, what):
    """`value` (a str) as the kernel can take it: a lone surrogate (what a file name read with
    errors="surrogateescape" holds) has no UTF-8 form."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError("%s holds %r at position %d, which is not a character (a lone "
                         "surrogate) and cannot be passed on; decode the text it came from "
                         "with its own encoding" % (what, value[error.start], error.start)) \
            from None
    return value


def header_of(label):
    """The header of a column label: a str as it is, a MultiIndex tuple its levels joined with
    "_" (empty levels left out), anything else its str(). The header rules of USE follow."""
    if isinstance(label, str):
        text = label
    elif isinstance(label, tuple):
        text = "_".join(str(part) for part in label if not (isinstance(part, str) and part == ""))
    else:
        text = str(label)
    return check_text(text, "the column name %r" % (label,))


def _beyond_float(values, missing, name):
    """The error of a column that holds an int beyond a float's range."""
    # A default for next() all the same: a StopIteration must never leave a conversion.
    case = next((k for k, v in enumerate(values) if not missing[k]
                 and isinstance(v, int) and abs(v) > _LARGEST_FLOAT), None)
    if case is None:
        return ValueError("column %r holds a number beyond the range of a float (about "
                          "1.8e308); scale the column" % (name,))
    return ValueError("column %r, case %d: the integer of %d digits is beyond the range of a "
                      "float (about 1.8e308); scale the column or drop the case"
                      % (name, case + 1, len(str(abs(values[case])))))


def _float_array(values, missing, name):
    """The object values as float64, missing ones NaN; an int beyond a float's range refused."""
    try:
        return np.where(missing, np.nan, values).astype(np.float64)
    except OverflowError:
        raise _beyond_float(values, missing, name) from None


def _texts(values, missing, name):
    texts = ["" if m else (v if isinstance(v, str) else str(v)) for v, m in zip(values, missing)]
    try:
        "".join(texts).encode("utf-8")
    except UnicodeEncodeError:
        for case, value in enumerate(texts):
            check_text(value, "column %r, case %d" % (name, case + 1))
    return texts


_NUMBER_TYPES = (bool, np.bool_, int, np.integer, float, np.floating)


def _object_column(values, name):
    """(column, mixed): an object column as numbers when every present value is a number,
    True/False or a string that reads as a number, else as text (mixed: it held numbers)."""
    pd = _pandas()
    missing = np.asarray(pd.isna(values), dtype=bool)
    present = values[~missing]
    kinds = set(map(type, present))
    has_text = False
    for kind in kinds:
        if issubclass(kind, str):
            has_text = True
        elif issubclass(kind, decimal.Decimal):
            odd = next((v for v in present if isinstance(v, decimal.Decimal)), None)
            raise TypeError("column %r holds Decimal values (%r): orv computes in floats; "
                            "convert the column with .astype(float) if that precision is "
                            "enough" % (name, odd))
        elif not issubclass(kind, _NUMBER_TYPES):
            odd = next((v for v in present if type(v) is kind), None)
            raise TypeError("column %r holds a %s value (%r): a column must hold numbers, "
                            "strings or True/False" % (name, kind.__name__, odd))
    if not has_text:
        return _float_array(values, missing, name), False
    only_text = all(issubclass(kind, str) for kind in kinds)
    # Exactly as pandas reads it: pd.to_numeric refuses "nan" and words, takes "" as missing.
    try:
        numbers = pd.to_numeric(pd.Series(present, dtype=object))
        read = np.full(len(values), np.nan)
        read[~missing] = np.asarray(numbers, dtype=np.float64)
        return read, False
    except OverflowError:
        raise _beyond_float(values, missing, name) from None
    except (ValueError, TypeError):
        return _texts(values, missing, name), not only_text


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
            raise TypeError("column %r holds complex numbers: give its real part, imaginary "
                            "part or modulus (np.real, np.imag, np.abs)" % (name,))
        if dtype == np.float64:
            return _numeric_array(series.to_numpy()), False
        return _numeric_array(series.to_numpy(dtype=np.float64, na_value=np.nan)), False
    if dtype == object:
        return _object_column(series.to_numpy(), name)
    # Categories, strings, dates: their text.
    values = series.to_numpy(dtype=object)
    return _texts(values, np.asarray(pd.isna(values), dtype=bool), name), False


def _array_column(column, name):
    if np.issubdtype(column.dtype, np.complexfloating):
        raise TypeError("column %r holds complex numbers: give its real part, imaginary part "
                        "or modulus (np.real, np.imag, np.abs)" % (name,))
    if np.issubdtype(column.dtype, np.number) or column.dtype == np.bool_:
        return _numeric_array(column), False
    if column.dtype.kind in "US":
        values = column.astype(str).astype(object)
        return _texts(values, np.zeros(len(values), dtype=bool), name), False
    if column.dtype == object:
        return _object_column(column, name)
    raise TypeError("column %r has the unsupported type %s" % (name, column.dtype))


def width_hint(count, max_columns):
    """What to do about data wider than the kernel opens (None when they are not)."""
    if count <= max_columns:
        return None
    return ("The data have %d columns and orv opens at most %d: choose the columns to analyse "
            "(df[[...]], or columns=[...] of corr and describe)." % (count, max_columns))


def _float64_block(frame):
    """The frame's values as one rows x columns float64 array when they are one block of
    float64 (a frame made from an array): a view, handed over whole, so that neither a copy nor
    a Python step per column is made. None for other frames."""
    manager = getattr(frame, "_mgr", None)
    if not getattr(manager, "is_single_block", False) or len(frame.columns) == 0:
        return None
    if not (frame.dtypes == np.float64).all():
        return None
    block = frame.to_numpy(dtype=np.float64, copy=False)
    strides_fit = all(s >= 0 and s % block.itemsize == 0 for s in block.strides)
    # A frame unpickled from a byte stream (a Dask worker's partition) may hold its block at an
    # odd address: its columns then go over one by one, copied where they must be.
    return block if block.ndim == 2 and strides_fit and block.flags.aligned else None


def _headers(labels):
    """The headers of the column labels; str labels, the common case, checked all at once."""
    if all(type(label) is str for label in labels):
        try:
            "".join(labels).encode("utf-8")
            return labels
        except UnicodeEncodeError:
            pass
    return [header_of(label) for label in labels]


def _positions(frame, select):
    """The positions of the selected labels among the frame's columns."""
    if select is None:
        return list(range(len(frame.columns)))
    positions = []
    for label in select:
        try:
            where = frame.columns.get_loc(label)
        except (KeyError, TypeError):
            raise KeyError("no column %r in the data" % (label,)) from None
        if not isinstance(where, int):
            raise ValueError("the data have more than one column %r; rename them to choose"
                             % (label,))
        positions.append(where)
    return positions


def columns_of(data, names, select=None):
    """The Columns of a DataFrame (only the `select` labels, when given) or an array (a 2-D
    array's columns are named V1, V2, ... unless names= says otherwise). A column is taken by
    position, a view of the frame: nothing is copied but what must become float64."""
    pd = _pandas()
    if isinstance(data, pd.DataFrame):
        if names is not None:
            raise TypeError("names= is for arrays; a DataFrame's columns have their names")
        block = _float64_block(data) if select is None else None
        if block is not None:
            labels = list(data.columns)
            return Columns(_headers(labels), labels, block, block.shape[0], DATA_FRAME_LABEL, [])
        positions = _positions(data, select)
        labels = [data.columns[j] for j in positions]
        headers = _headers(labels)
        parts = [_series_column(data.iloc[:, j], label) for j, label in zip(positions, labels)]
        mixed = [h for h, (_, m) in zip(headers, parts) if m]
        return Columns(headers, labels, [c for c, _ in parts], len(data.index),
                       DATA_FRAME_LABEL, mixed)
    if not isinstance(data, (np.ndarray, list, tuple)):
        raise TypeError("the data are a CSV path, a pandas DataFrame or a 2-D NumPy array, not "
                        "%s" % type(data).__name__)
    array = np.asarray(data)
    if array.dtype.names:  # a structured array: its fields are the columns
        if array.ndim != 1:
            raise ValueError("a structured array must be 1-D, not %d-D" % array.ndim)
        labels = list(names or array.dtype.names)
        if len(labels) != len(array.dtype.names):
            raise ValueError("%d names for %d fields" % (len(labels), len(array.dtype.names)))
        headers = [header_of(n) for n in labels]
        parts = [_array_column(array[f], h) for f, h in zip(array.dtype.names, labels)]
        cases = array.shape[0]
    else:
        if array.ndim != 2:
            raise ValueError("an array of data must be 2-D (cases x variables), not %d-D"
                             % array.ndim)
        labels = list(names) if names is not None else \
            ["V%d" % (j + 1) for j in range(array.shape[1])]
        if len(labels) != array.shape[1]:
            raise ValueError("%d names for %d columns" % (len(labels), array.shape[1]))
        headers = [header_of(n) for n in labels]
        if np.issubdtype(array.dtype, np.number) and array.dtype != np.float64 \
                and not np.issubdtype(array.dtype, np.complexfloating):
            array = array.astype(np.float64)
        parts = [_array_column(array[:, j], labels[j]) for j in range(array.shape[1])]
        cases = array.shape[0]
    mixed = [h for h, (_, m) in zip(headers, parts) if m]
    return Columns(headers, labels, [c for c, _ in parts], cases, ARRAY_LABEL, mixed)


def empty_columns(columns):
    """The labels of the numeric columns without a single value."""
    if isinstance(columns.columns, np.ndarray):  # one float64 block, rows x columns
        if not columns.cases:
            return []
        empty = np.isnan(columns.columns).all(axis=0)
        return [label for label, none in zip(columns.labels, empty) if none]
    return [label for label, column in zip(columns.labels, columns.columns)
            if isinstance(column, np.ndarray) and len(column) and np.isnan(column).all()]
