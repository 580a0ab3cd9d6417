# Tables of one benchmark run: per scale, each call's median time and memory,
# and each target's ratio with its bound. Printed as Markdown.

fmt_time <- function(t) if (is.na(t)) "—" else format(bench::as_bench_time(t))
fmt_bytes <- function(b) if (is.na(b)) "—" else format(bench::as_bench_bytes(b))
fmt_ratio <- function(x) if (is.na(x)) "—" else formatC(x, format = "f", digits = 2)

DAILY <- 7305
QUARTERLY <- 81

# Each target: the calls it needs, its ratio within a round, its bound and
# whether the ratio must stay below (TRUE) or above (FALSE) the bound.
targets <- list(
  list(name = "cohort counts / (1.3 floor b + floor a)", needs = c("cohort", "floorA_cohort", "floorB_cohort"),
       ratio = function(t) t$cohort / (1.3 * t$floorB_cohort + t$floorA_cohort), bound = 1, below = TRUE),
  list(name = "duration counts / (1.3 floor b + floor a)", needs = c("duration", "floorA_duration", "floorB_duration"),
       ratio = function(t) t$duration / (1.3 * t$floorB_duration + t$floorA_duration), bound = 1, below = TRUE),
  list(name = "sample totals (cohort record) / floor c", needs = c("sample_cohort", "floorC_cohort"),
       ratio = function(t) t$sample_cohort / t$floorC_cohort, bound = 1.5, below = TRUE),
  list(name = "sample totals (duration record) / floor c", needs = c("sample_duration", "floorC_duration"),
       ratio = function(t) t$sample_duration / t$floorC_duration, bound = 1.5, below = TRUE),
  list(name = "data.table rolling join / cohort road", needs = c("peer_data.table", "road_cohort"),
       ratio = function(t) t$peer_data.table / t$road_cohort, bound = 5, below = FALSE),
  list(name = "msm statetable.msm / cohort road", needs = c("peer_msm", "road_cohort"),
       ratio = function(t) t$peer_msm / t$road_cohort, bound = 5, below = FALSE),
  list(name = "markovchain createSequenceMatrix / cohort road", needs = c("peer_markovchain", "road_cohort"),
       ratio = function(t) t$peer_markovchain / t$road_cohort, bound = 5, below = FALSE),
  list(name = "base-R duration totals / duration road", needs = c("peer_baseR_duration", "road_duration"),
       ratio = function(t) t$peer_baseR_duration / t$road_duration, bound = 5, below = FALSE),
  list(name = "cohort per snapshot date: daily / quarterly", needs = c("cohort_daily", "cohort"),
       ratio = function(t) (t$cohort_daily / DAILY) / (t$cohort / QUARTERLY), bound = 1, below = TRUE),
  list(name = "1,000 obligors in full columns / (own columns + floor a)",
       needs = c("cohort_head_full", "cohort_head_own", "floorA_cohort"),
       ratio = function(t) t$cohort_head_full / (t$cohort_head_own + t$floorA_cohort), bound = 3, below = TRUE),
  list(name = "same, duration", needs = c("duration_head_full", "duration_head_own", "floorA_duration"),
       ratio = function(t) t$duration_head_full / (t$duration_head_own + t$floorA_duration), bound = 3, below = TRUE)
)

target_ratio <- function(r, target) {
  if (!all(target$needs %in% colnames(r$times))) return(NA_real_)
  # Peers run in fewer rounds: pair them with the rounds they ran in.
  rows <- stats::complete.cases(r$times[, target$needs, drop = FALSE])
  paired(r$times[rows, target$needs, drop = FALSE], target$ratio)
}

# Resident growth misses memory that R reuses from its own free pages, and the
# R heap misses what C++ allocates; the larger of the two is the peak.
peak_rows <- function(r) {
  lapply(names(r$peak), function(p) {
    size <- r$sizes[[p]]
    list(name = sprintf("peak memory of %s / (result + input)", p),
         value = max(r$peak[[p]]) / sum(size), bound = 1.2, below = TRUE,
         detail = sprintf("peak %s resident, %s R heap; result %s, input %s",
                          fmt_bytes(r$peak[[p]][["rss"]]), fmt_bytes(r$peak[[p]][["heap"]]),
                          fmt_bytes(size[["result"]]), fmt_bytes(size[["input"]])))
  })
}

target_rows <- function(r) {
  rows <- lapply(targets, function(tg) list(name = tg$name, value = target_ratio(r, tg), bound = tg$bound,
                                            below = tg$below, detail = ""))
  c(rows, peak_rows(r))
}

holds <- function(row) {
  if (is.na(row$value)) return("n/a")
  ok <- if (row$below) row$value <= row$bound else row$value >= row$bound
  if (ok) "holds" else "MISSES"
}

print_scale <- function(r) {
  cat(sprintf("\n### %s obligors (%s records; %d rounds, peers %d)\n\n", format(r$n, big.mark = ",", scientific = FALSE),
              format(r$records, big.mark = ","), r$rounds, r$peerRounds))
  cat("| call | median time | memory allocated |\n|---|---:|---:|\n")
  for (name in colnames(r$times))
    cat(sprintf("| %s | %s | %s |\n", name, fmt_time(median(r$times[, name], na.rm = TRUE)),
                fmt_bytes(r$allocated[[name]])))
  cat("\n| target | ratio | bound | |\n|---|---:|---:|---|\n")
  for (row in target_rows(r))
    cat(sprintf("| %s | %s | %s %s | %s%s |\n", row$name, fmt_ratio(row$value), if (row$below) "≤" else "≥",
                fmt_ratio(row$bound), holds(row), if (nzchar(row$detail)) paste0(" (", row$detail, ")") else ""))
}

print_summary <- function(results) {
  cat("\n### Targets at 1e5 and 1e6 obligors\n\n")
  big <- Filter(function(r) r$n >= 1e5, results)
  if (!length(big)) { cat("(no scale of 1e5 or more in this run)\n"); return(invisible()) }
  cat("| target |", paste(vapply(big, function(r) format(r$n, scientific = TRUE), ""), collapse = " | "),
      "|\n|---|", paste(rep("---:", length(big)), collapse = "|"), "|\n")
  rows <- lapply(big, target_rows)
  for (k in seq_along(rows[[1]])) {
    cells <- vapply(rows, function(rs) sprintf("%s %s", fmt_ratio(rs[[k]]$value), holds(rs[[k]])), "")
    cat("|", rows[[1]][[k]]$name, "|", paste(cells, collapse = " | "), "|\n")
  }
}
