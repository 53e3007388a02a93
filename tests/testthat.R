library(testthat)
library(sorn)

test_check("sorn")
