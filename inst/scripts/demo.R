# Estimates one-year transition matrices by both methods from the small
# totals example shipped with the package.
library(Velmora)
counts <- read.csv(system.file("extdata", "example_totals.csv", package = "Velmora"))
exposure <- read.csv(system.file("extdata", "example_exposure.csv", package = "Velmora"))
labels <- exposure$rating
k <- length(labels)
cell <- cbind(match(counts$from, labels), match(counts$to, labels))

estimate <- function(method, countColumn, exposureColumn) {
  totals <- matrix(0, k, k)
  totals[cell] <- counts[[countColumn]]
  result <- .Call(Velmora:::`_Velmora_getTransitionProbability`,
                  totals, exposure[[exposureColumn]], method, 0L, 1L)
  dimnames(result$transMat) <- list(from = labels, to = labels)
  result$transMat
}
cat("Cohort method, one-year transition probabilities (%):\n")
print(round(100 * estimate("cohort", "cohort_steps", "cohort_steps"), 2))
cat("\nDuration method, one-year transition probabilities (%):\n")
print(round(100 * estimate("duration", "duration_changes", "duration_years"), 2))

# ---- Duration method from rating histories -----------------------------------
# Follows every obligor of the example histories through the whole period they
# cover and turns the years spent per rating and the rating changes into a
# one-year transition matrix. Self-contained: it needs only the package.
local({
  path <- system.file("extdata", "example_histories.csv", package = "Velmora")
  if (!nzchar(path)) {
    cat("\nNo example rating histories installed; duration section skipped.\n")
    return(invisible())
  }
  histories <- read.csv(path, stringsAsFactors = FALSE)
  histories <- histories[order(histories$id, method = "radix"), ]

  scale <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "CC", "C", "D")
  labels <- scale[scale %in% histories$rating]
  unknown <- setdiff(histories$rating, labels)
  if (length(unknown)) stop("unknown rating labels: ", paste(unknown, collapse = ", "))
  notRatedCode <- length(labels) + 1L

  days <- as.integer(as.Date(histories$date)) + 719529L  # 1970-01-01 is day 719529
  codes <- as.numeric(match(histories$rating, labels))
  startPositions <- c(which(!duplicated(histories$id)), nrow(histories) + 1L)
  numElements <- length(startPositions)

  perObligor <- .Call(Velmora:::`_Velmora_getidTotCntDurationRCPP`, numElements, days,
                      codes, startPositions, notRatedCode, "", min(days), max(days))
  obligors <- seq_len(numElements - 1L)
  years <- Reduce(`+`, perObligor$idTotCnt_totalsVec[obligors])
  changes <- Reduce(`+`, perObligor$idTotCnt_totalsMat[obligors])

  result <- .Call(Velmora:::`_Velmora_getTransitionProbability`,
                  as.matrix(changes), as.vector(as.matrix(years)), "duration", 0L, 1L)
  dimnames(result$transMat) <- list(from = labels, to = labels)
  cat("\nDuration method from the example rating histories,",
      "one-year transition probabilities (%):\n")
  print(round(100 * result$transMat, 2))
})
# ---- end of the duration section ---------------------------------------------
