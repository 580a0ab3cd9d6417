#!/usr/bin/env bash
# Installs the Debian packages the package needs to build, test and run its
# tools, when they are missing. Without root it only says what is missing.
set -euo pipefail

debs=(make r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-matrix r-cran-testthat
      r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown pandoc qpdf
      r-cran-data.table r-cran-progressr
      r-cran-future r-cran-future.apply r-cran-future.batchtools r-cran-batchtools
      r-cran-parallelly r-cran-dbi r-cran-rsqlite
      r-cran-etm r-cran-ctmcd r-cran-expm r-cran-r.utils
      chromium) # opens the validation report in the tests; they skip without it
# Extra packages for a named tool set: bench (peers and timing).
if [ "${1:-}" = "bench" ]; then
  debs+=(r-cran-bench r-cran-markovchain r-cran-msm r-cran-data.table)
fi
# roxygen2 loads the package's code through pkgbuild (make docs).
if [ "${1:-}" = "docs" ]; then
  debs+=(r-cran-pkgbuild)
fi
if [ "${1:-}" = "memcheck" ]; then
  debs+=(valgrind)
fi
if [ "${1:-}" = "sanitize" ]; then
  debs+=(libasan8 libubsan1)
fi

missing=()
for d in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$d" 2>/dev/null | grep -q "install ok installed" || missing+=("$d")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
