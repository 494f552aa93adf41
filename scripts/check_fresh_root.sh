#!/usr/bin/env bash
# Checks that the README's commands work on a fresh Debian 12 machine that has only python3: debootstraps
# a minimal bookworm root file system (once; later runs copy it), installs python3 alone in a fresh copy,
# puts this checkout's committed HEAD in (git archive: no build folders, no venv) and runs
# scripts/quickstart.sh there, then scripts/test.sh too with --tests. --wheel FILE installs that wheel
# into a venv in another fresh copy, where only python3 and python3-venv are installed, and runs
# examples/quickstart.py against it: the wheel must carry every library it needs. With --wheel alone only
# the wheel is checked; --source adds the quickstart run.
#
#   sudo bash scripts/check_fresh_root.sh [--source] [--tests] [--wheel FILE] [--ccache DIR] [WORK_DIR]
#   (WORK_DIR defaults to build/freshroot)
#
# --ccache DIR lends the root a compiler cache from outside (bound at /ccache, compilers compared by
# content), so that a second check does not compile everything again: the root is as fresh as without it.
#
# Needs root (debootstrap, chroot, mount) and Debian's package mirror and PyPI. Limit the cores it builds
# with by running it under taskset: the scripts inside size their jobs by nproc.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

run_source=0
run_tests=0
ccache_dir=""
wheel=""
work=""
while (($#)); do
  case "$1" in
    --source) run_source=1 ;;
    --tests) run_source=1; run_tests=1 ;;
    --wheel) wheel="$(readlink -f "$2")"; shift ;;
    --ccache) ccache_dir="$(readlink -f "$2")"; shift ;;
    *) work="$1" ;;
  esac
  shift
done
[ -n "$wheel" ] || run_source=1
work="$(readlink -f "${work:-build/freshroot}")"
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
[ "$(id -u)" -eq 0 ] || { echo "check_fresh_root: needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || { apt-get update -qq; apt-get install -y -qq debootstrap >/dev/null; }

mkdir -p "$work"
if [ ! -e "$work/base/.complete" ]; then
  echo "== debootstrap bookworm (minbase) into $work/base"
  rm -rf "$work/base"
  debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
  touch "$work/base/.complete"
fi

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  mounted=()
}
trap cleanup EXIT

# A fresh copy of the base root with /proc, /dev and /sys mounted and the host's name resolution.
fresh_root() {
  local root="$1"
  rm -rf "$root"
  cp -a "$work/base" "$root"
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --bind /dev "$root/dev" && mounted+=("$root/dev")
  mount --bind /dev/pts "$root/dev/pts" && mounted+=("$root/dev/pts")
  if [ -d /dev/shm ]; then mount --bind /dev/shm "$root/dev/shm" && mounted+=("$root/dev/shm"); fi
  mount --bind /sys "$root/sys" && mounted+=("$root/sys")
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  if [ -n "$ccache_dir" ]; then
    mkdir -p "$ccache_dir" "$root/ccache"
    mount --bind "$ccache_dir" "$root/ccache" && mounted+=("$root/ccache")
  fi
}

# Runs a shell command inside the root with a clean environment.
in_root() {
  local root="$1"
  shift
  local env_vars=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
    TERM=dumb DEBIAN_FRONTEND=noninteractive)
  # Where this host reaches PyPI through a TLS-intercepting proxy (PIP_CERT names the bundle that trusts
  # it), the root gets the same bundle, or pip inside could not reach PyPI at all.
  if [ -n "${PIP_CERT:-}" ] && [ -f "$PIP_CERT" ]; then
    cp -L "$PIP_CERT" "$root/etc/host-ca-bundle.crt"
    env_vars+=(PIP_CERT=/etc/host-ca-bundle.crt)
  fi
  [ -z "$ccache_dir" ] || env_vars+=(CCACHE_DIR=/ccache CCACHE_COMPILERCHECK=content)
  [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || env_vars+=("CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL")
  chroot "$root" /usr/bin/env -i "${env_vars[@]}" bash -ec "$*"
}

step() {
  local name="$1" start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  echo "== $name: $([ "$status" -eq 0 ] && echo ok || echo "FAILED ($status)") in $((SECONDS - start)) s"
  return "$status"
}

if [ "$run_source" -eq 1 ]; then
  root="$work/root"
  fresh_root "$root"
  mkdir -p "$root/src/velvaroot"
  git -C "$repo" archive HEAD | tar -x -C "$root/src/velvaroot"
  echo "== checkout $(git -C "$repo" rev-parse --short HEAD) in $root/src/velvaroot"
  step "apt-get install python3" in_root "$root" 'apt-get update -qq && apt-get install -y -qq python3 >/dev/null &&
    python3 --version && ! command -v cmake && ! command -v g++'
  step "bash scripts/quickstart.sh" in_root "$root" 'cd /src/velvaroot && bash scripts/quickstart.sh'
  if [ "$run_tests" -eq 1 ]; then
    step "bash scripts/test.sh" in_root "$root" 'cd /src/velvaroot && bash scripts/test.sh'
  fi
  cleanup
fi

if [ -n "$wheel" ]; then
  wroot="$work/wheelroot"
  fresh_root "$wroot"
  mkdir -p "$wroot/wheel"
  cp "$wheel" "$wroot/wheel/"
  cp "$repo/examples/quickstart.py" "$wroot/wheel/"
  step "wheel $(basename "$wheel") in a root with python3 alone" in_root "$wroot" 'apt-get update -qq &&
    apt-get install -y -qq python3 python3-venv >/dev/null && python3 -m venv /venv &&
    /venv/bin/pip install -q --no-index /wheel/*.whl && cd / && /venv/bin/python /wheel/quickstart.py >/dev/null &&
    echo "quickstart ran against the installed wheel"'
  cleanup
fi
echo "== fresh root check passed"
