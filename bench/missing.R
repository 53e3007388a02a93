# Graphs from data with missing values: sorn's EM and pairwise fits
# against complete-case analysis and imputation followed by a fit, on
# huge.generator data with entries removed.
#
# For each graph family (hub, random, band), p, n, share of missing
# entries and mechanism: data from huge::huge.generator(n, p, family);
# entries removed completely at random ("mcar") or at random given
# another column ("mar": every third column is fully observed and drives
# the missingness of the two after it, a row missing more often where its
# driver is large, logistic in the driver with slope 1.5, calibrated to
# the share asked overall). Each method builds a path of 20 penalties on
# the correlation scale and selects one by EBIC (gamma 0.5, refitted
# graphs; for EM the refits are EM refits on the graph):
#   em        sorn_path(x, missing = "em")
#   pairwise  sorn_path(x, missing = "pairwise")
#   complete  sorn_path() of the rows without a missing entry (fails when
#             fewer than 3 such rows remain: F1 0, no error)
#   mean      sorn_path() of the data with each missing entry set to its
#             column's observed mean
#   mice      sorn_path() of one imputation by mice (method "norm", 5
#             iterations), only where mice is installed and p <= --mice_p
# Rows: seconds (path and both selections), edges and F1 of the graph
# selected by BIC against the true one (`f1`), F1 of EBIC's (`f1_ebic`),
# the best F1 along the path (`f1_best`, what selection could reach),
# relative Frobenius error of BIC's penalised precision matrix against
# huge.generator's omega, and the 1-minute load average, to
# bench/results/missing-p<p>.csv.
#
# --n_lambda and --em_max_iter (EM's iterations per penalty, also in its
# refits) trade accuracy for time; the recorded run used 10 and 30.
#
#   OPENBLAS_NUM_THREADS=1 Rscript bench/missing.R --p=50 --families=hub --tag=hub \
#     --n_lambda=10 --em_max_iter=30
#   OPENBLAS_NUM_THREADS=1 Rscript bench/missing.R --p=200 --n=100,400 --families=hub \
#     --tag=hub --n_lambda=10 --em_max_iter=30
#   Rscript bench/missing.R --summary
source("bench/lib.R")
suppressPackageStartupMessages(library(sorn))

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  p = 50, n = "", reps = 1, families = c("hub", "random", "band"),
  rates = c(0.05, 0.2, 0.4), mechanisms = c("mcar", "mar"),
  methods = c("em", "pairwise", "complete", "mean", "mice"),
  n_lambda = 20, em_max_iter = 100, mice_p = 50, tag = "", summary = FALSE,
  out = "bench/results"))

load_average <- function() {
  line <- tryCatch(readLines("/proc/loadavg", warn = FALSE),
                   error = function(e) NA_character_)
  as.numeric(strsplit(line, " ")[[1]][[1]])
}

as_list <- function(value) {
  if (is.character(value) && length(value) == 1L) {
    value <- unlist(strsplit(value, ","))
  }
  value
}

# Removes about `rate` of the entries of x.
remove_entries <- function(x, rate, mechanism) {
  n <- nrow(x)
  p <- ncol(x)
  if (mechanism == "mcar") {
    x[matrix(stats::runif(n * p) < rate, n, p)] <- NA
    return(x)
  }
  drivers <- seq(1, p, by = 3)
  driven <- setdiff(seq_len(p), drivers)
  share <- min(0.95, rate * p / length(driven))
  for (j in driven) {
    d <- max(drivers[drivers < j])
    z <- as.numeric(scale(x[, d]))
    shift <- stats::uniroot(function(a) mean(stats::plogis(a + 1.5 * z)) - share,
                            c(-20, 20))$root
    x[stats::runif(n) < stats::plogis(shift + 1.5 * z), j] <- NA
  }
  x
}

edge_f1 <- function(estimate, truth) {
  estimate <- as.matrix(estimate != 0)
  truth <- as.matrix(truth != 0)
  upper <- upper.tri(truth)
  tp <- sum(estimate[upper] & truth[upper])
  fp <- sum(estimate[upper] & !truth[upper])
  fn <- sum(!estimate[upper] & truth[upper])
  if (tp == 0) return(0)
  2 * tp / (2 * tp + fp + fn)
}

# Path and selection of one method: the penalised fits selected by BIC
# (EBIC with gamma 0) and by EBIC with gamma 0.5, and the path.
select_graph <- function(x, method) {
  path <- suppressWarnings(switch(method,
    em = sorn_path(x, missing = "em", n_lambda = opts$n_lambda,
                   em_max_iter = opts$em_max_iter, progress = FALSE),
    pairwise = sorn_path(x, missing = "pairwise", n_lambda = opts$n_lambda,
                         progress = FALSE),
    sorn_path(x, n_lambda = opts$n_lambda, progress = FALSE)
  ))
  chosen <- vapply(c(0, 0.5), function(gamma) {
    suppressWarnings(sorn_select(path, "ebic", gamma = gamma,
                                 progress = FALSE))$index
  }, integer(1))
  list(bic = path$fits[[chosen[[1]]]], ebic = path$fits[[chosen[[2]]]],
       path = path)
}

impute <- function(x, method) {
  if (method == "complete") {
    kept <- x[stats::complete.cases(x), , drop = FALSE]
    if (nrow(kept) < 3L) return(NULL)
    return(kept)
  }
  if (method == "mean") {
    for (j in seq_len(ncol(x))) {
      x[is.na(x[, j]), j] <- mean(x[, j], na.rm = TRUE)
    }
    return(x)
  }
  if (method == "mice") {
    imputed <- mice::mice(as.data.frame(x), m = 1, maxit = 5,
                          method = "norm", printFlag = FALSE, seed = 1)
    return(as.matrix(mice::complete(imputed, 1)))
  }
  x
}

run_method <- function(x, method, truth, omega) {
  started <- proc.time()[["elapsed"]]
  # An imputation that fails (mice's regressions can be singular) counts
  # as no fit.
  data <- tryCatch(impute(x, method), error = function(e) {
    message(method, ": ", conditionMessage(e))
    NULL
  })
  fit <- if (is.null(data)) NULL else tryCatch(
    select_graph(data, method),
    sorn_error = function(e) {
      message(method, ": ", conditionMessage(e))
      NULL
    }
  )
  seconds <- proc.time()[["elapsed"]] - started
  if (is.null(fit)) {
    return(data.frame(seconds = seconds, edges = NA_integer_, f1 = 0,
                      f1_ebic = 0, f1_best = 0, frobenius = NA_real_,
                      fitted = FALSE))
  }
  X <- as.matrix(fit$bic$precision)
  bounded <- !fit$path$unbounded
  data.frame(
    seconds = seconds, edges = fit$bic$n_edges, f1 = edge_f1(X, truth),
    f1_ebic = edge_f1(fit$ebic$precision, truth),
    f1_best = max(vapply(fit$path$fits[bounded], function(f) {
      edge_f1(f$precision, truth)
    }, numeric(1))),
    frobenius = sqrt(sum((X - omega)^2)) / sqrt(sum(omega^2)), fitted = TRUE
  )
}

summarise <- function() {
  files <- list.files(opts$out, pattern = "^missing-p[0-9].*\\.csv$",
                      full.names = TRUE)
  rows <- do.call(rbind, lapply(files, utils::read.csv))
  keys <- c("family", "p", "n", "rate", "mechanism", "rep", "method")
  rows <- rows[!duplicated(rows[keys]), ]
  # Per setting and method: the mean over families (and replicates) of F1
  # and of the Frobenius error, the median of the seconds.
  setting <- c("p", "n", "rate", "mechanism")
  mean_of <- function(column) {
    stats::aggregate(rows[column], rows[c(setting, "method")], mean)
  }
  cells <- Reduce(function(a, b) merge(a, b), list(
    mean_of("f1"), mean_of("f1_ebic"), mean_of("f1_best"),
    mean_of("frobenius"),
    stats::aggregate(rows["seconds"], rows[c(setting, "method")],
                     stats::median)
  ))
  utils::write.csv(cells, file.path(opts$out, "missing-summary.csv"),
                   row.names = FALSE)
  # The check: EM's F1 above complete-case and mean imputation in every
  # family and setting with 20 % or more missing.
  per_set <- stats::aggregate(rows["f1"], rows[c("family", setting, "method")],
                              mean)
  wide <- stats::reshape(per_set, idvar = c("family", setting),
                         timevar = "method", direction = "wide")
  heavy <- wide[wide$rate >= 0.2, ]
  beats <- heavy$f1.em > heavy$f1.complete & heavy$f1.em > heavy$f1.mean
  lines <- sprintf(
    "EM's F1 (BIC) above complete-case and mean imputation in %d of %d family settings with 20 %% or more missing; above mean imputation alone in %d.",
    sum(beats), nrow(heavy), sum(heavy$f1.em > heavy$f1.mean))
  if (any(!beats)) {
    lost <- heavy[!beats, ]
    lines <- c(lines, "", "Where it is not:", "",
               sprintf("- %s, p = %d, n = %d, %d %% %s: EM %.3f, mean %.3f, complete %.3f",
                       lost$family, lost$p, lost$n, round(100 * lost$rate),
                       lost$mechanism, lost$f1.em, lost$f1.mean,
                       lost$f1.complete))
  }
  # The table: one row per setting, F1 by method, then EM's and mean
  # imputation's Frobenius error and seconds.
  methods <- intersect(c("em", "pairwise", "complete", "mean", "mice"),
                       unique(rows$method))
  grid <- unique(cells[setting])
  grid <- grid[order(grid$p, grid$n, grid$rate, grid$mechanism), ]
  cell <- function(g, method, column, digits = 2) {
    hit <- cells[cells$p == g$p & cells$n == g$n & cells$rate == g$rate &
                   cells$mechanism == g$mechanism & cells$method == method,
                 column]
    if (length(hit) == 0L || is.na(hit)) "" else formatC(hit, format = "f",
                                                          digits = digits)
  }
  header <- c("p", "n", "missing", "mechanism",
              paste("F1", methods), "Frob. em", "Frob. mean",
              "s em", "s pairwise", "s mean")
  table <- vapply(seq_len(nrow(grid)), function(i) {
    g <- grid[i, ]
    paste0("| ", paste(c(
      g$p, g$n, sprintf("%d %%", round(100 * g$rate)), g$mechanism,
      vapply(methods, function(m) cell(g, m, "f1"), character(1)),
      cell(g, "em", "frobenius"), cell(g, "mean", "frobenius"),
      cell(g, "em", "seconds", 0), cell(g, "pairwise", "seconds", 0),
      cell(g, "mean", "seconds", 0)
    ), collapse = " | "), " |")
  }, character(1))
  md <- c(lines, "",
          paste0("| ", paste(header, collapse = " | "), " |"),
          paste0("|", strrep("---|", length(header))), table)
  writeLines(md, file.path(opts$out, "missing-summary.md"))
  writeLines(md)
  invisible(cells)
}

if (isTRUE(opts$summary)) {
  summarise()
  quit(save = "no")
}

p <- as.integer(opts$p)
ns <- if (identical(opts$n, "")) c(p / 2, p, 2 * p) else as.integer(as_list(opts$n))
families <- as_list(opts$families)
rates <- as.numeric(as_list(opts$rates))
mechanisms <- as_list(opts$mechanisms)
methods <- as_list(opts$methods)
if (!requireNamespace("mice", quietly = TRUE) || p > opts$mice_p) {
  methods <- setdiff(methods, "mice")
}
out_file <- file.path(opts$out, sprintf("missing-p%d%s.csv", p,
                                         if (nzchar(opts$tag)) paste0("-", opts$tag) else ""))
rows <- list()
for (family in families) for (n in ns) for (rep in seq_len(opts$reps)) {
  set.seed(1000 * rep + n)
  generated <- huge::huge.generator(n = n, d = p, graph = family,
                                    verbose = FALSE)
  truth <- generated$theta
  omega <- as.matrix(generated$omega)
  for (rate in rates) for (mechanism in mechanisms) {
    set.seed(7 * rep + round(100 * rate) + nchar(mechanism))
    x <- remove_entries(generated$data, rate, mechanism)
    for (method in methods) {
      set.seed(rep)
      result <- run_method(x, method, truth, omega)
      row <- cbind(
        data.frame(family = family, p = p, n = n, rate = rate,
                   mechanism = mechanism, rep = rep, method = method,
                   missing = mean(is.na(x)),
                   complete_rows = sum(stats::complete.cases(x))),
        result, data.frame(load1 = load_average())
      )
      rows[[length(rows) + 1L]] <- row
      cat(sprintf("%-6s p=%d n=%d %.2f %-4s rep %d %-8s F1 %.3f (ebic %.3f, best %.3f) frob %.3f %.1fs load %.1f\n",
                  family, p, n, rate, mechanism, rep, method, row$f1,
                  row$f1_ebic, row$f1_best, row$frobenius, row$seconds,
                  row$load1))
      utils::write.csv(do.call(rbind, rows), out_file, row.names = FALSE)
    }
  }
}
