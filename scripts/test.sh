#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: C++ unit and device tests, the
# simulated tablet's own tests, the page in Chromium, and the whole program under Xvfb.
# Device tests need root (they start simulated tablets in namespaces).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh || exit 1

log=$(mktemp)
(cd build && ctest --output-on-failure --timeout 900 "$@") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
# One plain closing line, whatever runner the tests used.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  failed=${BASH_REMATCH[1]}
  total=${BASH_REMATCH[2]}
  echo "$((total - failed)) passed, ${failed} failed"
fi
rm -f "$log"
exit "$rc"
