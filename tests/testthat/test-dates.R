one_obligor <- function(dates, ratings = c("A", "D")[seq_along(dates)]) {
  data.frame(id = "x", date = dates, rating = ratings, stringsAsFactors = FALSE)
}

day_number <- function(date) as.integer(as.Date(date)) + 719529L

test_that("the forms of dates that cannot be misread are recognised", {
  forms <- c(
    iso = "1982-08-18",
    iso_with_time = "1982-08-18 10:30:00",
    iso_with_t_and_zone = "1982-08-18T23:59:59Z",
    month_abbreviation = "18-Aug-1982",
    lower_case_month = "18-aug-1982",
    month_name = "18-August-1982",
    compact = "19820818"
  )
  for (form in names(forms)) {
    h <- rating_histories(one_obligor(c(forms[[form]], "1990-01-01")), labels = c("A", "D"))
    expect_identical(h$dates, day_number(c("1982-08-18", "1990-01-01")), label = form)
  }
  mixed <- one_obligor(c("5-Jan-2001", "20020630", "2003-12-31"), c("A", "B", "D"))
  expect_identical(rating_histories(mixed, labels = c("A", "B", "D"))$dates,
                   day_number(c("2001-01-05", "2002-06-30", "2003-12-31")))
})

test_that("English month names are read whatever the locale of the session", {
  old <- Sys.getlocale("LC_TIME")
  on.exit(Sys.setlocale("LC_TIME", old))
  german <- suppressWarnings(Sys.setlocale("LC_TIME", "de_DE.UTF-8"))
  skip_if(!nzchar(german), "no German locale on this machine")
  actions <- one_obligor(c("18-Mar-1982", "18-May-1990"))
  expect_identical(rating_histories(actions, labels = c("A", "D"))$dates,
                   day_number(c("1982-03-18", "1990-05-18")))
  expect_identical(rating_histories(actions, labels = c("A", "D"), date_format = "%d-%b-%Y")$dates,
                   day_number(c("1982-03-18", "1990-05-18")))
})

test_that("day and month in either order are refused without a format and read with one", {
  actions <- one_obligor(c("03/04/2005", "25/12/2006"))
  expect_error(rating_histories(actions, labels = c("A", "D")), paste0(
    "column 'date' has '03/04/2005' in row 1, a form in which day and month come in either ",
    "order; set `date_format` to \"%d/%m/%Y\" (day first) or \"%m/%d/%Y\" (month first)"),
    fixed = TRUE)
  expect_error(rating_histories(one_obligor(c("1990-01-01", "3.4.2005")), labels = c("A", "D")),
               "set `date_format` to \"%d.%m.%Y\" (day first) or \"%m.%d.%Y\"", fixed = TRUE)
  day_first <- rating_histories(actions, labels = c("A", "D"), date_format = "%d/%m/%Y")
  expect_identical(day_first$dates, day_number(c("2005-04-03", "2006-12-25")))
  month_first <- one_obligor(c("03/04/2005 17:45", "12/25/2006 09:00"))
  expect_identical(rating_histories(month_first, labels = c("A", "D"),
                                    date_format = "%m/%d/%Y")$dates,
                   day_number(c("2005-03-04", "2006-12-25")))
  expect_error(rating_histories(actions, labels = c("A", "D"), date_format = "%m/%d/%Y"),
               paste("column 'date' has '25/12/2006' in row 2, which is not a date in the",
                     "format \"%m/%d/%Y\" of `date_format`"), fixed = TRUE)
})

test_that("text that is no date, and bad formats, are named", {
  cases <- list(
    list(c("2005-02-30", "2006-01-01"), NULL,
         "column 'date' has '2005-02-30' in row 1, which is not a date in a form such as 2024-03-31, 31-Mar-2024 or 20240331 (other forms need `date_format`)"),
    list(c("2005-01-01", "31-Foo-2005"), NULL, "column 'date' has '31-Foo-2005' in row 2, which is not a date"),
    list(c("2005-01-01", "20051301"), NULL, "column 'date' has '20051301' in row 2, which is not a date"),
    list(c("2005-01-01", "2006-01-01"), "day-month-year",
         "`date_format` must be one format of dates such as \"%d/%m/%Y\""),
    list(c("2005-01-01", "2006-01-01"), c("%Y-%m-%d", "%d/%m/%Y"),
         "`date_format` must be one format of dates such as \"%d/%m/%Y\"")
  )
  for (case in cases) {
    expect_error(rating_histories(one_obligor(case[[1]]), labels = c("A", "D"),
                                  date_format = case[[2]]),
                 case[[3]], fixed = TRUE)
  }
})

test_that("a date beyond the engine's day numbers is refused, in the data and the window", {
  far <- one_obligor(as.Date(c("2000-01-01", "2001-01-01")))
  far$date[2] <- structure(1e10, class = "Date")
  expect_error(rating_histories(far, labels = c("A", "D")),
               "column 'date' has a date after 5879610-07-10 in row 2; later days cannot be counted",
               fixed = TRUE)
  far$date[2] <- structure(Inf, class = "Date")
  expect_error(rating_histories(far, labels = c("A", "D")), "has a date after 5879610-07-10 in row 2")
  near <- rating_histories(one_obligor(c("2000-01-01", "2001-01-01")), labels = c("A", "D"))
  expect_error(estimate_transitions(near, end = structure(1e10, class = "Date")),
               "`end` must not be after 5879610-07-10", fixed = TRUE)
})

test_that("a POSIXct date is the day in its own time zone, in the data and the window", {
  old <- Sys.getenv("TZ")
  on.exit(Sys.setenv(TZ = old))
  Sys.setenv(TZ = "Pacific/Kiritimati")
  late_evening <- as.POSIXct(c("2000-01-01 23:30", "2001-06-30 23:30"), tz = "America/New_York")
  expect_identical(rating_histories(one_obligor(late_evening), labels = c("A", "D"))$dates,
                   day_number(c("2000-01-01", "2001-06-30")))
  h <- rating_histories(one_obligor(c("2000-01-01", "2001-06-30")), labels = c("A", "D"))
  window <- estimate_transitions(h, end = late_evening[2])$settings
  expect_identical(window$end, as.Date("2001-06-30"))
})
