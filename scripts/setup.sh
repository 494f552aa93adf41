#!/usr/bin/env bash
# Installs what building and testing need, on Debian 12 or Ubuntu 22.04/24.04 with only python3 present.
# Safe to run again: it installs only what is missing.
#
# Python packages go into a virtual environment under the checkout, .venv (unless one is active already),
# never into the system's Python: Debian 12 and Ubuntu 24.04 mark theirs externally managed (a bare
# `pip install` is refused), and a venv keeps the build tools, pytest and the installed module together
# without touching what the system's packages own. The venv sees the system's site-packages, so whatever
# is installed there already is not downloaded again. The other scripts use it through scripts/env.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_updated=0
# Installs the Debian packages of "$@" that are not installed yet.
apt_install() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "setup: no apt-get here; install these (or your system's equivalents) by hand: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  if [ "$apt_updated" -eq 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# $1 >= $2, both dotted version numbers.
version_at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]
}

debian_packages=(
  g++ ninja-build ccache pkg-config
  libtbb-dev nlohmann-json3-dev libfmt-dev libdeflate-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Debian's own python3 comes without its C headers and without venv/ensurepip: those are packages of their
# own. An interpreter that is not the distribution's (pyenv, a source build) carries both itself.
python_exe="$(readlink -f "$(python3 -c 'import sys; print(sys.executable)')")"
if command -v dpkg >/dev/null 2>&1 && dpkg -S "$python_exe" >/dev/null 2>&1; then
  debian_packages+=(python3-dev python3-venv)
fi
apt_install "${debian_packages[@]}"
if [ "$(g++ -dumpversion | cut -d. -f1)" -lt 12 ]; then
  apt_install g++-12  # see scripts/env.sh, which then picks it
fi

if [ -z "${VIRTUAL_ENV:-}" ] && [ ! -x .venv/bin/python3 ]; then
  echo "setup: creating the virtual environment .venv"
  python3 -m venv --system-site-packages .venv
fi
. scripts/env.sh
python3 -m pip --version >/dev/null 2>&1 || python3 -m ensurepip --upgrade >/dev/null

python_packages=()
python3 - <<'PY' || python_packages+=("scikit-build-core>=0.10" pytest)
import importlib.util, sys
sys.exit(0 if all(importlib.util.find_spec(m) for m in ("scikit_build_core", "pytest")) else 1)
PY
# mypy is for the tests only: they check the type stub against the module and type-check the examples.
python3 -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("mypy") is None)' || python_packages+=(mypy)
# CMake no older than CMakeLists.txt asks for; the distribution's is older on Debian 12 (3.25) and
# Ubuntu 22.04 (3.22), so it then comes from PyPI into the venv.
cmake_minimum="$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)"
cmake_version="$( (cmake --version 2>/dev/null || true) | sed -n 's/^cmake version \([0-9.]*\).*/\1/p')"
if [ -z "$cmake_version" ] || ! version_at_least "$cmake_version" "$cmake_minimum"; then
  python_packages+=("cmake>=${cmake_minimum}")
fi
command -v ninja >/dev/null 2>&1 || python_packages+=(ninja)
if ((${#python_packages[@]})); then
  echo "setup: installing ${python_packages[*]} into ${VIRTUAL_ENV}"
  python3 -m pip install -q "${python_packages[@]}"
fi
