#!/bin/sh
# Installs what sorn needs on a Debian (12 or later) or Ubuntu machine, from
# the distribution's own packages; installs nothing that is already there.
# Elsewhere install R (>= 4.2) with a C++ compiler, then in R:
#   install.packages(c("Rcpp", "RcppArmadillo", "Matrix", "cli", "testthat",
#                      "glasso", "igraph", "future.apply", "future", "huge"))
set -eu

# libopenblas0-pthread makes a multithreaded OpenBLAS the default BLAS and
# LAPACK through Debian's alternatives (bench/README.md, "BLAS and LAPACK",
# says how to switch).
# knitr, rmarkdown and pandoc build the vignettes; R CMD check --as-cran
# needs qpdf to check the documents they produce.
packages="r-base-core r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-glasso libopenblas0-pthread r-cran-matrix r-cran-cli r-cran-igraph r-cran-future.apply r-cran-future r-cran-parallelly r-cran-huge r-cran-generics r-cran-knitr r-cran-rmarkdown pandoc qpdf r-cran-roxygen2"

missing=""
for pkg in $packages; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done

if [ -n "$missing" ]; then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "setup: apt-get not found; install R and these packages by hand:$missing" >&2
    exit 1
  fi
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing$missing"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
fi
