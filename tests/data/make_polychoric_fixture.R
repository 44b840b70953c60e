# Writes bfi_items.csv (psych::bfi's items A1 to A5, 2,800 cases, 6 categories each, some
# missing) and polychoric_r_expected.csv: the two-step polychoric correlation of every pair and
# its standard error from polycor::polychor(ML = FALSE, std.err = TRUE), each pair over its
# complete cases (PAIRWISE), and over the cases complete in all five (LISTWISE); and the
# correlations of psych::polychoric(correct = 0) (listwise), which agree.
# Run once from tests/data:  Rscript make_polychoric_fixture.R
#   (R 4.2, r-cran-psych 2.2.9, r-cran-polycor 0.8-1)
library(psych); library(polycor)
items <- bfi[, c("A1", "A2", "A3", "A4", "A5")]
write.csv(items, "bfi_items.csv", row.names = FALSE, na = "")
complete <- items[complete.cases(items), ]
psychRho <- polychoric(complete, correct = 0)$rho
rows <- NULL
for (i in 2:5) for (j in 1:(i - 1)) {
  for (form in c("pairwise", "listwise")) {
    d <- if (form == "pairwise") items else complete
    keep <- !is.na(d[, i]) & !is.na(d[, j])
    fit <- polychor(d[keep, i], d[keep, j], ML = FALSE, std.err = TRUE)
    rows <- rbind(rows, data.frame(form = form, i = i, j = j, n = sum(keep),
                                   rho = sprintf("%.10f", fit$rho),
                                   se = sprintf("%.10f", sqrt(fit$var[1, 1])),
                                   psych = sprintf("%.10f", if (form == "listwise") psychRho[i, j] else NA)))
  }
}
write.csv(rows, "polychoric_r_expected.csv", row.names = FALSE, quote = FALSE)
