#!/usr/bin/env bash
# Builds and installs the Python module from this checkout. The build directory persists and ccache
# is used, so a rebuild with nothing changed is quick.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
# Let ccache share results between checkouts in different folders (CI builds a fresh clone elsewhere).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
python3 -m pip install -q --no-build-isolation --no-deps .
