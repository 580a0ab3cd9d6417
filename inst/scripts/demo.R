# The cohort road on the bundled example rating histories: per-obligor counts,
# their sum over all obligors, and the one-year transition matrix.
library(Velmora)
histories <- read.csv(system.file("extdata", "example_histories.csv", package = "Velmora"))
labels <- c("AAA", "AA", "A", "BBB", "BB", "B", "CCC", "D")
k <- length(labels)

# Rating-history columns: rows of one obligor together, day numbers on which
# 1970-01-01 is day 719529, rating codes 1..k, and where each obligor starts.
histories <- histories[order(histories$id), ]
dates <- as.integer(as.Date(histories$date)) + 719529L
ratings <- match(histories$rating, labels)
startPositions <- c(1L, cumsum(rle(histories$id)$lengths) + 1L)
numElements <- length(startPositions)

# Snapshots on 1 January of every year, 2010 to 2019.
snapshotDates <- as.integer(as.Date(sprintf("%d-01-01", 2010:2019))) + 719529L

# Per-obligor counts; code k + 1 marks a snapshot before an obligor's first rating.
perObligor <- .Call(Velmora:::`_Velmora_getidTotCntCohortRCPP`, numElements,
                    dates, ratings, startPositions, snapshotDates, k + 1L)

# Summed over all obligors.
totals <- .Call(Velmora:::`_Velmora_getSampleTotals`, perObligor$idTotCnt_totalsMat,
                perObligor$idTotCnt_totalsVec, "cohort", numElements, k, k)

# Relative frequencies of the steps.
result <- .Call(Velmora:::`_Velmora_getTransitionProbability`, as.matrix(totals$totalsMat),
                as.vector(as.matrix(totals$totalsVec)), "cohort", 0L, 1L)
transMat <- result$transMat
dimnames(transMat) <- list(from = labels, to = labels)

cat("Obligors:", numElements - 1, " one-year steps counted:", sum(totals$totalsVec), "\n")
cat("Cohort method, one-year transition probabilities (%):\n")
print(round(100 * transMat, 2))

# The duration road over the whole period the data cover: years spent per
# rating and the rating changes, then the generator and its exponential.
window <- range(dates)
perObligor <- .Call(Velmora:::`_Velmora_getidTotCntDurationRCPP`, numElements, dates,
                    as.numeric(ratings), startPositions, k + 1L, "", window[1], window[2])
totals <- .Call(Velmora:::`_Velmora_getSampleTotals`, perObligor$idTotCnt_totalsMat,
                perObligor$idTotCnt_totalsVec, "duration", numElements, k, k)
result <- .Call(Velmora:::`_Velmora_getTransitionProbability`, as.matrix(totals$totalsMat),
                as.vector(as.matrix(totals$totalsVec)), "duration", 0L, 1L)
transMat <- result$transMat
dimnames(transMat) <- list(from = labels, to = labels)

cat("\nYears observed:", round(sum(totals$totalsVec), 1), "\n")
cat("Duration method, one-year transition probabilities (%):\n")
print(round(100 * transMat, 2))
