#!/usr/bin/env bash
# Installs what is missing, builds tvxconv, makes a sample installation in a
# temporary directory and runs the converter on it as an operator would.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(bash scripts/build.sh)
program="$PWD/$dir/tvxconv"
sample=$(mktemp -d /tmp/tvxconv-demo.XXXXXX)
python3 -c "
import sys; sys.path.insert(0, 'tests'); import installation as i
i.make('$sample/bbs', messages=4000, files=1500, lower_case=True)
i.index_utility('$sample', '$sample/tvxutil-calls')"
echo "Sample installation: $sample/bbs (lower-case names, as copied from a DOS disk)"
echo "Answer each question with Y or N."
echo
cd "$sample"
status=0
TVX="$sample/bbs" "$program" || status=$?
echo
echo "tvxconv ended with exit code $status."
if [ -f tvxutil-calls ]; then
  echo "The stand-in TVXUTIL.EXE was run with: $(tr '\n' ' ' < tvxutil-calls)"
fi
