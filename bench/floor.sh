#!/usr/bin/env bash
# The floor benchmark on two cores (taskset -c 0,1) and on all cores, each with the
# desktop memory benchmark run the same way, then the goal table of both runs side by
# side. Arguments go to both floor runs (--sizes, --runs ...).
#   bench/floor.sh [--sizes 1000,10000,50000] [--runs 5]
# NO_DESKTOP=1 leaves the desktop memory out; KEEP=DIR keeps the runs' JSON there.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
out=${KEEP:-$(mktemp -d)}
mkdir -p "$out"
run() {  # label, json name, command prefix...
  local label=$1 name=$2
  shift 2
  echo "== $label; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -z "${NO_DESKTOP:-}" ]; then
    "$@" node bench/desktop_memory.mjs --runs 5 --json "$out/$name-desktop.json" || true
  fi
  "$@" "./$BUILD/library_floor" --label "$label" --json "$out/$name.json" \
    --with "$out/$name-desktop.json" "${ARGS[@]}"
}
ARGS=("$@")
run "two cores" two taskset -c 0,1
run "all cores ($(nproc))" all env
echo
echo "Goals, two cores and all cores:"
"./$BUILD/library_floor" --goals "$out/two.json" "$out/all.json"
[ -n "${KEEP:-}" ] || rm -rf "$out"
