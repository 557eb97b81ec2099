#!/usr/bin/env bash
# dtio import against numpy.loadtxt and pandas.read_csv on the same CSV:
# ROWS rows (default 1,000,000) of 26 float32 columns written by
# numpy.savetxt('%.9g').  Needs farm-bench, python3 with numpy (pandas if
# installed).  Prints farm-bench's medians and the ratios dtio/baseline.
#   bash bench/csv_bench.sh [DTIO] [ROWS]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dtio=${1:-$root/build/rel/bin/dtio}
rows=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3

"$py" -c "
import numpy as np
a = np.random.default_rng(1).standard_normal(($rows, 26)).astype(np.float32)
np.savetxt('$work/in.csv', a, fmt='%.9g', delimiter=',')"
echo "csv: $rows rows x 26 columns, $(stat -c %s "$work/in.csv") bytes"

import="rm -f $work/out.dio $work/out.dio.json; exec $dtio import $work/in.csv $work/out.dio --inputs 1-25 --outputs 26"
bench() {  # NAME PYTHON-STATEMENT
  echo "--- dtio import / $1"
  farm-bench -n 3 --warmup 1 --timeout 900 --vs "$py -c \"import numpy, sys; $2\"" -- sh -c "$import" 2>&1 |
    grep -E "^(A|B) wall|^A/B wall|^A peak|^B peak"
}
bench "pandas.read_csv" "import pandas; pandas.read_csv('$work/in.csv', header=None, dtype='float32')"
bench "numpy.loadtxt" "numpy.loadtxt('$work/in.csv', delimiter=',', dtype=numpy.float32)"
