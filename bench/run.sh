#!/usr/bin/env bash
# Measures posun against cat and tr on files in tmpfs, in paired runs A B A B...
# and prints the median ratios and the peak resident memory.
#
#   bash bench/run.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-15}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPOSUN_TESTS=OFF -DPOSUN_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
posun=$PWD/build-bench/posun
pairs=$PWD/build-bench/posun_pairs

work=$(mktemp -d /dev/shm/posun-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Text: words of mixed case, blanks and line ends.
MakeText() {  # MakeText NAME MIB
  awk 'BEGIN { srand(1); for (i = 0; i < 4096; i++) {
         w = ""; n = 1 + int(rand() * 9)
         for (j = 0; j < n; j++) w = w substr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", 1 + int(rand() * 36), 1)
         printf "%s%s", w, (i % 12 == 11) ? "\n" : " " } }' > word-block
  while [ "$(stat -c %s word-block)" -lt 1048576 ]; do cat word-block word-block > wb2; mv wb2 word-block; done
  head -c 1048576 word-block > mib
  : > "$1"
  for ((i = 0; i < $2; i++)); do cat mib >> "$1"; done
  rm -f word-block mib
}
Answers() { printf '%s\n%s\nz\n\n' "$1" "$2" > "$3"; }

MakeText f 256
Answers f 3 shift3
Answers f 32645 shift32645
head -c 1024 f > small
Answers small 3 small3

echo "posun $(git -C "$OLDPWD" rev-parse --short HEAD 2>/dev/null || echo '?'), $runs pairs each, files in $work"
echo
echo "256 MiB, posun at shift 3 / tr:"
"$pairs" "$runs" "tr A-Za-z D-ZA-Cd-za-c <f >g" "$posun <shift3"
echo "256 MiB, posun / cat:"
"$pairs" "$runs" "cat f >g" "$posun <shift3"
echo "256 MiB, posun at shift 32645 / posun at shift 3:"
"$pairs" "$runs" "$posun <shift3" "$posun <shift32645"
echo "1 KiB, posun / tr:"
"$pairs" $((runs * 20)) "tr A-Za-z D-ZA-Cd-za-c <small >g" "$posun <small3"
echo
echo "Growth with size (posun / cat, and posun's seconds per GiB):"
rm -f f g
for mib in 1 16 256 1024; do
  MakeText "s$mib" "$mib"
  Answers "s$mib" 3 "a$mib"
  line=$("$pairs" "$runs" "cat s$mib >g" "$posun <a$mib")
  b=$(sed -E 's/.*B ([0-9.]+) s.*/\1/' <<<"$line")
  printf '%5d MiB: %s; %.3f s/GiB\n' "$mib" "$line" "$(awk -v b="$b" -v m="$mib" 'BEGIN { print b * 1024 / m }')"
  rm -f "s$mib" g
done
