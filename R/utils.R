# Small helpers shared across files.

# The left side unless it is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a
