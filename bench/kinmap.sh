#!/usr/bin/env bash
# kinmap throughput: a float32 study of 256 x 256 voxels, 63 planes and 24
# frames, Patlak metabolism (7a) over the last 10 frames. Prints the time to
# read once every input file the run uses (warm cache), kinmap's time, the
# time of the same map in vectorised numpy (bench/kinmap_numpy.py), and the
# two ratios: medians of interleaved rounds.
# Usage: bench/kinmap.sh [--runs N] [--keep DIR] [--compare DIR] [build-dir]
#   --keep DIR      keep kinmap's map and console log in DIR
#   --compare DIR   compare them with those kept in DIR (exit 1 if they differ)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ -x "$bench_bin/kinmap" ] || { echo "kinmap not built: $bench_bin/kinmap" >&2; exit 1; }

"$py" - <<'PY'
import struct
import numpy as np
wid = hgt = 256; planes = 63; frames = 24; dur = 300
rng = np.random.default_rng(7)
base = rng.uniform(0.5, 4.0, size=(planes, hgt, wid)).astype(np.float32)
for f in range(1, frames + 1):
    t = (f - 0.5) * dur / 60.0
    (base * np.float32(1.0 + 0.05 * t)).astype("<f4").tofile(f"b{f}.img")
    h = bytearray(348)
    struct.pack_into("<i", h, 0, 348)
    h[4:7] = b"dsr"
    h[38:40] = b"r0"
    struct.pack_into("<8h", h, 40, 4, wid, hgt, planes, 1, dur, 0, 0)
    h[56:58] = b"mm"
    struct.pack_into("<hh", h, 70, 16, 32)
    struct.pack_into("<8f", h, 76, 0, 2, 2, 3, 0, 0, 0, 0)
    struct.pack_into("<f", h, 112, 1.0)
    open(f"b{f}.hdr", "wb").write(bytes(h))
with open("b.blf", "w") as out:
    out.write("FDG 95.0,70.0 bench\n")
    for i in range(0, 1300):
        t = i * 0.1
        out.write(f"{t:.1f},{300 * np.exp(-t / 3) + 20 * np.exp(-t / 90) - 320 * np.exp(-3 * t):.5f}\n")
PY

inputs=(b.blf)
for f in $(seq 15 24); do inputs+=("b$f.hdr" "b$f.img"); done
echo "study:   256 x 256 x 63, 24 float32 frames; kinmap b 7a 15 24"
outputs=(fb.img fb.hdr)
bench_rounds kinmap SAVED -- kinmap b 7a 15 24 -- "$py" "$bench_root/bench/kinmap_numpy.py" b 7a 15 24 np/fb
bench_outputs
