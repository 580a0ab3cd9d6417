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

# Drivers differ in what they give for a date column: RSQLite gives the
# number of days since 1970-01-01 that DBI::dbWriteTable() stored for a
# Date (a Date only with extended_types = TRUE and a column declared DATE),
# DuckDB and PostgreSQL a Date. Numbers are read as days only when
# `date_format = "days"` says so: a column of numbers may as well hold
# 20240331 or a spreadsheet's serial days.
db_dates <- function(values, source) {
  if (isTRUE(source$days)) {
    if (!is.numeric(values)) {
      stop(sprintf(paste("column '%s' of %s holds %s, not numbers: `date_format = \"days\"`",
                         "reads numbers of days since 1970-01-01"), source$date,
                   source_description(source), class(values)[1L]), call. = FALSE)
    }
    return(structure(floor(as.numeric(values)), class = "Date"))
  }
  if (is.numeric(values)) {
    stop(sprintf(paste("column '%s' of %s holds numbers, not dates: RSQLite gives a Date that",
                       "DBI::dbWriteTable() stored as its number of days since 1970-01-01;",
                       "give `date_format = \"days\"` to read the numbers so"),
                 source$date, source_description(source)), call. = FALSE)
  }
  values
}

# The `date_format` of a database source: a format of text dates, or "days".
check_db_date_format <- function(date_format) {
  if (identical(date_format, "days")) return(list(date_format = NULL, days = TRUE))
  if (!is.null(date_format) &&
      (!is.character(date_format) || length(date_format) != 1L || is.na(date_format) ||
       !grepl("%", date_format, fixed = TRUE))) {
    stop(paste("`date_format` must be one format of text dates such as \"%d/%m/%Y\", or",
               "\"days\" for numbers of days since 1970-01-01"), call. = FALSE)
  }
  list(date_format = date_format, days = FALSE)
}

# MIN() and MAX() of a column that the driver gives as Dates may come back
# as its numbers (RSQLite's extended types): days, as its rows show.
range_dates <- function(value, source, conn) {
  if (is.numeric(value) && !isTRUE(source$days)) {
    column <- source$quoted$columns[2L]
    row <- fetch_strictly(source, function() DBI::dbGetQuery(conn, sprintf(
      "SELECT first FROM (SELECT %s AS first FROM %s) velmora_dates WHERE first IS NOT NULL LIMIT 1",
      column, rows_from(source))))
    if (inherits(row$first, "Date")) return(structure(floor(value), class = "Date"))
  }
  db_dates(value, source)
}

# Without `order_by`, SQL gives an obligor's same-day rows in no set order,
# and which of them is last (the one that counts) would be chance: rows of
# one day with different ratings are refused. The last obligor's rows of a
# fetch go on into the next, whose first rows may continue it. Dates that
# cannot be read are left to the histories, which name the row.
check_same_day_order <- function(rows, last_rows, source) {
  days <- tryCatch(day_numbers(rows$date, source$date, source$date_format),
                   error = function(e) NULL)
  if (is.null(days)) return(NULL)
  ids <- c(last_rows$id, rows$id)
  days <- c(last_rows$days, days)
  ratings <- c(last_rows$rating, rows$rating)
  n <- length(ids)
  by_day <- order(ids, days, method = "radix")
  ids <- ids[by_day]
  days <- days[by_day]
  ratings <- ratings[by_day]
  tied <- which(ids[-1L] == ids[-n] & days[-1L] == days[-n] & ratings[-1L] != ratings[-n])
  if (length(tied)) {
    stop(sprintf(paste("obligor '%s' has rows of one day (%s) with different ratings, which a",
                       "database gives in no set order: give `order_by`, naming a column that",
                       "orders them as they were made (a sequence number, or the dates when",
                       "they hold times), so that the last one counts as on the other roads"),
                 ids[tied[1L]], format(as.Date(days[tied[1L]] - day_number_origin,
                                               origin = "1970-01-01"))), call. = FALSE)
  }
  last <- which(ids == rows$id[length(rows$id)])
  list(id = ids[last], days = days[last], rating = ratings[last])
}

# The connection a read uses, and how to let it go: a function in `conn`
# opens one of the read's own.
source_connection <- function(source) {
  if (is.null(source$connect)) return(list(conn = source$conn, close = function() invisible()))
  conn <- open_connection(source$connect)
  list(conn = conn, close = function() DBI::dbDisconnect(conn))
}

# The source's rows, or those of its range of ids.
rows_from <- function(source) {
  if (is.null(source$where)) source$from else paste(source$from, "WHERE", source$where)
}

open_connection <- function(connect) {
  conn <- as_user_error(connect())
  if (!inherits(conn, "DBIConnection")) {
    stop("the function in `conn` must return a connection made by DBI::dbConnect()",
         call. = FALSE)
  }
  conn
}
