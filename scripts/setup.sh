#!/usr/bin/env bash
# Installs what building and testing need. Safe to run again: it installs only what is missing.
set -euo pipefail

debian_packages=(
  g++ cmake ninja-build ccache pkg-config
  libtbb-dev nlohmann-json3-dev libfmt-dev libdeflate-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 - <<'PY' || python3 -m pip install -q "scikit-build-core>=0.10" pytest
import importlib.util, sys
sys.exit(0 if all(importlib.util.find_spec(m) for m in ("scikit_build_core", "pytest")) else 1)
PY
