# The records that flow between files: a prepared problem, a fit, a path,
# a criterion's result and a selection. Each is built in one place
# (`new_*()`, no checks) so that every route yields the same fields;
# `validate_problem()` checks a problem the package built, and
# validate_fit(), validate_path() and validate_selection() (below) check
# fits, paths and selections handed back by users (edited, or saved and
# read back), on entry to every function that trusts their structure.

# A prepared problem: what prepare_fit() resolves, and what every solve
# reads.
# * `S`: the covariance (or correlation) matrix, exactly symmetric, with
#   matching dimnames or none: a dense matrix, or a "dsCMatrix" holding
#   the entries screening and solving read (a sparse S as given, or the
#   blocks of the data's covariance); NULL until a penalty is known when
#   it is to come from the data (`source`);
# * `n`: the number of observations, or NULL; `x`: the data, or NULL;
# * `source`: for fits from data without a dense S, the data as the
#   covariance sees them (data_source()), else NULL;
# * `scale`, `penalize_diagonal`, `screen`, `tol`, `max_iter`,
#   `transform`: the settings, as the arguments of sorn();
# * `sparse`: whether the estimate is kept in sparse storage;
# * `larger_penalty`: the setting that gives a larger (smallest) penalty,
#   as the advice of refusals names it: `lambda` for a fit, the grid's
#   settings for a path (larger_penalty_setting()).
new_problem <- function(S, n = NULL, x = NULL, scale = "covariance",
                        penalize_diagonal = TRUE, screen = TRUE, tol = 1e-6,
                        max_iter = 1000L, transform = "none",
                        sparse = FALSE, source = NULL,
                        larger_penalty = larger_penalty_setting(),
                        missing = NULL) {
  fields <- list(S = S, n = n, x = x, scale = scale,
                 penalize_diagonal = penalize_diagonal, screen = screen,
                 tol = tol, max_iter = max_iter, transform = transform,
                 sparse = sparse, source = source,
                 larger_penalty = larger_penalty)
  # Only for data with missing entries (R/missing.R).
  if (!is.null(missing)) {
    fields$missing <- missing
  }
  structure(fields, class = "sorn_problem")
}

# What gives a larger penalty, for advice: `lambda` for one fit; for a
# path, larger penalties in the `lambda` given, or for a grid built from
# `lambda_min_ratio` a larger ratio (its smallest penalty is the one that
# forms the largest blocks).
larger_penalty_setting <- function(path = FALSE, grid = FALSE) {
  if (!path) {
    "a larger `lambda`"
  } else if (grid) {
    "a larger `lambda_min_ratio`"
  } else {
    "larger penalties in `lambda`"
  }
}

# Checks the fields of a problem record without reading S beyond its
# shape (a pass over a large S costs more than the check is worth).
validate_problem <- function(problem, call = sys.call(-1)) {
  S <- problem$S
  p <- problem_size(problem)
  flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)
  fields <- c(
    S = if (is.null(S)) {
      !is.null(problem$source)
    } else {
      is_covariance_storage(S)
    },
    n = is.null(problem$n) || is_observation_count(problem$n),
    x = is.null(problem$x) || (is.matrix(problem$x) &&
                                 ncol(problem$x) == p),
    scale = isTRUE(problem$scale %in% c("covariance", "correlation")),
    penalize_diagonal = flag(problem$penalize_diagonal),
    screen = flag(problem$screen),
    tol = is.numeric(problem$tol) && length(problem$tol) == 1L &&
      isTRUE(problem$tol > 0 && problem$tol < 1),
    max_iter = is.integer(problem$max_iter) &&
      length(problem$max_iter) == 1L && isTRUE(problem$max_iter >= 1L),
    transform = isTRUE(problem$transform %in% c("none", "npn", "rank")),
    sparse = flag(problem$sparse),
    larger_penalty = is.character(problem$larger_penalty) &&
      length(problem$larger_penalty) == 1L
  )
  broken <- c(if (!inherits(problem, "sorn_problem")) "class",
              names(fields)[!fields])
  if (length(broken) > 0L) {
    abort_sorn(sprintf(
      "Internal error: a problem record with a broken `%s`; please report it.",
      broken[[1]]
    ), call = call)
  }
  invisible(problem)
}

# The number of variables of a problem, and their names (NULL when
# unnamed), whether S is formed yet or not.
problem_size <- function(problem) {
  if (is.null(problem$S)) ncol(problem$source$x) else nrow(problem$S)
}

problem_names <- function(problem) {
  if (is.null(problem$S)) colnames(problem$source$x) else rownames(problem$S)
}

# A fit, as sorn() documents it, built with every field at once. Every
# route that builds one comes here: fit_at_penalty() (so sorn(), the path
# and the refit) and unbounded_fit() (a penalty without a minimiser: no
# estimate, `unbounded = TRUE` with the reason, the direction along which
# the objective falls and its slope). A fit is never changed afterwards:
# update_fit() builds a new one.
new_fit <- function(precision, covariance, lambda, S, n, scale, objective,
                    kkt_violation, kkt_violation_raw, duality_gap,
                    duality_gap_raw, hit_max_iter, minimiser, n_edges,
                    n_blocks, call, transform, training,
                    unbounded = FALSE, unbounded_reason = NULL,
                    direction = NULL, slope = NULL, collinear = NULL,
                    shortfall = NULL, missing = NULL) {
  fields <- list(
    precision = precision, covariance = covariance, lambda = lambda,
    S = S, n = n, scale = scale, objective = objective,
    kkt_violation = kkt_violation, kkt_violation_raw = kkt_violation_raw,
    duality_gap = duality_gap, duality_gap_raw = duality_gap_raw,
    hit_max_iter = hit_max_iter, minimiser = minimiser, n_edges = n_edges,
    n_blocks = n_blocks, call = call, transform = transform,
    training = training, unbounded = unbounded,
    unbounded_reason = unbounded_reason, direction = direction,
    slope = slope
  )
  # Only where there are some, so that other fits keep their fields.
  if (!is.null(collinear)) {
    fields$collinear <- collinear
  }
  if (!is.null(shortfall)) {
    fields$shortfall <- shortfall
  }
  if (!is.null(missing)) {
    fields$missing <- missing
  }
  validate_fit_record(structure(fields, class = "sorn_fit"))
}

# A new fit with the fields named in `...` replaced (the others as in
# `fit`), built and checked as new_fit() builds every fit: for a path's
# fit that comes back from its task without `S` and the training summary,
# or with a sparse estimate to be made dense.
update_fit <- function(fit, ...) {
  changes <- list(...)
  known <- names(formals(new_fit))
  broken <- c(
    if (!inherits(fit, "sorn_fit") || inherits(fit, "sorn_refit")) "class",
    setdiff(names(changes), known)
  )
  if (length(broken) > 0L) {
    abort_sorn(sprintf(
      "Internal error: a fit updated with a broken `%s`; please report it.",
      broken[[1]]
    ), call = sys.call(-1))
  }
  fields <- unclass(fit)
  fields[names(changes)] <- changes
  # Quoted, so that the `call` field is passed as it is, not evaluated.
  do.call(new_fit, fields[intersect(known, names(fields))], quote = TRUE)
}

# Checks that a fit record holds its fields in their places: the estimate
# and its inverse both present (of the size of `S`, when `S` is there) or
# both absent (a penalty without a minimiser). Reads shapes only.
validate_fit_record <- function(fit) {
  size <- function(m) if (is.null(m)) NA_integer_ else as.integer(nrow(m))
  sizes <- c(precision = size(fit$precision),
             covariance = size(fit$covariance), S = size(fit$S))
  estimate <- !is.null(fit$precision)
  fields <- c(
    precision = estimate || isTRUE(fit$unbounded),
    covariance = is.null(fit$covariance) == !estimate &&
      (!estimate || identical(sizes[["covariance"]], sizes[["precision"]])),
    S = is.null(fit$S) || !estimate ||
      identical(sizes[["S"]], sizes[["precision"]]),
    lambda = inherits(fit$lambda, "sorn_penalty"),
    hit_max_iter = is.logical(fit$hit_max_iter) &&
      length(fit$hit_max_iter) == 1L,
    transform = isTRUE(fit$transform %in% c("none", "npn", "rank"))
  )
  if (!all(fields)) {
    abort_sorn(sprintf(
      "Internal error: a fit record with a broken `%s`; please report it.",
      names(fields)[!fields][[1]]
    ), call = sys.call(-1))
  }
  fit
}

# A refit: the fields of the refitted fit and `penalized`, the fit whose
# graph it refits.
new_refit <- function(refitted, penalized) {
  structure(c(unclass(refitted), list(penalized = penalized)),
            class = c("sorn_refit", class(refitted)))
}

# What solve_penalty() returns, from its `fields`: the estimate `X` and
# its inverse `W` (dense or "dsCMatrix"), whether any block hit the
# iteration limit, whether a minimiser is certified (`minimiser`), the
# `blocks` (index sets) over which X and W are block diagonal and the
# `collinear` record (collinear_record(), or NULL), the `shortfall` of
# the block furthest above `tol` (or NULL), followed, when
# certified, by the certificates summed over the blocks
# (sum_certificates()). Checks that the fields are these, in this order.
new_solution <- function(fields) {
  solution <- c("X", "W", "hit_max_iter", "minimiser", "blocks", "collinear",
                "shortfall")
  certificates <- c("objective", "kkt_violation", "kkt_violation_raw",
                    "duality_gap", "n_edges")
  given <- names(fields)
  if (!identical(given, solution) &&
        !identical(given, c(solution, certificates))) {
    abort_sorn(
      "Internal error: a solution record with other fields; please report it.",
      call = sys.call(-1)
    )
  }
  fields
}

# What part_solve() returns for a subsample or training fold at one
# penalty: the variables that went to the solver (`active`, positions
# among the part's kept columns), the estimate `X` on them (NULL when
# none did, or when there is no minimiser) and its `blocks`, whether the
# iteration limit was hit and whether the part has no minimiser there
# (`unbounded`).
new_part_solution <- function(active, X = NULL, blocks = list(),
                              hit_max_iter = FALSE, unbounded = FALSE) {
  list(active = active, X = X, blocks = blocks, hit_max_iter = hit_max_iter,
       unbounded = unbounded)
}

# What refit_solve() returns for one graph: a solution's fields
# (new_solution(), without certificates) and `no_estimate`, TRUE when the
# graph has no maximum-likelihood estimate (certified) or its refit
# diverged; X is then NULL, `blocks` empty and `hit_max_iter` FALSE.
new_refit_solution <- function(solved = NULL) {
  if (is.null(solved)) {
    return(list(X = NULL, blocks = list(), hit_max_iter = FALSE,
                no_estimate = TRUE))
  }
  c(solved, list(no_estimate = FALSE))
}

# A path, as sorn_path() documents it: the penalties, their fits, and the
# problem's covariance, data and settings. Every fit of a path has the
# path's S and training summary (`training`, the same for all), and
# serialize() writes an object once per reference to it: stored in each
# fit, S would be written once per penalty. So the path keeps them once
# and its fits without them; reading `fits` from the path (`$`, `[[` or
# `[`, below) gives each fit back whole, as sorn() returns one.
new_path <- function(lambda, fits, hit_max_iter, unbounded, problem, call,
                     training = NULL) {
  settings <- c("x", "n", "scale", "penalize_diagonal", "screen", "tol",
                "max_iter", "transform")
  structure(
    c(
      list(
        lambda = lambda, fits = lapply(fits, without_shared_fields),
        n_edges = vapply(fits, function(fit) fit$n_edges, integer(1)),
        hit_max_iter = hit_max_iter, unbounded = unbounded, S = problem$S
      ),
      unclass(problem)[settings],
      list(training = training, call = call),
      if (!is.null(problem$missing)) {
        list(missing = path_missing_record(problem))
      }
    ),
    class = "sorn_path"
  )
}

# The fields every fit of a path shares with the path, by the same name.
shared_fit_fields <- c("S", "training")

# An EM fit keeps its own S, the expected covariance of its last E-step.
without_shared_fields <- function(fit) {
  shared <- shared_fit_fields
  if (identical(fit$missing$method, "em")) {
    shared <- setdiff(shared, "S")
  }
  fit[shared] <- list(NULL)
  fit
}

# The fits of `path` as stored (`fits`), each given the path's shared
# fields where it holds none (a path saved before they were shared holds
# its own).
path_fits <- function(fits, path) {
  if (!is.list(fits)) {
    return(fits)
  }
  shared <- lapply(stats::setNames(nm = shared_fit_fields), function(name) {
    .subset2(path, name)
  })
  lapply(fits, function(fit) {
    if (!is.list(fit)) {
      return(fit)
    }
    for (name in shared_fit_fields) {
      if (is.null(.subset2(fit, name))) {
        fit[name] <- list(shared[[name]])
      }
    }
    fit
  })
}

# Field `i` of a path (a name, matched as `$` or `[[` match it, or a
# position), its fits whole.
path_field <- function(path, i, exact = TRUE) {
  value <- .subset2(path, i, exact = exact)
  fields <- names(path)
  name <- if (!is.character(i)) {
    fields[i]
  } else if (isTRUE(exact)) {
    fields[match(i, fields)]
  } else {
    fields[pmatch(i, fields)]
  }
  if (identical(name, "fits")) path_fits(value, path) else value
}

#' @export
`$.sorn_path` <- function(x, name) {
  path_field(x, name, exact = FALSE)
}

#' @export
`[[.sorn_path` <- function(x, i, exact = TRUE) {
  if (length(i) > 1L) {
    return(x[[i[[1]]]][[i[-1L]]])
  }
  path_field(x, i, exact = exact)
}

#' @export
`[.sorn_path` <- function(x, ...) {
  out <- NextMethod()
  at <- which(names(out) == "fits")
  for (k in at) {
    out[[k]] <- path_fits(out[[k]], x)
  }
  out
}

# What every criterion of sorn_select() returns:
# * `index`: the position of the selected penalty on the path;
# * `scores`: one per penalty, Inf where a penalty cannot be selected;
# * `n_hit`: the refits that stopped at `max_iter` (subsamples or folds
#   with such a refit, for StARS and CV; for EBIC, the refit its scan
#   stopped at);
# * `n_refits`: the refits made (subsamples, folds, distinct graphs of the
#   EBIC scan; 0 for RIC and EBIC on the penalised likelihood);
# * `refits`: a list with the refit of each penalty that has one, for
#   sorn_select(refit = TRUE) to reuse, or NULL;
# * `extras`: the criterion's own fields of the selection;
# * `path`: the path with the penalties the criterion added (RIC's own),
#   or NULL when it is the path given.
new_criterion_result <- function(index, scores, n_hit = 0L, n_refits = 0L,
                                 refits = NULL, extras = list(),
                                 path = NULL) {
  list(index = index, scores = scores, n_hit = as.integer(n_hit),
       n_refits = as.integer(n_refits), refits = refits, extras = extras,
       path = path)
}

# A selection, as sorn_select() documents it, from a criterion's result
# and the selected fit.
new_selection <- function(criterion, result, fit, path, inference = NULL) {
  index <- result$index
  structure(
    c(
      list(
        criterion = criterion, scores = result$scores, index = index,
        lambda = path$lambda[[index]], fit = fit, path = path,
        grid_end = grid_end(index, length(path$lambda)),
        inference = inference
      ),
      result$extras
    ),
    class = "sorn_select"
  )
}

# Inference on a fit, as sorn_inference() documents it: the table of pairs
# (a data frame) with what describes the whole table as attributes.
new_inference <- function(table, diagonal, level, adjust, n, p, scale,
                          penalty, relative_penalty, n_edges, call) {
  structure(
    table,
    class = c("sorn_inference", "data.frame"),
    diagonal = diagonal, level = level, adjust = adjust, n = n, p = p,
    scale = scale, penalty = penalty, relative_penalty = relative_penalty,
    n_edges = n_edges, call = call
  )
}

# `x` must be a "sorn_fit" with the square matrices that its methods read;
# with `estimate = TRUE` also one that has an estimate (a penalty of a path
# without a minimiser has none). Signals a "sorn_error" otherwise.
validate_fit <- function(x, arg, estimate = FALSE, call = sys.call(-1)) {
  if (!inherits(x, "sorn_fit")) {
    abort_sorn(
      sprintf(
        "`%s` must be a \"sorn_fit\" object from `sorn()` (or one fit of a path, `path$fits[[k]]`); got %s.",
        arg, describe_value(x)
      ),
      call = call
    )
  }
  square <- is_square_storage
  size <- function(m) {
    if (inherits(m, "sorn_penalty")) m$p else nrow(m)
  }
  parts <- c("precision", "S", "lambda")
  # A penalty of a path without a minimiser has no estimate.
  no_estimate <- is.list(x) && isTRUE(x$unbounded) && is.null(x$precision)
  if (no_estimate) {
    parts <- parts[-1]
  }
  broken <- if (is.list(x)) {
    parts[!vapply(x[parts], function(m) {
      if (inherits(m, "sorn_penalty")) TRUE else square(m)
    }, logical(1))]
  } else {
    parts
  }
  if (length(broken) == 0L &&
      !all(vapply(x[parts], size, integer(1)) == nrow(x$S))) {
    broken <- "precision"
  }
  problem <- if (length(broken) > 0L) {
    sprintf("its `%s` is not a square numeric matrix of the size of the others",
            broken[[1]])
  } else {
    fit_inconsistency(x)
  }
  if (!is.null(problem)) {
    abort_sorn(
      sprintf("`%s` is a damaged \"sorn_fit\": %s. Refit it with `sorn()`.",
              arg, problem),
      call = call, class = "sorn_damaged"
    )
  }
  if (estimate && isTRUE(x$unbounded)) {
    abort_unbounded(
      sprintf(
        "`%s` has no estimate: the objective has no minimiser at its penalty (see `%s$unbounded_reason`). Use a fit at a larger penalty.",
        arg, arg
      ),
      direction = x$direction, slope = x$slope, call = call
    )
  }
  invisible(x)
}

# What is inconsistent in a fit's records besides its matrices, or NULL:
# the number of observations, and the penalised fit of a refit.
fit_inconsistency <- function(x) {
  n <- x$n
  if (!is.null(n) && !is_observation_count(n)) {
    return(sprintf("its `n` is not a number of observations (%d or more)",
                   min_observations))
  }
  if (inherits(x, "sorn_refit") && !inherits(x$penalized, "sorn_fit")) {
    return("its `penalized` is not the \"sorn_fit\" whose graph was refitted")
  }
  NULL
}

# `x` must be a "sorn_path" whose penalties, fits and edge counts line up:
# one fit per penalty, each made at that penalty and with the edge count,
# iteration-limit and minimiser records of the path. Only the records are
# read, not the matrices, so the check costs next to nothing.
validate_path <- function(x, arg, call = sys.call(-1)) {
  ok <- inherits(x, "sorn_path") && is.list(x) && is.numeric(x$lambda) &&
    length(x$lambda) > 0L && is.list(x$fits) &&
    is_matrix_storage(x$S)
  if (!ok) {
    abort_sorn(
      sprintf(
        "`%s` must be a \"sorn_path\" object from `sorn_path()`, with one fit and one edge count per penalty; got %s.",
        arg, if (inherits(x, "sorn_path")) "a damaged one" else describe_value(x)
      ),
      call = call
    )
  }
  problem <- path_inconsistency(x)
  if (!is.null(problem)) {
    abort_sorn(
      sprintf(
        "`%s` is a damaged \"sorn_path\": %s. Rebuild it with `sorn_path()`; to keep part of a path, subset `lambda` and refit rather than editing `fits`.",
        arg, problem
      ),
      call = call, class = "sorn_damaged"
    )
  }
  invisible(x)
}

# What is inconsistent in a path's records, or NULL.
path_inconsistency <- function(x) {
  n_lambda <- length(x$lambda)
  counts <- c(fits = length(x$fits), n_edges = length(x$n_edges),
              hit_max_iter = length(x$hit_max_iter))
  if (any(counts != n_lambda)) {
    name <- names(counts)[counts != n_lambda][[1]]
    return(sprintf("it has %d penalties but %d entries in `%s`", n_lambda,
                   counts[[name]], name))
  }
  p <- nrow(x$S)
  fits <- x$fits
  for (k in seq_len(n_lambda)) {
    fit <- fits[[k]]
    if (!inherits(fit, "sorn_fit") || !inherits(fit$lambda, "sorn_penalty")) {
      return(sprintf("`fits[[%d]]` is not a \"sorn_fit\"", k))
    }
    value <- fit$lambda$value
    if (length(value) != 1L || !isTRUE(value == x$lambda[[k]])) {
      return(sprintf(
        "`fits[[%d]]` was made at penalty %s, but `lambda[%d]` is %s", k,
        format(value[[1]], digits = 4), k, format(x$lambda[[k]], digits = 4)
      ))
    }
    has_estimate <- !is.null(fit$precision)
    if (has_estimate && !identical(as.integer(nrow(fit$precision)),
                                   as.integer(p))) {
      return(sprintf("`fits[[%d]]` has %d variables, `S` has %d", k,
                     nrow(fit$precision), p))
    }
    if (!has_estimate && !isTRUE(fit$unbounded)) {
      return(sprintf("`fits[[%d]]` has no estimate", k))
    }
    if (!identical(as.integer(fit$n_edges), as.integer(x$n_edges[[k]])) ||
        !identical(isTRUE(fit$hit_max_iter), isTRUE(x$hit_max_iter[[k]]))) {
      return(sprintf(
        "`fits[[%d]]` does not match `n_edges[%d]` and `hit_max_iter[%d]`",
        k, k, k
      ))
    }
  }
  NULL
}

# `x` must be a "sorn_select" whose selected penalty, fit and scores belong
# to its path (itself validated).
validate_selection <- function(x, arg, call = sys.call(-1)) {
  if (!inherits(x, "sorn_select") || !is.list(x)) {
    abort_sorn(sprintf(
      "`%s` must be a \"sorn_select\" object from `sorn_select()`; got %s.",
      arg, describe_value(x)
    ), call = call)
  }
  validate_path(x$path, sprintf("%s$path", arg), call = call)
  n_lambda <- length(x$path$lambda)
  index <- x$index
  problem <- if (!(is.numeric(index) && length(index) == 1L &&
                     isTRUE(index >= 1 && index <= n_lambda &&
                              index == round(index)))) {
    sprintf("`index` is not a position on its path of %d penalties", n_lambda)
  } else if (!isTRUE(x$lambda == x$path$lambda[[index]])) {
    sprintf("`lambda` is %s, but the penalty at `index` is %s",
            format(x$lambda, digits = 4),
            format(x$path$lambda[[index]], digits = 4))
  } else if (!is.numeric(x$scores) || length(x$scores) != n_lambda) {
    sprintf("`scores` has %d entries for %d penalties", length(x$scores),
            n_lambda)
  } else if (!inherits(x$fit, "sorn_fit")) {
    "`fit` is not a \"sorn_fit\""
  } else {
    selected <- if (inherits(x$fit, "sorn_refit")) x$fit$penalized else x$fit
    value <- selected$lambda$value
    if (length(value) != 1L || !isTRUE(value == x$lambda)) {
      sprintf("`fit` was made at penalty %s, but `lambda` is %s",
              format(selected$lambda$value[[1]], digits = 4),
              format(x$lambda, digits = 4))
    }
  }
  if (!is.null(problem)) {
    abort_sorn(
      sprintf(
        "`%s` is a damaged \"sorn_select\": %s. Select again with `sorn_select()`.",
        arg, problem
      ),
      call = call, class = "sorn_damaged"
    )
  }
  invisible(x)
}
