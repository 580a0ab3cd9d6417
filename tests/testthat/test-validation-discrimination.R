# Forty obligors on four grades with many ties, and their defaults.
auc_fixture <- function() {
  set.seed(11)
  grade <- sample(1:4, 40, replace = TRUE)
  defaulted <- runif(40) < c(0.05, 0.15, 0.3, 0.6)[grade]
  list(grades = factor(c("A", "B", "C", "D")[grade], levels = c("A", "B", "C", "D")),
       score = grade, defaulted = defaulted)
}

test_that("the AUC and its variances are those of every pair and triple", {
  f <- auc_fixture()
  d <- f$score[f$defaulted]
  n <- f$score[!f$defaulted]
  kernel <- function(x, y) (x > y) + (x == y) / 2
  pairs <- outer(d, n, kernel)
  auc <- mean(pairs)
  # DeLong's structural components, obligor by obligor.
  delong <- var(rowMeans(pairs)) / length(d) + var(colMeans(pairs)) / length(n)
  # Bamber's terms, over independent draws (a draw may repeat an obligor).
  sign <- function(a, b) base::sign(a - b)
  p_ddn <- mean(apply(expand.grid(i = seq_along(d), j = seq_along(d), k = seq_along(n)), 1,
                      function(r) sign(d[r[1]], n[r[3]]) * sign(d[r[2]], n[r[3]])))
  p_nnd <- mean(apply(expand.grid(i = seq_along(n), j = seq_along(n), k = seq_along(d)), 1,
                      function(r) sign(n[r[1]], d[r[3]]) * sign(n[r[2]], d[r[3]])))
  differ <- mean(outer(d, n, `!=`))
  m <- length(d)
  k <- length(n)
  bamber <- (differ + (m - 1) * p_ddn + (k - 1) * p_nnd - 4 * (m + k - 1) * (auc - 0.5)^2) /
    (4 * (m - 1) * (k - 1))
  test <- rating_auc(f$grades, f$defaulted)
  expect_s3_class(test, "htest")
  expect_equal(unname(test$estimate), auc)
  expect_equal(unname(test$estimate),
               unname(wilcox.test(d, n, exact = FALSE)$statistic) / (m * k))
  expect_equal(test$sd^2, delong)
  expect_equal(rating_auc(f$score, f$defaulted, variance = "mann_whitney")$sd^2, bamber)
})

test_that("the test is of a fall from the initial AUC, or of no discrimination", {
  f <- auc_fixture()
  plain <- rating_auc(f$grades, f$defaulted)
  expect_equal(plain$alternative, "greater")
  expect_equal(plain$p.value, 1 - pnorm((plain$estimate - 0.5) / plain$sd), ignore_attr = TRUE)
  fall <- rating_auc(f$grades, f$defaulted, initial = 0.9, level = 0.9)
  expect_equal(fall$alternative, "less")
  expect_equal(unname(fall$statistic), unname((fall$estimate - 0.9) / fall$sd))
  expect_equal(fall$p.value, pnorm(unname(fall$statistic)))
  expect_equal(as.vector(fall$conf.int), unname(fall$estimate + c(-1, 1) * qnorm(0.95) * fall$sd))
  expect_error(rating_auc(f$grades, rep(FALSE, 40)), "the AUC needs defaulted and performing obligors",
               fixed = TRUE)
  expect_error(rating_auc(f$grades, f$defaulted, variance = "bootstrap"),
               "`variance` must be \"delong\" or \"mann_whitney\"", fixed = TRUE)
  expect_error(rating_auc(f$grades, f$defaulted, initial = 1.2), "`initial` must be the AUC",
               fixed = TRUE)
})

test_that("from histories the pooled obligor-years are the cases", {
  h <- validation_sample()
  cohorts <- yearly_cohorts(h, "2004-01-01", "2010-01-01")
  pools <- Velmora:::cohort_table(cohorts)
  # One row per obligor-year, rebuilt from the counts.
  defaults <- colSums(pools$defaults)
  performing <- colSums(pools$obligors) - defaults
  grades <- factor(rep(rep(cohorts$grades, 2), c(performing, defaults)), levels = cohorts$grades)
  defaulted <- rep(rep(c(FALSE, TRUE), each = length(cohorts$grades)), c(performing, defaults))
  expected <- rating_auc(grades, defaulted, initial = 0.85)
  from_histories <- rating_auc(h, start = "2004-01-01", end = "2010-01-01", initial = 0.85)
  expect_equal(from_histories[c("estimate", "sd", "p.value")], expected[c("estimate", "sd", "p.value")])
  # Equal exposures weigh nothing differently.
  twos <- stats::setNames(rep(2, length(h$ids)), h$ids)
  weighted <- rating_auc(h, start = "2004-01-01", end = "2010-01-01", exposure = twos,
                         weight = "exposure")
  expect_equal(unname(weighted$estimate), unname(expected$estimate))
})
