#!/usr/bin/env bash
# Fuzzes the whole dialogue for SECONDS from the seeds in fuzz/corpus, built
# with clang++-16 under ASan and UBSan; fails on any finding.
#
#   bash tools/fuzz.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DPOSUN_FUZZ=ON -DPOSUN_WERROR=ON \
  -DPOSUN_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target posun_dialogue_fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus" "$corpus.log"' EXIT
status=0
build-fuzz/posun_dialogue_fuzz -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
  "$corpus" fuzz/corpus > "$corpus.log" 2>&1 || status=$?
grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$corpus.log" || true
if [ "$status" -ne 0 ]; then tail -n 60 "$corpus.log"; fi
exit "$status"
