# Progress of the chunked counting goes through progressr, so that the user
# chooses whether and how it is shown (progressr::with_progress(), handlers).
# A signal costs little but not nothing, so a long count signals at most
# about a hundred times, once `every` more chunks are done, whatever its
# length; chunks are counted in blocks, so several may end at once. Every
# future's run of chunks reports its own chunks, so the runs of one
# progressor add up to all of them; forked workers and a cluster's nodes report nothing
# themselves (see count_on_forks() and count_on_cluster()).
chunk_progress <- function(chunks, envir = parent.frame()) {
  signal <- progressr::progressor(steps = chunks, envir = envir)
  every <- max(1L, chunks %/% 100L)
  signalled <- 0L
  function(done, of) {
    due <- if (done == of) done else done %/% every * every
    if (due > signalled) {
      signal(amount = due - signalled)
      signalled <<- due
    }
  }
}

# For workers whose signals would reach a handler other than the caller's.
no_progress <- function(done, of) invisible(NULL)
