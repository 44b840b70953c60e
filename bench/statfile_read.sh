#!/usr/bin/env bash
# USE of a 1,000,000 x 20 SPSS file beside R's haven::read_sav on the same file, whole
# processes side by side (farm-bench, A and B in turn), and read_sav alone timed inside R.
# The file (about 184 MB: normal numbers with 6 decimals, 5 % of V1 missing) is written by
# haven and removed at the end. Never run by CTest or CI.
#
#   bench/statfile_read.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
ORV="$PWD/build/orv"
FOLDER=${1:-${TMPDIR:-/tmp}/orv-statfile-read}
[[ -x "$ORV" ]] || { echo "build orv first: cmake --build build" >&2; exit 1; }
command -v farm-bench > /dev/null || { echo "needs farm-bench" >&2; exit 1; }
mkdir -p "$FOLDER"
trap 'rm -rf "$FOLDER"' EXIT
FILE="$FOLDER/big.sav"
Rscript -e "library(haven); set.seed(1); n <- 1e6
  d <- as.data.frame(matrix(round(rnorm(n * 20), 6), n, 20)); names(d) <- paste0('V', 1:20)
  d\$V1[sample(n, n / 20)] <- NA; write_sav(d, '$FILE')"
farm-bench -n 7 --timeout 300 --vs "Rscript -e 'invisible(haven::read_sav(\"$FILE\"))'" -- \
  "$ORV" -e "USE $FILE"
Rscript -e "library(haven); t <- replicate(5, system.time(read_sav('$FILE'))[['elapsed']])
  cat('haven::read_sav alone, median of 5 in one R process:', median(t), 's\n')"
