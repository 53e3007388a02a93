# Data with missing values: the refusal by default, the checks of what the
# observed entries can support, and the two ways of fitting from them
# (`missing = "em"`, penalised maximum likelihood of the observed data, in
# R/missing-em.R; `missing = "pairwise"`, the pairwise-complete covariance
# fitted as given). Selection on incomplete data is in
# R/missing-select.R.
#
# The data are standardised once from their observed entries (the mean of
# each column, and on the correlation scale its standard deviation), and
# both methods work on these scores `z`: EM estimates a mean and a
# precision matrix of `z`, the pairwise route the covariance of `z`.

missing_methods <- c("fail", "em", "pairwise")

# An NA (not NaN, which is a non-finite value) is a missing entry.
missing_entries <- function(x) {
  is.na(x) & !is.nan(x)
}

# Refuses data with missing entries: `x` under `missing = "fail"`, or data
# that no method of this call fills. The message says what to do instead.
refuse_missing <- function(x, arg, call = sys.call(-1), hint = arg == "x") {
  if (!anyNA(x)) {
    return(invisible(x))
  }
  absent <- missing_entries(x)
  count <- sum(absent)
  if (count == 0L) {
    return(invisible(x))
  }
  columns <- which(colSums(absent) > 0)
  abort_sorn(
    sprintf(
      "`%s` has %s (NA) in %s (%s)%s",
      arg, plural(count, "missing value"),
      plural(length(columns), "column"),
      paste(vapply(utils::head(columns, 3L), function(j) {
        variable_label(x, j)
      }, character(1)), collapse = ", "),
      if (hint) {
        paste0(
          "; give `missing = \"em\"` to estimate from the observed entries ",
          "by penalised maximum likelihood (EM), or `missing = \"pairwise\"` ",
          "to fit the pairwise-complete covariance; or remove them."
        )
      } else {
        "; remove them first."
      }
    ),
    call = call, class = "sorn_missing", n_missing = count
  )
}

# The checked setting `missing`, refused with `S` (a covariance has no
# missing entries to fill).
check_missing <- function(missing, S, call) {
  missing <- check_choice(missing, missing_methods, "missing", call = call)
  if (missing != "fail" && !is.null(S)) {
    abort_sorn(sprintf(
      "`missing = \"%s\"` fills missing entries of the data `x`; it cannot be used with `S`.",
      missing
    ), call = call, class = "sorn_missing")
  }
  missing
}

# TRUE when the problem comes from data with missing entries, fitted by
# EM or from the pairwise covariance.
is_incomplete <- function(x) {
  !is.null(x$missing)
}

# The input of a fit from data with missing entries (`x`, checked): the
# covariance the problem starts from (the pairwise-complete one, or for
# EM the expected covariance at its start, see em_start()), `n`, the data
# and the problem's `missing` record:
# * `method`: "em" or "pairwise";
# * `z`: the standardised scores, NA where missing, and `patterns`, the
#   rows grouped by which entries they miss (missing_patterns());
# * `center`, `sd`: what standardised the observed values (`sd` NULL on
#   the covariance scale);
# * `summary`: the counts that fits report (missing_summary());
# * `never_together`: the pairs of variables never observed together in
#   two rows, a two-column matrix.
incomplete_input <- function(x, scale, transform, method, call) {
  if (method == "em" && transform == "rank") {
    abort_sorn(
      "`transform = \"rank\"` estimates a correlation from ranks, which has no likelihood for EM to maximise; use `transform = \"npn\"` (normal scores of the observed values) with `missing = \"em\"`, or `missing = \"pairwise\"` with rank correlations.",
      call = call, class = "sorn_missing"
    )
  }
  observed <- !missing_entries(x)
  ensure_observed_columns(x, observed, if (method == "em") "correlation" else scale,
                          call = call)
  scores <- if (transform == "none") x else npn_scores(x)
  center <- colMeans(scores, na.rm = TRUE)
  sd <- if (scale == "correlation" || transform == "rank") {
    apply(scores, 2L, stats::sd, na.rm = TRUE)
  }
  z <- sweep(scores, 2L, center)
  if (!is.null(sd)) {
    z <- sweep(z, 2L, sd, `/`)
  }
  together <- crossprod(observed * 1)
  never <- which(together < 2 & upper.tri(together), arr.ind = TRUE)
  dimnames(never) <- NULL
  record <- list(
    method = method, z = z, patterns = missing_patterns(observed),
    center = center, sd = sd, summary = missing_summary(observed, method),
    never_together = never
  )
  S <- if (method == "pairwise") {
    ensure_pairs_observed(never, x, "`missing = \"pairwise\"`", call = call)
    pairwise_covariance(scores, scale, transform)
  } else {
    em_start(record)$S
  }
  dimnames(S) <- list(colnames(x), colnames(x))
  list(S = S, n = nrow(x), x = x, missing = record)
}

# A column with fewer than two observed values has no variance to
# estimate, and on the correlation scale no observed spread to divide by;
# nor has EM, whose start divides by the observed variances, on either
# scale (its checks ask for the correlation scale's).
ensure_observed_columns <- function(x, observed, scale, call) {
  counts <- colSums(observed)
  few <- which(counts < 2L)
  if (length(few) > 0L) {
    j <- few[[1]]
    abort_sorn(
      sprintf(
        "%s %s; every variable needs at least two observed values. Remove %s.",
        paste0(toupper(substr(variable_label(x, j), 1L, 1L)),
               substring(variable_label(x, j), 2L)),
        if (counts[[j]] == 0L) "is never observed" else "is observed once",
        if (length(few) == 1L) "it" else sprintf(
          "the %d such columns (%s)", length(few), format_positions(few))
      ),
      call = call, class = "sorn_missing", columns = few
    )
  }
  flat <- vapply(seq_len(ncol(x)), function(j) {
    values <- x[observed[, j], j]
    all(values == values[[1]])
  }, logical(1))
  if (scale == "correlation") {
    check_correlation_defined(flat, x,
                              "`x` has a column constant where observed",
                              call = call)
  }
  invisible(x)
}

# Refuses pairs of variables never observed together (in fewer than two
# rows) where the fit needs their covariance: every pair for the pairwise
# covariance; for EM the pairs whose penalty is zero (a positive penalty
# settles an entry the data do not, a zero one leaves the likelihood flat
# along it). `never` is a two-column matrix of pairs; `what` names the
# method.
ensure_pairs_observed <- function(never, x, what, call, penalty = NULL) {
  if (nrow(never) > 0L && !is.null(penalty)) {
    free <- penalty_entries(as_penalty(penalty), never[, 1], never[, 2]) == 0
    never <- never[free, , drop = FALSE]
  }
  if (nrow(never) == 0L) {
    return(invisible(x))
  }
  shown <- utils::head(seq_len(nrow(never)), 3L)
  pairs <- vapply(shown, function(k) {
    sprintf("%s and %s", variable_label(x, never[k, 1]),
            sub("^column ", "", variable_label(x, never[k, 2])))
  }, character(1))
  abort_sorn(
    sprintf(
      "%s needs the covariance of every pair %s, but %s never observed together in two rows: %s%s. %s",
      what,
      if (is.null(penalty)) "of variables" else "left unpenalised",
      if (nrow(never) == 1L) "one pair is" else sprintf("%d pairs are", nrow(never)),
      paste(pairs, collapse = "; "),
      if (nrow(never) > 3L) sprintf(" and %d more", nrow(never) - 3L) else "",
      if (is.null(penalty)) {
        "Use `missing = \"em\"` with a positive penalty, which settles such pairs, or remove one variable of each pair."
      } else {
        "Give them a positive penalty, or remove one variable of each pair."
      }
    ),
    call = call, class = "sorn_missing", pairs = never
  )
}

# The rows grouped by their pattern of missing entries, so that each
# pattern's factorisation serves all its rows: a list of `rows` and
# `missing` (the positions missing), complete rows left out.
missing_patterns <- function(observed) {
  incomplete <- which(rowSums(!observed) > 0L)
  if (length(incomplete) == 0L) {
    return(list())
  }
  keys <- apply(!observed[incomplete, , drop = FALSE], 1L, function(row) {
    paste(which(row), collapse = ",")
  })
  groups <- split(incomplete, factor(keys, levels = unique(keys)))
  lapply(unname(groups), function(rows) {
    list(rows = rows, missing = which(!observed[rows[[1]], ]))
  })
}

# How much is missing, as fits report it: the missing entries
# (`n_missing`, and their `fraction` of all entries), the rows with none
# (`complete_rows`), the columns with some (`incomplete_columns`), and the
# method that fills them.
missing_summary <- function(observed, method) {
  absent <- !observed
  list(
    method = method, n_missing = sum(absent),
    fraction = mean(absent), complete_rows = sum(rowSums(absent) == 0L),
    incomplete_columns = sum(colSums(absent) > 0L)
  )
}

# The pairwise-complete covariance (or correlation) of the scores: each
# entry from the rows where both variables are observed. Rank
# correlations are sine-transformed Spearman correlations of the observed
# pairs, made positive semi-definite as with complete data.
pairwise_covariance <- function(scores, scale, transform) {
  use <- "pairwise.complete.obs"
  if (transform == "rank") {
    R <- 2 * sin(pi / 6 * stats::cor(scores, method = "spearman", use = use))
    R <- (R + t(R)) / 2
    diag(R) <- 1
    return(nearest_correlation(R))
  }
  S <- if (scale == "correlation") {
    stats::cor(scores, use = use)
  } else {
    stats::cov(scores, use = use)
  }
  S <- (S + t(S)) / 2
  if (scale == "correlation") {
    diag(S) <- 1
  }
  S
}

# TRUE when a pairwise covariance is not positive semi-definite (its
# smallest eigenvalue below zero by more than rounding), which is when a
# small penalty has no minimiser.
pairwise_indefinite <- function(S) {
  values <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
  min(values) < -1e-10 * max(abs(values), 1)
}

# Runs `solve` (a function fitting a pairwise problem) and, when the
# pairwise covariance is indefinite, says so in a "sorn_unbounded" error:
# that is why a small penalty has no minimiser there.
explain_pairwise_unbounded <- function(problem, solve) {
  if (!identical(problem$missing$method, "pairwise")) {
    return(solve())
  }
  tryCatch(solve(), sorn_unbounded = function(e) {
    if (pairwise_indefinite(as.matrix(problem$S))) {
      e$message <- paste(
        e$message,
        "The pairwise-complete covariance of `x` is not positive semi-definite (its entries come from different rows), so small penalties have no minimiser; use a larger penalty, or `missing = \"em\"`, whose estimate always exists."
      )
    }
    stop(e)
  })
}

# What a fit from incomplete data records (its `missing` field): how much
# was missing (missing_summary()), the method, the mean of the scores the
# fit estimates (`mean`, zero for the pairwise covariance), the observed
# data's log-likelihood at the fit (`loglik`, see observed_loglik()),
# and for EM the `iterations`, whether it `converged`, the objective F
# at the start and after each iteration (`trace`) and each M-step's
# duality gap (`gaps`), which bounds how far F can rise in that step.
fit_missing_record <- function(problem, X, mean = NULL, iterations = NA_integer_,
                               converged = NA, trace = numeric(0),
                               gaps = numeric(0)) {
  record <- problem$missing
  mean <- mean %||% numeric(ncol(record$z))
  c(record$summary, list(
    mean = mean, iterations = as.integer(iterations), converged = converged,
    loglik = if (is.null(X)) NA_real_ else {
      observed_loglik(record$z, record$patterns, mean, X)
    },
    trace = trace, gaps = gaps
  ))
}

# The training summary of a fit from incomplete data: what standardised
# the observed values, and for a transform the data themselves.
incomplete_training <- function(problem) {
  record <- problem$missing
  list(center = record$center, sd = record$sd,
       reference = if (identical(problem$transform, "none")) NULL else problem$x)
}

# The observed-data log-likelihood of scores `z` (NA where missing, rows
# grouped by `patterns`) under the Gaussian with mean `mean` and
# precision `X`, in the convention of logLik() for complete data (where
# the covariance has denominator n - 1, so that the two agree when
# nothing is missing): -1/2 sum_i (n / (n - 1) q_i - log det P_i + o_i
# log(2 pi)), with P_i the precision of row i's observed entries, q_i its
# quadratic form and o_i their number.
observed_loglik <- function(z, patterns, mean, X) {
  parts <- observed_terms(z, patterns, mean, as.matrix(X))
  if (is.null(parts)) {
    return(-Inf)
  }
  n <- nrow(z)
  -0.5 * (n / (n - 1) * sum(parts$q) - sum(parts$log_det) +
            sum(parts$observed) * log(2 * pi))
}

# Each row's quadratic form `q`, log det of its observed entries'
# precision `log_det` and number of observed entries (`observed`), from
# the E-step's conditional means (em_expectations()); NULL when X is not
# positive definite.
observed_terms <- function(z, patterns, mean, X) {
  expected <- em_expectations(z, patterns, mean, X, statistics = FALSE)
  if (is.null(expected)) {
    return(NULL)
  }
  expected[c("q", "log_det", "observed")]
}

# The mean Gaussian log-likelihood per row of new data with missing
# entries under a fit (sorn_score()): each row's observed entries, scored
# at their marginal model, half the per-row figure of observed_loglik()
# without the n / (n - 1) of the training convention.
score_incomplete <- function(z, mean, X) {
  observed <- !missing_entries(z)
  parts <- observed_terms(z, missing_patterns(observed), mean, as.matrix(X))
  if (is.null(parts)) {
    return(-Inf)
  }
  mean(parts$log_det - parts$q - parts$observed * log(2 * pi)) / 2
}

# Refuses inference on a fit from incomplete data: the de-biased
# estimator's variance rests on the sample covariance of complete rows.
refuse_incomplete_inference <- function(fit, call) {
  if (is.null(fit$missing)) {
    return(invisible(fit))
  }
  abort_inference(
    sprintf(
      "Inference needs a fit from complete data: this fit's data missed %s of their entries (filled by %s), and no variance of the de-biased estimate is derived for that. Fit the complete rows for intervals (`x[stats::complete.cases(x), ]`), or read the graph without them.",
      format_percent(fit$missing$fraction),
      if (fit$missing$method == "em") "EM" else "the pairwise covariance"
    ),
    "sorn_inference_missing", call = call
  )
}

# A line for print() and summary(): how much was missing, and how it was
# filled.
missing_line <- function(record) {
  if (is.null(record)) {
    return(character())
  }
  how <- if (record$method == "em") {
    sprintf(
      "filled by EM (%s%s; observed-data log-likelihood %s)",
      plural(record$iterations, "iteration"),
      if (isFALSE(record$converged)) ", not converged" else "",
      format(record$loglik, digits = 6)
    )
  } else {
    "fitted from the pairwise-complete covariance"
  }
  sprintf("  missing: %s of entries (%s in %s; %s complete), %s\n",
          format_percent(record$fraction), plural(record$n_missing, "value"),
          plural(record$incomplete_columns, "column"),
          plural(record$complete_rows, "row"), how)
}

# incomplete_input() for the user's `x` (checked here, NA allowed; `n`
# refused as for complete data), with the EM settings in the record.
incomplete_data_input <- function(x, n, scale, transform, method, em_tol,
                                  em_max_iter, call) {
  if (!is.null(n)) {
    abort_sorn(
      "`n` is the number of rows of `x`; give `n` only with `S`.",
      call = call
    )
  }
  check_variable_names(colnames(x), "x", call = call)
  x <- check_data(x, call = call, allow_missing = TRUE)
  input <- incomplete_input(x, scale, transform, method, call = call)
  input$missing$tol <- em_tol
  input$missing$max_iter <- em_max_iter
  input
}

# npn_scores() of each column's observed values (NA kept): ranks among
# them, and the score scale of as many untied values.
observed_npn_scores <- function(x) {
  scores <- x
  for (j in seq_len(ncol(x))) {
    seen <- !is.na(x[, j])
    count <- sum(seen)
    ranks <- rank(x[seen, j], ties.method = "average")
    scores[seen, j] <- stats::qnorm(ranks / (count + 1)) /
      untied_score_sd(count)
  }
  scores
}

# reference_scores() against reference columns with missing entries:
# new values placed among each column's observed values alone.
observed_reference_scores <- function(newdata, reference) {
  scores <- newdata
  for (j in seq_len(ncol(reference))) {
    sorted <- sort(reference[, j])
    count <- length(sorted)
    below <- findInterval(newdata[, j], sorted, left.open = TRUE)
    at_or_below <- findInterval(newdata[, j], sorted)
    ranks <- below + (at_or_below - below + 1) / 2
    scores[, j] <- stats::qnorm(ranks / (count + 1)) / untied_score_sd(count)
  }
  scores
}

# The line print() gives a path from incomplete data.
path_missing_line <- function(record) {
  if (is.null(record)) {
    return(character())
  }
  sprintf("  missing: %s of entries (%s in %s; %s complete), %s\n",
          format_percent(record$fraction), plural(record$n_missing, "value"),
          plural(record$incomplete_columns, "column"),
          plural(record$complete_rows, "row"),
          if (record$method == "em") {
            "filled by EM at each penalty"
          } else {
            "fitted from the pairwise-complete covariance"
          })
}

# glance()'s row of a fit, with the share of entries missing and the
# method that filled them for a fit from incomplete data, and for EM its
# iterations.
missing_glance <- function(fit, row) {
  record <- fit$missing
  if (is.null(record)) {
    return(row)
  }
  cbind(row, data.frame(
    missing_fraction = record$fraction, missing_method = record$method,
    em_iterations = record$iterations, stringsAsFactors = FALSE
  ))
}

# An EM fit's refit is a fit of the observed data, which the fit does not
# hold: sorn() and sorn_select() make it where the data are at hand.
refuse_em_refit <- function(fit, call) {
  if (!identical(fit$missing$method, "em")) {
    return(invisible(fit))
  }
  abort_sorn(
    "`fit` was fitted by EM from data with missing values, and its refit maximises the observed data's likelihood on its graph, which needs those data: use `sorn(x, ..., missing = \"em\", refit = TRUE)` or `sorn_select(path, refit = TRUE)`.",
    call = call, class = "sorn_missing"
  )
}

