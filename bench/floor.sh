#!/usr/bin/env bash
# The floor benchmark on two cores (taskset -c 0,1) and on all cores, then the goal
# table of both runs side by side. Arguments go to both runs (--sizes, --runs ...).
#   bench/floor.sh [--sizes 1000,10000,50000] [--runs 5]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
out=$(mktemp -d)
taskset -c 0,1 "./$BUILD/library_floor" --label "two cores" --json "$out/two.json" "$@"
"./$BUILD/library_floor" --label "all cores ($(nproc))" --json "$out/all.json" "$@"
echo
echo "Goals, two cores and all cores:"
"./$BUILD/library_floor" --goals "$out/two.json" "$out/all.json"
rm -rf "$out"
