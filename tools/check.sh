#!/usr/bin/env bash
# Builds the source package, runs R CMD check --as-cran on it and reports the
# test results. Fails on any ERROR or WARNING of the check.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
Rscript tools/duplicate-definitions.R || { echo "R/ defines a name twice"; exit 1; }
work="$root/.check"
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export NOT_CRAN=true

R CMD build "$root" || { echo "R CMD build failed"; exit 1; }
tarball=$(ls Velmora_*.tar.gz | head -n 1)
R CMD check --as-cran --no-manual "$tarball"
status=$?

log=Velmora.Rcheck/00check.log
testlog=$(ls Velmora.Rcheck/tests/testthat.Rout* 2>/dev/null | head -n 1)
if [ -n "$testlog" ]; then
  echo "---- test results ($testlog) ----"
  grep -E "^\[ FAIL|── (Failure|Error)|^Error" "$testlog" | tail -n 40
fi
problems=$(grep -E "^\* .*\.\.\. (ERROR|WARNING)" "$log" || true)
[ -n "$problems" ] && { echo "R CMD check reported:"; echo "$problems"; status=1; }
grep -E "^Status:" "$log" || true

summary=$(grep -E "^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]" "$testlog" 2>/dev/null | tail -n 1)
if [ -n "$summary" ]; then
  failed=$(sed -E 's/.*FAIL ([0-9]+).*/\1/' <<<"$summary")
  passed=$(sed -E 's/.*PASS ([0-9]+).*/\1/' <<<"$summary")
  [ "$failed" -eq 0 ] || status=1
  echo "$passed passed, $failed failed"
else
  echo "no test results found"
  status=1
fi
exit $status
