"""orv on a Dask cluster: the moment measures, the distances and the 0/1 measures of a dask
DataFrame, bit for bit those of orv.corr on the whole data in one process, EM's estimates and
Little's test bit for bit those of one process, and DESCRIBE's figures (but the distinct values)
bit for bit those of orv.describe.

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

import collections
import math
import warnings

import dask
import numpy as np

from . import _orv
from . import _corr_result, _command_word, _names, _option_words, _pandas, _run_measure, Error
from . import McarTest
from . import _describe_tables, _run_describe

__all__ = ["corr", "describe", "em", "mcar_test", "EmResult", "PartitionError"]

# The measures whose pass keeps exact, mergeable sums: the moments, and the distances.
_MOMENT_METHODS = ("SSCP", "COVARIANCE", "PEARSON")
_DISTANCE_METHODS = ("EUCLIDEAN", "CITY", "QSK", "BC")
_EXACT_METHODS = _MOMENT_METHODS + _DISTANCE_METHODS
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
                "only SSCP, COVARIANCE, PEARSON, EUCLIDEAN, CITY, QSK, BC, S2 to S6 and "
                "TETRACHORIC keep sums that merge exactly across partitions so far (the rank "
                "measures and HADI need the whole data in one place)")
    if robust not in (None, False):
        _refuse("robust=", "HADI's forward search needs the whole data in one place")
    if em not in (None, False):
        _refuse("em=", "EM's passes run as rounds of their own: use orv.dask.em(ddf, "
                "method=...), which returns the EM matrix, means, history and Little's test")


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
    PAIRWISE, with BY groups and (LISTWISE) whole-number frequencies; EUCLIDEAN, CITY, QSK and
    BC, LISTWISE or PAIRWISE, with BY groups, whole-number frequencies and weights; S2 to S6 and
    TETRACHORIC, LISTWISE or PAIRWISE, with BY groups, frequencies and weights; anything else
    raises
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



# ----- EM's passes as map-reduce rounds -----

EmResult = collections.namedtuple("EmResult", "matrix means history mcar converged")
EmResult.__doc__ = """orv.dask.em's result: the EM matrix (a DataFrame, as orv.corr(..., em=...)
gives it), the EM means (a Series), the iteration history (a DataFrame of pass, change and
minus_two_log_l, one row per pass but the final one, as PRINT EXTENDED shows it), Little's test
(McarTest) and whether the run converged (False: the pass limit was reached, and the estimates
are those of the last pass)."""

_EM_METHODS = ("SSCP", "COVARIANCE", "PEARSON")
# EstimateEm's pass states.
_ITERATING, _FINAL, _DONE = 0, 1, 2


def _em_model(model):
    """The E-step's model as the module takes it: (distribution given, normal given, e, l, v)."""
    if model in (None, "normal"):
        return [0.0, 0.0, 0.0, 0.0, 5.0]
    if isinstance(model, (tuple, list)) and model and model[0] == "t":
        nu = float(model[1]) if len(model) > 1 else 5.0
        if len(model) > 2 or not nu > 0:
            raise ValueError("model=(\"t\", v) takes v > 0 degrees of freedom, not %r" % (model,))
        return [1.0, 0.0, 0.0, 0.0, nu]
    if isinstance(model, (tuple, list)) and len(model) == 3 and model[0] == "normal":
        e, l = float(model[1]), float(model[2])
        if not (0 < e < 1 and l > 0):
            raise ValueError("model=(\"normal\", e, l) takes 0 < e < 1 and l > 0, not %r"
                             % (model,))
        return [1.0, 1.0, e, l, 5.0]
    raise ValueError('model= is "normal", ("t", v) or ("normal", e, l), not %r' % (model,))


def _em_columns(meta):
    """The analysed columns: every numeric one, as orv.corr takes them."""
    names = [c for c in meta.columns if meta[c].dtype.kind in "biuf"]
    if not names:
        raise ValueError("no numeric column to analyse")
    if len(names) > _orv.max_variables:
        raise ValueError("the data have %d numeric columns to analyse and a command takes at "
                         "most %d" % (len(names), _orv.max_variables))
    return names


def _em_values(part, names, index):
    try:
        return [part[c].to_numpy(dtype="float64", na_value=float("nan")) for c in names]
    except (TypeError, ValueError) as e:
        raise PartitionError("orv.dask: partition %d: %s" % (index, e)) from None


def _em_start_partition(part, names, index):
    """A partition's starting state (its complete cases), its patterns and its present values
    per column."""
    import numpy as np
    columns = _em_values(part, names, index)
    try:
        state = _orv.em_start_state(columns)
    except OverflowError as e:
        raise PartitionError("orv.dask: partition %d: %s" % (index, e)) from None
    present = [int(len(c) - int(np.isnan(c).sum())) for c in columns]
    largest = [float(np.nanmax(np.abs(c))) if n else 0.0 for c, n in zip(columns, present)]
    return (state, [(index,) + tuple(p) for p in _orv.em_patterns(columns)],
            list(zip(present, largest)))


def _em_merge_start(*parts):
    state, patterns, present = parts[0]
    patterns = list(patterns)
    for other_state, other_patterns, other_present in parts[1:]:
        state = _orv.em_merge_start(state, other_state)
        patterns.extend(other_patterns)
        present = [(a + c, max(b, d)) for (a, b), (c, d) in zip(present, other_present)]
    return (state, patterns, present)


def _em_pass_partition(part, names, index, start, means, covariance, model, tolerance):
    return _orv.em_pass(_em_values(part, names, index), start, means, covariance, model,
                        tolerance)


def _em_merge_passes(*states):
    merged = states[0]
    for state in states[1:]:
        merged = _orv.em_merge(merged, state)
    return merged


def _merge_tree(leaves, merge, split_every):
    """The root of a tree of `merge` tasks over the leaves, `split_every` consecutive ones a
    merge."""
    level = leaves
    while len(level) > 1:
        level = [merge(*level[k:k + split_every]) for k in range(0, len(level), split_every)]
    return level[0]


def _whole_patterns(patterns):
    """The patterns of the whole data in the order of their first case: the partitions' lists
    in partition order, the cases counted and the exact sums merged."""
    merged = collections.OrderedDict()
    for index, flags, first, count, sums in sorted(patterns, key=lambda p: (p[0], p[2])):
        if flags in merged:
            known = merged[flags]
            known[1] += count
            known[2] = _orv.em_merge(known[2], sums)
        else:
            merged[flags] = [flags, count, sums]
    return [tuple(p) for p in merged.values()]


def _em_matrix(method, covariance, weight, names):
    """The matrix the command prints: C (COVARIANCE), W C (SSCP) or the correlations."""
    import numpy as np
    pd = _pandas()
    n = len(names)
    c = np.full((n, n), np.nan)
    at = 0
    for i in range(n):
        for j in range(i + 1):
            c[i, j] = covariance[at]
            at += 1
    if method == "SSCP":
        c = c * weight
    elif method == "PEARSON":
        sd = [math.sqrt(c[i, i]) for i in range(n)]
        for i in range(n):
            for j in range(i + 1):
                c[i, j] = c[i, j] / (sd[i] * sd[j]) if sd[i] > 0 and sd[j] > 0 else np.nan
            # The printed matrix holds 1 on the diagonal of a variable with variance.
            if sd[i] > 0:
                c[i, i] = 1.0
    lower = np.tril(c)
    full = lower + np.tril(lower, -1).T
    return pd.DataFrame(full, index=names, columns=names)


def em(ddf, model=None, iterations=20, convergence=0.001, tolerance=0.0001, ml=False,
       method="covariance", split_every=_SPLIT_EVERY):
    """EM's estimates of a dask DataFrame's numeric columns, its iteration history and Little's
    test, as orv.corr(df, method=..., em=...) and orv.mcar_test(df) give them for the whole
    frame in one process, to the bit: the matrix, the means, the history and Little's test.
    Every pass is one round: each
    partition runs the E-step of its cases with the estimates of the pass on its worker and
    returns the exact sums of the pass as bytes; the sums are merged in a tree and the client
    makes the M-step and the convergence test, with the module's own code.

    model        "normal" (default), ("t", v) or ("normal", e, l) (the command's T v and
                 NORMAL e l)
    iterations, convergence, tolerance, ml   the command's ITER, CONVERGENCE, TOLERANCE, ML
    method       "covariance", "pearson" or "sscp": the matrix returned
    Returns EmResult(matrix, means, history, mcar, converged). Frequencies, weights and BY
    groups are not built for EM on a cluster (NotImplementedError is not raised for them: they
    are not arguments)."""
    import numpy as np
    pd = _pandas()
    word = _command_word(method)
    if word not in _EM_METHODS:
        raise ValueError("EM gives SSCP, COVARIANCE or PEARSON, not %r" % (method,))
    model_values = _em_model(model)
    iterations = int(iterations)
    if iterations <= 0 or not 0 < float(convergence) < 1 or not float(tolerance) > 0:
        raise ValueError("iterations > 0, 0 < convergence < 1 and tolerance > 0")
    split_every = int(split_every)
    if split_every < 2:
        raise ValueError("split_every= is at least 2, not %r" % (split_every,))
    names = _em_columns(ddf._meta)
    n = len(names)
    parts = ddf.to_delayed()
    start_leaf = dask.delayed(_em_start_partition, pure=True)
    root = _merge_tree([start_leaf(part, names, k) for k, part in enumerate(parts)],
                       dask.delayed(_em_merge_start, pure=True), split_every)
    state, patterns, present = _compute_root(root)
    for name, (count, largest) in zip(names, present):
        if count == 0:
            raise ValueError("EM cannot estimate %s: the variable has no value in this group."
                             % (name,))
        if _orv.em_scale_exponent(largest) != 0:
            raise PartitionError("orv.dask: %s holds values beyond 2^+-256, which EM in one "
                                 "process rescales and a cluster does not: run orv.corr(..., "
                                 "em=...) on the whole data" % (name,))
    cases, start, covariance = _orv.em_finish_start(state)
    if cases < 2:
        raise ValueError("EM estimation needs starting values from at least two complete "
                         "cases (%d here)" % (cases,))
    # The passes run on the scale centred by the starting means; the means start at 0.
    means = [0.0] * n
    pass_number, pass_state, change, history = 0, _ITERATING, 0.0, []
    weight = 0.0
    converged = False
    pass_leaf = dask.delayed(_em_pass_partition, pure=True)
    pass_merge = dask.delayed(_em_merge_passes, pure=True)
    while pass_state != _DONE:
        pass_number += 1
        root = _merge_tree([pass_leaf(part, names, k, start, means, covariance, model_values,
                                      float(tolerance)) for k, part in enumerate(parts)],
                           pass_merge, split_every)
        sums = _compute_root(root)
        step = _orv.em_maximise(sums, means, bool(ml), pass_state != _FINAL, pass_number,
                                iterations, float(convergence), change)
        if pass_state == _FINAL:
            pass_state = _DONE
            converged = True
        else:
            change = step["change"]
            if step["limit"]:
                pass_state = _DONE
            elif step["final"]:
                pass_state = _FINAL
            history.append((pass_number, change, -2.0 * step["log_likelihood"]))
        means, covariance, weight = step["means"], step["covariance"], step["weight"]
    mcar = McarTest(*_orv.em_little(_whole_patterns(patterns), start, means, covariance,
                                    float(tolerance)))
    if mcar.df == 0:
        mcar = McarTest(mcar.statistic, 0, np.nan)
    frame_means = pd.Series([m + s for m, s in zip(means, start)], index=names)
    history = pd.DataFrame(history, columns=["pass", "change", "minus_two_log_l"])
    return EmResult(_em_matrix(word, covariance, weight, names), frame_means, history, mcar,
                    converged)


def _compute_root(root):
    """The root's value; on a distributed cluster once its every task has stopped."""
    try:
        from dask.distributed import default_client
        client = default_client()
    except (ImportError, ValueError):
        return root.compute()
    return client.compute(root).result()


_em = em


def mcar_test(ddf, em=True, ml=False):
    """Little's (1988) test of a dask DataFrame's numeric columns, as orv.mcar_test gives it on
    the whole frame: from EM's estimates (orv.dask.em's rounds; em: True or a dict of EM
    options as for orv.corr: "iter", "convergence", "tolerance", "t", "normal"). Returns
    McarTest(statistic, df, p)."""
    options = {} if em is True else dict(em or {})
    keys = {str(k).lower(): v for k, v in options.items()}
    unknown = set(keys) - {"iter", "convergence", "tolerance", "t", "normal"}
    if unknown:
        raise ValueError("unknown EM option %r (normal, t, iter, convergence, tolerance)"
                         % (sorted(unknown)[0],))
    model = None
    if "t" in keys:
        model = ("t", keys["t"])
    if "normal" in keys:
        model = ("normal",) + tuple(keys["normal"])
    return _em(ddf, model=model, iterations=keys.get("iter", 20),
               convergence=keys.get("convergence", 0.001),
               tolerance=keys.get("tolerance", 0.0001), ml=ml).mcar
