#!/usr/bin/python3
"""phantom_check.py DIR [--check]: the validation table of the phantom chain.

Reads the functional images that tools/petchain.sh leaves in DIR, averages
each over the phantom's regions (phantom_mask, pure voxels only) and sets the
mean beside the region's true value (fdg_truth.txt, ref_truth.txt).

For every method and form it also computes the value that a correct run of
that form must give on this phantom ("method's expected value"): the form's
own arithmetic, written out here from the published formulas, applied to the
regions' noise-free frame values (fdg_tac.txt, refF.txt) and to the same blood
files the programs read. "method vs true" is how far that value lies from the
truth (the method's own bias); "map vs true" is how far the map lies from it.

The maps of the imported BIDS-PET studies (chain "BIDS": petimport, kinmap
7a, refmap DVR) get rows of their own, and a second table sets their region
means beside those of the same method's maps of the IEE chain: the two chains
must agree within one stored step of the maps.

With --check the exit status is 1 when a map's mean lies further from the
expected value than the method's tolerance (TOLERANCE below), or when the two
chains disagree.
"""

import math
import os
import struct
import sys

import numpy as np

LAMBDA = 0.693 / 109.7        # kinmap's decay constant (1/min)
PLASMA_DENSITY = 1.0251       # kinmap: blood-file values x this
TISSUE_DENSITY = 1.03         # g/ml
FDG_ACTIVITY = 0.887          # kinmap's tissue activity factor (rCMRG, 7a)
DEFAULT_RATES = (0.1112, 0.1649, 0.1122, 0.0068)
REF_K2 = 0.037                # refmap's F-18 preset
REF_HALF_LIFE = 109.7

# Largest accepted |map mean / expected - 1| per method. kinmap's maps hold
# rounded integers (rCMRG x 1000, Patlak x 100 or x 10000) computed from
# 16-bit frames and follow the expected value to 0.1 % or better; refmap's
# DVR maps are bytes computed from 8-bit frames, a step of about 1/255 of the
# range in each, and follow it to about 0.5 %. A factor lost or applied twice
# (tissue density 1.03, plasma density 1.0251, tissue activity 0.887, decay)
# moves a mean by more, and so do two neighbouring late frames exchanged
# (about 1 % in Patlak, 2 % in rCMRG when the last frame is involved).
TOLERANCE = {"rCMRG": 0.005, "Patlak 7a": 0.005, "Patlak 7b": 0.005, "DVR": 0.015}
# Where a tolerance is smaller than one stored step of the map (funused1),
# the step is the tolerance: identical voxels all round the same way. With
# count noise, three standard errors of the region's mean are allowed too
# (0 without noise, where all voxels of a region are alike).

REGIONS = ["grey", "white", "striatum", "occipital", "background"]


# ----------------------------------------------------------------- files

def read_analyze(base):
    """Physical voxel values of an ANALYZE pair (stored x funused1; for byte
    maps of refmap, whose bytes count from the run's minimum, plus that
    minimum as the header's glmin gives it) and one stored step."""
    with open(base + ".hdr", "rb") as f:
        hdr = f.read(348)
    dim = struct.unpack_from("<8h", hdr, 40)
    datatype, = struct.unpack_from("<h", hdr, 70)
    scale, = struct.unpack_from("<f", hdr, 112)
    glmin, = struct.unpack_from("<i", hdr, 144)
    dtype = {2: "u1", 4: "<i2", 16: "<f4"}[datatype]
    data = np.fromfile(base + ".img", dtype=dtype).astype(np.float64)
    data = data.reshape(dim[3], dim[2], dim[1])
    offset = glmin if datatype == 2 and scale > 0 else 0
    # A float map holds its values themselves: no step of its own.
    step = 0.0 if datatype == 16 else scale
    return (data + offset) * (scale if scale > 0 else 1.0), step


def is_float_map(base):
    with open(base + ".hdr", "rb") as f:
        return struct.unpack_from("<h", f.read(348), 70)[0] == 16


def read_mask(directory):
    with open(os.path.join(directory, "phantom_mask.hdr"), "rb") as f:
        dim = struct.unpack_from("<8h", f.read(348), 40)
    m = np.fromfile(os.path.join(directory, "phantom_mask.img"), dtype="u1")
    return m.reshape(dim[3], dim[2], dim[1])


def read_truth(path):
    params, regions = {}, {}
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w or w[0].startswith("#"):
                continue
            if w[0] == "region":
                regions[w[1]] = [float(v) for v in w[2:]]
            else:
                params[w[0]] = [float(v) for v in w[1:]]
    return params, regions


def read_tac(path):
    """Reference-file layout: duration, mid time, grey, white, striatum,
    background, occipital per frame."""
    rows = []
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) >= 3:
                rows.append([float(v) for v in w[2].split(",")])
    a = np.array(rows)
    cols = {"grey": 2, "white": 3, "striatum": 4, "background": 5, "occipital": 6}
    return a[:, 0], a[:, 1], {r: a[:, c] for r, c in cols.items()}


def read_blood(path):
    """First line's numbers and the data lines' columns, as written."""
    with open(path) as f:
        first = f.readline().split()
        head = [float(v) for v in first[1].split(",")]
        rows = [[float(v) for v in line.replace(",", " ").split()] for line in f if line.strip()]
    return head, rows


# ----------------------------------------------------------------- forms

def rcmrg(ci, curve, t1, t2, cpglu, lumpc=0.42, rates=DEFAULT_RATES, floor=True):
    """kinmap option 3 on the frame value ci (image KBq/ml); floor: the ramp
    integral with alpha at least 0.01 (documented form), else alpha itself."""
    def conv(alpha, e):
        def X(a, b):
            return b - a if alpha == 0 else (math.exp(alpha * b) - math.exp(alpha * a)) / alpha

        def R(a, b):
            if alpha == 0:
                return (b * b - a * a) * 0.5
            ap = max(alpha, 0.01) if floor else alpha
            return (math.exp(ap * b) * (ap * b - 1) - math.exp(ap * a) * (ap * a - 1)) / (ap * ap)
        xp = yp = s = 0.0
        for t, c in curve:
            dx = t - xp
            if dx != 0:
                m, b = (c - yp) / dx, (t * yp - xp * c) / dx
                if t >= e:
                    return (R(xp, e) * m + s + b * X(xp, e)) * math.exp(-alpha * e)
                s = R(xp, t) * m + b * X(xp, t) + s
            xp, yp = t, c
        raise ValueError("scan after the blood curve")

    k1, k2, k3, k4 = rates
    S = k2 + k3 + k4
    r = math.sqrt(S * S - 4 * k2 * k4)
    a1, a2 = (S - r) / 2, (S + r) / 2
    tm = (t1 + t2) / 2
    i1, i2 = conv(a1, tm), conv(a2, tm)
    c1 = k1 / (a2 - a1) * ((k4 - a1) * i1 + (a2 - k4) * i2)
    c2 = (k2 + k3) * lumpc * (i1 - i2) / (a2 - a1)
    d = t2 - t1
    sen = math.exp(-LAMBDA * t1) * (1 - math.exp(-LAMBDA * d)) / (LAMBDA * d)
    # The textbook form leaves out the tissue activity factor: on the IEE set,
    # which carries the lab scanner's calibration, it reads 1/0.887 high.
    x = ci / TISSUE_DENSITY * (FDG_ACTIVITY if floor else 1.0)
    return (x / sen - c1) * cpglu / c2


def midpoint_plasma(curve, starts, ends):
    """kinmap's interpolation and trapezoid integral at the frame midpoints."""
    out = []
    for ts, te in zip(starts, ends):
        tmid = (ts + te) / 2
        s = 0.0
        for j, (t, c) in enumerate(curve):
            if t >= tmid:
                break
            if j:
                s += (c + curve[j - 1][1]) * (t - curve[j - 1][0]) / 2
        t0, c0 = curve[j - 1]
        cp = c0 + (c - c0) * (tmid - t0) / (t - t0)
        out.append((cp, s + (cp + c0) * (tmid - t0) / 2))
    return out


def patlak(values, starts, durations, plasma, factor):
    """Least-squares Patlak slope of decay-corrected values (image KBq/ml)
    x factor / (1.03 Cp) against the normalised integral."""
    xs, ys = [], []
    for v, ts, d, (cp, icp) in zip(values, starts, durations, plasma):
        dt = float(int(round(d * 60)) // 60)
        df = math.exp(LAMBDA * ts) * (LAMBDA * dt) / (1 - math.exp(-LAMBDA * dt))
        xs.append(icp / cp)
        ys.append(v * df * factor / (TISSUE_DENSITY * cp))
    return np.polyfit(xs, ys, 1)[0]


def logan(values, durations, mids, cref, first, last, decay_corrected):
    """refmap's Logan DVR: rectangle-rule integrals of the decay-corrected
    curves; the points divide by the tissue value as stored (documented form)
    or decay-corrected (textbook form)."""
    D = np.exp(math.log(2.0) * mids / REF_HALF_LIFE)
    c = cref * D
    iref = np.cumsum(c * durations)
    T = values * D
    it = np.cumsum(T * durations)
    w = slice(first - 1, last)
    u = T[w] if decay_corrected else values[w]
    return np.polyfit((c[w] / REF_K2 + iref[w]) / u, it[w] / u, 1)[0]


# ----------------------------------------------------------------- table

UNITS = {"rCMRG": "mg/100g/min", "Patlak 7a": "mg/100g/min", "Patlak 7b": "uL/g/min", "DVR": "ratio"}

# Maps of the imported BIDS-PET studies: (method, map, map of the IEE chain
# made with the same method and form).
BIDS_MAPS = (("Patlak 7a", "bids_fdg_7a", "fdg_7a"), ("DVR", "bids_ref_dvr", "ref_dvr"))


def rows(directory):
    """(study, method, form, chain, region, true, expected, map base name)."""
    out = []
    p, truth = read_truth(os.path.join(directory, "fdg_truth.txt"))
    durations, mids, tac = read_tac(os.path.join(directory, "fdg_tac.txt"))
    starts = mids - durations / 2
    cpglu, lumpc = p["cpglu"][0], p["lumped"][0]
    first, last = (int(v) for v in p["patlak_frames"])
    frame = int(p["rcmrg_frame"][0])

    head, samples = read_blood(os.path.join(directory, f"fdgF{frame}.blf"))
    curve = [(t, c * PLASMA_DENSITY) for t, c in samples]
    for form, name, floor in (("documented", "fdg_rcmrg", True), ("textbook", "fdg_rcmrg_tb", False)):
        for r in REGIONS:
            exp = rcmrg(tac[r][frame - 1], curve, head[1], head[2], head[0], lumpc, floor=floor)
            out.append(("FDG", "rCMRG", form, "IEE", r, truth[r][5], exp, name))

    w = slice(first - 1, last)
    head, samples = read_blood(os.path.join(directory, "fdgF.blf"))
    curve = [(t, c * PLASMA_DENSITY) for t, c in samples]
    tp = head[1] + np.concatenate([[0.0], np.cumsum(durations[w])])
    plasma = midpoint_plasma(curve, tp[:-1], tp[1:])
    for r in REGIONS:
        exp = patlak(tac[r][w], tp[:-1], durations[w], plasma, FDG_ACTIVITY) * cpglu / lumpc
        out.append(("FDG", "Patlak 7a", "documented", "IEE", r, truth[r][5], exp, "fdg_7a"))
    # The imported study's 7a runs with --textbook (and float maps) where
    # kinmap offers it; over these whole-minute frames both forms are one.
    bids_form = "textbook" if (os.path.exists(os.path.join(directory, "bids_fdg_7a.hdr")) and
                               is_float_map(os.path.join(directory, "bids_fdg_7a"))) else "documented"
    out += [("FDG", m, bids_form, "BIDS", r, t, e, "bids_fdg_7a") for _, m, _, _, r, t, e, _ in out[-5:]]

    _, mid = read_blood(os.path.join(directory, "fdg_mid.blf"))
    plasma = [(cp * PLASMA_DENSITY, icp * PLASMA_DENSITY) for _, cp, icp in mid]
    for r in REGIONS:
        exp = patlak(tac[r][w], [m[0] for m in mid], durations[w], plasma, 1.0) * 1000.0
        out.append(("FDG", "Patlak 7b", "documented", "IEE", r, 1000.0 * truth[r][4], exp, "fdg_7b"))

    p, truth = read_truth(os.path.join(directory, "ref_truth.txt"))
    durations, mids, tac = read_tac(os.path.join(directory, "refF.txt"))
    first, last = (int(v) for v in p["dvr_frames"])
    for form, name, dc in (("documented", "ref_dvr", False), ("textbook", "ref_dvr_tb", True)):
        for r in REGIONS:
            exp = logan(tac[r], durations, mids, tac["occipital"], first, last, dc)
            out.append(("REF", "DVR", form, "IEE", r, truth[r][5], exp, name))
        if form == "documented":
            out += [("REF", "DVR", form, "BIDS", r, t, e, "bids_ref_dvr") for _, _, _, _, r, t, e, _ in out[-5:]]
    return out


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    check = "--check" in argv
    if len(args) != 1:
        print(__doc__)
        return 2
    directory = args[0]
    mask = read_mask(directory)
    table = rows(directory)
    print(f"{'study':5} {'method':10} {'form':10} {'chain':5} {'region':10} {'units':11} {'true':>9} "
          f"{'method':>9} {'map':>9} {'map vs':>7} {'method':>7}  {'within':9}  figure")
    print(f"{'':5} {'':10} {'':10} {'':5} {'':10} {'':11} {'value':>9} "
          f"{'expects':>9} {'mean':>9} {'true %':>7} {'vs true':>7}  {'tolerance':9}")
    failures = 0
    maps, means = {}, {}
    for study, method, form, chain, region, true, expected, name in table:
        base = os.path.join(directory, name)
        lead = (f"{study:5} {method:10} {form:10} {chain:5} {region:10} {UNITS[method]:11} {true:9.4f} "
                f"{expected:9.4f}")
        if not os.path.exists(base + ".hdr"):
            # The textbook forms run only where the programs offer them.
            failures += form == "documented"
            print(f"{lead} {'-':>9} {'':7} {100 * (expected / true - 1):+7.2f}  "
                  f"{'not run' if form != 'documented' else 'FAIL'}")
            continue
        if name not in maps:
            maps[name] = read_analyze(base)
        values, step = maps[name]
        voxels = values[mask == REGIONS.index(region) + 1]
        recovered = float(voxels.mean())
        means[name, region] = recovered
        spread = 3.0 * float(voxels.std()) / math.sqrt(voxels.size)
        ok = abs(recovered - expected) <= max(TOLERANCE[method] * abs(expected), step, spread)
        failures += not ok
        picture = os.path.join("png", name + ".png")
        print(f"{lead} {recovered:9.4f} {100 * (recovered / true - 1):+7.2f} "
              f"{100 * (expected / true - 1):+7.2f}  {'ok' if ok else 'FAIL':9}  {picture}")
    print("\nmethod expects: what a correct run of the method and form gives on this phantom,\n"
          "computed here from the regions' frame values. map vs true, method vs true: the map's\n"
          "region mean and the method's expected value against the true value. Within tolerance:\n"
          "the map's mean within the tolerance of the method's expected value (" +
          ", ".join(f"{m} {100 * t:g}%" for m, t in TOLERANCE.items()) +
          ",\nor one stored step of the map or three standard errors of the mean where that is more).\n"
          "Chain IEE: the GE IEE sets through ieetrans; BIDS: the BIDS-PET datasets through petimport.")

    print(f"\nBoth chains, one study: region means of the maps of the IEE and the BIDS-PET chain\n"
          f"{'method':10} {'region':10} {'units':11} {'IEE map':>9} {'BIDS map':>9} {'difference':>10} "
          f"{'one step':>9}  same")
    for method, bids, iee in BIDS_MAPS:
        for region in REGIONS:
            if (bids, region) not in means or (iee, region) not in means:
                failures += 1
                print(f"{method:10} {region:10} {UNITS[method]:11} {'-':>9} {'-':>9} {'':10} {'':9}  FAIL")
                continue
            a, b = means[iee, region], means[bids, region]
            # Float maps have no step of their own: the IEE map's step.
            step = max(maps[iee][1], maps[bids][1])
            same = abs(b - a) <= step * (1 + 1e-9)
            failures += not same
            print(f"{method:10} {region:10} {UNITS[method]:11} {a:9.4f} {b:9.4f} {b - a:+10.4f} {step:9.4f}  "
                  f"{'yes' if same else 'NO'}")
    if check and failures:
        print(f"\n{failures} value(s) outside their tolerance")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
