# The Kendall tau-b probabilities of tests/data/inference.csv, pair by pair over the cases where
# both values are present, with SciPy's normal approximation and its tie-corrected variance:
#   /usr/bin/python3 tests/data/make_inference_fixture.py > tests/data/inference_scipy_tau.csv
# (SciPy 1.10, Debian's python3-scipy). make_inference_fixture.R reads this file for the
# false-discovery-rate adjustment.
import numpy as np
import pandas as pd
from scipy import stats

data = pd.read_csv("tests/data/inference.csv")
names = list(data.columns)
print("row,column,p")
for i in range(len(names)):
    for j in range(i):
        pair = data[[names[i], names[j]]].dropna()
        result = stats.kendalltau(pair.iloc[:, 0], pair.iloc[:, 1], method="asymptotic")
        print(f"{names[i]},{names[j]},{result.pvalue!r}")
