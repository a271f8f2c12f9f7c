#!/usr/bin/env bash
# Configures and builds into DIR (default: build) with warnings as errors;
# --sanitize adds AddressSanitizer and UndefinedBehaviorSanitizer, --i386
# builds for 32-bit x86 into build-i386, --coverage with gcov counters into
# build-coverage.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=(-DTVXCONV_WERROR=ON)
for arg in "$@"; do
  case $arg in
    --sanitize) dir=build-sanitize; flags+=(-DTVXCONV_SANITIZE=ON) ;;
    --coverage) dir=build-coverage; flags+=(-DTVXCONV_COVERAGE=ON) ;;
    --i386) dir=build-i386; flags+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/scripts/i386.cmake") ;;
    *) echo "usage: build.sh [--sanitize | --coverage | --i386]" >&2; exit 2 ;;
  esac
done
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -- -j"$(nproc)" >&2
echo "$dir"
