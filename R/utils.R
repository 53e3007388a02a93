# Small helpers shared across files.

# The left side unless it is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a

# A count with its noun: "1 edge", "2683 edges", "1 penalty",
# "3 penalties".
plural <- function(count, noun, nouns = paste0(noun, "s")) {
  sprintf("%s %s", format(count, scientific = FALSE, trim = TRUE),
          if (identical(as.numeric(count), 1)) noun else nouns)
}
