# EBIC: the extended BIC of each graph of the path, on the penalised
# likelihood or on the maximum-likelihood refit of the graph.

# Extended BIC over the fits of the path, on the penalised estimates or on
# the maximum-likelihood refits of their graphs. With `keep_refit` (the
# selection returns a refit), the selected graph's refit, made under the
# seed it was scored with, is kept in `refits`.
select_ebic <- function(path, gamma, refit, selectable, call,
                        keep_refit = TRUE) {
  n <- path$n
  if (is.null(n)) {
    abort_sorn(paste0(
      "EBIC needs the number of observations, but `path` was built from ",
      "`S` without `n`. Rebuild it with `sorn_path(S = S, n = ...)` or ",
      "from the data `x`."
    ), call = call)
  }
  S <- path$S
  p <- ncol(S)
  n_edges <- vapply(path$fits, function(fit) fit$n_edges, numeric(1))
  cost <- log(n) + 4 * gamma * log(p)
  scan <- list(n_hit = 0L, n_refits = 0L, unscored = integer(0))
  if (refit) {
    # One seed per penalty, so that the refit returned for the selection
    # is the very one that was scored.
    seeds <- draw_seeds(length(path$fits))
    scan <- ebic_refit_scan(path, selectable, seeds, n, cost, call = call)
    loss <- scan$loss
  } else {
    loss <- vapply(path$fits, function(fit) {
      sum(S * fit$precision) - log_det_pd(fit$precision)
    }, numeric(1))
  }
  scores <- n * loss + n_edges * cost
  scores[is.na(scores) | !selectable] <- Inf
  # which.min keeps the first minimum, i.e. the sparser graph on ties.
  index <- which.min(scores)
  refits <- NULL
  if (refit && keep_refit) {
    refits <- vector("list", length(path$fits))
    refits[[index]] <- with_seed(seeds[[index]], refit_fit(
      path$fits[[index]], tol = path$tol, max_iter = path$max_iter,
      call = call, quiet = TRUE
    ))
  }
  new_criterion_result(
    index = index, scores = scores, n_hit = scan$n_hit,
    n_refits = scan$n_refits, refits = refits,
    extras = list(gamma = gamma, ebic_refit = refit,
                  unscored = scan$unscored)
  )
}

# tr(S X) - log det X at the maximum-likelihood refit of each graph of the
# path, from the largest penalty down (each run of equal graphs solved
# once, under the seed of its first penalty, without certificates). The
# scan stops at the first graph without a maximum-likelihood estimate
# (refit_solve()) or refit that does not converge, and once the score
# has risen on three distinct graphs in a row past the best one: the dense
# graphs it skips are the slowest to refit, and their edge cost already
# dominates. Skipped penalties get NA. The refits go through seeded_map(),
# a round of them at a time (round_size(): one in turn; one per worker on
# a plan, at most 64, of which those past the stop are dropped), so the
# scan is the same wherever they run. Returns `loss`, `n_refits` (graphs
# scanned), `n_hit` (1 when the scan stopped at a refit that hit
# `max_iter`) and `unscored` (the penalties from a graph without an
# estimate on).
ebic_refit_scan <- function(path, selectable, seeds, n, cost, call) {
  runs <- graph_runs(path$fits, which(selectable))
  problem <- refit_problem(path$S, path$n, path$scale, tol = path$tol,
                           max_iter = path$max_iter)
  task <- ebic_task(problem, call)
  per_round <- round_size(64L)
  loss <- rep(NA_real_, length(path$fits))
  state <- list(best = Inf, rises = 0L, n_refits = 0L, n_hit = 0L,
                stop = FALSE, no_estimate = FALSE)
  unscored <- integer(0)
  start <- 1L
  while (start <= length(runs) && !state$stop) {
    round <- runs[start:min(length(runs), start + per_round - 1L)]
    leads <- vapply(round, `[[`, integer(1), "lead")
    refits <- seeded_map(length(round), task, progress = FALSE,
                         label = "EBIC refits",
                         inputs = lapply(round, `[[`, "graph"),
                         seeds = seeds[leads])
    for (r in seq_along(round)) {
      state <- ebic_scan_step(state, refits[[r]],
                              path$fits[[leads[[r]]]]$n_edges, n, cost)
      if (state$no_estimate) {
        # This graph and the smaller penalties after it: not scored.
        unscored <- unlist(lapply(runs[(start + r - 1L):length(runs)],
                                  `[[`, "members"))
        break
      }
      if (state$n_hit > 0L) break
      loss[round[[r]]$members] <- refits[[r]]$loss
      if (state$stop) break
    }
    start <- start + length(round)
  }
  list(loss = loss, n_refits = state$n_refits, n_hit = state$n_hit,
       unscored = unscored)
}

# The penalties `ks` of the path grouped into runs of equal graphs, in
# order: each run's first penalty (`lead`), its `members` and the `graph`.
graph_runs <- function(fits, ks) {
  runs <- list()
  previous <- NULL
  for (k in ks) {
    graph <- fit_graph(fits[[k]])
    if (!is.null(previous) && identical(graph, previous)) {
      last <- length(runs)
      runs[[last]]$members <- c(runs[[last]]$members, k)
      next
    }
    runs[[length(runs) + 1L]] <- list(lead = k, members = k, graph = graph)
    previous <- graph
  }
  runs
}

# One refit of the EBIC scan: its loss tr(S X) - log det X, computed where
# it ran, and whether it stopped at `max_iter`.
ebic_task <- function(problem, call) {
  force(problem)
  force(call)
  function(i, graph) {
    solved <- refit_solve(problem, graph, call = call)
    loss <- if (solved$hit_max_iter || solved$no_estimate) {
      NA_real_
    } else {
      sum(problem$S * solved$X) - log_det_pd(solved$X, solved$blocks)
    }
    list(loss = loss, hit_max_iter = solved$hit_max_iter,
         no_estimate = solved$no_estimate)
  }
}

# The scan's state after one more refit: a graph without an estimate ends
# it (`no_estimate`), as do a refit that hit `max_iter` (n_hit = 1) and
# three rises in a row past the best score.
ebic_scan_step <- function(state, refit, n_edges, n, cost) {
  state$n_refits <- state$n_refits + 1L
  if (refit$no_estimate) {
    state$no_estimate <- TRUE
    state$stop <- TRUE
    return(state)
  }
  if (refit$hit_max_iter) {
    state$n_hit <- 1L
    state$stop <- TRUE
    return(state)
  }
  score <- n * refit$loss + n_edges * cost
  if (is.na(score) || score >= state$best) {
    state$rises <- state$rises + 1L
    state$stop <- state$rises >= 3L
  } else {
    state$best <- score
    state$rises <- 0L
  }
  state
}
