# The limits a fit is checked against, read from a fake /proc and /sys
# laid out as a limited process sees them.

fake_root <- function(files) {
  root <- tempfile("sorn-root")
  dir.create(root)
  for (path in names(files)) {
    full <- file.path(root, path)
    dir.create(dirname(full), recursive = TRUE, showWarnings = FALSE)
    writeLines(files[[path]], full)
  }
  root
}

meminfo <- c("MemTotal:       25000000 kB", "MemAvailable:   20000000 kB",
             "SwapFree:              0 kB")
limits_line <- function(soft) {
  c("Limit                     Soft Limit           Hard Limit           Units",
    sprintf("Max address space         %-20s %-20s bytes", soft, soft))
}

test_that("the tightest of the machine, the cgroup (v1 and v2) and ulimit -v decides", {
  gib <- 2^30
  cases <- list(
    # Nothing set but the machine's memory.
    list(files = list("proc/meminfo" = meminfo,
                      "proc/self/limits" = limits_line("unlimited"),
                      "proc/self/cgroup" = "0::/"),
         limit = "memory", available = 20000000 * 1024),
    # ulimit -v 12 GiB with 1 GiB already mapped.
    list(files = list("proc/meminfo" = meminfo,
                      "proc/self/limits" = limits_line(format(12 * gib, scientific = FALSE)),
                      "proc/self/status" = "VmSize:\t 1048576 kB",
                      "proc/self/cgroup" = "0::/"),
         limit = "address_space", available = 11 * gib),
    # cgroup v2: the job's own limit is "max", its parent's is 4 GiB with
    # 1 GiB used.
    list(files = list("proc/meminfo" = meminfo,
                      "proc/self/limits" = limits_line("unlimited"),
                      "proc/self/cgroup" = "0::/slurm/job1",
                      "sys/fs/cgroup/slurm/job1/memory.max" = "max",
                      "sys/fs/cgroup/slurm/job1/memory.current" = "100",
                      "sys/fs/cgroup/slurm/memory.max" = format(4 * gib, scientific = FALSE),
                      "sys/fs/cgroup/slurm/memory.current" = format(gib, scientific = FALSE)),
         limit = "cgroup", available = 3 * gib),
    # cgroup v1, seen from inside a container whose mount point is the
    # process's own cgroup: the path under it does not exist.
    list(files = list("proc/meminfo" = meminfo,
                      "proc/self/limits" = limits_line("unlimited"),
                      "proc/self/cgroup" = c("5:cpu,cpuacct:/docker/abc",
                                             "4:memory:/docker/abc"),
                      "sys/fs/cgroup/memory/memory.limit_in_bytes" = format(2 * gib, scientific = FALSE),
                      "sys/fs/cgroup/memory/memory.usage_in_bytes" = format(gib / 2, scientific = FALSE)),
         limit = "cgroup", available = 1.5 * gib),
    # An unlimited v1 cgroup (the kernel's "no limit" value) is no limit.
    list(files = list("proc/meminfo" = meminfo,
                      "proc/self/limits" = limits_line("unlimited"),
                      "proc/self/cgroup" = "4:memory:/",
                      "sys/fs/cgroup/memory/memory.limit_in_bytes" = "9223372036854771712",
                      "sys/fs/cgroup/memory/memory.usage_in_bytes" = "1000"),
         limit = "memory", available = 20000000 * 1024)
  )
  old <- options(sorn.memory_limit = NULL)
  on.exit(options(old))
  for (case in cases) {
    root <- fake_root(case$files)
    got <- tightest_memory_limit(root)
    expect_identical(got$limit, case$limit)
    expect_equal(got$available, case$available)
    unlink(root, recursive = TRUE)
  }
  # The option is one more limit, named as such.
  root <- fake_root(cases[[2]]$files)
  options(sorn.memory_limit = 1e6)
  expect_identical(tightest_memory_limit(root),
                   list(available = 1e6, limit = "option"))
  # Nothing readable: unknown.
  options(sorn.memory_limit = NULL)
  expect_identical(tightest_memory_limit(file.path(root, "nowhere"))$limit,
                   NA_character_)
})
