\name{em}
\alias{em}
lias{print.orv_em}
\title{Maximum-Likelihood Estimates from Incomplete Data by the EM Algorithm}
\description{
The EM algorithm (Dempster, Laird and Rubin 1977) for the means and covariance matrix of the
numeric columns under a multivariate normal, t or contaminated normal model, with the data
completed by the conditional expectations of the missing values.
}
\usage{em(x, model = c("normal", "t", "contaminated"), control = list())}
\arguments{
\item{x}{a data frame or a matrix; every numeric column is used.}
\item{model}{the model; \code{"t"} takes \code{control$df} degrees of freedom (default 5),
  \code{"contaminated"} needs \code{control$epsilon} (the proportion contaminated) and
  \code{control$lambda} (the variance ratio).}
\item{control}{also \code{iter} (default 20), \code{convergence} (on the means, default 0.001)
  and \code{tolerance}.}
}
\value{A list of class \code{orv_em}: \code{center}, \code{cov} (divisor N - 1),
\code{iterations} (the passes before the final one), \code{data} the completed cases (a data
frame under the numeric columns' names; \code{NULL} without convergence), \code{mcar} Little's
test (see \code{\link{mcar_test}}) and \code{model}.}
\examples{
e <- em(airquality)
e$center
e$iterations
head(e$data)
em(airquality[1:4], model = "t", control = list(df = 4))$cov
}
