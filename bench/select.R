# Model selection against huge and scikit-learn: time and recovery of the
# true graph on huge.generator data, one BLAS thread, no future plan unless
# stated.
#
# For each graph family and seed: data from huge::huge.generator(n, p,
# family); sorn_path() on the correlation scale (20 penalties down to 0.1
# of the largest) and huge() on the same grid; then sorn's EBIC (gamma 0.5,
# on the penalised and on the refitted likelihood), StARS (20 subsamples,
# threshold 0.05 = huge's 0.1), StARS with its graph refitted, 5-fold CV
# (rule "min" and "1se"), RIC; huge.select()'s EBIC, StARS (0.1, 20
# subsamples) and RIC; scikit-learn's GraphicalLassoCV (defaults, through
# python3); sorn's StARS and 5-fold CV again on a PSOCK cluster of 4
# local workers (what future::plan(multisession, workers = 4) starts),
# whose selections must be identical, and GraphicalLassoCV
# with its folds on 4 processes (n_jobs = 4). Rows (one per method and data set: seconds, edges,
# F1, TPR, FPR, relative Frobenius error of the precision matrix) go to
# bench/results/select-p<p>-<blas>-<threads>t.csv.
#
# --stock runs the stockdata workflow instead (huge's stockdata, daily
# log-returns, correlation scale, 20 penalties: path, EBIC, StARS), to
# bench/results/select-stockdata-<blas>-<threads>t.csv.
# --methods=a,b runs only those methods (the paths always run), to
# bench/results/select-<methods>-p<p>-...csv; the summary takes such rows
# in place of the same methods' rows from the full runs.
# --summary reads every select-*p*.csv in --out and writes
# bench/results/select-summary.md (medians over data sets).
#
# --ric compares the criteria on many small data sets instead: families
# hub, random, band and scale-free, p in --ric_p (50, 100, 200), n = p
# times --ric_ratio (0.5, 1, 2), seeds --seeds; per set sorn_path() (20
# penalties down to 0.1 of the largest, correlation scale) and huge() on
# the same grid, then sorn's RIC at its own penalty and snapped to the
# grid (`ric_snap = TRUE`), huge's RIC, sorn's StARS (20 subsamples) and
# EBIC on refitted likelihoods (gamma 0.5). Every set is one future on a
# plan of --workers local workers, one BLAS thread each (times are per
# set, on a loaded machine: read them as ratios). The refitted EBIC rows
# carry the selected refit's certificates (KKT violation, whether it
# stopped at max_iter) and the number of penalties the scan scored; the
# slowest such run is reported. Each set's rows go to
# bench/results/select-ric-sets/ as it ends; then
# bench/results/select-ric.csv and bench/results/select-ric.md (also from
# the sets finished so far, with --ric --summary), and the copy the
# vignette reads, inst/extdata/select-bench.csv.
#
#   OPENBLAS_NUM_THREADS=1 Rscript bench/select.R --p=200 --n=100 --seeds=1,2
#   OPENBLAS_NUM_THREADS=1 Rscript bench/select.R --stock
#   Rscript bench/select.R --summary
#   OPENBLAS_NUM_THREADS=1 Rscript bench/select.R --ric --seeds=1,2 --workers=4
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  p = 100, n = 200, seeds = 1,
  families = c("random", "hub", "band", "cluster", "scale-free"),
  n_lambda = 20, workers = 4, stock = FALSE, summary = FALSE,
  methods = "all", ric = FALSE, ric_p = c(50, 100, 200),
  ric_ratio = c(0.5, 1, 2), ric_methods = "all",
  python = "/usr/bin/python3", out = "bench/results"))
opts$methods <- unlist(strsplit(opts$methods, ","))

# ---- measurements ------------------------------------------------------------

# Edge recovery against the true graph `theta` and relative Frobenius
# error against the true precision matrix `omega` (huge.generator's omega
# has tiny non-zero entries off the graph, so the graph is read from theta).
recovery <- function(estimate, omega, theta) {
  upper <- upper.tri(omega)
  found <- estimate[upper] != 0
  real <- theta[upper] != 0
  tp <- sum(found & real)
  precision <- if (any(found)) tp / sum(found) else 0
  recall <- tp / sum(real)
  data.frame(
    edges = sum(found), f1 = if (tp == 0) 0 else 2 * precision * recall / (precision + recall),
    tpr = recall, fpr = sum(found & !real) / sum(!real),
    frobenius = norm(estimate - omega, "F") / norm(omega, "F")
  )
}

timed <- function(expr) {
  gc(verbose = FALSE)
  start <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, time = proc.time()[["elapsed"]] - start)
}

# scikit-learn's GraphicalLassoCV through python3: its precision matrix and
# its fit time (measured in python, start-up and file reading excluded).
sklearn_cv <- function(x, jobs = 1) {
  files <- tempfile(c("data", "precision", "time"), fileext = c(".csv", ".csv", ".txt"))
  on.exit(unlink(files))
  utils::write.table(x, files[1], sep = ",", row.names = FALSE, col.names = FALSE)
  status <- system2(opts$python, c("bench/graphical_lasso_cv.py", files, jobs))
  if (status != 0) stop("GraphicalLassoCV failed")
  precision <- as.matrix(utils::read.csv(files[2], header = FALSE))
  dimnames(precision) <- NULL
  timing <- scan(files[3], quiet = TRUE)
  list(value = precision, time = timing[[1]])
}

huge_edges <- function(m) sum(m[upper.tri(m)] != 0)

# ---- one data set -------------------------------------------------------------

wanted <- function(method) {
  identical(opts$methods, "all") || method %in% opts$methods
}

run_data_set <- function(family, seed, cluster) {
  set.seed(seed)
  g <- huge::huge.generator(n = opts$n, d = opts$p, graph = family,
                            verbose = FALSE)
  x <- g$data
  omega <- as.matrix(g$omega)
  theta <- as.matrix(g$theta)
  rows <- list()
  add <- function(method, time, estimate) {
    rows[[length(rows) + 1L]] <<- data.frame(
      family = family, p = opts$p, n = opts$n, seed = seed, method = method,
      time = time, recovery(estimate, omega, theta), build_columns(),
      stringsAsFactors = FALSE)
    last <- rows[[length(rows)]]
    cat(sprintf("%-10s p=%d n=%d seed=%d %-18s %7.2fs edges %5d F1 %.3f frob %.3f\n",
                family, opts$p, opts$n, seed, method, time, last$edges,
                last$f1, last$frobenius))
  }
  path <- timed(sorn::sorn_path(x, scale = "correlation",
                                n_lambda = opts$n_lambda,
                                lambda_min_ratio = 0.1, progress = FALSE))
  grid <- path$value$lambda
  add("sorn_path", path$time, path$value$fits[[length(grid)]]$precision)
  path <- path$value
  if (wanted("huge_path") || any(grepl("^huge", opts$methods))) {
    hpath <- timed(huge::huge(x, lambda = grid, method = "glasso",
                              verbose = FALSE))
    add("huge_path", hpath$time, as.matrix(hpath$value$icov[[length(grid)]]))
    hpath <- hpath$value
  }

  sel <- function(...) sorn::sorn_select(path, progress = FALSE, ...)
  if (wanted("sorn_ebic")) {
    ebic <- timed(sel(criterion = "ebic", ebic_refit = FALSE))
    add("sorn_ebic", ebic$time, ebic$value$fit$precision)
  }
  if (wanted("sorn_ebic_refit")) {
    ebic_refit <- timed(sel(criterion = "ebic", ebic_refit = TRUE,
                            refit = TRUE))
    add("sorn_ebic_refit", ebic_refit$time, ebic_refit$value$fit$precision)
  }
  if (wanted("sorn_stars") || wanted("sorn_stars_4workers")) {
    set.seed(seed)
    stars <- timed(sel(criterion = "stars", n_subsamples = 20L))
    add("sorn_stars", stars$time, stars$value$fit$precision)
  }
  if (wanted("sorn_stars_refit")) {
    stars_refit <- timed(sorn::sorn_refit(stars$value$fit))
    add("sorn_stars_refit", stars$time + stars_refit$time,
        stars_refit$value$precision)
  }
  if (!is.null(cluster) && wanted("sorn_stars_4workers")) {
    future::plan(future::cluster, workers = cluster)
    set.seed(seed)
    parallel_stars <- timed(sel(criterion = "stars", n_subsamples = 20L))
    future::plan(future::sequential)
    if (!identical(parallel_stars$value$index, stars$value$index) ||
        !identical(parallel_stars$value$instability, stars$value$instability)) {
      stop("StARS on 4 workers selected differently")
    }
    add("sorn_stars_4workers", parallel_stars$time,
        parallel_stars$value$fit$precision)
  }

  if (wanted("sorn_cv_min")) {
    set.seed(seed)
    cv <- timed(sel(criterion = "cv", n_folds = 5L))
    add("sorn_cv_min", cv$time, cv$value$fit$precision)
    # The one-standard-error rule reuses the same fold losses; its time is
    # the same computation.
    s <- cv$value
    best <- which.min(s$scores)
    index_1se <- min(which(s$scores <= s$scores[[best]] + s$cv_se[[best]]))
    add("sorn_cv_1se", cv$time, path$fits[[index_1se]]$precision)
  }

  if (!is.null(cluster) && wanted("sorn_cv_4workers")) {
    future::plan(future::cluster, workers = cluster)
    set.seed(seed)
    parallel_cv <- timed(sel(criterion = "cv", n_folds = 5L))
    future::plan(future::sequential)
    # The same selection; the fold losses agree to the last bits only when
    # the workers run the blocks on as many BLAS threads as this process.
    if (wanted("sorn_cv_min")) {
      if (!identical(parallel_cv$value$index, cv$value$index)) {
        stop("cross-validation on 4 workers selected differently")
      }
      loss <- cv$value$fold_loss
      cat(sprintf("CV on 4 workers: largest relative difference of the fold losses %.2g\n",
                  max(abs(parallel_cv$value$fold_loss - loss) / abs(loss),
                      0, na.rm = TRUE)))
    }
    add("sorn_cv_4workers", parallel_cv$time, parallel_cv$value$fit$precision)
  }

  if (wanted("sorn_ric")) {
    set.seed(seed)
    ric <- timed(sel(criterion = "ric"))
    add("sorn_ric", ric$time, ric$value$fit$precision)
  }

  if (wanted("huge_ebic")) {
    hebic <- timed(huge::huge.select(hpath, criterion = "ebic", verbose = FALSE))
    add("huge_ebic", hebic$time, as.matrix(hebic$value$opt.icov))
  }
  if (wanted("huge_stars")) {
    set.seed(seed)
    hstars <- timed(huge::huge.select(hpath, criterion = "stars",
                                      rep.num = 20, verbose = FALSE))
    add("huge_stars", hstars$time, as.matrix(hstars$value$opt.icov))
  }
  if (wanted("huge_ric")) {
    set.seed(seed)
    hric <- timed(huge::huge.select(hpath, criterion = "ric", verbose = FALSE))
    add("huge_ric", hric$time, as.matrix(hric$value$opt.icov))
  }

  if (wanted("sklearn_cv")) {
    sk <- sklearn_cv(x)
    add("sklearn_cv", sk$time, sk$value)
  }
  if (wanted("sklearn_cv_4jobs")) {
    sk <- sklearn_cv(x, jobs = 4)
    add("sklearn_cv_4jobs", sk$time, sk$value)
  }
  do.call(rbind, rows)
}

# ---- stockdata ------------------------------------------------------------------

run_stock <- function() {
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  prices <- env$stockdata$data
  x <- log(prices[-1, ] / prices[-nrow(prices), ])
  excess_kurtosis <- apply(x, 2, function(r) mean((r - mean(r))^4) / mean((r - mean(r))^2)^2 - 3)
  cat(sprintf("stockdata: %d days x %d stocks; excess kurtosis median %.1f, max %.1f\n",
              nrow(x), ncol(x), stats::median(excess_kurtosis), max(excess_kurtosis)))
  rows <- list()
  add <- function(method, time, edges, note = "") {
    rows[[length(rows) + 1L]] <<- data.frame(
      method = method, time = time, edges = edges, note = note,
      n = nrow(x), p = ncol(x), build_columns(), stringsAsFactors = FALSE)
    cat(sprintf("%-28s %8.2fs  edges %6d  %s\n", method, time, edges, note))
  }
  path <- timed(sorn::sorn_path(x, scale = "correlation", n_lambda = 20L,
                                progress = FALSE))
  grid <- path$value$lambda
  add("sorn_path", path$time, path$value$n_edges[[20]], "20 penalties")
  path <- path$value
  hpath <- timed(huge::huge(x, lambda = grid, method = "glasso", verbose = FALSE))
  add("huge_path", hpath$time, huge_edges(hpath$value$icov[[20]]), "same grid")
  hpath <- hpath$value
  sel <- function(...) sorn::sorn_select(path, progress = FALSE, ...)
  e <- timed(sel(criterion = "ebic", ebic_refit = FALSE))
  add("sorn_ebic", e$time, e$value$fit$n_edges)
  e <- timed(sel(criterion = "ebic", ebic_refit = TRUE))
  add("sorn_ebic_refit", e$time, e$value$fit$n_edges)
  e <- timed(huge::huge.select(hpath, criterion = "ebic", verbose = FALSE))
  add("huge_ebic", e$time, huge_edges(e$value$opt.icov))
  set.seed(1)
  s <- timed(sel(criterion = "stars"))
  add("sorn_stars", s$time, s$value$fit$n_edges,
      sprintf("threshold 0.05, %d of 20 penalties refitted", s$value$n_computed))
  set.seed(1)
  s <- timed(sel(criterion = "stars", stars_threshold = 0.1))
  add("sorn_stars_threshold_0.1", s$time, s$value$fit$n_edges,
      "huge's 0.1 passed on sorn's scale")
  set.seed(1)
  s <- timed(sel(criterion = "stars", stars_threshold = 0.1, stars_scale = "huge"))
  add("sorn_stars_huge_scale_0.1", s$time, s$value$fit$n_edges,
      "stars_scale = \"huge\"")
  set.seed(1)
  h <- timed(huge::huge.select(hpath, criterion = "stars", rep.num = 20,
                               verbose = FALSE))
  add("huge_stars", h$time, huge_edges(h$value$opt.icov), "threshold 0.1")
  npn_path <- timed(sorn::sorn_path(x, transform = "npn", scale = "correlation",
                                    n_lambda = 20L, progress = FALSE))
  add("sorn_path_npn", npn_path$time, npn_path$value$n_edges[[20]])
  set.seed(1)
  s <- timed(sorn::sorn_select(npn_path$value, criterion = "stars",
                               progress = FALSE))
  add("sorn_stars_npn", s$time, s$value$fit$n_edges,
      "nonparanormal, transform in each subsample")
  do.call(rbind, rows)
}

# ---- summary ----------------------------------------------------------------------

write_summary <- function() {
  read <- function(pattern) {
    files <- list.files(opts$out, pattern = pattern, full.names = TRUE)
    do.call(rbind, lapply(files, utils::read.csv))
  }
  all <- read("^select-p[0-9]+-.*\\.csv$")
  # Partial reruns replace the rows of their methods.
  partial <- read("^select-[a-z0-9_+]+-p[0-9]+-.*\\.csv$")
  if (!is.null(partial)) {
    partial <- partial[!partial$method %in% c("sorn_path", "huge_path"), ]
    replaced <- paste(all$method, all$p) %in% paste(partial$method, partial$p)
    all <- rbind(all[!replaced, ], partial[names(all)])
  }
  all$size <- sprintf("%d/%d", all$p, all$n)
  order <- c("sorn_path", "huge_path", "sorn_ebic", "sorn_ebic_refit",
             "huge_ebic", "sorn_stars", "sorn_stars_refit",
             "sorn_stars_4workers", "huge_stars", "sorn_cv_min",
             "sorn_cv_1se", "sorn_cv_4workers", "sklearn_cv",
             "sklearn_cv_4jobs", "sorn_ric", "huge_ric")
  all <- all[order(match(all$method, order), all$p), ]
  keys <- unique(all[c("size", "method")])
  out <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
    d <- all[all$size == keys$size[i] & all$method == keys$method[i], ]
    data.frame(size = keys$size[i], method = keys$method[i],
               data_sets = nrow(d), time = stats::median(d$time),
               edges = stats::median(d$edges), f1 = mean(d$f1),
               tpr = mean(d$tpr), fpr = mean(d$fpr),
               frobenius = mean(d$frobenius),
               empty = sum(d$edges == 0))
  }))
  lines <- c(
    "| p/n | method | data sets | median time (s) | median edges | F1 | TPR | FPR | rel. Frobenius | empty graphs |",
    "|---|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %d | %.2f | %g | %.3f | %.3f | %.4f | %.3f | %d |",
            out$size, out$method, out$data_sets, out$time, out$edges, out$f1,
            out$tpr, out$fpr, out$frobenius, out$empty))
  # The README's table: one row per method, time / F1 / Frobenius by size.
  sizes <- unique(out$size)
  methods <- unique(out$method)
  cell <- function(m, z) {
    r <- out[out$method == m & out$size == z, ]
    if (nrow(r) == 0) return("")
    sprintf("%s s / %.2f / %.2f", format(signif(r$time, 2)), r$f1, r$frobenius)
  }
  compact <- c(
    paste0("| method | ", paste(sprintf("p/n = %s", sizes), collapse = " | "), " |"),
    paste0("|---|", strrep("---|", length(sizes))),
    vapply(methods, function(m) {
      paste0("| ", m, " | ", paste(vapply(sizes, cell, "", m = m), collapse = " | "), " |")
    }, ""))
  lines <- c(lines, "", "Median time / mean F1 / mean relative Frobenius error:", "",
             compact)
  file <- file.path(opts$out, "select-summary.md")
  writeLines(lines, file)
  cat(lines, sep = "\n")
  cat("\nwritten", file, "\n")
}

# ---- criteria on many sets (--ric) -------------------------------------------------

ric_families <- c("hub", "random", "band", "scale-free")

# The rows of one data set: one per method, with F1 against the true graph.
ric_data_set <- function(family, p, n, seed) {
  sorn:::set_blas_threads(1L)
  set.seed(seed)
  g <- huge::huge.generator(n = n, d = p, graph = family, verbose = FALSE)
  x <- g$data
  omega <- as.matrix(g$omega)
  theta <- as.matrix(g$theta)
  rows <- list()
  add <- function(method, time, estimate, lambda, extra = list()) {
    rows[[length(rows) + 1L]] <<- data.frame(
      family = family, p = p, n = n, seed = seed, method = method,
      time = time, lambda = lambda, recovery(estimate, omega, theta),
      kkt_violation = if (is.null(extra$kkt)) NA_real_ else extra$kkt,
      hit_max_iter = if (is.null(extra$hit)) NA else extra$hit,
      refits = if (is.null(extra$refits)) NA_integer_ else extra$refits,
      stringsAsFactors = FALSE)
  }
  want <- function(method) {
    identical(opts$ric_methods, "all") || method %in% opts$ric_methods
  }
  path <- timed(sorn::sorn_path(x, scale = "correlation", n_lambda = 20L,
                                lambda_min_ratio = 0.1, progress = FALSE))
  grid <- path$value$lambda
  path <- path$value
  sel <- function(...) sorn::sorn_select(path, progress = FALSE, ...)
  set.seed(seed)
  ric <- timed(sel(criterion = "ric"))
  add("sorn_ric", ric$time, ric$value$fit$precision, ric$value$lambda)
  set.seed(seed)
  snapped <- timed(sel(criterion = "ric", ric_snap = TRUE))
  add("sorn_ric_snapped", snapped$time, snapped$value$fit$precision,
      snapped$value$lambda)
  hpath <- huge::huge(x, lambda = grid, method = "glasso", verbose = FALSE)
  set.seed(seed)
  hric <- timed(huge::huge.select(hpath, criterion = "ric", verbose = FALSE))
  add("huge_ric", hric$time, as.matrix(hric$value$opt.icov),
      hric$value$opt.lambda)
  if (want("sorn_stars")) {
    set.seed(seed)
    stars <- timed(sel(criterion = "stars", n_subsamples = 20L))
    add("sorn_stars", stars$time, stars$value$fit$precision,
        stars$value$lambda)
  }
  if (want("sorn_ebic_refit")) {
    ebic <- timed(withCallingHandlers(
      sel(criterion = "ebic", ebic_refit = TRUE, refit = TRUE),
      warning = function(w) invokeRestart("muffleWarning")
    ))
    fit <- ebic$value$fit
    add("sorn_ebic_refit", ebic$time, fit$precision, ebic$value$lambda,
        list(kkt = fit$kkt_violation, hit = isTRUE(fit$hit_max_iter),
             refits = sum(is.finite(ebic$value$scores))))
  }
  out <- do.call(rbind, rows)
  out$load <- load_average()
  out
}

load_average <- function() {
  line <- tryCatch(readLines("/proc/loadavg", warn = FALSE),
                   error = function(e) NA_character_)
  as.numeric(strsplit(line, " ")[[1]][1])
}

# Each set is one future, whose rows the worker writes to its own file in
# <out>/select-ric-sets/ as it ends, so that a run cut short keeps the sets
# it finished (--ric --summary reads them too). Sets run seed by seed, the
# largest first within a seed.
run_ric_sets <- function() {
  sets <- expand.grid(ratio = opts$ric_ratio, p = opts$ric_p,
                      family = ric_families, seed = opts$seeds,
                      stringsAsFactors = FALSE)
  sets$n <- as.integer(round(sets$p * sets$ratio))
  parts <- file.path(opts$out, "select-ric-sets")
  dir.create(parts, showWarnings = FALSE, recursive = TRUE)
  future::plan(future::multisession, workers = opts$workers,
               rscript_envs = c(OPENBLAS_NUM_THREADS = "1"))
  on.exit(future::plan(future::sequential))
  order <- order(sets$seed, -sets$p * sets$n)
  future.apply::future_lapply(order, function(k) {
    rows <- ric_data_set(sets$family[[k]], sets$p[[k]], sets$n[[k]],
                         sets$seed[[k]])
    utils::write.csv(rows, file.path(parts, sprintf(
      "%s-p%d-n%d-seed%d.csv", sets$family[[k]], sets$p[[k]], sets$n[[k]],
      sets$seed[[k]])), row.names = FALSE)
    NULL
  }, future.seed = NULL, future.packages = "sorn", future.chunk.size = 1L,
  future.globals = c("ric_data_set", "sets", "opts", "recovery", "timed",
                     "load_average", "parts"))
  write_ric_results()
}

# The rows of every finished set, to select-ric.csv and its summary.
# Without the per-set files (removed once a run is complete), the rows
# kept in select-ric.csv.
write_ric_results <- function() {
  files <- list.files(file.path(opts$out, "select-ric-sets"),
                      pattern = "\\.csv$", full.names = TRUE)
  if (length(files) == 0L) {
    write_ric_summary(utils::read.csv(file.path(opts$out, "select-ric.csv")))
    return(invisible())
  }
  results <- do.call(rbind, lapply(files, utils::read.csv))
  results$ratio <- results$n / results$p
  results <- cbind(results, build_columns())
  utils::write.csv(results, file.path(opts$out, "select-ric.csv"),
                   row.names = FALSE)
  # The copy vignette("choosing-the-penalty") reads.
  dir.create("inst/extdata", showWarnings = FALSE, recursive = TRUE)
  utils::write.csv(
    results[, c("family", "p", "n", "seed", "method", "edges", "f1", "time")],
    "inst/extdata/select-bench.csv", row.names = FALSE
  )
  write_ric_summary(results)
}

write_ric_summary <- function(results) {
  wide <- stats::reshape(
    results[, c("family", "p", "n", "seed", "method", "f1")],
    idvar = c("family", "p", "n", "seed"), timevar = "method",
    direction = "wide"
  )
  f1 <- function(method) wide[[paste0("f1.", method)]]
  sets <- nrow(wide)
  methods <- unique(results$method)
  by_method <- vapply(methods, function(m) mean(f1(m)), numeric(1))
  ratio <- results$n / results$p
  by_ratio <- tapply(results$f1, list(ratio, results$method), mean)
  compare <- function(a, b) {
    d <- f1(a) - f1(b)
    sprintf("%s against %s: mean F1 %.3f against %.3f (difference %+.3f); ahead on %d of %d sets, behind on %d",
            a, b, mean(f1(a)), mean(f1(b)), mean(d), sum(d > 0), sets,
            sum(d < 0))
  }
  lines <- c(
    sprintf("# Criteria on %d data sets (huge.generator: %s; p %s; n/p %s; seeds %s)",
            sets, paste(ric_families, collapse = ", "),
            paste(opts$ric_p, collapse = ", "),
            paste(opts$ric_ratio, collapse = ", "),
            paste(opts$seeds, collapse = ", ")),
    "",
    sprintf("Machine: %s; sorn %s; %s; 1-minute load %s to %s.",
            sorn:::blas_description(),
            as.character(utils::packageVersion("sorn")), format(Sys.Date()),
            format(min(results$load)), format(max(results$load))),
    "",
    "| method | mean F1 | median time (s) |", "|---|---|---|",
    sprintf("| %s | %.3f | %.2f |", methods, by_method,
            vapply(methods, function(m) stats::median(results$time[results$method == m]), 0)),
    "",
    "Mean F1 by n/p:", "",
    paste0("| n/p | ", paste(colnames(by_ratio), collapse = " | "), " |"),
    paste0("|---|", strrep("---|", ncol(by_ratio))),
    sprintf("| %s | %s |", rownames(by_ratio),
            apply(by_ratio, 1, function(r) paste(sprintf("%.3f", r), collapse = " | "))),
    "",
    paste0("* ", compare("sorn_ric", "huge_ric")),
    paste0("* ", compare("sorn_ric_snapped", "huge_ric")),
    paste0("* ", compare("sorn_ric", "sorn_ric_snapped"))
  )
  if (all(c("sorn_stars", "sorn_ebic_refit") %in% methods)) {
    lines <- c(lines, paste0("* ", compare("sorn_ebic_refit", "sorn_stars")))
    ebic <- results[results$method == "sorn_ebic_refit", ]
    slowest <- ebic[which.max(ebic$time), ]
    lines <- c(lines, sprintf(
      "* Slowest refitted EBIC: %s p=%d n=%d seed %d, %.1f s (load %s), %s refits scored; the selected refit's KKT violation %.2g%s.",
      slowest$family, slowest$p, slowest$n, slowest$seed, slowest$time,
      format(slowest$load), format(slowest$refits), slowest$kkt_violation,
      if (isTRUE(slowest$hit_max_iter)) ", stopped at max_iter" else ""))
  }
  file <- file.path(opts$out, "select-ric.md")
  writeLines(lines, file)
  cat(lines, sep = "\n")
}

# ---- main ---------------------------------------------------------------------------

if (opts$ric && opts$summary) {
  write_ric_results()
} else if (opts$ric) {
  run_ric_sets()
} else if (opts$summary) {
  write_summary()
} else if (opts$stock) {
  write_results(list(run_stock()), "select-stockdata", opts$out)
} else {
  cluster <- NULL
  if (opts$workers > 1) {
    # Workers start with one BLAS thread each, as this process has.
    cluster <- parallelly::makeClusterPSOCK(
      opts$workers, rscript_envs = c(OPENBLAS_NUM_THREADS = "1"),
      verbose = FALSE)
    parallel::clusterEvalQ(cluster, library(sorn))
  }
  rows <- list()
  for (seed in opts$seeds) {
    for (family in opts$families) {
      rows[[length(rows) + 1L]] <- run_data_set(family, seed, cluster)
    }
  }
  kind <- if (identical(opts$methods, "all")) {
    sprintf("select-p%d", opts$p)
  } else {
    sprintf("select-%s-p%d", paste(opts$methods, collapse = "+"), opts$p)
  }
  write_results(rows, kind, opts$out)
  if (!is.null(cluster)) parallel::stopCluster(cluster)
}
