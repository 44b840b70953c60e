# Writes partial.csv (60 cases of X1..X3 and the controls Z1, Z2; Z2 missing in case 7) and
# partial_r_expected.csv: the partial SSCP, covariances and correlations of X1..X3 given Z1, Z2
# over the 59 complete cases, from the inverse of the covariance matrix of all five,
#     S_xx.z = ((S^-1)_xx)^-1,
# (the inverse of the x block of the inverse is the Schur complement S_xx - S_xz S_zz^-1 S_zx),
# and the two-sided P of each partial correlation, t = r sqrt((n - 2 - k)/(1 - r^2)) on
# n - 2 - k degrees of freedom (n = 59, k = 2), as ppcor::pcor.test computes it.
# Run once from tests/data:  Rscript make_partial_fixture.R   (R 4.2, base R only)
set.seed(20270104)
n <- 60
z1 <- rnorm(n); z2 <- rnorm(n)
x1 <- round(0.8 * z1 + rnorm(n), 3)
x2 <- round(0.5 * z1 - 0.6 * z2 + 0.4 * x1 + rnorm(n), 3)
x3 <- round(-0.7 * z2 + rnorm(n), 3)
d <- data.frame(X1 = x1, X2 = x2, X3 = x3, Z1 = round(z1, 3), Z2 = round(z2, 3))
d$Z2[7] <- NA
write.csv(d, "partial.csv", row.names = FALSE, na = "")

complete <- d[complete.cases(d), ]
m <- nrow(complete); k <- 2
S <- cov(complete)
partial <- solve(solve(S)[1:3, 1:3])
r <- cov2cor(partial)
t <- r * sqrt((m - 2 - k) / (1 - r^2))
p <- 2 * pt(-abs(t), m - 2 - k)
rows <- NULL
for (i in 1:3) for (j in 1:i)
  rows <- rbind(rows, data.frame(i = i, j = j,
                                 sscp = sprintf("%.17g", (m - 1) * partial[i, j]),
                                 covariance = sprintf("%.17g", partial[i, j]),
                                 correlation = sprintf("%.17g", r[i, j]),
                                 p = sprintf("%.17g", if (i == j) NA else p[i, j])))
write.csv(rows, "partial_r_expected.csv", row.names = FALSE, quote = FALSE)
