# A database source split into ranges of ids, each read by a query of its
# own. The database compares the ids with the bounds, so each row falls in
# one range under its own ordering of the ids, whatever its collation.

# The source's parts for the ranges that start at `breaks`. Rows without an
# id go with the first range, where the count stops on them as it does on
# the whole table.
id_ranges <- function(whole, breaks, conn) {
  id <- whole$quoted$columns[1L]
  literals <- as.character(DBI::dbQuoteLiteral(conn, breaks))
  shown <- format_break(breaks)
  lower <- c(NA, literals)
  upper <- c(literals, NA)
  parts <- lapply(seq_len(length(breaks) + 1L), function(j) {
    part <- whole
    part$where <- paste(c(
      if (!is.na(lower[j])) sprintf("%s >= %s", id, lower[j]),
      if (!is.na(upper[j])) sprintf("%s < %s", id, upper[j])), collapse = " AND ")
    if (j == 1L) part$where <- sprintf("(%s OR %s IS NULL)", part$where, id)
    part$range <- if (j == 1L) sprintf("below %s", shown[1L])
                  else if (j > length(breaks)) sprintf("from %s on", shown[j - 1L])
                  else sprintf("from %s below %s", shown[j - 1L], shown[j])
    part
  })
  parts_source(parts, "rating_source_ranges",
               sprintf("the database's %s, split by id", whole$from))
}

format_break <- function(breaks) {
  if (is.numeric(breaks)) format(breaks, scientific = FALSE, trim = TRUE)
  else sprintf("'%s'", breaks)
}

# The ids at the quantiles of the distinct ids, in the database's order.
id_quantiles <- function(conn, whole, parts) {
  id <- whole$quoted$columns[1L]
  distinct <- as_user_error(DBI::dbGetQuery(conn, sprintf(
    "SELECT COUNT(DISTINCT %s) AS n FROM %s", id, whole$from)))$n[1L]
  distinct <- as.numeric(distinct)
  if (!is.finite(distinct) || distinct < 2) return(NULL)
  offsets <- unique(floor(seq_len(parts - 1L) * distinct / parts))
  offsets <- offsets[offsets > 0]
  breaks <- lapply(offsets, function(offset) {
    as_user_error(DBI::dbGetQuery(conn, sprintf(
      "SELECT DISTINCT %s AS id FROM %s WHERE %s IS NOT NULL ORDER BY %s LIMIT 1 OFFSET %s",
      id, whole$from, id, id, format(offset, scientific = FALSE))))$id
  })
  unique(unlist(breaks))
}

check_breaks <- function(breaks) {
  if (!(is.character(breaks) || is.numeric(breaks)) || !length(breaks) || anyNA(breaks) ||
      anyDuplicated(breaks)) {
    stop("`breaks` must be distinct ids (text or numbers), without missing values",
         call. = FALSE)
  }
  breaks
}

# Breaks out of the database's order would make ranges that overlap, and
# rows counted twice: the rows read must be the table's.
#' @exportS3Method check_one_part_each rating_source_ranges
#' @noRd
check_one_part_each.rating_source_ranges <- function(source, first_ids, last_ids, rows) {
  whole <- source$parts[[1L]]
  connection <- source_connection(whole)
  on.exit(connection$close())
  total <- as.numeric(as_user_error(DBI::dbGetQuery(connection$conn, sprintf(
    "SELECT COUNT(*) AS n FROM %s", whole$from)))$n[1L])
  if (sum(rows) == total) return(invisible())
  stop(sprintf(paste("the parts of %s hold %s rows where the table holds %s: `breaks` must",
                     "increase in the database's order of column '%s'"),
               source$described, format(sum(rows), scientific = FALSE, big.mark = ","),
               format(total, scientific = FALSE, big.mark = ","), whole$id), call. = FALSE)
}
