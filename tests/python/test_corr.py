# orv.corr against pandas, SciPy and NumPy on the same DataFrames: the measures pandas has, the
# deletion rules, by-groups and frequencies.
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import orv


def frame(rows=200, missing=0.0, seed=3):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(rows, 1))
    values = base + rng.normal(scale=[0.5, 1.0, 2.0, 0.3], size=(rows, 4))
    values[:, 3] = np.round(values[:, 3], 1)  # ties for the rank measures
    if missing:
        values[rng.random(values.shape) < missing] = np.nan
    return pd.DataFrame(values, columns=["alpha", "Beta", "gamma_3", "d"])


def assert_frames_close(ours, expected):
    assert list(ours.index) == list(expected.index)
    assert list(ours.columns) == list(expected.columns)
    np.testing.assert_allclose(ours.to_numpy(), expected.to_numpy(), rtol=1e-12, atol=1e-14)


# (method, missing rule, how pandas computes the same matrix)
PANDAS_CASES = [
    ("pearson", "listwise", lambda df: df.dropna().corr()),
    ("PEARSON", "pairwise", lambda df: df.corr()),
    ("covariance", "listwise", lambda df: df.dropna().cov()),
    ("covariance", "pairwise", lambda df: df.cov()),
    ("spearman", "listwise", lambda df: df.dropna().corr(method="spearman")),
    ("spearman", "pairwise", lambda df: df.corr(method="spearman")),
    ("kendall", "listwise", lambda df: df.dropna().corr(method="kendall")),
    ("tau", "pairwise", lambda df: df.corr(method="kendall")),
]


@pytest.mark.parametrize("method,missing,expected", PANDAS_CASES)
@pytest.mark.parametrize("share_missing", [0.0, 0.1])
def test_measures_pandas_has(method, missing, expected, share_missing):
    df = frame(missing=share_missing)
    assert_frames_close(orv.corr(df, method=method, missing=missing), expected(df))


def test_sscp_and_distances_follow_their_formulas():
    df = frame(rows=50).dropna()
    x = df.to_numpy()
    centred = x - x.mean(axis=0)
    names = list(df.columns)
    cases = [
        ("sscp", centred.T @ centred),
        # root mean squared difference, mean absolute difference over the cases
        ("euclidean", np.sqrt(((x[:, :, None] - x[:, None, :]) ** 2).mean(axis=0))),
        ("city", np.abs(x[:, :, None] - x[:, None, :]).mean(axis=0)),
    ]
    for method, expected in cases:
        ours = orv.corr(df, method=method)
        assert_frames_close(ours, pd.DataFrame(expected, index=names, columns=names))


def test_by_groups_stack_as_pandas_groupby():
    df = frame(rows=300)
    df["site"] = np.where(np.arange(300) % 3 == 0, "north", "south")
    ours = orv.corr(df, by="site")
    expected = df.groupby("site").corr()
    assert list(ours.index) == list(expected.index)
    np.testing.assert_allclose(ours.to_numpy(), expected.to_numpy(), rtol=1e-12)


# A case whose by-value is missing forms the last by-group, as in pandas' groupby(dropna=False);
# stacking the groups failed on the missing key ("Values not found in passed level").
@pytest.mark.parametrize("values", [[1.0, 2.0, np.nan], ["north", "south", None]])
def test_a_missing_by_value_is_a_group_of_its_own(values):
    df = frame(rows=300)
    df["site"] = pd.Series(values * 100, dtype=object if isinstance(values[0], str) else float)
    ours = orv.corr(df, by="site")
    expected = df.groupby("site", dropna=False).corr()
    assert len(ours.index) == len(expected.index) == 12
    assert list(ours.index.get_level_values(1)) == list(expected.index.get_level_values(1))
    assert pd.isna(ours.index.get_level_values(0)[-1])
    np.testing.assert_allclose(ours.to_numpy(), expected.to_numpy(), rtol=1e-12)
    described = orv.describe(df, by="site")
    assert pd.isna(described.index.get_level_values(0)[-1])


def test_frequency_counts_each_case_that_often():
    df = frame(rows=60)
    df["n"] = np.arange(60) % 4  # a zero frequency drops the case
    expected = df.loc[df.index.repeat(df["n"]), ["alpha", "Beta", "gamma_3", "d"]].cov()
    assert_frames_close(orv.corr(df, method="covariance", frequency="n"), expected)


def test_probabilities_match_scipy_pearsonr():
    df = frame(rows=40, missing=0.1)
    result = orv.corr(df, prob=True, missing="pairwise")
    for a in df.columns:
        for b in df.columns:
            if a == b:
                continue
            both = df[[a, b]].dropna()
            r, p = stats.pearsonr(both[a], both[b])
            assert result.coefficients.loc[a, b] == pytest.approx(r, rel=1e-12)
            assert result.probabilities.loc[a, b] == pytest.approx(p, rel=1e-9)
            assert result.counts.loc[a, b] == len(both)


def test_listwise_probabilities_carry_the_one_count():
    df = frame(rows=40, missing=0.1)
    complete = df.dropna()
    result = orv.corr(df, prob="bonferroni")
    m = len(df.columns) * (len(df.columns) - 1) // 2
    r, p = stats.pearsonr(complete["alpha"], complete["d"])
    assert result.probabilities.loc["alpha", "d"] == pytest.approx(min(1.0, m * p), rel=1e-9)
    assert (result.counts.to_numpy() == len(complete)).all()


def holm(p):
    """Holm's step-down adjustment (as R's p.adjust(method="holm"))."""
    order = np.argsort(p)
    m = len(p)
    adjusted = np.empty(m)
    running = 0.0
    for rank, k in enumerate(order):
        running = max(running, (m - rank) * p[k])
        adjusted[k] = min(1.0, running)
    return adjusted


def test_holm_probabilities_and_by_groups():
    df = frame(rows=90)
    df["half"] = np.arange(90) < 45
    df["half"] = df["half"].map({True: "first", False: "second"})
    result = orv.corr(df, prob="holm", by="half")
    pairs = [(a, b) for i, a in enumerate(df.columns[:4]) for b in df.columns[:i]]
    for name, group in df.groupby("half"):
        raw = np.array([stats.pearsonr(group[a], group[b])[1] for a, b in pairs])
        for (a, b), expected in zip(pairs, holm(raw)):
            assert result.probabilities.loc[(name, a), b] == pytest.approx(expected, rel=1e-9)
        assert (result.counts.loc[name].to_numpy() == 45).all()


def test_little_mcar_test_matches_the_chi_square_distribution():
    df = frame(rows=120, missing=0.15)
    test = orv.mcar_test(df)
    assert test.df > 0 and test.statistic > 0
    assert test.p == pytest.approx(stats.chi2.sf(test.statistic, test.df), rel=1e-9)


@pytest.mark.parametrize("ml, column", [(True, "ml"), (False, "unbiased")])
def test_mcar_test_ml_chooses_the_divisor(data_dir, ml, column):
    # R's airquality and the fixed points of a textbook EM in R under each divisor
    # (tests/data/make_em_ml_fixture.R); with ml=True, naniar's published 35.1061, P 0.001418.
    reference = pd.read_csv(data_dir / "em_airquality_r.csv", index_col="quantity")[column]
    test = orv.mcar_test(pd.read_csv(data_dir / "airquality.csv"),
                         em={"iter": 1000, "convergence": 1e-10}, ml=ml)
    assert test.df == 14
    assert test.statistic == pytest.approx(reference["chisq"], rel=1e-7)
    assert test.p == pytest.approx(reference["p"], rel=1e-6)
    if ml:
        assert test.statistic == pytest.approx(35.1061, abs=1e-4)
        assert test.p == pytest.approx(0.001418, abs=5e-7)


def test_partial_correlations_from_the_inverse_of_the_covariance_matrix():
    # The partial covariance of x given z is the inverse of the x block of the inverse
    # covariance matrix, ((S^-1)_xx)^-1; scaled to a unit diagonal it gives the partial
    # correlations (as ppcor::pcor does); rows with a missing value are left out.
    df = frame(rows=90, missing=0.05)
    complete = df.dropna()
    inverse = np.linalg.inv(complete.cov().to_numpy())
    block = np.linalg.inv(inverse[:2, :2])
    scale = np.sqrt(np.diag(block))
    ours = orv.corr(df, partial=["gamma_3", "d"])
    assert list(ours.columns) == ["alpha", "Beta"]
    np.testing.assert_allclose(ours.to_numpy(), block / np.outer(scale, scale), rtol=1e-12)
    covariance = orv.corr(df, method="covariance", partial="d")
    block = np.linalg.inv(np.linalg.inv(complete.cov().to_numpy())[:3, :3])
    np.testing.assert_allclose(covariance.to_numpy(), block, rtol=1e-12)


def test_describe_matches_pandas_per_column():
    df = frame(rows=70, missing=0.1)
    df["kind"] = np.where(np.arange(70) % 3 == 0, "odd", None)
    df.loc[5, "kind"] = "even"
    ours = orv.describe(df)
    numeric = df.columns[:4]
    assert list(ours.index) == list(df.columns)
    assert list(ours["Valid"]) == list(df.notna().sum())
    assert list(ours["Missing"]) == list(df.isna().sum())
    assert list(ours["Distinct"]) == list(df.nunique())
    for column, expected in [("Mean", df[numeric].mean()), ("Std. dev.", df[numeric].std()),
                             ("Minimum", df[numeric].min()), ("Maximum", df[numeric].max())]:
        np.testing.assert_allclose(ours.loc[numeric, column].astype(float), expected,
                                   rtol=1e-12)
    assert ours.loc["kind", "Type"] == "text" and ours.loc["alpha", "Type"] == "numeric"


def test_describe_by_groups_stacks_as_groupby():
    df = frame(rows=40)
    df["g"] = np.repeat([1.0, 2.0], 20)
    ours = orv.describe(df, by="g")
    expected = df.groupby("g")["Beta"].mean()
    for g in (1.0, 2.0):
        assert ours.loc[(g, "Beta"), "Mean"] == pytest.approx(expected[g], rel=1e-12)
