# Peak memory of one entry call, measured in a fresh R process so that no
# earlier work hides in the figures. Usage: Rscript peak.R <inputs.rds> <call>
# Prints: resident bytes before the call, the resident high-water mark during
# it, and the R heap in use before it and at its highest (gc's "max used").
suppressPackageStartupMessages({ library(Velmora); library(Matrix) })
args <- commandArgs(TRUE)
inputs <- readRDS(args[[1]])
call <- args[[2]]
entry <- function(name) get(paste0("_Velmora_", name), envir = asNamespace("Velmora"))

status <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) * 1024
}
heap <- function(g, column) sum(g[, column] * c(56, 8))

h <- inputs$h
n <- h$numObligors + 1L
cohort <- function() .Call(entry("getidTotCntCohortRCPP"), n, h$dates, h$ratings, h$startPositions,
                           inputs$snapshots, h$notRatedCode)
duration <- function() .Call(entry("getidTotCntDurationRCPP"), n, h$dates, h$durationRatings,
                             h$startPositions, h$notRatedCode, "", inputs$window[["start"]],
                             inputs$window[["end"]])
sampleOf <- function(record, method) {
  force(record)
  function() .Call(entry("getSampleTotals"), record$idTotCnt_totalsMat, record$idTotCnt_totalsVec,
                   method, n, h$notRatedCode - 1L, h$notRatedCode - 1L)
}
run <- switch(call,
  cohort = cohort,
  duration = duration,
  sampleCohort = sampleOf(cohort(), "cohort"),
  sampleDuration = sampleOf(duration(), "duration"))

# Reading /proc allocates about 10MB in R, so it stays outside the heap figures.
rss <- status("VmRSS")
invisible(gc()); before <- gc(reset = TRUE)
cat("5", file = "/proc/self/clear_refs")   # restarts the high-water mark here
result <- run()
after <- gc()
hwm <- status("VmHWM")
cat(rss, hwm, heap(before, "used"), heap(after, "max used"), "\n")
