# describe, mcar_test, hadi and em against formulas written out here and published figures.

# Little's (1988) statistic from means and a covariance matrix: sum over the missing-data
# patterns of n_j (ybar_j - mu)' S^-1 (ybar_j - mu) on the pattern's present variables.
little_statistic <- function(x, mu, S) {
  missing <- is.na(x)
  key <- apply(missing, 1, paste, collapse = "")
  total <- 0
  for (k in unique(key)) {
    rows <- key == k
    present <- !missing[which(rows)[1], ]
    d <- colMeans(x[rows, present, drop = FALSE]) - mu[present]
    total <- total + sum(rows) * drop(t(d) %*% solve(S[present, present, drop = FALSE], d))
  }
  total
}

test_that("mcar_test on airquality is Little's test with the EM covariance", {
  got <- orv::mcar_test(airquality)
  expect_identical(names(got), c("statistic", "df", "p.value", "missing.patterns"))
  expect_identical(got$df, 14L)
  expect_identical(got$missing.patterns, 4L)
  e <- orv::em(airquality)
  x <- as.matrix(airquality)
  # The module's EM covariance has the divisor N - 1 (docs/em.md); with the ML divisor N the
  # same formula gives the published 35.1 on 14 degrees of freedom (P = 0.0014).
  expect_equal(got$statistic, little_statistic(x, e$center, e$cov), tolerance = 1e-8)
  expect_equal(got$p.value, pchisq(got$statistic, 14, lower.tail = FALSE), tolerance = 1e-10)
  n <- nrow(x)
  ml <- little_statistic(x, e$center, e$cov * (n - 1) / n)
  expect_equal(round(ml, 1), 35.1)
  expect_equal(round(pchisq(ml, 14, lower.tail = FALSE), 4), 0.0014)
  complete <- orv::mcar_test(mtcars[1:3])  # one pattern: no test
  expect_identical(complete$df, 0L)
  expect_true(is.na(complete$p.value))
  expect_identical(complete$missing.patterns, 1L)
})

test_that("HADI flags observations 1 to 14 of hbk", {
  h <- orv::hadi(robustbase::hbk[1:3])
  expect_setequal(h$outliers$case, 1:14)
  expect_true(all(diff(h$outliers$distance) > 0))
  kept <- robustbase::hbk[-(1:14), 1:3]
  expect_equal(h$center, colMeans(kept), tolerance = 1e-12)
  expect_equal(h$cov, cov(kept), tolerance = 1e-12)
})

test_that("em completes the data and keeps the present values", {
  e <- orv::em(airquality[1:4], control = list(iter = 100, convergence = 1e-8))
  expect_identical(names(e$data), names(airquality)[1:4])
  expect_false(anyNA(e$data))
  present <- !is.na(airquality[1:4])
  expect_equal(as.matrix(e$data)[present], as.matrix(airquality[1:4])[present])
  # At convergence the means are those of the completed cases (the E step's expectations).
  expect_equal(e$center, colMeans(e$data), tolerance = 1e-6)
  expect_gt(e$iterations, 1)
  t_model <- orv::em(airquality[1:4], model = "t", control = list(df = 4))
  expect_false(isTRUE(all.equal(t_model$cov, e$cov)))
  expect_error(orv::em(airquality, model = "contaminated"), "epsilon")
})

test_that("describe gives one row per column under the data's own names", {
  x <- data.frame(Solar.R = c(1, NA, 3, 7), kind = factor(c("u", "v", NA, "u")))
  got <- orv::describe(x)
  expect_identical(rownames(got), c("Solar.R", "kind"))
  expect_identical(got$type, c("numeric", "text"))
  expect_equal(got$valid, c(3, 3))
  expect_equal(got$missing, c(1, 1))
  expect_equal(got$mean[1], mean(x$Solar.R, na.rm = TRUE))
  expect_equal(got$std.dev[1], sd(x$Solar.R, na.rm = TRUE))
  by <- orv::describe(iris, by = "Species")
  expect_identical(names(by), levels(iris$Species))
  expect_equal(by$setosa["Sepal.Length", "mean"], mean(iris$Sepal.Length[1:50]))
})
