#!/bin/sh
# The plain way to rewrite a file in place, nothing synced: the bytes copied
# to a new file and renamed over the target.
#
#   sh bench/plain-copy.sh FROM TO
set -e
cat "$1" > "$2.new"
mv -f "$2.new" "$2"
