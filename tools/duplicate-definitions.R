# Fails when two files of R/ define the same name: the file collated last
# would silently replace the other's definition in the namespace.
files <- list.files("R", pattern = "\\.R$", full.names = TRUE)
defined <- do.call(rbind, lapply(files, function(f) {
  names <- unlist(lapply(parse(f, keep.source = FALSE), function(e) {
    if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]])) as.character(e[[2]])
  }))
  if (length(names)) data.frame(name = names, file = basename(f))
}))
twice <- defined[defined$name %in% defined$name[duplicated(defined$name)], ]
if (nrow(twice)) {
  twice <- twice[order(twice$name), ]
  cat("defined more than once:\n", paste(twice$name, "in", twice$file, collapse = "\n "), "\n")
  quit(status = 1)
}
