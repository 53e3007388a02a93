# Keeps the README's example true: runs the R code blocks of README.md that
# follow the marker line "<!-- run by tools/readme.R -->", in order and in
# one session, and puts under each expression the lines ("#> ...") that it
# prints. Their plot() calls draw, side by side, the README's picture.
#
#   sh tools/with-package.sh Rscript tools/readme.R           # check: fails, with a diff, when README.md differs
#   sh tools/with-package.sh Rscript tools/readme.R --write   # rewrite README.md's output lines and the picture
#
# tests/testthat/test-readme.R runs the check in the test suite.
# The code's printed figures are rounded, so that they are the same under
# the reference BLAS and under OpenBLAS at any thread count (the golden
# digests, which pin every bit, are keyed by BLAS build instead).

readme_marker <- "<!-- run by tools/readme.R -->"
readme_picture <- file.path("man", "figures", "README-example.png")

# README lines with the output of every marked block made afresh by running
# its code. `draw`: a function that opens the device the plots go to.
render_readme <- function(lines, draw = function() grDevices::pdf(NULL)) {
  env <- new.env(parent = globalenv())
  old <- options(width = 80, digits = 7, cli.progress_show_after = Inf)
  on.exit(options(old), add = TRUE)
  draw()
  device <- grDevices::dev.cur()
  on.exit(grDevices::dev.off(device), add = TRUE)
  out <- character(0)
  i <- 1L
  armed <- FALSE
  while (i <= length(lines)) {
    line <- lines[[i]]
    out <- c(out, line)
    i <- i + 1L
    if (identical(trimws(line), readme_marker)) {
      armed <- TRUE
    } else if (armed && identical(trimws(line), "```r")) {
      end <- i
      while (end <= length(lines) && trimws(lines[[end]]) != "```") {
        end <- end + 1L
      }
      if (end > length(lines)) stop("README.md: an R block is not closed")
      out <- c(out, run_block(lines[seq_len(end - i) + i - 1L], env),
               lines[[end]])
      i <- end + 1L
      armed <- FALSE
    }
  }
  out
}

# The code of one block (its old output lines dropped), each complete
# expression followed by what it prints.
run_block <- function(block, env) {
  code <- block[!grepl("^#>", block)]
  out <- character(0)
  pending <- character(0)
  for (line in code) {
    pending <- c(pending, line)
    parsed <- tryCatch(parse(text = pending, keep.source = FALSE),
                       error = function(e) e)
    if (inherits(parsed, "error")) {
      # An expression that goes on over the next lines.
      if (grepl("unexpected end of input|INCOMPLETE", conditionMessage(parsed))) next
      stop("README.md: cannot parse ", paste(pending, collapse = "\n"))
    }
    out <- c(out, pending)
    for (expr in parsed) {
      printed <- utils::capture.output({
        result <- withVisible(eval(expr, env))
        if (result$visible) print(result$value)
      })
      if (length(printed) > 0L) out <- c(out, paste0("#> ", printed))
    }
    pending <- character(0)
  }
  if (length(pending) > 0L) stop("README.md: incomplete code at the end of a block")
  sub("^#> $", "#>", out)
}

# The differing lines of two versions, as a short unified listing.
readme_diff <- function(old, new, context = 2L) {
  n <- max(length(old), length(new))
  length(old) <- n
  length(new) <- n
  differ <- which(!(old %in% NA & new %in% NA) & (is.na(old) | is.na(new) | old != new))
  if (length(differ) == 0L) return(character(0))
  shown <- sort(unique(unlist(lapply(differ, function(k) {
    max(1L, k - context):min(n, k + context)
  }))))
  unlist(lapply(shown, function(k) {
    if (k %in% differ) {
      c(if (!is.na(old[[k]])) paste0(sprintf("%4d - ", k), old[[k]]),
        if (!is.na(new[[k]])) paste0(sprintf("%4d + ", k), new[[k]]))
    } else {
      paste0(sprintf("%4d   ", k), old[[k]])
    }
  }))
}

readme_refresh_hint <- paste(
  "README.md's example output is not what its code prints.",
  "Refresh it from the root of the repository with",
  "`sh tools/with-package.sh Rscript tools/readme.R --write`",
  "(it rewrites the \"#>\" lines of README.md and man/figures/README-example.png),",
  "check the diff, and commit both."
)

if (sys.nframe() == 0L) {
  library(sorn)
  write <- "--write" %in% commandArgs(trailingOnly = TRUE)
  lines <- readLines("README.md")
  draw <- if (write) {
    function() {
      grDevices::png(readme_picture, width = 1800, height = 900, res = 150)
      graphics::par(mfrow = c(1, 2))
    }
  } else {
    function() grDevices::pdf(NULL)
  }
  new <- render_readme(lines, draw = draw)
  if (write) {
    writeLines(new, "README.md")
    cat("README.md and", readme_picture, "rewritten\n")
  } else if (!identical(new, lines)) {
    writeLines(readme_diff(lines, new))
    cat(readme_refresh_hint, "\n")
    quit(status = 1)
  } else {
    cat("README.md: the example output is what the code prints\n")
  }
}
