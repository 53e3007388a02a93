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

test_that("the R model of the routine's storage is the routine's own: the formula, and where the routine refuses", {
  # Seven p x p matrices of doubles and p (p + 1) 32-bit indices.
  expect_identical(native_storage_bytes(c(1, 2, 1000, 1024, 65535)),
                   c(64, 248, 60004000, 62918656, 257690435640))
  # A child in a mount namespace of its own, where a fake /proc/meminfo
  # tells R and the routine alike that exactly the storage of p = 1024 is
  # free: the routine takes p = 1024 (and fails only on the too-small S)
  # and refuses p = 1025 before allocating anything.
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("unshare") == "", "no unshare")
  free_kib <- native_storage_bytes(1024) / 1024
  fake <- tempfile("meminfo")
  on.exit(unlink(fake))
  writeLines(c("MemTotal:       25000000 kB",
               sprintf("MemAvailable:   %d kB", as.integer(free_kib)),
               "SwapFree:              0 kB"), fake)
  in_namespace <- function(command) {
    inner <- sprintf("mount --bind %s /proc/meminfo && %s", shQuote(fake),
                     command)
    libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
    suppressWarnings(system2("unshare", c("--mount", "sh", "-c", shQuote(inner)),
                             stdout = TRUE, stderr = FALSE, env = libs))
  }
  probe <- in_namespace("grep MemAvailable /proc/meminfo")
  skip_if(!identical(probe, sprintf("MemAvailable:   %d kB", as.integer(free_kib))),
          "no private mount namespace (needs root)")
  code <- paste(
    "cat(sorn:::memory_available(), '\\n');",
    "for (p in c(1024L, 1025L)) {",
    "  err <- tryCatch(sorn:::native_routine(p, diag(1), diag(1), 1e-6, 0L),",
    "                  error = identity);",
    "  cat(p, class(err)[[1]], '\\n')",
    "}")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(code, script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  out <- in_namespace(paste("exec", rscript, "--vanilla", shQuote(script)))
  expect_identical(out, c(paste(native_storage_bytes(1024), ""),
                          "1024 std::out_of_range ", "1025 std::bad_alloc "))
})
