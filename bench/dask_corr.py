"""orv.dask.corr(ddf) against ddf.corr() on the same LocalCluster (worker processes of one
thread each), for a CSV file read by dd.read_csv in blocks (Pearson, listwise, or another
method= of orv.dask.corr such as s2 for 0/1 data, against Dask's Pearson all the same: Dask has
no other; both read the file on the workers in every run).

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_corr.py FILE.csv [--workers 8 ...]
        [--blocksize 64MB] [--repeat K] [--method pearson]

Prints, for each number of workers, the median of K runs of each and the ratio of the medians
measured in this run, and (Pearson) the largest difference of the two matrices.
"""
import argparse
import itertools

import dask.dataframe as dd
import numpy as np
from dask.distributed import Client, LocalCluster

import orv.dask
from python_corr import median_seconds  # bench/ is the script's own folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--workers", type=int, nargs="+", default=[8])
    parser.add_argument("--blocksize", default="64MB")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--method", default="pearson")
    args = parser.parse_args()
    for workers in args.workers:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            ddf = dd.read_csv(args.file, blocksize=args.blocksize)
            runs = itertools.count()

            # A graph of new keys for every run: the scheduler would otherwise hand back
            # results of the run before that it still holds, and read nothing.
            def fresh():
                return ddf.map_partitions(lambda frame: frame, token="run-%d" % next(runs))

            ours = orv.dask.corr(fresh(), method=args.method)  # also warms the workers' imports
            theirs = fresh().corr().compute()
            if args.method.lower() == "pearson":
                difference = "largest difference %.1e" % np.abs(ours.to_numpy() -
                                                                theirs.to_numpy()).max()
            else:
                difference = "%s against Dask's Pearson" % args.method
            t_ours = median_seconds(lambda: orv.dask.corr(fresh(), method=args.method), args.repeat)
            t_theirs = median_seconds(lambda: fresh().corr().compute(), args.repeat)
            print("%d workers, %d partitions: orv.dask.corr %.2f s, ddf.corr() %.2f s, "
                  "ratio %.2f; %s"
                  % (workers, ddf.npartitions, t_ours, t_theirs, t_ours / t_theirs, difference),
                  flush=True)


if __name__ == "__main__":
    main()
