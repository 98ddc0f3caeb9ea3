"""The float32 study of the kinmap benchmarks: frame pairs <base>1.hdr/.img
to <base>F.hdr/.img of five minutes each, and the blood file <base>.blf.
Every voxel rises slowly from a random base level, so that Patlak has a
slope to find everywhere.

Usage: mkstudy_kinmap.py <base> <width> <height> <planes> <frames>
The blood curve runs from 0 to T1 (70 min) plus half the study's frames,
room for a Patlak window over any of the last half of the frames.
"""

import struct
import sys

import numpy as np

base_name = sys.argv[1]
wid, hgt, planes, frames = (int(v) for v in sys.argv[2:6])
dur = 300    # s
t1 = 70.0    # min
rng = np.random.default_rng(7)
base = rng.uniform(0.5, 4.0, size=(planes, hgt, wid)).astype(np.float32)
for f in range(1, frames + 1):
    t = (f - 0.5) * dur / 60.0
    (base * np.float32(1.0 + 0.05 * t)).astype("<f4").tofile(f"{base_name}{f}.img")
    h = bytearray(348)
    struct.pack_into("<i", h, 0, 348)
    h[4:7] = b"dsr"
    h[38:40] = b"r0"
    struct.pack_into("<8h", h, 40, 4, wid, hgt, planes, 1, dur, 0, 0)
    h[56:58] = b"mm"
    struct.pack_into("<hh", h, 70, 16, 32)
    struct.pack_into("<8f", h, 76, 0, 2, 2, 3, 0, 0, 0, 0)
    struct.pack_into("<f", h, 112, 1.0)
    open(f"{base_name}{f}.hdr", "wb").write(bytes(h))
samples = round((t1 + frames / 2 * dur / 60.0) * 10)   # every 0.1 min
with open(f"{base_name}.blf", "w") as out:
    out.write(f"FDG 95.0,{t1:.1f} bench\n")
    for i in range(0, samples):
        t = i * 0.1
        out.write(f"{t:.1f},{300 * np.exp(-t / 3) + 20 * np.exp(-t / 90) - 320 * np.exp(-3 * t):.5f}\n")
