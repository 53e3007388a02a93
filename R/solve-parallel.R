# Blocks on a future plan: whether the work is worth sending out, how the
# blocks are batched into futures, and the futures themselves.

# Solves the blocks on the future plan: the largest first, small ones
# batched so that each future carries a fair share of the work. Returns
# the solved blocks in the order of `blocks`.
solve_blocks_parallel <- function(S, penalty, blocks, seeds, settings) {
  batches <- batch_blocks(lengths(blocks), future::nbrOfWorkers())
  items <- lapply(batches, function(batch) {
    lapply(batch, function(k) block_item(S, penalty, blocks[[k]], seeds[[k]]))
  })
  # One future per batch, created largest first; each block carries its
  # own seed.
  results <- seeded_map(length(batches), batch_task(settings),
                        progress = FALSE, label = "Solving blocks",
                        inputs = items, launch = seq_along(batches),
                        seeds = FALSE)
  solved <- vector("list", length(blocks))
  for (b in seq_along(batches)) {
    solved[batches[[b]]] <- results[[b]]
    results[b] <- list(NULL)
  }
  solved
}

# Work on one future: the blocks of a batch, in turn. Built in a small
# function so that the task carries the settings alone, and the call for
# messages without its source reference.
batch_task <- function(settings) {
  settings$call <- travelling_call(settings$call)
  function(b, batch) lapply(batch, solve_block_item, settings = settings)
}

# Rough seconds the routine and the R code around it take for blocks of
# these sizes, on one core.
block_seconds <- function(sizes) {
  2e-3 + 4e-8 * sizes^3
}

# Futures cost tens to hundreds of milliseconds each to send and collect:
# blocks go to workers only when there are at least ten seconds of work to
# share (the option "sorn.parallel_min_seconds" changes that): a few
# seconds of small blocks run faster in turn than on workers.
worth_dispatching <- function(sizes) {
  sum(block_seconds(sizes)) >= getOption("sorn.parallel_min_seconds", 10)
}

# Groups of block positions, one future each (batch_by_cost()): blocks
# in decreasing size, about four futures per worker so that uneven blocks
# even out, each of at least a quarter of a second of work.
batch_blocks <- function(sizes, n_workers) {
  batch_by_cost(block_seconds(sizes), 4 * n_workers, min_cost = 0.25)
}
