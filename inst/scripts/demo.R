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
