# Sessions, R's column types, errors as conditions and R's interrupt.

test_that("factors are text, logicals numbers, NA missing, dates numbers with a note", {
  x <- data.frame(n = c(1L, NA, 3L, 4L, 6L), flag = c(TRUE, FALSE, NA, TRUE, FALSE),
                  day = as.Date("2024-03-01") + c(0, 5, 2, 9, 4),
                  kind = factor(c("a", "b", "a", NA, "b")), stringsAsFactors = FALSE)
  s <- orv::session()
  on.exit(s$close())
  expect_message(s$use(x), "day \\(Date\\) is analysed as days")
  expect_identical(s$variables()$text, c(FALSE, FALSE, FALSE, TRUE))
  numbers <- data.frame(n = as.double(x$n), flag = as.double(x$flag), day = as.double(x$day))
  got <- suppressMessages(orv::corr(x, use = "pairwise.complete.obs"))
  expect_equal(got, cor(numbers, use = "pairwise.complete.obs"), tolerance = 1e-12)
  by_kind <- suppressMessages(orv::corr(x[c("n", "day", "kind")], method = "covariance",
                                        by = "kind"))
  expect_identical(names(by_kind), c("a", "b", "NA"))  # the missing label is a group of its own
  # Listwise: group a has two complete cases, group b one, which leaves every covariance undefined.
  expect_equal(by_kind$a, cov(numbers[c(1, 3), c("n", "day")]), tolerance = 1e-12)
  expect_true(all(is.na(by_kind$b)))
  expect_message(orv::corr(data.frame(a = 1:3, t = as.POSIXct(c(0, 60, 30), origin = "1970-01-01"))),
                 "seconds since 1970")
  # Numbers of a class of their own (as haven labels SPSS values) are their numbers.
  labelled <- data.frame(a = c(1, 5, 2, 4))
  labelled$code <- structure(c(2, 1, 2, 1), labels = c(yes = 1, no = 2), class = "coded_number")
  expect_equal(orv::corr(labelled), cor(cbind(a = labelled$a, code = c(2, 1, 2, 1))),
               tolerance = 1e-12)
})

test_that("a column orv cannot take is an R error naming the column", {
  cases <- list(list = I(list(1, 2, 3)), complex = complex(real = 1:3, imaginary = 1),
                raw = as.raw(1:3))
  for (type in names(cases)) {
    x <- data.frame(a = 1:3)
    x$odd <- cases[[type]]
    expect_error(orv::corr(x), "column odd has the type", label = type)
  }
})

test_that("module errors are orv_error conditions with the whole message", {
  s <- orv::session()
  on.exit(s$close())
  s$use(mtcars)
  e <- tryCatch(s$run("PEARSON MPG / XX"), orv_error = function(e) e)
  expect_s3_class(e, "orv_error")
  expect_match(conditionMessage(e), "^Unknown option XX\\. PEARSON accepts PAIRWISE")
  expect_identical(e$messages$type, "error")
  expect_identical(conditionMessage(e), e$messages$text)
  returned <- s$run("PEARSON MPG / XX", errors = "return")
  expect_length(returned$errors, 1)
  expect_error(s$use(file.path(tempdir(), "no-such-file.csv")), class = "orv_error")
  expect_error(orv::corr(mtcars, em = TRUE, control = list(iter = 0.5)), class = "orv_error")
})

test_that("a session runs any command line and returns its results as R objects", {
  s <- orv::session()
  on.exit(s$close())
  s$use(iris)
  r <- s$run("PEARSON SEPAL_LENGTH SEPAL_WIDTH PETAL_LENGTH / PROB")
  expect_s3_class(r, "orv_result")
  expect_equal(unname(r$matrices[[1]][1:3, 1:3]), unname(cor(iris[1:3])), tolerance = 1e-12)
  expect_identical(attr(r$matrices[[2]], "statistic"), "probability")
  expect_true(any(grepl("Bartlett", vapply(r$messages, `[[`, "", "text"))))
  table <- s$run("DESCRIBE")$tables[[1]]
  expect_identical(table$Variable, c("SEPAL_LENGTH", "SEPAL_WIDTH", "PETAL_LENGTH",
                                     "PETAL_WIDTH", "SPECIES"))
  # Sessions take turns on the one kernel and keep their own data.
  other <- orv::session()
  other$use(mtcars)
  expect_identical(nrow(s$variables()), 5L)
  expect_identical(nrow(other$variables()), ncol(mtcars))
  other$run("QUIT")
  expect_true(other$closed())
  expect_error(other$run("PEARSON"), "closed")
})

test_that("R's interrupt abandons the command and the session goes on", {
  skip_on_os("windows")
  set.seed(5)
  big <- as.data.frame(matrix(rnorm(100000 * 5), ncol = 5))
  s <- orv::session()
  on.exit(s$close())
  s$use(big)
  # A SIGINT half a second into HADI on this many cases, which takes seconds (docs/hadi.md).
  system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
  got <- tryCatch(s$run("PEARSON / HADI"), interrupt = function(e) "interrupted")
  expect_identical(got, "interrupted")
  codes <- vapply(s$last_result$errors, function(m) paste(m$catalog, m$number), "")
  expect_true("1 21" %in% codes, label = "the module reported that it abandoned the command")
  expect_equal(s$run("PEARSON")$matrices[[1]][, ], cor(big), tolerance = 1e-12)
  # R's own handler is back: a SIGINT now interrupts R's sleep.
  after <- tryCatch({
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
    "not interrupted"
  }, interrupt = function(e) "interrupted")
  expect_identical(after, "interrupted")
})
