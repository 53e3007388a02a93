# Summarises bench/results/*.csv into bench/results/summary.md and
# bench/results/time-vs-p.png.
#
#   Rscript bench/report.R [--dir=bench/results] [--match=1e-6]
#
# The best objective of a problem is the lowest any solver reached under any
# BLAS build; a run is at matched accuracy when its objective is within
# --match (relative) of it, and a solver's matched time is that of its
# fastest such run.
source("bench/lib.R")

opts <- parse_options(commandArgs(trailingOnly = TRUE), list(
  dir = "bench/results", match = 1e-6))

read_all <- function(pattern) {
  files <- list.files(opts$dir, pattern = pattern, full.names = TRUE)
  if (length(files) == 0) return(NULL)
  parts <- lapply(files, utils::read.csv, stringsAsFactors = FALSE)
  # Files written by earlier versions of a script lack later columns.
  cols <- unique(unlist(lapply(parts, names)))
  do.call(rbind, lapply(parts, function(d) {
    d[setdiff(cols, names(d))] <- NA
    d[cols]
  }))
}

# Gap to the best objective of each problem (over every build), the build
# label and whether a row is at matched accuracy.
with_gaps <- function(d, problem) {
  best <- tapply(d$objective, problem, min, na.rm = TRUE)
  d$gap <- (d$objective - best[problem]) / abs(best[problem])
  d$build <- paste0(d$blas, "-", d$threads, "t")
  d$matched <- is.finite(d$gap) & d$gap <= opts$match
  d
}

fits <- read_all("^fits-.*\\.csv$")
if (is.null(fits)) stop("no fits-*.csv in ", opts$dir)
fits <- with_gaps(fits, paste(fits$family, fits$p))

# Settings at which each solver runs by default (the routine has none; its
# loosest, 1e-4, counts as one).
is_default <- function(d) {
  d$setting %in% c(1e-4, NA) & d$solver != "sorn_fit" |
    d$solver == "sorn_fit" & d$setting %in% 1e-6
}

# One row per build, problem and solver: matched time and default time.
summarise <- function(d) {
  m <- d[d$matched, ]
  default <- d[is_default(d), ]
  pick <- if (nrow(m) > 0) m[which.min(m$time), ] else NULL
  data.frame(
    build = d$build[1], family = d$family[1], p = d$p[1],
    problem = if (is.null(d$problem)) NA else d$problem[1],
    solver = d$solver[1],
    matched_time = if (is.null(pick)) NA else pick$time,
    matched_setting = if (is.null(pick)) NA else pick$setting,
    default_time = if (nrow(default) > 0) default$time[1] else NA,
    default_gap = if (nrow(default) > 0) default$gap[1] else NA,
    kkt = if (is.null(pick)) NA else pick$kkt,
    nonzero = if (is.null(pick)) d$nonzero[1] else pick$nonzero,
    peak_mb = if (is.null(pick)) NA else pick$peak_mb,
    stringsAsFactors = FALSE)
}
groups <- split(fits, list(fits$build, fits$family, fits$p, fits$solver),
                drop = TRUE)
summary <- do.call(rbind, lapply(groups, summarise))
rownames(summary) <- NULL
summary <- summary[order(summary$build, summary$p, summary$family,
                         summary$solver), ]
utils::write.csv(summary[names(summary) != "problem"],
                 file.path(opts$dir, "summary.csv"), row.names = FALSE)

fmt <- function(x, digits = 3) {
  ifelse(is.na(x), "-", formatC(x, digits = digits, format = "fg"))
}
fmt_gap <- function(x) ifelse(is.na(x), "-", formatC(x, digits = 1, format = "e"))

# Speed-up table: this package against the fastest peer at matched accuracy.
peers <- c("glasso", "huge")
ours <- c("sorn", "sorn_fit")
table_for <- function(build) {
  s <- summary[summary$build == build, ]
  keys <- unique(s[c("p", "family")])
  lines <- c(
    "| p | family | non-zeros | sorn (routine) | sorn() | glasso | huge | fastest peer / sorn | peers at default (glasso, huge) |",
    "|---|---|---|---|---|---|---|---|---|")
  for (k in seq_len(nrow(keys))) {
    r <- s[s$p == keys$p[k] & s$family == keys$family[k], ]
    get <- function(solver, col) {
      v <- r[r$solver == solver, col]
      if (length(v) == 0) NA else v
    }
    ours_best <- min(get("sorn", "matched_time"), get("sorn_fit", "matched_time"),
                     na.rm = TRUE)
    peer_best <- suppressWarnings(min(vapply(peers, get, numeric(1),
                                             col = "matched_time"),
                                      na.rm = TRUE))
    lines <- c(lines, sprintf(
      "| %d | %s | %.1f %% | %s | %s | %s | %s | %s | %s s (gap %s), %s s (gap %s) |",
      keys$p[k], keys$family[k], 100 * r$nonzero[1],
      fmt(get("sorn", "matched_time")), fmt(get("sorn_fit", "matched_time")),
      fmt(get("glasso", "matched_time")), fmt(get("huge", "matched_time")),
      if (is.finite(peer_best) && is.finite(ours_best))
        sprintf("%.1fx", peer_best / ours_best) else "-",
      fmt(get("glasso", "default_time")), fmt_gap(get("glasso", "default_gap")),
      fmt(get("huge", "default_time")), fmt_gap(get("huge", "default_gap"))))
  }
  lines
}

builds <- unique(summary$build)
md <- c("# Benchmark results", "",
        sprintf("Machine: %s.", fits$machine[1]), "",
        sprintf(paste("Times are median wall seconds at matched accuracy",
                      "(objective within %g relative of the best any solver",
                      "reached); '-' where a solver did not get there."),
                opts$match), "")
for (b in builds) {
  md <- c(md, sprintf("## %s", b), "", table_for(b), "")
}

# BLAS ratio for this package: reference over OpenBLAS, same problem.
ref <- summary[grepl("^reference", summary$build) & summary$solver == "sorn", ]
fast <- summary[summary$build == "openblas-8t" & summary$solver == "sorn", ]
if (nrow(ref) > 0 && nrow(fast) > 0) {
  both <- merge(ref, fast, by = c("family", "p"), suffixes = c("_ref", "_ob"))
  both <- both[order(both$p, both$family), ]
  md <- c(md, "## Reference BLAS over OpenBLAS (this package, matched time)", "",
          "| p | family | reference | OpenBLAS | ratio |", "|---|---|---|---|---|",
          sprintf("| %d | %s | %s | %s | %.1fx |", both$p, both$family,
                  fmt(both$matched_time_ref), fmt(both$matched_time_ob),
                  both$matched_time_ref / both$matched_time_ob), "")
}

add_csv_section <- function(pattern, title, cols) {
  d <- read_all(pattern)
  if (is.null(d)) return(character())
  d <- d[cols]
  header <- paste0("| ", paste(cols, collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", length(cols)), collapse = "|"), "|")
  body <- apply(d, 1, function(r) {
    paste0("| ", paste(vapply(r, function(v) {
      num <- suppressWarnings(as.numeric(v))
      if (is.na(num)) trimws(v) else fmt(num)
    }, character(1)), collapse = " | "), " |")
  })
  c(sprintf("## %s", title), "", header, rule, body, "")
}
md <- c(md,
  add_csv_section("^floor-.*\\.csv$", "Linear-algebra floor",
                  c("blas", "threads", "family", "p", "time", "iterations",
                    "trials", "t_chol", "t_inv", "floor", "ratio",
                    "lapack_time")),
  add_csv_section("^path-.*\\.csv$", "20-penalty path",
                  c("blas", "threads", "family", "p", "solver", "time",
                    "gap", "edges_first", "edges_last")))
# ---- against the peers (bench/run.R --set=peers, bench/path.R stockdata) ----

# What each problem's sorn() time is held against, and the largest ratio
# allowed: the fastest peer at matched accuracy, or one peer.
peer_targets <- list(
  "random-1000" = list(peer = "fastest", max = 0.6),
  "random-2000" = list(peer = "fastest", max = 0.6),
  "hub-1000" = list(peer = "fastest", max = 0.6),
  "hub-2000" = list(peer = "fastest", max = 0.6),
  "dense-500" = list(peer = "huge", max = 1.5),
  "chain95-1000" = list(peer = "sklearn", max = 0.6),
  "stockdata" = list(peer = "huge", max = 1))
peer_names <- c(huge = "huge", glasso = "glasso", sklearn = "scikit-learn")
setting_names <- c(sorn = "tol", sorn_fit = "tol", glasso = "thr",
                   sklearn = "tol")

# A solver's cell: its time at its default, and when that stopped more
# than --match above the best objective, how far, and the time and setting
# at which it got within --match (if it did).
peer_cell <- function(r) {
  if (nrow(r) == 0) return("-")
  if (isTRUE(r$default_gap <= opts$match)) return(fmt(r$default_time))
  later <- if (is.na(r$matched_time)) {
    "; not within reach"
  } else {
    sprintf("; %s at %s %g", fmt(r$matched_time),
            setting_names[[r$solver]], r$matched_setting)
  }
  sprintf("%s (%s above%s)", fmt(r$default_time), fmt_gap(r$default_gap),
          later)
}

# Time of the peer a problem is held against: the named one at matched
# accuracy (at its default when it never gets there), or the fastest peer
# at matched accuracy.
reference_time <- function(s, target) {
  if (target$peer == "fastest") {
    m <- s[s$solver %in% names(peer_names) & is.finite(s$matched_time), ]
    if (nrow(m) == 0) return(list(time = NA, name = "-"))
    k <- which.min(m$matched_time)
    return(list(time = m$matched_time[k], name = peer_names[[m$solver[k]]]))
  }
  r <- s[s$solver == target$peer, ]
  if (nrow(r) == 0) return(list(time = NA, name = "-"))
  list(time = if (is.finite(r$matched_time)) r$matched_time else r$default_time,
       name = peer_names[[target$peer]])
}

ratio_cell <- function(ours, routine, ref, target) {
  if (!is.finite(ours) || !is.finite(ref$time)) return(c("-", "-"))
  ratio <- ours / ref$time
  c(sprintf("%.2f (routine %.2f)", ratio, routine / ref$time),
    sprintf("%s %g x %s: %s", "at most", target$max, ref$name,
            if (ratio <= target$max) "met" else "**missed**"))
}

peers_table <- function(ps, path) {
  lines <- c(
    "| problem | threads | routine | `sorn()` | huge | glasso | scikit-learn | `sorn()` / peer | target |",
    "|---|---|---|---|---|---|---|---|---|")
  # Smaller trial versions ("random-1000/5") go by their kind's target.
  kind <- sub("/.*", "", ps$problem)
  problems <- unique(ps$problem[order(match(kind, names(peer_targets)))])
  for (problem in problems) {
    target <- peer_targets[[sub("/.*", "", problem)]]
    if (is.null(target)) next
    for (build in sort(unique(ps$build), decreasing = TRUE)) {
      s <- ps[ps$problem == problem & ps$build == build, ]
      if (nrow(s) == 0) next
      get <- function(solver) s[s$solver == solver, ]
      ref <- reference_time(s, target)
      ratio <- ratio_cell(get("sorn_fit")$matched_time,
                          get("sorn")$matched_time, ref, target)
      lines <- c(lines, sprintf(
        "| %s | %s | %s | %s | %s | %s | %s | %s | %s |", problem,
        sub("^.*-([0-9]+)t$", "\\1", build), peer_cell(get("sorn")), peer_cell(get("sorn_fit")),
        peer_cell(get("huge")), peer_cell(get("glasso")),
        peer_cell(get("sklearn")), ratio[1], ratio[2]))
    }
  }
  if (!is.null(path)) {
    path <- path[path$family == "stockdata", ]
    for (build in sort(unique(path$build), decreasing = TRUE)) {
      s <- path[path$build == build, ]
      get <- function(solver) {
        r <- s[s$solver == solver, ]
        if (nrow(r) == 0 || is.na(r$gap[1])) return("-")
        if (r$gap <= opts$match) return(fmt(r$time))
        sprintf("%s (%s above)", fmt(r$time), fmt_gap(r$gap))
      }
      time_of <- function(solver) {
        t <- s$time[s$solver == solver]
        if (length(t) == 0) NA else t
      }
      ratio <- ratio_cell(time_of("sorn_screen"), time_of("routine"),
                          list(time = time_of("huge"), name = "huge"),
                          peer_targets$stockdata)
      lines <- c(lines, sprintf(
        "| stockdata path | %d | %s | %s | %s | - | - | %s | %s |",
        s$threads[1], get("routine"), get("sorn_screen"), get("huge"),
        ratio[1], ratio[2]))
    }
  }
  lines
}

peer_fits <- read_all("^peers-.*\\.csv$")
if (!is.null(peer_fits)) {
  peer_fits <- with_gaps(peer_fits, peer_fits$problem)
  ps <- do.call(rbind, lapply(split(peer_fits, list(
    peer_fits$build, peer_fits$problem, peer_fits$solver), drop = TRUE),
    summarise))
  path <- read_all("^path-.*\\.csv$")
  if (!is.null(path)) path$build <- paste0(path$blas, "-", path$threads, "t")
  lines <- peers_table(ps, path)
  writeLines(lines, file.path(opts$dir, "peers.md"))
  md <- c(md, "## Against the peers", "", sprintf(paste(
    "Median wall seconds at each solver's default; where that stopped more",
    "than %g (relative) above the best objective reached, how far, and the",
    "time at the setting that got within it."), opts$match), "", lines, "",
    add_csv_section("^counts-.*\\.csv$", "Counts of the routine",
                    c("threads", "problem", "call", "p", "tol", "iterations",
                      "trials", "sweeps", "updates", "max_free_set",
                      "nonzero", "seconds", "lapack_seconds")))
}

writeLines(md, file.path(opts$dir, "summary.md"))

# Time against p, one line per solver and build, one panel per family.
grDevices::png(file.path(opts$dir, "time-vs-p.png"), width = 1400,
               height = 1000, res = 130)
old <- graphics::par(mfrow = c(2, 2), mar = c(4, 4, 2.5, 1))
lines_of <- unique(summary[c("build", "solver")])
lines_of <- lines_of[lines_of$solver %in% c(ours, peers), ]
colours <- c(sorn = "firebrick", sorn_fit = "darkorange", glasso = "steelblue",
             huge = "darkgreen")
ltys <- c("openblas-8t" = 1, "openblas-2t" = 2, "reference-1t" = 3)
for (family in bench_families) {
  s <- summary[summary$family == family & is.finite(summary$matched_time), ]
  if (nrow(s) == 0) next
  graphics::plot(range(s$p), range(s$matched_time), log = "xy", type = "n",
                 xlab = "p", ylab = "seconds (matched accuracy)",
                 main = family)
  for (k in seq_len(nrow(lines_of))) {
    d <- s[s$build == lines_of$build[k] & s$solver == lines_of$solver[k], ]
    if (nrow(d) == 0) next
    d <- d[order(d$p), ]
    lty <- ltys[lines_of$build[k]]
    graphics::lines(d$p, d$matched_time, type = "b", pch = 19, cex = 0.6,
                    col = colours[lines_of$solver[k]],
                    lty = if (is.na(lty)) 4 else lty)
  }
  graphics::legend("topleft", bty = "n", cex = 0.7,
                   legend = paste(lines_of$solver, lines_of$build),
                   col = colours[lines_of$solver],
                   lty = ifelse(is.na(ltys[lines_of$build]), 4,
                                ltys[lines_of$build]))
}
graphics::par(old)
invisible(grDevices::dev.off())
cat("written", file.path(opts$dir, "summary.md"), "and time-vs-p.png\n")
