# The one call of the native routine and the reading of its result: the
# routine on a prepared block under its seed (run_routine(), through
# native_routine(), the only `.Call()`), its p x p x 2 result read as the
# estimate X and its inverse W back in the block's given units
# (block_estimate(), result_slice()), and, for blocks with nearly
# collinear variables, the routine's runs around the Newton steps on the
# support (routine_estimate(); the steps are in R/polish.R).

# The routine's estimate of a block, given as the routine sees it (S,
# Lambda) with the scaling back to the given units (d_i d_j, or NULL), and
# whether it stopped at `max_iter`: block_estimate() of its result. With
# `polish` (nearly collinear variables) the routine first runs for at most
# polish_iterations iterations, from which the Newton steps on the support
# usually reach the optimum; only when they do not does it run again, under
# the same seed, up to `max_iter`, and the steps start from there. A block
# refined to the optimum did not stop at `max_iter`, whatever limit the
# routine met.
routine_estimate <- function(S, Lambda, scaling, tol, max_iter, seed, call,
                             polish = FALSE) {
  limits <- if (polish) {
    unique(c(min(max_iter, polish_iterations), max_iter))
  } else {
    max_iter
  }
  for (limit in limits) {
    routine <- run_routine(S, Lambda, tol, limit, seed, call)
    estimate <- block_estimate(
      routine$result, scaling,
      polish = if (polish) list(S = S, Lambda = Lambda)
    )
    routine$result <- NULL
    if (estimate$polished || !routine$hit_max_iter) break
  }
  estimate$hit_max_iter <- routine$hit_max_iter && !estimate$polished
  estimate
}

# The estimate X and its inverse W from the routine's `result`, back in
# the given units (`scaling`, d_i d_j, or NULL). With `polish` (the S and
# Lambda the routine was given, for blocks with nearly collinear
# variables) the routine's estimate is first refined by Newton steps on
# its support (polish_support()) when they reach the optimum (`polished`).
block_estimate <- function(result, scaling, polish = NULL) {
  polished <- if (!is.null(polish)) {
    polish_support(polish$S, polish$Lambda, result[, , 1])
  }
  if (!isTRUE(polished$reached)) {
    polished <- NULL
  }
  if (!is.null(polished)) {
    X <- polished$X
    W <- polished$W
    if (!is.null(scaling)) {
      X <- X / scaling
      W <- W * scaling
    }
  } else if (is.null(scaling)) {
    X <- result_slice(result, 1)
    W <- result_slice(result, 2)
  } else {
    X <- result_slice(result, 1) / scaling
    W <- result_slice(result, 2) * scaling
  }
  # The inverse may be symmetric only up to rounding; usually it is exactly
  # symmetric (and stays so scaled by d_i d_j), and then the check costs
  # less than the average.
  if (!exactly_symmetric(W)) {
    W <- (W + t(W)) / 2
  }
  list(X = X, W = W, polished = !is.null(polished))
}

# result[, , s] of the routine's k x k x 2 result, read as one run of
# consecutive entries (faster than array indexing; the same numbers). The
# first slice is the first k^2 entries, which array() copies without
# their positions.
result_slice <- function(result, s) {
  k <- nrow(result)
  size <- as.numeric(k)^2
  if (size == 0) {
    return(result[, , s])
  }
  if (s == 1) {
    return(array(result, c(k, k)))
  }
  first <- (s - 1) * size + 1
  slice <- result[first:(first + size - 1)]
  dim(slice) <- c(k, k)
  slice
}

# The routine on one prepared block under its seed: its result, and
# whether it stopped at `max_iter` (its warning is muffled and recorded).
# Every call of the routine comes through here. Storage it cannot get
# (std::bad_alloc, or R's refusal of the result) becomes a "sorn_memory"
# error with the routine's need (with_allocation_check()), any other
# "C++Error" a "sorn_error", and a time limit an error (see
# time_limit_reached()).
run_routine <- function(S, Lambda, tol, max_iter, seed, call) {
  hit_max_iter <- FALSE
  last_error <- geterrmessage()
  shown <- getOption("show.error.messages")
  result <- tryCatch(
    with_allocation_check(
      what = sprintf("Solving a block of %d variables", nrow(S)),
      need = routine_storage_bytes(nrow(S)), call = call,
      withCallingHandlers(
        with_seed(seed, without_error_print(
          native_routine(nrow(S), S, Lambda, tol, max_iter)
        )),
        warning = function(w) {
          if (grepl("hit max newton Iter", conditionMessage(w),
                    fixed = TRUE)) {
            hit_max_iter <<- TRUE
            invokeRestart("muffleWarning")
          }
        },
        interrupt = function(i) {
          limit <- time_limit_reached(last_error)
          if (!is.null(limit)) {
            # Printed as usual if nothing catches it.
            options(show.error.messages = shown)
            abort_sorn(
              sprintf("%s (set by `setTimeLimit()`) while the solver ran.",
                      limit),
              call = call, class = "sorn_time_limit"
            )
          }
        }
      )
    ),
    `C++Error` = function(e) {
      abort_sorn(
        sprintf(
          "The solver failed: %s. The penalty may be too small for this `S`.",
          conditionMessage(e)
        ),
        call = call
      )
    }
  )
  list(result = result, hit_max_iter = hit_max_iter)
}

# Evaluates `code` with R's printing of error messages off. A time limit
# expires inside the routine's look for interrupts, which R runs as a
# top-level call of its own: R prints the limit's message there as if
# nothing caught it, before the routine stops with an interrupt that
# run_routine() turns into a catchable error. An error that leaves `code`
# turns printing back on first, so that the error the callers' handlers
# make of it is printed if nothing catches it.
without_error_print <- function(code) {
  old <- options(show.error.messages = FALSE)
  on.exit(options(old))
  withCallingHandlers(code, error = function(e) options(old))
}

# Calls the native solver with its five arguments, unchanged and in order.
# Everything user-facing validates its input before it gets here.
native_routine <- function(p, S, Lambda, tol, max_iter) {
  .Call(`_sorn_my_quic_cpp`, p, S, Lambda, tol, max_iter)
}

# The routine looks for a user interrupt now and then; a time limit set by
# setTimeLimit() expires at such a look, and reaches R as an interrupt
# although in R code it is an error. R records the limit's message as the
# last error: when that has changed from `before` to one of R's time-limit
# messages, the limit's text is returned, else NULL (a user interrupt,
# which stays an interrupt).
time_limit_reached <- function(before) {
  now <- geterrmessage()
  if (identical(now, before)) {
    return(NULL)
  }
  limits <- vapply(
    c("reached session elapsed time limit", "reached session CPU time limit",
      "reached elapsed time limit", "reached CPU time limit"),
    gettext, character(1), domain = "R"
  )
  found <- limits[vapply(limits, grepl, logical(1), x = now, fixed = TRUE)]
  if (length(found) == 0L) NULL else found[[1]]
}
