# Calls a registered entry by its native symbol, as the package's R code does.
entry <- function(name) get(paste0("_Velmora_", name), envir = asNamespace("Velmora"))
call_entry <- function(name, ...) .Call(entry(name), ...)

# Runs an entry that is expected to fail and returns the condition, with the
# console echo of the failure swallowed.
entry_error <- function(name, ...) {
  err <- NULL
  capture.output(
    err <- tryCatch(call_entry(name, ...), error = identity),
    type = "message"
  )
  if (!inherits(err, "error")) stop("the call did not fail")
  err
}

# `info` names the case in a failure message.
expect_entry_error <- function(name, args, message, class = NULL, info = NULL) {
  err <- do.call(entry_error, c(list(name), args))
  expect_identical(conditionMessage(err), message, info = info)
  if (!is.null(class)) expect_identical(class(err)[1], class, info = info)
  invisible(err)
}
