# A CCC rating that leaves at 1.5 a year: one step a year gives I + Q with an
# entry of -0.5.
fast_exit <- transitions_from_totals(
  list(vector = c(B = 100, CCC = 20, D = 1),
       matrix = rbind(c(0, 10, 2), c(6, 0, 24), c(0, 0, 0))), "duration")

test_that("the discretised homogeneous curve refuses steps with a negative entry", {
  expect_error(default_curve(fast_exit, horizons = 1:2, discretised = TRUE, steps_per_year = 1),
               "with `steps_per_year = 1` the step matrix I + Q/1 has a negative entry (CCC leaves at 1.5 a year); use `steps_per_year = 2` or more",
               fixed = TRUE)
  curve <- default_curve(fast_exit, horizons = 1:2, discretised = TRUE, steps_per_year = 2)
  step <- diag(3) + unname(fast_exit$generator) / 2
  four <- step %*% step %*% step %*% step
  expect_equal(unname(curve$probabilities[2, ]), four[1:2, 3], tolerance = 1e-10)
  expect_output(print(curve), "homogeneous chain in discrete steps")
  expect_output(print(default_curve(fast_exit, horizons = 1)), "Duration method, homogeneous")
})

test_that("non_homogeneous still works, with a warning that names its successor", {
  expect_warning(old <- default_curve(fast_exit, horizons = 1:2, non_homogeneous = TRUE,
                                      steps_per_year = 4),
                 "`non_homogeneous` is deprecated and was a misnomer: the curve it chains is the homogeneous one in discrete steps; use `discretised` instead",
                 fixed = TRUE)
  new <- default_curve(fast_exit, horizons = 1:2, discretised = TRUE, steps_per_year = 4)
  expect_identical(old$probabilities, new$probabilities)
  expect_error(default_curve(fast_exit, discretised = NA), "`discretised` must be TRUE or FALSE",
               fixed = TRUE)
})
