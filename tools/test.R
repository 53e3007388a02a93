# Runs tests/testthat against the installed package and prints the totals.
library(testthat)
results <- test_dir("tests/testthat", package = "sorn",
                    load_package = "installed", stop_on_failure = FALSE,
                    reporter = ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
cat(sprintf("%d passed, %d failed\n", passed, failed))
if (failed > 0 || passed == 0) quit(status = 1)
