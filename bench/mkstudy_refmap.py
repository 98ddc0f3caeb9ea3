"""The 8-bit study of the refmap benchmarks: frame pairs <base>1.hdr/.img to
<base>F.hdr/.img and the reference region file <base>.txt. A head: an
ellipsoid of tissue in a field of zeros, with a striatum-like region of
specific binding; decayed F-18 activity. Frames of 0.5, 1 and 2.5 min (four
each), then 5 min frames to the end. The head's shape scales with the
volume, so every size has the same proportion of tissue.

Usage: mkstudy_refmap.py <base> <width> <height> <planes> <frames>
"""

import struct
import sys

import numpy as np

base_name = sys.argv[1]
wid, hgt, planes, frames = (int(v) for v in sys.argv[2:6])
dur = np.array([0.5] * 4 + [1.0] * 4 + [2.5] * 4 + [5.0] * (frames - 12))[:frames]   # min
mid = np.cumsum(dur) - dur / 2
rng = np.random.default_rng(11)
# Sizes in voxels of a 256 x 256 x 63 volume, scaled to this one.
sx, sy, sz = wid / 256, hgt / 256, planes / 63
cx, cy, cz = wid / 2, hgt / 2, (planes - 1) / 2
z, y, x = np.mgrid[0:planes, 0:hgt, 0:wid]
head = ((x - cx) / (100.0 * sx)) ** 2 + ((y - cy) / (118.0 * sy)) ** 2 + ((z - cz) / (40.0 * sz)) ** 2 < 1
bind = 1.0 + 1.5 * np.exp(-(((x - cx) / (30.0 * sx)) ** 2 + ((y - (cy - 18.0 * sy)) / (20.0 * sy)) ** 2
                            + ((z - cz) / (10.0 * sz)) ** 2))
decay = np.exp(-np.log(2) * mid / 109.7)
cref = 40 * (1 - np.exp(-mid / 4)) * np.exp(-mid / 60) * decay
scale = np.float32(0.5)
for f in range(frames):
    ct = cref[f] * (bind * (1 - np.exp(-mid[f] / (6 * bind))) + 0.3)
    v = np.where(head, ct / scale * rng.normal(1.0, 0.08, size=head.shape), 0)
    np.clip(np.rint(v), 0, 255).astype(np.uint8).tofile(f"{base_name}{f + 1}.img")
    h = bytearray(348)
    struct.pack_into("<i", h, 0, 348)
    h[4:7] = b"dsr"
    h[38:40] = b"r0"
    struct.pack_into("<8h", h, 40, 4, wid, hgt, planes, 1, int(dur[f] * 60), 0, 0)
    h[56:58] = b"mm"
    struct.pack_into("<hh", h, 70, 2, 8)
    struct.pack_into("<8f", h, 76, 0, 2, 2, 3, 0, 0, 0, 0)
    struct.pack_into("<f", h, 112, scale)
    open(f"{base_name}{f + 1}.hdr", "wb").write(bytes(h))
with open(f"{base_name}.txt", "w") as out:
    for f in range(frames):
        out.write(f"{f + 1} occ {dur[f]:.2f},{mid[f]:.3f},0,0,0,0,{cref[f] / decay[f] * 1.0:.4f}\n")
