# Writes the rank-measure fixture: two case files with ties and missing values, and SciPy's
# Spearman rho and Kendall tau-b on the complete cases of every pair of their variables.
# Run once from tests/data:  /usr/bin/python3 make_ranks_fixture.py   (NumPy 1.24, SciPy 1.10)
import numpy as np
from scipy import stats

rng = np.random.default_rng(20240611)


def ordinal(n=300):
    v1 = rng.integers(1, 6, n).astype(float)
    v2 = v1 + rng.integers(-2, 3, n)
    v3 = rng.integers(1, 4, n).astype(float)
    v4 = np.round(rng.normal(0.0, 1.0, n) - 0.3 * v1, 1)
    return np.column_stack([v1, v2, v3, v4]), 0.08


def sparse(n=40):
    v1 = np.round(rng.normal(10.0, 3.0, n), 0)
    v2 = rng.integers(0, 2, n).astype(float)
    v3 = np.round(-v1 + rng.normal(0.0, 2.0, n), 0)
    return np.column_stack([v1, v2, v3]), 0.25


def write(name, data, missing_rate):
    mask = rng.random(data.shape) < missing_rate
    with open(f"ranks_{name}.csv", "w") as cases:
        cases.write(",".join(f"v{c + 1}" for c in range(data.shape[1])) + "\n")
        for row, row_mask in zip(data, mask):
            cases.write(",".join("" if m else repr(float(x)) for x, m in zip(row, row_mask)))
            cases.write("\n")
    rows = []
    for i in range(data.shape[1]):
        for j in range(i + 1):
            keep = ~mask[:, i] & ~mask[:, j]
            x, y = data[keep, i], data[keep, j]
            rho = stats.spearmanr(x, y).correlation
            tau = stats.kendalltau(x, y, variant="b").correlation
            rows.append(f"{name},{i + 1},{j + 1},{keep.sum()},{rho!r},{tau!r}")
    return rows


expected = write("ordinal", *ordinal()) + write("sparse", *sparse())
with open("ranks_scipy_expected.csv", "w") as out:
    out.write("dataset,i,j,count,spearman,tau\n" + "\n".join(expected) + "\n")
