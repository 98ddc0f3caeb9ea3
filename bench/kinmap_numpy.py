"""kinmap's Patlak map (options 7a and 7b) as a plain vectorised numpy
program: the yardstick of bench/kinmap.sh. Reads the same frame pairs and
blood file and writes the same 16- or 8-bit map, one whole frame volume at
a time, every voxel in float64 as kinmap computes it.

Usage: kinmap_numpy.py <study> <7a|7b> <start> <stop> <out-base> [LumpC, default 0.42]
Handles what the benchmark uses: blood files of time,value samples, frames
of unsigned 8-bit, signed 16-bit or float32 voxels.
"""

import math
import struct
import sys

import numpy as np

LAMBDA = 0.693 / 109.7
DENSITY = 1.0251
CUT = 32760.0


def header(path):
    raw = open(path, "rb").read(348)
    dim = struct.unpack_from("<8h", raw, 40)
    datatype, bitpix = struct.unpack_from("<hh", raw, 70)
    (funused1,) = struct.unpack_from("<f", raw, 112)
    return raw, dim, datatype, bitpix, funused1


def blood(path):
    with open(path) as f:
        words = f.readline().split()
        cpglu, t1 = (float(v) for v in words[1].split(",")[:2])
        rows = [line.split(",")[:2] for line in f if line.strip()]
    curve = np.array(rows, dtype=np.float64)
    return cpglu, t1, curve[:, 0], curve[:, 1] * DENSITY


def mid_plasma(t, c, tp):
    """Plasma value and trapezoid integral at each frame midpoint."""
    seg = np.concatenate(([0.0], np.cumsum((c[1:] + c[:-1]) * (t[1:] - t[:-1]) * 0.5)))
    tmid = (tp[:-1] + tp[1:]) * 0.5
    j = np.searchsorted(t, tmid, side="left")
    cp = c[j - 1] + (c[j] - c[j - 1]) * (tmid - t[j - 1]) / (t[j] - t[j - 1])
    return cp, seg[j - 1] + (cp + c[j - 1]) * (tmid - t[j - 1]) * 0.5


def to_short(v):
    return np.clip(np.nan_to_num(np.trunc(v), nan=0.0), -32768, 32767).astype(np.int16)


def read_volume(img, dim, datatype, scale):
    """The frame as kinmap's reader hands it over, plane by plane: 16-bit
    values and each plane's scale."""
    planes, n = dim[3], dim[1] * dim[2]
    if datatype == 2:
        return np.fromfile(img, np.uint8, planes * n).reshape(planes, n).astype(np.int16), np.full(planes, scale)
    if datatype == 4:
        return np.fromfile(img, "<i2", planes * n).reshape(planes, n), np.full(planes, scale)
    if datatype != 16:
        sys.exit(f"datatype {datatype} is not handled here")
    v = np.fromfile(img, "<f4", planes * n).reshape(planes, n).astype(np.float64) * scale
    hi, lo = v.max(axis=1), v.min(axis=1)
    whole_lo = np.trunc(np.abs(lo))
    peak = np.where(whole_lo > np.trunc(np.abs(hi)), whole_lo, hi)
    with np.errstate(divide="ignore"):
        f = 32766.0 / peak
    return to_short(v * f[:, None] + 0.5), 1.0 / f


def main():
    study, opt, start, stop, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    uptake = opt == "7b"
    lumpc = 1.0 if uptake else (float(sys.argv[6]) if len(sys.argv) > 6 else 0.42)
    mult, taf = (10000.0, 1.0) if uptake else (100.0, 0.887)
    frames = list(range(start, stop + 1))
    nf = len(frames)
    cpglu, t1, t, c = blood(study + ".blf")
    if uptake:
        cpglu = 1.0
    heads = [header(f"{study}{k}.hdr") for k in frames]
    tp = np.cumsum([0.0 if uptake else t1] + [h[1][5] * 0.016666666666666666 for h in heads])
    cp, icp = mid_plasma(t, c, tp)
    x = icp / cp
    A = float(np.add.accumulate(x)[-1])
    B = nf * float(np.add.accumulate(x * x)[-1]) - A * A
    bak = [0.0] * nf
    if uptake:
        try:
            with open(study + ".bak") as f:
                f.readline()
                bak = [float(np.float32(v)) for v in f.read().split()][:nf]
        except OSError:
            pass

    acc = None
    for k, (raw, dim, datatype, bitpix, funused1) in enumerate(heads):
        stored, scale = read_volume(f"{study}{frames[k]}.img", dim, datatype, float(funused1))
        base = (mult * taf * cpglu * scale) / (cp[k] * lumpc * 1.03 * 1.0)
        dt = float(dim[5] // 60)
        df = math.exp(LAMBDA * tp[k])
        if dt != 0.0:
            df = df * (LAMBDA * dt) / (1.0 - math.exp(-LAMBDA * dt))
        if acc is None:
            acc = np.zeros(stored.shape)
        if nf > 2:
            P = base * ((nf * x[k] - A) / B) * df
            bk = to_short(np.float64(bak[k]) / scale + 0.5)[:, None] if uptake else 0
            acc = np.maximum(stored.astype(np.int32) - bk, 0) * P[:, None] + acc
        else:
            pf = x[1] - x[0]
            pf = 1.0 / pf if pf != 0 else 0.0
            P = base * pf * df
            acc = np.maximum(stored, 0) * P[:, None] - acc

    v = np.minimum(acc, CUT)
    result = to_short(np.where(v >= 0, v + 0.5, v - 0.5))
    gdmax, gdmin = int(result.max()), int(result.min())
    eight = bitpix // 8 <= 1
    bscale = 0.0 if gdmax == 0 else (255.0 / gdmax if eight else 1.0)
    fac = 1.0 / mult * (1000.0 if uptake else 1.0)
    if eight:
        fac *= gdmax * 0.00392156862745098
        np.clip(to_short(result * bscale + 0.5), 0, 255).astype(np.uint8).tofile(out + ".img")
        glmax, glmin = int(gdmax * bscale + 0.5), int(gdmin * bscale + 0.5)
    else:
        result.astype("<i2").tofile(out + ".img")
        glmax, glmin = gdmax, gdmin
    h = bytearray(heads[-1][0])
    struct.pack_into("<5h", h, 42, dim[1], dim[2], dim[3], 1, dim[5])
    struct.pack_into("<hh", h, 70, 2 if eight else 4, 8 if eight else 16)
    struct.pack_into("<f", h, 112, fac)
    struct.pack_into("<ii", h, 140, glmax, glmin)
    open(out + ".hdr", "wb").write(bytes(h))


main()
