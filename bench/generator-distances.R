# Distance max |exp(h Q) - P| of the generators that generator_from_matrix()
# and ctmcd make, on ctmcd's example counts and on a matrix of our own.
# Rscript bench/generator-distances.R (with Velmora and ctmcd installed)
suppressPackageStartupMessages({
  library(Velmora)
  library(ctmcd)
})
env <- new.env()
utils::data("tm_abs", package = "ctmcd", envir = env)
counts <- unclass(as.matrix(env$tm_abs))
example <- counts / pmax(rowSums(counts), 1)
example[8, 8] <- 1
labels <- c("A", "B", "C", "E", "D")
own <- matrix(c(0.925, 0.060, 0,     0.010, 0.005,
                0.030, 0.880, 0.070, 0.015, 0.005,
                0.004, 0.080, 0.790, 0.100, 0.026,
                0.001, 0.010, 0.120, 0.769, 0.100,
                0,     0,     0,     0,     1), 5, byrow = TRUE, dimnames = list(labels, labels))
cases <- list(list(name = "ctmcd example", p = example, counts = counts),
              list(name = "own matrix", p = own, counts = round(2000 * own)))
ctmcd_names <- c(diagonal = "DA", weighted = "WA", quasi = "QO")
rows <- list()
for (case in cases) {
  for (method in names(ctmcd_names)) {
    ours <- generator_from_matrix(case$p, method)
    theirs <- gm(case$p, 1, ctmcd_names[[method]])$par
    rows[[length(rows) + 1L]] <- data.frame(
      matrix = case$name, method = method, velmora = signif(ours$distance, 3),
      ctmcd = signif(max(abs(expm::expm(theirs) - case$p)), 3),
      largest_difference = signif(max(abs(unname(ours$generator) - unname(theirs))), 3))
  }
  em <- generator_from_matrix(counts = case$counts, adjustment = "em")
  rows[[length(rows) + 1L]] <- data.frame(matrix = case$name, method = "em",
                                          velmora = signif(em$distance, 3), ctmcd = NA,
                                          largest_difference = NA)
}
print(do.call(rbind, rows), row.names = FALSE)
