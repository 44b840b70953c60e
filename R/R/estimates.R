# describe(), mcar_test(), hadi() and em(): DESCRIBE, Little's test, Hadi's robust estimates
# and the EM estimates of a data frame, as R objects.

# The module's catalogue and the numbers of its messages read here (the EM routine's Little's
# test "... chi-square = {d1}, df = {i}, P = {d2}", and the count of HADI's outlying cases).
.orv_module_catalog <- 6L
.orv_msg_mcar_test <- 44L

.orv_message_of <- function(result, number) {
  for (m in result$messages)
    if (m$catalog == .orv_module_catalog && m$number == number) return(m)
  NULL
}

.orv_table_titled <- function(result, first) {
  for (t in result$tables) if (length(t) && names(t)[1] == first) return(t)
  NULL
}

describe <- function(x, by = NULL) {
  ds <- .orv_data_session(x)
  s <- ds$session
  on.exit(s$close())
  by_kernel <- if (is.null(by)) character() else .orv_kernel_name(ds, by)
  if (length(by_kernel)) s$run(paste("BY", paste(by_kernel, collapse = " ")))
  result <- s$run("DESCRIBE")
  frames <- lapply(result$tables, function(t) {
    group <- attr(t, "group")
    names <- t[[1]]
    t <- t[-1]
    t$Header <- NULL  # the data's own names are the row names
    names(t) <- tolower(gsub("[^A-Za-z]+", ".", sub("\\.$", "", names(t))))
    names(t) <- sub("\\.$", "", names(t))
    rownames(t) <- ifelse(names %in% names(ds$original), ds$original[names], names)
    attr(t, "orv_group") <- group
    t
  })
  if (!length(frames)) stop(.orv_error(result))
  if (length(by_kernel)) {
    frames <- .orv_by_groups(frames, by_kernel)
    return(lapply(frames, function(f) { attr(f, "orv_group") <- NULL; f }))
  }
  out <- frames[[1]]
  attr(out, "orv_group") <- NULL
  out
}

mcar_test <- function(x, em = TRUE, control = list()) {
  run <- .orv_run_measure(x, "PEARSON", .orv_em_words(if (isFALSE(em)) TRUE else em, control),
                          print = "LONG")
  m <- .orv_message_of(run$result, .orv_msg_mcar_test)
  if (is.null(m)) stop(.orv_error(run$result))
  patterns <- .orv_table_titled(run$result, "Cases")
  data.frame(statistic = m$doubles[1], df = as.integer(m$integer), p.value = m$doubles[2],
             missing.patterns = if (is.null(patterns)) NA_integer_ else nrow(patterns))
}

.orv_means <- function(result, ds) {
  means <- Filter(function(m) identical(.orv_statistic(m), "means"), result$matrices)
  if (!length(means)) return(NULL)
  m <- .orv_relabel(means[[1]], ds)
  stats::setNames(as.numeric(m[1, ]), colnames(m))
}

.orv_estimate <- function(result, ds, statistic) {
  found <- Filter(function(m) identical(.orv_statistic(m), statistic), result$matrices)
  if (!length(found)) stop(.orv_error(result))
  .orv_strip(.orv_relabel(found[[1]], ds))
}

hadi <- function(x, tolerance = NULL) {
  options <- c("HADI", if (!is.null(tolerance)) c("TOLERANCE", .orv_number(tolerance, "tolerance")))
  run <- .orv_run_measure(x, "COVARIANCE", options, print = "LONG")
  result <- run$result
  cov <- .orv_estimate(result, run$ds, "covariance")
  table <- .orv_table_titled(result, "Case")
  outliers <- if (is.null(table)) data.frame(case = integer(), distance = numeric()) else {
    case <- suppressWarnings(as.integer(table[[1]]))
    data.frame(case = if (anyNA(case)) table[[1]] else case, distance = as.numeric(table[[2]]),
               stringsAsFactors = FALSE)
  }
  structure(list(center = .orv_means(result, run$ds), cov = cov, outliers = outliers,
                 n = attr(Filter(function(m) identical(.orv_statistic(m), "covariance"),
                                 result$matrices)[[1]], "n")),
            class = "orv_hadi")
}

em <- function(x, model = c("normal", "t", "contaminated"), control = list()) {
  model <- match.arg(model)
  file <- tempfile("orv-em-", fileext = ".csv")
  on.exit(unlink(file))
  run <- .orv_run_measure(x, "COVARIANCE", .orv_em_words(model, control), print = "EXTENDED",
                          save = file)
  result <- run$result
  cov <- .orv_estimate(result, run$ds, "covariance")
  history <- .orv_table_titled(result, "EM iterations")
  completed <- if (file.exists(file)) utils::read.csv(file, check.names = FALSE) else NULL
  if (!is.null(completed)) names(completed) <- colnames(.orv_relabel(
    matrix(0, 0, ncol(completed), dimnames = list(NULL, names(completed))), run$ds))
  test <- .orv_message_of(result, .orv_msg_mcar_test)
  structure(list(center = .orv_means(result, run$ds), cov = cov,
                 iterations = if (is.null(history)) NA_integer_ else nrow(history),
                 data = completed,
                 mcar = if (is.null(test)) NULL else
                   data.frame(statistic = test$doubles[1], df = as.integer(test$integer),
                              p.value = test$doubles[2]),
                 model = model),
            class = "orv_em")
}

print.orv_hadi <- function(x, ...) {
  cat(sprintf("orv HADI estimates from %d cases, %d outlying\n", as.integer(x$n), nrow(x$outliers)))
  cat("Means of the cases kept\n")
  print(x$center, ...)
  cat("Covariances\n")
  print(x$cov, ...)
  if (nrow(x$outliers)) {
    cat("Outlying cases (distance scaled, increasing)\n")
    print(x$outliers, row.names = FALSE, ...)
  }
  invisible(x)
}

print.orv_em <- function(x, ...) {
  cat(sprintf("orv EM estimates, %s model, %s iterations\n", x$model,
              if (is.na(x$iterations)) "?" else x$iterations))
  cat("Means\n")
  print(x$center, ...)
  cat("Covariances\n")
  print(x$cov, ...)
  if (!is.null(x$mcar))
    cat(sprintf("Little's test: chi-square = %.4f, df = %d, P = %.4g\n", x$mcar$statistic,
                x$mcar$df, x$mcar$p.value))
  if (is.null(x$data)) cat("No completed data (no convergence)\n")
  invisible(x)
}
