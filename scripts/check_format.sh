#!/usr/bin/env bash
# Checks that the C++ files follow .clang-format (Debian's clang-format).
# With REV, only the lines changed since that commit are checked; without,
# every C++ file in the repository. Prints what clang-format would change
# and fails if it would change anything.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 1 ]; then echo "usage: check_format.sh [REV]" >&2; exit 2; fi
if [ $# -eq 1 ]; then
  out=$(git clang-format --diff --extensions cc,h "$1" --)
  case $out in
    "no modified files to format" | "clang-format did not modify any files") exit 0 ;;
  esac
  printf '%s\n' "$out"
  echo "check_format.sh: lines changed since $1 are not formatted (clang-format -i FILE)" >&2
  exit 1
fi
status=0
while IFS= read -r -d '' file; do
  if ! clang-format --dry-run -Werror "$file" 2>/dev/null; then
    clang-format "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - || true
    status=1
  fi
done < <(git ls-files -z -- '*.cc' '*.h')
exit $status
