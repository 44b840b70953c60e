"""orv.corr(df) against df.corr() on a DataFrame of 1,000,000 x 10 (Pearson, listwise; the
frame has no missing value, so both use every case). Also what the handover of the frame
costs: Session.use(df) alone. With --method spearman both rank: the figures of the rank
measures on the kernel's threads are taken at --rows 100000 --columns 50.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_corr.py [--rows N] [--columns C]
        [--method pearson|spearman] [--repeat K]

Prints the median of K runs of each, and the ratio of the medians measured in this run.
"""
import argparse
import statistics
import time

import numpy as np
import pandas as pd

import orv


def median_seconds(work, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--method", choices=["pearson", "spearman"], default="pearson")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    df = pd.DataFrame(rng.normal(size=(args.rows, args.columns)),
                      columns=["v%d" % k for k in range(args.columns)])
    method = args.method
    ours = orv.corr(df, method=method)
    theirs = df.corr(method=method)
    assert np.allclose(ours.to_numpy(), theirs.to_numpy(), rtol=1e-10, atol=1e-12)

    session = orv.Session()
    figures = {
        "orv.corr(df)": median_seconds(lambda: orv.corr(df, method=method), args.repeat),
        "df.corr()": median_seconds(lambda: df.corr(method=method), args.repeat),
        "Session.use(df)": median_seconds(lambda: session.use(df), args.repeat),
    }
    session.close()
    print("%s, %d x %d, median of %d runs" % (method, args.rows, args.columns, args.repeat))
    for name, seconds in figures.items():
        print("  %-16s %8.1f ms" % (name, seconds * 1000))
    print("  df.corr() / orv.corr(df) = %.2f" % (figures["df.corr()"] / figures["orv.corr(df)"]))


if __name__ == "__main__":
    main()
