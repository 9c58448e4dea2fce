#!/bin/sh
# The peer that a careful copy in place is measured against: the bytes
# copied and synced to a new file, renamed over the target, and the
# directory synced.
#
#   sh bench/durable-copy.sh FROM TO
set -e
dd if="$1" of="$2.new" bs=1M conv=fsync status=none
mv -f "$2.new" "$2"
sync "$(dirname "$2")"
