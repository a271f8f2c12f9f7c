#!/usr/bin/env bash
# Installs what is missing, builds tvxconv and runs every test.
# --sanitize runs them on the AddressSanitizer/UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(bash scripts/build.sh "$@")
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
