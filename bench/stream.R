# Streamed estimates from files sorted by obligor, at several sizes, each in
# a fresh process that reports its seconds and peak resident memory:
#   R_LIBS=.lib Rscript bench/stream.R 1e6 5e6 1e7   (rows; 5.4 per obligor)
# Files are written to bench/results/ once per size, in pieces, so that
# making them needs little memory either.
suppressPackageStartupMessages(library(Velmora))
source("bench/histories.R")

sizes <- as.numeric(commandArgs(TRUE))
if (!length(sizes)) sizes <- c(1e6, 5e6, 1e7)

write_book_file <- function(rows, dir = "bench/results") {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(dir, sprintf("book-%d-rows.csv", as.integer(rows)))
  if (file.exists(file)) return(file)
  obligors <- round(rows / 5.4)
  piece <- 1e6
  partial <- paste0(file, ".partial")
  for (first in seq(0, obligors - 1, by = piece)) {
    book <- simulate_book(min(piece, obligors - first), seed = 1 + first / piece)
    # zero-padded ids: their byte order is their numeric order
    book$id <- sprintf("OB%09d", as.integer(book$id + first))
    data.table::fwrite(book, partial, append = first > 0)
  }
  file.rename(partial, file)
  file
}

run_stream <- function(file, method) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c("bench/stream-case.R", file, method),
                 stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

results <- do.call(rbind, lapply(sizes, function(rows) {
  file <- write_book_file(rows)
  do.call(rbind, lapply(c("duration", "cohort"), function(method) {
    run <- run_stream(file, method)
    data.frame(records = run[3L], obligors = run[4L], method = method,
               file_mib = round(file.size(file) / 2^20), seconds = round(run[1L], 1),
               `s per 10^6 records` = round(run[1L] / run[3L] * 1e6, 2),
               `peak MiB` = round(run[2L] / 1024), check.names = FALSE)
  }))
}))
source("bench/child.R")
cat("Streamed estimates (block_obligors = 1e5, chunk_size = 1000, fread on 2 threads), fresh processes.\n\n")
cat(markdown_table(results), "\n")
