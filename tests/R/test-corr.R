# orv::corr against R's own cor(), cor.test() and p.adjust() on R's data sets.

data_sets <- list(mtcars = mtcars, airquality = airquality, swiss = swiss, attitude = attitude)

test_that("corr equals cor() for every method and both use values", {
  for (name in names(data_sets)) for (method in c("pearson", "spearman", "kendall"))
    for (use in c("complete.obs", "pairwise.complete.obs")) {
      x <- data_sets[[name]]
      got <- orv::corr(x, method = method, use = use)
      expect_equal(got, cor(x, method = method, use = use), tolerance = 1e-12,
                   label = paste(name, method, use))
      expect_identical(dimnames(got), list(names(x), names(x)))
    }
  for (m in list(as.matrix(mtcars), unname(as.matrix(mtcars))))  # matrices, named or not
    expect_equal(orv::corr(m, method = "spearman"), cor(m, method = "spearman"),
                 tolerance = 1e-12)
})

test_that("the other measures of the module equal their formulas", {
  x <- attitude[1:4]
  pairwise <- function(f) outer(seq_along(x), seq_along(x),
                                Vectorize(function(i, j) f(x[[i]], x[[j]])))
  centred <- scale(as.matrix(x), scale = FALSE)
  cases <- list(
    covariance = cov(x),
    sscp = crossprod(centred),
    euclidean = pairwise(function(a, b) sqrt(mean((a - b)^2))),  # root mean squared difference
    city = pairwise(function(a, b) mean(abs(a - b))),
    bc = pairwise(function(a, b) sum(abs(a - b)) / (sum(a) + sum(b))))  # Bray-Curtis
  for (method in names(cases)) {
    expected <- cases[[method]]
    dimnames(expected) <- list(names(x), names(x))
    expect_equal(orv::corr(x, method = method), expected, tolerance = 1e-12, label = method)
  }
})

test_that("the probabilities equal cor.test, and the adjustments p.adjust", {
  x <- mtcars[c("mpg", "disp", "hp", "drat", "wt")]
  pairs <- which(lower.tri(diag(ncol(x))), arr.ind = TRUE)
  for (method in c("pearson", "spearman", "kendall")) {
    got <- orv::corr(x, method = method, prob = TRUE)
    expect_s3_class(got, "orv_corr")
    # cor.test's normal and t approximations (exact = FALSE) are the module's tests; mtcars
    # has ties, for which Kendall's variance is corrected in both.
    expected <- apply(pairs, 1, function(p)
      suppressWarnings(cor.test(x[[p[1]]], x[[p[2]]], method = method, exact = FALSE)$p.value))
    expect_equal(got$p[pairs], expected, tolerance = 1e-10, label = method)
    expect_equal(got$r, cor(x, method = method), tolerance = 1e-12)
    expect_true(all(got$n == nrow(x)))
    for (adjust in c("bonferroni", "holm", "fdr")) {
      adjusted <- orv::corr(x, method = method, prob = adjust)
      expect_equal(adjusted$p[pairs], p.adjust(expected, method = if (adjust == "fdr") "BH" else adjust),
                   tolerance = 1e-10, label = paste(method, adjust))
    }
  }
})

test_that("pairwise probabilities use each pair's own count, as psych::corr.test", {
  x <- airquality[1:4]
  got <- orv::corr(x, use = "pairwise.complete.obs", prob = TRUE)
  expect_equal(got$n[1, 2], sum(complete.cases(x[1:2])))
  expect_equal(got$p[2, 1], cor.test(x$Ozone, x$Solar.R)$p.value, tolerance = 1e-10)
  # corr.test: the probabilities below the diagonal, the Holm-adjusted ones above it.
  psych_test <- psych::corr.test(x, use = "pairwise", adjust = "holm")
  lower <- lower.tri(got$p)
  expect_equal(got$p[lower], psych_test$p[lower], tolerance = 1e-10)
  expect_equal(got$n, psych_test$n, ignore_attr = TRUE)
  holm <- orv::corr(x, use = "pairwise.complete.obs", prob = "holm")
  expect_equal(t(holm$p)[upper.tri(holm$p)], psych_test$p[upper.tri(holm$p)], tolerance = 1e-10)
  frame <- as.data.frame(got)
  expect_identical(names(frame), c("var1", "var2", "r", "n", "p"))
  expect_equal(nrow(frame), choose(4, 2))
  row <- frame[frame$var1 == "Solar.R" & frame$var2 == "Ozone", ]
  expect_equal(row$r, cor(x$Ozone, x$Solar.R, use = "complete.obs"), tolerance = 1e-12)
})

test_that("confidence limits are Fisher's z limits", {
  got <- orv::corr(swiss[1:3], conf.level = 0.9)
  r <- cor(swiss[1:3])[2, 1]
  half <- qnorm(0.95) / sqrt(nrow(swiss) - 3)
  expect_equal(c(got$ci$lower[2, 1], got$ci$upper[2, 1]), tanh(atanh(r) + c(-half, half)),
               tolerance = 1e-10)
  expect_output(print(got), "90% confidence limits")
  expect_output(print(summary(got)), "3 pairs")
})

test_that("by-groups give a named list as split() names its parts", {
  got <- orv::corr(iris, by = "Species")
  expected <- lapply(split(iris[1:4], iris$Species), cor)
  expect_identical(names(got), names(expected))
  for (g in names(expected)) expect_equal(got[[g]], expected[[g]], tolerance = 1e-12)
  by_number <- orv::corr(mtcars[c("mpg", "wt", "cyl")], by = "cyl")
  expect_identical(names(by_number), names(split(mtcars, mtcars$cyl)))
  expect_equal(by_number[["6"]], cor(mtcars[mtcars$cyl == 6, c("mpg", "wt")]), tolerance = 1e-12)
  with_prob <- orv::corr(iris, by = "Species", prob = TRUE)
  expect_s3_class(with_prob$virginica, "orv_corr")
  expect_equal(with_prob$virginica$r, expected$virginica, tolerance = 1e-12)
})

test_that("a frequency column counts each case that many times; a weight weights it", {
  x <- data.frame(a = c(1, 4, 2, 8, 5), b = c(2, 3, 7, 1, 9), times = c(1, 3, 2, 1, 4))
  got <- orv::corr(x, method = "covariance", frequency = "times")
  repeated <- x[rep(seq_len(nrow(x)), x$times), c("a", "b")]
  expect_equal(got, cov(repeated), tolerance = 1e-12)
  weighted <- orv::corr(x, weight = "times")
  expect_equal(weighted, cov.wt(x[c("a", "b")], wt = x$times / sum(x$times), cor = TRUE)$cor,
               tolerance = 1e-12)
})

test_that("robust and EM options reach the module", {
  hbk <- robustbase::hbk[1:3]
  robust <- orv::corr(hbk, method = "covariance", robust = "hadi")
  expect_equal(robust, cov(hbk[-(1:14), ]), tolerance = 1e-12)  # the 14 outliers left out
  em <- orv::corr(airquality[1:4], em = TRUE)
  expect_equal(diag(em), setNames(rep(1, 4), names(airquality)[1:4]))
  expect_false(isTRUE(all.equal(em, cor(airquality[1:4], use = "complete.obs"))))
})

test_that("a bad method or option is an R error that names it", {
  expect_error(orv::corr(mtcars, method = "nonsense"), "unknown method \"nonsense\"")
  expect_error(orv::corr(mtcars, prob = "tukey"), "prob is")
  expect_error(orv::corr(mtcars, by = "nothing"), "no column nothing")
  expect_error(orv::corr(data.frame(a = letters)), "no numeric column")
})
