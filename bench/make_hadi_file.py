"""Writes the HADI benchmark file: n cases of v correlated normal variables (a common factor plus
noise, as bench/hadi_bench.cpp draws them), every 20th case shifted by 6 in every variable (5 %
planted outliers).

    /usr/bin/python3 bench/make_hadi_file.py 10000 5 /tmp/hadi_10000x5.csv
"""
import sys

import numpy as np

n, v, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(20240611)
factor = rng.standard_normal((n, 1))
x = 0.7 * factor + rng.standard_normal((n, v))
x[19::20] += 6.0  # cases 20, 40, ... (1-based)
header = ",".join(f"X{i}" for i in range(1, v + 1))
np.savetxt(path, x, delimiter=",", header=header, comments="", fmt="%.17g")
