# Bit-identity of the native routine against another build of the package:
# both slices and .Random.seed after each fit of a table of seeded problems
# (p = 200 to 1000, several families and penalties), compared digest for
# digest. The installed sorn is compared with the one in --base, a library
# holding the build to compare with (for instance the previous commit).
#
#   lib=$(mktemp -d); git worktree add /tmp/base HEAD~1
#   R CMD INSTALL --library=$lib /tmp/base
#   sh tools/with-package.sh Rscript bench/identity.R --base=$lib
#
# Each build runs in its own R process; the problems come from the benchmark
# cache, so both solve the same S. Exits non-zero on any difference.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  base = "", digests = "", p = c(200, 500, 1000)))

# family, density of |S_ij| above the penalty, iteration limit
cases <- data.frame(
  family = c("chain", "random", "hub", "band", "random", "hub", "chain",
             "band"),
  density = c(0.03, 0.03, 0.03, 0.03, 0.15, 0.10, 0.20, 0.01),
  max_iter = c(100, 100, 100, 100, 100, 100, 6, 100),
  stringsAsFactors = FALSE)

digest_bits <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(as.vector(x), f)
  unname(tools::md5sum(f))
}

# In a child: fit every problem with the sorn on its library path and write
# the digests.
if (nzchar(opts$digests)) {
  # The routine by its registered name: any build of the package has it.
  invisible(loadNamespace("sorn"))
  rows <- list()
  for (p in opts$p) {
    for (k in seq_len(nrow(cases))) {
      cs <- cases[k, ]
      prob <- cached_problem(cs$family, p, n = p, seed = k,
                             density = cs$density)
      lam <- matrix(prob$lambda, p, p)
      # Varying entries and an unpenalised diagonal exercise more branches.
      lam <- lam * (1 + (row(lam) + col(lam)) %% 3 / 4)
      if (k %% 2 == 0) diag(lam) <- 0
      set.seed(1000 + k)
      t <- system.time(res <- suppressWarnings(
        .Call("_sorn_my_quic_cpp", p, prob$S, lam, 1e-7,
              as.integer(cs$max_iter), PACKAGE = "sorn")))
      rows[[length(rows) + 1]] <- data.frame(
        problem = sprintf("%s-d%g-p%d-i%d", cs$family, cs$density, p,
                          cs$max_iter),
        x = digest_bits(res[, , 1]), w = digest_bits(res[, , 2]),
        seed = digest_bits(.Random.seed), time = t[["elapsed"]])
    }
  }
  utils::write.csv(do.call(rbind, rows), opts$digests, row.names = FALSE)
  quit(status = 0)
}

if (!nzchar(opts$base)) stop("give --base=LIBRARY with the build to compare")
run_child <- function(lib) {
  out <- tempfile(fileext = ".csv")
  libs <- paste(c(lib, .libPaths()), collapse = ":")
  status <- system2(rscript(), c(script_file(), paste0("--digests=", out),
                                 paste0("--p=", paste(opts$p, collapse = ","))),
                    env = paste0("R_LIBS=", libs))
  if (status != 0) stop("the child R process failed for ", lib)
  utils::read.csv(out, stringsAsFactors = FALSE)
}
# The parent's own library path holds the build under test.
new <- run_child(.libPaths()[1])
base <- run_child(opts$base)
same <- new$x == base$x & new$w == base$w & new$seed == base$seed
cat(sprintf("%-24s %8s %8s  %s\n", "problem", "base s", "new s", "identical"))
cat(sprintf("%-24s %8.2f %8.2f  %s\n", new$problem, base$time, new$time,
            ifelse(same, "yes", "NO")), sep = "")
cat(sprintf("%d of %d problems bit-identical (X, W and .Random.seed)\n",
            sum(same), length(same)))
if (!all(same)) quit(status = 1)
