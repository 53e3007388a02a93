# Memory: early refusal with the need and what is available, the sparse
# result, and the peak resident size of a large blocked fit.

test_that("a fit that cannot fit is refused before the routine, with the need and what is available", {
  p <- 300
  S <- diag(p)
  S[cbind(1:(p - 1), 2:p)] <- 0.4
  S[cbind(2:p, 1:(p - 1))] <- 0.4
  calls <- count_routine_calls()

  # The estimate and its inverse fit in 5 MB, the chain block does not.
  err <- with_memory_limit(5e6, tryCatch(sorn(S = S, lambda = 0.1),
                                         error = identity))
  expect_s3_class(err, c("sorn_memory", "sorn_error"))
  expect_gt(err$need, 5e6)
  expect_identical(err$available, 5e6)
  expect_match(conditionMessage(err), "needs about [0-9.]+ MiB of memory but only 4.77 MiB is free under the option")
  expect_identical(err$call[[1]], as.name("sorn"))
  # Refused up front when even the results do not fit: before the
  # covariance of the data is formed.
  x <- matrix(stats::rnorm(20 * p), 20)
  for (args in list(list(S = S), list(x = x))) {
    err <- with_memory_limit(1e5, tryCatch(do.call(sorn, c(args, lambda = 0.1)),
                                           error = identity))
    expect_s3_class(err, "sorn_memory")
  }
  err <- with_memory_limit(1e5, tryCatch(sorn_path(S = S, n_lambda = 3),
                                         error = identity))
  expect_s3_class(err, "sorn_memory")
  expect_identical(calls$n, 0)

  # The same limit admits a penalty that isolates every variable, and the
  # environment variable sets a limit as the option does.
  fit <- with_memory_limit(5e6, sorn(S = S, lambda = 0.5))
  expect_identical(fit$n_blocks, as.integer(p))
  expect_identical(calls$n, 0)
  Sys.setenv(SORN_MEMORY_LIMIT = "5e6")
  on.exit(Sys.unsetenv("SORN_MEMORY_LIMIT"), add = TRUE)
  expect_error(sorn(S = S, lambda = 0.1), class = "sorn_memory")
})

test_that("a refusal advises only settings that the call can change", {
  set.seed(1)
  small <- matrix(stats::rnorm(40 * 300), 40) + stats::rnorm(40)
  # One factor links all 700 (or 1100) variables: the blocks, or the pairs
  # screening finds, are what does not fit, with room for screening itself.
  linked <- function(p) matrix(stats::rnorm(10 * p), 10) + 3 * stats::rnorm(10)
  wide <- linked(700)
  wider <- linked(1100)
  cases <- list(
    # Already sparse: the data's own copies, which no setting changes.
    list(quote(sorn(small, lambda = 0.3, sparse = TRUE)), 1e5,
         has = "Neither the penalty nor the storage of the fit changes this need",
         not = "`sparse = TRUE`"),
    list(quote(sorn(small, lambda = 0.3)), 1e5,
         has = "`sparse = TRUE` keeps the estimate in sparse storage and forms no p x p covariance matrix of `x`",
         not = "penalty"),
    list(quote(sorn(small, lambda = 0.3, screen = FALSE)), 3e6,
         has = "With `screen = TRUE` and a larger `lambda`, the problem splits",
         not = "Neither"),
    list(quote(sorn(wide, lambda = 0.5, sparse = TRUE)), 55e6,
         has = "Forming the blocks of this fit needs about", not = "`sparse = TRUE`"),
    # Paths name the setting of the grid they were given or built.
    list(quote(sorn_path(small, n_lambda = 3)), 3e6,
         has = c("This path needs about",
                 "a smaller `n_lambda` keeps fewer dense estimates"),
         not = "larger `lambda`"),
    list(quote(sorn_path(wide, n_lambda = 3, sparse = TRUE)), 55e6,
         has = "With a larger `lambda_min_ratio`, the problem splits",
         not = "`sparse = TRUE`"),
    list(quote(sorn_path(wide, lambda = c(0.9, 0.5), sparse = TRUE)), 55e6,
         has = "With larger penalties in `lambda`, the problem splits",
         not = "lambda_min_ratio"),
    list(quote(sorn_path(wider, n_lambda = 3, sparse = TRUE)), 55e6,
         has = "the graph is nearly dense. Use a larger `lambda_min_ratio`.",
         not = "larger `lambda`")
  )
  for (case in cases) {
    label <- deparse1(case[[1]])
    err <- with_memory_limit(case[[2]], tryCatch(eval(case[[1]]),
                                                 error = identity))
    expect_s3_class(err, "sorn_memory")
    for (has in case$has) {
      expect_match(conditionMessage(err), has, fixed = TRUE, label = label)
    }
    expect_no_match(conditionMessage(err), case$not, fixed = TRUE,
                    label = label)
  }
})

test_that("sparse results hold the dense ones, and the readers work on them", {
  problem <- covariance_in_blocks(c(6, 4, 3), n_isolated = 3, seed = 21)
  S <- problem$S
  dimnames(S) <- list(paste0("v", seq_len(nrow(S))), paste0("v", seq_len(nrow(S))))
  set.seed(3)
  dense <- sorn(S = S, lambda = 0.2)
  set.seed(3)
  sparse <- sorn(S = S, lambda = 0.2, sparse = TRUE)
  expect_s4_class(sparse$precision, "dsCMatrix")
  expect_s4_class(sparse$covariance, "dsCMatrix")
  expect_identical(as.matrix(sparse$precision), dense$precision)
  expect_identical(as.matrix(sparse$covariance), dense$covariance)
  same <- c("objective", "kkt_violation", "kkt_violation_raw", "duality_gap",
            "duality_gap_raw", "n_edges", "n_blocks")
  expect_identical(sparse[same], dense[same])
  expect_equal(as.matrix(partial_correlations(sparse)),
               partial_correlations(dense), tolerance = 1e-15)
  expect_identical(graph_adjacency(sparse), graph_adjacency(dense))
  expect_equal(summary(sparse)$top_edges, summary(dense)$top_edges,
               tolerance = 1e-14)
  expect_identical(summary(sparse)$degree, summary(dense)$degree)
})

test_that("a blocked fit at p = 3000 stays within S, the estimate and its inverse", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/clear_refs"), "no /proc peak to reset")
  # A sanitizer keeps freed memory in quarantine, so the peak says nothing.
  skip_if(under_sanitizer(), "resident size under a sanitizer")
  # In a child R process: a blocked covariance, a warm-up fit (namespaces
  # loaded), then the peak resident size (VmHWM) of the fit from the size
  # before it, in units of one dense p x p matrix.
  child <- '
    suppressPackageStartupMessages(library(sorn))
    kib <- function(key) as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"),
      readLines("/proc/self/status"), value = TRUE)))
    p <- 3000
    set.seed(1)
    S <- matrix(0, p, p)
    start <- 0
    while (start < p) {
      size <- min(p - start, sample(5:50, 1))
      m <- start + seq_len(size)
      S[m, m] <- 0.6^abs(outer(seq_len(size), seq_len(size), "-"))
      start <- start + size
    }
    invisible(sorn(S = S[1:300, 1:300], lambda = 0.2))
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    base <- kib("VmRSS")
    fit <- sorn(S = S, lambda = 0.2)
    cat((kib("VmHWM") - base) * 1024 / (8 * p^2), fit$n_blocks, "\n")
  '
  out <- run_in_child(child, stderr = FALSE)
  figures <- as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
  expect_gt(figures[[2]], 50)
  # Two dense matrices (the estimate and its inverse) and a quarter of one
  # for the blocks' temporaries: the budget of three with S counted.
  expect_lt(figures[[1]], 2.25)
})

test_that("under ulimit -v a dense fit is refused as sorn_memory, and the same data fit sparse", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/limits"), "no /proc/self/limits")
  skip_if(under_sanitizer(), "address space under a sanitizer")
  # In a child R process limited to 3 GiB of address space: a dense fit of
  # 12 000 variables needs about 3.5 GB for S and its results; the fit
  # from the same data with `sparse = TRUE` forms no p x p matrix.
  child <- '
    suppressPackageStartupMessages(library(sorn))
    set.seed(1)
    x <- matrix(stats::rnorm(200 * 12000), 200)
    x[, 2] <- x[, 1] + 0.1 * x[, 2]
    dense <- tryCatch(sorn(x, lambda = 0.6), error = identity)
    sparse <- tryCatch(sorn(x, lambda = 0.6, sparse = TRUE), error = identity)
    cat(class(dense)[[1]], if (inherits(dense, "sorn_memory")) dense$limit else "-",
        class(sparse)[[1]], if (inherits(sparse, "sorn_fit")) sparse$n_edges else "-",
        "\n")
  '
  out <- run_in_child(child, address_space_kib = 3 * 2^20)
  expect_identical(strsplit(trimws(utils::tail(out, 1)), " +")[[1]],
                   c("sorn_memory", "address_space", "sorn_fit", "1"))
})

test_that("under any address-space limit, every route fits or stops with sorn_memory", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/limits"), "no /proc/self/limits")
  skip_if(!nzchar(Sys.which("prlimit")), "no prlimit to set the limit")
  skip_if(under_sanitizer(), "address space under a sanitizer")
  # Each child lowers its own address-space limit (prlimit) to its size
  # plus a margin, then fits p = 1000 variables, whose block needs about
  # 112 MiB: 100 MiB cannot hold it; 300 MiB can, or is refused, but the
  # routine must never be started where its storage (and the BLAS's
  # buffer, mapped at its first factorisation) does not fit, nor its
  # failure be blamed on the penalty.
  child <- '
    suppressPackageStartupMessages(library(sorn))
    set.seed(1)
    x <- matrix(stats::rnorm(100 * 1000), 100)
    path <- if (route == "stars") sorn_path(x, lambda = c(0.32, 0.3))
    for (margin in c(100, 300)) {
      size <- as.numeric(gsub("[^0-9]", "", grep("^VmSize:",
        readLines("/proc/self/status"), value = TRUE))) * 1024
      system2("prlimit", c("--pid", Sys.getpid(),
                           sprintf("--as=%.0f", size + margin * 2^20)))
      r <- tryCatch(suppressWarnings(switch(route,
        fit = sorn(x, lambda = 0.3),
        npn = sorn(x, lambda = 0.3, transform = "npn"),
        refit = sorn(x, lambda = 0.3, refit = TRUE),
        path = sorn_path(x, lambda = c(0.32, 0.3)),
        stars = sorn_select(path, "stars", n_subsamples = 2L,
                            progress = FALSE))), error = identity)
      system2("prlimit", c("--pid", Sys.getpid(), "--as=unlimited"))
      cat(margin, class(r)[[1]],
          if (inherits(r, "sorn_memory")) c(r$limit, r$need > 0) else "- -",
          grepl("may be too small", conditionMessage(r)), "\n")
    }
  '
  cases <- list(fit = "sorn_fit", npn = "sorn_fit", refit = "sorn_refit",
                path = "sorn_path", stars = "sorn_select")
  for (route in names(cases)) {
    out <- run_in_child(c(sprintf("route <- '%s'", route), child),
                        stderr = FALSE)
    rows <- strsplit(trimws(utils::tail(out, 2)), " +")
    expect_length(rows, 2)
    expect_identical(rows[[1]], c("100", "sorn_memory", "address_space",
                                  "TRUE", "FALSE"), label = route)
    expect_true(rows[[2]][[2]] %in% c(cases[[route]], "sorn_memory"),
                label = paste(route, rows[[2]][[2]]))
    expect_identical(rows[[2]][[5]], "FALSE", label = route)
  }
})

test_that("a failed allocation in the routine or in R is a sorn_memory error on every route", {
  free <- sorn:::memory_available()
  skip_if(is.na(free) || free >= sorn:::native_storage_bytes(65535),
          "machine may hold the routine's storage at p = 65535")
  x <- chain_data(p = 8, n = 60)
  path <- sorn_path(x, n_lambda = 3)
  # The routine asked for p = 65535 refuses its storage with a real
  # std::bad_alloc, from its `from`-th call on (the refit's call comes
  # after the penalised fit's); R fails to allocate a vector of 8 PiB.
  routine_fails <- function(from) {
    calls <- new.env()
    calls$n <- 0
    list(where = "native_routine", tracer = bquote({
      assign("n", .(calls)$n + 1, envir = .(calls))
      if (.(calls)$n >= .(from)) p <- 65535L
    }))
  }
  r_fails <- list(where = "block_estimate", tracer = bquote(.(fail_allocation)()))
  cases <- list(
    list(run = function() sorn(x, lambda = 0.2), fail = routine_fails(1),
         entry = "sorn"),
    list(run = function() sorn(x, lambda = 0.2, transform = "npn"),
         fail = routine_fails(1), entry = "sorn"),
    # The refit's Newton steps on the graph, after the routine's fit.
    list(run = function() sorn(x, lambda = 0.2, refit = TRUE),
         fail = list(where = "restricted_block",
                     tracer = bquote(.(fail_allocation)())),
         entry = "sorn"),
    list(run = function() sorn_path(x, n_lambda = 3), fail = routine_fails(1),
         entry = "sorn_path"),
    list(run = function() sorn_select(path, "stars", n_subsamples = 2L,
                                      progress = FALSE),
         fail = routine_fails(1), entry = "sorn_select"),
    list(run = function() sorn(x, lambda = 0.2), fail = r_fails,
         entry = "sorn"),
    list(run = function() sorn_select(path, "stars", n_subsamples = 2L,
                                      progress = FALSE),
         fail = r_fails, entry = "sorn_select")
  )
  ns <- asNamespace("sorn")
  for (case in cases) {
    suppressMessages(trace(case$fail$where, where = ns, print = FALSE,
                           tracer = case$fail$tracer))
    err <- tryCatch(suppressWarnings(case$run()), error = identity)
    suppressMessages(untrace(case$fail$where, where = ns))
    label <- paste(case$entry, case$fail$where)
    expect_s3_class(err, c("sorn_memory", "sorn_error"))
    expect_identical(err$call[[1]], as.name(case$entry), label = label)
    expect_true(is.character(err$limit) && err$available >= 0, label = label)
    expect_no_match(conditionMessage(err), "may be too small", label = label)
    if (case$fail$where == "native_routine") {
      # The need is the routine's storage for the block it was given.
      expect_true(err$need %in% sorn:::routine_storage_bytes(2:8),
                  label = label)
      expect_match(conditionMessage(err),
                   "^Solving a block of [2-8] variables ran out of memory \\(std::bad_alloc\\): it needs about [0-9.]+ (bytes|KiB) more; ",
                   label = label)
    } else {
      expect_identical(err$need, 2^53, label = label)
      expect_match(conditionMessage(err),
                   "ran out of memory (cannot allocate vector of size 8388608.0 Gb)",
                   fixed = TRUE, label = label)
    }
  }
  expect_true(getOption("show.error.messages"))
  # Uncaught at the top level, the error is printed, although printing is
  # off while the routine runs (see without_error_print()).
  out <- run_in_child(c(
    "suppressMessages(trace('native_routine', where = asNamespace('sorn'),",
    "  tracer = quote(p <- 65535L), print = FALSE))",
    "sorn::sorn(diag(2) + 0.5, lambda = 0.1)"))
  expect_true(any(grepl("ran out of memory (std::bad_alloc)", out,
                        fixed = TRUE)))
  # A factorisation that fails for lack of memory is no verdict on the
  # matrix: it goes on as the error it is.
  expect_null(tryCatch(chol(matrix(c(1, 2, 2, 1), 2)),
                       error = sorn:::not_factored))
  expect_error(tryCatch(stop("cannot allocate vector of size 1.0 Gb"),
                        error = sorn:::not_factored),
               "cannot allocate vector of size 1.0 Gb", fixed = TRUE)
})
