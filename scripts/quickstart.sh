#!/usr/bin/env bash
# Installs what is needed, builds the module and runs the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/env.sh
bash scripts/install_module.sh
python3 examples/quickstart.py
