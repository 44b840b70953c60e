# Writes the EM start fixture: a small data set with values missing completely at random, and
# the normal log-likelihood at its complete-case estimates (means, covariance with divisor N - 1),
# the value the first pass of the EM iteration history reports as -2 ln L.
# Run once from tests/data:  /usr/bin/python3 make_em_fixture.py   (NumPy 1.24, SciPy 1.10)
import numpy as np
from scipy import stats

rng = np.random.default_rng(20261224)
n_cases = 40
cov = np.array([[4.0, 1.5, -1.0], [1.5, 2.0, 0.3], [-1.0, 0.3, 1.0]])
data = np.round(rng.multivariate_normal([10.0, -3.0, 0.5], cov, n_cases), 2)
mask = rng.random(data.shape) < 0.15
values = np.where(mask, np.nan, data)

with open("em_incomplete.csv", "w") as cases:
    cases.write("X,Y,Z\n")
    for row in values:
        cases.write(",".join("" if np.isnan(x) else repr(float(x)) for x in row) + "\n")

complete = values[~np.isnan(values).any(axis=1)]
mean = complete.mean(axis=0)
covariance = np.cov(complete, rowvar=False, ddof=1)
log_l = 0.0
for row in values:
    present = ~np.isnan(row)
    if present.any():
        log_l += stats.multivariate_normal(mean[present],
                                           covariance[np.ix_(present, present)]).logpdf(row[present])
with open("em_start_numpy.csv", "w") as expected:
    expected.write("complete_cases,minus_two_log_l\n")
    expected.write(f"{len(complete)},{-2.0 * log_l!r}\n")
