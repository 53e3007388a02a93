# The README's example output is what its code prints (tools/readme.R runs
# it and says how to refresh README.md). Only in a checkout: an installed
# package has no README.md beside its tests.
test_that("the README's example output is what its code prints", {
  root <- test_path("..", "..")
  readme <- file.path(root, "README.md")
  skip_if_not(file.exists(readme) && file.exists(file.path(root, "tools", "readme.R")),
              "README.md and tools/readme.R are not beside the tests")
  tool <- new.env()
  sys.source(file.path(root, "tools", "readme.R"), envir = tool)
  lines <- readLines(readme)
  rendered <- tool$render_readme(lines)
  expect(
    identical(rendered, lines),
    paste(c(tool$readme_refresh_hint, tool$readme_diff(lines, rendered)),
          collapse = "\n")
  )
  # The check can fail: a stale figure is found and shown.
  stale <- sub("EBIC at the selection: 276.7", "EBIC at the selection: 9.99",
               lines, fixed = TRUE)
  expect_true(any(grepl("-.*9.99", tool$readme_diff(stale, tool$render_readme(stale)))))
})
