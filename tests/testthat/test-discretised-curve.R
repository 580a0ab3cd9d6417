# A CCC rating that leaves at 1.5 a year: one step a year gives I + Q with an
# entry of -0.5.
fast_exit <- transitions_from_totals(
  list(vector = c(B = 100, CCC = 20, D = 1),
       matrix = rbind(c(0, 10, 2), c(6, 0, 24), c(0, 0, 0))), "duration")

test_that("the discretised homogeneous curve refuses steps with a negative entry", {
  expect_error(pd_term_structure(fast_exit, horizons = 1:2, discretised = TRUE, steps_per_year = 1),
               "with `steps_per_year = 1` the step matrix I + Q/1 has a negative entry (CCC leaves at 1.5 a year); use `steps_per_year = 2` or more",
               fixed = TRUE)
  curve <- pd_term_structure(fast_exit, horizons = 1:2, discretised = TRUE, steps_per_year = 2)
  step <- diag(3) + unname(fast_exit$generator) / 2
  four <- step %*% step %*% step %*% step
  expect_equal(unname(curve$cumulative[2, , "D"]), four[1:2, 3], tolerance = 1e-10)
  expect_output(print(curve), "homogeneous chain in discrete steps")
  expect_output(print(pd_term_structure(fast_exit, horizons = 1)), "Duration method, homogeneous")
})

test_that("step counts are whole and within what runs in seconds, before the engine", {
  cases <- list(
    list(list(steps_per_year = 0), "`steps_per_year` must be a whole number, at least 1"),
    list(list(steps_per_year = 2.5), "`steps_per_year` must be a whole number, at least 1"),
    list(list(steps_per_year = NA), "`steps_per_year` must be a whole number, at least 1"),
    # 2^31 - 1 steps a year ran for minutes, and twice that overflowed to 0.
    list(list(steps_per_year = 2147483647, horizons = 1), "horizon 1 at 2147483647 steps a year makes 2,147,483,647 steps of a 3-rating matrix, more than run in a few seconds (at most 159,072,862 at this scale)"),
    list(list(steps_per_year = 1e7, horizons = c(1, 20)), "horizon 20 at 1e+07 steps a year makes 2e+08 steps")
  )
  for (case in cases) {
    expect_error(do.call(pd_term_structure, c(list(fast_exit, discretised = TRUE), case[[1]])),
                 case[[2]], fixed = TRUE, info = case[[2]])
  }
  expect_error(check_scale_size(46341L), "a scale of 46341 ratings has more cells (k + k^2) than the engine can index",
               fixed = TRUE)
  expect_silent(check_scale_size(46340L))
})

test_that("non_homogeneous still works through the deprecated alias, in one warning", {
  warnings <- character()
  old <- withCallingHandlers(
    default_curve(fast_exit, horizons = 1:2, non_homogeneous = TRUE, steps_per_year = 4),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 1L)
  expect_match(warnings, "`non_homogeneous`, a misnomer: the curve it chains is the homogeneous one in discrete steps, is `discretised`",
               fixed = TRUE)
  new <- pd_term_structure(fast_exit, horizons = 1:2, discretised = TRUE, steps_per_year = 4)
  expect_identical(old$cumulative, new$cumulative)
  expect_error(pd_term_structure(fast_exit, discretised = NA), "`discretised` must be TRUE or FALSE",
               fixed = TRUE)
})
