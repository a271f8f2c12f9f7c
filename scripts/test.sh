#!/usr/bin/env bash
# Installs what is missing, builds tvxconv and runs every test.
# --sanitize runs them on the AddressSanitizer/UBSan build, --i386 on the
# 32-bit x86 build. --coverage runs them on a gcov build and then prints the
# line and branch coverage of the program's code (the tests, the benchmark's
# helpers and the system headers left out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh "$@"
dir=$(bash scripts/build.sh "$@")
if [ "$dir" = build-coverage ]; then
  find "$dir" -name '*.gcda' -delete  # counts of this run only
fi
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
# Tests that could not run here (no root, unshare, strace...) say why; list
# them, so that a run that covered less shows.
grep -h -e "\.\.\. skipped '" -e "^\[  SKIPPED \]" "$dir/Testing/Temporary/LastTest.log" |
  sort -u | sed 's/^/skipped: /' || true
if [ "$dir" = build-coverage ]; then
  gcovr --root . --object-directory "$dir" --exclude 'tests/' --exclude '.*_test\.cc' \
    --exclude 'bench/' --exclude-unreachable-branches --exclude-throw-branches --print-summary
fi
