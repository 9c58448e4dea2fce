#!/usr/bin/env bash
# Installs the Debian packages that a recipe needs and this machine lacks,
# through sudo when not run as root. Installs nothing when all are there.
#
#   bash tools/setup.sh [RECIPE...]          (default: build)
#   bash tools/setup.sh --check [RECIPE...]  prints what is missing, installs
#                                            nothing, and fails if anything is
#
# Recipes (each with build's packages; the table below lists them): build
# (the program), install (the program installed with its manual, which
# needs man to be read), test (build and run the tests; as root also the power-cut
# test's packages, since only root can run it), deb (the Debian package),
# bench (the benchmarks), lint (tools/lint.sh), fuzz (the libFuzzer
# target), windows (posun.exe, cross-built and tested under Wine), powerloss
# (the power-cut test in a QEMU guest), dos (posun.com, tested under
# DOSBox), cross (tools/cross.sh: other Debian architectures), clang (a
# build with Clang 14), ci (all of them, and what CI checks besides).
set -euo pipefail

declare -A needs=(
  [build]="cmake g++ make pkg-config libacl1-dev libattr1-dev libedit-dev"
  [install]="man-db"
  # The tests; as root, the power-cut test's too (see below).
  [test]="libgtest-dev strace e2fsprogs python3"
  [deb]="dpkg-dev file"
  [bench]="libbenchmark-dev"
  # The DOS files are checked with the DOS build's flags, the Windows files
  # with mingw-w64's headers.
  [lint]="clang-format clang-tidy-16 cppcheck groff-base libgtest-dev libbenchmark-dev g++-12-multilib g++-mingw-w64-x86-64-posix python3"
  [fuzz]="clang-16 libclang-rt-16-dev"
  # The oldest Clang that builds it.
  [clang]="clang-14"
  [windows]="g++-mingw-w64-x86-64-posix wine64 libgtest-dev strace"
  # The kernel itself is fetched by the test with apt-get download.
  [powerloss]="qemu-system-x86 busybox-static cpio e2fsprogs xfsprogs btrfs-progs python3"
  [dos]="g++-12-multilib dosbox python3 dosfstools mtools"
  # tools/cross.sh: qemu-user, for the tests of other architectures; each
  # architecture's cross compiler it installs itself. (g++-multilib, the
  # metapackage, cannot stand beside the cross compilers; g++-12-multilib can.)
  [cross]="qemu-user-static binfmt-support file libgtest-dev"
  [ci]="lintian man-db"  # and every other recipe's
)

check=false
if [ "${1:-}" = --check ]; then
  check=true
  shift
fi
recipes=("${@:-build}")
[[ " ${recipes[*]} " != *" ci "* ]] || recipes=("${!needs[@]}")
wanted=(${needs[build]})
for recipe in "${recipes[@]}"; do
  if [ -z "${needs[$recipe]+set}" ]; then
    echo "setup.sh: no recipe '$recipe' (one of: ${!needs[*]})" >&2
    exit 2
  fi
  wanted+=(${needs[$recipe]})
  # The power-cut test runs only as root; a user's run skips it.
  [ "$recipe" != test ] || [ "$(id -u)" -ne 0 ] || wanted+=(${needs[powerloss]})
done

missing=()
declare -A seen=()
for package in "${wanted[@]}"; do
  [ -z "${seen[$package]+set}" ] || continue
  seen[$package]=1
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
((${#missing[@]})) || exit 0
if $check; then
  echo "${missing[*]}"
  exit 1
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup.sh: needs root or sudo to install: ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "setup.sh: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
