#!/usr/bin/env bash
# Whole orv runs on generated numeric CSV files: USE throughput on 1, 2 and 8 threads, USE +
# PEARSON beside data.table's fread + cor (when R has it), the cost per million cases (the
# least-squares slope of wall time against cases), and, with --huge, a file larger than the
# machine's memory. Never run by CTest or CI: it writes gigabytes.
#
#   bench/whole_runs.sh [--huge] [FOLDER]
#
# FOLDER (default: $TMPDIR or /tmp, then orv-whole-runs) holds the generated files; they are
# removed at the end. Each figure is the median wall time (s) and peak resident set (MiB) of
# RUNS runs (default 3, or $RUNS). --huge makes a file of about $HUGE_GB GB (default 30) by
# repeating a generated block, when the folder's disk has room for it and its case store
# (about twice its size); else it says so and skips that part.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ORV="$ROOT/build/orv"
HUGE=0
if [[ "${1:-}" == "--huge" ]]; then HUGE=1; shift; fi
FOLDER=${1:-${TMPDIR:-/tmp}/orv-whole-runs}
RUNS=${RUNS:-3}
HUGE_GB=${HUGE_GB:-30}
[[ -x "$ORV" ]] || { echo "build orv first: cmake --build build" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
mkdir -p "$FOLDER"
trap 'rm -rf "$FOLDER"' EXIT

# CASES rows of 10 columns: V1 a whole number 0-99, V2-V10 decimals with 2 % missing cells;
# with a third argument of 1, also B1-B3, answers 0 or 1 (for the binary commands).
make_csv() {
  awk -v n="$1" -v seed="$2" -v binary="${3:-0}" 'BEGIN {
    srand(seed); printf "V1"; for (v = 2; v <= 10; ++v) printf ",V%d", v
    if (binary) printf ",B1,B2,B3"
    printf "\n"
    for (i = 0; i < n; ++i) {
      printf "%d", int(rand() * 100)
      for (v = 2; v <= 10; ++v) if (rand() < 0.02) printf ","; else printf ",%.4f", rand() * 2000 - 1000
      if (binary) for (b = 1; b <= 3; ++b) printf ",%d", rand() < 0.3 + 0.2 * b
      printf "\n"
    } }'
}

# Median wall seconds and peak MiB of RUNS runs of a command.
measure() {
  local walls=() peaks=() out
  for ((r = 0; r < RUNS; ++r)); do
    # A command that fails still has its figures; its status is the caller's to show.
    /usr/bin/time -o "$FOLDER/time.txt" -f "%e %M" "$@" > "$FOLDER/output.txt" 2>&1 || true
    out=$(tail -1 "$FOLDER/time.txt")
    walls+=("${out% *}")
    peaks+=("${out#* }")
  done
  local wall peak
  wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((RUNS + 1) / 2))p")
  peak=$(printf '%s\n' "${peaks[@]}" | sort -g | sed -n "$(((RUNS + 1) / 2))p")
  printf '%s %d\n' "$wall" $((peak / 1024))
}

have_fread() { command -v Rscript > /dev/null && Rscript -e 'library(data.table)' > /dev/null 2>&1; }

echo "# orv whole runs, $(nproc) processors, $(date -u +%F)"
declare -A FILES
for cases in 1000000 2000000 5000000 10000000; do
  FILES[$cases]="$FOLDER/numeric-$cases.csv"
  make_csv "$cases" "$cases" > "${FILES[$cases]}"
done

echo
echo "## USE: median wall s, MB/s and peak MiB by threads"
for cases in 1000000 10000000; do
  file=${FILES[$cases]}
  mb=$(($(stat -c %s "$file") / 1000000))
  for threads in 1 2 8; do
    read -r wall peak < <(ORV_THREADS=$threads measure "$ORV" --no-echo -e "USE $file")
    echo "$cases cases ($mb MB), $threads threads: $wall s, $(awk -v m="$mb" -v w="$wall" 'BEGIN { printf "%.0f", m / w }') MB/s, $peak MiB"
  done
done

echo
echo "## USE + PEARSON V1 TO V10 beside fread + cor (default threads)"
file=${FILES[10000000]}
read -r wall peak < <(measure "$ORV" --no-echo -e "USE $file" -e "PEARSON V1 TO V10")
echo "orv: $wall s, $peak MiB"
if have_fread; then
  read -r rwall rpeak < <(measure Rscript -e "library(data.table); d <- fread('$file'); r <- cor(d, use = 'complete.obs')")
  echo "fread + cor: $rwall s, $rpeak MiB (orv / fread $(awk -v a="$wall" -v b="$rwall" 'BEGIN { printf "%.2f", a / b }'))"
else
  echo "fread + cor: skipped (no Rscript with data.table)"
fi

echo
echo "## the passes on the threads: median wall s by threads (10,000,000 cases)"
file=${FILES[10000000]}
for command in "PEARSON V1 TO V10" "PEARSON V1 TO V10 / PAIRWISE" "DESCRIBE"; do
  for threads in 1 2 15; do
    read -r wall peak < <(ORV_THREADS=$threads measure "$ORV" --no-echo -e "USE $file" -e "$command")
    echo "USE + $command, $threads threads: $wall s, $peak MiB"
  done
done

echo
echo "## cost per case: USE + PEARSON against cases (default threads)"
points=""
for cases in 1000000 2000000 5000000 10000000; do
  read -r wall peak < <(measure "$ORV" --no-echo -e "USE ${FILES[$cases]}" -e "PEARSON V1 TO V10")
  echo "$cases cases: $wall s, $peak MiB"
  points+="$cases $wall"$'\n'
done
# Least squares: wall = a + b * cases; b is the cost of a million cases.
printf '%s' "$points" | awk '{ n++; x = $1 / 1e6; sx += x; sy += $2; sxx += x * x; sxy += x * $2 }
  END { b = (n * sxy - sx * sy) / (n * sxx - sx * sx); a = (sy - b * sx) / n
        printf "slope %.3f s per million cases, intercept %.3f s\n", b, a }'

if [[ $HUGE -eq 1 ]]; then
  echo
  echo "## a file of about $HUGE_GB GB"
  need_kb=$((HUGE_GB * 2 * 1024 * 1024 + 1024 * 1024))
  room_kb=$(df -Pk "$FOLDER" | awk 'NR == 2 { print $4 }')
  if ((room_kb < need_kb)); then
    echo "skipped: $((room_kb / 1024 / 1024)) GB free in $FOLDER, $((need_kb / 1024 / 1024)) GB needed (the file and its case store)"
  else
    huge="$FOLDER/huge.csv"
    block="$FOLDER/block.csv"
    make_csv 10000000 7 1 > "$block.first"
    head -1 "$block.first" > "$huge"
    tail -n +2 "$block.first" > "$block"
    rm -f "$block.first"
    block_bytes=$(stat -c %s "$block")
    for ((k = 0; k < HUGE_GB * 1000000000 / block_bytes; ++k)); do cat "$block" >> "$huge"; done
    rm -f "$block"
    echo "$(($(stat -c %s "$huge") / 1000000000)) GB, memory $(free -g | awk '/^Mem/ { print $2 }') GB"
    RUNS=1
    for command in "PEARSON V2 TO V10" "PEARSON V2 TO V10 / PAIRWISE" "S2 B1 TO B3" "TETRACHORIC B1 TO B3"; do
      read -r wall peak < <(measure "$ORV" --no-echo -e "USE $huge" -e "$command")
      echo "USE + $command: $wall s, $peak MiB"
      # What a command that could not run said, so a refusal is never read as a timing.
      grep -m 2 -E '^(Error|Warning)' "$FOLDER/output.txt" | sed 's/^/    /' || true
    done
  fi
fi
