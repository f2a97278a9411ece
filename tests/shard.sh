#!/usr/bin/env bash
# Runs a share of a Qt Test program's functions, so that a long program runs
# as several tests side by side: every COUNT-th function as the program
# lists them, from the INDEX-th (counted from 1). Each function runs whole,
# all its rows.
#
#   tests/shard.sh INDEX COUNT PROGRAM [ARGS...]
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 INDEX COUNT PROGRAM [ARGS...]" >&2; exit 2; }
index=$1 count=$2 program=$3
shift 3
listed="$("$program" -functions)"
mapfile -t functions < <(sed -n 's/()$//p' <<<"$listed" | awk -v i="$index" -v n="$count" '(NR - i) % n == 0')
if [ "${#functions[@]}" -eq 0 ]; then
    echo "$program: no functions for share $index of $count" >&2
    exit 1
fi
exec "$program" "$@" "${functions[@]}"
