\name{hadi}
\alias{hadi}
lias{print.orv_hadi}
\title{Robust Means and Covariances by Hadi's Forward Search}
\description{
Hadi's (1992, 1994) forward search for multivariate outliers: the means and covariance matrix
of the cases it keeps, and the cases it sets aside with their distances.
}
\usage{hadi(x, tolerance = NULL)}
\arguments{
\item{x}{a data frame or a matrix; every numeric column is used.}
\item{tolerance}{the pivot tolerance of the sweeps (default 0.0001).}
}
\value{A list of class \code{orv_hadi}: \code{center} the means and \code{cov} the covariance
matrix of the cases kept, \code{outliers} a data frame of the outlying cases (\code{case}, the
row number, and \code{distance}, the scaled distance, increasing), and \code{n} the number of
cases.}
\references{Hadi, A. S. (1992). Identifying multiple outliers in multivariate data.
\emph{JRSS B} 54, 761-771. Hadi, A. S. (1994). A modification of a method for the detection of
outliers in multivariate samples. \emph{JRSS B} 56, 393-396.}
\examples{
if (requireNamespace("robustbase", quietly = TRUE)) {
  h <- hadi(robustbase::hbk[1:3])
  h$outliers                                        # observations 1 to 14
  h$cov
}
}
