# A source of several parts: a book published as several files, or a table
# split into ranges of ids. Each part is a source of one part, read on its
# own in blocks; the streamed estimate counts the parts in turn or one future
# each (R/parts-runner.R) and adds up their totals.

# `parts` are sources of one part each; `class` says how they were split;
# `described` names them together, where a shorter name than the list fits.
parts_source <- function(parts, class, described = NULL) {
  first <- parts[[1L]]
  structure(list(parts = parts, id = first$id, date = first$date, rating = first$rating,
                 described = described, grouped = first$grouped),
            class = c(class, "rating_source_parts", "rating_source"))
}

#' @exportS3Method source_parts rating_source_parts
#' @noRd
source_parts.rating_source_parts <- function(source) source$parts

#' @exportS3Method source_description rating_source_parts
#' @noRd
source_description.rating_source_parts <- function(source) {
  n <- length(source$parts)
  if (is.null(source$described)) sprintf("%d parts", n)
  else sprintf("%d parts in %s", n, source$described)
}

#' @exportS3Method portable_source rating_source_parts
#' @noRd
portable_source.rating_source_parts <- function(source) {
  for (part in source$parts) portable_source(part)
  invisible(source)
}

# The first pass over the parts in turn; with futures, see over_parts().
#' @exportS3Method source_overview rating_source_parts
#' @noRd
source_overview.rating_source_parts <- function(source) {
  combined_overview(lapply(source$parts, source_overview))
}

#' @exportS3Method open_rows rating_source_parts
#' @noRd
open_rows.rating_source_parts <- function(source) {
  stop("a source of several parts is read part by part", call. = FALSE)
}

# The date range and the distinct ratings of all the parts, as one part's
# overview would give them; NULL when no part has rows.
combined_overview <- function(overviews) {
  overviews <- overviews[!vapply(overviews, is.null, NA)]
  if (!length(overviews)) return(NULL)
  ranges <- do.call(c, lapply(overviews, `[[`, "range"))
  ratings <- unique(unlist(lapply(overviews, `[[`, "ratings"), use.names = FALSE))
  list(range = c(min(ranges), max(ranges)),
       ratings = if (is.numeric(ratings)) sort(ratings) else sort(ratings, method = "radix"))
}

# "part 2 of 8 (the file q2.csv)"
part_label <- function(source, j) {
  parts <- source_parts(source)
  sprintf("part %d of %d (%s)", j, length(parts), source_description(parts[[j]]))
}

# Files are each grouped by obligor in byte order of the ids (which their
# count checks), so a part's first and last ids bound its ids: parts whose
# bounds do not overlap share no obligor. Those whose bounds overlap are read
# once more, ids only, and merged in blocks, which keeps memory to a block
# per part however many obligors they hold.
#' @exportS3Method check_one_part_each rating_source_files
#' @noRd
check_one_part_each.rating_source_files <- function(source, first_ids, last_ids, rows) {
  read <- which(!is.na(first_ids))
  overlapping <- with_byte_order({
    first <- first_ids[read]
    last <- last_ids[read]
    vapply(seq_along(read), function(p) {
      any(first[-p] <= last[p] & first[p] <= last[-p])
    }, NA)
  })
  if (!any(overlapping)) return(invisible())
  shared <- shared_obligor(source$parts[read[overlapping]])
  if (is.null(shared)) return(invisible())
  parts <- read[overlapping][shared$parts]
  stop(sprintf("obligor '%s' has rows in %s and in %s: every obligor's rows must be in one part",
               shared$id, part_label(source, parts[1L]), part_label(source, parts[2L])),
       call. = FALSE)
}

# Text compared byte by byte, as the radix order and LC_ALL=C sort compare it.
with_byte_order <- function(expr) {
  old <- Sys.getlocale("LC_COLLATE")
  on.exit(Sys.setlocale("LC_COLLATE", old))
  Sys.setlocale("LC_COLLATE", "C")
  expr
}

# The first obligor found in two of the parts, each in increasing order of
# its ids, and which two; NULL when there is none. Every round takes from
# each part's block the ids up to the smallest of the blocks' last ids: all
# the ids up to it that any part holds are then in hand.
shared_obligor <- function(parts) {
  readers <- list()
  on.exit(for (reader in readers) reader$close())
  for (p in seq_along(parts)) readers[[p]] <- open_rows(parts[[p]])
  buffers <- vector("list", length(parts))
  done <- logical(length(parts))
  with_byte_order(repeat {
    for (p in which(!done & !lengths(buffers))) {
      rows <- readers[[p]]$next_rows()
      if (is.null(rows)) done[p] <- TRUE else buffers[[p]] <- unique(rows$id)
    }
    if (any(!done & !lengths(buffers))) next
    live <- which(lengths(buffers) > 0L)
    if (length(live) < 2L) return(NULL)
    upto <- min(vapply(buffers[live], function(ids) ids[length(ids)], ""))
    taken <- lapply(buffers[live], function(ids) ids[ids <= upto])
    ids <- unlist(taken, use.names = FALSE)
    twice <- which(duplicated(ids))
    if (length(twice)) {
      id <- ids[twice[1L]]
      return(list(id = id, parts = rep(live, lengths(taken))[ids == id][1:2]))
    }
    for (p in live) buffers[[p]] <- buffers[[p]][buffers[[p]] > upto]
  })
}

#' @exportS3Method print rating_source_parts
#' @noRd
print.rating_source_parts <- function(x, ...) {
  NextMethod()
  for (j in seq_along(x$parts)) cat(sprintf("  %s\n", part_label(x, j)))
  invisible(x)
}
