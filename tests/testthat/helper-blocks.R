# Covariances whose thresholded graph splits into known blocks: AR(1)
# chains (correlation 0.6^|i - j|, random variances) of the given sizes,
# scattered over the variable order, with `n_isolated` variables left
# alone. Entries between blocks are zero, or with `noise` drawn uniformly
# from (-noise, noise): not zero, yet below any penalty above `noise`.
covariance_in_blocks <- function(sizes, n_isolated = 0, seed = 1,
                                 scattered = TRUE, noise = 0) {
  set.seed(seed)
  p <- sum(sizes) + n_isolated
  position <- if (scattered) sample.int(p) else seq_len(p)
  S <- matrix(0, p, p)
  start <- 0
  blocks <- list()
  for (size in sizes) {
    members <- position[start + seq_len(size)]
    d <- sqrt(stats::runif(size, 0.5, 2))
    S[members, members] <- 0.6^abs(outer(seq_len(size), seq_len(size), "-")) *
      outer(d, d)
    blocks[[length(blocks) + 1]] <- sort(members)
    start <- start + size
  }
  isolated <- position[start + seq_len(n_isolated)]
  S[cbind(isolated, isolated)] <- stats::runif(n_isolated, 0.5, 2)
  if (noise > 0) {
    between <- S == 0
    E <- matrix(stats::runif(p * p, -noise, noise), p, p)
    S[between] <- ((E + t(E)) / 2)[between]
  }
  list(S = S, blocks = blocks, isolated = sort(isolated))
}
