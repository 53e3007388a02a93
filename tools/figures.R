# Keeps the benchmark figures quoted in README.md and bench/README.md true
# to the recorded results: each quoted figure sits between markers,
#   <!--fig:KEY-->VALUE<!--/fig-->
# (invisible when the Markdown is rendered), and VALUE is what the rule
# for KEY below computes from bench/results/*.csv. Whole tables that
# bench/report.R writes from the CSVs sit between the lines
# <!--table:NAME--> and <!--/table-->.
#
#   Rscript tools/figures.R           # check: fails, listing each stale figure
#   Rscript tools/figures.R --write   # rewrite the figures of both files
#
# tests/testthat/test-figures.R runs the check in the test suite. A figure
# quoted without a marker is not checked: quote recorded results through a
# rule here, and add the rule when a new one is quoted.

figure_files <- c("README.md", file.path("bench", "README.md"))
figure_pattern <- "<!--fig:([A-Za-z0-9_.]+)-->(.*?)<!--/fig-->"

# ---- reading the results -------------------------------------------------------

results_reader <- function(dir) {
  function(name) {
    utils::read.csv(file.path(dir, name), stringsAsFactors = FALSE)
  }
}

# The selection benchmark's rows as bench/select.R's summary takes them:
# partial reruns (select-<methods>-p<p>-*.csv) replace the rows of their
# methods at their p.
select_rows <- function(dir) {
  read <- function(pattern) {
    files <- list.files(dir, pattern = pattern, full.names = TRUE)
    do.call(rbind, lapply(files, utils::read.csv, stringsAsFactors = FALSE))
  }
  all <- read("^select-p[0-9]+-.*\\.csv$")
  partial <- read("^select-[a-z0-9_+]+-p[0-9]+-.*\\.csv$")
  partial <- partial[!partial$method %in% c("sorn_path", "huge_path"), ]
  replaced <- paste(all$method, all$p) %in% paste(partial$method, partial$p)
  rbind(all[!replaced, ], partial[names(all)])
}

# ---- formats -------------------------------------------------------------------

# Seconds as the prose gives them: three significant digits below 100,
# whole seconds above.
secs <- function(x) {
  ifelse(x >= 100, format(round(x), trim = TRUE),
         trimws(formatC(signif(x, 3), format = "fg", digits = 3, flag = "#")))
}
sig2 <- function(x) {
  x <- signif(x, 2)
  ifelse(x >= 10, format(x, trim = TRUE),
         trimws(formatC(x, format = "fg", digits = 2, flag = "#")))
}
ratio <- function(x) formatC(x, format = "f", digits = 2)
sci <- function(x) formatC(x, format = "e", digits = 1)
range_text <- function(x, format = ratio) {
  x <- sort(x)
  if (format(x[[1]]) == format(x[[length(x)]])) {
    return(format(x[[1]]))
  }
  sprintf("%s to %s", format(x[[1]]), format(x[[length(x)]]))
}
two <- function(a, b) sprintf("%s and %s", a, b)

# ---- the rules -----------------------------------------------------------------

# Every figure, by key, as text.
figure_values <- function(dir = file.path("bench", "results")) {
  read <- results_reader(dir)
  peers <- list(`8` = read("peers-openblas-8t.csv"),
                `2` = read("peers-openblas-2t.csv"))
  peer <- function(threads, problem, solver, setting = NULL) {
    d <- peers[[threads]]
    d <- d[d$problem == problem & d$solver == solver, ]
    if (!is.null(setting)) d <- d[d$setting == setting, ]
    stopifnot(nrow(d) == 1L)
    d
  }
  # The best objective of a problem over both thread counts.
  best <- function(problem) {
    min(unlist(lapply(peers, function(d) d$objective[d$problem == problem])))
  }
  gap <- function(row) (row$objective - best(row$problem)) / abs(best(row$problem))

  scale <- read("scale.csv")
  at_scale <- function(family, p, solver) {
    d <- scale[scale$family == family & scale$p == p & scale$solver == solver, ]
    stopifnot(nrow(d) == 1L)
    d
  }
  data_fits <- read("scale-data.csv")
  # The median over the rounds in which the modes took turns.
  from_data <- function(p, group, mode) {
    d <- data_fits[data_fits$p == p & data_fits$group == group &
                     data_fits$mode == mode, ]
    stopifnot(nrow(d) >= 1L)
    list(seconds = stats::median(d$seconds),
         main_peak_gib = max(d$main_peak_gib))
  }
  eigen_counts <- read("chain-eigenvalues.csv")
  paths <- list(`8` = read("path-openblas-8t.csv"),
                `2` = read("path-openblas-2t.csv"))
  stock_path <- function(threads, solver) {
    d <- paths[[threads]]
    d <- d[d$family == "stockdata" & d$solver == solver, ]
    stopifnot(nrow(d) == 1L)
    d$time
  }
  select <- select_rows(dir)
  median_time <- function(method, p) {
    stats::median(select$time[select$method == method & select$p == p])
  }
  mean_f1 <- function(method, p) {
    mean(select$f1[select$method == method & select$p == p])
  }
  stock <- read("select-stockdata-openblas-1t.csv")
  stock_row <- function(method) {
    d <- stock[stock$method == method, ]
    stopifnot(nrow(d) == 1L)
    d
  }
  cv <- select[select$p == 500 & select$method %in% c("sorn_cv_min", "sklearn_cv"), ]
  cv_ratio <- with(cv, {
    sorn <- time[method == "sorn_cv_min"]
    names(sorn) <- family[method == "sorn_cv_min"]
    sk <- time[method == "sklearn_cv"]
    names(sk) <- family[method == "sklearn_cv"]
    sorn[names(sk)] / sk
  })
  dense <- function(threads) {
    peer(threads, "dense-500", "sorn_fit")$time /
      peer(threads, "dense-500", "huge")$time
  }

  huge95 <- peer("8", "chain95-1000", "huge")
  sorn95 <- list(`8` = peer("8", "chain95-1000", "sorn_fit"),
                 `2` = peer("2", "chain95-1000", "sorn_fit"))
  sk95 <- list(`8` = peer("8", "chain95-1000", "sklearn", 1e-5),
               `2` = peer("2", "chain95-1000", "sklearn", 1e-5))
  sk2000 <- at_scale("chain", 2000, "sklearn")

  # Tables bench/report.R writes into summary.md from the fits-*.csv.
  summary_lines <- readLines(file.path(dir, "summary.md"))
  section <- function(title) {
    from <- grep(sprintf("^## %s$", title), summary_lines)
    block <- summary_lines[-seq_len(from)]
    end <- match(TRUE, grepl("^## ", block))
    if (!is.na(end)) block <- block[seq_len(end - 1L)]
    rows <- grep("^\\| [0-9]", block, value = TRUE)
    cells <- do.call(rbind, lapply(strsplit(rows, "\\|"), function(r) trimws(r[-1])))
    cells
  }
  blas <- section("Reference BLAS over OpenBLAS \\(this package, matched time\\)")
  blas_ratio <- function(p) {
    range_text(as.numeric(sub("x$", "", blas[blas[, 1] == p, 5])),
               function(x) formatC(x, format = "f", digits = 1))
  }
  two_threads <- section("openblas-2t")
  routine_2t <- function(p, digits) {
    range_text(as.numeric(two_threads[two_threads[, 1] == p, 4]),
               function(x) formatC(x, format = "f", digits = digits))
  }

  c(
    blas_ratio_1000 = blas_ratio("1000"),
    blas_ratio_2000 = blas_ratio("2000"),
    routine_2t_1000 = routine_2t("1000", 1),
    routine_2t_2000 = routine_2t("2000", 0),
    chain95_huge_gap = sci(gap(huge95)),
    chain95_huge_kkt = sci(huge95$kkt),
    chain95_sorn_kkt = sci(sorn95[["8"]]$kkt),
    chain95_sorn_time = secs(sorn95[["8"]]$time),
    chain95_sklearn_matched = secs(sk95[["8"]]$time),
    chain95_sklearn_matched_both = two(secs(sk95[["2"]]$time),
                                       secs(sk95[["8"]]$time)),
    chain95_huge_both = two(secs(peer("8", "chain95-1000", "huge")$time),
                            secs(peer("2", "chain95-1000", "huge")$time)),
    chain95_sorn_both = two(secs(sorn95[["8"]]$time), secs(sorn95[["2"]]$time)),
    chain2000_negative = format(eigen_counts$negative[eigen_counts$p == 2000]),
    chain2000_negative_shifted =
      format(eigen_counts$negative_shifted[eigen_counts$p == 2000]),
    chain2000_sklearn = sk2000$outcome,
    chain2000_sorn = secs(at_scale("chain", 2000, "sorn")$seconds),
    chain2000_huge = secs(at_scale("chain", 2000, "huge")$seconds),
    blocked20000_time = secs(at_scale("blocked", 20000, "sorn")$seconds),
    blocked20000_gib = sig2(at_scale("blocked", 20000, "sorn")$peak_gib),
    blocked5000_huge = at_scale("blocked", 5000, "huge")$outcome,
    data100000_time = secs(from_data(1e5, 20, "sorn")$seconds),
    data100000_cluster = secs(from_data(1e5, 20, "cluster")$seconds),
    data100000_gib = sig2(from_data(1e5, 20, "sorn")$main_peak_gib),
    stars200_sorn = secs(median_time("sorn_stars", 200)),
    stars200_huge = secs(median_time("huge_stars", 200)),
    stars500_sorn = secs(median_time("sorn_stars", 500)),
    stars500_huge = secs(median_time("huge_stars", 500)),
    stars500_workers = secs(median_time("sorn_stars_4workers", 500)),
    stock_stars_sorn = secs(stock_row("sorn_stars")$time),
    stock_stars_huge_scale = secs(stock_row("sorn_stars_huge_scale_0.1")$time),
    stock_stars_huge = secs(stock_row("huge_stars")$time),
    ebic_refit_f1 = paste(ratio(c(mean_f1("sorn_ebic_refit", 100),
                                  mean_f1("sorn_ebic_refit", 200))),
                          collapse = ", "),
    ebic_refit_f1_last = ratio(mean_f1("sorn_ebic_refit", 500)),
    huge_ebic_f1 = paste(ratio(c(mean_f1("huge_ebic", 100),
                                 mean_f1("huge_ebic", 200))),
                         collapse = ", "),
    huge_ebic_f1_last = ratio(mean_f1("huge_ebic", 500)),
    stock_plan4 = two(secs(stock_path("8", "sorn_plan4")),
                      secs(stock_path("2", "sorn_plan4"))),
    stock_plan4_ratio = two(
      ratio(stock_path("8", "sorn_plan4") / stock_path("8", "huge")),
      ratio(stock_path("2", "sorn_plan4") / stock_path("2", "huge"))
    ),
    stock_turn_ratio = two(
      ratio(stock_path("8", "sorn_screen") / stock_path("8", "huge")),
      ratio(stock_path("2", "sorn_screen") / stock_path("2", "huge"))
    ),
    stock_path_sorn = two(secs(stock_path("8", "sorn_screen")),
                          secs(stock_path("2", "sorn_screen"))),
    stock_path_routine = two(secs(stock_path("8", "routine")),
                             secs(stock_path("2", "routine"))),
    stock_path_huge = two(secs(stock_path("8", "huge")),
                          secs(stock_path("2", "huge"))),
    stock8_sorn = secs(stock_path("8", "sorn_screen")),
    stock8_no_screen = secs(stock_path("8", "sorn_no_screen")),
    stock8_routine = secs(stock_path("8", "routine")),
    stock8_plan4 = secs(stock_path("8", "sorn_plan4")),
    stock8_huge = secs(stock_path("8", "huge")),
    stock8_ratio = ratio(stock_path("8", "sorn_screen") / stock_path("8", "huge")),
    stock8_plan4_ratio = ratio(stock_path("8", "sorn_plan4") /
                                 stock_path("8", "huge")),
    dense_ratio = range_text(c(dense("8"), dense("2")), ratio),
    cv500_ratio_four = range_text(sort(cv_ratio)[1:4], ratio),
    cv500_ratio_fifth = ratio(max(cv_ratio))
  )
}

# ---- whole tables ----------------------------------------------------------------

# Tables quoted whole, between the lines <!--table:NAME--> and
# <!--/table-->: those bench/report.R writes from the CSVs.
table_values <- function(dir = file.path("bench", "results")) {
  rows <- function(file) grep("^\\|", readLines(file.path(dir, file)), value = TRUE)
  # bench/select.R --summary writes two tables; the second is the one quoted.
  summary_lines <- readLines(file.path(dir, "select-summary.md"))
  second <- grep("^Median time / mean F1", summary_lines)
  select <- grep("^\\|", summary_lines[-seq_len(second)], value = TRUE)
  list(peers = rows("peers.md"), select = select,
       fits = fits_table(readLines(file.path(dir, "summary.md"))),
       scale = scale_table(utils::read.csv(file.path(dir, "scale.csv"),
                                           stringsAsFactors = FALSE)),
       scale_data = scale_data_table(utils::read.csv(
         file.path(dir, "scale-data.csv"), stringsAsFactors = FALSE)))
}

thousands <- function(p) formatC(p, format = "d", big.mark = " ")

# The single fits at p = 1000 and 2000 with 8 OpenBLAS threads, from the
# "openblas-8t" table of bench/report.R's summary.md, with the fastest
# peer over `sorn()`.
fits_table <- function(summary_lines) {
  from <- grep("^## openblas-8t$", summary_lines)
  block <- summary_lines[-seq_len(from)]
  block <- block[seq_len(match(TRUE, grepl("^## ", block)) - 1L)]
  rows <- grep("^\\| (1000|2000) \\|", block, value = TRUE)
  cells <- lapply(strsplit(rows, "\\|"), function(r) trimws(r[-1]))
  order <- c("chain", "random", "hub", "band")
  cells <- cells[order(vapply(cells, function(r) as.numeric(r[[1]]), 1),
                       match(vapply(cells, `[[`, "", 2), order))]
  lines <- vapply(cells, function(r) {
    fit <- as.numeric(r[[5]])
    peer <- min(as.numeric(r[[6]]), as.numeric(r[[7]]))
    sprintf("| %s | %s | %s | %s | %s | %s | %sx |", r[[1]], r[[2]], r[[4]],
            r[[5]], r[[7]], r[[6]], formatC(peer / fit, format = "f", digits = 1))
  }, character(1))
  c("| p | family | routine | `sorn()` | huge | glasso | fastest peer / `sorn()` |",
    "|---|---|---|---|---|---|---|", lines)
}

# A cell of the large-p table: time and peak, or what happened instead.
scale_cell <- function(row, memory = TRUE) {
  if (nrow(row) == 0L) return("")
  if (row$outcome != "done") {
    return(sub("^not run:.*$", "not run",
               sub("^stopped at the ([0-9]+) s limit$", "over \\1 s", row$outcome)))
  }
  if (!memory) return(sprintf("%s s", secs(row$seconds)))
  sprintf("%s s, %s GiB (%s dense)", secs(row$seconds), sig2(row$peak_gib),
          sig2(row$peak_dense))
}

# bench/scale.R's table: one row per problem and p, one column per solver.
scale_table <- function(d) {
  labels <- c(blocked = "blocks of 5-50, lambda 0.2",
              chain = "one AR(1) block, lambda 0.1",
              mid = "blocks of 200-400, lambda 0.2")
  rows <- character(0)
  for (family in names(labels)) {
    sizes <- sort(unique(d$p[d$family == family]))
    for (k in seq_along(sizes)) {
      at <- d[d$family == family & d$p == sizes[[k]], ]
      cell <- function(solver, memory = TRUE) {
        scale_cell(at[at$solver == solver, ], memory)
      }
      rows <- c(rows, sprintf(
        "| %s | %s | %s | %s | %s | %s |",
        if (k == 1L) labels[[family]] else "", thousands(sizes[[k]]),
        cell("sorn"), cell("sorn4", memory = FALSE), cell("huge"),
        cell("sklearn", memory = FALSE)))
    }
  }
  c("| problem | p | sorn() | sorn(), 4 workers | huge() | scikit-learn |",
    "|---|---|---|---|---|---|", rows)
}

# bench/scale.R's table of fits from data, one row per p and group size:
# median seconds over the rounds in which the modes took turns, the
# 1-minute load over those fits, and each plan's ratio to one process.
scale_data_table <- function(d) {
  keys <- unique(d[c("p", "group")])
  rows <- vapply(seq_len(nrow(keys)), function(k) {
    at <- d[d$p == keys$p[[k]] & d$group == keys$group[[k]], ]
    alone <- stats::median(at$seconds[at$mode == "sorn"])
    time <- function(mode) {
      m <- at[at$mode == mode, ]
      if (nrow(m) == 0L) return("")
      t <- stats::median(m$seconds)
      load <- range(c(m$load_start, m$load_end))
      sprintf("%s s (load %s-%s)%s", secs(t), format(load[[1]], nsmall = 1),
              format(load[[2]], nsmall = 1),
              if (mode == "sorn") "" else sprintf(", %.2fx", t / alone))
    }
    main <- range(at$main_peak_gib[at$mode %in% c("sorn", "multisession", "cluster")])
    sprintf("| %s | %d | %s | %s | %s | %s-%s GiB | %s GiB |",
            thousands(keys$p[[k]]), keys$group[[k]], time("sorn"),
            time("multisession"), time("cluster"), sig2(main[[1]]),
            sig2(main[[2]]),
            sig2(max(at$worker_peak_gib[at$mode %in% c("multisession", "cluster")])))
  }, character(1))
  c("| p | group | in turn | 4 multisession | PSOCK cluster of 4 | main peak | worker peak |",
    "|---:|---:|---:|---:|---:|---:|---:|", rows)
}

# `lines` with every marked table replaced by its rows.
render_tables <- function(lines, tables) {
  out <- character(0)
  i <- 1L
  while (i <= length(lines)) {
    line <- lines[[i]]
    out <- c(out, line)
    i <- i + 1L
    name <- sub("^<!--table:([a-z_]+)-->$", "\\1", trimws(line))
    if (identical(name, trimws(line))) next
    if (!name %in% names(tables)) {
      stop(sprintf("no rule for the table \"%s\" in tools/figures.R", name))
    }
    end <- i
    while (end <= length(lines) && trimws(lines[[end]]) != "<!--/table-->") {
      end <- end + 1L
    }
    if (end > length(lines)) stop(sprintf("the table \"%s\" is not closed", name))
    out <- c(out, tables[[name]])
    i <- end
  }
  out
}

# ---- the markers ---------------------------------------------------------------

# `lines` with every marked figure replaced by its value; an unknown key is
# an error.
render_figures <- function(lines, values) {
  vapply(lines, function(line) {
    found <- regmatches(line, gregexpr(figure_pattern, line, perl = TRUE))[[1]]
    for (marked in found) {
      key <- sub(figure_pattern, "\\1", marked, perl = TRUE)
      if (!key %in% names(values)) {
        stop(sprintf("no rule for the figure \"%s\" in tools/figures.R", key))
      }
      line <- sub(marked, sprintf("<!--fig:%s-->%s<!--/fig-->", key,
                                  values[[key]]), line, fixed = TRUE)
    }
    line
  }, character(1), USE.NAMES = FALSE)
}

# The marked figures of `lines` whose text differs from their values:
# a data frame of line, key, quoted and recorded.
stale_figures <- function(lines, values) {
  rows <- lapply(seq_along(lines), function(i) {
    found <- regmatches(lines[[i]], gregexpr(figure_pattern, lines[[i]],
                                             perl = TRUE))[[1]]
    if (length(found) == 0L) return(NULL)
    key <- sub(figure_pattern, "\\1", found, perl = TRUE)
    quoted <- sub(figure_pattern, "\\2", found, perl = TRUE)
    recorded <- unname(values[key])
    bad <- is.na(recorded) | quoted != recorded
    if (!any(bad)) return(NULL)
    data.frame(line = i, key = key[bad], quoted = quoted[bad],
               recorded = recorded[bad], stringsAsFactors = FALSE)
  })
  do.call(rbind, c(list(data.frame(line = integer(0), key = character(0),
                                   quoted = character(0),
                                   recorded = character(0))), rows))
}

if (sys.nframe() == 0L) {
  write <- "--write" %in% commandArgs(trailingOnly = TRUE)
  values <- figure_values()
  tables <- table_values()
  failed <- FALSE
  for (file in figure_files) {
    lines <- readLines(file)
    stale <- stale_figures(lines, values)
    tabled <- render_tables(lines, tables)
    if (write) {
      writeLines(render_figures(tabled, values), file)
      cat(sprintf("%s: %d figure(s) rewritten%s\n", file, nrow(stale),
                  if (identical(tabled, lines)) "" else ", tables rewritten"))
    } else {
      if (nrow(stale) > 0L) {
        failed <- TRUE
        cat(sprintf("%s:%d: %s is %s in the text, %s in the results\n", file,
                    stale$line, stale$key, stale$quoted, stale$recorded),
            sep = "")
      }
      if (!identical(tabled, lines)) {
        failed <- TRUE
        cat(sprintf("%s: a table differs from bench/results\n", file))
      }
    }
  }
  if (failed) {
    cat("Refresh with: Rscript tools/figures.R --write\n")
    quit(status = 1)
  }
}
