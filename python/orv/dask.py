"""orv on a Dask cluster: the moment measures and the 0/1 measures of a dask DataFrame, bit for
bit those of orv.corr on the whole data in one process, and DESCRIBE's figures (but the distinct
values) bit for bit those of orv.describe.

    import orv.dask
    from dask.distributed import Client, LocalCluster
    client = Client(LocalCluster(n_workers=8, threads_per_worker=1))
    ddf = dask.dataframe.read_csv("parts/*.csv", blocksize="64MB")
    orv.dask.corr(ddf)                              # Pearson correlations, a pandas DataFrame
    orv.dask.corr(ddf, method="covariance", missing="pairwise", by="G")

Each partition is reduced on its worker by the kernel and module of the installed package to
the byte form of the exact sums of its pass, or of its 2x2 tables of whole counts (per
by-group); the states are merged in a tree
(exactly: the merge of integer sums does not round), and the client finishes the merged state
once, through the same module code that finishes a pass on the whole data. Only the states
travel, never the data. See docs/dask.md for what is built and what is not.
"""

import warnings

import dask
import numpy as np

from . import _orv
from . import _corr_result, _command_word, _names, _option_words, _pandas, _run_measure, Error
from . import _describe_tables, _run_describe

__all__ = ["corr", "describe", "mcar_test", "PartitionError"]

# The measures whose pass keeps exact, mergeable sums.
_EXACT_METHODS = ("SSCP", "COVARIANCE", "PEARSON")
# The 0/1 measures: their pass keeps 2x2 tables of whole counts, which merge exactly whatever
# the missing-value treatment, frequencies and weights (a weight only drops TETRACHORIC's cases
# of weight 0 or less, partition by partition as on the whole data).
_BINARY_METHODS = ("S2", "S3", "S4", "S5", "S6", "TETRACHORIC")
# The module's message that a value of a 0/1 measure is not 0 or 1 (its catalogue, its number).
_NOT_BINARY = (6, 4)
# The state exchange of a session (python/engine.h): hand out, take in.
_STATES_OUT = 1
_STATES_IN = 2
# How many states one merge task takes: the depth of the tree is log_8 of the partitions.
_SPLIT_EVERY = 8

_WHOLE_DATA_ADVICE = ("run orv.corr on a sample that fits in memory (orv.corr(ddf.sample("
                      "frac=0.01).compute(), ...)) or, when the data fit, on the whole of it "
                      "(orv.corr(ddf.compute(), ...))")


class PartitionError(RuntimeError):
    """A partition could not be reduced: its message names the partition and the column (a bad
    value), or says why its sums cannot be kept exactly."""


def _refuse(what, why):
    raise NotImplementedError("orv.dask: %s is not built: %s; %s." % (what, why,
                                                                      _WHOLE_DATA_ADVICE))


def _check_supported(word, missing, robust, em, weight, frequency):
    if word not in _EXACT_METHODS + _BINARY_METHODS:
        _refuse("%s" % word.lower(),
                "only SSCP, COVARIANCE, PEARSON, S2 to S6 and TETRACHORIC keep sums that merge "
                "exactly across partitions so far (the rank measures and HADI need the whole "
                "data in one place)")
    if robust not in (None, False):
        _refuse("robust=", "HADI's forward search needs the whole data in one place")
    if em not in (None, False):
        _refuse("em=", "EM's passes as rounds over the partitions are not built yet")
    if word in _BINARY_METHODS:
        return
    if weight is not None:
        _refuse("weight=", "a weight's products are not held in the exact sums")
    if frequency is not None and missing == "pairwise":
        _refuse("frequency= with missing=\"pairwise\"",
                "the pairwise exact sums take cases of unit frequency only")


def _group_key(group, by_names):
    return tuple(group[name] for name in by_names) if by_names else ()


def _command_text(result):
    """The command line the module ran, its variables listed: what every part must share."""
    return next(item["text"] for item in result.items if item["type"] == "command")


def _reduce_partition(part, index, word, options, by, frequency, weight):
    """The states of one partition: (the command it ran, {by-values tuple: bytes}); an empty
    partition has none."""
    if len(part) == 0:
        return (None, {})
    taken = []

    def prepare(session, by_names):
        _orv.set_state_exchange(session._session_id(), _STATES_OUT)
        taken.append((session, by_names))

    try:
        result, _, _ = _run_measure(part, word, options, by, frequency, weight, prepare=prepare)
    except (Error, TypeError, ValueError) as e:
        where = _not_binary_value(part, e, word, options, by, frequency, weight)
        raise PartitionError("orv.dask: partition %d: %s%s" % (index, e, where)) from None
    session, by_names = taken[0]
    states = {}
    for ordinal, state in session.last_states:
        group = result.groups[ordinal - 1] if by_names else None
        states[_group_key(group, by_names)] = state
    return (_command_text(result), states)


def _not_binary_value(part, error, word, options, by, frequency, weight):
    """Where a 0/1 measure met a value that is not 0 or 1 (its message does not say): the
    column and the case within the partition of the first such value among the cases the
    measure counts, as text to append to the error; "" for any other error."""
    if not isinstance(error, Error) or not any(
            (m.catalog, m.number) == _NOT_BINARY for m in error.messages):
        return ""
    special = set(_names(by) + _names(frequency) + _names(weight))
    analysed = [c for c in part.columns if c not in special and part[c].dtype.kind in "biuf"]
    values = part[analysed].to_numpy(dtype=np.float64)
    counted = np.ones(len(part), dtype=bool)
    if "LISTWISE" in options:  # the reader leaves incomplete cases out
        counted &= ~np.isnan(values).any(axis=1)
    if frequency is not None:  # a case of frequency 0 or less takes no part
        counted &= part[frequency].to_numpy(dtype=np.float64) >= 1
    if word == "TETRACHORIC" and weight is not None:  # nor, here, one of weight 0 or less
        counted &= part[weight].to_numpy(dtype=np.float64) > 0
    # As the measure reads a value: rounded to single precision, it is 0 or 1.
    with np.errstate(over="ignore", invalid="ignore"):
        rounded = values.astype(np.float32)
    bad = counted[:, None] & ~np.isnan(values) & (rounded != 0) & (rounded != 1)
    cases, columns = np.nonzero(bad)
    if len(cases) == 0:
        return ""
    first = np.lexsort((columns, cases))[0]
    return " (column %s, case %d of the partition: %r)" % (
        analysed[columns[first]], cases[first] + 1, values[cases[first], columns[first]])


def _same_command(commands):
    """The one command every partition ran (None: no partition held a case). Partitions whose
    columns took other types (an object column of numbers in one, of text in another) would
    sum other variables: refused."""
    ran = sorted({c for c in commands if c is not None})
    if len(ran) > 1:
        raise PartitionError("orv.dask: the partitions' columns differ in type, so they ran "
                             "different commands (%s); give the columns one dtype"
                             % "; ".join(ran))
    return ran[0] if ran else None


def _merge(*parts, merge_states="merge_states"):
    """The exact merge of the states of several partitions (in the data's order), by-group by
    by-group, with the extension's function of that name (a name travels to the workers)."""
    same = _same_variables if merge_states == "merge_summary_states" else _same_command
    merge_states = getattr(_orv, merge_states)
    command = same(c for c, _ in parts)
    merged = {}
    for _, states in parts:
        for key, state in states.items():
            merged[key] = merge_states(merged[key], state) if key in merged else state
    return (command, merged)


def _stand_in(meta, states, by):
    """A frame of the data's columns with one row per by-group: what the finishing run reads
    its variables, by-groups and notes from (its cases are not read)."""
    pd = _pandas()
    by_columns = _names(by)
    keys = list(states)
    columns = {}
    for column in meta.columns:
        dtype = meta[column].dtype
        if column in by_columns:
            columns[column] = pd.Series([key[by_columns.index(column)] for key in keys],
                                        dtype=None if dtype.kind in "biuf" else object)
        elif dtype.kind in "biuf":
            columns[column] = pd.Series([1] * len(keys), dtype=dtype)
        else:
            # A present text (an empty one is a missing value, and a column of missing values
            # only would be taken for a numeric one).
            columns[column] = pd.Series(["-"] * len(keys), dtype=object)
    return pd.DataFrame(columns)


def corr(ddf, method="pearson", missing="listwise", prob=None, by=None, frequency=None,
         weight=None, robust=None, em=None, split_every=_SPLIT_EVERY):
    """orv.corr of a dask DataFrame, with the same arguments and the same result, to the bit,
    as orv.corr(ddf.compute(), ...) in one process. SSCP, COVARIANCE and PEARSON, LISTWISE or
    PAIRWISE, with BY groups and (LISTWISE) whole-number frequencies; S2 to S6 and TETRACHORIC,
    LISTWISE or PAIRWISE, with BY groups, frequencies and weights; anything else raises
    NotImplementedError saying why. Runs on the current Dask scheduler (a distributed Client
    when one is active). A partition that cannot be reduced raises PartitionError."""
    word = _command_word(method)
    options = _option_words(missing, prob, robust, em)
    _check_supported(word, missing, robust, em, weight, frequency)
    for column in _names(by) + _names(frequency) + _names(weight):
        if column not in ddf.columns:
            raise KeyError("no column %r in the data" % (column,))
    reduce = dask.delayed(_reduce_partition, pure=True)
    leaves = [reduce(part, k, word, options, by, frequency, weight)
              for k, part in enumerate(ddf.to_delayed())]
    root = _tree(leaves, split_every)
    command, states = _compute(leaves, root) if root is not None else (None, {})
    meta = ddf._meta
    if not states:
        # No partition holds a case: the command fails as it does on the empty frame.
        return _corr_result(*_run_measure(meta.iloc[:0], word, options, by, frequency, weight),
                            prob)
    stand_in = _stand_in(meta, states, by)
    return _finish(stand_in, command, states, word, options, by, frequency, weight, prob)


def _tree(leaves, split_every, merge_states="merge_states"):
    """The root of a tree of merges over the leaves, consecutive ones together (so that every
    merge takes earlier cases on the left)."""
    split_every = int(split_every)
    if split_every < 2:
        raise ValueError("split_every= is at least 2, not %r" % (split_every,))
    merge = dask.delayed(_merge, pure=True)
    level = leaves
    while len(level) > 1:
        level = [merge(*level[k:k + split_every], merge_states=merge_states)
                 for k in range(0, len(level), split_every)]
    return level[0] if level else None


def _compute(leaves, root):
    """The root of the tree. On a distributed cluster a failed partition raises only once every
    partition's task has stopped, so that no task of the call is still running on a worker when
    the caller sees the error."""
    try:
        from dask.distributed import default_client, wait
        client = default_client()
    except (ImportError, ValueError):
        return root.compute()
    futures = client.compute(leaves + [root])
    wait(futures)  # finished or failed, every one
    return futures[-1].result()


def _states_in(states):
    """The prepare hook of a finishing run: hands the merged states in, by-group by by-group."""

    def prepare(session, by_names):
        if by_names:
            # The kernel's order of the by-groups, in which it asks for their states.
            groups = session.run("DESCRIBE").groups
            ordered = [states[_group_key(g, by_names)] for g in groups]
        else:
            ordered = [states[()]]
        _orv.set_state_exchange(session._session_id(), _STATES_IN, ordered)

    return prepare


def _finish(stand_in, command, states, word, options, by, frequency, weight, prob):
    """The result from the merged states, finished once by the module as the last block of a
    pass on the whole data is finished."""

    result, ds, by_names = _run_measure(stand_in, word, options, by, frequency, weight,
                                        prepare=_states_in(states))
    if _command_text(result) != command:
        raise PartitionError("orv.dask: the partitions ran %r, the data's dtypes make it %r; "
                             "give the columns one dtype" % (command, _command_text(result)))
    return _corr_result(result, ds, by_names, prob)


# DESCRIBE's figures that merge: all but the distinct values (their merge needs every value).
_DISTINCT_LEFT_OUT = ("orv.dask.describe leaves out DESCRIBE's count of distinct values: it does "
                      "not merge across partitions without every value; orv.describe(ddf[[...]]."
                      "compute()) counts them for the columns that fit in memory")


def _column_kinds(part, kernel_variables, ds):
    """Per column of a partition, its label and "text" or "numeric" as the kernel took it, or
    None when it holds no value (an object column of missing values only reads as numeric)."""
    kinds = []
    for name, is_text in kernel_variables:
        label = ds.original.get(name, name)
        present = True
        if label in part.columns and part[label].dtype == object:
            present = any(v is not None and v == v and v != "" for v in part[label])
        kinds.append((label, ("text" if is_text else "numeric") if present else None))
    return tuple(kinds)


def _same_variables(signatures):
    """The columns every partition described and the type of each, from the partitions where
    it holds values; a column of numbers in one partition and of texts in another is refused."""
    signatures = [s for s in signatures if s is not None]
    if not signatures:
        return None
    if len({tuple(label for label, _ in s) for s in signatures}) > 1:
        raise PartitionError("orv.dask: the partitions have other columns; give every partition "
                             "the same columns")
    merged = []
    for column in zip(*signatures):
        kinds = {kind for _, kind in column if kind is not None}
        if len(kinds) > 1:
            raise PartitionError("orv.dask: column %s holds numbers in some partitions and "
                                 "texts in others; give the columns one dtype" % column[0][0])
        merged.append((column[0][0], kinds.pop() if kinds else None))
    return tuple(merged)


def _describe_partition(part, index, by):
    """The DESCRIBE states of one partition: (its variables and their types, {by-values tuple:
    bytes}); an empty partition has none."""
    if len(part) == 0:
        return (None, {})
    taken = []

    def prepare(session, by_names):
        _orv.set_state_exchange(session._session_id(), _STATES_OUT)
        taken.append((session, session.variables()))

    try:
        result, ds, by_names = _run_describe(part, by, None, prepare=prepare)
    except (Error, TypeError, ValueError) as e:
        raise PartitionError("orv.dask: partition %d: %s" % (index, e)) from None
    session, kernel_variables = taken[0]
    states = {}
    for ordinal, state in session.last_states:
        group = result.groups[ordinal - 1] if by_names else None
        states[_group_key(group, by_names)] = state
    return (_column_kinds(part, kernel_variables, ds), states)


def describe(ddf, by=None, split_every=_SPLIT_EVERY):
    """orv.describe of a dask DataFrame: per column its type, valid and missing counts, mean,
    standard deviation, minimum and maximum, the same to the bit as orv.describe(ddf.compute(),
    by=...) in one process, whatever the partitions; the count of distinct values is left out
    (it does not merge without every value), with a warning saying so. A partition that cannot
    be reduced (a value that is not finite, a column whose values span more binary places than
    the exact sums hold) raises PartitionError."""
    for column in _names(by):
        if column not in ddf.columns:
            raise KeyError("no column %r in the data" % (column,))
    reduce = dask.delayed(_describe_partition, pure=True)
    leaves = [reduce(part, k, by) for k, part in enumerate(ddf.to_delayed())]
    root = _tree(leaves, split_every, merge_states="merge_summary_states")
    variables, states = _compute(leaves, root) if root is not None else (None, {})
    meta = ddf._meta
    if not states:
        # No partition holds a case: DESCRIBE of the empty frame, less its last column, the
        # distinct values (which the merged summaries below leave out).
        table = _describe_tables(*_run_describe(meta.iloc[:0], by, None))
        table = table.iloc[:, :-1]
    else:
        stand_in = _stand_in(meta, states, by)
        for label, kind in variables:
            # The type the partitions' values gave (the merged state's own where none had any).
            if kind is not None and label not in _names(by):
                stand_in[label] = ["-" if kind == "text" else 1.0] * len(stand_in)
        result, ds, by_names = _run_describe(stand_in, by, None, prepare=_states_in(states))
        table = _describe_tables(result, ds, by_names)
    warnings.warn(_DISTINCT_LEFT_OUT, stacklevel=2)
    return table


def mcar_test(ddf, em=True):
    """Not built: Little's test comes from the EM run, whose passes as rounds over the
    partitions are not built yet."""
    _refuse("mcar_test", "Little's test comes from the EM run, whose passes as rounds over the "
            "partitions are not built yet")
