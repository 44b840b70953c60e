"""orv.dask.corr on a LocalCluster of two worker processes: the iris data in four partitions,
the same bits as orv.corr on the whole frame.

    PYTHONPATH=build/python /usr/bin/python3 examples/dask_corr.py
"""
import dask.dataframe as dd
import pandas as pd
from dask.distributed import Client, LocalCluster

import orv
import orv.dask

# The workers are processes of their own, started anew: the cluster is made under this guard.
if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster):
        df = pd.read_csv("examples/iris.csv")
        ddf = dd.from_pandas(df, npartitions=4)  # or dd.read_csv("parts/*.csv", blocksize="64MB")
        print(orv.dask.corr(ddf))  # PEARSON, a DataFrame
        print(orv.dask.corr(ddf, method="covariance", missing="pairwise", by="SPECIES"))
        ours = orv.dask.corr(ddf, prob=True)
        print(ours.coefficients.equals(orv.corr(df, prob=True).coefficients))  # True
