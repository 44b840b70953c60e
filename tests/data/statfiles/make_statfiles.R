# Fixtures of the SPSS, Stata and SAS readers (tests/kernel/readstat_reader_test.cpp and
# tests/host/statfile_use_test.cpp). Written once with R's haven 2.5.1 from the project root:
#   Rscript tests/data/statfiles/make_statfiles.R
# then the portable and SAS files from the .sav by ReadStat's own command-line tool:
#   readstat tests/data/statfiles/survey.sav tests/data/statfiles/survey.por
#   readstat tests/data/statfiles/survey.sav tests/data/statfiles/survey.sas7bdat
# The expected matrices come from R's cor on the file read back by haven with the
# user-missing codes applied (user_na = TRUE, then every user-missing value set to NA).
library(haven)
out <- "tests/data/statfiles"
n <- 24
set.seed(33)
age <- round(runif(n, 18, 80))
score <- round(rnorm(n, 50, 10), 2)
q1 <- sample(c(1, 2, 3, 9), n, replace = TRUE)
q1[c(2, 5)] <- c(9, 9)
income <- round(rnorm(n, 2000, 400))
income[c(3, 7, 11)] <- c(-99, -95, -90)     # inside the user-missing range -99 thru -90
income[20] <- NA                             # system-missing
name <- sprintf("case %02d", 1:n)
name[4] <- ""
born <- as.Date("1990-01-01") + round(runif(n, 0, 9000))
survey <- data.frame(
  id = 1:n,
  age = labelled(age, label = "Age in years"),
  q1 = labelled_spss(q1, labels = c(Agree = 1, Neutral = 2, Disagree = 3, "Don't know" = 9),
                     na_values = 9, label = "Satisfaction with the service"),
  income = labelled_spss(income, na_range = c(-99, -90), label = "Monthly income"),
  score_after_the_second_interview = score,
  name = name,
  born = born
)
write_sav(survey, file.path(out, "survey.sav"))
write_sav(survey, file.path(out, "survey.zsav"), compress = "zsav")

# The same data as CSV, user-missing and system-missing cells empty.
plain <- zap_labels(zap_missing(read_sav(file.path(out, "survey.sav"), user_na = TRUE)))
plain$born <- as.numeric(plain$born)   # days since 1970 in R; the CSV test compares numbers only
write.csv(plain[, c("id", "age", "q1", "income", "score_after_the_second_interview")],
          file.path(out, "survey.csv"), row.names = FALSE, na = "")

# R's cor on the file with the user-missing codes applied, listwise.
back <- read_sav(file.path(out, "survey.sav"), user_na = TRUE)
num <- data.frame(id = back$id, age = as.numeric(back$age),
                  q1 = as.numeric(zap_missing(back$q1)), income = as.numeric(zap_missing(back$income)),
                  score = back$score_after_the_second_interview)
r <- cor(num, use = "complete.obs")
write.csv(r, file.path(out, "survey_cor.csv"))

# Stata: tagged (extended) missing values .a and .b, a value label set, a date, a long name.
stata_q <- c(1, 2, 1, 3, 2, 1, 3, 3, 2, 1, 2, 3)
stata_q[c(4, 9)] <- c(tagged_na("a"), tagged_na("b"))
stata <- data.frame(
  id = 1:12,
  rating = labelled(stata_q, labels = c(low = 1, mid = 2, high = 3, refused = tagged_na("a")),
                    label = "Rating of the visit"),
  household_weight_in_the_sample = c(1.5, 2, 0.5, 1, 1, 2.5, 1, 0.5, 1, 2, 1, 1.5),
  town = c("Ost", "West", "Nord", "Süd", "Ost", "West", "Nord", "Süd", "Ost", "West", "", "Nord"),
  visit = as.Date("2020-03-01") + c(0, 3, 9, 27, 30, 41, 50, 66, 70, 81, 90, 99)
)
write_dta(stata, file.path(out, "visits.dta"))

# SAS transport: names of at most 8 characters.
xpt <- data.frame(x = c(1.5, 2.5, NA, 4, 5.25, 6), y = c(2, 4, 5, NA, 11, 12.5),
                  grp = c("a", "b", "a", "b", "a", "b"))
write_xpt(xpt, file.path(out, "small.xpt"))
