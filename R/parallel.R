# How chunks are counted by several processes: forked workers and clusters.
# Chunks are the unit of work for several processes. A worker counts whole
# chunks and sends back only their small tallies (and, when they are kept,
# the chunks' per-obligor totals); tallies are whole numbers, so the sums are
# those of one process to the last bit.

# Forked workers share the caller's histories without copying them. Each
# counts one run of consecutive chunks, since every fork costs a first pass
# over the memory the worker writes; the caller counts the first run itself
# instead of waiting, which saves a fork. A failure or an interrupt in the
# caller's run ends the workers before it reaches the caller's caller.
# Workers signal no progress, since a fork inherits the caller's progress
# handlers and would draw bars of its own; the caller's run, as long as
# each worker's share, stands for all of them.
count_on_forks <- function(workers, histories, bounds, counting, keep) {
  shares <- split_into(seq_len(nrow(bounds)), workers)
  jobs <- list()
  on.exit(end_forks(jobs))
  caller <- Sys.getpid()
  for (share in shares[-1L]) {
    jobs[[length(jobs) + 1L]] <- parallel::mcparallel({
      watch_for_caller(caller)
      in_worker(count_chunks(histories, bounds, share, counting, keep, progress = no_progress))
    })
  }
  own <- count_chunks(histories, bounds, shares[[1L]], counting, keep,
                      progress = chunk_progress(length(shares[[1L]])))
  counted <- collect_forks(jobs)
  jobs <- list()
  c(list(own), counted)
}

# A forked worker whose caller was killed would live on for nobody, and
# forever once its share is counted: it then waits, outside R code, for the
# caller to read its tallies and to let it exit. So each worker forks a
# watcher of its own, which looks every `seconds` whether the worker's
# caller is still there and ends the worker if not, and ends itself once the
# worker is gone. A watcher ends by a kill of itself, never by R's own exit
# in a fork, which would run the caller's clean-up as well and tell the
# caller, through the worker's pipe, that the worker had finished; an
# interrupt meant for the whole group of processes does not stop it.
watch_for_caller <- function(caller, seconds = 0.1) {
  if (file.exists("/proc/self/stat") && nzchar(Sys.which("sh"))) {
    return(watch_from_shell(caller, seconds))
  }
  worker <- Sys.getpid()
  end_self <- function() tools::pskill(Sys.getpid(), tools::SIGKILL)
  watcher <- parallel::mcparallel(detached = TRUE, mc.set.seed = FALSE, silent = TRUE, {
    repeat tryCatch(repeat {
      if (!parent_alive(worker)) end_self()
      if (!parent_alive(caller, of = worker)) {
        tools::pskill(worker, tools::SIGKILL)
        end_self()
      }
      Sys.sleep(seconds)
    }, interrupt = function(e) NULL, error = function(e) end_self())
  })
  invisible(watcher$pid)
}

# Where /proc tells a process's parent, the watcher is a small shell loop:
# a forked R watcher shares the worker's whole memory, and every page either
# of them touches is copied (at 10^6 obligors four workers took 0.61 of one
# process's time with R watchers, 0.53 with shell ones; 0.48 to 0.54
# without a watcher). The shell ignores the signals meant for the worker's
# group and ends once the worker is gone.
watch_from_shell <- function(caller, seconds) {
  worker <- Sys.getpid()
  parent_of <- sprintf("$(sed 's/.*) //' /proc/%d/stat 2>/dev/null | cut -d' ' -f2)", worker)
  script <- sprintf(paste("trap '' HUP INT TERM QUIT;",
                          "while [ \"%s\" = %d ]; do sleep %s; done;",
                          "kill -9 %d 2>/dev/null"),
                    parent_of, as.integer(caller), format(seconds), worker)
  system2("sh", c("-c", shQuote(script)), wait = FALSE, stdout = FALSE, stderr = FALSE)
  invisible(NULL)
}

# Whether process `of` is still the child of `parent`. A process whose
# parent ended is handed to another one, so a changed parent is the sure
# sign; a parent that ended and has not been waited for still answers a
# signal, which is all there is to ask where /proc is missing.
parent_alive <- function(parent, of = "self") {
  stat <- read_lines_if_any(file.path("/proc", of, "stat"))
  if (length(stat) == 1L) {
    fields <- strsplit(sub("^.*\\) ", "", stat), " ", fixed = TRUE)[[1L]]
    if (length(fields) >= 2L) return(identical(as.integer(fields[2L]), as.integer(parent)))
  }
  isTRUE(tools::pskill(parent, 0L))
}

# The lines of a file that may vanish while it is read, or none. Its warning
# is muffled and only the error caught: a handler that took the warning
# would leave the half-opened connection behind.
read_lines_if_any <- function(file) {
  tryCatch(suppressWarnings(readLines(file, warn = FALSE)), error = function(e) character())
}

# A worker that ended without a result leaves NULL in its place, which the
# caller turns into an error of its own; mccollect()'s warning about it
# would only repeat that.
collect_forks <- function(jobs) {
  if (!length(jobs)) return(list())
  unname(suppressWarnings(parallel::mccollect(jobs, wait = TRUE)))
}

end_forks <- function(jobs) {
  for (job in jobs) tools::pskill(job$pid, tools::SIGTERM)
  invisible(collect_forks(jobs))
}

count_on_new_cluster <- function(workers, histories, bounds, counting, keep) {
  cluster <- parallel::makePSOCKcluster(workers)
  on.exit(parallel::stopCluster(cluster))
  count_on_cluster(cluster, histories, bounds, counting, keep)
}

# Chunks travel to the nodes in blocks of about `obligors_per_message`
# obligors, since every message costs a round trip, and one round of blocks
# at a time, so that the caller holds copies of at most one block per node
# besides the histories. The nodes' signals would not reach the caller, so
# the caller reports each round's chunks as the round comes back.
count_on_cluster <- function(cluster, histories, bounds, counting, keep,
                             obligors_per_message = 1e5) {
  load_on_nodes(cluster)
  chunk_size <- bounds[1L, 2L] - bounds[1L, 1L] + 1L
  blocks <- split_evenly(seq_len(nrow(bounds)), max(1, floor(obligors_per_message / chunk_size)))
  rounds <- split_evenly(seq_along(blocks), length(cluster))
  progress <- progressr::progressor(steps = nrow(bounds))
  results <- lapply(rounds, function(round) {
    messages <- lapply(blocks[round], block_message, histories = histories, bounds = bounds)
    counted <- as_user_error(parallel::clusterApply(cluster, messages, count_block,
                                                    counting = counting, keep = keep))
    progress(amount = sum(lengths(blocks[round])))
    counted
  })
  unlist(results, recursive = FALSE, use.names = FALSE)
}

load_on_nodes <- function(cluster) {
  loaded <- as_user_error(unlist(parallel::clusterCall(cluster, requireNamespace,
                                                       "Velmora", quietly = TRUE)))
  missing <- which(!loaded)
  if (length(missing)) {
    stop(sprintf(paste("Velmora cannot be loaded on node %d of the cluster in `workers`:",
                       "install it there or add its library to the nodes' library paths"),
                 missing[1L]), call. = FALSE)
  }
}

# A block of chunks as histories of their own, with the chunks' bounds inside
# the block and the block's first row among all obligors.
block_message <- function(chunks, histories, bounds) {
  first <- bounds[chunks[1L], 1L]
  last <- bounds[chunks[length(chunks)], 2L]
  list(part = chunk_histories(histories, first, last),
       bounds = bounds[chunks, , drop = FALSE] - (first - 1L), offset = first - 1L)
}

chunk_histories <- function(histories, first, last) {
  part <- histories
  part[c("dates", "ratings", "startPositions")] <- chunk_columns(histories, first, last)
  part$ids <- histories$ids[first:last]
  part
}

# Runs on a node of a cluster.
count_block <- function(message, counting, keep) {
  in_worker(count_chunks(message$part, message$bounds, seq_len(nrow(message$bounds)),
                         counting, keep, message$offset, progress = no_progress))
}

