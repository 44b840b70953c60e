# orv.dask.corr on a real LocalCluster of two worker processes: the same bits as orv.corr on the
# whole frame in one process, whatever the partitions (1, 3, 7, 64, and empty ones), and the
# values of NumPy's formulas to 1e-12; a bad value names its partition and column; the measures
# that are not built say so.
import concurrent.futures
import os
import time

import numpy as np
import pandas as pd
import pytest

dask = pytest.importorskip("dask", reason="python3-dask is not installed")
dd = pytest.importorskip("dask.dataframe", reason="python3-dask is not installed")
distributed = pytest.importorskip("dask.distributed",
                                  reason="python3-distributed is not installed")

import orv  # noqa: E402
import orv.dask  # noqa: E402
from orv import _orv  # noqa: E402


@pytest.fixture(scope="module")
def client():
    # No memory limit: under the sanitizers (.ci/reliability) a worker's shadow memory would
    # make its nanny end it.
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, memory_limit=0)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def frame(rows=1500, seed=11):
    """Columns with a large offset (the running-mean merge loses digits there, exact sums do
    not), missing values in B and C, a by-group G and whole-number frequencies F."""
    rng = np.random.default_rng(seed)
    base = rng.normal(size=rows)
    df = pd.DataFrame({
        "G": rng.integers(0, 3, rows),
        "A": 1e6 + np.round(base + rng.normal(scale=0.5, size=rows), 6),
        "B": np.round(-2 * base + rng.normal(size=rows), 4),
        "C": rng.normal(size=rows),
        "F": rng.integers(1, 5, rows).astype(float),
    })
    df.loc[rng.random(rows) < 0.1, "B"] = np.nan
    df.loc[rng.random(rows) < 0.05, "C"] = np.nan
    return df


def binary_frame(rows=1500, seed=12):
    """0/1 columns for S2-S6 and TETRACHORIC: A and B related (negatively), C apart, missing
    values in B, a by-group G, whole-number frequencies F and weights W (some of them not
    positive, which drop TETRACHORIC's case and leave S2-S6 alone)."""
    rng = np.random.default_rng(seed)
    base = rng.normal(size=rows)
    df = pd.DataFrame({
        "G": rng.integers(0, 3, rows),
        "A": (base + rng.normal(size=rows) > 0).astype(float),
        "B": (-base + rng.normal(size=rows) > 0.5).astype(float),
        "C": (rng.random(rows) < 0.3).astype(float),
        "F": rng.integers(1, 5, rows).astype(float),
        "W": rng.random(rows) - 0.1,
    })
    df.loc[rng.random(rows) < 0.1, "B"] = np.nan
    return df


_BINARY = ("s2", "s3", "s4", "s5", "s6", "tetrachoric")


def partitioned(df, sizes):
    """A dask frame whose partitions hold `sizes` rows in turn (0: an empty partition)."""
    assert sum(sizes) == len(df)
    ends = np.cumsum([0] + list(sizes))
    pieces = [dask.delayed(df.iloc[a:b].copy)() for a, b in zip(ends[:-1], ends[1:])]
    return dd.from_delayed(pieces, meta=df.iloc[:0])


def even(df, parts):
    return dd.from_pandas(df, npartitions=parts, sort=False)


def assert_same_bits(ours, expected):
    for a, b in zip(ours, expected) if isinstance(expected, tuple) else [(ours, expected)]:
        assert a.index.equals(b.index) and a.columns.equals(b.columns)  # NaN equals NaN here
        assert a.to_numpy(dtype=np.float64).tobytes() == b.to_numpy(dtype=np.float64).tobytes()


# The keyword arguments of both calls, and NumPy's formula for one group's matrix (None: the
# bits against orv.corr only, the formula being one of the rows above).
def _listwise(df):
    return df[["A", "B", "C"]].dropna()


def _pearson(df):
    return np.corrcoef(_listwise(df).to_numpy(), rowvar=False)


def _covariance_pairwise(df):
    # NumPy's two-pass covariance over each pair's complete cases (pandas' own pairwise cov
    # loses digits on the offset of A).
    x = df[["A", "B", "C"]].to_numpy()
    out = np.empty((3, 3))
    for i in range(3):
        for j in range(3):
            both = ~np.isnan(x[:, i]) & ~np.isnan(x[:, j])
            out[i, j] = np.cov(x[both, i], x[both, j])[0, 1]
    return out


def _sscp(df):
    x = _listwise(df).to_numpy()
    centred = x - x.mean(axis=0)
    return centred.T @ centred


def _frequency_covariance(df):
    kept = df.dropna(subset=["A", "B", "C"])
    return np.cov(kept[["A", "B", "C"]].to_numpy(), rowvar=False,
                  fweights=kept["F"].to_numpy().astype(int))


def _weighted_moments(method):
    """SSCP, COVARIANCE or PEARSON of the complete cases with weights F: m-weighted means, the
    sums sum m (x - mean)(y - mean), the covariance over the number of cases less 1."""
    def formula(df):
        kept = df.dropna(subset=["A", "B", "C"])
        x = kept[["A", "B", "C"]].to_numpy()
        m = kept["F"].to_numpy()
        centred = x - (m @ x) / m.sum()
        sscp = centred.T @ (centred * m[:, None])
        if method == "sscp":
            return sscp
        if method == "covariance":
            return sscp / (len(kept) - 1)
        d = np.sqrt(np.diag(sscp))
        return sscp / np.outer(d, d)
    return formula


def _weighted_covariance_pairwise(df):
    # Each pair's sum m (x - mean)(y - mean) about its own m-weighted means over its complete
    # cases, over their number less 1.
    x = df[["A", "B", "C"]].to_numpy()
    m = df["F"].to_numpy()
    out = np.empty((3, 3))
    for i in range(3):
        for j in range(3):
            both = ~np.isnan(x[:, i]) & ~np.isnan(x[:, j])
            w = m[both]
            a = x[both, i] - w @ x[both, i] / w.sum()
            b = x[both, j] - w @ x[both, j] / w.sum()
            out[i, j] = (w * a) @ b / (both.sum() - 1)
    return out


def _frequency_pearson_pairwise(df):
    # Each pair's r over its complete cases, frequencies as repeated cases (NumPy's fweights).
    x = df[["A", "B", "C"]].to_numpy()
    f = df["F"].to_numpy().astype(int)
    out = np.empty((3, 3))
    for i in range(3):
        for j in range(3):
            both = ~np.isnan(x[:, i]) & ~np.isnan(x[:, j])
            c = np.cov(x[both, i], x[both, j], fweights=f[both])
            out[i, j] = c[0, 1] / np.sqrt(c[0, 0] * c[1, 1])
    return out


def _distances(method, pairwise=False, frequency=False, weight=False):
    """The distance's formula in NumPy over each pair's cases (listwise: the complete ones),
    each case of mass F (frequency or weight) or 1: EUCLIDEAN sqrt(sum m (a - b)^2 / W), CITY
    sum m |a - b| / W, QSK 1 - sum m min(a, b) (1/S_a + 1/S_b) / 2, BC sum m |a - b| /
    (S_a + S_b)."""
    def formula(df):
        x = df[["A", "B", "C"]].to_numpy()
        m = df["F"].to_numpy() if frequency or weight else np.ones(len(df))
        if not pairwise:
            kept = ~np.isnan(x).any(axis=1)
            x, m = x[kept], m[kept]
        out = np.empty((3, 3))
        for i in range(3):
            for j in range(3):
                both = ~np.isnan(x[:, i]) & ~np.isnan(x[:, j])
                a, b, w = x[both, i], x[both, j], m[both]
                if method == "euclidean":
                    out[i, j] = np.sqrt(np.sum(w * (a - b) ** 2) / w.sum())
                elif method == "city":
                    out[i, j] = np.sum(w * np.abs(a - b)) / w.sum()
                elif method == "qsk":
                    out[i, j] = 1 - np.sum(w * np.minimum(a, b)) * (
                        1 / np.sum(w * a) + 1 / np.sum(w * b)) / 2
                else:
                    out[i, j] = np.sum(w * np.abs(a - b)) / (np.sum(w * a) + np.sum(w * b))
        return out
    return formula


def _pair_tables(df, listwise=True, frequency=None):
    """Each pair's 2x2 table (a: both 1, b: row 1 and column 0, c: row 0 and column 1, d: both 0)
    as sums of frequencies over the cases where both are present (listwise: every one)."""
    kept = df.dropna(subset=["A", "B", "C"]) if listwise else df
    x = kept[["A", "B", "C"]].to_numpy()
    f = kept[frequency].to_numpy() if frequency else np.ones(len(kept))
    tables = {}
    for i in range(3):
        for j in range(3):
            cell = lambda u, v: f[(x[:, i] == u) & (x[:, j] == v)].sum()  # noqa: E731
            tables[i, j] = (cell(1, 1), cell(1, 0), cell(0, 1), cell(0, 0))
    return tables


def _similarity(formula, **table_options):
    """The matrix of a coefficient of the proportions a, b, c, d."""
    def matrix(df):
        out = np.empty((3, 3))
        for (i, j), cells in _pair_tables(df, **table_options).items():
            a, b, c, d = np.array(cells) / sum(cells)
            out[i, j] = formula(a, b, c, d)
        return out
    return matrix


# The maximum-likelihood tetrachoric correlation of the pair tables (a, b, c, d) of
# binary_frame() (listwise, whole and by G), fixture computed once by
#   polycor::polychor(matrix(c(a, c, b, d), 2, 2), ML = TRUE)
# (R 4.2, r-cran-polycor 0.8-1; psych::tetrachoric(..., correct = 0) agrees to 1e-10). The
# module solves for rho by Newton's method to 1e-5 on an 8-point quadrature: within 2e-5.
_TETRACHORIC_R = {
    (40, 115, 185, 108): -0.5476381188,
    (44, 89, 111, 204): -0.0353798981,
    (51, 117, 191, 103): -0.5106462784,
    (53, 106, 115, 188): -0.0758214338,
    (55, 111, 185, 115): -0.4268600443,
    (59, 79, 107, 221): 0.1608887603,
    (71, 67, 169, 159): -0.0011277545,
    (75, 58, 150, 165): 0.1323900679,
    (85, 74, 157, 146): 0.0253181676,
    (146, 343, 561, 326): -0.4940704678,
    (156, 274, 333, 613): 0.0175457450,
    (231, 199, 476, 470): 0.0518143161,
}


def _tetrachoric(df):
    out = np.ones((3, 3))
    for (i, j), cells in _pair_tables(df).items():
        if i > j:
            out[i, j] = out[j, i] = _TETRACHORIC_R[tuple(int(c) for c in cells)]
    return out


CASES = [
    (dict(), _pearson),
    (dict(method="covariance", missing="pairwise"), _covariance_pairwise),
    (dict(method="SSCP"), _sscp),
    (dict(method="pearson", missing="pairwise", prob=True), None),
    (dict(method="covariance", frequency="F"), _frequency_covariance),
    (dict(method="covariance", weight="F"), _weighted_moments("covariance")),
    (dict(method="pearson", weight="F"), _weighted_moments("pearson")),
    (dict(method="SSCP", weight="F"), _weighted_moments("sscp")),
    (dict(method="pearson", missing="pairwise", frequency="F"), _frequency_pearson_pairwise),
    (dict(method="SSCP", missing="pairwise", frequency="F"), None),
    (dict(method="covariance", missing="pairwise", weight="F"), _weighted_covariance_pairwise),
    (dict(method="euclidean"), _distances("euclidean")),
    (dict(method="city", missing="pairwise"), _distances("city", pairwise=True)),
    (dict(method="qsk", frequency="F"), _distances("qsk", frequency=True)),
    (dict(method="bc", missing="pairwise", frequency="F"),
     _distances("bc", pairwise=True, frequency=True)),
    (dict(method="euclidean", missing="pairwise", frequency="F"),
     _distances("euclidean", pairwise=True, frequency=True)),
    (dict(method="qsk", missing="pairwise"), _distances("qsk", pairwise=True)),
    (dict(method="city", weight="F"), _distances("city", weight=True)),
    (dict(method="euclidean", missing="pairwise", weight="F"),
     _distances("euclidean", pairwise=True, weight=True)),
    (dict(method="s2"), _similarity(lambda a, b, c, d: a)),
    (dict(method="s3", missing="pairwise"),
     _similarity(lambda a, b, c, d: a / (1 - d), listwise=False)),
    (dict(method="s4", frequency="F"), _similarity(lambda a, b, c, d: a + d, frequency="F")),
    # The weight does not enter S2-S6.
    (dict(method="s5", weight="W"), _similarity(lambda a, b, c, d: a / (a + 2 * (b + c)))),
    (dict(method="s6", missing="pairwise", frequency="F"),
     _similarity(lambda a, b, c, d: (a + d) / (2 - a + d), listwise=False, frequency="F")),
    (dict(method="tetrachoric"), _tetrachoric),
    (dict(method="tetrachoric", missing="pairwise", frequency="F", weight="W"), None),
]


def numpy_reference(df, kwargs, formula):
    if "by" not in kwargs:
        return formula(df)
    return {g: formula(part) for g, part in df.groupby("G")}


@pytest.mark.parametrize("kwargs,formula", CASES)
@pytest.mark.parametrize("by", [None, "G"])
def test_same_bits_as_one_process_on_any_partitions(client, kwargs, formula, by):
    binary = kwargs.get("method", "").lower() in _BINARY
    df = binary_frame() if binary else frame()
    if "weight" in kwargs and not binary:  # weights of every bit of their mantissas
        df["F"] = np.random.default_rng(3).uniform(0.1, 3.0, len(df))
    data = df[["G"] * (by is not None) + ["A", "B", "C"] +
              list(dict.fromkeys(kwargs[k] for k in ("frequency", "weight") if k in kwargs))]
    if by is not None:
        kwargs = dict(kwargs, by=by)
    expected = orv.corr(data, **kwargs)
    for ddf in [even(data, 1), even(data, 3), even(data, 7), even(data, 64),
                partitioned(data, [0, 700, 0, 0, 1, 799, 0])]:
        assert_same_bits(orv.dask.corr(ddf, **kwargs), expected)
    if formula is None:
        return
    reference = numpy_reference(df, kwargs, formula)
    ours = expected
    for group, matrix in (reference.items() if by else [(None, reference)]):
        block = ours.loc[group].to_numpy() if by else ours.to_numpy()
        tolerance = 2e-5 if kwargs.get("method") == "tetrachoric" else 1e-12
        np.testing.assert_allclose(block, matrix, rtol=tolerance,
                                   atol=tolerance * np.abs(matrix).max())


def test_cases_left_out_and_counts_come_back_with_the_matrix(client):
    df = frame(rows=400).drop(columns=["F"])
    ddf = even(df, 5)
    ours = orv.dask.corr(ddf, prob=True, by="G")
    expected = orv.corr(df, prob=True, by="G")
    assert_same_bits(ours, expected)
    complete = df.dropna().groupby("G").size()
    for g, n in complete.items():
        assert (ours.counts.loc[g].to_numpy() == n).all()


@pytest.mark.parametrize("method,x,y", [
    ("pearson", [1.0, np.nan, 3, 4, 6], [np.nan, 1.0, 5, 7, 6]),
    ("s2", [1.0, np.nan, 0, 1, 1], [np.nan, 1.0, 1, 0, 1]),
    ("tetrachoric", [1.0, np.nan, 0, 1, 1], [np.nan, 1.0, 1, 0, 1]),
])
def test_a_group_without_a_complete_case_fails_as_in_one_process(client, method, x, y):
    df = pd.DataFrame({"G": [1, 1, 2, 2, 2], "X": x, "Y": y})
    with pytest.raises(orv.Error) as one:
        orv.corr(df, method=method, by="G")
    with pytest.raises(orv.Error) as many:
        orv.dask.corr(partitioned(df, [1, 2, 0, 2]), method=method, by="G")
    assert [m.text for m in many.value.messages] == [m.text for m in one.value.messages]
    assert [m.doubles for m in many.value.result.messages] == \
        [m.doubles for m in one.value.result.messages]


def test_a_bad_value_names_its_partition_and_column(client):
    df = frame(rows=300).drop(columns=["F", "G"])
    df.loc[250, "C"] = np.inf
    with pytest.raises(orv.dask.PartitionError, match=r"partition 2\b.*column C"):
        orv.dask.corr(even(df, 3))


def test_sums_that_cannot_be_kept_exactly_are_refused(client):
    df = pd.DataFrame({"X": [1e-300, 1.0, 1e300, 2.0], "Y": [1.0, 2.0, 3.0, 5.0]})
    with pytest.raises(orv.dask.PartitionError, match="cannot be kept exactly"):
        orv.dask.corr(even(df, 2))


def test_an_unknown_column_is_refused_before_anything_runs():
    with pytest.raises(KeyError, match="NOPE"):
        orv.dask.corr(even(frame(rows=20), 2), by="NOPE")


@pytest.mark.parametrize("call", [
    lambda d: orv.dask.corr(d, method="spearman"),
    lambda d: orv.dask.corr(d, method="kendall"),
    lambda d: orv.dask.corr(d, method="gamma"),
    lambda d: orv.dask.corr(d, robust=True),
    lambda d: orv.dask.corr(d, em=True),
    lambda d: orv.dask.corr(d, method="mu2"),
])
def test_what_is_not_built_says_so_and_what_to_do(call):
    ddf = even(frame(rows=20).drop(columns=["F", "G"]), 2)
    with pytest.raises(NotImplementedError, match=r"not built.*orv\.corr\(ddf\.sample"):
        call(ddf)


def test_merge_of_states_is_exact_and_checks_its_input():
    df = frame(rows=200).drop(columns=["F", "G"])

    def state(part, missing="LISTWISE", variables="A B C"):
        s = orv.Session()
        try:
            s.use(part)
            _orv.set_state_exchange(s._session_id(), 1)
            s.run("COVARIANCE %s / %s" % (variables, missing))
            (ordinal, state), = s.last_states
            assert ordinal == 1
            return state
        finally:
            s.close()

    a, b, c = state(df.iloc[:50]), state(df.iloc[50:120]), state(df.iloc[120:])
    left = _orv.merge_states(_orv.merge_states(a, b), c)
    right = _orv.merge_states(a, _orv.merge_states(c, b))
    assert left == right == state(df)
    with pytest.raises(ValueError, match="not the byte form"):
        _orv.merge_states(a, b[:-1])
    for other in (state(df.iloc[:50], "PAIRWISE"), state(df.iloc[:50], variables="A B")):
        with pytest.raises(ValueError, match="different passes"):
            _orv.merge_states(a, other)


@pytest.mark.parametrize("method,missing,row,column,value", [
    ("s2", "listwise", 1400, "C", 2.0),
    ("tetrachoric", "pairwise", 700, "A", 0.5),
])
def test_a_value_that_is_not_0_or_1_fails_as_in_one_process_naming_its_column(
        client, method, missing, row, column, value):
    df = binary_frame(rows=1500)[["A", "B", "C"]]
    df.loc[row, column] = value
    with pytest.raises(orv.Error) as one:
        orv.corr(df, method=method, missing=missing)
    partition, case = divmod(row, 500)
    with pytest.raises(orv.dask.PartitionError) as many:
        orv.dask.corr(even(df, 3), method=method, missing=missing)
    assert str(many.value) == "orv.dask: partition %d: %s (column %s, case %d of the " \
        "partition: %r)" % (partition, one.value, column, case + 1, value)


def test_merge_of_binary_tables_is_exact_and_checks_its_input():
    df = binary_frame(rows=300)

    def state(part, command):
        s = orv.Session()
        try:
            s.use(part)
            _orv.set_state_exchange(s._session_id(), 1)
            s.run("FREQUENCY F")
            s.run(command)
            (_, state), = s.last_states
            return state
        finally:
            s.close()

    tables = "S3 A B C / PAIRWISE"
    a, b, c = (state(df.iloc[k:m], tables) for k, m in ((0, 90), (90, 91), (91, 300)))
    whole = state(df, tables)
    assert _orv.merge_states(_orv.merge_states(a, b), c) == whole
    assert _orv.merge_states(c, _orv.merge_states(b, a)) == whole
    with pytest.raises(ValueError, match="different passes"):
        _orv.merge_states(a, state(df.iloc[:90], "S3 A B / PAIRWISE"))
    with pytest.raises(ValueError, match="different passes"):
        _orv.merge_states(a, state(df.iloc[:90], "COVARIANCE A B C"))
    # A pair's total that is not the sum of its cells: the last count of the bytes is a total.
    tampered = a[:-8] + (int.from_bytes(a[-8:], "little") + 1).to_bytes(8, "little")
    with pytest.raises(ValueError, match="not the byte form"):
        _orv.merge_states(tampered, b)


def describe_frame(rows=1200, seed=13):
    """frame()'s columns (A on a large offset, missing values in B and C), a text column with
    missing values, and a column of zeros whose first ones are -0 (the first of equal extremes
    is DESCRIBE's minimum and maximum)."""
    df = frame(rows, seed).drop(columns=["F"])
    rng = np.random.default_rng(seed)
    df["T"] = pd.Series(rng.choice(["x", "y", None], rows), dtype=object)
    df["Z"] = 0.0
    df.loc[:4, "Z"] = -0.0
    return df


@pytest.mark.parametrize("by", [None, "G", ["T", "G"]])
def test_describe_gives_the_bits_of_one_process_less_the_distinct_values(client, by):
    df = describe_frame()
    expected = orv.describe(df, by=by)
    assert expected.columns[-1] == "Distinct"
    expected = expected.drop(columns=["Distinct"])
    for ddf in [even(df, 1), even(df, 3), even(df, 7), even(df, 64),
                partitioned(df, [0, 500, 0, 1, 699, 0])]:
        with pytest.warns(UserWarning, match="leaves out DESCRIBE's count of distinct values"):
            ours = orv.dask.describe(ddf, by=by)
        assert ours.index.equals(expected.index) and ours.columns.equals(expected.columns)
        assert ours["Type"].equals(expected["Type"])
        numbers = expected.columns.drop("Type")
        assert ours[numbers].to_numpy(dtype=np.float64).tobytes() == \
            expected[numbers].to_numpy(dtype=np.float64).tobytes()
    if by is not None:
        return
    # pandas' own figures (the sample deviation, n - 1).
    for column in ["A", "B", "C", "Z"]:
        x = df[column]
        row = expected.loc[column]
        assert (row["Valid"], row["Missing"]) == (x.count(), x.isna().sum())
        np.testing.assert_allclose([row["Mean"], row["Std. dev."]], [x.mean(), x.std()],
                                   rtol=1e-12, atol=1e-300)
        assert (row["Minimum"], row["Maximum"]) == (x.min(), x.max())
    assert tuple(expected.loc["T", ["Valid", "Missing"]]) == (df["T"].count(), df["T"].isna().sum())


@pytest.mark.parametrize("texts", [
    [[None, None], ["a", None, "b"]],    # a partition where the text column reads as numeric
    [[None, None], [None, None, None]],  # and the whole column so
])
def test_describe_of_a_text_column_missing_in_a_whole_partition(client, texts):
    parts = [pd.DataFrame({"X": np.arange(len(t), dtype=float), "T": pd.Series(t, dtype=object)})
             for t in texts]
    expected = orv.describe(pd.concat(parts, ignore_index=True)).drop(columns=["Distinct"])
    ddf = dd.from_delayed([dask.delayed(p.copy)() for p in parts], meta=parts[0].iloc[:0])
    with pytest.warns(UserWarning):
        ours = orv.dask.describe(ddf)
    assert ours["Type"].equals(expected["Type"])
    numbers = expected.columns.drop("Type")
    assert ours[numbers].to_numpy(dtype=np.float64).tobytes() == \
        expected[numbers].to_numpy(dtype=np.float64).tobytes()


@pytest.mark.parametrize("parts,match", [
    # Each partition's sums are exact, their merge spans 2^-997 to 2^997: OverflowError.
    ([pd.DataFrame({"X": [1e-300, 2.0]}), pd.DataFrame({"X": [1e300, 3.0]})], "whole data"),
    # One partition's values span too many binary places already.
    ([pd.DataFrame({"X": [1.0, 2.0]}), pd.DataFrame({"X": [1e-300, 1e300]})],
     r"partition 1: The sums of variable X cannot be kept exactly"),
    # A column of numbers in one partition, of texts in the other.
    ([pd.DataFrame({"X": pd.Series([1, 2], dtype=object)}),
      pd.DataFrame({"X": pd.Series(["a", "b"], dtype=object)})], "one dtype"),
])
def test_describe_refuses_what_does_not_merge_exactly(client, parts, match):
    ddf = dd.from_delayed([dask.delayed(p.copy)() for p in parts], meta=parts[0].iloc[:0])
    with pytest.raises((orv.dask.PartitionError, OverflowError), match=match):
        orv.dask.describe(ddf)


def test_by_groups_of_text_and_missing_values(client):
    df = frame(rows=600).drop(columns=["F"])
    df["S"] = np.where(df["G"] == 0, "low", np.where(df["G"] == 1, None, "high"))
    df.loc[df.index % 11 == 0, "G"] = np.nan  # a by-group of missing G
    expected = orv.corr(df, method="covariance", by=["S", "G"])
    assert expected.index.get_level_values(0).isna().any()
    for ddf in [even(df, 4), partitioned(df, [0, 100, 0, 499, 1])]:
        assert_same_bits(orv.dask.corr(ddf, method="covariance", by=["S", "G"]), expected)


def test_a_text_column_that_is_not_analysed_leaves_the_result_alone(client):
    # The text column is a string variable of every partition and of the finishing run alike
    # (it once stood in the latter as a column of missing values, which reads as numeric).
    df = frame(rows=400).drop(columns=["F"])
    df["NOTE"] = np.where(df.index % 3 == 0, "a", "b")
    expected = orv.corr(df)
    assert "NOTE" not in expected.columns
    assert_same_bits(orv.dask.corr(even(df, 3)), expected)


def _kill_worker_once(marker):
    """An identity on partitions that ends its worker's process the first time it runs."""
    def identity(part):
        try:
            distributed.get_worker()
        except ValueError:
            return part  # not on a worker
        try:
            fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return part
        os.close(fd)
        os._exit(1)
    return identity


def test_a_worker_killed_in_the_middle_changes_nothing(client, tmp_path):
    df = frame(rows=2000).drop(columns=["F"])
    expected = orv.corr(df, by="G", missing="pairwise")
    ddf = even(df, 6).map_partitions(_kill_worker_once(str(tmp_path / "killed")),
                                      meta=df.iloc[:0])
    # Dask runs the lost tasks again on a worker that lives (its nanny restarts the other).
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        ours = pool.submit(orv.dask.corr, ddf, by="G", missing="pairwise").result(timeout=120)
    assert (tmp_path / "killed").exists()
    assert_same_bits(ours, expected)


def test_partitions_whose_columns_take_other_types_are_refused(client):
    # An object column: numbers in one partition (a numeric variable there), text in the other.
    one = pd.DataFrame({"A": [1.0, 2.0, 4.0], "B": [2.0, 1.0, 3.0],
                        "O": pd.Series([1, 2, 3], dtype=object)})
    two = pd.DataFrame({"A": [5.0, 3.0], "B": [0.0, 1.0], "O": pd.Series(["x", "y"], dtype=object)})
    ddf = dd.from_delayed([dask.delayed(one.copy)(), dask.delayed(two.copy)()], meta=one.iloc[:0])
    with pytest.raises(orv.dask.PartitionError, match="one dtype"):
        orv.dask.corr(ddf)


def _slow_where_marked(marker):
    """An identity on partitions that, on the partition whose first A is 12345, waits a moment
    and then leaves a marker: the error of another partition must not be raised before."""
    def identity(part):
        if len(part) and part["A"].iloc[0] == 12345.0:
            time.sleep(1.0)
            open(marker, "w").close()
        return part
    return identity


def test_a_failed_partition_raises_after_every_partition_has_stopped(client, tmp_path):
    good = pd.DataFrame({"A": [12345.0, 2.0, 3.0], "B": [1.0, 5.0, 2.0]})
    bad = pd.DataFrame({"A": [1.0, np.inf], "B": [2.0, 3.0]})
    ddf = dd.from_delayed([dask.delayed(good.copy)(), dask.delayed(bad.copy)()],
                          meta=good.iloc[:0])
    marker = tmp_path / "slow-partition-done"
    ddf = ddf.map_partitions(_slow_where_marked(str(marker)), meta=good.iloc[:0])
    with pytest.raises(orv.dask.PartitionError, match="partition 1"):
        orv.dask.corr(ddf)
    assert marker.exists()


# ----- EM as rounds over the partitions -----

def em_frame(rows=900, seed=21):
    """Correlated columns far from 0 (the centring by the starting means matters), 5-15 %
    missing in three of them, a case with one value and a case with none."""
    rng = np.random.default_rng(seed)
    mix = np.array([[1, 0.5, 0.2, 0], [0, 1, 0.3, 0.1], [0, 0, 1, 0.4], [0, 0, 0, 1]])
    df = pd.DataFrame(rng.normal(size=(rows, 4)) @ mix + [1e4, -3, 0.5, 100],
                      columns=list("ABCD"))
    for column, share in zip("BCD", [0.05, 0.1, 0.15]):
        df.loc[rng.random(rows) < share, column] = np.nan
    df.loc[5, ["A", "B", "C"]] = np.nan
    df.loc[9, :] = np.nan
    return df


def one_process_em(df, options):
    """The means, the matrix, the history and Little's test of the EM command on the whole
    frame in one process (options: the command word and its EM options)."""
    s = orv.Session()
    try:
        s.use(df)
        s.run("PRINT EXTENDED")
        result = s.run("%s A B C D / EM %s" % (options["command"], options["words"]))
    finally:
        s.close()
    means, matrix = result.matrices[:2]
    assert means.attrs["statistic"] == "means"
    test = next(m for m in result.messages if (m.catalog, m.number) == (6, 44))
    return means, matrix, result.tables[0], test


EM_RUNS = [
    # (orv.dask.em's arguments, the command in one process)
    ({}, {"command": "COVARIANCE", "words": ""}),
    ({"model": ("t", 4), "method": "pearson"}, {"command": "PEARSON", "words": "T 4"}),
    ({"model": ("normal", 0.1, 0.3), "iterations": 3, "convergence": 1e-12, "ml": True,
      "method": "sscp"},
     {"command": "SSCP", "words": "NORMAL 0.1 0.3 ITER 3 CONVERGENCE 0.000000000001 ML"}),
]


@pytest.mark.parametrize("sizes", [[900], [300, 0, 350, 250], [100, 200, 0, 150, 150, 100, 200]])
@pytest.mark.parametrize("kwargs,options", EM_RUNS)
def test_em_rounds_give_the_bits_of_one_process(client, sizes, kwargs, options):
    df = em_frame()
    ours = orv.dask.em(partitioned(df, sizes), **kwargs)
    means, matrix, history, test = one_process_em(df, options)
    # The means, the matrix (lower triangle, as printed) and the history to the bit.
    assert ours.means.to_numpy().tobytes() == means.to_numpy(dtype=float)[0].tobytes()
    lower = np.tril_indices(4)
    assert ours.matrix.to_numpy()[lower].tobytes() == matrix.to_numpy(dtype=float)[lower].tobytes()
    assert list(ours.history["pass"]) == list(history.iloc[:, 1])
    assert ours.history["change"].to_numpy().tobytes() == \
        history.iloc[:, 2].to_numpy(dtype=float).tobytes()
    assert ours.history["minus_two_log_l"].to_numpy().tobytes() == \
        history.iloc[:, 3].to_numpy(dtype=float).tobytes()
    assert ours.converged == (kwargs.get("iterations") is None)
    # Little's test too: its pattern sums are exact on both sides.
    statistic, p = test.doubles
    assert (ours.mcar.statistic, ours.mcar.df, ours.mcar.p) == (statistic, test.integer, p)


@pytest.mark.parametrize("em", [True, {"t": 4, "iter": 30}])
def test_mcar_test_is_the_one_of_the_em_rounds_and_of_one_process(client, em):
    df = em_frame(seed=4)
    ddf = partitioned(df, [450, 0, 450])
    ours = orv.dask.mcar_test(ddf, em=em)
    model = ("t", 4) if em is not True else None
    assert ours == orv.dask.em(ddf, model=model, iterations=30 if model else 20).mcar
    assert ours == orv.mcar_test(df, em=em)


@pytest.mark.parametrize("df,error,message", [
    (pd.DataFrame({"A": [1.0, 2, 3, 4], "B": [np.nan] * 4}), ValueError,
     "B: the variable has no value"),
    (pd.DataFrame({"A": [1.0, np.nan, 3, 4], "B": [np.nan, 2, np.nan, 5]}), ValueError,
     "at least two complete cases"),
    # One process scales such a variable by a power of two before EM; a cluster refuses it.
    (pd.DataFrame({"A": [1.0, 2, 3, 4], "B": [1e90, 2e90, np.nan, 3e90]}),
     orv.dask.PartitionError, "B holds values beyond 2"),
])
def test_em_that_cannot_start_says_why(client, df, error, message):
    with pytest.raises(error, match=message):
        orv.dask.em(even(df, 2))


def _kill_worker_at_call(counter, marker, nth):
    """An identity on partitions that ends its worker's process once, at about the nth call
    over all rounds (so in one of EM's passes, not in its first round)."""
    def identity(part):
        try:
            distributed.get_worker()
        except ValueError:
            return part
        fd = os.open(counter, os.O_CREAT | os.O_APPEND | os.O_WRONLY)
        os.write(fd, b".")
        os.close(fd)
        if os.path.getsize(counter) < nth:
            return part
        try:
            fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return part
        os.close(fd)
        os._exit(1)
    return identity


def test_a_worker_killed_in_an_em_pass_changes_nothing(client, tmp_path):
    df = em_frame()
    expected = orv.dask.em(even(df, 4))
    # 4 partitions a round: the 10th call is in the third round, the second pass.
    ddf = even(df, 4).map_partitions(
        _kill_worker_at_call(str(tmp_path / "calls"), str(tmp_path / "killed"), 10),
        meta=df.iloc[:0])
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        ours = pool.submit(orv.dask.em, ddf).result(timeout=120)
    assert (tmp_path / "killed").exists()
    assert ours.matrix.to_numpy().tobytes() == expected.matrix.to_numpy().tobytes()
    assert ours.history.equals(expected.history)
    assert ours.mcar == expected.mcar
