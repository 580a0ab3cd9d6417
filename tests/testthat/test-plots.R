draw_to_png <- function(expr, width = 500, height = 500) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = width, height = height)
  on.exit(unlink(file))
  value <- expr
  usr <- graphics::par("usr")
  grDevices::dev.off()
  list(value = value, usr = usr)
}

test_that("heat map cells tell an exact zero from a small probability", {
  cases <- list(
    list(p = 0, shown = "0"),
    list(p = 1.7e-5, shown = "0.002"),
    list(p = 4e-4, shown = "0.04"),
    list(p = 1e-9, shown = "<0.001"),
    list(p = 0.1234, shown = "12.3"),
    list(p = 1, shown = "100.0")
  )
  for (case in cases) expect_identical(cell_labels(case$p, 1), case$shown, info = case$p)
  expect_identical(compact_cell_labels(c(0, 5e-4, 0.0123, 0.456)), c("", "", "1.2", "46"))
})

# A transition matrix of k ratings, the last the default: most mass on the
# diagonal, moves of up to three notches and a default rate rising by rating.
banded_matrix <- function(k) {
  labels <- c(paste0("R", seq_len(k - 1L)), "D")
  p <- outer(seq_len(k), seq_len(k), function(i, j) ifelse(abs(i - j) <= 3, 0.01 / (1 + abs(i - j)), 0))
  p[, k] <- 0.002 * seq_len(k)
  diag(p) <- 0
  diag(p) <- 1 - rowSums(p)
  p[k, ] <- c(rep(0, k - 1L), 1)
  dimnames(p) <- list(from = labels, to = labels)
  p
}

test_that("the heat map's key and cell text fit devices from 500 to 1400 pixels wide", {
  for (k in c(8L, 22L)) {
    p <- banded_matrix(k)
    for (width in c(500, 800, 1000, 1200, 1400)) {
      info <- sprintf("%d ratings, %d pixels", k, width)
      file <- tempfile(fileext = ".png")
      grDevices::png(file, width = width, height = 0.8 * width)
      drawn <- draw_heat_map(p, 1, c("Title", "Subtitle"), grDevices::hcl.colors(10), TRUE)
      key <- drawn$key
      right <- graphics::grconvertX(key$x + graphics::strwidth(key$labels, "user", cex = key$size),
                                    "user", "ndc")
      high <- graphics::grconvertY(key$y + graphics::strheight(key$labels, "user", cex = key$size) / 2,
                                   "user", "ndc")
      low <- graphics::grconvertY(key$y - graphics::strheight(key$labels, "user", cex = key$size) / 2,
                                  "user", "ndc")
      cells <- drawn$cells
      # One cell is one unit of the user coordinates on either axis.
      cell_width <- if (!is.null(cells)) {
        max(graphics::strwidth(cells$labels, "user", cex = cells$size))
      }
      grDevices::dev.off()
      unlink(file)
      expect_identical(key$labels, c("0.1", "1", "5", "20", "50", "100", "0"), info = info)
      expect_true(all(right <= 1 & low >= 0 & high <= 1), info = info)
      # Cell text is drawn at a legible size (larger for the full percentages)
      # and inside its cells, or not at all; it is dropped only where the
      # cells are small.
      if (is.null(cells)) {
        expect_true(k == 22L && width == 500, info = info)
      } else {
        expect_gte(cells$size, if (cells$full) smallest_full_cell_text else smallest_cell_text)
        expect_lt(cell_width, 1)
      }
    }
  }
})

test_that("every plot draws on a small device and returns its object", {
  fit <- estimate_transitions(rating_histories(subset(rating_actions, id %in% unique(id)[1:300])))
  expect_identical(draw_to_png(plot(fit))$value, fit)
  labels <- c(paste0("R", 1:20), "D")
  q <- matrix(0, 21, 21, dimnames = list(labels, labels))
  q[cbind(1:20, 2:21)] <- 0.2
  diag(q) <- -rowSums(q)
  many <- generator_from_matrix(expm::expm(q))
  expect_identical(draw_to_png(plot(many))$value, many)
  pd <- pd_term_structure(fit, horizons = 1:5)
  expect_identical(draw_to_png(plot(pd, log = ""))$value, pd)
  for (measure in c("cumulative", "marginal", "conditional", "survival")) {
    expect_identical(draw_to_png(plot(pd, measure))$value, pd)
  }
  expect_error(draw_to_png(plot(pd, state = "AAA")), "`state` must be one of the absorbing states: D",
               fixed = TRUE)
  factor_fit <- fit_systematic_factor(ttc_to_pit(as.matrix(fit), c(-1, 0.5, 1.2, -0.7), 0.05),
                                      ttc = as.matrix(fit))
  expect_identical(draw_to_png(plot(factor_fit))$value, factor_fit)
})

test_that("a logarithmic curve axis spans the positive probabilities only", {
  fit <- estimate_transitions(rating_histories(rating_actions))
  curve <- pd_term_structure(fit, horizons = 1:10, interval = "analytic")
  drawn <- draw_to_png(plot(curve, log = "y"))
  positive <- 100 * c(curve$cumulative, curve$lower$cumulative, curve$upper$cumulative)
  positive <- positive[positive > 0]
  expect_gt(10^drawn$usr[3], min(positive) / 3)
  expect_lt(10^drawn$usr[4], max(positive) * 3)
  # Without a choice the axis is logarithmic when the curves span decades.
  expect_equal(draw_to_png(plot(curve))$usr[3:4], drawn$usr[3:4])
})
