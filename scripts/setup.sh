#!/usr/bin/env bash
# Installs what building and testing tvxconv needs, from Debian's packages.
# As root it installs what is missing; otherwise it prints the one apt-get
# line needed and stops. --i386 adds the 32-bit x86 compiler and libraries
# (the i386 architecture is added to dpkg for them), --coverage adds gcovr;
# the build flags of scripts/build.sh are accepted and need nothing more.
set -euo pipefail

i386=false
coverage=false
for arg in "$@"; do
  case $arg in
    --i386) i386=true ;;
    --coverage) coverage=true ;;
    --sanitize) ;;
    *) echo "usage: setup.sh [--i386 | --coverage | --sanitize]" >&2; exit 2 ;;
  esac
done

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
need libssl-dev test -f /usr/include/openssl/evp.h
need python3 command -v python3
need strace command -v strace
need util-linux command -v unshare
need groff-base command -v groff
need binutils command -v addr2line
need dosbox command -v dosbox
need nasm command -v nasm
need lintian command -v lintian
need clang-format command -v git-clang-format
if $i386; then
  need g++-multilib sh -c "echo 'int main() {}' | g++ -m32 -x c++ -o /dev/null -"
  need libncurses-dev:i386 test -f /usr/lib/i386-linux-gnu/libtinfo.so
  need libgtest-dev:i386 test -f /usr/lib/i386-linux-gnu/libgtest.a
  need libssl-dev:i386 test -f /usr/lib/i386-linux-gnu/libcrypto.so
fi
if $coverage; then
  need gcovr command -v gcovr
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "tvxconv needs packages that are not installed. As root, run:" >&2
  if $i386; then echo "  dpkg --add-architecture i386" >&2; fi
  echo "  apt-get update && $line" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if $i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q
$line
