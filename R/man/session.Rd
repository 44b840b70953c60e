\name{session}
\alias{session}
\alias{orv_session}
\alias{orv_error}
\alias{print.orv_session}
\alias{print.orv_result}
\title{An orv Session: Any Command Line on a Data Frame}
\description{
A session of orv, with its own data and its BY, FREQUENCY, WEIGHT and ID variables and PRINT,
FORMAT and GRAPH settings, as in the program. All sessions of the R process share the one
kernel and take turns on it.
}
\usage{session()}
\value{An environment of class \code{orv_session} with the functions
\describe{
\item{\code{use(data, echo = FALSE, errors = c("stop", "return"))}}{opens a data frame or a
  matrix (column types as in \code{\link{corr}}; the names become orv's variable names, upper
  case, \code{Solar.R} as \code{SOLAR_R}), or a data file by its path.}
\item{\code{run(line, echo = FALSE, errors = c("stop", "return"))}}{runs a command line (or
  several, one per line), host commands included; \code{echo = TRUE} prints the text
  listing.}
\item{\code{variables()}}{a data frame of the variables' \code{name} and whether each is
  \code{text}.}
\item{\code{close()}, \code{closed()}}{closes the session (also by the command QUIT).}
}
and \code{last_result}, the result of the last call. A result (class \code{orv_result}) is a
list: \code{matrices} (R matrices, a printed triangle mirrored, with the attributes
\code{title}, \code{statistic}, \code{n} and \code{group}), \code{tables} (data frames),
\code{messages}, \code{warnings} and \code{errors} (lists of \code{type}, \code{catalog},
\code{number}, \code{text}, \code{integer}, \code{doubles}), \code{groups} and \code{items}
(everything in order).

A command that fails signals a condition of class \code{c("orv_error", "error",
"condition")}: its message is the module's whole message, \code{messages} a data frame of the
error messages and \code{result} everything the command printed. With \code{errors = "return"}
the result is returned instead.

R's interrupt (Ctrl-C) during a command asks the module to stop: it abandons the command (error
21 of catalogue 1 in \code{last_result}), R's interrupt condition is then signalled and the
session stays usable.
}
\examples{
s <- session()
s$use(iris)
r <- s$run("PEARSON SEPAL_LENGTH SEPAL_WIDTH PETAL_LENGTH / PROB")
r$matrices[[2]]                                    # the probabilities
r$messages[[2]]$text                               # Bartlett's test
s$run("BY SPECIES")
length(s$run("COVARIANCE SEPAL_LENGTH PETAL_LENGTH")$matrices)   # one per species
tryCatch(s$run("PEARSON / NOSUCHOPTION"),
         orv_error = function(e) conditionMessage(e))
s$close()
}
