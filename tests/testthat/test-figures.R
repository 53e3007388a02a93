# The benchmark figures quoted in README.md and bench/README.md are those
# of the recorded results (tools/figures.R computes them from
# bench/results/*.csv and says how to refresh the text). Only in a
# checkout: an installed package has neither file beside its tests.
test_that("every figure quoted in the READMEs is the one the results give", {
  root <- test_path("..", "..")
  tool_file <- file.path(root, "tools", "figures.R")
  skip_if_not(file.exists(tool_file) &&
                dir.exists(file.path(root, "bench", "results")),
              "tools/figures.R and bench/results are not beside the tests")
  tool <- new.env()
  sys.source(tool_file, envir = tool)
  values <- tool$figure_values(file.path(root, "bench", "results"))
  tables <- tool$table_values(file.path(root, "bench", "results"))
  used <- character(0)
  for (file in tool$figure_files) {
    lines <- readLines(file.path(root, file))
    # Whole tables are those bench/report.R wrote from the CSVs.
    expect(identical(tool$render_tables(lines, tables), lines), sprintf(
      "%s: a table differs from bench/results; refresh with: Rscript tools/figures.R --write",
      file))
    stale <- tool$stale_figures(lines, values)
    expect(nrow(stale) == 0L, paste(c(
      sprintf("%s:%d: %s is %s in the text, %s in the results", file,
              stale$line, stale$key, stale$quoted, stale$recorded),
      "Refresh with: Rscript tools/figures.R --write"), collapse = "\n"))
    marked <- unlist(regmatches(lines, gregexpr(tool$figure_pattern, lines,
                                                perl = TRUE)))
    used <- c(used, sub(tool$figure_pattern, "\\1", marked, perl = TRUE))
  }
  # Every rule is quoted somewhere, and the two files quote many figures.
  expect_setequal(unique(used), names(values))
  # The check can fail: a changed figure is found, and --write restores it.
  lines <- readLines(file.path(root, "README.md"))
  at <- grep("<!--fig:stars500_huge-->", lines, fixed = TRUE)[[1]]
  edited <- lines
  edited[[at]] <- sub("<!--fig:stars500_huge-->[^<]*<!--/fig-->",
                      "<!--fig:stars500_huge-->1<!--/fig-->", edited[[at]])
  stale <- tool$stale_figures(edited, values)
  expect_identical(stale$key, "stars500_huge")
  expect_identical(tool$render_figures(edited, values), lines)
  expect_error(tool$render_figures("<!--fig:nope-->1<!--/fig-->", values),
               "no rule for the figure \"nope\"")
  bench <- readLines(file.path(root, "bench", "README.md"))
  row <- grep("^\\| stockdata path \\| 8 ", bench)
  expect_length(row, 1L)
  bench[[row]] <- "| stockdata path | 8 | 1 | 1 | 1 | - | - | 1 | stale |"
  expect_identical(tool$render_tables(bench, tables),
                   readLines(file.path(root, "bench", "README.md")))
})
