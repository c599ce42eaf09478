#!/usr/bin/env bash
# Redundancy swap-time benchmark: a pair of runtimes on loopback (COM5 over a
# socat pty pair), at 10 and 100 ms cycles with 1,000 and 50,000 variables.
# Prints, per case, the age of the backup's data during normal running (how
# many ms its retain copy of the cycle counter lags the main's) and the swap
# time from the main's kill -9 to the backup's first cycle, beside the
# reference: the same runtime killed and restarted hot from its own
# hot-restart image.
# Usage: bench/redswap_bench.sh [BUILD_DIR]   (default build/rel)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/rel}
for p in z9runtime z9img z9wb; do
  [ -x "$build/bin/$p" ] || { echo "redswap_bench: $build/bin/$p missing; build first" >&2; exit 1; }
done
Z9_BIN_DIR=$build/bin /usr/bin/python3 "$here/redswap_bench.py"
