# Conditions signalled by the package: classed errors and warnings, and the
# short descriptions of values and variables that their messages use. The
# classes and their fields are documented in ?sorn-package ("Conditions").

# Signals an error of class "sorn_error" so callers can catch the package's
# own argument and input errors apart from everything else. `class` adds
# subclasses in front; `...` adds fields to the condition.
abort_sorn <- function(message, call = sys.call(-1), class = character(),
                       ...) {
  stop(structure(
    class = c(class, "sorn_error", "error", "condition"),
    list(message = message, call = call, ...)
  ))
}

# Signals a warning of class "sorn_warning" (after the subclasses in
# `class`) for misuse that still gives a result; `...` adds fields.
warn_sorn <- function(message, class = character(), call = sys.call(-1),
                      ...) {
  warning(structure(
    class = c(class, "sorn_warning", "warning", "condition"),
    list(message = message, call = call, ...)
  ))
}

# The error of class "sorn_unbounded": the objective has no minimiser,
# certified by `direction` (the vector v, named by variable, along whose
# V = v v' it falls without limit) and `slope` (tr(S V) + sum(lambda * |V|)
# there). `class` adds subclasses in front ("sorn_no_refit").
abort_unbounded <- function(message, direction, slope, call = sys.call(-1),
                            class = character()) {
  abort_sorn(message, call = call, class = c(class, "sorn_unbounded"),
             direction = direction, slope = slope)
}

# The error of class "sorn_memory": `need` bytes (NA when an allocation
# failed) are more than the `available` bytes under the tightest limit;
# `limit` is tightest_memory_limit()'s record, whose `available` and
# `limit` (which limit) the error carries. `...` adds fields (the failed
# allocation's condition as `parent`).
abort_memory <- function(message, need, limit, call = sys.call(-1), ...) {
  abort_sorn(message, call = call, class = "sorn_memory", need = need,
             available = limit$available, limit = limit$limit, ...)
}

# Re-signals the routine's iteration-limit warning, recorded during a fit,
# as one classed warning that users can catch or muffle. `detail` says
# where the limit was hit; `where` names the function whose arguments to
# change when that is not the caller.
# With `uncertain`, no minimiser is certified for some fit that stopped:
# its iterates may be diverging, so more iterations are not the advice.
warn_max_iter <- function(max_iter, detail, where = NULL,
                          call = sys.call(-1), uncertain = FALSE) {
  advice <- "increase `max_iter` or `tol`"
  if (!is.null(where)) {
    advice <- sprintf("%s in `%s()`", advice, where)
  }
  if (uncertain) {
    advice <- sprintf(
      "no minimiser could be certified there either, so the iterates may be diverging: try a larger `lambda` or a penalised diagonal first, and only then %s",
      advice
    )
  }
  message <- sprintf(
    "The solver stopped at `max_iter` = %s before converging %s; %s.",
    plural(max_iter, "iteration"), detail, advice
  )
  warn_sorn(message, class = "sorn_max_iter", call = call)
}

# Signals the warning of class "sorn_collinear" for fits with nearly
# collinear variables (see R/collinear.R): `groups` in the positions of
# `labels`, `vif` the largest variance inflation factor of each, `detail`
# what the fits reached. When the iteration limit was hit as well
# (`max_iter` given), the warning is also a "sorn_max_iter": more
# iterations are not the remedy there, so no separate warning advises them.
# A group of one is a variable nearly a combination of many others, none
# tied to it closely, as every variable is when there are fewer
# observations (`n`) than variables: there is no variable to drop for it
# (nor, with fewer observations, for any group), so the advice is then a
# larger penalty (`larger` names the setting, larger_penalty_setting()) or
# a penalised diagonal.
warn_collinear <- function(groups, vif, labels, detail, penalize_diagonal,
                           max_iter = NULL, n = NULL,
                           larger = larger_penalty_setting(),
                           call = sys.call(-1)) {
  single <- lengths(groups) == 1L
  found <- c(
    if (!all(single)) {
      sprintf("nearly collinear variables: %s",
              describe_groups(groups[!single], labels))
    },
    if (any(single)) {
      sprintf("%s %s nearly a linear combination of the others",
              describe_variables(labels[unlist(groups[single])]),
              if (sum(single) == 1L) "is" else "are each")
    }
  )
  found <- paste(found, collapse = ", and ")
  fewer_rows <- !is.null(n) && n < length(labels)
  remedies <- c(
    if (!all(single) && !fewer_rows) {
      "drop all but one variable of each group (or replace a group by its sum)"
    },
    sprintf("use %s", larger),
    if (!penalize_diagonal) "penalise the diagonal (`penalize_diagonal = TRUE`)"
  )
  message <- sprintf(
    paste(
      "%s (variance inflation factor up to %s at this penalty)%s. The",
      "precision matrix is nearly singular along them, with entries of",
      "order 1 / lambda, and the solver converges slowly there%s; %s. To",
      "avoid this, %s."
    ),
    paste0(toupper(substr(found, 1L, 1L)), substring(found, 2L)),
    format(max(vif), digits = 2),
    if (fewer_rows) {
      sprintf(", since there are fewer observations than variables (n = %d, p = %d)",
              as.integer(n), length(labels))
    } else {
      ""
    },
    if (is.null(max_iter)) {
      ""
    } else {
      sprintf(" (it stopped at `max_iter` = %d; more iterations help little)",
              max_iter)
    },
    detail, format_alternatives(remedies)
  )
  warn_sorn(
    message,
    class = c("sorn_collinear", if (!is.null(max_iter)) "sorn_max_iter"),
    call = call, groups = groups, vif = vif
  )
}

# Short description of a value for "got ..." in messages.
describe_value <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (is.data.frame(x)) {
    return("a data frame")
  }
  if (is.function(x)) {
    return("a function")
  }
  if (is.list(x) && !is.object(x)) {
    return(sprintf("a list of length %d", length(x)))
  }
  kind <- if (is.numeric(x)) {
    "numeric"
  } else if (is.atomic(x) && !is.object(x)) {
    typeof(x)
  } else {
    class(x)[[1]]
  }
  if (is.matrix(x)) {
    return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), kind))
  }
  if (length(x) == 1 && (is.numeric(x) || is.logical(x))) {
    return(format(x, digits = 4))
  }
  if (length(x) == 1 && is.character(x)) {
    return(sprintf("\"%s\"", x))
  }
  sprintf("a %s vector of length %d", kind, length(x))
}

# "column 3" or "column `name`", for messages about one variable.
variable_label <- function(m, j) {
  name <- colnames(m)[j]
  if (is.null(name) || is.na(name) || name == "") {
    sprintf("column %d", j)
  } else {
    sprintf("column `%s`", name)
  }
}

# "a", "a or b", "a, b or c".
format_alternatives <- function(items, conjunction = "or") {
  if (length(items) == 1L) {
    return(items)
  }
  paste(paste(items[-length(items)], collapse = ", "), conjunction,
        items[[length(items)]])
}

# TRUE when a fit did not reach the accuracy asked for: its KKT violation
# is above its `tol`, and it records why (`shortfall`, shortfall_record()).
is_inaccurate <- function(fit) {
  !is.null(fit$shortfall)
}

# Why a fit stopped above `tol` and what makes it reach the accuracy
# asked for, from its shortfall (shortfall_record()): `why` and `advice`.
# The `tol` advised is at least the violation certified, so a fit asked
# for it is accepted as it is.
shortfall_text <- function(shortfall) {
  reachable <- format(signif(10 * shortfall$kkt_violation, 1))
  switch(
    shortfall$reason,
    budget = list(
      why = sprintf(
        "the Newton steps that finish the solver's estimate used all `max_iter` = %d of their iterations",
        as.integer(shortfall$max_iter)
      ),
      advice = sprintf("Raise `max_iter` (to %d, say), or ask for `tol` = %s.",
                       as.integer(4 * shortfall$max_iter), reachable)
    ),
    singular = list(
      why = "the estimate is so nearly singular that its Newton system could not be factorised",
      advice = sprintf(
        "Ask for `tol` = %s, which this fit meets by a margin, or use a larger `lambda` (smaller, better conditioned blocks).",
        reachable
      )
    ),
    list(
      why = "the Newton steps that finish the solver's estimate no longer lower the violation: rounding in double precision decides it at this size",
      advice = sprintf("Ask for `tol` = %s, which this fit meets by a margin.", reachable)
    )
  )
}

# One "sorn_inaccurate" warning for fits that did not reach the accuracy
# asked for (`tol`) although the solver converged by its own rule: one fit
# (`lambda` NULL), or the fits of a path at penalties `lambda` among its
# `n_penalties`, named with the largest violation, whose reason and
# advice the message gives.
warn_inaccurate <- function(fits, lambda = NULL, n_penalties = 1L,
                            call = sys.call(-1)) {
  kkt <- vapply(fits, function(fit) fit$shortfall$kkt_violation, numeric(1))
  worst <- fits[[which.max(kkt)]]$shortfall
  text <- shortfall_text(worst)
  message <- if (is.null(lambda)) {
    sprintf(
      "The fit did not reach the accuracy asked for, `tol` = %s: its KKT violation is %s (duality gap %s), because %s. %s",
      format(worst$tol), format(worst$kkt_violation, digits = 3),
      format(fits[[1]]$duality_gap, digits = 3), text$why, text$advice
    )
  } else {
    sprintf(
      "The %s at %d of %s (%s) did not reach the accuracy asked for, `tol` = %s: KKT violation up to %s, because %s. %s",
      if (length(fits) == 1L) "fit" else "fits", length(fits),
      plural(n_penalties, "penalty", "penalties"),
      format_lambdas(sort(lambda)), format(worst$tol),
      format(max(kkt), digits = 3), text$why, text$advice
    )
  }
  warn_sorn(message, class = "sorn_inaccurate", call = call)
}
