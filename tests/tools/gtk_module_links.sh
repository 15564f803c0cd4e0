#!/bin/bash
# Every symbol of the program's own that the desktop module leaves open must be one
# the executable exports; otherwise loading the module fails on the first window.
# Usage: gtk_module_links.sh <executable> <module>
set -euo pipefail
exe=$1
module=$2
missing=0
exported=$(nm -D --defined-only "$exe" | awk '{print $3}' | sort -u)
for sym in $(nm -D --undefined-only "$module" | awk '{print $2}' | grep 'karvelt' || true); do
  if ! grep -qxF "$sym" <<<"$exported"; then
    echo "not exported by the executable: $(c++filt "$sym")"
    missing=1
  fi
done
# The server modes must not load the desktop libraries.
if readelf -d "$exe" | grep -qE 'NEEDED.*(webkit|gtk)'; then
  echo "the executable itself needs WebKitGTK"
  missing=1
fi
exit $missing
