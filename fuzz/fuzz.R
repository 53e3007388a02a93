# Fuzzer of the native routine at its boundary with R.
#
#   Rscript fuzz/fuzz.R [--calls N] [--seconds S] [--seed K] [--batch B]
#                       [--timeout T]
#   Rscript fuzz/fuzz.R --replay I [--seed K]
#
# Calls sorn:::native_routine() (and now and then .Call with a wrong number of
# arguments) with arguments drawn from a grammar of R objects. Every call
# must give a bare double array of dim (p, p, 2) or signal an error of class
# "C++Error" (or R's own refusal: wrong arity, a vector R cannot allocate).
# Calls run in batches in child R processes; each child writes which call it
# is in, so a crash or a call running longer than --timeout seconds (killed)
# is pinned to a call that --replay reproduces. After each batch the child
# checks that R's state is intact: the random-number stream, a reference fit
# identical to the parent's, no protect-stack imbalance on the console.
# Prints counts of outcomes, condition classes, warnings and console lines;
# exits non-zero on any fault. Runs from the root of the repository with
# the package installed (R_LIBS), as `make fuzz` does.

source("tools/common.R")

option_defaults <- list(calls = 5000, seconds = 90, seed = 1, batch = 500,
                        timeout = 10, replay = NA_real_, child = FALSE,
                        from = NA_real_, to = NA_real_, dir = NA_character_)

# ---------------------------------------------------------------------------
# The grammar.

pick <- function(...) {
  options <- list(...)
  options[[sample.int(length(options), 1)]]
}

special_doubles <- c(NA, NaN, Inf, -Inf, 0, -0, 1e308, -1e308, 5e-324,
                     -5e-324, .Machine$double.xmin, 1e-300, 1e300, 2^31,
                     -2^31, 2^53 + 2, 0.5, -1)

special_integers <- c(NA, 0L, 1L, -1L, .Machine$integer.max,
                      -.Machine$integer.max, 65535L, 65536L, 2L, 3L)

random_doubles <- function(n) {
  x <- stats::rnorm(n) * 10^stats::runif(n, -3, 3)
  hit <- stats::runif(n) < 0.3
  x[hit] <- sample(special_doubles, sum(hit), replace = TRUE)
  x
}

# Any R object, of length 0 to 3 where it has one.
random_object <- function(depth = 0) {
  n <- sample(0:3, 1)
  kind <- sample(c("null", "logical", "integer", "double", "complex",
                   "character", "raw", "list", "closure", "builtin",
                   "environment", "data.frame", "factor", "symbol",
                   "language", "expression", "pairlist", "externalptr",
                   "matrix", "array"), 1)
  switch(kind,
    null = NULL,
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    integer = sample(special_integers, n, replace = TRUE),
    double = random_doubles(n),
    complex = complex(real = random_doubles(n), imaginary = random_doubles(n)),
    character = sample(c("1", "", NA, "a", "2.5", "-1", "Inf"), n,
                       replace = TRUE),
    raw = as.raw(sample(0:255, n, replace = TRUE)),
    list = if (depth < 2) lapply(seq_len(n), function(i) random_object(depth + 1)) else list(),
    closure = function(x) x,
    builtin = sum,
    environment = pick(new.env(), globalenv(), emptyenv(), baseenv()),
    data.frame = as.data.frame(matrix(random_doubles(n * n), n, n)),
    factor = factor(sample(c("a", "b"), n, replace = TRUE)),
    symbol = as.name("x"),
    language = quote(x + 1),
    expression = expression(1, x),
    pairlist = as.pairlist(list(a = 1)),
    externalptr = getNativeSymbolInfo("_sorn_my_quic_cpp", "sorn")$address,
    matrix = random_matrix(sample(0:3, 1), sample(0:3, 1)),
    array = array(random_doubles(8), c(2, 2, 2))
  )
}

# A matrix of r rows and c columns, of a random type and content.
random_matrix <- function(r, c) {
  n <- r * c
  values <- switch(sample(c("double", "double", "double", "integer",
                            "logical", "complex", "character", "raw",
                            "list"), 1),
    double = random_doubles(n),
    integer = sample(special_integers, n, replace = TRUE),
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    complex = complex(real = random_doubles(n), imaginary = stats::rnorm(n)),
    character = rep("1", n),
    raw = as.raw(sample(0:255, n, replace = TRUE)),
    list = as.list(random_doubles(n))
  )
  matrix(values, r, c)
}

# A covariance-like matrix of p x p, or of an odd shape or type.
draw_cov <- function(p) {
  q <- max(p, 0)
  shape <- sample(c("square", "square", "square", "square", "bigger",
                    "smaller", "empty_rows", "empty_cols", "array3",
                    "vector", "data.frame", "other"), 1)
  base <- if (q > 0 && q <= 10) spd_matrix(q) else diag(1, q)
  m <- switch(shape,
    square = base,
    bigger = {
      big <- matrix(1, q + 2, q + 1)
      big[seq_len(q), seq_len(q)] <- base
      big
    },
    smaller = base[-1, , drop = FALSE],
    empty_rows = matrix(0, 0, q),
    empty_cols = matrix(0, q, 0),
    array3 = array(base, c(q, q, 2)),
    vector = as.vector(base),
    data.frame = as.data.frame(base),
    other = random_object()
  )
  if (!is.matrix(m) || !is.double(m) || length(m) == 0) return(m)
  switch(sample(c("plain", "plain", "scaled", "nonsymmetric", "indefinite",
                  "specials", "zero", "identity", "integer", "complex"), 1),
    plain = m,
    scaled = m * pick(1e300, 1e-300, 1e150, 1e-150, 1e10, -1),
    nonsymmetric = m + matrix(stats::rnorm(length(m)), nrow(m)),
    indefinite = m - diag(3, nrow(m), ncol(m)),
    specials = {
      k <- sample.int(length(m), min(length(m), sample(1:3, 1)))
      m[k] <- sample(special_doubles, length(k), replace = TRUE)
      m
    },
    zero = m * 0,
    identity = diag(1, nrow(m), ncol(m)),
    integer = {
      storage.mode(m) <- "integer"
      m
    },
    complex = m + 0i
  )
}

# A penalty matrix of p x p, or of an odd shape or type.
draw_penalty <- function(p) {
  q <- max(p, 0)
  if (stats::runif(1) < 0.15) return(draw_cov(p))
  value <- pick(0, 0.1, 0.5, 1e-300, 1e300, Inf, -0.1, NaN, NA, 2)
  m <- matrix(value, q, q)
  if (q > 0 && stats::runif(1) < 0.4) {
    k <- sample.int(length(m), min(length(m), sample(1:3, 1)))
    m[k] <- sample(c(0, -1, Inf, -Inf, NaN, NA, 1e-300, 1e300), length(k),
                   replace = TRUE)
  }
  if (q > 0 && stats::runif(1) < 0.2) m <- m * abs(stats::rnorm(length(m)))
  m
}

draw_p <- function() {
  kind <- sample(c("small", "small", "small", "small", "small", "coerced",
                   "edge", "medium", "huge", "other"), 1)
  switch(kind,
    small = sample(0:10, 1),
    coerced = pick(TRUE, FALSE, 2.9, 3 + 0i, as.raw(2), "3", NA, NaN, Inf),
    edge = pick(-1L, -.Machine$integer.max, .Machine$integer.max, 65536L,
                65536, 1e10, -1e10, 2^31),
    # Fails after the working matrices are allocated (S is too small), so it
    # stays at a size that is quick to allocate.
    medium = sample(c(50L, 200L, 1000L, 1500L), 1),
    huge = {
      # The largest p the size rule admits, only where its storage cannot
      # fit: the routine must refuse it before touching any of it.
      avail <- sorn:::memory_available()
      if (!is.na(avail) && sorn:::native_storage_bytes(65535) > 2 * avail) {
        65535L
      } else {
        70000L
      }
    },
    other = random_object()
  )
}

draw_tol <- function() {
  if (stats::runif(1) < 0.15) return(random_object())
  pick(1e-6, 1e-4, 0, -1, Inf, -Inf, NaN, NA, 1e-300, 1e300, 5e-324,
       .Machine$double.eps, 1L, TRUE)
}

draw_max_iter <- function() {
  if (stats::runif(1) < 0.15) return(random_object())
  # Large limits are rare: a problem whose iterations stall (a zero or
  # denormal S, say) runs on until the limit, with sweeps that grow with the
  # iteration count, far beyond the time bound of a call.
  if (stats::runif(1) < 0.02) return(pick(100000L, .Machine$integer.max))
  pick(0L, 1L, 2L, 3L, 10L, 100L, 1000L, -1L, NA_integer_,
       -.Machine$integer.max, 1e10, -1e10, 2.5, TRUE, NaN)
}

# The arguments of call i: its own seed, so any call can be replayed.
draw_call <- function(seed, i) {
  set.seed((seed * 100003 + i) %% .Machine$integer.max)
  suppressWarnings(draw_arguments())
}

draw_arguments <- function() {
  p <- draw_p()
  pc <- suppressWarnings(tryCatch(as.integer(p[1]), error = function(e) NA))
  size <- if (length(p) == 1 && !is.na(pc) && pc >= 0 && pc <= 10) pc else sample(0:4, 1)
  S <- draw_cov(size)
  Lambda <- draw_penalty(size)
  if (stats::runif(1) < 0.1) {
    # Transposed, swapped or shared arguments.
    switch(sample(3, 1), Lambda <- S, S <- Lambda, {
      tmp <- S
      S <- Lambda
      Lambda <- tmp
    })
  }
  args <- list(p = p, S = S, Lambda = Lambda, tol = draw_tol(),
               max_iter = draw_max_iter())
  arity <- if (stats::runif(1) < 0.02) sample(setdiff(0:7, 5), 1) else 5L
  torture <- stats::runif(1) < 0.01 && is_small(args)
  list(args = args, arity = arity, torture = torture,
       replay = stats::runif(1) < 0.1)
}

is_small <- function(args) {
  p <- suppressWarnings(tryCatch(as.integer(args$p[1]), error = function(e) NA))
  length(args$p) == 1 && !is.na(p) && p <= 10
}

# ---------------------------------------------------------------------------
# One call and its checks.

expected_p <- function(p) {
  suppressWarnings(as.integer(p))
}

call_routine <- function(call) {
  if (call$arity == 5L) {
    do.call(sorn:::native_routine, call$args, quote = TRUE)
  } else {
    extra <- rep(list(1), max(call$arity - 5, 0))
    all <- c(call$args, extra)[seq_len(call$arity)]
    do.call(.Call, c(list(sorn:::`_sorn_my_quic_cpp`), unname(all)),
            quote = TRUE)
  }
}

# Runs one call; returns its value or error condition, and its warnings.
run_call <- function(call) {
  warnings <- character()
  if (call$torture) gctorture(TRUE)
  value <- withCallingHandlers(
    tryCatch(call_routine(call), error = identity),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  if (call$torture) gctorture(FALSE)
  list(value = value, warnings = warnings)
}

r_refusals <- c("^Incorrect number of arguments",
                "^cannot allocate vector of size")

# The label of an outcome, and NULL in place of a fault description when it
# is allowed.
judge <- function(call, value) {
  if (inherits(value, "condition")) {
    cls <- class(value)
    msg <- conditionMessage(value)
    if (length(cls) == 4 && identical(cls[2:4], c("C++Error", "error", "condition")) &&
        is.character(msg) && length(msg) == 1 && nzchar(msg)) {
      return(list(label = paste0(cls[1], ": ", msg), fault = NULL))
    }
    if (any(vapply(r_refusals, grepl, logical(1), x = msg))) {
      return(list(label = paste0("R refusal: ", sub(" \\(.*|:.*| of size.*", "", msg)),
                  fault = NULL))
    }
    return(list(label = "fault", fault = paste0("unexpected condition ",
                                               paste(cls, collapse = "/"),
                                               ": ", msg)))
  }
  p <- expected_p(call$args$p)
  ok <- call$arity == 5L && is.double(value) && !is.object(value) &&
    identical(names(attributes(value)), "dim") &&
    identical(attr(value, "dim"), c(p, p, 2L))
  if (!ok) {
    return(list(label = "fault", fault = "malformed result"))
  }
  list(label = "result", fault = NULL)
}

same_outcome <- function(a, b) {
  if (inherits(a, "condition") || inherits(b, "condition")) {
    return(inherits(a, "condition") && inherits(b, "condition") &&
             identical(class(a), class(b)) &&
             identical(conditionMessage(a), conditionMessage(b)))
  }
  identical(a, b)
}

reference_fit <- function() {
  set.seed(20261217)
  S <- spd_matrix(6)
  Lambda <- matrix(0.1, 6, 6)
  set.seed(7)
  fit <- sorn:::native_routine(6L, S, Lambda, 1e-6, 100L)
  list(fit = fit, seed_after = .Random.seed, draws = {
    set.seed(1)
    stats::runif(3)
  })
}

run_batch <- function(opts) {
  library(sorn)
  # No byte-compiling of this script's functions midway: compiling under
  # gctorture() takes tens of seconds, which would look like a hang.
  compiler::enableJIT(0)
  progress <- file(file.path(opts$dir, "progress"), "w")
  on.exit(close(progress))
  writeLines(as.character(Sys.getpid()), progress)
  flush(progress)
  reference <- readRDS(file.path(opts$dir, "reference.rds"))
  labels <- character()
  warnings <- character()
  faults <- character()
  rng_kind <- RNGkind()
  for (i in seq(opts$from, opts$to)) {
    call <- draw_call(opts$seed, i)
    writeLines(sprintf("start %d", i), progress)
    flush(progress)
    before <- serialize(call$args, NULL)
    seed_before <- .Random.seed
    out <- run_call(call)
    seed_after <- .Random.seed
    verdict <- judge(call, out$value)
    if (!identical(serialize(call$args, NULL), before)) {
      verdict$fault <- c(verdict$fault, "arguments modified")
    }
    if (!identical(RNGkind(), rng_kind) || length(seed_after) != 626L) {
      verdict$fault <- c(verdict$fault, "random-number state damaged")
    }
    if (call$replay && is.null(verdict$fault) && is_small(call$args)) {
      # Same seed, same outcome and same stream afterwards.
      assign(".Random.seed", seed_before, envir = globalenv())
      again <- run_call(call)
      if (!same_outcome(out$value, again$value) ||
          !identical(.Random.seed, seed_after)) {
        verdict$fault <- c(verdict$fault, "not reproducible under the same seed")
      }
    }
    labels <- c(labels, verdict$label)
    warnings <- c(warnings, out$warnings)
    if (!is.null(verdict$fault)) {
      faults <- c(faults, sprintf("call %d: %s", i,
                                  paste(verdict$fault, collapse = "; ")))
    }
  }
  now <- reference_fit()
  if (!identical(now$fit, reference$fit) ||
      !identical(now$seed_after, reference$seed_after)) {
    faults <- c(faults, sprintf("batch %d-%d: reference fit changed",
                                opts$from, opts$to))
  }
  if (!identical(now$draws, reference$draws)) {
    faults <- c(faults, sprintf("batch %d-%d: random stream changed",
                                opts$from, opts$to))
  }
  writeLines("done", progress)
  saveRDS(list(labels = labels, warnings = warnings, faults = faults),
          file.path(opts$dir, "result.rds"))
}

# ---------------------------------------------------------------------------
# The parent: batches in child processes, a watchdog on each call.

# Signal 0 only asks whether the process exists; a zombie counts as ended.
process_alive <- function(pid) {
  if (!isTRUE(tools::pskill(pid, 0L))) return(FALSE)
  stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE),
                   error = function(e) "")
  !grepl("^[0-9]+ \\(.*\\) Z", stat[1])
}

run_child <- function(opts, from, to, dir) {
  unlink(c(file.path(dir, "progress"), file.path(dir, "result.rds")))
  script <- normalizePath(script_file())
  argv <- c(script, "--child", "--from", from, "--to", to, "--seed",
            opts$seed, "--dir", shQuote(dir))
  system2(rscript(), argv, wait = FALSE,
          stdout = file.path(dir, "stdout"), stderr = file.path(dir, "stderr"))
  pid <- NA
  current <- NA
  bound <- opts$timeout
  since <- Sys.time()
  started <- Sys.time()
  repeat {
    Sys.sleep(0.05)
    lines <- if (file.exists(file.path(dir, "progress"))) {
      readLines(file.path(dir, "progress"), warn = FALSE)
    } else {
      character()
    }
    if (is.na(pid) && length(lines) > 0) pid <- as.integer(lines[1])
    if ("done" %in% lines && file.exists(file.path(dir, "result.rds"))) {
      # Let the child exit and flush its console.
      waited <- Sys.time()
      while (!is.na(pid) && process_alive(pid) &&
             difftime(Sys.time(), waited, units = "secs") < 10) {
        Sys.sleep(0.02)
      }
      result <- readRDS(file.path(dir, "result.rds"))
      break
    }
    last <- grep("^start ", lines, value = TRUE)
    last <- if (length(last)) as.integer(sub("start ", "", last[length(last)])) else NA
    if (!identical(last, current)) {
      current <- last
      since <- Sys.time()
      # Under gctorture() every allocation collects garbage, which on a
      # busy machine takes seconds even on a path that fails at once.
      bound <- opts$timeout
      if (!is.na(current) && draw_call(opts$seed, current)$torture) {
        bound <- 6 * opts$timeout
      }
    }
    if (is.na(pid)) {
      if (difftime(Sys.time(), started, units = "secs") > 60) {
        return(list(labels = character(), warnings = character(),
                    faults = "child R did not start", stop_at = to))
      }
      next
    }
    if (!process_alive(pid)) {
      Sys.sleep(0.2)
      lines <- readLines(file.path(dir, "progress"), warn = FALSE)
      if ("done" %in% lines) next
      return(list(labels = "crash", warnings = character(),
                  faults = sprintf("call %s: R ended without finishing the call",
                                   current),
                  stop_at = if (is.na(current)) to else current))
    }
    if (!is.na(current) &&
        difftime(Sys.time(), since, units = "secs") > bound) {
      tools::pskill(pid, tools::SIGKILL)
      if (huge_max_iter(draw_call(opts$seed, current))) {
        # Bounded, only by a limit too large to reach in the time given: a
        # problem whose iterations stall (say a line search that rejects
        # every step) runs on until max_iter.
        return(list(labels = "time bound, max_iter >= 1e4",
                    warnings = character(), faults = NULL, stop_at = current))
      }
      return(list(labels = "hang", warnings = character(),
                  faults = sprintf("call %d: still running after %g s (killed)",
                                   current, bound),
                  stop_at = current))
    }
  }
  result$stop_at <- NA
  result
}

huge_max_iter <- function(call) {
  m <- call$args$max_iter
  if (length(m) != 1 || !(is.numeric(m) || is.logical(m))) return(FALSE)
  m <- suppressWarnings(as.integer(m))
  !is.na(m) && m >= 1e4
}

console_patterns <- c(
  armadillo_warning = "^warning: chol\\(\\): given matrix is not symmetric$",
  stack_imbalance = "stack imbalance",
  sanitizer = "runtime error|AddressSanitizer|LeakSanitizer"
)

run_campaign <- function(opts) {
  dir <- tempfile("fuzz")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  reference <- reference_fit()
  saveRDS(reference, file.path(dir, "reference.rds"))
  started <- Sys.time()
  labels <- character()
  warnings <- character()
  faults <- character()
  console <- character()
  next_call <- 1
  while (next_call <= opts$calls &&
         difftime(Sys.time(), started, units = "secs") < opts$seconds) {
    to <- min(next_call + opts$batch - 1, opts$calls)
    result <- run_child(opts, next_call, to, dir)
    labels <- c(labels, result$labels)
    warnings <- c(warnings, result$warnings)
    faults <- c(faults, result$faults)
    err <- readLines(file.path(dir, "stderr"), warn = FALSE)
    err <- err[nzchar(err)]
    for (name in names(console_patterns)) {
      console <- c(console, rep(name, sum(grepl(console_patterns[[name]], err))))
    }
    other <- err[!Reduce(`|`, lapply(console_patterns, grepl, x = err))]
    # A fatal sanitizer report or a crash prints more than one line.
    if (length(other) > 0) {
      console <- c(console, rep("other", length(other)))
      faults <- c(faults, sprintf("batch from %d: console: %s", next_call,
                                  paste(utils::head(other, 5), collapse = " | ")))
    }
    if (any(grepl(console_patterns[["stack_imbalance"]], err)) ||
        any(grepl(console_patterns[["sanitizer"]], err))) {
      faults <- c(faults, sprintf("batch from %d: %s", next_call,
                                  paste(grep("imbalance|runtime error|Sanitizer",
                                             err, value = TRUE)[1:2],
                                        collapse = " | ")))
    }
    next_call <- if (is.na(result$stop_at)) to + 1 else result$stop_at + 1
  }
  # Wall time ended the campaign early: count only what ran.
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

  kinds <- ifelse(labels == "result", "result",
                  ifelse(grepl("^R refusal", labels), "R refusal",
                         ifelse(labels %in% c("crash", "hang", "fault") |
                                  grepl("^time bound", labels), labels,
                                sub(": .*", "", labels))))
  cat(sprintf("fuzz: seed %g, %d calls in %.0f s\n", opts$seed, length(labels),
              elapsed))
  show <- function(title, x) {
    cat(title, "\n", sep = "")
    if (length(x) == 0) {
      cat("  (none)\n")
      return(invisible())
    }
    tab <- sort(table(x), decreasing = TRUE)
    for (k in names(tab)) cat(sprintf("  %7d  %s\n", tab[[k]], k))
  }
  show("outcomes by class:", kinds)
  show("conditions by class and message:",
       labels[labels != "result" & !labels %in% c("crash", "hang", "fault") &
                !grepl("^time bound", labels)])
  show("warnings:", warnings)
  show("console lines:", console)
  cat(sprintf("faults: %d\n", length(faults)))
  for (f in utils::head(faults, 50)) cat("  ", f, "\n", sep = "")
  if (length(faults) > 0) {
    cat(sprintf(paste("replay one with: sh tools/with-package.sh Rscript",
                      "fuzz/fuzz.R --replay <call> --seed %g\n"),
                opts$seed))
  }
  length(faults) == 0 && length(labels) > 0
}

replay <- function(opts) {
  library(sorn)
  call <- draw_call(opts$seed, opts$replay)
  utils::str(call)
  out <- run_call(call)
  print(out)
  print(judge(call, out$value))
}

opts <- parse_options(commandArgs(trailingOnly = TRUE), option_defaults)
if (isTRUE(opts$child)) {
  run_batch(opts)
} else if (!is.na(opts$replay)) {
  replay(opts)
} else {
  suppressPackageStartupMessages(library(sorn))
  ok <- run_campaign(opts)
  if (!ok) quit(status = 1)
}
