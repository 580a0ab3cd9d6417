#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# .lib-sanitize and runs the test suite and a fuzz batch on that build, with
# the sanitizer runtime preloaded into R. Fails on any sanitizer report.
#   bash tools/sanitize.sh [fuzz options]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
lib="$root/.lib-sanitize"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags="-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat > "$work/Makevars" <<MAKEVARS
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS

# Built from a copy, so that no instrumented object file is left in src/ for
# the next plain build to link.
mkdir -p "$lib" "$work/pkg"
for part in DESCRIPTION NAMESPACE LICENSE R src inst man data; do
  [ -e "$part" ] && cp -r "$part" "$work/pkg/"
done
rm -f "$work"/pkg/src/*.o "$work"/pkg/src/*.so
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --no-test-load \
  --library="$lib" "$work/pkg" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

runtime=$(gcc -print-file-name=libasan.so)
[ -e "$runtime" ] || { echo "libasan not found (install gcc's libasan)"; exit 1; }
# R frees little of its own memory at exit by design, so leak detection is
# off; huge requests fail as they would without the sanitizer.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:abort_on_error=0:exitcode=43"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=44"
export OPENBLAS_NUM_THREADS=1
# Tests that start R under an address-space limit skip themselves: the
# sanitizer's shadow memory alone exceeds any such limit.
export VELMORA_UNDER_SANITIZER=1

status=0
echo "== test suite (sanitized build)"
LD_PRELOAD="$runtime" R --vanilla --no-echo -f tools/run-tests.R --args "$lib" \
  > "$work/tests.log" 2>&1 || status=1
grep -E "^tests:" "$work/tests.log" || true
if grep -qE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$work/tests.log"; then
  grep -E -A30 "ERROR: AddressSanitizer|runtime error:" "$work/tests.log" | head -80
  status=1
fi
[ $status -eq 0 ] || tail -30 "$work/tests.log"

echo "== fuzz batch (sanitized build)"
LD_PRELOAD="$runtime" Rscript tools/fuzz.R --lib="$lib" --ulimit=FALSE --calls=300 \
  --seconds=600 --call-limit=4 --out="$work/fuzz" "$@" || status=1
reports=$(grep -lE "ERROR: AddressSanitizer|runtime error:" "$work"/fuzz/*.txt 2>/dev/null || true)
if [ -n "$reports" ]; then
  for r in $reports; do grep -E -A30 "ERROR: AddressSanitizer|runtime error:" "$r" | head -60; done
  mkdir -p "$root/.sanitize-reports" && cp "$work"/fuzz/*.{rds,txt} "$root/.sanitize-reports/" 2>/dev/null || true
  status=1
fi
if [ $status -eq 0 ]; then echo "sanitize: no sanitizer reports"; else echo "sanitize: FAILED"; fi
exit $status
