\name{describe}
\alias{describe}
\title{What Is in a Data Frame, as orv Sees It}
\description{
One row per column: its type as orv reads it (\code{"numeric"} or \code{"text"}), the numbers
of valid and missing values, mean, standard deviation, minimum, maximum and the number of
distinct values (the orv command DESCRIBE).
}
\usage{describe(x, by = NULL)}
\arguments{
\item{x}{a data frame or a matrix (column types as in \code{\link{corr}}).}
\item{by}{names of columns: one data frame per by-group, in a list named as \code{split}
  names its parts.}
}
\value{A data frame with the data's column names as row names and the columns \code{type},
\code{valid}, \code{missing}, \code{mean}, \code{std.dev}, \code{minimum}, \code{maximum},
\code{distinct}; with \code{by} a named list of them.}
\examples{
describe(airquality)
describe(iris, by = "Species")$virginica
}
