#!/usr/bin/env bash
# Installs what is missing, builds tvxconv, makes a sample installation in a
# temporary directory (thousands of records, lower-case names as copied from
# a DOS disk, and a DOS TVXUTIL.EXE: the tests' stand-in, assembled here) and
# shows the operator's whole round: check, convert with a backup (the index
# rebuild runs the DOS program under DOSBox), check again, and check against
# the backup.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(bash scripts/build.sh)
program="$PWD/$dir/tvxconv"
sample=$(mktemp -d /tmp/tvxconv-demo.XXXXXX)
python3 -c "
import sys; sys.path.insert(0, 'tests'); import installation as i
i.make('$sample/bbs', messages=6000, files=2500, lower_case=True)"
nasm -f bin -o "$sample/TVXUTIL.EXE" tests/dos/tvxutil.asm
export TVX="$sample/bbs"
cd "$sample"
echo "Sample installation in $TVX:"
ls "$TVX"
echo
echo "\$ tvxconv --check"
"$program" --check || true
echo
echo "\$ tvxconv --backup $sample/backup      (answer each question with Y or N)"
status=0
"$program" --backup "$sample/backup" || status=$?
echo "tvxconv ended with exit code $status."
if [ -f CALLS.TXT ]; then
  echo "The DOS stand-in TVXUTIL.EXE recorded (command tail|TVX|TASK|what it found):"
  tr -d '\r' < CALLS.TXT
fi
echo
echo "\$ tvxconv --check"
"$program" --check || true
echo
echo "\$ tvxconv --check --backup $sample/backup      (the state of each file against its copy)"
"$program" --check --backup "$sample/backup" || true
echo
echo "The way back, had the run not completed: tvxconv --restore $sample/backup"
