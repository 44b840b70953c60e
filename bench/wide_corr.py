"""orv.corr(df) against numpy.corrcoef on wide frames in memory (Pearson, listwise, no missing
value): 1,000,000 x 100 and 100,000 x 500 by default, the cross-products of many variables.
Both are handed the same float64 block; orv's figure includes the handover of the frame.

    PYTHONPATH=build/python /usr/bin/python3 bench/wide_corr.py [--shape ROWSxCOLUMNS ...]
        [--repeat K]

Prints the median of K runs of each and the ratio of the medians measured in this run.
"""
import argparse

import numpy as np
import pandas as pd

import orv
from python_corr import median_seconds  # bench/ is the script's folder, first on the path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", action="append", default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for shape in args.shape or ["1000000x100", "100000x500"]:
        rows, columns = (int(part) for part in shape.split("x"))
        rng = np.random.default_rng(1)
        # Correlated columns, as real ones are: a common factor and each column's own noise.
        common = rng.normal(size=(rows, 1))
        x = np.asfortranarray(0.5 * common + rng.normal(size=(rows, columns)))
        df = pd.DataFrame(x, columns=["v%d" % k for k in range(columns)], copy=False)
        ours = orv.corr(df)
        theirs = np.corrcoef(x, rowvar=False)
        assert np.allclose(ours.to_numpy(), theirs, rtol=1e-10, atol=1e-12)
        a = median_seconds(lambda: orv.corr(df), args.repeat)
        b = median_seconds(lambda: np.corrcoef(x, rowvar=False), args.repeat)
        print("%s: orv.corr(df) %.3f s, numpy.corrcoef %.3f s, ratio %.2f" % (shape, a, b, a / b))


if __name__ == "__main__":
    main()
