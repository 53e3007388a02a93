# How work is grouped into futures and rounds on a future plan. Grouping
# never changes a result: every task runs under its own seed (R/rng.R),
# so it only sets how many futures carry the work and how evenly. Two
# loops keep rules of their own: StARS's rounds of penalties
# (stars_batch(), R/select-stars.R) and the tile groups of screening from
# data (tile_groups(), R/screen-data-plan.R); each says why.

# Tasks per round, for loops that read results between rounds (a scan
# that may stop early, a progress bar): one in turn; on a plan, one per
# worker, at most `most` (which also bounds plans without a fixed number
# of workers).
round_size <- function(most) {
  if (!use_future_plan()) {
    return(1L)
  }
  as.integer(max(1, min(future::nbrOfWorkers(), most)))
}

# Groups of task positions, one future each, for tasks of rough `costs`
# shared among `n_groups` futures. Tasks go in decreasing cost (ties in
# their order); one whose cost reaches the share, sum(costs) / n_groups
# or `min_cost` when that is larger, goes alone, cheaper ones are packed
# until their costs add up to it.
batch_by_cost <- function(costs, n_groups, min_cost = 0) {
  share <- max(sum(costs) / n_groups, min_cost)
  groups <- list()
  current <- integer(0)
  current_cost <- 0
  for (k in order(costs, decreasing = TRUE)) {
    current <- c(current, k)
    current_cost <- current_cost + costs[[k]]
    if (current_cost >= share) {
      groups[[length(groups) + 1L]] <- current
      current <- integer(0)
      current_cost <- 0
    }
  }
  if (length(current) > 0L) {
    groups[[length(groups) + 1L]] <- current
  }
  groups
}
