# Nearly collinear variables. A variable that is nearly a linear
# combination of others (a column recorded twice, a total next to its
# parts) makes S nearly singular along that combination; with a small
# penalty the optimal precision matrix has entries of order 1 / lambda
# there. The routine's coordinate descent moves one entry at a time, and
# along such a combination its Newton model is badly conditioned: from the
# identity start it climbs towards those entries by small steps until
# `max_iter`, and stops short of the accurate level (figures in
# bench/README.md, "Nearly collinear variables").
#
# Three things are done per block, all sound. The collinear variables are
# named (collinear_groups(), read off a Cholesky factor that the existence
# check computes anyway), so that the fit can say what to change. And the
# block is handed to the routine under another diagonal change of
# variables: scaled so that the routine's identity start is the diagonal
# of the inverse of the box point S + diag(Lambda) (its variance inflation
# factors, collinear_start()), which is of the order of the optimum there.
# The routine's first Newton direction, in closed form at a diagonal
# start, then builds the large entries between the collinear variables in
# one step. A diagonal change of variables gives the same minimiser, and
# the certificates are computed in the given units as for every block.
# From there the routine still approaches the optimum slowly, so after a
# few of its iterations its estimate is refined by Newton steps on its
# support (R/polish.R), kept only when they meet the optimality
# conditions. Blocks without collinear variables go to the routine alone.

# Variance inflation factor, in the box point S + diag(Lambda) on the scale
# S_ii + Lambda_ii = 1, from which a variable counts as collinear. An exact
# duplicate gives about 1 / (2 lambda): 500 at lambda = 1e-3, where the
# routine stalls from the identity start; 50 at lambda = 1e-2. From 50 up
# the routine alone ends in an inaccurate fit, which the treatment below
# solves exactly; below 50 it slows down but converges, and those blocks
# are left to it (figures in bench/README.md, "Nearly collinear
# variables").
collinear_vif <- 50

# Partial correlation (given every other variable of the block) from which
# a variable belongs to the group of a collinear one.
collinear_tie <- 0.5

# The upper Cholesky factor R of the matrix whose variance inflation
# factors tell collinear variables apart, on unit scale: the box point
# S + diag(Lambda), whose factor box_point_certifies() already made
# (`certified`), or NULL when it is not positive definite. A variable
# whose diagonal is not penalised gets its smallest off-diagonal penalty
# there instead, the scale below which its entries are not held back;
# that takes another factorisation, made only when the first does not
# rule collinearity out (adding to the diagonal only raises every R_kk).
collinear_factor <- function(S, Lambda, certified) {
  factor <- attr(certified, "factor")
  lifted <- which(diag(Lambda) == 0)
  if (length(lifted) == 0L || nrow(S) < 2L) {
    return(factor)
  }
  if (!is.null(factor) && !(min(diag(factor))^2 < 1 / collinear_vif)) {
    return(NULL)
  }
  off <- Lambda[, lifted, drop = FALSE]
  off[cbind(lifted, seq_along(lifted))] <- Inf
  lift <- apply(off, 2L, min)
  M <- S
  M[cbind(lifted, lifted)] <- S[cbind(lifted, lifted)] + lift
  cholesky_factor(M)
}

# The collinear variables of one block, from `factor`, an upper Cholesky
# factor R from collinear_factor() (NULL: nothing is said). R_kk^2 / M_kk
# is the part of the variance of variable k that the variables before it
# leave unexplained; only when one is below 1 / collinear_vif are the
# variance inflation factors computed, from the inverse. Returns NULL when no
# variable is collinear, else a list of `groups` (positions in the block:
# each collinear variable with those tied to it, merged where they
# overlap; largest inflation factor first within a group) and `vif`, the
# factor of every variable of the block.
collinear_groups <- function(factor) {
  if (is.null(factor)) {
    return(NULL)
  }
  variance <- upper_column_squares(factor)
  if (!(min(diag(factor)^2 / variance) < 1 / collinear_vif)) {
    return(NULL)
  }
  inverse <- chol2inv(factor)
  vif <- diag(inverse) * variance
  flagged <- which(vif >= collinear_vif)
  if (length(flagged) == 0L) {
    return(NULL)
  }
  tied <- abs(inverse[, flagged, drop = FALSE]) /
    sqrt(outer(vif, vif[flagged])) >= collinear_tie
  # Groups: a flagged variable and the variables tied to it; two groups
  # that share a variable are one.
  label <- seq_along(vif)
  repeat {
    before <- label
    for (k in seq_along(flagged)) {
      members <- which(tied[, k])
      label[members] <- min(label[members])
    }
    for (i in seq_along(label)) {
      label[[i]] <- label[[label[[i]]]]
    }
    if (identical(label, before)) break
  }
  members <- which(rowSums(tied) > 0)
  groups <- unname(split(members, label[members]))
  groups <- lapply(groups, function(g) g[order(vif[g], decreasing = TRUE)])
  groups <- groups[order(vapply(groups, function(g) vif[[g[[1]]]], 0),
                         decreasing = TRUE)]
  list(groups = groups, vif = vif)
}

# Scale factors, on top of sqrt(S_ii + Lambda_ii), under which the
# routine's identity start is the diagonal of the inverse of the box point
# (`vif`): the routine is given S_ij / (f_i f_j), and its start X = I is
# X_ii = 1 / f_i^2 = vif_i back on unit scale.
collinear_start <- function(vif) {
  1 / sqrt(pmax(vif, 1))
}

# The groups of a solved problem in its own positions, with the largest
# inflation factor of each: from the blocks' records (`found`, one per
# solved block, NULL where none) and the blocks' positions.
collinear_record <- function(found, blocks) {
  found <- Filter(Negate(is.null), Map(function(record, block) {
    if (is.null(record)) {
      return(NULL)
    }
    list(
      groups = lapply(record$groups, function(g) block[g]),
      vif = vapply(record$groups, function(g) record$vif[[g[[1]]]], 0)
    )
  }, found, blocks))
  if (length(found) == 0L) {
    return(NULL)
  }
  list(groups = do.call(c, lapply(found, `[[`, "groups")),
       vif = do.call(c, lapply(found, `[[`, "vif")))
}

# "{a, b}; {c, d, e} and 2 more groups", for messages.
describe_groups <- function(groups, labels, show = 3L) {
  shown <- vapply(groups[seq_len(min(show, length(groups)))], function(g) {
    sprintf("{%s}", paste(labels[g], collapse = ", "))
  }, character(1))
  more <- length(groups) - length(shown)
  paste0(paste(shown, collapse = "; "),
         if (more > 0L) sprintf(" and %d more group%s", more,
                                if (more > 1L) "s" else ""))
}

# colSums(R^2) of an upper triangular R, summed over each column's upper
# part alone: the same sums to the bit (the zeros below the diagonal add
# nothing), without a block-sized temporary.
upper_column_squares <- function(R) {
  vapply(seq_len(ncol(R)), function(j) sum(R[seq_len(j), j]^2), numeric(1))
}
