# A book in 8 files, streamed by one process and by 2, 4 and 8 futures of a
# multisession plan, side by side in one run, each estimate in a fresh
# process; and the time at 1e7, 2.5e7 and 5e7 rows:
#   R_LIBS=$PWD/.lib Rscript bench/shards.R [folder]
# The books (about 25 bytes a row: 1.3 GB at 5e7 rows) are written under
# `folder` (by default the session's temporary folder) and deleted at the
# end. Labels are given; the window is found by the first pass, which the
# futures run too, one part each. One process reads with fread on 2 threads
# (as bench/stream.R); each worker on 1, so that 8 workers keep to 8 cores.
grades <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC")

vm_kib <- function(field, pid = "self") {
  line <- grep(paste0("^", field, ":"), readLines(sprintf("/proc/%s/status", pid)), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

args <- commandArgs(TRUE)
if (length(args) && args[1L] == "--run") {
  # One estimate: --run FOLDER FUTURES OUT. Prints seconds, the caller's
  # peak (KiB) and the workers' peaks.
  suppressPackageStartupMessages(library(Velmora))
  folder <- args[2L]
  futures <- as.integer(args[3L])
  if (futures > 0L) {
    Sys.setenv(R_DATATABLE_NUM_THREADS = "1")
    # every worker up, the package loaded, before the clock starts: a
    # persistent plan pays that once (batch jobs once per future)
    started <- system.time({
      future::plan(future::multisession, workers = futures)
      ready <- lapply(seq_len(futures), function(i) future::future({
        suppressPackageStartupMessages(library(Velmora))
        Sys.sleep(0.5)
        Sys.getpid()
      }))
      stopifnot(length(unique(unlist(future::value(ready)))) == futures)
    })[["elapsed"]]
  } else {
    started <- 0
    data.table::setDTthreads(2L)
  }
  source <- rating_source_file(folder)
  seconds <- system.time(
    fit <- estimate_transitions_streamed(source, labels = grades,
                                         workers = if (futures > 0L) "future" else 1L)
  )[["elapsed"]]
  workers <- if (futures > 0L) {
    # one future on each worker at once (each holds its worker a while)
    running <- lapply(seq_len(futures), function(i) future::future({
      Sys.sleep(1)
        c(Sys.getpid(), vm_kib("VmHWM"))
    }, globals = list(vm_kib = vm_kib)))
    peaks <- do.call(rbind, future::value(running))
    stopifnot(length(unique(peaks[, 1L])) == futures)
    peaks[, 2L]
  }
  saveRDS(fit[c("probabilities", "totals")], args[4L])
  cat(seconds, vm_kib("VmHWM"), fit$settings$records, fit$settings$obligors, started, workers,
      "\n")
  quit(save = "no")
}

suppressPackageStartupMessages(library(data.table))
setDTthreads(2L)
root <- if (length(args)) args[1L] else tempdir()
# BENCH_SHARDS_SCALE=0.04 runs the same on books of a 25th of the size.
scale <- as.numeric(Sys.getenv("BENCH_SHARDS_SCALE", "1"))
sizes <- c("1e7", "2.5e7", "5e7")
books <- file.path(root, sprintf("velmora-shards-%s", sizes))
names(books) <- sizes

# Obligors of 5 to 15 rows (10 on average), dates a few months apart from a
# start in 2000 to 2009, ratings a random walk of a notch at a time over the
# seven grades; ids zero-padded, so each file is in byte order of the ids
# and the files hold disjoint ranges of them.
write_book <- function(folder, rows, files = 8L, seed = 1L) {
  dir.create(folder, showWarnings = FALSE)
  set.seed(seed)
  per_file <- rows / files
  for (f in seq_len(files)) {
    m <- per_file / 10
    half <- sample(5:15, m / 2, replace = TRUE)
    k <- sample(c(half, 20L - half))
    starts <- cumsum(c(1, k[-m]))
    n <- sum(k)
    gaps <- sample.int(400L, n, replace = TRUE)
    steps <- sample(c(-1L, 0L, 1L), n, replace = TRUE, prob = c(0.1, 0.8, 0.1))
    within <- function(x) {
      total <- cumsum(x)
      total - rep(total[starts] - x[starts], k)
    }
    day <- rep(sample(10957:14244, m, replace = TRUE), k) + within(gaps)
    grade <- pmin(7L, pmax(1L, rep(sample(2:6, m, replace = TRUE), k) + within(steps)))
    fwrite(list(id = rep(sprintf("P%dL%08d", f, seq_len(m)), k),
                date = as.IDate(day), rating = grades[grade]),
           file.path(folder, sprintf("part-%d.csv", f)))
  }
}

cat(sprintf("df before: %s\n", system2("df", c("-h", root), stdout = TRUE)[2L]))
made <- system.time(for (size in sizes) write_book(books[[size]], as.numeric(size) * scale))
cat(sprintf("books written in %.0f s: %s MiB\n", made[["elapsed"]],
            paste(round(vapply(books, function(b) sum(file.size(list.files(b, full.names = TRUE))),
                               0) / 2^20), collapse = ", ")))

run <- function(size, futures) {
  out <- tempfile(fileext = ".rds")
  load <- readLines("/proc/loadavg")
  line <- system2(file.path(R.home("bin"), "Rscript"),
                  c("bench/shards.R", "--run", books[[size]], futures, out), stdout = TRUE)
  values <- as.numeric(strsplit(trimws(line[length(line)]), " +")[[1L]])
  list(size = size, futures = futures, seconds = values[1L], caller_kib = values[2L],
       records = values[3L], obligors = values[4L], started = values[5L],
       workers_kib = values[-(1:5)],
       load = strsplit(load, " ")[[1L]][1L], result = readRDS(out))
}

plan <- list(c("5e7", 0), c("5e7", 2), c("5e7", 4), c("5e7", 8),
             c("2.5e7", 0), c("2.5e7", 8), c("1e7", 0), c("1e7", 8))
runs <- tryCatch(lapply(plan, function(p) run(p[1L], as.integer(p[2L]))),
                 finally = unlink(books, recursive = TRUE))

one <- list()
for (r in runs) if (r$futures == 0L) one[[r$size]] <- r
rows <- lapply(runs, function(r) {
  alone <- one[[r$size]]
  data.frame(
    rows = r$size, records = format(r$records, big.mark = ",", scientific = FALSE),
    obligors = format(r$obligors, big.mark = ",", scientific = FALSE),
    processes = if (r$futures) sprintf("%d futures", r$futures) else "one process",
    seconds = sprintf("%.1f", r$seconds), `of one process` = sprintf("%.2f", r$seconds / alone$seconds),
    `s per 10^6 records` = sprintf("%.2f", r$seconds / r$records * 1e6),
    `caller peak MiB` = round(r$caller_kib / 1024),
    `worker peak MiB` = if (length(r$workers_kib)) {
      sprintf("%d to %d", round(min(r$workers_kib) / 1024), round(max(r$workers_kib) / 1024))
    } else "",
    `identical to one process` = identical(r$result, alone$result),
    `workers' start s` = if (r$futures) sprintf("%.1f", r$started) else "",
    `load before` = r$load, check.names = FALSE)
})
source("bench/child.R")
cat(sprintf("\n%s, %d cores; load average at the start of each estimate in the last column\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), parallel::detectCores()))
cat(markdown_table(do.call(rbind, rows)), "\n")
cat(sprintf("df after: %s\n", system2("df", c("-h", root), stdout = TRUE)[2L]))
