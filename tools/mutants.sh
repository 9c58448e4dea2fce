#!/usr/bin/env bash
# Runs the mutant table: each patch in tests/mutants/ breaks one safeguard,
# and the tests it names must then fail.
#
#   tools/mutants.sh [PATTERN]
#
# PATTERN (a grep -E expression) picks the patches by file name. Each patch
# is applied to a scratch copy of the working tree (SCRATCH, by default
# /tmp/posun-mutants), which is built and tested, and then reverted. A
# patch's head, before its diff, says what it breaks and how to catch it:
#
#   Breaks: what the change takes away
#   Build: posix | windows | dos | i386   (posix when not given; i386 is
#          the 32-bit build of tools/cross.sh, run on this machine)
#   Tests: a ctest -R expression
#
# Prints one line per patch: caught, SURVIVED, STALE (no longer applies),
# BROKEN (does not build) or NOTESTS (names no test that exists). Exits non-zero unless every one is caught. The
# named tests run once without any mutant first; a test that fails there
# makes the table fail too, since it could not tell a mutant apart.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
pattern=${1:-.}
scratch=${SCRATCH:-/tmp/posun-mutants}
jobs=$(nproc)
export CTEST_PARALLEL_LEVEL=$jobs CMAKE_BUILD_PARALLEL_LEVEL=$jobs POSUN_DOS_REQUIRED=1

mapfile -t patches < <(ls tests/mutants/*.patch | grep -E -- "$pattern" || true)
[ ${#patches[@]} -gt 0 ] || { echo "no patch matches $pattern"; exit 2; }

field() { sed -n "s/^$2: *//p" "$1" | head -n 1; }

# The working tree as it is, edits and all, without build directories.
rm -rf "$scratch"
mkdir -p "$scratch"
git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - | tar -xf - -C "$scratch"
cd "$scratch"

declare -A configured
configure() {  # configure KIND: the builds that a patch of that kind needs
  [ -z "${configured[$1]:-}" ] || return 0
  case $1 in
    posix) cmake -S . -B build -DPOSUN_TESTS=ON >/dev/null ;;
    windows)
      cmake -S . -B build-win --toolchain cmake/mingw-w64.cmake >/dev/null
      cmake --build build-win >/dev/null
      cmake -S . -B build -DPOSUN_TESTS=ON -DPOSUN_WINDOWS_EXE="$scratch/build-win/posun.exe" >/dev/null
      ;;
    dos) cmake -S . -B build-dos --toolchain cmake/dos.cmake >/dev/null ;;
    i386) bash tools/cross.sh i386 -N >/dev/null ;;
    *) echo "unknown build $1"; exit 2 ;;
  esac
  configured[$1]=1
}

build() {  # build KIND
  case $1 in
    posix) cmake --build build ;;
    windows) cmake --build build-win && cmake --build build ;;
    dos) cmake --build build-dos ;;
    i386) cmake --build build-i386 ;;
  esac
}

dir_of() {  # dir_of KIND: its build directory
  case $1 in
    dos) echo build-dos ;;
    i386) echo build-i386 ;;
    *) echo build ;;
  esac
}

run_tests() {  # run_tests KIND REGEX LOG
  # The i386 programs find libedit's libraries where tools/cross.sh put them.
  local env=()
  [ "$1" != i386 ] ||
    env=(env "LD_LIBRARY_PATH=$scratch/build-i386-root/lib/i386-linux-gnu:$scratch/build-i386-root/usr/lib/i386-linux-gnu")
  # A hang fails by the fixture's own limits; this one is for anything else.
  "${env[@]}" ctest --test-dir "$(dir_of "$1")" -R "$2" --timeout 600 --no-tests=error \
    --output-on-failure >"$3" 2>&1
}

kind_of() { local k; k=$(field "$1" Build); echo "${k:-posix}"; }

start=$(date +%s)
failed=0

# The tests without any mutant, one round per kind of build.
declare -A regex
for patch in "${patches[@]}"; do
  kind=$(kind_of "$root/$patch")
  tests=$(field "$root/$patch" Tests)
  [ -n "$tests" ] || { echo "$patch names no tests"; exit 2; }
  regex[$kind]="${regex[$kind]:+${regex[$kind]}|}$tests"
done
for kind in "${!regex[@]}"; do
  t0=$(date +%s)
  echo "baseline: building the $kind build and running its tests without a mutant..."
  configure "$kind"
  build "$kind" >/dev/null
  if run_tests "$kind" "${regex[$kind]}" "baseline-$kind.log"; then
    echo "baseline: the $kind tests pass ($(($(date +%s) - t0)) s)"
  else
    echo "the $kind tests fail without any mutant:"
    grep -E "\(Failed\)|\(Timeout\)|\(Not Run\)" "baseline-$kind.log" || tail -n 20 "baseline-$kind.log"
    failed=1
  fi
done

for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  kind=$(kind_of "$root/$patch")
  tests=$(field "$root/$patch" Tests)
  log="$scratch/$name.log"
  t0=$(date +%s)
  dir=$(dir_of "$kind")
  if ! ctest --test-dir "$dir" -N -R "$tests" | grep -q "^Total Tests: [1-9]"; then
    verdict=NOTESTS  # its tests are gone or renamed: nothing could catch it
  elif ! git apply --check "$root/$patch" 2>"$log"; then
    verdict=STALE
  else
    git apply "$root/$patch"
    if ! build "$kind" >>"$log" 2>&1; then
      verdict=BROKEN
    elif run_tests "$kind" "$tests" "$log"; then
      verdict=SURVIVED
    else
      verdict=caught
    fi
    git apply -R "$root/$patch"
  fi
  [ "$verdict" = caught ] || failed=1
  printf '%-8s %4ss  %s: %s\n' "$verdict" $(($(date +%s) - t0)) "$name" "$(field "$root/$patch" Breaks)"
done

# The tree is as it was; the builds are left up to date for the next look.
for kind in "${!configured[@]}"; do build "$kind" >/dev/null; done
echo "${#patches[@]} mutants in $(($(date +%s) - start)) s; logs in $scratch"
exit $failed
