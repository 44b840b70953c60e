#!/usr/bin/env bash
# Whole runs (USE + one distance command) of EUCLIDEAN, CITY, QSK and BC, LISTWISE and PAIRWISE,
# with a weight and without, on a CSV file of numeric columns A to J (J, positive, is the weight):
#   - one thread against PEER (another orv build, the yardstick);
#   - every thread against one;
#   - two threads against one, pinned to processors 0 and 1.
# Each line is farm-bench's median wall ratio. Never run by CTest or CI.
#
#   bench/distance_runs.sh FILE.csv [PEER_ORV]
set -euo pipefail
cd "$(dirname "$0")/.."
FILE=$1
PEER=${2:-}
ORV="$PWD/build/orv"
RUNS=${RUNS:-5}
[[ -x "$ORV" ]] || { echo "build orv first: cmake --build build" >&2; exit 1; }
command -v farm-bench >/dev/null || { echo "needs farm-bench" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

ratio() { farm-bench -n "$RUNS" "$@" 2>&1 | awk '/A\/B wall/ {print $3}'; }

printf '%-10s %-9s %-6s %12s %12s %12s\n' command deletion weight "1thr/peer" "all/1thr" "2/1pinned"
for command in EUCLIDEAN CITY QSK BC; do
  for deletion in LISTWISE PAIRWISE; do
    for weight in no yes; do
      body="USE $FILE"
      variables="A TO J"
      if [[ $weight == yes ]]; then body+=$'\nWEIGHT J'; variables="A TO I"; fi
      body+=$'\n'"$command $variables"
      [[ $deletion == PAIRWISE ]] && body+=" / PAIRWISE"
      name="$WORK/$command-$deletion-$weight"
      for t in 1 2; do printf 'SET THREADS %s\n%s\n' "$t" "$body" > "$name-$t.cmd"; done
      printf '%s\n' "$body" > "$name-all.cmd"
      peer="-"
      [[ -n "$PEER" ]] && peer=$(ratio --vs "$PEER $name-1.cmd" -- "$ORV" "$name-1.cmd")
      all=$(ratio --vs "$ORV $name-1.cmd" -- "$ORV" "$name-all.cmd")
      two=$(ratio --pin 0,1 --vs "$ORV $name-1.cmd" -- "$ORV" "$name-2.cmd")
      printf '%-10s %-9s %-6s %12s %12s %12s\n' "$command" "$deletion" "$weight" "$peer" "$all" "$two"
    done
  done
done
