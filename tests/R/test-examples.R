# Every example of the help pages runs as shown.

test_that("the examples of every help page run", {
  topics <- c("corr", "describe", "mcar_test", "hadi", "em", "session")
  for (topic in topics) {
    expect_error(capture.output(example(topic, package = "orv", character.only = TRUE,
                                        ask = FALSE, echo = FALSE)),
                 NA, label = topic)
  }
})
