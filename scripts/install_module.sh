#!/usr/bin/env bash
# Builds and installs the Python module from this checkout. The build directory persists and ccache
# is used, so a rebuild with nothing changed is quick.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
python3 -m pip install -q --no-build-isolation --no-deps .
