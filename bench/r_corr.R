# orv::corr(df) against cor(df) in R: Pearson on a data frame of 1,000,000 x 10 (no missing value,
# so both use every case), and Kendall's tau on 20,000 x 5, where cor() counts the concordant
# pairs of every pair of cases (O(n^2)) and the module sorts (O(n log n)). Also what handing the
# frame over costs: s$use(df) alone.
#
#     R_LIBS=build/R/library Rscript bench/r_corr.R [rows [kendall-rows [repeat]]]
#
# Prints the median of `repeat` runs of each (default 7; cor(method = "kendall"), about a minute
# on 20,000 cases, runs once) and the ratios of the figures measured in this run.
args <- as.integer(commandArgs(trailingOnly = TRUE))
rows <- if (length(args) >= 1) args[1] else 1000000L
kendall_rows <- if (length(args) >= 2) args[2] else 20000L
repeats <- if (length(args) >= 3) args[3] else 7L

median_seconds <- function(work, repeats) {
  median(vapply(seq_len(repeats), function(k) system.time(work())[["elapsed"]], 0))
}

set.seed(1)
df <- as.data.frame(matrix(rnorm(rows * 10), ncol = 10))
stopifnot(isTRUE(all.equal(orv::corr(df), cor(df), tolerance = 1e-10)))
s <- orv::session()
pearson <- c(orv = median_seconds(function() orv::corr(df), repeats),
             cor = median_seconds(function() cor(df), repeats),
             use = median_seconds(function() s$use(df), repeats))
s$close()

ranks <- as.data.frame(matrix(round(rnorm(kendall_rows * 5), 2), ncol = 5))  # with ties
stopifnot(isTRUE(all.equal(orv::corr(ranks, method = "kendall"), cor(ranks, method = "kendall"),
                           tolerance = 1e-10)))
kendall <- c(orv = median_seconds(function() orv::corr(ranks, method = "kendall"), repeats),
             cor = median_seconds(function() cor(ranks, method = "kendall"), 1L))

cat(sprintf("Pearson, %d x 10, median of %d runs\n", rows, repeats))
cat(sprintf("  orv::corr(df)   %8.1f ms\n  cor(df)         %8.1f ms\n  s$use(df)       %8.1f ms\n",
            1000 * pearson[["orv"]], 1000 * pearson[["cor"]], 1000 * pearson[["use"]]))
cat(sprintf("  cor(df) / orv::corr(df) = %.2f\n", pearson[["cor"]] / pearson[["orv"]]))
cat(sprintf("Kendall, %d x 5\n", kendall_rows))
cat(sprintf("  orv::corr(df, method = \"kendall\") %8.1f ms\n  cor(df, method = \"kendall\")      %8.1f ms\n",
            1000 * kendall[["orv"]], 1000 * kendall[["cor"]]))
cat(sprintf("  cor / orv::corr = %.1f\n", kendall[["cor"]] / kendall[["orv"]]))
