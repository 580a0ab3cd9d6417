# Withdrawn ratings are counted as one more state, W, after the scale; a
# treatment says what W becomes on the estimate's scale. Every road (the
# estimates, Aalen-Johansen's spells, the tests' histories) takes its codes
# from here.

# The codes that turn the counting scale (the ratings, then the withdrawn
# state W) into the scale of the estimate, and that scale's labels.
withdrawn_relabelling <- function(k, treatment) {
  switch(treatment,
    censor = list(code = c(seq_len(k), NA),
                  labels = function(labels, w) labels),
    actuarial = list(code = c(seq_len(k), NA), half = k + 1L,
                     labels = function(labels, w) labels),
    state = list(code = c(seq_len(k - 1L), k + 1L, k),
                 labels = function(labels, w) c(labels[-k], w, labels[k])),
    default = list(code = c(seq_len(k), k),
                   labels = function(labels, w) labels)
  )
}
