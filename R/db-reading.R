# Rows of a database source as the user holds them. A driver that meets a
# value it cannot hold in the column's type converts it and only warns
# (RSQLite turns the text ids of a column that also holds integers into 0,
# merging their obligors); every warning of a fetch is therefore an error
# here, as fread()'s are on the file road, raised once the fetch is done.

# The columns of the queries, by the names they are selected as.
db_column_roles <- function(source) {
  c(velmora_id = source$id, velmora_date = source$date, velmora_rating = source$rating,
    first = source$date, last = source$date, rating = source$rating)
}

# What `fetch` (a function of no arguments around DBI::dbFetch() or
# DBI::dbGetQuery()) returns, or an error in the user's words.
fetch_strictly <- function(source, fetch) {
  problem <- NULL
  rows <- withCallingHandlers(as_user_error(fetch()), warning = function(w) {
    if (is.null(problem)) problem <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (!is.null(problem)) db_problem(problem, source)
  rows
}

db_problem <- function(message, source) {
  roles <- db_column_roles(source)
  mixed <- regmatches(message, regexec(
    "Column `([^`]+)`: mixed type, first seen values of type ([a-z]+), coercing other values of type ([a-z]+)",
    message))[[1L]]
  if (length(mixed)) {
    column <- if (mixed[2L] %in% names(roles)) roles[[mixed[2L]]] else mixed[2L]
    stop(sprintf(paste("cannot read column '%s' of %s: it holds values of several types (%s and",
                       "%s), which the driver turns into one, making values such as 'x' and 'y'",
                       "the same; store one type in the column, or select it as text (in",
                       "SQLite, a `query` with CAST(%s AS TEXT) AS %s)"),
                 column, source_description(source), mixed[3L], mixed[4L], column, column),
         call. = FALSE)
  }
  for (alias in names(roles)[1:3]) message <- gsub(alias, roles[[alias]], message, fixed = TRUE)
  stop(sprintf("cannot read %s: the driver warns that %s", source_description(source), message),
       call. = FALSE)
}

# A column that comes back as one type in a fetch and as another in a later
# one would be joined as text, and 1 and "1" would be one obligor. A fetch in
# which a column holds only missing values (of no type) is left to the check
# of missing values.
check_fetched_types <- function(rows, types, source) {
  now <- vapply(rows, function(column) if (all(is.na(column))) NA_character_ else class(column)[1L], "")
  if (is.null(types)) return(now)
  changed <- which(!is.na(now) & !is.na(types) & now != types)
  if (length(changed)) {
    role <- names(rows)[changed[1L]]
    stop(sprintf(paste("cannot read column '%s' of %s: the driver gives it as %s in some rows",
                       "and as %s in others; store one type in the column"),
                 source[[role]], source_description(source), types[[changed[1L]]],
                 now[[changed[1L]]]), call. = FALSE)
  }
  ifelse(is.na(types), now, types)
}
