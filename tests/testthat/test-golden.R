test_that("results are bit-identical to the recorded digests of this build", {
  key <- golden_build_key()
  recorded <- utils::read.csv(golden_file(), stringsAsFactors = FALSE)
  mine <- recorded[recorded$build == key, ]
  skip_if(nrow(mine) == 0,
          paste("no golden digests recorded for the BLAS/LAPACK build", key))
  probs <- golden_problems()
  expect_setequal(mine$problem, names(probs))
  for (i in seq_len(nrow(mine))) {
    got <- run_golden(probs[[mine$problem[i]]])
    expect_identical(got[["x"]], mine$x[i], label = paste(mine$problem[i], "X"))
    expect_identical(got[["w"]], mine$w[i], label = paste(mine$problem[i], "W"))
    expect_identical(got[["seed"]], mine$seed[i],
                     label = paste(mine$problem[i], ".Random.seed"))
  }
})
