#!/usr/bin/env bash
# Fails on formatting drift, clang-tidy warnings or cppcheck findings.
#
#   bash tools/lint.sh [BUILD_DIR]   (the build dir supplies compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-lint}
if ! missing=$(bash tools/setup.sh --check lint); then
  echo "lint.sh: not installed: $missing; run: bash tools/setup.sh lint" >&2
  exit 1
fi
tidy=$(command -v clang-tidy-16 || command -v clang-tidy)

cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPOSUN_TESTS=ON -DPOSUN_BENCHMARKS=ON >/dev/null

mapfile -t sources < <(git ls-files '*.cc' '*.h')
# The DOS files, which only the DOS build compiles, are checked with its
# database below.
mapfile -t dos < <(git ls-files 'src/*-dos.cc' 'src/dosrt/*.cc' src/shiftpass/tasks-sequential.cc \
  src/dialogue/editor-none.cc)
mapfile -t product < <(git ls-files 'src/*.cc' | grep -v -e '_test\.cc$' -e '-win32\.cc$' \
  -e '-dos\.cc$' -e '^src/dosrt/' -e 'tasks-sequential\.cc$' -e 'editor-none\.cc$')
mapfile -t windows < <(git ls-files 'src/*-win32.cc')
mapfile -t tests < <(git ls-files '*_test.cc' 'tests/*.cc' 'bench/*.cc' |
  grep -v -e '-win32\.cc$' -e '-win32_test\.cc$' -e '_wine_test\.cc$' -e '_dos\.cc$')
mapfile -t dos_tests < <(git ls-files 'tests/*_dos.cc')
mapfile -t windows_tests < <(git ls-files 'src/*-win32_test.cc')
mapfile -t wine_tests < <(git ls-files 'tests/*_wine_test.cc')

echo "== clang-format"
clang-format --dry-run -Werror "${sources[@]}"

echo "== clang-tidy ($tidy)"
# Only findings are shown, not the count of warnings in system headers that
# clang-tidy prints for every file.
Quiet() { "$@" 2>&1 | sed '/^[0-9]* warnings\{0,1\} generated\.$/d'; }
# Tests and benchmarks, wherever they lie, take the tests' exclusions.
Quiet xargs -P "$(nproc)" -n 1 "$tidy" -p "$build" --quiet < <(printf '%s\n' "${product[@]}")
Quiet xargs -P "$(nproc)" -n 1 "$tidy" -p "$build" --quiet --config-file=tests/.clang-tidy \
  < <(printf '%s\n' "${tests[@]}")
# Tests built only with a Windows build to run under Wine: their build's
# own settings, as placeholders.
Quiet xargs -P "$(nproc)" -n 1 "$tidy" -p "$build" --quiet --config-file=tests/.clang-tidy \
  --extra-arg=-DPOSUN_TRACED_PREFIX=\"\" --extra-arg=-DPOSUN_WINESERVER=\"\" \
  < <(printf '%s\n' "${wine_tests[@]}")
# The Windows files, with the cross build's database and mingw-w64's headers.
cmake -S . -B "$build-win" --toolchain cmake/mingw-w64.cmake >/dev/null
cxx=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ | head -n 1)
Quiet "$tidy" -p "$build-win" --quiet --extra-arg="-isystem$cxx" \
  --extra-arg="-isystem$cxx/x86_64-w64-mingw32" "${windows[@]}"
Quiet "$tidy" -p "$build-win" --quiet --config-file=tests/.clang-tidy --extra-arg="-isystem$cxx" \
  --extra-arg="-isystem$cxx/x86_64-w64-mingw32" "${windows_tests[@]}"
# The DOS files, with the DOS build's database less the two GCC options that
# Clang does not know.
cmake -S . -B "$build-dos" --toolchain cmake/dos.cmake >/dev/null
mkdir -p "$build-dos/tidy"
sed -e 's/ -mpreferred-stack-boundary=2//g' -e 's/ -fno-tree-loop-distribute-patterns//g' \
  "$build-dos/compile_commands.json" > "$build-dos/tidy/compile_commands.json"
# Without the metapackage gcc-multilib, which cannot stand beside the cross
# compilers, Clang finds no <asm/...> for 32-bit code; this machine's biarch
# headers serve, after every other directory.
asm=--extra-arg=-idirafter/usr/include/x86_64-linux-gnu
Quiet "$tidy" -p "$build-dos/tidy" --quiet "$asm" "${dos[@]}"
Quiet "$tidy" -p "$build-dos/tidy" --quiet --config-file=tests/.clang-tidy "$asm" "${dos_tests[@]}"
# The fuzz target builds with Clang alone, so it has no entry in the database.
Quiet "$tidy" --quiet --config-file=tests/.clang-tidy fuzz/*.cc -- -std=c++20 -Isrc

echo "== cppcheck"
cppcheck --enable=warning,performance,portability --error-exitcode=1 --quiet --std=c++20 \
  --library=googletest --library=posix --inline-suppr -I src -I tests \
  $(git ls-files '*.cc')
echo "lint clean"
