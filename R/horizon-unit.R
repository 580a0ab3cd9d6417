# Lengths of time in the unit the user thinks in. Every computation is in
# years; a horizon in months is turned into years once, on the way in, and
# results are labelled with the numbers the user gave, so that 1, 2 and 3
# months show as 1, 2 and 3 rather than as 0.0833, 0.1667 and 0.25.

horizon_units <- c("year", "month")

choose_unit <- function(unit) choose_one(unit, horizon_units, "unit")

# One horizon given in `unit`, in years. Years are taken as given, so that
# every result in years stays what it was.
horizon_years <- function(horizon, unit) {
  if (unit == "year") return(check_horizon(horizon))
  if (!is.numeric(horizon) || length(horizon) != 1L || !is.finite(horizon) || horizon <= 0) {
    stop(sprintf("`horizon` must be one positive number of %ss", unit), call. = FALSE)
  }
  as.numeric(horizon) / 12
}

# Several increasing horizons in `unit`, in years.
horizons_years <- function(horizons, unit) {
  if (unit == "year") return(check_horizons(horizons))
  if (!is.numeric(horizons) || !length(horizons) || any(!is.finite(horizons)) ||
      any(horizons <= 0) || is.unsorted(horizons, strictly = TRUE)) {
    stop(sprintf("`horizons` must be positive numbers of %ss in increasing order", unit),
         call. = FALSE)
  }
  as.numeric(horizons) / 12
}

# Years shown in `unit`: exact for whole years in months.
in_unit <- function(years, unit) {
  if (unit == "year") years else years * 12
}

# "horizon 3 months", "horizon 1 year".
horizon_phrase <- function(years, unit = "year") {
  if (is.null(unit)) unit <- "year"
  shown <- in_unit(years, unit)
  sprintf("horizon %s %s%s", format(shown), unit, if (shown == 1) "" else "s")
}
