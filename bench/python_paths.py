"""What the Python path adds to orv.corr: the cases of a frame from an array (1,000,000 x 10,
against numpy.corrcoef), PAIRWISE with 5 % missing (against pandas' df.corr()) and a long frame
(5,000,000 x 3, against df.corr()), each beside Session.use(df) alone (the handover: the
kernel's one copy of the columns) and the command alone on the open data.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_paths.py [--repeat K] [--scale S]

Best of K runs of each (K=3); --scale divides the numbers of rows (a quick look).
"""
import argparse
import time

import numpy as np
import pandas as pd

import orv


def best_seconds(work, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def case(name, df, theirs_name, theirs, options, repeat):
    arguments = {"missing": "pairwise"} if "PAIRWISE" in options else {}
    ours = orv.corr(df, **arguments)
    np.testing.assert_allclose(ours.to_numpy(), np.asarray(theirs()), rtol=1e-9, atol=1e-12)
    session = orv.Session()
    session.use(df)
    names = " ".join(n for n, _ in session.variables())
    figures = [
        ("orv.corr", best_seconds(lambda: orv.corr(df, **arguments), repeat)),
        (theirs_name, best_seconds(theirs, repeat)),
        ("Session.use(df)", best_seconds(lambda: session.use(df), repeat)),
        ("PEARSON on the open data",
         best_seconds(lambda: session.run("PEARSON %s / %s" % (names, options)), repeat)),
    ]
    session.close()
    print("%s, best of %d" % (name, repeat))
    for label, seconds in figures:
        print("  %-26s %8.1f ms" % (label, seconds * 1000))
    corr, other, use, command = (s for _, s in figures)
    print("  orv.corr / %s = %.2f; orv.corr - (use + command) = %.1f ms"
          % (theirs_name, corr / other, (corr - use - command) * 1000))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scale", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(1)

    values = rng.normal(size=(1_000_000 // args.scale, 10))
    names = ["v%d" % k for k in range(10)]
    wide = pd.DataFrame(values, columns=names)
    case("1,000,000 x 10", wide, "numpy.corrcoef",
         lambda: np.corrcoef(values, rowvar=False), "LISTWISE", args.repeat)

    gaps = values.copy()
    gaps[rng.random(gaps.shape) < 0.05] = np.nan
    pairwise = pd.DataFrame(gaps, columns=names)
    case("1,000,000 x 10, 5 % missing, PAIRWISE", pairwise, "df.corr()", pairwise.corr,
         "PAIRWISE", args.repeat)

    long = pd.DataFrame(rng.normal(size=(5_000_000 // args.scale, 3)), columns=list("abc"))
    case("5,000,000 x 3", long, "df.corr()", long.corr, "LISTWISE", args.repeat)


if __name__ == "__main__":
    main()
