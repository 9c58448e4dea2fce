#!/usr/bin/env bash
# Measures posun against cat, tr, a plain copy in place (cat and mv) and a
# durable one (dd conv=fsync, mv and a sync of the directory) in paired runs A B, B A... on files in tmpfs and on
# a disk file system, and as root on xfs and btrfs in loop images there, and
# prints the median ratios and the peak resident memory.
#
#   bash bench/run.sh [RUNS] [DISK_DIR]
#
# DISK_DIR (default: build-bench, beside this tree) must lie on a disk file
# system; the 4 GiB measures, and the loop images, run only where memory and
# space allow.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-15}
disk_base=${2:-$PWD/build-bench}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPOSUN_TESTS=OFF -DPOSUN_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
posun=$PWD/build-bench/posun
durable=$PWD/bench/durable-copy.sh
plain=$PWD/bench/plain-copy.sh
pairs=$PWD/build-bench/posun_pairs
revision=$(git rev-parse --short HEAD 2>/dev/null || echo '?')

shm=$(mktemp -d /dev/shm/posun-bench-XXXXXX)
mkdir -p "$disk_base"
disk=$(mktemp -d "$disk_base/posun-bench-XXXXXX")
mounted=
trap 'if [ -n "$mounted" ]; then cd /; umount "$mounted"; fi; rm -rf "$shm" "$disk"' EXIT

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

# Against cat, a plain copy in place (cat and mv) and, with DURABLE set, a
# durable copy, in the current directory: "SIZE MiB, / PEER: ratio ...".
Against() {  # Against MIB RUNS
  MakeText "s$1" "$1"
  Answers "s$1" 3 "a$1"
  local line b
  line=$("$pairs" "$2" "cat s$1 >g" "$posun <a$1")
  b=$(sed -E 's/.*B ([0-9.]+) s.*/\1/' <<<"$line")
  printf '%5d MiB, / cat: %s; %.3f s/GiB\n' "$1" "$line" "$(awk -v b="$b" -v m="$1" 'BEGIN { print b * 1024 / m }')"
  printf '%5d MiB, / plain copy: %s\n' "$1" "$("$pairs" "$2" "sh $plain s$1 g" "$posun <a$1")"
  if [ -n "${DURABLE:-}" ]; then
    printf '%5d MiB, / durable copy: %s\n' "$1" "$("$pairs" "$2" "sh $durable s$1 g" "$posun <a$1")"
  fi
  rm -f "s$1" "a$1" g subor.tmp
}
# True when the directory's file system can take a file of MIB twice and
# its copy, and memory the pages of one.
Room() {  # Room MIB
  local free_kib avail_kib
  free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
  avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  [ "$free_kib" -gt $(($1 * 1024 * 3 + 1048576)) ] && [ "$avail_kib" -gt $(($1 * 1024 * 2)) ]
}

echo "posun $revision, $runs pairs each; tmpfs $shm, disk $disk ($(stat -f -c %T "$disk"))"
echo
cd "$shm"
MakeText f 256
Answers f 3 shift3
Answers f 32645 shift32645
head -c 1024 f > small
Answers small 3 small3
echo "256 MiB, posun at shift 3 / tr:"
"$pairs" "$runs" "tr A-Za-z D-ZA-Cd-za-c <f >g" "$posun <shift3"
echo "256 MiB, posun at shift 32645 / posun at shift 3:"
"$pairs" "$runs" "$posun <shift3" "$posun <shift32645"
echo "1 KiB, posun / tr:"
"$pairs" $((runs * 20)) "tr A-Za-z D-ZA-Cd-za-c <small >g" "$posun <small3"
rm -f f g small subor.tmp
echo
echo "tmpfs, posun / cat (and posun's seconds per GiB):"
for mib in 1 3 16 256 1024; do Against "$mib" "$runs"; done
if Room 4096; then Against 4096 5; else echo " 4096 MiB: left out, too little memory"; fi
echo "The kernel's own steps and a memcpy, alone, on 1 GiB in tmpfs:"
MakeText s1024 1024
"${posun%/posun}/posun_steps" s1024
rm -f s1024
echo
echo "disk ($(stat -f -c %T "$disk")), posun / cat and / durable copy:"
cd "$disk"
export DURABLE=1
for mib in 3 16 256 1024; do Against "$mib" "$runs"; done
if Room 4096; then Against 4096 5; else echo " 4096 MiB: left out, too little space or memory"; fi

# xfs and btrfs, each on a loop image in DISK_DIR, as root.
for fs in xfs btrfs; do
  echo
  if [ "$(id -u)" != 0 ] || ! command -v "mkfs.$fs" >/dev/null; then
    echo "$fs: left out, needs root and mkfs.$fs"
    continue
  fi
  cd "$disk"
  if ! Room 1024; then echo "$fs: left out, too little space or memory"; continue; fi
  truncate -s 5G "$fs.img"
  mkdir "$fs"
  "mkfs.$fs" -q -f "$fs.img" >/dev/null
  mount -o loop "$fs.img" "$fs"
  mounted=$disk/$fs
  echo "$fs, posun / cat and / durable copy (cat reflinks here, so the copy is the yardstick):"
  cd "$fs"
  for mib in 16 256 1024; do Against "$mib" "$runs"; done
  cd "$disk"
  umount "$fs"
  mounted=
  rm -rf "$fs" "$fs.img"
done
