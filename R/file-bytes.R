# The bytes of a file, read forward in blocks, with the means to read the
# end of a block again: a block is cut at its last line break and what
# follows the cut comes with the next block. A file packed by gzip, bzip2 or
# xz (known by its first bytes, which its name may not tell) is unpacked on
# the way.
#
# take(n) gives the next n bytes, fewer only at the end of the file (or
# more, when bytes given back are more than n); keep(bytes, n) keeps the
# first n bytes of what take() gave and gives back the rest.
open_file_bytes <- function(path) {
  packing <- packing_of(path)
  if (is.null(packing)) plain_file_bytes(path) else packed_file_bytes(path, packing)
}

packing_of <- function(path) {
  connection <- file(path, open = "rb")
  on.exit(close(connection))
  magic <- readBin(connection, "raw", 6L)
  starts <- function(bytes) {
    length(magic) >= length(bytes) && all(magic[seq_along(bytes)] == bytes)
  }
  if (starts(as.raw(c(0x1f, 0x8b)))) return("gzip")
  if (starts(charToRaw("BZh"))) return("bzip2")
  if (starts(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))) return("xz")
  NULL
}

# A plain file steps back and reads the kept part again, which costs less
# than cutting the block (R copies a part of a raw vector element by
# element).
plain_file_bytes <- function(path) {
  connection <- file(path, open = "rb")
  from <- 0
  list(
    take = function(n) {
      from <<- seek(connection)
      readBin(connection, "raw", n)
    },
    keep = function(bytes, n) {
      if (n == length(bytes)) return(bytes)
      seek(connection, from)
      readBin(connection, "raw", n)
    },
    close = function() close(connection))
}

# A packed file cannot step back: the bytes given back wait for the next
# take(). R's unpacking stops without a word where a gzip or bzip2 file is
# cut short; a gzip file's last four bytes hold the size of what it unpacks
# to, which tells a cut one.
packed_file_bytes <- function(path, packing) {
  connection <- gzfile(path, open = "rb")
  rest <- raw(0)
  unpacked <- 0
  checked <- FALSE
  unpack <- function(n) {
    bytes <- withCallingHandlers(readBin(connection, "raw", n), warning = function(w) {
      cut_short(path, sprintf("unpacking it failed (%s)", conditionMessage(w)))
    })
    unpacked <<- unpacked + length(bytes)
    if (length(bytes) < n && !checked) {
      checked <<- TRUE
      check_unpacked(path, packing, unpacked)
    }
    bytes
  }
  list(
    take = function(n) {
      bytes <- if (length(rest) >= n) rest else c(rest, unpack(n - length(rest)))
      rest <<- raw(0)
      bytes
    },
    keep = function(bytes, n) {
      if (n == length(bytes)) return(bytes)
      rest <<- bytes[-seq_len(n)]
      bytes[seq_len(n)]
    },
    close = function() close(connection))
}

check_unpacked <- function(path, packing, unpacked) {
  if (!unpacked) cut_short(path, sprintf("unpacking it (%s) gave no bytes", packing))
  if (packing != "gzip") return(invisible())
  size <- file.size(path)
  connection <- file(path, open = "rb")
  on.exit(close(connection))
  seek(connection, size - 4)
  trailer <- as.numeric(readBin(connection, "raw", 4L))
  said <- sum(trailer * 256^(0:3))
  if (said != unpacked %% 2^32) {
    cut_short(path, sprintf(paste("it unpacks to %s bytes where its end says %s: it is cut",
                                  "short or damaged, or made of several gzip parts (unpack",
                                  "it first)"),
                            format(unpacked, big.mark = ","), format(said, big.mark = ",")))
  }
}

cut_short <- function(path, problem) {
  stop(sprintf("cannot read '%s': %s", basename(path), problem), call. = FALSE)
}
