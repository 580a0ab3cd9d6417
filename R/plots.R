#' Heat map of a transition matrix
#'
#' Draws the transition matrix as a grid of cells, rows for the rating at the
#' start and columns for the rating at the end of the horizon, shaded by the
#' square root of the probability (so that small off-diagonal probabilities
#' stay visible next to the large diagonal), with a colour key in percent,
#' and labelled with the percentages. An exact zero is a white cell marked
#' "0"; a probability too small for `digits` decimals is written with one
#' significant digit (for instance "0.002"), so it never reads as zero. The
#' title gives the method and the horizon and, below it, the window and the
#' numbers of obligors and records.
#'
#' The key and the cell text are sized in inches, so they read the same on a
#' device of any width. The cell text and the labels grow with the cells up
#' to the size of ordinary text (12 points); where the percentages with
#' `digits` decimals would be smaller than about 10 points, the cells show
#' whole percentages (one decimal below 10%) and nothing below 0.1%, and where
#' even those would be smaller than about 8 points (many ratings on a small
#' device) the cells are left blank and the shading and the key tell the
#' values.
#'
#' @param x an object of class `"transition_estimate"`.
#' @param digits the number of decimals of the percentages written in the cells.
#' @param main the title; by default the method and the horizon over the
#'   window and the size of the sample.
#' @param palette colours from low to high probabilities.
#' @param key whether to draw the colour key.
#' @param ... further arguments for [graphics::image()].
#' @return `x`, invisibly.
#' @examples
#' h <- rating_histories(subset(rating_actions, id %in% unique(id)[1:200]))
#' plot(estimate_transitions(h))
#' @exportS3Method plot transition_estimate
plot.transition_estimate <- function(x, digits = 1, main = NULL,
                                     palette = grDevices::hcl.colors(72, "Blues 3", rev = TRUE)[-(1:8)],
                                     key = TRUE, ...) {
  if (is.null(main)) main <- plot_header(x$settings)
  old <- graphics::par(no.readonly = TRUE)[c("mar", "mgp", "cex.axis")]
  on.exit(graphics::par(old))
  draw_heat_map(x$probabilities, digits, main, palette, key, ...)
  invisible(x)
}

# Sizes in inches, so that the key and the cell text keep their size on any
# device: a key laid out as a share of the plot's width runs off a wide
# device, and text sized by the number of ratings alone is a few pixels high
# in large cells.
key_mark_size <- 0.8
key_gap_inches <- 0.12
key_bar_inches <- 0.18
key_tick_inches <- 0.05
key_pad_inches <- 0.1
# The smallest cell text drawn (about 8 pixels at 72 dots an inch); below it
# the cells are left blank rather than filled with specks. The full
# percentages need a little more, or their many characters blur: below it
# fewer characters at a larger size read better.
smallest_cell_text <- 0.7
smallest_full_cell_text <- 0.8
largest_cell_text <- 1
key_marks <- c(0.1, 1, 5, 20, 50, 100)

# Draws the heat map and leaves the device's parameters as drawn, so that
# what it returns (the key's labels and the cell text: positions in user
# coordinates and sizes) can be measured against the device.
draw_heat_map <- function(p, digits, main, palette, key, ...) {
  labels <- rownames(p)
  k <- length(labels)
  shade <- sqrt(pmin(pmax(p, 0), 1))
  # Labels shrink with the number of ratings, unless the device leaves rows
  # tall enough (about three quarters of its height shared by k rows).
  row_inches <- 0.75 * graphics::par("din")[2L] / k
  label_size <- max(min(1, 11 / k + 0.25),
                    min(1, 0.45 * row_inches / graphics::strheight("M", "inches", cex = 1)))
  graphics::par(cex.axis = label_size)
  widest <- max(graphics::strwidth(labels, "inches", cex = label_size)) / graphics::par("csi")
  vertical <- k > 10
  bottom <- if (vertical) widest + 3 else 4
  graphics::par(mar = c(bottom, widest + 3, length(main) * 1.3 + 1, 1))
  if (key) {
    margins <- graphics::par("mai")
    margins[4L] <- key_width_inches()
    graphics::par(mai = margins)
  }
  # image() puts its first index on the x axis from the left and the second on
  # the y axis from the bottom; rows are drawn from the top, as printed.
  shown <- t(shade[rev(seq_len(k)), , drop = FALSE])
  shown[shown == 0] <- NA
  graphics::image(seq_len(k), seq_len(k), shown, zlim = c(0, 1), col = palette, axes = FALSE,
                  xlab = "", ylab = "", ...)
  graphics::axis(1, at = seq_len(k), labels = labels, tick = FALSE, las = if (vertical) 2 else 1,
                 gap.axis = 0)
  graphics::axis(2, at = seq_len(k), labels = rev(labels), tick = FALSE, las = 1, gap.axis = 0)
  graphics::title(xlab = "Rating at the end", line = bottom - 1.5)
  graphics::title(ylab = "Rating at the start", line = widest + 1.5)
  fitted_title(main)
  graphics::box()
  cells <- expand.grid(row = seq_len(k), column = seq_len(k))
  values <- p[cbind(cells$row, cells$column)]
  dark <- shade[cbind(cells$row, cells$column)] > 0.6
  text <- cell_text(values, digits, k)
  if (!is.null(text)) {
    graphics::text(cells$column, k + 1 - cells$row, text$labels,
                   col = ifelse(dark, "white", "black"), cex = text$size)
  }
  invisible(list(cells = text, key = if (key) colour_key(palette)))
}

# The cell labels and their size: the percentages with `digits` decimals
# where they fit the cells at a legible size, else fewer characters and only
# the cells of 0.1% and more, else none (the white of an exact zero and the
# key tell the rest).
cell_text <- function(values, digits, k) {
  cell <- graphics::par("pin") / k
  digit_height <- graphics::strheight("8", "inches", cex = 1)
  fitting <- function(labels) {
    wide <- max(graphics::strwidth(labels[nzchar(labels)], "inches", cex = 1))
    min(largest_cell_text, 0.85 * cell[1L] / wide, 0.5 * cell[2L] / digit_height)
  }
  choices <- list(list(labels = cell_labels(values, digits), smallest = smallest_full_cell_text),
                  list(labels = compact_cell_labels(values), smallest = smallest_cell_text))
  for (full in c(TRUE, FALSE)) {
    choice <- choices[[2L - full]]
    if (!any(nzchar(choice$labels))) return(NULL)
    size <- fitting(choice$labels)
    if (size >= choice$smallest) return(list(labels = choice$labels, size = size, full = full))
  }
  NULL
}

# Percentages for the cells: an exact 0 as "0", a value that would round to
# zero with one significant digit.
cell_labels <- function(p, digits) {
  percent <- 100 * p
  shown <- formatC(percent, format = "f", digits = digits)
  small <- p > 0 & percent < 0.5 * 10^-digits
  shown[small] <- formatC(percent[small], format = "fg", digits = 1)
  shown[small & percent < 1e-3] <- "<0.001"
  shown[p == 0] <- "0"
  shown
}

compact_cell_labels <- function(p) {
  percent <- 100 * p
  ifelse(percent >= 9.95, sprintf("%.0f", percent),
         ifelse(percent >= 0.095, sprintf("%.1f", percent), ""))
}

# The right margin the key needs: the gap, the bar, the ticks and the widest
# mark.
key_width_inches <- function() {
  widest <- max(graphics::strwidth(c(key_marks, "0"), "inches", cex = key_mark_size))
  key_gap_inches + key_bar_inches + 2 * key_tick_inches + widest + key_pad_inches
}

# A vertical colour key in the right margin, in percent on the square-root
# scale of the shading. Returns where its labels were written.
colour_key <- function(palette) {
  usr <- graphics::par("usr")
  per_inch <- c(diff(usr[1:2]), diff(usr[3:4])) / graphics::par("pin")
  left <- usr[2L] + key_gap_inches * per_inch[1L]
  right <- left + key_bar_inches * per_inch[1L]
  tick_end <- right + key_tick_inches * per_inch[1L]
  text_left <- tick_end + key_tick_inches * per_inch[1L]
  steps <- length(palette)
  edges <- seq(usr[3L], usr[4L], length.out = steps + 1L)
  graphics::rect(left, edges[-(steps + 1L)], right, edges[-1L], col = palette, border = NA,
                 xpd = TRUE)
  graphics::rect(left, usr[3L], right, usr[4L], border = "grey30", xpd = TRUE)
  at <- usr[3L] + sqrt(key_marks / 100) * diff(usr[3:4])
  # An exact zero is not on the scale: a white box of its own below it.
  box <- key_bar_inches * per_inch[2L]
  bottom <- usr[3L] - 2.2 * box
  graphics::rect(left, bottom, right, bottom + box, col = "white", border = "grey30", xpd = TRUE)
  graphics::segments(right, at, tick_end, at, xpd = TRUE)
  labels <- c(format(key_marks, drop0trailing = TRUE, trim = TRUE), "0")
  y <- c(at, bottom + box / 2)
  graphics::text(text_left, y, labels, adj = c(0, 0.5), xpd = TRUE, cex = key_mark_size)
  graphics::text((left + right) / 2, usr[4L], "%", pos = 3, xpd = TRUE, cex = key_mark_size)
  list(x = rep(text_left, length(labels)), y = y, labels = labels, size = key_mark_size)
}

# The method and horizon, then the window and the sample, or what the
# generator was made from.
plot_header <- function(settings) {
  header <- estimate_header(settings)
  if (!is.null(settings$generator_from)) {
    header <- c(sub("^Duration method", "Generator", header[1L]),
                sprintf("From a transition matrix by %s", settings$generator_from))
  }
  header
}

# A title of one or two lines, shrunk to the width of the device.
fitted_title <- function(main, top_size = 1.1) {
  if (!length(main) || identical(main, "")) return(invisible())
  available <- graphics::par("din")[1L] * 0.96
  sizes <- c(top_size, 0.85)[seq_along(main)]
  for (line in seq_along(main)) {
    width <- graphics::strwidth(main[line], "inches", cex = sizes[line],
                                font = if (line == 1L) 2 else 1)
    size <- sizes[line] * min(1, available / width)
    graphics::mtext(main[line], side = 3, line = 0.4 + 1.3 * (length(main) - line),
                    cex = size, font = if (line == 1L) 2 else 1, outer = FALSE,
                    at = mean(graphics::par("usr")[1:2]))
  }
}

#' @rdname pd_term_structure
#' @param measure for `plot()`, `"cumulative"`, `"marginal"`, `"conditional"`
#'   or `"survival"`.
#' @param state for `plot()`, the absorbing state drawn; by default the first.
#' @param log for `plot()`, `"y"` for a logarithmic probability axis, `""`
#'   for a linear one; by default logarithmic when the curves span more than
#'   two orders of magnitude, so the investment-grade curves stay visible.
#'   Zeros are left out of a logarithmic axis. Intervals, when the curves
#'   have them, are drawn dotted in the colour of their curve.
#' @param scenarios for `plot()` of a scenario-weighted structure, whether to
#'   draw each scenario's curves too, thin, for the starting ratings of `from`.
#' @param from for `plot()`, the starting ratings drawn; by default all.
#' @param main,xlab,ylab,col,lty for `plot()`, the title, the axis labels and
#'   the colours and line types per starting rating; by default colours run
#'   from blue for the best rating to red for the worst, and beyond eight
#'   curves the line types alternate too.
#' @exportS3Method plot pd_term_structure
plot.pd_term_structure <- function(x, measure = c("cumulative", "marginal", "conditional",
                                                  "survival"),
                                   state = NULL, from = NULL, log = NULL, scenarios = FALSE,
                                   main = NULL, xlab = "Horizon (years)", ylab = NULL,
                                   col = NULL, lty = NULL, ...) {
  measure <- match.arg(measure)
  if (is.null(state)) state <- x$absorbing[1L]
  if (!state %in% x$absorbing) {
    stop(sprintf("`state` must be one of the absorbing states: %s",
                 paste(x$absorbing, collapse = ", ")), call. = FALSE)
  }
  starting <- dimnames(x$cumulative)$from
  if (is.null(from)) from <- starting
  if (!all(from %in% starting)) stop("`from` must be starting ratings of the term structure",
                                     call. = FALSE)
  pick <- function(values) {
    if (is.null(values)) return(NULL)
    if (measure == "survival") values[, from, drop = FALSE] else values[, from, state]
  }
  values <- pick(x[[measure]])
  dim(values) <- c(length(x$horizons), length(from))
  colnames(values) <- from
  bound <- function(side) {
    b <- if (measure != "survival") x[[side]][[measure]]
    if (is.null(b)) return(NULL)
    b <- pick(b)
    dim(b) <- dim(values)
    100 * b
  }
  what <- switch(measure, cumulative = "Cumulative probabilities", marginal = "Marginal probabilities",
                 conditional = "Conditional probabilities (given survival)", survival = "Survival")
  if (is.null(main)) {
    main <- c(if (measure == "survival") "Survival by starting rating" else sprintf("%s of %s", what, state),
              if (!is.null(x$weights)) sprintf("Weighted over %d scenarios", length(x$weights))
              else x$source)
  }
  if (is.null(ylab)) ylab <- sprintf("%s (%%)", if (measure == "survival") "Survival" else
    paste("Probability of", state))
  extra <- if (isTRUE(scenarios) && !is.null(x$scenarios)) {
    lapply(x$scenarios, function(s) {
      v <- if (measure == "survival") s$survival[, from, drop = FALSE] else s[[measure]][, from, state]
      100 * matrix(v, length(x$horizons))
    })
  }
  draw_curves(x$horizons, 100 * values, lower = bound("lower"), upper = bound("upper"),
              main = main, xlab = xlab, ylab = ylab, col = col, lty = lty, log = log,
              legend_title = "From", points = measure %in% c("marginal", "conditional"),
              extra = extra, ...)
  invisible(x)
}

#' @rdname fit_systematic_factor
#' @param main,ylab for `plot()`, the title and the axis label.
#' @exportS3Method plot systematic_factor
plot.systematic_factor <- function(x, main = NULL, ylab = "Factor z (standard deviations)", ...) {
  if (is.null(main)) main <- c("Systematic factor per period",
                               sprintf("Asset correlation rho = %.4f", x$rho))
  old <- graphics::par(no.readonly = TRUE)[c("mar")]
  on.exit(graphics::par(old))
  many <- length(x$z) > 12
  graphics::par(mar = c(if (many) 5 else 4, 4.5, length(main) * 1.3 + 1, 1))
  colours <- ifelse(x$z >= 0, "#3B7DB5", "#C4453C")
  graphics::barplot(x$z, col = colours, border = NA, ylab = ylab, las = if (many) 2 else 1,
                    cex.names = if (many) 0.75 else 0.9, ...)
  graphics::abline(h = 0, col = "grey30")
  fitted_title(main)
  invisible(x)
}

# Ordered colours for curves of ratings best first: blue to red, with line
# types alternating beyond eight curves so that neighbours stay apart.
curve_colours <- function(n) {
  if (n <= 2L) return(c("#1F5FA8", "#C4453C")[seq_len(n)])
  # Hues from blue through green and brown to red at one lightness, dark
  # enough for thin lines on white.
  grDevices::hcl(h = seq(255, 5, length.out = n), c = 85, l = 48)
}

draw_curves <- function(horizons, values, lower = NULL, upper = NULL, main, xlab, ylab,
                        col = NULL, lty = NULL, log = NULL, legend_title = NULL,
                        points = FALSE, extra = NULL, ...) {
  n <- ncol(values)
  if (is.null(col)) col <- curve_colours(n)
  if (is.null(lty)) lty <- if (n > 8L) rep_len(c(1, 2, 4), n) else 1
  col <- rep_len(col, n)
  lty <- rep_len(lty, n)
  everything <- c(values, lower, upper, unlist(extra))
  positive <- everything[is.finite(everything) & everything > 0]
  if (is.null(log)) {
    log <- if (length(positive) && max(positive) / min(positive) > 100) "y" else ""
  }
  if (!log %in% c("", "y")) stop("`log` must be \"y\" or \"\"", call. = FALSE)
  on_scale <- function(m) {
    if (is.null(m) || log == "") return(m)
    m[!is.finite(m) | m <= 0] <- NA
    m
  }
  ylim <- if (log == "y") {
    if (!length(positive)) stop("a logarithmic axis needs probabilities above zero", call. = FALSE)
    range(positive) * c(0.8, 1.25)
  } else {
    c(0, max(c(everything, 0), na.rm = TRUE) * 1.04)
  }
  old <- graphics::par(no.readonly = TRUE)[c("mar")]
  on.exit(graphics::par(old))
  labels <- colnames(values)
  legend_size <- if (n > 12L) 0.7 else 0.85
  columns <- if (n > 14L) 2L else 1L
  legend_width <- columns * (max(graphics::strwidth(labels, "inches", cex = legend_size)) + 0.55) /
    graphics::par("csi")
  graphics::par(mar = c(4.2, 5.2, length(main) * 1.3 + 1, legend_width + 1.5))
  graphics::matplot(horizons, on_scale(values), type = if (points) "o" else "l", pch = 20,
                    col = col, lty = lty, lwd = 2, log = log, ylim = ylim, xlab = xlab,
                    ylab = "", yaxt = "n", ...)
  graphics::title(ylab = ylab, line = 3.8)
  ticks <- graphics::axTicks(2L)
  graphics::axis(2, at = ticks, las = 1,
                 labels = format(ticks, scientific = FALSE, drop0trailing = TRUE, trim = TRUE))
  graphics::grid(col = "grey88", lty = 1, equilogs = FALSE)
  for (scenario in extra) {
    graphics::matlines(horizons, on_scale(scenario), col = col, lty = 1, lwd = 0.7)
  }
  if (!is.null(lower)) {
    graphics::matlines(horizons, on_scale(lower), col = col, lty = 3, lwd = 1)
    graphics::matlines(horizons, on_scale(upper), col = col, lty = 3, lwd = 1)
  }
  fitted_title(main)
  # The legend lists the curves from the top one at the last horizon down,
  # beside the plot where it hides nothing.
  last <- values[nrow(values), ]
  order <- order(-ifelse(is.finite(last), last, -Inf))
  usr <- graphics::par("usr")
  graphics::legend(x = usr[2L] + 0.02 * diff(usr[1:2]),
                   y = if (log == "y") 10^usr[4L] else usr[4L],
                   legend = labels[order], col = col[order], lty = lty[order], lwd = 2,
                   bty = "n", title = legend_title, cex = legend_size, ncol = columns,
                   xpd = TRUE, seg.len = 1.6)
}
