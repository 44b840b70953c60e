\name{mcar_test}
\alias{mcar_test}
\title{Little's Test That Values Are Missing Completely at Random}
\description{
Little's (1988) chi-square test, from the EM estimates of the means and covariances of the
numeric columns: for each pattern of missing values, the means of its cases on its present
columns are compared with the EM means.
}
\usage{mcar_test(x, em = TRUE, control = list())}
\arguments{
\item{x}{a data frame or a matrix.}
\item{em}{the EM model: \code{TRUE} or \code{"normal"}, \code{"t"}, \code{"contaminated"}.}
\item{control}{EM settings, as for \code{\link{corr}}.}
}
\details{
The EM covariance matrix has the divisor N - 1 (the module's documented estimate), so the
statistic is a little smaller than with the maximum-likelihood divisor N: on
\code{airquality} 34.88 on 14 degrees of freedom (P = 0.0015), where the divisor N gives the
published 35.1 (P = 0.0014).
}
\value{A one-row data frame: \code{statistic}, \code{df}, \code{p.value} (\code{NA} when
\code{df} is 0, without missing values) and \code{missing.patterns}, the number of patterns of
missing values (complete cases included).}
\references{Little, R. J. A. (1988). A test of missing completely at random for multivariate
data with missing values. \emph{JASA} 83, 1198-1202.}
\examples{
mcar_test(airquality)
}
