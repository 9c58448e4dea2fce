#!/usr/bin/env bash
# Installs the Debian packages that a recipe needs and this machine lacks,
# through sudo when not run as root. Installs nothing when all are there.
#
#   bash tools/setup.sh [RECIPE...]     (default: build)
#
# Recipes: build (the program), test (build and run the tests), deb (the
# Debian package), bench (the benchmarks), lint (tools/lint.sh), fuzz (the
# libFuzzer target), windows (posun.exe, cross-built and tested under Wine),
# powerloss (the power-cut test in a QEMU guest), dos (posun.com, tested
# under DOSBox),
# ci (all of them, and what CI checks besides).
set -euo pipefail

declare -A needs=(
  [build]="cmake g++ make pkg-config libacl1-dev libattr1-dev libedit-dev"
  # The tests; the power-cut test, run as root, needs the packages of powerloss.
  [test]="libgtest-dev strace e2fsprogs qemu-system-x86 busybox-static cpio xfsprogs btrfs-progs python3"
  [deb]="dpkg-dev file"
  [bench]="libbenchmark-dev"
  # The DOS files are checked with the DOS build's flags.
  [lint]="clang-format clang-tidy-16 cppcheck groff-base libgtest-dev libbenchmark-dev g++-multilib python3"
  [fuzz]="clang-16 libclang-rt-16-dev"
  [windows]="g++-mingw-w64-x86-64-posix wine64 libgtest-dev strace"
  # The kernel itself is fetched by the test with apt-get download.
  [powerloss]="qemu-system-x86 busybox-static cpio e2fsprogs xfsprogs btrfs-progs python3"
  [dos]="g++-multilib dosbox python3 dosfstools mtools"
  [ci]="lintian man-db"  # and every other recipe's
)

recipes=("${@:-build}")
[[ " ${recipes[*]} " != *" ci "* ]] || recipes=("${!needs[@]}")
wanted=(${needs[build]})
for recipe in "${recipes[@]}"; do
  if [ -z "${needs[$recipe]+set}" ]; then
    echo "setup.sh: no recipe '$recipe' (one of: ${!needs[*]})" >&2
    exit 2
  fi
  wanted+=(${needs[$recipe]})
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
