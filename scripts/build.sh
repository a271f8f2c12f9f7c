#!/usr/bin/env bash
# Configures and builds into DIR (default: build) with warnings as errors;
# --sanitize adds AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=(-DTVXCONV_WERROR=ON)
for arg in "$@"; do
  case $arg in
    --sanitize) dir=build-sanitize; flags+=(-DTVXCONV_SANITIZE=ON) ;;
    *) echo "usage: build.sh [--sanitize]" >&2; exit 2 ;;
  esac
done
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -- -j"$(nproc)" >&2
echo "$dir"
