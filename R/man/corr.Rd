\name{corr}
\alias{corr}
\alias{print.orv_corr}
\alias{summary.orv_corr}
\alias{print.summary.orv_corr}
\alias{as.data.frame.orv_corr}
\title{Correlations and Other Association Measures of a Data Frame}
\description{
The association matrix of every numeric column of a data frame (but the \code{by},
\code{frequency} and \code{weight} columns), computed by the orv kernel and correlation module.
Without \code{prob} and \code{conf.level} the result is a matrix like \code{\link{cor}}'s, under
the data frame's own column names; with them, an \code{orv_corr} object.
}
\usage{
corr(x, method = "pearson", use = c("complete.obs", "pairwise.complete.obs"),
     prob = FALSE, by = NULL, frequency = NULL, weight = NULL,
     robust = c("none", "hadi"), em = FALSE, control = list(), conf.level = NULL)

\method{print}{orv_corr}(x, digits = getOption("digits"), ...)
\method{summary}{orv_corr}(object, ...)
\method{as.data.frame}{orv_corr}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
\item{x}{a data frame or a matrix. Numeric and logical columns are numbers (\code{NA} and
  \code{NaN} missing); factors and character columns are text (usable as \code{by}); Date and
  POSIXct columns are their numbers (days, seconds since 1970-01-01 UTC), with a message. Any
  other column type is an error naming the column.}
\item{method}{a measure of the module, in any case: \code{"pearson"}, \code{"spearman"},
  \code{"kendall"} (the module's TAU, Kendall's tau-b), \code{"covariance"}, \code{"sscp"},
  \code{"euclidean"}, \code{"city"}, \code{"qsk"}, \code{"bc"}, \code{"tetrachoric"},
  \code{"s2"} to \code{"s6"}, \code{"gamma"}, \code{"mu2"}, \code{"tau"}.}
\item{use}{\code{"complete.obs"}: the cases complete in every column (listwise);
  \code{"pairwise.complete.obs"}: each element from the cases where both columns are present.}
\item{prob}{\code{FALSE}, \code{TRUE} (two-sided probabilities), or an adjustment:
  \code{"bonferroni"}, \code{"dunn_sidak"}, \code{"holm"}, \code{"fdr"} (Benjamini-Hochberg).
  For pearson, spearman and kendall.}
\item{by}{names of columns: one result per by-group, as a list named as \code{\link{split}}
  names its parts (the values joined by \code{"."}, \code{"NA"} for a missing value).}
\item{frequency, weight}{the name of a frequency or a weight column.}
\item{robust}{\code{"hadi"}: robust estimates by Hadi's forward search (sscp, covariance,
  pearson).}
\item{em}{\code{FALSE}, \code{TRUE} or \code{"normal"}, \code{"t"}, \code{"contaminated"}:
  maximum-likelihood estimates from incomplete data by the EM algorithm under that model.}
\item{control}{EM settings: \code{iter}, \code{convergence}, \code{tolerance}, \code{df} (of the
  t model, default 5), \code{epsilon} and \code{lambda} (proportion and variance ratio of the
  contaminated normal model, both needed). \code{tolerance} also holds for HADI.}
\item{conf.level}{a level, such as 0.95, for Fisher-z confidence limits (pearson, spearman).}
\item{digits}{digits to print.}
\item{object}{an \code{orv_corr} object.}
\item{row.names, optional, ...}{as for \code{\link{as.data.frame}}; further arguments of
  \code{print}.}
}
\value{
A matrix with \code{dimnames} the column names; with \code{prob} or \code{conf.level} a list
of class \code{orv_corr}: \code{r} the coefficients, \code{p} the probabilities, \code{n} the
numbers of cases behind each coefficient, \code{ci} (with \code{conf.level}) a list of the
\code{lower} and \code{upper} limits, and \code{method}, \code{use}, \code{n.cases}.
\code{as.data.frame} gives one row per pair (\code{var1}, \code{var2}, \code{r}, \code{n},
\code{p}, \code{lower}, \code{upper}); \code{summary} the range of the coefficients and how
many have P < 0.05. With \code{by}, a named list of these.

A command the module refuses is an error of class \code{orv_error} whose message is the
module's whole message (see \code{\link{session}}). R's interrupt (Ctrl-C) stops a long
command: the module abandons it and R's interrupt condition is signalled.
}
\seealso{\code{\link{cor}}, \code{\link{cor.test}}, \code{\link{hadi}}, \code{\link{em}},
  \code{\link{session}}}
\examples{
corr(mtcars[1:4])                                   # as cor(mtcars[1:4])
corr(airquality, method = "kendall", use = "pairwise.complete.obs")
r <- corr(swiss, prob = "holm", conf.level = 0.95)
r
head(as.data.frame(r))
summary(r)
corr(iris, by = "Species")$setosa                   # one matrix per species
corr(airquality[1:4], em = TRUE)                    # EM estimates from incomplete data
}
