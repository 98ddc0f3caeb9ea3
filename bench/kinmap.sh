#!/usr/bin/env bash
# kinmap throughput: a float32 study of 256 x 256 voxels, 63 planes and 24
# frames, Patlak metabolism (7a) over the last 10 frames. Prints kinmap's wall
# time beside the time to read once every input file the run uses (warm
# cache), and their ratio.
# Usage: bench/kinmap.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build}" && pwd)/bin/kinmap
[ -x "$bin" ] || { echo "kinmap not built: $bin" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

py=${PYTHON:-python3}
"$py" -c 'import numpy' 2>/dev/null || py=/usr/bin/python3   # the system's, with numpy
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
cat "${inputs[@]}" > /dev/null   # warm the cache

now() { date +%s.%N; }
t0=$(now); cat "${inputs[@]}" > /dev/null; t1=$(now)
"$bin" b 7a 15 24 > run.log; t2=$(now)
tail -1 run.log | grep -q "SAVED" || { echo "kinmap failed, see its log:" >&2; tail -5 run.log >&2; exit 1; }
awk -v t0="$t0" -v t1="$t1" -v t2="$t2" 'BEGIN {
    r = t1 - t0; k = t2 - t1
    printf "read inputs once: %.3f s\nkinmap 7a 15..24: %.3f s\nratio:            %.2f\n", r, k, k / r }'
