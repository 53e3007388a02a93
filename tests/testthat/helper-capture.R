# What a call signals besides its value: warnings, text on R's error
# console, and whether it reached the native routine.

# Runs `code`, muffling its warnings and catching its error; returns its
# value (NULL after an error), the conditions in the order they came (the
# warnings, then the error), their classes and their messages.
signalled <- function(code) {
  conditions <- list()
  value <- withCallingHandlers(
    tryCatch(code, error = function(e) {
      conditions[[length(conditions) + 1L]] <<- e
      NULL
    }),
    warning = function(w) {
      conditions[[length(conditions) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }
  )
  list(value = value, conditions = conditions,
       classes = unique(unlist(lapply(conditions, class))),
       messages = vapply(conditions, conditionMessage, character(1)))
}

# Armadillo's console warning when a matrix handed to chol() fails its
# quick symmetry test (NaN compares unequal to itself); printed after an
# empty line.
chol_warning <- "warning: chol(): given matrix is not symmetric"

# Runs `expr`; returns its value, or the error it raised, with the lines
# written meanwhile to R's error console, which is where the native code
# prints.
with_error_console <- function(expr) {
  value <- NULL
  console <- utils::capture.output(
    value <- tryCatch(expr, error = identity),
    type = "message"
  )
  list(value = value, console = console)
}

# Evaluates `code` with `tracer` run on each entry to the R function that
# calls the native routine, then removes the tracer.
with_traced_routine <- function(code, tracer) {
  ns <- asNamespace("sorn")
  suppressMessages(trace("native_routine", where = ns, print = FALSE,
                         tracer = tracer))
  on.exit(suppressMessages(untrace("native_routine", where = ns)))
  code
}

# Counts the calls of the native routine from here until the calling test
# ends: returns an environment whose `n` grows by one per call; the trace
# is removed when the caller's frame exits.
count_routine_calls <- function(frame = parent.frame()) {
  counter <- new.env()
  counter$n <- 0
  ns <- asNamespace("sorn")
  suppressMessages(trace(
    "native_routine", where = ns, print = FALSE,
    tracer = bquote(assign("n", .(counter)$n + 1, envir = .(counter)))
  ))
  do.call(on.exit, list(
    bquote(suppressMessages(untrace("native_routine", where = .(ns)))),
    add = TRUE
  ), envir = frame)
  counter
}

# Runs R code (a string or lines) in a fresh R process with this session's
# libraries; returns its console lines, standard error included unless
# `stderr = FALSE` (and nothing more if that process is killed). With
# `address_space_kib`, the process runs under `ulimit -v` of that size.
run_in_child <- function(code, stderr = TRUE, address_space_kib = NULL) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  on.exit(unlink(script))
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  command <- paste("exec", rscript, "--vanilla", shQuote(script))
  if (!is.null(address_space_kib)) {
    command <- sprintf("ulimit -v %d; %s", as.integer(address_space_kib),
                       command)
  }
  libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE,
                           stderr = stderr, env = libs))
}

# Evaluates `code` with the Newton steps that finish blocks left above the
# accurate level switched off, so that fits the routine leaves there stay
# there (and say so).
without_refinement <- function(code) {
  ns <- asNamespace("sorn")
  refine <- get("refine_inaccurate", envir = ns)
  unlockBinding("refine_inaccurate", ns)
  assign("refine_inaccurate", function(...) NULL, envir = ns)
  on.exit({
    assign("refine_inaccurate", refine, envir = ns)
    lockBinding("refine_inaccurate", ns)
  })
  code
}

# The fields ?sorn-package documents for each condition class that has
# any, each with what its value must be.
condition_fields <- list(
  sorn_unbounded = list(
    direction = function(v) is.numeric(v) && length(v) >= 1L &&
      !is.null(names(v)) && all(is.finite(v)) && any(v != 0),
    slope = function(v) is.numeric(v) && length(v) == 1L && is.finite(v)
  ),
  sorn_memory = list(
    need = function(v) is.numeric(v) && length(v) == 1L,
    available = function(v) is.numeric(v) && length(v) == 1L && isTRUE(v >= 0),
    limit = function(v) isTRUE(v %in% c("memory", "cgroup", "address_space",
                                        "option"))
  ),
  sorn_collinear = list(
    groups = function(v) is.list(v) && length(v) >= 1L &&
      all(vapply(v, is.integer, logical(1))),
    vif = function(v) is.numeric(v) && length(v) >= 1L && all(v > 1)
  )
)

# Every documented field of each class `condition` has, present and of
# its kind.
expect_documented_fields <- function(condition, label) {
  for (class in intersect(names(condition_fields), class(condition))) {
    for (field in names(condition_fields[[class]])) {
      expect_true(field %in% names(condition) &&
                    condition_fields[[class]][[field]](condition[[field]]),
                  label = sprintf("%s: field `%s` of %s", label, field, class))
    }
  }
}

# Whether this is the instrumented run (tools/with-package.sh --sanitize
# sets SORN_SANITIZER and preloads the sanitizers' runtime).
under_sanitizer <- function() {
  nzchar(Sys.getenv("SORN_SANITIZER"))
}

# R's failure to allocate a vector of 8 PiB. The sanitizers' allocator
# logs a failed allocation as a report, so under it the same error is
# raised with R's own message instead of by allocating.
fail_allocation <- function() {
  if (under_sanitizer()) {
    stop(simpleError(gettextf("cannot allocate vector of size %0.1f Gb",
                              2^53 / 1024^3, domain = "R")))
  }
  numeric(2^50)
}

# Evaluates `code` with the package's memory limit set to `bytes`.
with_memory_limit <- function(bytes, code) {
  old <- options(sorn.memory_limit = bytes)
  on.exit(options(old))
  code
}

# Records the serialised size of what each future carries (its globals,
# closures with their environments, which future's own size check leaves
# out) in the returned environment's `sizes`, until `frame` exits.
trace_future_sizes <- function(frame = parent.frame()) {
  shipped <- new.env()
  shipped$sizes <- numeric(0)
  suppressMessages(trace(
    "future", where = asNamespace("future"), print = FALSE,
    tracer = bquote(assign("sizes", c(get("sizes", .(shipped)),
                                      length(serialize(globals, NULL))),
                           envir = .(shipped)))
  ))
  do.call(on.exit, list(
    quote(suppressMessages(untrace("future", where = asNamespace("future")))),
    add = TRUE
  ), envir = frame)
  shipped
}
