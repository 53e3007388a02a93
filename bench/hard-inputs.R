# Hard inputs: each case of a table of hostile but realistic calls, run
# against the installed package, with its outcome (the classes of the
# conditions it signalled, or its value) and its elapsed time.
#
#   sh tools/with-package.sh Rscript bench/hard-inputs.R [--only=1a,4] [--skip=1b] [--runs=3]
#
# With --runs, each case runs that many times and its time is the median.
# Case 1b is slow (minutes) where near-duplicate columns stall the solver.
source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))

opts <- parse_options(commandArgs(trailingOnly = TRUE),
                      list(only = "", skip = "", runs = 1))
opts$runs <- as.integer(opts$runs)
split_ids <- function(text) strsplit(text, ",")[[1]]

# Runs `code`, collecting warnings and the error; returns the value (or
# NULL), the condition classes in order and the elapsed seconds.
attempt <- function(code) {
  conditions <- character(0)
  messages <- character(0)
  note <- function(cnd) {
    conditions <<- c(conditions, class(cnd)[[1]])
    messages <<- c(messages, conditionMessage(cnd))
  }
  start <- proc.time()[["elapsed"]]
  value <- withCallingHandlers(
    tryCatch(code, error = function(e) {
      note(e)
      NULL
    }, interrupt = function(e) {
      note(e)
      NULL
    }),
    warning = function(w) {
      note(w)
      invokeRestart("muffleWarning")
    }
  )
  list(value = value, conditions = conditions, messages = messages,
       seconds = proc.time()[["elapsed"]] - start)
}

fit_figures <- function(fit) {
  if (is.null(fit)) return("no fit")
  sprintf("objective %.6g, relative gap %.2g, hit_max_iter %s",
          fit$objective, fit$duality_gap, fit$hit_max_iter)
}

duplicate_small <- function() {
  set.seed(1)
  z <- matrix(rnorm(60), 30)
  cbind(z, z[, 1])
}
duplicate_large <- function() {
  set.seed(100)
  z <- matrix(rnorm(210 * 99), 210)
  cbind(z, z[, 1] + 1e-3 * rnorm(210))
}
small_data <- function(n = 40, p = 5, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n)
  x[, 2] <- x[, 2] + x[, 1]
  colnames(x) <- letters[seq_len(p)]
  x
}

# Cross-validation on nonparanormal data with folds of a few rows.
npn_cv_case <- function(what, rows_per_fold) {
  list(
    what = what,
    run = function() {
      x <- small_data()
      set.seed(2)
      path <- sorn_path(x, transform = "npn", n_lambda = 5, progress = FALSE)
      sorn_select(path, "cv", n_folds = nrow(x) / rows_per_fold,
                  progress = FALSE)
    },
    show = function(sel) {
      sprintf("scores %s; index %d",
              paste(signif(sel$scores, 3), collapse = " "), sel$index)
    }
  )
}

cases <- list(
  "1a" = list(
    what = "duplicated column, lambda = 1e-3, covariance",
    # The reproducer as reported, on the scale that was then the default.
    run = function() {
      sorn(duplicate_small(), lambda = 1e-3, scale = "covariance")
    },
    show = fit_figures
  ),
  "1b" = list(
    what = "near-duplicate column, p = 100, correlation, lambda = 1e-3",
    run = function() {
      sorn(duplicate_large(), lambda = 1e-3, scale = "correlation")
    },
    show = fit_figures
  ),
  "1c" = list(
    what = "1b without its near-duplicate column (reference time)",
    run = function() {
      sorn(duplicate_large()[, -100], lambda = 1e-3, scale = "correlation")
    },
    show = fit_figures
  ),
  "1d" = list(
    what = "near-duplicate column, p = 151, n = 300, lambda = 5e-3",
    run = function() {
      set.seed(1)
      z <- matrix(rnorm(300 * 150), 300)
      x <- cbind(z, z[, 1] + 1e-3 * rnorm(300))
      sorn(x, lambda = 5e-3, scale = "correlation")
    },
    show = fit_figures
  ),
  "1e" = list(
    what = "1d without its near-duplicate column (reference time)",
    run = function() {
      set.seed(1)
      z <- matrix(rnorm(300 * 150), 300)
      sorn(z, lambda = 5e-3, scale = "correlation")
    },
    show = fit_figures
  ),
  "2a" = npn_cv_case("CV on npn data, one-row folds", rows_per_fold = 1),
  "2b" = npn_cv_case("CV on npn data, two-row folds", rows_per_fold = 2),
  "3a" = list(
    what = "refit of a graph with cliques as large as n",
    run = function() {
      set.seed(508)
      x <- matrix(rnorm(5 * 8), 5)
      fit <- sorn(x, lambda = 0.05)
      refit <- sorn_refit(fit)
      list(max = max(abs(refit$precision)), loglik = logLik(refit))
    },
    show = function(v) {
      sprintf("max |X| %.3g, logLik %.4g", v$max, as.numeric(v$loglik))
    }
  ),
  "3b" = list(
    what = "refitted EBIC where the denser graph has no estimate",
    run = function() {
      set.seed(9)
      wide <- matrix(rnorm(4 * 6), 4)
      set.seed(10)
      path <- sorn_path(wide, lambda = c(2, 0.01), progress = FALSE)
      sel <- sorn_select(path, "ebic")
      list(sel = sel, printed = capture.output(print(sel)))
    },
    show = function(v) {
      sprintf("scores %s; index %d (%d edges); print: %s",
              paste(signif(v$sel$scores, 3), collapse = " "), v$sel$index,
              as.integer(v$sel$fit$n_edges),
              paste(grep("Note|Not scored", v$printed, value = TRUE),
                    collapse = " / "))
    }
  ),
  "4" = list(
    what = "RNG kind Knuth-TAOCP without .Random.seed, then plot(fit)",
    run = function() {
      fit <- sorn(small_data(), lambda = 0.2)
      old <- RNGkind()
      RNGkind("Knuth-TAOCP")
      rm(".Random.seed", envir = globalenv())
      pdf(NULL)
      plot(fit)
      dev.off()
      after <- RNGkind()
      present <- exists(".Random.seed", envir = globalenv())
      RNGkind(old[[1]], old[[2]], old[[3]])
      list(kind = after[[1]], seed_present = present)
    },
    show = function(v) {
      sprintf("RNGkind %s, .Random.seed present %s", v$kind, v$seed_present)
    }
  ),
  "5" = list(
    what = "setTimeLimit(elapsed = 0.4) during a fit",
    run = function() {
      # In a child process: the interrupt ends a script.
      script <- tempfile(fileext = ".R")
      writeLines(c(
        "suppressPackageStartupMessages(library(sorn))",
        "set.seed(5); x300 <- matrix(rnorm(300 * 300), 300)",
        "r <- tryCatch({setTimeLimit(elapsed = .4, transient = TRUE);",
        "  sorn(x300, lambda = .01)}, error = function(e) class(e))",
        "cat('CAUGHT', r, '\\n')"
      ), script)
      out <- suppressWarnings(system2(
        file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
        stderr = TRUE
      ))
      # Every line that mentions the limit or the end of the script: the
      # caught limit should leave only the CAUGHT line.
      paste(grep("CAUGHT|halted|time limit", out, value = TRUE),
            collapse = " | ")
    },
    show = identity
  ),
  "6a" = list(
    what = "path$fits reversed, then EBIC",
    run = function() {
      set.seed(6)
      path <- sorn_path(small_data(), n_lambda = 5, progress = FALSE)
      path$fits <- rev(path$fits)
      sel <- sorn_select(path, "ebic", ebic_refit = FALSE, gamma = 0)
      c(reported = sel$lambda, fit = sel$fit$lambda$value)
    },
    show = function(v) sprintf("reported %.4g, fit at %.4g", v[[1]], v[[2]])
  ),
  "6b" = list(
    what = "path$fits truncated, then EBIC",
    run = function() {
      set.seed(6)
      path <- sorn_path(small_data(), n_lambda = 5, progress = FALSE)
      path$fits <- path$fits[1:3]
      sorn_select(path, "ebic", ebic_refit = FALSE)$lambda
    },
    show = function(v) format(v)
  ),
  "7a" = list(
    what = "sorn_score with the columns of newdata reversed",
    run = function() {
      x <- small_data(n = 80)
      fit <- sorn(x[1:60, ], lambda = 0.1)
      c(sorn_score(fit, x[61:80, ]), sorn_score(fit, x[61:80, 5:1]))
    },
    show = function(v) sprintf("in order %.4g, reversed %.4g", v[[1]], v[[2]])
  ),
  "7b" = list(
    what = "sorn_score with one row of newdata",
    run = function() {
      x <- small_data(n = 80)
      fit <- sorn(x[1:60, ], lambda = 0.1)
      sorn_score(fit, x[61, , drop = FALSE])
    },
    show = function(v) format(v)
  ),
  "8a" = list(
    what = "plot() of a sparse = TRUE fit (graph and heatmap)",
    run = function() {
      fit <- sorn(small_data(), lambda = 0.2, sparse = TRUE)
      pdf(NULL)
      on.exit(dev.off())
      plot(fit)
      plot(fit, engine = "base")
      plot(fit, type = "heatmap")
      "drawn"
    },
    show = identity
  ),
  "8b" = list(
    what = "sorn_refit() of a sparse = TRUE fit",
    run = function() {
      fit <- sorn(small_data(), lambda = 0.2, sparse = TRUE)
      class(sorn_refit(fit)$precision)[[1]]
    },
    show = identity
  ),
  "9a" = list(
    what = "named lambda vector in another order than the variables",
    run = function() {
      x <- small_data()
      lambda <- c(a = 0.05, b = 0.05, c = 0.5, d = 0.5, e = 0.5)
      c(sorn(x, lambda = rev(lambda))$n_edges, sorn(x, lambda = lambda)$n_edges)
    },
    show = function(v) {
      sprintf("%d edges (%d with the names in order)", v[[1]], v[[2]])
    }
  ),
  "9b" = list(
    what = "x as a Matrix object",
    run = function() {
      sorn(Matrix::Matrix(small_data()), lambda = 0.2)$n_edges
    },
    show = function(v) sprintf("%d edges", v)
  ),
  "9c" = list(
    what = "an infinite penalty entry",
    run = function() {
      L <- matrix(0.1, 5, 5)
      L[1, 2] <- L[2, 1] <- Inf
      sorn(small_data(), lambda = L)$n_edges
    },
    show = function(v) sprintf("%d edges", v)
  ),
  "9d" = list(
    what = "duplicated column names",
    run = function() {
      x <- small_data()
      colnames(x) <- c("a", "a", "b", "c", "d")
      top <- summary(sorn(x, lambda = 0.2))$top_edges
      paste(top$from, top$to, sep = " - ")
    },
    show = function(v) paste(v, collapse = ", ")
  ),
  "9e" = list(
    what = "stars_threshold = 0.5000001",
    run = function() {
      set.seed(9)
      path <- sorn_path(small_data(), n_lambda = 3, progress = FALSE)
      sorn_select(path, "stars", stars_threshold = 0.5000001)
    },
    show = function(v) "selected"
  ),
  "9f" = list(
    what = "plot(sel, \"criterion\") with every score Inf",
    run = function() {
      set.seed(9)
      path <- sorn_path(small_data(), n_lambda = 3, progress = FALSE)
      sel <- sorn_select(path, "ebic", ebic_refit = FALSE)
      sel$scores[] <- Inf
      pdf(NULL)
      on.exit(dev.off())
      plot(sel, type = "criterion")
      "drawn"
    },
    show = identity
  )
)

chosen <- names(cases)
if (nzchar(opts$only)) chosen <- intersect(chosen, split_ids(opts$only))
chosen <- setdiff(chosen, split_ids(opts$skip))

rows <- lapply(chosen, function(id) {
  case <- cases[[id]]
  # The outcome of the first run; the time is the median over the runs.
  runs <- lapply(seq_len(opts$runs), function(k) attempt(case$run()))
  outcome <- runs[[1]]
  seconds <- vapply(runs, `[[`, 0, "seconds")
  outcome$seconds <- stats::median(seconds)
  shown <- if (is.null(outcome$value)) "" else case$show(outcome$value)
  signalled <- if (length(outcome$conditions) == 0L) {
    "none"
  } else {
    paste(sprintf("%s: %s", outcome$conditions,
                  substr(gsub("\\s+", " ", outcome$messages), 1, 160)),
          collapse = " || ")
  }
  timing <- if (length(seconds) > 1L) {
    sprintf("median %.2f s of %s", outcome$seconds,
            paste(sprintf("%.2f", seconds), collapse = ", "))
  } else {
    sprintf("%.2f s", outcome$seconds)
  }
  cat(sprintf("[%s] %s (%s)\n  value: %s\n  conditions: %s\n", id,
              case$what, timing, shown, signalled))
  data.frame(case = id, seconds = round(outcome$seconds, 3), value = shown,
             conditions = signalled)
})
invisible(do.call(rbind, rows))
