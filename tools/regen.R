# Regenerates the Rcpp entry file and puts the registration rows in the
# package's fixed order (compileAttributes sorts them by source file name).
# Run from the package root: Rscript tools/regen.R
entryOrder <- c(
  "getTransitionProbability", "getTransitionProbabilityTNH",
  "getCategoriesLocal", "getRatingsSnapshotsLocal",
  "getidTotCntCohortRCPP", "getidTotCntDurationRCPP",
  "getSampleTotals", "getExpandTransData"
)

Rcpp::compileAttributes(".")

entryFile <- file.path("src", "RcppExports.cpp")
lines <- readLines(entryFile)
first <- grep("^static const R_CallMethodDef CallEntries\\[\\] = \\{$", lines)
last <- grep("^\\s*\\{NULL, NULL, 0\\}$", lines)
stopifnot(length(first) == 1L, length(last) == 1L, last > first)

rows <- lines[seq.int(first + 1L, last - 1L)]
routine <- sub('^\\s*\\{"_Velmora_([^"]+)".*$', "\\1", rows)
unknown <- setdiff(routine, entryOrder)
if (length(unknown)) stop("no fixed place for: ", paste(unknown, collapse = ", "))
lines[seq.int(first + 1L, last - 1L)] <- rows[order(match(routine, entryOrder))]
writeLines(lines, entryFile)
