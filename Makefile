# Developer entry points. `make demo` and `make test` set everything up
# themselves on a fresh Debian machine (run as root to install packages).
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib

.PHONY: deps install demo test regen docs bench bench-estimate bench-workers bench-chunk-size fuzz valgrind sanitize growth clean

deps:
	@bash tools/ensure-deps.sh

install: deps
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

# The command line tool on the bundled rating actions, by both methods.
DEMO_ARGS := estimate inst/extdata/rating_actions.csv --labels AAA,AA,A,BBB,BB,B,CCC,D

demo: install
	@R_LIBS=$(LIB) $(RSCRIPT) inst/bin/velmora $(DEMO_ARGS) --method duration
	@echo
	@R_LIBS=$(LIB) $(RSCRIPT) inst/bin/velmora $(DEMO_ARGS) --method cohort --snapshots-per-year 4

test: deps
	@bash tools/check.sh

# Benchmark suite (bench/): generates histories per scale, checks every
# result against independent references and prints the tables of times,
# memory and ratios. `make bench SCALES="1e3 1e4 1e5"` picks the scales.
SCALES ?= 1e3 1e4 1e5 1e6
bench:
	@bash tools/ensure-deps.sh bench
	@$(MAKE) --no-print-directory install
	@R_LIBS=$(LIB) $(RSCRIPT) bench/run.R $(SCALES)

# Regenerates the Rcpp entry file (with the registration rows in their fixed
# order) and the roxygen2 documentation.
regen:
	$(RSCRIPT) tools/regen.R

# roxygen2 re-runs compileAttributes, so the row order is restored last.
docs:
	@bash tools/ensure-deps.sh docs
	$(RSCRIPT) -e 'roxygen2::roxygenise()'
	$(RSCRIPT) tools/regen.R

# Estimates against data.table, msm, markovchain and base R at 10^5 and 10^6
# obligors, and the speed-up with several workers (about 15 minutes).
bench-estimate:
	@bash tools/ensure-deps.sh bench
	@$(MAKE) --no-print-directory install
	R_LIBS=$(LIB) $(RSCRIPT) bench/estimate.R

bench-workers:
	@bash tools/ensure-deps.sh bench
	@$(MAKE) --no-print-directory install
	R_LIBS=$(LIB) $(RSCRIPT) bench/workers.R

# Time and peak memory per chunk size at 10^6 obligors (about 10 minutes).
bench-chunk-size:
	@bash tools/ensure-deps.sh bench
	@$(MAKE) --no-print-directory install
	R_LIBS=$(LIB) $(RSCRIPT) bench/chunk-size.R

# Hostile input and memory checks; FUZZ_ARGS passes options to tools/fuzz.R,
# for instance FUZZ_ARGS="--calls=5000 --seed=7".
FUZZ_ARGS ?=

fuzz: install
	$(RSCRIPT) tools/fuzz.R --lib=$(LIB) $(FUZZ_ARGS)

valgrind: install
	@bash tools/ensure-deps.sh memcheck
	bash tools/valgrind.sh $(FUZZ_ARGS)

sanitize: deps
	@bash tools/ensure-deps.sh sanitize
	bash tools/sanitize.sh $(FUZZ_ARGS)

growth: install
	$(RSCRIPT) tools/growth.R $(LIB) 10000

clean:
	rm -rf .check .lib-sanitize src/*.o src/*.so
