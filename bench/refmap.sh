#!/usr/bin/env bash
# refmap throughput: an 8-bit study of 256 x 256 voxels, 63 planes and 24
# frames, DVR image (Opt1 1, F-18 preset) over the window of frames 10 to 24
# and every plane; with --large, 128 planes and 40 frames, window 26 to 40.
# Prints the time to read once every input file the run uses (warm cache),
# refmap's time, the time of the same map in vectorised numpy
# (bench/refmap_numpy.py), and the two ratios: medians of interleaved rounds.
# Usage: bench/refmap.sh [--runs N] [--large] [--keep DIR] [--compare DIR] [--ki] [build-dir]
#   --keep DIR      keep refmap's map and console log in DIR
#   --compare DIR   compare them with those kept in DIR (exit 1 if they differ)
#   --ki            a Ki map (Opt1 2) in place of the DVR image
set -euo pipefail
opt1=1
args=()
for a in "$@"; do [ "$a" = --ki ] && opt1=2 || args+=("$a"); done
set -- "${args[@]+"${args[@]}"}"
source "$(dirname "$0")/lib.sh"
need_program refmap

use_size "$size"
mkstudy refmap r

inputs=(r.txt)
for f in $(seq 1 "$frames"); do inputs+=("r$f.hdr" "r$f.img"); done
out=rF_dvr
[ $opt1 = 2 ] && out=rF_ki
cmd=(r 1 "$planes" "$ref_first" "$frames" "$frames" $opt1 1)
echo "study:   $wid x $hgt x $planes, $frames 8-bit frames; refmap ${cmd[*]}"
outputs=($out.img $out.hdr)
bench_rounds refmap SAVED -- refmap "${cmd[@]}" \
  -- "$py" "$bench_root/bench/refmap_numpy.py" "${cmd[@]}" np/$out
bench_outputs
