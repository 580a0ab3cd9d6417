small_histories <- rating_histories(random_actions())
duration_fit <- estimate_transitions(small_histories)
cohort_fit <- estimate_transitions(small_histories, "cohort")

test_that("mobility indices match a case worked by hand", {
  # trace 1.7: Shorrocks (2 - 1.7) / 1; P - I has rank one with singular value
  # sqrt(0.1), so the mean of its two singular values is sqrt(0.1) / 2.
  p <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  expect_equal(mobility(p), c(shorrocks = 0.3, mean_singular_value = sqrt(0.1) / 2))
  expect_equal(mobility(diag(3)), c(shorrocks = 0, mean_singular_value = 0))
  expect_identical(mobility(duration_fit), mobility(duration_fit$probabilities))
  expect_error(mobility(matrix(1, 2, 3)), "`x` must be a square numeric matrix")
})

test_that("generator and transition matrix checks name what is wrong", {
  q <- matrix(c(-0.2, 0.1, 0.2, -0.1), 2)
  p <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  cases <- list(
    list(is_generator, q, NA),
    list(is_generator, q + c(0, 0, 1e-10, 0), NA),
    list(is_generator, matrix(c(0.2, -0.1, -0.2, 0.1), 2), "an entry off the diagonal is negative"),
    list(is_generator, matrix(c(0.1, 0, 0, 0), 2), "an entry on the diagonal is positive"),
    list(is_generator, matrix(c(-0.2, 0.1, 0.1, -0.1), 2), "a row does not sum to 0"),
    list(is_stochastic, p, NA),
    list(is_stochastic, matrix(c(1.1, 0, -0.1, 1), 2), "an entry is negative"),
    list(is_stochastic, matrix(c(1.5, 0, 0, 1), 2), "an entry is above 1"),
    list(is_stochastic, matrix(c(0.5, 0, 0.4, 1), 2), "a row does not sum to 1")
  )
  for (case in cases) {
    result <- case[[1]](case[[2]])
    label <- paste(deparse(case[[2]]), collapse = "")
    if (is.na(case[[3]])) {
      expect_true(result, label = label)
    } else {
      expect_false(result, label = label)
      expect_identical(attr(result, "reason"), case[[3]], label = label)
    }
  }
  expect_false(is_stochastic(p + 1e-6))
  expect_true(is_stochastic(p + 1e-6, tolerance = 1e-5))
  expect_true(is_generator(duration_fit))
  expect_true(is_stochastic(duration_fit))
  expect_true(is_stochastic(cohort_fit))
  expect_error(is_generator(cohort_fit), "the cohort method's estimate has no generator")
  expect_error(is_stochastic(p, tolerance = -1), "`tolerance` must be one non-negative number")
})
