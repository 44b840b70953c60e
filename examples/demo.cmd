# A short tour of orv on Fisher's iris data. Run from the project root:
#   orv examples/demo.cmd
USE examples/iris.csv
PRINT LONG
# Every numeric variable (SPECIES holds text and is left out).
PEARSON
# One pair, with the probability of the correlation.
PEARSON SEPALLEN SEPALWID / PROB
# Rows * columns: the sepal measurements against the petal measurements.
COVARIANCE SEPALLEN SEPALWID * PETALLEN PETALWID
# Rank correlation per species.
BY SPECIES
PRINT MEDIUM
SPEARMAN SEPALLEN TO PETALWID
BY
