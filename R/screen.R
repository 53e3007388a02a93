# Exact screening. Two variables are linked when |S_ij| > Lambda_ij; the
# optimum is block diagonal over the connected components of that graph,
# so each component is an independent, smaller problem and an isolated
# variable has the closed form X_ii = 1 / (S_ii + Lambda_ii). Screening
# reads S a few columns at a time: it forms no p x p matrix.

# Links kept as lists of neighbours at most; past this, screening walks
# the columns of S again instead (a nearly dense graph).
max_screen_links <- 2^24

# screen_components() of a dense S: one pass over its columns finds every
# variable's neighbours; a breadth-first search over them then labels the
# components.
dense_components <- function(S, penalty) {
  p <- nrow(S)
  degree <- integer(p)
  neighbours <- list()
  n_links <- 0
  made <- temporaries_counter(p)
  for (cols in column_chunks(p)) {
    linked <- abs(columns_of(S, cols)) > penalty_threshold(penalty, cols)
    made(3 * 8 * length(linked))
    linked[cbind(cols, seq_along(cols))] <- FALSE
    degree[cols] <- as.integer(.colSums(linked, p, length(cols)))
    if (!is.null(neighbours)) {
      n_links <- n_links + sum(degree[cols])
      neighbours <- if (n_links > max_screen_links) {
        NULL
      } else {
        c(neighbours, list((which(linked) - 1L) %% p + 1L))
      }
    }
  }
  if (is.null(neighbours)) {
    return(graph_components(p, degree, function(frontier) {
      linked_rows(S, penalty, frontier)
    }))
  }
  neighbours <- unlist(neighbours)
  first <- cumsum(c(1L, degree))
  graph_components(p, degree, function(frontier) {
    neighbours[sequence(degree[frontier], first[frontier])]
  })
}

# Connected components of a graph on 1..p, as split(seq_len(p),
# membership) gives them: each sorted, ordered by their smallest variable.
# `degree` counts each variable's links; `reach(frontier)` gives the
# variables linked to any of `frontier`, repeats allowed. Breadth-first,
# one frontier at a time.
graph_components <- function(p, degree, reach) {
  membership <- integer(p)
  n_components <- 0L
  for (i in seq_len(p)) {
    if (membership[[i]] != 0L) {
      next
    }
    n_components <- n_components + 1L
    membership[[i]] <- n_components
    frontier <- if (degree[[i]] > 0L) i else integer(0)
    while (length(frontier) > 0L) {
      reached <- reach(frontier)
      frontier <- unique(reached[membership[reached] == 0L])
      membership[frontier] <- n_components
    }
  }
  unname(split(seq_len(p), membership))
}

# Variables linked to any of `cols`, reading those columns of S in chunks.
linked_rows <- function(S, penalty, cols) {
  p <- nrow(S)
  reached <- logical(p)
  made <- temporaries_counter(p)
  for (part in index_chunks(cols, rows = p)) {
    linked <- abs(S[, part, drop = FALSE]) > penalty_threshold(penalty, part)
    made(3 * 8 * length(linked))
    reached <- reached | .rowSums(linked, p, length(part)) > 0
  }
  which(reached)
}

# largest_off_diagonal() of a dense S, read a few columns at a time so that
# no p x p temporary is made.
dense_largest_off_diagonal <- function(S, penalty = NULL) {
  largest <- 0
  for (cols in column_chunks(nrow(S))) {
    size <- abs(columns_of(S, cols))
    size[cbind(cols, seq_along(cols))] <- 0
    if (!is.null(penalty) && any(size > penalty_threshold(penalty, cols))) {
      return(NULL)
    }
    largest <- max(largest, size)
  }
  largest
}

# S[, cols], or S itself when `cols` are all its columns in order (no
# copy: the one chunk of a small matrix).
columns_of <- function(S, cols) {
  if (length(cols) == ncol(S) && cols[[1]] == 1L) {
    return(S)
  }
  S[, cols, drop = FALSE]
}

# Consecutive column indices 1..p in groups of about 2^20 / rows columns,
# for passes over a p x p matrix whose temporaries stay near 8 MiB each.
column_chunks <- function(p, rows = p) {
  index_chunks(seq_len(p), rows = rows)
}

# `index` cut into consecutive groups of about 2^20 / rows entries: columns
# of `rows` rows read at once make temporaries near 8 MiB.
index_chunks <- function(index, rows) {
  size <- max(1L, floor(2^20 / max(rows, 1)))
  split(index, ceiling(seq_along(index) / size))
}
