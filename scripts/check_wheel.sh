#!/usr/bin/env bash
# Checks a wheel from scripts/build_wheel.sh: auditwheel finds it consistent with its manylinux tag
# (every library it needs is either inside it or one the policy lets a wheel take from the system), and it
# installs into a fresh virtual environment that sees no system packages, where examples/quickstart.py runs
# against it from outside the checkout.
#
#   bash scripts/check_wheel.sh WHEEL
set -euo pipefail
wheel="$(readlink -f "${1:?usage: check_wheel.sh WHEEL}")"
cd "$(dirname "$0")/.."
. scripts/env.sh
repo="$PWD"

report="$(COLUMNS=200 python3 -m auditwheel show "$wheel")"
echo "$report"
tag="$(basename "$wheel" .whl | sed 's/.*-\(manylinux_[0-9]*_[0-9]*_x86_64\).*/\1/')"
if ! echo "$report" | tr -s ' \n' ' ' | grep -q "consistent with the following platform tag: \"$tag\""; then
  echo "check_wheel: auditwheel does not find $(basename "$wheel") consistent with $tag" >&2
  exit 1
fi

venv="$repo/build/wheel-venv"
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
run_dir="$(mktemp -d)"
trap 'rm -rf "$run_dir"' EXIT
cd "$run_dir"
"$venv/bin/python" - "$venv" <<'PY'
import sys, velvaroot
assert velvaroot.__file__.startswith(sys.argv[1]), velvaroot.__file__
PY
"$venv/bin/python" "$repo/examples/quickstart.py" >/dev/null
echo "check_wheel: $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KiB) installs into a fresh venv and runs the quickstart"
