#!/usr/bin/env bash
# Runs every test: the C++ suite under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# Python suite against the freshly installed module. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache share results between checkouts in different folders (CI builds a fresh clone elsewhere).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
bash scripts/setup.sh
. scripts/env.sh  # the venv setup.sh made: its python3 builds, installs and tests
python3 scripts/check_layers.py  # an include that points up a layer, or python/ past api/, fails the run

jobs="$(nproc)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVELVAROOT_BUILD_TESTS=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900

bash scripts/install_module.sh
# The wheel: packed from the build just made, checked against its manylinux policy and run from a fresh venv.
bash scripts/build_wheel.sh build/wheel
bash scripts/check_wheel.sh build/wheel/velvaroot-*.whl
# The tests reach the binding's conversions through velvaroot_testprobes, a module that is never
# installed: built in the installed module's own build folder, so it links the objects that build just
# made instead of compiling the engine once more, and copied out alone so no second velvaroot lands on
# the path.
cmake -S . -B build/python -DVELVAROOT_BUILD_TEST_PROBES=ON >/dev/null
cmake --build build/python -j "$jobs" --target velvaroot_testprobes
mkdir -p build/testprobes
cp -f build/python/velvaroot_testprobes*.so build/testprobes/
status=0
PYTHONPATH="$PWD/build/testprobes${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q tests/python || status=$?
# pytest's 5 means "no tests collected": not a failure while the Python suite is still empty.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then
  exit "$status"
fi
