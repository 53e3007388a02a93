# Small helpers shared across files.

# The left side unless it is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a

# A count with its noun: "1 edge", "2683 edges", "1 penalty",
# "3 penalties".
plural <- function(count, noun, nouns = paste0(noun, "s")) {
  sprintf("%s %s", format(count, scientific = FALSE, trim = TRUE),
          if (identical(as.numeric(count), 1)) noun else nouns)
}

# TRUE when M[i, j] and M[j, i] are the same numbers everywhere (dimnames
# aside), for a square M: a band of rows at a time against the mirrored
# columns, over the upper triangle alone (no transposed copy of M, and
# half the reads). At large p the bands' temporaries are collected as they
# add up (temporaries_counter()).
exactly_symmetric <- function(M) {
  k <- nrow(M)
  named <- !is.null(dimnames(M))
  made <- temporaries_counter(k)
  for (J in split(seq_len(k), ceiling(seq_len(k) / 128))) {
    R <- J[[1]]:k
    upper <- M[J, R, drop = FALSE]
    mirror <- t(M[R, J, drop = FALSE])
    if (named) {
      dimnames(upper) <- NULL
      dimnames(mirror) <- NULL
    }
    made(3 * 8 * length(upper))
    if (!identical(upper, mirror)) {
      return(FALSE)
    }
  }
  TRUE
}
