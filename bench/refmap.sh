#!/usr/bin/env bash
# refmap throughput: an 8-bit study of 256 x 256 voxels, 63 planes and 24
# frames, DVR image (Opt1 1, F-18 preset) over the window of frames 10 to 24
# and every plane. Prints the time to read once every input file the run
# uses (warm cache), refmap's time, the time of the same map in vectorised
# numpy (bench/refmap_numpy.py), and the two ratios: medians of interleaved
# rounds.
# Usage: bench/refmap.sh [--runs N] [--keep DIR] [--compare DIR] [--ki] [build-dir]
#   --keep DIR      keep refmap's map and console log in DIR
#   --compare DIR   compare them with those kept in DIR (exit 1 if they differ)
#   --ki            a Ki map (Opt1 2) in place of the DVR image
set -euo pipefail
opt1=1
args=()
for a in "$@"; do [ "$a" = --ki ] && opt1=2 || args+=("$a"); done
set -- "${args[@]+"${args[@]}"}"
source "$(dirname "$0")/lib.sh"
[ -x "$bench_bin/refmap" ] || { echo "refmap not built: $bench_bin/refmap" >&2; exit 1; }

"$py" - <<'PY'
import struct
import numpy as np
wid = hgt = 256; planes = 63; frames = 24
dur = np.array([0.5] * 4 + [1.0] * 4 + [2.5] * 4 + [5.0] * 12)   # min
mid = np.cumsum(dur) - dur / 2
rng = np.random.default_rng(11)
# A head: an ellipsoid of tissue in a field of zeros, with a striatum-like
# region of specific binding; decayed F-18 activity.
z, y, x = np.mgrid[0:planes, 0:hgt, 0:wid]
head = ((x - 128) / 100.0) ** 2 + ((y - 128) / 118.0) ** 2 + ((z - 31) / 40.0) ** 2 < 1
bind = 1.0 + 1.5 * np.exp(-(((x - 128) / 30.0) ** 2 + ((y - 110) / 20.0) ** 2 + ((z - 31) / 10.0) ** 2))
decay = np.exp(-np.log(2) * mid / 109.7)
cref = 40 * (1 - np.exp(-mid / 4)) * np.exp(-mid / 60) * decay
scale = np.float32(0.5)
for f in range(frames):
    ct = cref[f] * (bind * (1 - np.exp(-mid[f] / (6 * bind))) + 0.3)
    v = np.where(head, ct / scale * rng.normal(1.0, 0.08, size=head.shape), 0)
    np.clip(np.rint(v), 0, 255).astype(np.uint8).tofile(f"r{f + 1}.img")
    h = bytearray(348)
    struct.pack_into("<i", h, 0, 348)
    h[4:7] = b"dsr"
    h[38:40] = b"r0"
    struct.pack_into("<8h", h, 40, 4, wid, hgt, planes, 1, int(dur[f] * 60), 0, 0)
    h[56:58] = b"mm"
    struct.pack_into("<hh", h, 70, 2, 8)
    struct.pack_into("<8f", h, 76, 0, 2, 2, 3, 0, 0, 0, 0)
    struct.pack_into("<f", h, 112, scale)
    open(f"r{f + 1}.hdr", "wb").write(bytes(h))
with open("r.txt", "w") as out:
    for f in range(frames):
        out.write(f"{f + 1} occ {dur[f]:.2f},{mid[f]:.3f},0,0,0,0,{cref[f] / decay[f] * 1.0:.4f}\n")
PY

inputs=(r.txt)
for f in $(seq 1 24); do inputs+=("r$f.hdr" "r$f.img"); done
out=rF_dvr
[ $opt1 = 2 ] && out=rF_ki
echo "study:   256 x 256 x 63, 24 8-bit frames; refmap r 1 63 10 24 24 $opt1 1"
outputs=($out.img $out.hdr)
bench_rounds refmap SAVED -- refmap r 1 63 10 24 24 $opt1 1 \
  -- "$py" "$bench_root/bench/refmap_numpy.py" r 1 63 10 24 24 $opt1 1 np/$out
bench_outputs
