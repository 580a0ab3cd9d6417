#!/usr/bin/env bash
# Runs the test suite and a short fuzz batch under valgrind memcheck on the
# build in .lib. Fails on any invalid read or write, any use of an
# uninitialised value and any definite leak.
#   bash tools/valgrind.sh [fuzz options]
set -euo pipefail
cd "$(dirname "$0")/.."
lib="$(pwd)/.lib"
[ -d "$lib/Velmora" ] || { echo "no build in .lib: run make install first"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OPENBLAS_NUM_THREADS=1
export VELMORA_UNDER_VALGRIND=1

memcheck="valgrind --error-exitcode=42 --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite"
status=0

echo "== test suite under valgrind"
R -d "$memcheck" --vanilla --no-echo -f tools/run-tests.R --args "$lib" > "$work/tests.log" 2>&1 || status=1
grep -E "^tests:|ERROR SUMMARY|definitely lost" "$work/tests.log" || true
if [ $status -ne 0 ]; then
  grep -E -A8 "^── (Failure|Error)" "$work/tests.log" | head -60 || true
  grep -E -B2 -A25 "Invalid (read|write)|uninitialised|definitely lost in" "$work/tests.log" | head -120 || true
fi

echo "== fuzz batch under valgrind"
# Huge sizes stay out: memcheck would really try to fill many gigabytes.
Rscript tools/fuzz.R --lib="$lib" --debugger=valgrind \
  --debugger-args="--error-exitcode=42 --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite" \
  --no-huge --calls=40 --batch=40 --call-limit=20 --seconds=1200 --out="$work/fuzz" "$@" || status=1
for log in "$work"/fuzz/*.txt; do
  [ -e "$log" ] || continue
  grep -E -B2 -A25 "Invalid (read|write)|uninitialised|definitely lost in" "$log" | head -80 || true
done

if [ $status -eq 0 ]; then echo "valgrind: no errors, no definite leaks"; else echo "valgrind: FAILED"; fi
exit $status
