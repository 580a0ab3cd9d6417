#' Plot transition probabilities per segment
#'
#' Small multiples, one panel per segment on a common scale: the probability
#' of moving to `to` (by default the default rating) from each starting
#' rating, with the segments' pooled average (see [average_matrix()]) drawn
#' as a dashed line. Starting ratings without exposure in a segment are left
#' out of its line.
#'
#' @param x an object of class `"segment_estimates"`.
#' @param to the rating moved to; by default the last (default) rating.
#' @param from the starting ratings shown; by default all but `to`.
#' @param col the colour of the lines.
#' @param main a title over the panels.
#' @param ... further arguments for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' actions <- rating_actions
#' number <- as.integer(substring(actions$id, 3))
#' actions$industry <- c("Energy", "Financials", "Retail")[number %% 3 + 1]
#' by_industry <- estimate_by_segment(rating_histories(actions, segment = "industry"))
#' plot(by_industry)
#' @exportS3Method plot segment_estimates
plot.segment_estimates <- function(x, to = NULL, from = NULL, col = "#1F5A96", main = NULL,
                                   ...) {
  labels <- x$labels
  to <- if (is.null(to)) labels[length(labels)] else rating_choice(to, labels, "to", 1L)
  from <- if (is.null(from)) setdiff(labels, to) else rating_choice(from, labels, "from")
  at <- match(from, labels)
  cells <- 100 * group_cells(x, to)[, from, drop = FALSE]
  cells[!period_exposed(x)[, at, drop = FALSE]] <- NA
  pooled <- 100 * average_matrix(x, "pooled")[from, to]
  if (is.null(main)) {
    main <- sprintf("Probability (%%) of moving to %s, %s method", to, x$method)
  }
  panels <- nrow(cells)
  columns <- ceiling(sqrt(panels))
  old <- graphics::par(mfrow = c(ceiling(panels / columns), columns), mar = c(2.5, 3.5, 2, 0.5),
                       oma = c(1.5, 0, 2, 0), mgp = c(2.2, 0.6, 0), las = 1)
  on.exit(graphics::par(old))
  limits <- range(0, cells, pooled, finite = TRUE)
  for (g in seq_len(panels)) {
    graphics::plot(seq_along(from), cells[g, ], type = "b", pch = 19, cex = 0.7, col = col,
                   lwd = 2, xaxt = "n", ylim = limits, xlab = "", ylab = "",
                   main = rownames(cells)[g], ...)
    graphics::axis(1, at = seq_along(from), labels = from, cex.axis = 0.8)
    graphics::lines(seq_along(from), pooled, lty = 2, col = "grey40")
  }
  graphics::mtext(main, outer = TRUE, cex = 1.1, font = 2)
  graphics::mtext("Starting rating; dashed: all segments pooled", side = 1, outer = TRUE,
                  cex = 0.8, col = "grey30", las = 0)
  invisible(x)
}
