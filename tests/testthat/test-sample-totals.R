# Sample totals.

totals <- function(matList, vecList, method, numElements, numRows, numCols) {
  call_entry("getSampleTotals", matList, vecList, method, numElements, numRows, numCols)
}

sparse <- function(m) as(as(as(m, "dMatrix"), "generalMatrix"), "CsparseMatrix")
zeros <- function(r, c) sparse(matrix(0, r, c))

test_that("the result is the sample totals record of dgCMatrix sums", {
  vec <- list(sparse(matrix(c(1, 0, 2), 3, 1)), sparse(matrix(c(0, 0, 5), 3, 1)))
  mat <- list(sparse(diag(3)), sparse(matrix(1:6, 3, 2) %*% matrix(1, 2, 3)))
  res <- totals(mat, vec, "cohort", 3L, 3L, 3L)
  expect_identical(names(res), c("totalsVec", "totalsMat", "method"))
  expect_identical(class(res$totalsVec), structure("dgCMatrix", package = "Matrix"))
  expect_identical(dense(res$totalsVec), matrix(c(1, 0, 7), 3, 1))
  expect_identical(dense(res$totalsMat), diag(3) + matrix(1:6, 3, 2) %*% matrix(1, 2, 3))
  expect_identical(res$totalsMat@Dimnames, list(NULL, NULL))
  expect_identical(res$method, "cohort")
  expect_true(validObject(res$totalsMat))
})

test_that("the edge cases hold", {
  z <- totals(list(), list(), "duration", 0L, 4L, 3L)
  expect_identical(z$totalsVec, zeros(4, 1))
  expect_identical(z$totalsMat, zeros(4, 3))
  expect_identical(totals(NULL, NULL, "x", -5L, 2L, 2L)$totalsMat, zeros(2, 2))

  vec <- list(sparse(matrix(c(1, 2), 2, 1)), sparse(matrix(c(3, 4), 2, 1)), "anything")
  mat <- list(sparse(diag(2)), sparse(diag(2) * 3), NULL)
  expect_identical(totals(mat, vec, "m", 1L, 2L, 2L), totals(mat, vec, "m", 2L, 2L, 2L))
  expect_identical(dense(totals(mat, vec, "m", 1L, 2L, 2L)$totalsVec), matrix(c(1, 2), 2, 1))
  # The numElements-th elements are never read.
  expect_identical(dense(totals(mat, vec, "m", 3L, 2L, 2L)$totalsMat), diag(2) * 4)

  # A record made with numElements 1 holds only the empty entry.
  rec <- call_entry("getidTotCntCohortRCPP", 1L, 10L, 2L, c(1L, 2L), c(0L, 10L), 8L)
  expect_entry_error("getSampleTotals",
                     list(rec$idTotCnt_totalsMat, rec$idTotCnt_totalsVec, "cohort", 1L, 7L, 7L),
                     "addition: incompatible matrix dimensions: 7x1 and 0x0", "std::logic_error")
  expect_identical(totals(rec$idTotCnt_totalsMat, rec$idTotCnt_totalsVec, "cohort", 0L, 7L, 7L)$totalsVec,
                   zeros(7, 1))

  # numRows 0.
  r0 <- totals(list(zeros(0, 2)), list(zeros(0, 1)), "m", 1L, 0L, 2L)
  expect_identical(r0$totalsVec@Dim, c(0L, 1L))
  expect_identical(r0$totalsMat@Dim, c(0L, 2L))
  # An empty method comes back empty; other atomic methods as character.
  expect_identical(totals(list(), list(), character(0), 0L, 1L, 1L)$method, character(0))
  expect_identical(totals(list(), list(), 1, 0L, 1L, 1L)$method, "1")
})

test_that("every class RcppArmadillo converts is summed", {
  base <- matrix(c(0, 2, 0, 1, 0, 3, 4, 0, 5), 3, 3)
  sym <- base + t(base)
  stm <- structure(list(i = c(1L, 3L), j = c(2L, 3L), v = c(1.5, 2.5), nrow = 3L, ncol = 3L),
                   class = "simple_triplet_matrix")
  stm_dense <- matrix(0, 3, 3)
  stm_dense[1, 2] <- 1.5
  stm_dense[3, 3] <- 2.5
  mats <- list(
    list(as(sparse(base), "TsparseMatrix"), base),
    list(as(sparse(base), "RsparseMatrix"), base),
    list(as(sparse(sym), "symmetricMatrix"), sym),
    list(as(as(sym, "TsparseMatrix"), "symmetricMatrix"), sym),
    list(Matrix::triu(sparse(base)), as.matrix(Matrix::triu(base))),
    list(Matrix::Diagonal(3, c(1, 0, 2)), diag(c(1, 0, 2))),
    list(stm, stm_dense)
  )
  for (m in mats) {
    res <- totals(list(m[[1]], m[[1]]), list(zeros(3, 1), zeros(3, 1)), "m", 3L, 3L, 3L)
    expect_identical(dense(res$totalsMat), 2 * m[[2]], info = class(m[[1]])[1])
    expect_false(any(res$totalsMat@x == 0))
  }
})

test_that("each failure of the sample totals has its message and class", {
  ok1 <- zeros(2, 1)
  ok2 <- zeros(2, 2)
  noDim <- methods::getGeneric("show")
  # The class of a size error is pinned; the conversion's own failures only by
  # their messages.
  size <- "std::logic_error"
  cases <- list(
    dense_vector = list(list(list(ok2), list(matrix(0, 2, 1)), "m", 1L, 2L, 2L), "Not an S4 object."),
    number_as_vector = list(list(list(ok2), list(3), "m", 1L, 2L, 2L), "Not an S4 object."),
    null_matrix = list(list(list(NULL), list(ok1), "m", 1L, 2L, 2L), "Not an S4 object."),
    S4_without_Dim = list(list(list(ok2), list(noDim), "m", 1L, 2L, 2L), "No such slot: Dim."),
    dense_S4_matrix = list(list(list(Matrix::Matrix(diag(2) + 1)), list(ok1), "m", 1L, 2L, 2L),
         "dsyMatrix is not supported."),
    vector_too_long = list(list(list(ok2), list(zeros(3, 1)), "m", 1L, 2L, 2L),
         "addition: incompatible matrix dimensions: 2x1 and 3x1", size),
    matrix_too_wide = list(list(list(zeros(2, 3)), list(ok1), "m", 1L, 2L, 2L),
         "addition: incompatible matrix dimensions: 2x2 and 2x3", size),
    # Both faulty at one position: the totalsVecList element is reported.
    both_wrong_vector_first = list(list(list(zeros(5, 5)), list(zeros(0, 0)), "m", 1L, 2L, 2L),
         "addition: incompatible matrix dimensions: 2x1 and 0x0", size),
    second_matrix_not_S4 = list(list(list(ok2, "bad"), list(ok1, ok1), "m", 3L, 2L, 2L),
         "Not an S4 object."),
    second_vector_not_S4_first = list(list(list(ok2, zeros(3, 3)), list(ok1, "bad"), "m", 3L, 2L, 2L),
         "Not an S4 object."),
    # The size error of a converted (not dgCMatrix) element.
    converted_matrix_too_tall = list(list(list(as(zeros(3, 2), "TsparseMatrix")), list(ok1), "m", 1L, 2L, 2L),
         "addition: incompatible matrix dimensions: 2x2 and 3x2", size)
  )
  for (case in names(cases)) {
    x <- cases[[case]]
    expect_entry_error("getSampleTotals", x[[1]], x[[2]], if (length(x) > 2) x[[3]], info = case)
  }
})

test_that("short lists and negative sizes are rejected, not read past", {
  ok1 <- zeros(2, 1)
  ok2 <- zeros(2, 2)
  cases <- list(
    negative_numRows = list(list(list(ok2), list(ok1), "m", 1L, -1L, 2L), "numRows must be 0 or more, not -1."),
    negative_numCols = list(list(list(ok2), list(ok1), "m", 1L, 2L, -3L), "numCols must be 0 or more, not -3."),
    empty_lists = list(list(list(), list(), "m", 1L, 2L, 2L),
         "totalsVecList has 0 elements, but numElements 1 sums its first 1."),
    short_vector_list = list(list(list(ok2, ok2), list(ok1), "m", 3L, 2L, 2L),
         "totalsVecList has 1 elements, but numElements 3 sums its first 2."),
    short_matrix_list = list(list(list(ok2), list(ok1, ok1, ok1), "m", 4L, 2L, 2L),
         "totalsMatList has 1 elements, but numElements 4 sums its first 3.")
  )
  for (case in names(cases))
    expect_entry_error("getSampleTotals", cases[[case]][[1]], cases[[case]][[2]], "std::invalid_argument",
                       info = case)
  # Lists exactly long enough, and longer, are fine.
  expect_silent(totals(list(ok2, ok2), list(ok1, ok1), "m", 3L, 2L, 2L))
  expect_silent(totals(list(ok2, ok2, ok2), list(ok1, ok1, ok1), "m", 3L, 2L, 2L))
})

test_that("malformed sparse matrices are rejected, never read out of bounds", {
  good <- sparse(matrix(c(1, 0, 2, 0, 3, 0), 3, 2))  # i = 0 2 1, p = 0 2 3
  bad <- function(slot, value) {
    m <- good
    attr(m, slot) <- value
    m
  }
  prefix <- "element 1 of totalsMatList is a malformed \"dgCMatrix\": "
  cases <- list(
    p_too_short = list(bad("p", c(0L, 2L)), "its \"p\" slot must have one entry more than it has columns."),
    p_too_long = list(bad("p", c(0L, 2L, 3L, 3L)), "its \"p\" slot must have one entry more than it has columns."),
    p_not_from_0 = list(bad("p", c(1L, 2L, 3L)), "its \"p\" slot must start at 0."),
    p_decreasing = list(bad("p", c(0L, 3L, 2L)), "its \"p\" slot must not decrease."),
    p_past_x = list(bad("p", c(0L, 2L, 9L)), "the last entry of its \"p\" slot must be the length of its \"x\" slot."),
    i_shorter_than_x = list(bad("i", c(0L, 2L)), "its \"i\" and \"x\" slots must have the same length."),
    x_shorter_than_i = list(bad("x", c(1, 2)), "its \"i\" and \"x\" slots must have the same length."),
    i_past_the_rows = list(bad("i", c(0L, 3L, 1L)), "its \"i\" slot holds an index out of range."),
    i_negative = list(bad("i", c(-1L, 2L, 1L)), "its \"i\" slot holds an index out of range."),
    i_decreasing = list(bad("i", c(2L, 0L, 1L)), "its \"i\" slot must increase within each of its columns."),
    Dim_of_one_entry = list(bad("Dim", 3L), "its \"Dim\" slot must have 2 entries."),
    Dim_negative = list(bad("Dim", c(-3L, 2L)), "its \"Dim\" slot must not be negative or NA.")
  )
  for (case in names(cases)) {
    expect_entry_error("getSampleTotals",
                       list(list(cases[[case]][[1]]), list(zeros(3, 1)), "m", 1L, 3L, 2L),
                       paste0(prefix, cases[[case]][[2]]), "std::invalid_argument", info = case)
  }
  # A wrong size is reported as the addition's size error first.
  expect_entry_error("getSampleTotals",
                     list(list(bad("p", c(0L, 2L))), list(zeros(4, 1)), "m", 1L, 4L, 2L),
                     "addition: incompatible matrix dimensions: 4x2 and 3x2", "std::logic_error")
  # Slots of another type are converted, as RcppArmadillo converts them.
  expect_identical(totals(list(bad("p", c(0, 2, 3))), list(zeros(3, 1)), "m", 1L, 3L, 2L)$totalsMat,
                   good)
  # The same checks guard elements that go through RcppArmadillo's conversion.
  rowwise <- as(good, "RsparseMatrix")
  attr(rowwise, "j") <- c(0L, 5L, 0L)
  expect_entry_error("getSampleTotals",
                     list(list(rowwise), list(zeros(3, 1)), "m", 1L, 3L, 2L),
                     "element 1 of totalsMatList is a malformed \"dgRMatrix\": its \"j\" slot holds an index out of range.",
                     "std::invalid_argument")
  tri <- Matrix::triu(sparse(matrix(1, 3, 3)))
  attr(tri, "p") <- c(0L, 1L, 3L, 7L)
  expect_entry_error("getSampleTotals",
                     list(list(tri), list(zeros(3, 1)), "m", 1L, 3L, 3L),
                     "element 1 of totalsMatList is a malformed \"dtCMatrix\": the last entry of its \"p\" slot must be the length of its \"x\" slot.",
                     "std::invalid_argument")
})

test_that("sums equal Matrix's own sums on seeded random records", {
  random_sparse <- function(r, c, density, fractional) {
    m <- matrix(0, r, c)
    hit <- runif(r * c) < density
    m[hit] <- if (fractional) round(rexp(sum(hit)), 3) else sample.int(9, sum(hit), TRUE)
    m
  }
  for (seed in 1:6) {
    set.seed(100 + seed)
    R <- sample(c(1L, 4L, 8L, 30L), 1)
    C <- if (seed %% 2) R else sample(1:12, 1)
    n <- sample(5:60, 1)
    fractional <- seed > 3
    vecs <- lapply(seq_len(n), function(k) random_sparse(R, 1, 0.4, fractional))
    mats <- lapply(seq_len(n), function(k) random_sparse(R, C, 0.2, fractional))
    # Some elements cancel out earlier ones, and some come as other classes.
    if (n > 3) mats[[3]] <- -mats[[2]]
    vecList <- lapply(vecs, sparse)
    matList <- lapply(mats, sparse)
    matList[[1]] <- as(matList[[1]], "TsparseMatrix")
    for (numElements in c(1L, 2L, n, n + 1L)) {
      used <- seq_len(if (numElements == 1L) 1L else numElements - 1L)
      res <- totals(matList, vecList, "m", numElements, R, C)
      refVec <- Matrix::drop0(Reduce(`+`, vecList[used], zeros(R, 1)))
      refMat <- Matrix::drop0(Reduce(`+`, lapply(matList[used], sparse), zeros(R, C)))
      expect_identical(res$totalsVec, refVec, info = paste(seed, numElements))
      expect_identical(res$totalsMat, refMat, info = paste(seed, numElements))
      expect_identical(dense(res$totalsMat), Reduce(`+`, mats[used], matrix(0, R, C)))
    }
  }
  # Large dimensions take the cell list instead of the dense buffer.
  set.seed(7)
  big <- lapply(1:5, function(k) {
    Matrix::sparseMatrix(i = sample.int(2000, 50, TRUE), j = sample.int(1500, 50, TRUE),
                         x = rexp(50), dims = c(2000, 1500))
  })
  bigVec <- lapply(1:5, function(k) zeros(2000, 1))
  res <- totals(big, bigVec, "m", 6L, 2000L, 1500L)
  expect_identical(res$totalsMat, Matrix::drop0(Reduce(`+`, big, zeros(2000, 1500))))
})
