#!/usr/bin/env bash
# Installs what building and testing tvxconv needs, from Debian's packages.
# As root it installs what is missing; otherwise it prints the one apt-get
# line needed and stops.
set -euo pipefail

missing=()
need() {  # need PACKAGE TEST...
  local package=$1
  shift
  "$@" >/dev/null 2>&1 || missing+=("$package")
}
need cmake command -v cmake
need g++ command -v g++
need ninja-build command -v ninja
need libgtest-dev test -f /usr/include/gtest/gtest.h
need libncurses-dev test -f /usr/include/term.h
need python3 command -v python3
need strace command -v strace
need util-linux command -v unshare
need groff-base command -v groff
need binutils command -v addr2line
need dosbox command -v dosbox
need nasm command -v nasm
need lintian command -v lintian

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "tvxconv needs packages that are not installed. As root, run:" >&2
  echo "  apt-get update && $line" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
$line
