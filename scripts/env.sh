# Sourced by the other scripts (from the checkout's root): makes this checkout's virtual environment, .venv,
# made by setup.sh, the Python that builds, installs and tests, unless a virtual environment is active
# already. Its bin/ also holds the CMake and Ninja that setup.sh takes from PyPI where the system's are
# too old, so they come first on PATH.
if [ -z "${VIRTUAL_ENV:-}" ] && [ -x .venv/bin/python3 ]; then
  export VIRTUAL_ENV="$PWD/.venv"
  export PATH="$VIRTUAL_ENV/bin:$PATH"
fi
# The engine needs a C++23 library with <expected> (GCC 12 or later). Where the default g++ is older
# (Ubuntu 22.04 ships 11), setup.sh installs g++-12 beside it.
if [ -z "${CXX:-}" ] && command -v g++ >/dev/null 2>&1 && [ "$(g++ -dumpversion | cut -d. -f1)" -lt 12 ] &&
  command -v g++-12 >/dev/null 2>&1; then
  export CXX=g++-12
fi
