"""refmap's DVR and Ki maps as a plain vectorised numpy program: the
yardstick of bench/refmap.sh. Reads the same frame pairs and reference file
and writes the same 8-bit map, every voxel of a plane at once, each in
float64 with refmap's order of operations.

Usage: refmap_numpy.py <infile> <slice1> <slice2> <frame1> <frame2> <tot_frames> <Opt1> <Opt2> <out-base>
"""

import math
import re
import struct
import sys

import numpy as np


def main():
    infile = sys.argv[1]
    slice1, slice2, frame1, frame2, tot, opt1, opt2 = (int(v) for v in sys.argv[2:9])
    out = sys.argv[9]
    ki = opt1 == 2
    half_life, k2 = (20.3, 0.163) if opt2 == 2 else (109.7, 0.037)

    with open(infile + ".txt") as f:
        recs = [[float(v) for v in re.split(r"[,\s]+", line.split(None, 2)[2].strip())] for line in f][:tot]
    dt = np.array([r[0] for r in recs])
    decay = np.exp(math.log(2.0) * np.array([r[1] for r in recs]) / half_life)
    cref = np.array([r[6] for r in recs]) * decay
    iref = np.add.accumulate(cref * dt)
    y_ref = cref / k2 + iref
    if ki:
        y_ref = y_ref - cref / k2

    heads, scales = [], []
    for f in range(1, tot + 1):
        raw = open(f"{infile}{f}.hdr", "rb").read(348)
        heads.append(raw)
        scales.append(struct.unpack_from("<f", raw, 112)[0])
    scales = np.array(scales, dtype=np.float64)
    dim = struct.unpack_from("<8h", heads[0], 40)
    npix = dim[1] * dim[2]
    nslices = slice2 - slice1 + 1
    data = np.stack([np.fromfile(f"{infile}{f}.img", np.uint8, slice2 * npix)[(slice1 - 1) * npix:]
                     for f in range(1, tot + 1)]).reshape(tot, nslices, npix)

    first, nfit = frame1 - 1, frame2 - frame1 + 1
    last = first + nfit
    coded = np.empty((nslices, npix), np.int16)
    with np.errstate(divide="ignore", invalid="ignore"):
        for z in range(nslices):
            a = data[:last, z, :].astype(np.float64)
            u = a * scales[:last, None]
            tissue = u * decay[:last, None]
            integral = np.add.accumulate(tissue * dt[:last, None], axis=0)
            xs, ys = [], []
            fitted = np.ones(npix, bool)
            for m in range(first, last):
                if ki:
                    xs.append(np.full(npix, y_ref[m] / cref[m]))
                    ys.append(tissue[m] / cref[m] / decay[m])
                else:
                    fitted &= u[m] != 0.0
                    xs.append(y_ref[m] / u[m])
                    ys.append(integral[m] / u[m])
            sx = np.zeros(npix)
            sxx = np.zeros(npix)
            for x in xs:
                sx = sx + x
                sxx = sxx + x * x
            dn = nfit * sxx - sx * sx
            slope = np.zeros(npix)
            for x, y in zip(xs, ys):
                slope = slope + ((nfit * x - sx) / dn) * y
            v = np.where(fitted, 1000.0 * slope, 0.0)
            ok = (v > -2147483649.0) & (v < 2147483648.0)
            whole = np.trunc(np.where(ok, v, 0.0)).astype(np.int64)
            coded[z] = (whole & 0xFFFF).astype(np.uint16).view(np.int16)

    gdmax, gdmin = max(int(coded.max()), 0), min(int(coded.min()), 0)
    s = 255.0 / (gdmax - gdmin) if gdmax != 0 else 0.0
    b = np.trunc((coded - float(gdmin)) * s + 0.5)
    np.clip(b, 0, 255).astype(np.uint8).tofile(out + ".img")
    h = bytearray(heads[-1])
    struct.pack_into("<4h", h, 42, dim[1], dim[2], nslices, 1)
    struct.pack_into("<hh", h, 70, 2, 8)
    struct.pack_into("<f", h, 112, (gdmax - gdmin) * 0.00392156862745098 / 1000.0)
    struct.pack_into("<ii", h, 140, math.trunc(gdmax * s + 0.5), math.trunc(gdmin * s + 0.5))
    open(out + ".hdr", "wb").write(bytes(h))


main()
