# Writes R's airquality data (base R's datasets) as airquality.csv, and em_airquality_r.csv: the
# EM estimates of its means and covariances under the normal model, with the M-step divisor W
# (maximum likelihood) and W - 1, from the textbook E- and M-steps written out below (Little and
# Rubin 2002, section 8.2.1), iterated to a fixed point, and Little's (1988) MCAR statistic
# from each. Run once from tests/data:  Rscript make_em_ml_fixture.R   (R 4.2, base R only)
x <- as.matrix(airquality)
write.csv(airquality, "airquality.csv", row.names = FALSE, na = "")

em <- function(x, ml, iterations = 2000) {
  v <- ncol(x)
  cc <- complete.cases(x)
  mu <- colMeans(x[cc, ])
  S <- cov(x[cc, ])
  for (it in seq_len(iterations)) {
    s1 <- numeric(v); s2 <- matrix(0, v, v); W <- 0
    for (r in seq_len(nrow(x))) {
      o <- !is.na(x[r, ])
      if (!any(o)) next
      m <- !o
      y <- x[r, ]
      C <- matrix(0, v, v)
      if (any(m)) {
        B <- S[m, o, drop = FALSE] %*% solve(S[o, o, drop = FALSE])
        y[m] <- mu[m] + B %*% (x[r, o] - mu[o])
        C[m, m] <- S[m, m, drop = FALSE] - B %*% S[o, m, drop = FALSE]
      }
      s1 <- s1 + y; s2 <- s2 + y %o% y + C; W <- W + 1
    }
    newMu <- s1 / W
    newS <- (s2 - W * newMu %o% newMu) / (if (ml) W else W - 1)
    change <- max(abs(newMu - mu) / abs(mu), abs(newS - S) / sqrt(diag(S) %o% diag(S)))
    mu <- newMu; S <- newS
    if (change < 1e-13) break
  }
  list(mu = mu, S = S)
}

little <- function(x, mu, S) {
  pattern <- apply(!is.na(x), 1, function(o) paste(as.integer(o), collapse = ""))
  d2 <- 0; k <- 0
  for (p in unique(pattern)) {
    rows <- x[pattern == p, , drop = FALSE]
    o <- !is.na(rows[1, ])
    dev <- colMeans(rows[, o, drop = FALSE]) - mu[o]
    d2 <- d2 + nrow(rows) * drop(t(dev) %*% solve(S[o, o, drop = FALSE]) %*% dev)
    k <- k + sum(o)
  }
  df <- k - ncol(x)
  c(d2, df, pchisq(d2, df, lower.tail = FALSE))
}

fit <- list(ml = em(x, TRUE), unbiased = em(x, FALSE))
quantity <- c("chisq", "df", "p", paste0("mean_", 1:ncol(x)))
for (i in 1:ncol(x)) for (j in 1:i) quantity <- c(quantity, sprintf("cov_%d_%d", i, j))
column <- function(f) {
  lower <- unlist(lapply(1:ncol(x), function(i) f$S[i, 1:i]))
  sprintf("%.17g", c(little(x, f$mu, f$S), f$mu, lower))
}
write.csv(data.frame(quantity = quantity, ml = column(fit$ml), unbiased = column(fit$unbiased)),
          "em_airquality_r.csv", row.names = FALSE, quote = FALSE)
