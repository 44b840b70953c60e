# corr(): the association matrix of a data frame's numeric columns, in the shape of cor(), and
# with prob = the coefficients, probabilities and counts as an orv_corr object.

.orv_prob_words <- c(bonferroni = "BONFERRONI", dunn_sidak = "DUNN_SIDAK", holm = "HOLM",
                     fdr = "FDR")
.orv_use_words <- c(complete.obs = "LISTWISE", pairwise.complete.obs = "PAIRWISE")
# What a matrix of the measure itself holds (not means, probabilities, counts or limits).
.orv_coefficient_statistics <- c("sscp", "covariance", "correlation", "distance", "similarity")

.orv_command_word <- function(method) {
  if (!is.character(method) || length(method) != 1L || is.na(method))
    stop("method is one character string", call. = FALSE)
  word <- toupper(trimws(method))
  if (word == "KENDALL") word <- "TAU"
  commands <- .orv_commands()
  if (!word %in% commands)
    stop(sprintf("unknown method \"%s\"; the methods are %s and kendall", method,
                 paste(tolower(commands), collapse = ", ")), call. = FALSE)
  word
}

.orv_number <- function(value, what) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value))
    stop(sprintf("%s is one finite number", what), call. = FALSE)
  format(value, digits = 17, scientific = FALSE, trim = TRUE)
}

# The options of the EM estimation: em is FALSE, TRUE or "normal" (the normal model), "t" (the
# multivariate t, control$df degrees of freedom) or "contaminated" (the contaminated normal,
# proportion control$epsilon and variance ratio control$lambda); control may also hold iter,
# convergence and tolerance.
.orv_em_words <- function(em, control) {
  if (isFALSE(em) || is.null(em)) return(character())
  if (isTRUE(em)) em <- "normal"
  if (!is.character(em) || length(em) != 1L || !em %in% c("normal", "t", "contaminated"))
    stop('em is FALSE, TRUE, "normal", "t" or "contaminated"', call. = FALSE)
  known <- c("iter", "convergence", "tolerance", "df", "epsilon", "lambda")
  unknown <- setdiff(names(control), known)
  if (length(unknown))
    stop(sprintf("unknown EM control %s (%s)", paste(unknown, collapse = ", "),
                 paste(known, collapse = ", ")), call. = FALSE)
  words <- "EM"
  if (em == "t") {
    words <- c(words, "T", if (is.null(control$df)) "5" else .orv_number(control$df, "df"))
  } else if (em == "contaminated") {
    if (is.null(control$epsilon) || is.null(control$lambda))
      stop('em = "contaminated" needs control = list(epsilon = , lambda = )', call. = FALSE)
    words <- c(words, "NORMAL", .orv_number(control$epsilon, "epsilon"),
               .orv_number(control$lambda, "lambda"))
  }
  for (key in c("iter", "convergence", "tolerance"))
    if (!is.null(control[[key]]))
      words <- c(words, toupper(key), .orv_number(control[[key]], key))
  words
}

.orv_option_words <- function(use, prob, robust, em, control, conf.level) {
  words <- .orv_use_words[[use]]
  if (!isFALSE(prob) && !is.null(prob)) {
    if (isTRUE(prob)) words <- c(words, "PROB")
    else if (is.character(prob) && length(prob) == 1L && tolower(prob) %in% names(.orv_prob_words))
      words <- c(words, .orv_prob_words[[tolower(prob)]])
    else stop('prob is FALSE, TRUE, "bonferroni", "dunn_sidak", "holm" or "fdr"', call. = FALSE)
  }
  if (!is.null(conf.level)) {
    if (!is.numeric(conf.level) || length(conf.level) != 1L || !(conf.level > 0 && conf.level < 1))
      stop("conf.level is a number between 0 and 1", call. = FALSE)
    words <- c(words, "CI", .orv_number(100 * conf.level, "conf.level"))
  }
  if (robust == "hadi") words <- c(words, "HADI")
  c(words, .orv_em_words(em, control))
}

# A private session on the data for one call: the data opened, BY, FREQUENCY and WEIGHT set,
# the kernel's names of the columns and the way back to the data's own names.
.orv_data_session <- function(x) {
  s <- session()
  ok <- FALSE
  on.exit(if (!ok) s$close())
  if (inherits(x, "orv_session")) stop("pass the data, not a session", call. = FALSE)
  s$use(x)
  variables <- s$variables()
  headers <- if (is.null(s$headers)) variables$name else s$headers
  ok <- TRUE
  list(session = s, variables = variables,
       original = stats::setNames(headers, variables$name),
       kernel = stats::setNames(variables$name, headers))
}

.orv_kernel_name <- function(ds, column) {
  if (!is.character(column) || anyNA(column))
    stop("by, frequency and weight name columns", call. = FALSE)
  missing <- setdiff(column, names(ds$kernel))
  if (length(missing))
    stop(sprintf("no column %s in the data", paste(missing, collapse = ", ")), call. = FALSE)
  unname(ds$kernel[column])
}

.orv_run_measure <- function(x, word, options, by = NULL, frequency = NULL, weight = NULL,
                             print = NULL, save = NULL) {
  ds <- .orv_data_session(x)
  s <- ds$session
  on.exit(s$close())
  by_names <- if (is.null(by)) character() else .orv_kernel_name(ds, by)
  special <- by_names
  if (length(by_names)) s$run(paste("BY", paste(by_names, collapse = " ")))
  if (!is.null(frequency)) {
    special <- c(special, .orv_kernel_name(ds, frequency))
    s$run(paste("FREQUENCY", .orv_kernel_name(ds, frequency)))
  }
  if (!is.null(weight)) {
    special <- c(special, .orv_kernel_name(ds, weight))
    s$run(paste("WEIGHT", .orv_kernel_name(ds, weight)))
  }
  if (!is.null(print)) s$run(paste("PRINT", print))
  if (!is.null(save)) s$run(paste("SAVE", .orv_quoted(save), "/ DATA"))
  v <- ds$variables
  numeric <- v$name[!v$text & !v$name %in% special]
  if (!length(numeric)) stop("no numeric column to analyse", call. = FALSE)
  result <- s$run(paste(word, paste(numeric, collapse = " "), "/", paste(options, collapse = " ")))
  list(result = result, ds = ds, by = unname(ds$original[by_names]), by_kernel = by_names)
}

# A matrix under the data's own column names (the kernel's names may be folded: Solar.R is
# SOLAR_R there).
.orv_relabel <- function(m, ds) {
  relabel <- function(names) {
    known <- names %in% names(ds$original)
    names[known] <- ds$original[names[known]]
    names
  }
  dimnames(m) <- list(relabel(rownames(m)), relabel(colnames(m)))
  m
}

.orv_strip <- function(m) {
  attributes(m) <- attributes(m)[c("dim", "dimnames")]
  m
}

.orv_statistic <- function(m) {
  s <- attr(m, "statistic")
  if (is.null(s)) NA_character_ else s
}

# One list element per by-group, named as split() names its parts (the by-values joined by ".").
.orv_group_name <- function(group, by_kernel) {
  values <- vapply(by_kernel, function(b) {
    v <- group[[b]]
    if (is.null(v) || (length(v) == 1L && is.na(v))) "NA" else format(v, digits = 15)
  }, "")
  paste(values, collapse = ".")
}

.orv_by_groups <- function(parts, by_kernel) {
  stats::setNames(parts, vapply(parts, function(p) .orv_group_name(attr(p, "orv_group"), by_kernel), ""))
}

.orv_counts <- function(result, coefficients) {
  counts <- Filter(function(m) identical(.orv_statistic(m), "count"), result$matrices)
  if (length(counts)) return(counts)
  lapply(coefficients, function(m) {
    n <- attr(m, "n")
    counts <- matrix(if (is.null(n)) NA_real_ else n, nrow(m), ncol(m), dimnames = dimnames(m))
    attr(counts, "group") <- attr(m, "group")
    counts
  })
}

corr <- function(x, method = "pearson", use = c("complete.obs", "pairwise.complete.obs"),
                 prob = FALSE, by = NULL, frequency = NULL, weight = NULL,
                 robust = c("none", "hadi"), em = FALSE, control = list(), conf.level = NULL) {
  use <- match.arg(use)
  robust <- match.arg(robust)
  word <- .orv_command_word(method)
  options <- .orv_option_words(use, prob, robust, em, control, conf.level)
  run <- .orv_run_measure(x, word, options, by, frequency, weight)
  result <- run$result
  ds <- run$ds
  of <- function(statistic) Filter(function(m) identical(.orv_statistic(m), statistic),
                                   result$matrices)
  coefficients <- Filter(function(m) .orv_statistic(m) %in% .orv_coefficient_statistics,
                         result$matrices)
  shape <- function(m) {
    out <- .orv_strip(.orv_relabel(m, ds))
    attr(out, "orv_group") <- attr(m, "group")
    out
  }
  detailed <- !isFALSE(prob) || !is.null(conf.level)
  parts <- lapply(seq_along(coefficients), function(k) {
    r <- shape(coefficients[[k]])
    if (!detailed) return(r)
    group <- attr(r, "orv_group")
    same_group <- function(ms) Filter(function(m) identical(attr(m, "group"), group), ms)
    pick <- function(ms) {
      ms <- same_group(ms)
      if (length(ms)) .orv_strip(.orv_relabel(ms[[1]], ds)) else NULL
    }
    out <- list(r = .orv_strip(r), p = pick(of("probability")),
                n = pick(.orv_counts(result, coefficients)), method = tolower(word),
                use = use, prob = prob, n.cases = attr(coefficients[[k]], "n"))
    if (!is.null(conf.level))
      out$ci <- list(lower = pick(of("lower")), upper = pick(of("upper")),
                     conf.level = conf.level)
    structure(out, class = "orv_corr", orv_group = group)
  })
  if (!length(parts)) stop(.orv_error(result))
  if (length(run$by)) {
    parts <- .orv_by_groups(parts, run$by_kernel)
    return(lapply(parts, function(p) { attr(p, "orv_group") <- NULL; p }))
  }
  out <- parts[[1]]
  attr(out, "orv_group") <- NULL
  # A matrix without column names gives a matrix without dimnames, as cor() gives it (the
  # kernel named its columns V1, V2, ...).
  if (is.matrix(x) && is.null(colnames(x))) {
    if (inherits(out, "orv_corr")) {
      for (part in c("r", "p", "n")) if (!is.null(out[[part]])) dimnames(out[[part]]) <- NULL
      if (!is.null(out$ci)) dimnames(out$ci$lower) <- dimnames(out$ci$upper) <- NULL
    } else {
      dimnames(out) <- NULL
    }
  }
  out
}

print.orv_corr <- function(x, digits = getOption("digits"), ...) {
  cat(sprintf("orv %s coefficients%s\n", x$method,
              if (is.null(x$n.cases)) "" else sprintf(" (%d cases)", as.integer(x$n.cases))))
  print(x$r, digits = digits, ...)
  if (!is.null(x$p)) {
    adjusted <- if (is.character(x$prob)) sprintf(", %s-adjusted", x$prob) else ""
    cat(sprintf("\nProbabilities (two-sided%s)\n", adjusted))
    print(x$p, digits = digits, ...)
  }
  if (!is.null(x$ci)) {
    cat(sprintf("\n%g%% confidence limits (Fisher's z): lower, upper\n", 100 * x$ci$conf.level))
    print(x$ci$lower, digits = digits, ...)
    print(x$ci$upper, digits = digits, ...)
  }
  invisible(x)
}

as.data.frame.orv_corr <- function(x, row.names = NULL, optional = FALSE, ...) {
  vars <- colnames(x$r)
  rows <- rownames(x$r)
  square <- identical(vars, rows)
  pairs <- if (square) which(lower.tri(x$r), arr.ind = TRUE) else
    which(matrix(TRUE, nrow(x$r), ncol(x$r)), arr.ind = TRUE)
  take <- function(m) if (is.null(m)) rep(NA_real_, nrow(pairs)) else m[pairs]
  frame <- data.frame(var1 = rows[pairs[, 1]], var2 = vars[pairs[, 2]], r = take(x$r),
                      n = take(x$n), stringsAsFactors = FALSE)
  if (!is.null(x$p)) frame$p <- take(x$p)
  if (!is.null(x$ci)) {
    frame$lower <- take(x$ci$lower)
    frame$upper <- take(x$ci$upper)
  }
  if (!is.null(row.names)) rownames(frame) <- row.names
  frame
}

summary.orv_corr <- function(object, ...) {
  frame <- as.data.frame(object)
  structure(list(method = object$method, use = object$use, n.cases = object$n.cases,
                 pairs = nrow(frame), range = range(frame$r, na.rm = TRUE),
                 significant = if (is.null(frame$p)) NA_integer_ else sum(frame$p < 0.05, na.rm = TRUE),
                 table = frame), class = "summary.orv_corr")
}

print.summary.orv_corr <- function(x, ...) {
  cat(sprintf("orv %s, %s: %d pairs, coefficients from %.4g to %.4g\n", x$method, x$use,
              x$pairs, x$range[1], x$range[2]))
  if (!is.na(x$significant)) cat(sprintf("%d of them with P < 0.05\n", x$significant))
  print(x$table, row.names = FALSE, ...)
  invisible(x)
}
