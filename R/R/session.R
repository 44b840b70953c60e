# Sessions of orv: data frames handed to the kernel, command lines run, and the output items
# made into R objects (matrices, data frames, message tables).
#
# The kernel holds one data file and one set of settings, and the module is not reentrant: all
# sessions of the R process share them and take turns (each keeps its own data and settings,
# set aside whole while another runs).

# The catalogue of the kernel's common messages and its "the command was interrupted" error, which
# the module prints when it abandons a by-group on an interrupt.
.orv_common_catalog <- 1L
.orv_msg_interrupted <- 21L

.orv_frame_label <- "<data.frame>"

.orv_error <- function(result) {
  texts <- vapply(result$errors, function(m) m$text, "")
  text <- if (length(texts)) paste(texts, collapse = "\n") else "the command failed"
  structure(class = c("orv_error", "error", "condition"),
            list(message = text, call = NULL, messages = .orv_message_frame(result$errors),
                 result = result))
}

.orv_message_frame <- function(messages) {
  data.frame(type = vapply(messages, function(m) m$type, ""),
             catalog = vapply(messages, function(m) as.integer(m$catalog), 0L),
             number = vapply(messages, function(m) as.integer(m$number), 0L),
             text = vapply(messages, function(m) m$text, ""),
             stringsAsFactors = FALSE)
}

# A printed matrix as an R matrix: a lower triangle is mirrored into the upper part.
.orv_matrix <- function(item, group) {
  values <- item$values
  if (isTRUE(item$triangle) && identical(item$rows, item$columns)) {
    upper <- upper.tri(values)
    values[upper] <- t(values)[upper]
  }
  dimnames(values) <- list(item$rows, item$columns)
  attr(values, "title") <- item$title
  attr(values, "statistic") <- item$statistic
  attr(values, "n") <- item$n
  attr(values, "group") <- group
  values
}

# A printed table as a data frame: its heading rows name the columns; a column of numbers only
# is numeric.
.orv_table <- function(item, group) {
  rows <- item$rows
  heading <- item$heading
  width <- max(0L, vapply(rows, length, 0L))
  cell <- function(row, k) if (k <= length(row)) row[[k]] else NA
  head <- rows[heading]
  body <- rows[!heading]
  names <- vapply(seq_len(width), function(k) {
    parts <- unlist(lapply(head, function(row) {
      v <- cell(row, k)
      if (is.na(v)) NULL else as.character(v)
    }))
    if (length(parts)) paste(parts, collapse = " ") else paste0("column", k)
  }, "")
  columns <- lapply(seq_len(width), function(k) {
    values <- lapply(body, cell, k = k)
    if (all(vapply(values, function(v) is.numeric(v) || (is.logical(v) && is.na(v)), TRUE)))
      as.numeric(unlist(lapply(values, as.numeric)))
    else
      vapply(values, function(v) if (is.na(v)) NA_character_ else as.character(v), "")
  })
  names(columns) <- make.unique(names)
  frame <- as.data.frame(columns, stringsAsFactors = FALSE, optional = TRUE)
  if (!length(columns)) frame <- data.frame()
  attr(frame, "group") <- group
  frame
}

# What one call printed, as data: matrices, tables, messages, warnings, errors, groups and the
# items in order.
.orv_result <- function(items) {
  result <- list(matrices = list(), tables = list(), messages = list(), warnings = list(),
                 errors = list(), groups = list(), items = items)
  group <- NULL
  for (item in items) {
    switch(item$type,
      group = {
        group <- item$values
        result$groups[[length(result$groups) + 1L]] <- group
      },
      matrix = result$matrices[[length(result$matrices) + 1L]] <- .orv_matrix(item, group),
      table = result$tables[[length(result$tables) + 1L]] <- .orv_table(item, group),
      message = , note = result$messages[[length(result$messages) + 1L]] <- item,
      warning = result$warnings[[length(result$warnings) + 1L]] <- item,
      error = result$errors[[length(result$errors) + 1L]] <- item)
  }
  class(result) <- "orv_result"
  result
}

print.orv_result <- function(x, ...) {
  cat(sprintf("<orv result: %d matrices, %d tables, %d messages, %d warnings, %d errors>\n",
              length(x$matrices), length(x$tables), length(x$messages), length(x$warnings),
              length(x$errors)))
  invisible(x)
}

# ----- the data: R's columns as the kernel's numeric and text variables -----

# A column as a double vector (NA and NaN missing) or a character vector (NA missing), or an R
# error naming the column. Factors are their labels; logicals 0 and 1; dates and times their
# numbers (days, seconds since 1970-01-01 UTC), with a note.
.orv_column <- function(values, name) {
  if (is.factor(values)) return(as.character(values))
  if (inherits(values, "Date")) {
    message(sprintf("orv: column %s (Date) is analysed as days since 1970-01-01", name))
    return(as.double(unclass(values)))
  }
  if (inherits(values, c("POSIXct", "POSIXlt"))) {
    message(sprintf("orv: column %s (date-time) is analysed as seconds since 1970-01-01 UTC",
                    name))
    return(as.double(as.POSIXct(values)))
  }
  if (is.character(values) && is.null(dim(values))) return(values)
  if (is.logical(values) && is.null(dim(values))) return(as.double(values))
  # Numbers with a class of their own that still say they are numbers (haven's labelled values
  # of SPSS and Stata files) are their numbers.
  if (is.numeric(values) && typeof(values) %in% c("double", "integer") && is.null(dim(values))) {
    if (is.double(values) && is.null(attributes(values))) return(values)
    return(as.double(unclass(values)))
  }
  what <- if (is.object(values)) paste(class(values), collapse = "/") else typeof(values)
  if (!is.null(dim(values))) what <- paste("a matrix of", what)
  stop(sprintf("column %s has the type %s, which orv cannot take (numbers, logicals, factors, text, dates)",
               name, what), call. = FALSE)
}

# The names, columns and number of cases of a data frame or a matrix (columns V1, V2, ... when
# a matrix has no column names).
.orv_columns <- function(x) {
  if (is.matrix(x)) {
    if (is.null(colnames(x))) colnames(x) <- paste0("V", seq_len(ncol(x)))
    x <- as.data.frame(x, stringsAsFactors = FALSE)
  }
  if (!is.data.frame(x))
    stop(sprintf("the data are a data frame, a matrix or a file path, not %s",
                 paste(class(x), collapse = "/")), call. = FALSE)
  headers <- names(x)
  if (is.null(headers) || anyNA(headers)) stop("every column needs a name", call. = FALSE)
  columns <- lapply(seq_along(x), function(j) .orv_column(x[[j]], headers[j]))
  list(headers = headers, columns = columns, cases = nrow(x))
}

.orv_quoted <- function(path) paste0('"', gsub('"', '""', path, fixed = TRUE), '"')

# ----- sessions -----

.orv_finish <- function(session, output, echo, errors) {
  result <- .orv_result(output$items)
  session$last_result <- result
  if (echo && nzchar(output$text)) cat(output$text)
  if (isTRUE(output$quit)) session$close()
  if (isTRUE(output$interrupted)) .orv_interrupt()
  if (length(result$errors) && errors == "stop") stop(.orv_error(result))
  result
}

session <- function() {
  s <- new.env(parent = emptyenv())
  s$id <- .orv_open_session()
  .orv_state$started <- TRUE
  s$headers <- NULL  # the data frame's own column names, by position
  s$last_result <- NULL
  check <- function() {
    if (is.null(s$id)) stop("this orv session is closed", call. = FALSE)
    s$id
  }
  check_errors <- function(errors) match.arg(errors, c("stop", "return"))
  s$closed <- function() is.null(s$id)
  s$close <- function() {
    if (!is.null(s$id)) {
      id <- s$id
      s$id <- NULL
      .orv_close_session(id)
    }
    invisible(NULL)
  }
  s$use <- function(data, echo = FALSE, errors = c("stop", "return")) {
    errors <- check_errors(errors)
    id <- check()
    if (is.character(data) && length(data) == 1L && !is.matrix(data)) {
      result <- .orv_finish(s, .orv_run(id, paste("USE", .orv_quoted(path.expand(data))), echo),
                            echo, errors)
      if (!length(result$errors)) s$headers <- NULL
      return(invisible(result))
    }
    d <- .orv_columns(data)
    result <- .orv_finish(s, .orv_use_columns(id, d$headers, d$columns, d$cases,
                                              .orv_frame_label, echo), echo, errors)
    if (!length(result$errors)) s$headers <- d$headers
    invisible(result)
  }
  s$run <- function(line, echo = FALSE, errors = c("stop", "return")) {
    if (!is.character(line)) stop("a command line is a character string", call. = FALSE)
    errors <- check_errors(errors)
    lines <- unlist(strsplit(paste(line, collapse = "\n"), "\n", fixed = TRUE))
    if (!length(lines)) lines <- ""
    items <- list()
    for (text in lines) {
      output <- .orv_run(check(), text, echo)
      items <- c(items, output$items)
      output$items <- items
      result <- .orv_finish(s, output, echo, "return")
      word <- toupper(strsplit(trimws(text), "[[:space:]]+")[[1]][1])
      if (!is.na(word) && word %in% c("USE", "NEW")) s$headers <- NULL
      if (length(result$errors) || is.null(s$id)) break
    }
    if (length(result$errors) && errors == "stop") stop(.orv_error(result))
    result
  }
  s$variables <- function() {
    v <- .orv_variables(check())
    data.frame(name = v$name, text = v$text, stringsAsFactors = FALSE)
  }
  reg.finalizer(s, function(e) if (!is.null(e$id)) try(.orv_close_session(e$id), silent = TRUE),
                onexit = TRUE)
  class(s) <- "orv_session"
  s
}

print.orv_session <- function(x, ...) {
  if (is.null(x$id)) cat("<orv session, closed>\n")
  else cat(sprintf("<orv session %d: %d variables>\n", x$id, nrow(x$variables())))
  invisible(x)
}
