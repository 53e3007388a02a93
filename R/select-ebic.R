# EBIC: the extended BIC of each graph of the path, on the penalised
# likelihood or on the maximum-likelihood refit of the graph.

# Extended BIC over the fits of the path, on the penalised estimates or on
# the maximum-likelihood refits of their graphs.
select_ebic <- function(path, gamma, refit, selectable, call) {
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
  seeds <- NULL
  if (refit) {
    # One seed per penalty, so that the refit returned for the selection
    # is the very one that was scored.
    seeds <- sample.int(.Machine$integer.max, length(path$fits))
    loss <- ebic_refit_losses(path, selectable, seeds, n, cost, call = call)
  } else {
    loss <- vapply(path$fits, function(fit) {
      sum(S * fit$precision) - log_det_pd(fit$precision)
    }, numeric(1))
  }
  scores <- n * loss + n_edges * cost
  scores[is.na(scores) | !selectable] <- Inf
  index <- which.min(scores)
  refits <- vector("list", length(path$fits))
  if (refit) {
    refits[[index]] <- with_seed(seeds[[index]], refit_fit(
      path$fits[[index]], tol = path$tol, max_iter = path$max_iter,
      call = call, quiet = TRUE
    ))
  }
  # which.min keeps the first minimum, i.e. the sparser graph on ties.
  list(index = index, scores = scores, n_hit = 0L, refits = refits,
       extras = list(gamma = gamma, ebic_refit = refit))
}

# tr(S X) - log det X at the maximum-likelihood refit of each graph of the
# path, from the largest penalty down (each distinct graph solved once,
# under its penalty's seed, without certificates). The scan stops at the
# first refit that does not converge, and once the score has risen on
# three distinct graphs in a row past the best one: the dense graphs it
# skips are the slowest to refit, and their edge cost already dominates.
# Skipped penalties get NA.
ebic_refit_losses <- function(path, selectable, seeds, n, cost, call) {
  S <- path$S
  loss <- rep(NA_real_, length(path$fits))
  previous <- NULL
  best <- Inf
  rises <- 0L
  for (k in which(selectable)) {
    fit <- path$fits[[k]]
    graph <- fit$precision != 0
    if (!is.null(previous) && identical(graph, previous$graph)) {
      loss[[k]] <- previous$loss
      next
    }
    solved <- with_seed(seeds[[k]], refit_solve(
      S, graph, tol = path$tol, max_iter = path$max_iter, call = call
    ))
    if (solved$hit_max_iter) {
      break
    }
    loss[[k]] <- sum(S * solved$X) - log_det_pd(solved$X, solved$blocks)
    previous <- list(graph = graph, loss = loss[[k]])
    score <- n * loss[[k]] + fit$n_edges * cost
    if (is.na(score) || score >= best) {
      rises <- rises + 1L
      if (rises >= 3L) break
    } else {
      best <- score
      rises <- 0L
    }
  }
  loss
}
