# The notes print adds to a selection: each case builds the situation it
# describes and lists what the note must say and must not say.

test_that("each selection note says what the grid holds and what to do", {
  notes_x <- chain_data(p = 8, n = 100, seed = 31)
  notes_stable_x <- chain_data(p = 8, n = 200, seed = 32)
  set.seed(32)
  notes_noise <- matrix(stats::rnorm(100 * 8), 100, 8)
  notes_top <- local({
    S <- stats::cor(notes_x)
    max(abs(S[upper.tri(S)]))
  })
  cases <- list(
    ebic_empty_top = list(
      select = quote(sorn_select(sorn_path(notes_noise, n_lambda = 6), "ebic")),
      says = "with an empty graph, was selected: the criterion found no edge worth its cost.",
      never = "extend the grid"),
    ebic_largest_not_empty = list(
      select = quote(sorn_select(sorn_path(notes_x, lambda = c(0.02, 0.01)),
                                 "ebic")),
      says = c("the largest penalty of the grid was selected, with 25 edges",
               "extend the grid to larger penalties",
               sprintf("the graph is empty from %s", format(signif(notes_top, 4)))),
      never = "empty graph, was selected"),
    ebic_smallest = list(
      select = quote(sorn_select(
        sorn_path(notes_x, lambda = notes_top * c(1, 0.95, 0.9)), "ebic")),
      says = "extend the grid to smaller penalties", never = "larger"),
    cv_smallest = list(
      select = quote(sorn_select(
        sorn_path(notes_x, lambda = notes_top * c(1, 0.95, 0.9)), "cv")),
      says = "smaller penalties may score better", never = "larger"),
    stars_one_penalty = list(
      select = quote(sorn_select(sorn_path(notes_x, lambda = 0.02), "stars",
                                 n_subsamples = 10)),
      says = c("is above the threshold 0.05",
               "a path of one penalty has nothing to choose from"),
      never = "extend", above = TRUE),
    stars_only_top_stable = list(
      select = quote(sorn_select(sorn_path(notes_noise, n_lambda = 6), "stars",
                                 n_subsamples = 10)),
      says = "only the largest penalty of the grid, with an empty graph, is stable",
      never = c("extend", "worth its cost"), above = FALSE),
    stars_all_stable = list(
      select = quote(sorn_select(
        sorn_path(notes_x, lambda = notes_top * c(1, 0.95, 0.9)), "stars",
        n_subsamples = 10)),
      says = c("every penalty of the grid gives a stable graph",
               "extend the grid to smaller penalties"),
      never = "larger", above = FALSE),
    stars_inside = list(
      select = quote(sorn_select(sorn_path(notes_stable_x, n_lambda = 10),
                                 "stars", n_subsamples = 10)),
      says = character(0), never = "Note:", above = FALSE),
    # Snapped to the grid, RIC beyond an end asks for a longer grid; at
    # its own penalty the fit there was added instead.
    ric_above_grid = list(
      select = quote(sorn_select(sorn_path(notes_x, lambda = c(0.05, 0.03)),
                                 "ric", ric_snap = TRUE)),
      says = c("is above the grid's largest penalty",
               "extend the grid to larger penalties"),
      never = "smaller"),
    ric_below_grid = list(
      select = quote(sorn_select(
        sorn_path(notes_x, lambda = notes_top * c(1, 0.95, 0.9)), "ric",
        ric_snap = TRUE)),
      says = c("is below the grid's smallest penalty",
               "extend the grid to smaller penalties"),
      never = "larger"),
    ric_added_above = list(
      select = quote(sorn_select(sorn_path(notes_x, lambda = c(0.05, 0.03)),
                                 "ric")),
      says = c("is above the grid's largest penalty, 0.05",
               "the fit at it was added to the path"),
      never = c("extend", "smaller")),
    ric_added_below = list(
      select = quote(sorn_select(
        sorn_path(notes_x, lambda = notes_top * c(1, 0.95, 0.9)), "ric")),
      says = c("is below the grid's smallest penalty",
               "the fit at it was added to the path"),
      never = c("extend", "larger"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(1)
    sel <- eval(case$select)
    printed <- paste(utils::capture.output(print(sel)), collapse = "\n")
    for (text in case$says) {
      expect_match(printed, text, fixed = TRUE, label = name)
    }
    for (text in case$never) {
      expect_no_match(printed, text, fixed = TRUE, label = name)
    }
    if (!is.null(case$above)) {
      expect_identical(sel$above_threshold, case$above, label = name)
    }
  }
})

test_that("counts in print take the singular for one", {
  notes_x <- chain_data(p = 8, n = 100, seed = 31)
  notes_top <- local({
    S <- stats::cor(notes_x)
    max(abs(S[upper.tri(S)]))
  })
  set.seed(1)
  sel <- sorn_select(sorn_path(notes_x, lambda = notes_top * c(1, 0.99)),
                     "ebic")
  stopifnot(sel$fit$n_edges == 1L)
  printed <- utils::capture.output(print(sel), print(sel$fit),
                                   print(sel$path))
  expect_true(any(grepl("over 2 penalties", printed, fixed = TRUE)))
  expect_true(any(grepl(": 1 edge among 8 variables", printed, fixed = TRUE)))
  expect_true(any(grepl("8 variables, 1 edge (density", printed, fixed = TRUE)))
  one <- sorn_select(sorn_path(notes_x, lambda = 0.3), "stars",
                     n_subsamples = 10)
  expect_output(print(one), "1 penalty refitted) over 1 penalty", fixed = TRUE)
  expect_output(print(one$path), "8 variables, correlation scale, 1 penalty from",
                fixed = TRUE)
  expect_no_match(paste(utils::capture.output(print(one), print(one$path)),
                        collapse = "\n"),
                  "\\b1 (edges|variables|penalties|subsamples|rows)\\b")
})
