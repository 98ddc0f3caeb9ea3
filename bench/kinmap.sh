#!/usr/bin/env bash
# kinmap throughput: a float32 study of 256 x 256 voxels, 63 planes and 24
# frames, Patlak metabolism (7a) over the last 10 frames; with --large, 128
# planes and 40 frames, Patlak over the last 14. Prints the time to read once
# every input file the run uses (warm cache), kinmap's time, the time of the
# same map in vectorised numpy (bench/kinmap_numpy.py), and the two ratios:
# medians of interleaved rounds.
# Usage: bench/kinmap.sh [--runs N] [--large] [--keep DIR] [--compare DIR] [build-dir]
#   --keep DIR      keep kinmap's map and console log in DIR
#   --compare DIR   compare them with those kept in DIR (exit 1 if they differ)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_program kinmap

use_size "$size"
mkstudy kinmap b

inputs=(b.blf)
for f in $(seq "$kin_first" "$frames"); do inputs+=("b$f.hdr" "b$f.img"); done
echo "study:   $wid x $hgt x $planes, $frames float32 frames; kinmap b 7a $kin_first $frames"
outputs=(fb.img fb.hdr)
bench_rounds kinmap SAVED -- kinmap b 7a "$kin_first" "$frames" \
  -- "$py" "$bench_root/bench/kinmap_numpy.py" b 7a "$kin_first" "$frames" np/fb
bench_outputs
