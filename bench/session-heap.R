# Where the duration estimate's time goes as the session's heap grows: the
# same estimate at 10^6 obligors with only the histories alive, then with the
# input data frame (text ids) and more strings held as well; prints the
# seconds and the part spent in garbage collection (gc.time()):
#   R_LIBS=.lib Rscript bench/session-heap.R
suppressPackageStartupMessages(library(Velmora))
source("bench/histories.R")
h <- book_histories(1e6)
run <- function(label) {
  invisible(gc()); g0 <- gc.time(); c0 <- gc(reset = TRUE)
  t <- system.time(estimate_transitions(h), gcFirst = FALSE)[["elapsed"]]
  g <- gc.time() - g0
  cat(sprintf("%-40s %.2f s, of which GC %.2f s; Ncells %.0f M\n", label, t, g[1], gc()[1, 1] / 1e6))
}
run("histories only")
run("histories only (again)")
actions <- simulate_book(1e6)
actions$id <- sprintf("OB%07d", actions$id)   # text ids, as users hold them
run("plus the input data frame (text ids)")
run("plus the input data frame (again)")
more <- lapply(1:3, function(i) as.character(sample.int(5e6)))
run("plus 15 M more strings")
print(gc())
