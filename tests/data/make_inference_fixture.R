# Expected probabilities, adjusted probabilities and confidence limits of the commands of
# tests/module/inference_test.cpp, computed once with R's cor.test, qnorm and p.adjust:
#   Rscript tests/data/make_inference_fixture.R > tests/data/inference_r_expected.csv
# (run from the project root, after make_inference_fixture.py wrote the SciPy tau file).
# Each row: the data file, the command, a pair of variables, the statistic and its value; NA for
# a value that is undefined (printed as missing).
options(digits = 17)
rows <- list()
emit <- function(file, command, a, b, statistic, value) {
  rows[[length(rows) + 1]] <<- data.frame(file = file, command = command, row = a, column = b,
                                          statistic = statistic,
                                          value = sprintf("%.17g", value))
}
read <- function(file) read.csv(file.path("tests/data", file))

# The test of one pair: Pearson's cor.test, or Spearman's with the t approximation
# (exact = FALSE) and the Fisher-z limits with variance 1.06/(n - 3).
pairTest <- function(x, y, method, level) {
  ok <- !is.na(x) & !is.na(y)
  n <- sum(ok)
  t <- suppressWarnings(cor.test(x[ok], y[ok], method = method, exact = FALSE,
                                 conf.level = level))
  r <- unname(t$estimate)
  if (method == "pearson") {
    limits <- if (n > 3) as.numeric(t$conf.int) else c(NA, NA)
  } else {
    h <- qnorm(1 - (1 - level) / 2) * sqrt(1.06 / (n - 3))
    limits <- if (n > 3) tanh(atanh(r) + c(-h, h)) else c(NA, NA)
  }
  list(p = t$p.value, lower = limits[1], upper = limits[2])
}

# Every pair (i > j) of the listed variables; listwise drops incomplete cases first.
square <- function(file, command, method, listwise, level = 0.95, ci = TRUE) {
  d <- read(file)
  if (listwise) d <- d[complete.cases(d), ]
  v <- names(d)
  for (i in seq_along(v)[-1]) for (j in 1:(i - 1)) {
    t <- pairTest(d[[v[i]]], d[[v[j]]], method, level)
    emit(file, command, v[i], v[j], "probability", t$p)
    if (ci) {
      emit(file, command, v[i], v[j], "lower", t$lower)
      emit(file, command, v[i], v[j], "upper", t$upper)
    }
  }
}

# The adjusted probabilities of the given pairs (rows x columns, different variables once);
# listwise drops the cases incomplete in the command's variables.
adjusted <- function(file, command, method, listwise, pairs, adjust) {
  d <- read(file)
  if (listwise) d <- d[complete.cases(d[unique(unlist(pairs))]), ]
  p <- sapply(pairs, function(ab) pairTest(d[[ab[1]]], d[[ab[2]]], method, 0.95)$p)
  a <- p.adjust(p, adjust, n = length(pairs))
  for (k in seq_along(pairs)) emit(file, command, pairs[[k]][1], pairs[[k]][2], "probability", a[k])
}

allPairs <- list(c("Y", "X"), c("Z", "X"), c("Z", "Y"), c("W", "X"), c("W", "Y"), c("W", "Z"))

square("inference.csv", "PEARSON / PROB CI", "pearson", TRUE)
square("inference.csv", "PEARSON / PAIRWISE PROB CI 90", "pearson", FALSE, 0.90)
square("inference.csv", "PEARSON / PAIRWISE CI .9 PROB", "pearson", FALSE, 0.90)
square("inference.csv", "SPEARMAN / PAIRWISE PROB CI", "spearman", FALSE)
square("inference.csv", "SPEARMAN / PROB", "spearman", TRUE, ci = FALSE)
adjusted("inference.csv", "PEARSON / PAIRWISE HOLM", "pearson", FALSE, allPairs, "holm")
adjusted("inference.csv", "SPEARMAN / PAIRWISE FDR", "spearman", FALSE, allPairs, "BH")
# A '*' section: the tests are the pairs of a row and a different column variable.
adjusted("inference.csv", "SPEARMAN X Y * Z W / HOLM", "spearman", TRUE,
         list(c("Z", "X"), c("Z", "Y"), c("W", "X"), c("W", "Y")), "holm")
adjusted("inference.csv", "PEARSON X * X Y W / FDR", "pearson", TRUE,
         list(c("Y", "X"), c("W", "X")), "BH")
# TAU's probabilities come from SciPy; the adjustment is R's.
tau <- read.csv("tests/data/inference_scipy_tau.csv")
for (k in seq_len(nrow(tau)))
  emit("inference.csv", "TAU / PAIRWISE PROB", tau$row[k], tau$column[k], "probability", tau$p[k])
bh <- p.adjust(tau$p, "BH")
for (k in seq_len(nrow(tau)))
  emit("inference.csv", "TAU / PAIRWISE FDR", tau$row[k], tau$column[k], "probability", bh[k])
# Three cases: a t-test on one degree of freedom, no limits; four cases: limits.
square("inference_n3.csv", "PEARSON / PROB CI", "pearson", TRUE)
square("inference_n4.csv", "PEARSON / PROB CI", "pearson", TRUE)
square("inference_n4.csv", "SPEARMAN / PROB CI", "spearman", TRUE)
# Perfect coefficients: B = 2A, C = -A. PEARSON's probability of r = -1 is left out: an exact
# -1 is moved just inside the domain before its test, which the significance tests cover.
square("inference_perfect.csv", "SPEARMAN / PROB CI", "spearman", TRUE)
perfect <- cor.test(read("inference_perfect.csv")$A, read("inference_perfect.csv")$B)
emit("inference_perfect.csv", "PEARSON A B C / PROB CI", "B", "A", "probability", perfect$p.value)
emit("inference_perfect.csv", "PEARSON A B C / PROB CI", "B", "A", "lower", perfect$conf.int[1])
emit("inference_perfect.csv", "PEARSON A B C / PROB CI", "B", "A", "upper", perfect$conf.int[2])
negative <- cor.test(read("inference_perfect.csv")$A, read("inference_perfect.csv")$C)
emit("inference_perfect.csv", "PEARSON A B C / PROB CI", "C", "A", "lower", negative$conf.int[1])
emit("inference_perfect.csv", "PEARSON A B C / PROB CI", "C", "A", "upper", negative$conf.int[2])

# Two cases carry no test: the pairs of C (present in two rows only) are missing whatever their
# r (+1 with A, -1 with B), and they take no rank among the M = 3 tests of the adjustments.
two <- read("inference_two_cases.csv")
pTwo <- cor.test(two$A, two$B)$p.value
for (form in list(c("PEARSON / PAIRWISE PROB", "none"), c("PEARSON / PAIRWISE HOLM", "holm"),
                  c("PEARSON / PAIRWISE FDR", "BH"))) {
  emit("inference_two_cases.csv", form[1], "B", "A", "probability",
       p.adjust(c(pTwo, NA, NA), form[2], n = 3)[1])
  emit("inference_two_cases.csv", form[1], "C", "A", "probability", NA)
  emit("inference_two_cases.csv", form[1], "C", "B", "probability", NA)
}

write.csv(do.call(rbind, rows), stdout(), row.names = FALSE, quote = FALSE)
