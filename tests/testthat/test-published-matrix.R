# Counts of a one-year cohort of about 10,000 obligors per rating, withdrawn
# ones in NR: the table an agency would publish is their share in percent,
# rounded to two decimals, so that its rows sum to 100.01, 100 and 99.99.
cohort_counts <- rbind(
  A = c(A = 9085, B = 736, C = 68, D = 9, NR = 129),
  B = c(A = 621, B = 8425, C = 540, D = 69, NR = 377),
  C = c(A = 58, B = 901, C = 7216, D = 1182, NR = 673))
published <- round(100 * cohort_counts / rowSums(cohort_counts), 2)
published_frame <- data.frame(rating = rownames(published), published, row.names = NULL)
numbers <- function(m) matrix(as.vector(m), nrow(m), dimnames = dimnames(m))

test_that("each withdrawn treatment gives the cohort's matrix from the rounded table", {
  n <- cohort_counts
  total <- rowSums(n)
  w <- n[, "NR"]
  rated <- n[, c("A", "B", "C", "D")]
  by_counts <- list(
    censor = rated / (total - w),
    actuarial = (rated + diag(w / 2, 3, 4)) / (total - w / 2),
    default = (rated + cbind(0, 0, 0, w)) / total)
  expect_equal(unname(rowSums(published)), c(100.01, 100, 99.99), tolerance = 1e-12)
  for (treatment in names(by_counts)) {
    p <- published_matrix(published_frame, withdrawn_as = treatment)
    expect_identical(dimnames(p), list(from = c("A", "B", "C", "D"), to = c("A", "B", "C", "D")))
    expect_equal(unname(p[1:3, ]), unname(by_counts[[treatment]]), tolerance = 1e-4,
                 info = treatment)
    expect_equal(unname(rowSums(p)), rep(1, 4), tolerance = 1e-15, info = treatment)
    expect_identical(unname(p[4, ]), c(0, 0, 0, 1))
    expect_identical(attr(p, "withdrawn_as"), treatment)
  }
  # Without rounding every treatment is exact.
  exact <- published_matrix(cohort_counts / total, percent = FALSE, tolerance = 0)
  expect_equal(unname(exact[1:3, ]), unname(by_counts$censor), tolerance = 1e-15)
  expect_equal(attr(exact, "withdrawn"), w / total, tolerance = 1e-15)
})

test_that("the renormalisation is reported with the row it was largest in", {
  table <- published_frame
  table$A[2] <- table$A[2] + 0.1   # row B now sums to 100.1
  p <- published_matrix(table)
  sums <- rowSums(published) / 100
  sums["B"] <- sums["B"] + 0.001
  expect_equal(attr(p, "row_sums"), sums, tolerance = 1e-15)
  expect_equal(attr(p, "largest_change"), c(B = 0.001), tolerance = 1e-12)
  expect_output(print(p), "largest_change")
  # Rows within the tolerance are renormalised, not refused; one further off
  # is refused by name, in the table's units.
  expect_equal(unname(rowSums(published_matrix(table, tolerance = 0.0011))), rep(1, 4))
  expect_error(published_matrix(table, tolerance = 0.0005),
               "row B (100.1) of `x` sums to more than `tolerance` (0.05) away from 100",
               fixed = TRUE)
})

test_that("tables come as data frames or matrices, in any row order, with one or more withdrawn columns", {
  reference <- published_matrix(published_frame)
  named_rows <- data.frame(published)
  shuffled <- published_frame[c(3, 1, 2), ]
  as_factor <- published_frame
  as_factor$rating <- factor(as_factor$rating)
  split_withdrawn <- published
  split_withdrawn <- cbind(split_withdrawn[, 1:4], NR = split_withdrawn[, "NR"] - 0.5, WR = 0.5)
  cases <- list(
    "row names" = list(named_rows),
    "matrix" = list(published),
    "matrix without row names" = list(`rownames<-`(published, NULL)),
    "rows shuffled" = list(shuffled),
    "labels as a factor" = list(as_factor),
    "NR and WR" = list(split_withdrawn, withdrawn = c("NR", "WR")))
  for (name in names(cases)) {
    p <- do.call(published_matrix, cases[[name]])
    expect_equal(numbers(p), numbers(reference), tolerance = 1e-15, info = name)
  }
  # A table with a row for the default and no withdrawals.
  square <- rbind(published[, 1:4] / rowSums(published[, 1:4]) * 100, D = c(0, 0, 0, 100))
  p <- published_matrix(square, withdrawn = NULL)
  expect_null(attr(p, "withdrawn"))
  expect_null(attr(p, "withdrawn_as"))
  expect_equal(unname(p[4, ]), c(0, 0, 0, 1))
  # Several default columns without rows are all absorbing.
  two_defaults <- cbind(published[, 1:3], SD = published[, "D"] / 2, D = published[, "D"] / 2,
                        NR = published[, "NR"])
  p <- published_matrix(two_defaults)
  expect_identical(unname(diag(p)[4:5]), c(1, 1))
  expect_equal(unname(p[1:3, "SD"] + p[1:3, "D"]), unname(reference[1:3, "D"]), tolerance = 1e-15)
})

test_that("the result works wherever a transition matrix does, as the same plain matrix would", {
  p <- published_matrix(published_frame)
  plain <- numbers(p)
  same <- function(f) expect_equal(f(p), f(plain))
  same(function(m) generator_from_matrix(m, "weighted")$generator)
  same(function(m) generator_from_matrix(m, "quasi")$probabilities)
  same(function(m) embeddability(m)$conditions)
  same(function(m) pd_term_structure(m, horizons = 1:5)$cumulative)
  same(function(m) pd_term_structure(generator_from_matrix(m), horizons = c(0.5, 3))$marginal)
  same(credit_thresholds)
  same(function(m) ttc_to_pit(m, z = c(down = -1.5, up = 1), rho = 0.06))
  same(function(m) pit_to_ttc(m, z = -1, rho = 0.06))
  same(function(m) {
    pits <- ttc_to_pit(m, z = c(-1, 0.4, 1.1, -0.3), rho = 0.06)
    fit_systematic_factor(pits, ttc = m)$rho
  })
  # A square table rounded to two decimals of a percent (rows 99.99 to
  # 100.01) is refused as it is, so the matrix functions stay as strict as
  # they were, and taken through published_matrix().
  rounded <- rbind(A = c(A = 91.87, B = 7.47, C = 0.60, D = 0.05),
                   B = c(6.47, 87.51, 5.35, 0.68),
                   C = c(0.62, 9.68, 77.21, 12.47),
                   D = c(0, 0, 0, 100))
  expect_equal(unname(rowSums(rounded)), c(99.99, 100.01, 99.98, 100), tolerance = 1e-12)
  message <- "published_matrix() makes one from a published table"
  expect_error(generator_from_matrix(rounded / 100), message, fixed = TRUE)
  expect_error(embeddability(rounded / 100), message, fixed = TRUE)
  taken <- published_matrix(rounded, withdrawn = NULL)
  expect_equal(unname(numbers(taken)), unname(rounded / 100), tolerance = 3e-4)
  expect_equal(attr(taken, "largest_change"), c(C = 2e-4), tolerance = 1e-9)
  expect_s3_class(generator_from_matrix(taken), "matrix_generator")
  expect_s3_class(embeddability(taken), "embeddability")
})

test_that("published tables are refused in the user's terms", {
  with_na <- published_frame
  with_na$C[2] <- NA
  negative <- published_frame
  negative$B[1] <- -1
  gap <- published_frame[-2, ]
  twice <- published_frame[c(1, 1, 2, 3), ]
  stray <- published_frame
  stray$rating[3] <- "CCC"
  two_labels <- cbind(note = "x", published_frame)
  all_withdrawn <- rbind(published, E = c(0, 0, 0, 0, 100))
  all_withdrawn <- cbind(all_withdrawn[, 1:4], E = 0, NR = all_withdrawn[, "NR"])
  all_withdrawn <- all_withdrawn[, c("A", "B", "C", "E", "D", "NR")]
  cases <- list(
    list(list(published_frame, percent = FALSE),
         "the rows of `x` sum to 100, not 1: give percent = TRUE for a table in percent"),
    list(list(published / 100),
         "the rows of `x` sum to 1, not 100: give percent = FALSE for a table of proportions"),
    list(list(published[, 1:4]),
         "`x` has no column NR; give withdrawn = NULL for a table without withdrawals"),
    list(list(published[, 1:4], withdrawn = NULL, withdrawn_as = "default"),
         "`withdrawn_as` needs withdrawn columns, and `withdrawn` is NULL"),
    list(list(published, withdrawn_as = "state"),
         "withdrawn_as = \"state\" needs the moves out of the withdrawn state"),
    list(list(published, withdrawn_as = "spread"),
         "`withdrawn_as` must be \"censor\", \"actuarial\" or \"default\""),
    list(list(with_na), "the entry of row B in column C of `x` is missing (write 0 for no moves)"),
    list(list(negative), "the entry of row A in column B of `x` is not a number from 0 up"),
    list(list(gap), "rating B of `x` has a column but no row"),
    list(list(twice), "row A of `x` appears twice"),
    list(list(stray), "row CCC of `x` is not one of its rated columns (A, B, C, D)"),
    list(list(two_labels), "`x` must have at most one column of row labels; note, rating are all text"),
    list(list(all_withdrawn), "row E of `x` is all withdrawn"),
    list(list(published, tolerance = -1), "`tolerance` must be one number from 0 to below 1"),
    list(list(published, percent = NA), "`percent` must be TRUE or FALSE"),
    list(list(unname(published)), "the columns of `x` must be named by distinct ratings"),
    list(list(list(published)), "`x` must be a data frame or a numeric matrix")
  )
  for (case in cases) {
    expect_error(do.call(published_matrix, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
})
