# Small helpers shared across files.

# The left side unless it is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a

# A count with its noun: "1 edge", "2683 edges", "1 penalty",
# "3 penalties".
plural <- function(count, noun, nouns = paste0(noun, "s")) {
  sprintf("%s %s", format(count, scientific = FALSE, trim = TRUE),
          if (identical(as.numeric(count), 1)) noun else nouns)
}

# identical(M, t(M)) for a square M, compared a band of rows at a time
# against the mirrored columns, over the upper triangle alone: no
# transposed copy of M, and half the reads. Dimnames count as in
# identical() (rows against columns).
exactly_symmetric <- function(M) {
  k <- nrow(M)
  for (J in split(seq_len(k), ceiling(seq_len(k) / 128))) {
    R <- J[[1]]:k
    if (!identical(M[J, R, drop = FALSE], t(M[R, J, drop = FALSE]))) {
      return(FALSE)
    }
  }
  TRUE
}
