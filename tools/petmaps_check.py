"""petmaps_check.py BIDS_DIR DERIV_DIR: petmaps' region values on petphantom's
BIDS-PET dataset against the truth and against an independent fit.

For every scan of BIDS_DIR/truth.tsv the phantom's region curves are made
here from the images and the segmentation (the mean of each region's frames,
decay-corrected to the injection as the sidecar says) and fitted with the
published method petmaps names in its map sidecar (Patlak with the plasma
input, Logan with the reference region, from its TStar on): "method
expects". Printed per participant, session and region: the truth, method
expects, petmaps' value from its region TSV, petmaps against method expects
and method expects against the truth (%), and OK where petmaps is within
1 % of method expects. Status 1 when any row is not OK, 2 on a usage error.
Needs numpy only.
"""

import csv
import glob
import gzip
import json
import math
import os
import re
import struct
import sys

import numpy as np

TOLERANCE = 0.01
# Evaluated half-lives (min) by the radionuclide's name without punctuation,
# in either order ("F18", "18F").
HALF_LIFE_MIN = {}
for _name, _mass, _minutes in (("F", "18", 109.77), ("C", "11", 20.364), ("O", "15", 2.037), ("N", "13", 9.965),
                               ("GA", "68", 67.71)):
    HALF_LIFE_MIN[_name + _mass] = HALF_LIFE_MIN[_mass + _name] = _minutes
TISSUE_DENSITY = 1.03  # g/mL: MRGlu per 100 g
DEFAULT_LC = 0.65
MG_DL_PER_MMOL_L = 18.016

# Per quantity of the truth: petmaps' parameter (desc- entity, region TSV
# column), its model and the model entity's pattern.
MODELS = {"Ki": ("ki", "patlak", "patlak"), "DVR": ("dvr", "logan-ref", "loganref")}


# ----------------------------------------------------------------- files

def read_nifti(path):
    """A single-file NIfTI-1 image (.nii or .nii.gz) as an array indexed
    [x, y, z(, t)], scaled by scl_slope and scl_inter."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        data = f.read()
    endian = "<" if struct.unpack_from("<i", data, 0)[0] == 348 else ">"
    dim = struct.unpack_from(endian + "8h", data, 40)
    datatype = struct.unpack_from(endian + "h", data, 70)[0]
    vox_offset = int(struct.unpack_from(endian + "f", data, 108)[0])
    slope, inter = struct.unpack_from(endian + "2f", data, 112)
    dtype = {2: "u1", 4: "i2", 8: "i4", 16: "f4", 64: "f8", 256: "i1", 512: "u2", 768: "u4"}[datatype]
    shape = tuple(dim[1:dim[0] + 1])
    a = np.frombuffer(data, dtype=np.dtype(dtype).newbyteorder(endian), count=int(np.prod(shape)),
                      offset=vox_offset).astype(np.float64)
    if slope not in (0.0, 1.0) or inter != 0.0:
        a = a * (slope if slope != 0.0 else 1.0) + inter
    return a.reshape(shape, order="F")


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def number(text):
    return None if text in (None, "", "n/a") else float(text)


def one(pattern):
    found = sorted(glob.glob(pattern))
    if len(found) != 1:
        raise LookupError(f"{pattern}: {len(found)} files")
    return found[0]


# ----------------------------------------------------------------- method

def frame_factor(start_s, dur_s, ref_s, half_life_s):
    """Decay-correction factor of a frame to ref_s: frame-integrated."""
    lam = math.log(2.0) / half_life_s
    return math.exp(lam * (start_s - ref_s)) * lam * dur_s / -math.expm1(-lam * dur_s)


def scan_timing(side):
    """Frame starts and durations (s from the injection) and each frame's
    factor from the image's values to values decay-corrected to the
    injection."""
    injection = float(side.get("InjectionStart", 0.0))
    starts = np.array(side["FrameTimesStart"], float) - injection
    durs = np.array(side["FrameDuration"], float)
    half_life = HALF_LIFE_MIN[re.sub("[^A-Z0-9]", "", side["TracerRadionuclide"].upper())] * 60
    to_injection = np.array([frame_factor(s, d, 0.0, half_life) for s, d in zip(starts, durs)])
    if "DecayCorrectionFactor" in side:
        applied = np.array(side["DecayCorrectionFactor"], float)
    elif side.get("ImageDecayCorrected"):
        ref = float(side["ImageDecayCorrectionTime"]) - injection
        applied = np.array([frame_factor(s, d, ref, half_life) for s, d in zip(starts, durs)])
    else:
        applied = np.ones(len(starts))
    return starts, durs, to_injection / applied


def kbq_per_unit(units):
    return {"bq/ml": 1e-3, "kbq/ml": 1.0, "mbq/ml": 1e3}[units.replace(" ", "").lower()]


def region_curves(image_path, seg_path, labels):
    """Mean of each label's voxels per frame (kBq/mL, decay-corrected to the
    injection), the frames' midpoints (min) and the sidecar."""
    with open(image_path[:-len(".nii.gz")] + ".json") as f:
        side = json.load(f)
    image = read_nifti(image_path)
    seg = read_nifti(seg_path)
    starts, durs, factor = scan_timing(side)
    scale = kbq_per_unit(side["Units"]) * factor
    frames = image.reshape(-1, image.shape[3], order="F")
    flat = seg.reshape(-1, order="F")
    curves = {i: frames[flat == i].mean(axis=0) * scale for i in labels if np.any(flat == i)}
    return curves, (starts + durs / 2) / 60.0, side


def running_integral(t, c):
    """Trapezoids over the midpoints from 0 at the injection."""
    tt = np.concatenate([[0.0], t])
    cc = np.concatenate([[0.0], c])
    return np.cumsum((cc[1:] + cc[:-1]) * np.diff(tt) / 2)


def read_recording(blood_tsv, injection_s):
    """A blood table: times (min from the injection) and its plasma and
    whole blood (kBq/mL) and parent fraction, NaN where not measured."""
    with open(blood_tsv[:-len(".tsv")] + ".json") as f:
        side = json.load(f)
    rows = read_tsv(blood_tsv)

    def column(name, scale):
        values = [number(r.get(name)) for r in rows]
        return np.array([np.nan if v is None else v * scale for v in values])

    rec = {"t": np.array([float(r["time"]) for r in rows]) / 60.0 - injection_s / 60.0}
    for key, name in (("plasma", "plasma_radioactivity"), ("whole", "whole_blood_radioactivity")):
        units = side.get(name, {}).get("Units")
        rec[key] = column(name, kbq_per_unit(units)) if units else np.full(len(rows), np.nan)
    rec["fraction"] = column("metabolite_parent_fraction", 1.0)
    return rec


def fitted_fraction(model, params, t, f):
    """The parent-fraction model of the map's provenance at times t, after
    checking that its parameters are a least-squares fit to the measured
    fractions (t, f): no small step of a parameter lowers the residual."""
    def curve(p, tt):
        tt = np.maximum(tt, 0.0)
        if model == "hill":
            return 1 - p["a"] * tt ** p["b"] / (p["c"] + tt ** p["b"])
        return 1 - p["a"] + p["a"] * np.exp(-p["b"] * tt)

    def rss(p):
        return float(((curve(p, t) - f) ** 2).sum())

    best = rss(params)
    for name in params:
        for step in (1 - 1e-4, 1 + 1e-4):
            if rss(dict(params, **{name: params[name] * step})) < best * (1 - 1e-9) - 1e-15:
                raise ValueError(f"parent fraction: {model} parameter {name} {params[name]} is not the least-squares fit")
    return lambda tt: curve(params, tt)


def merged_plasma(blood_tsvs, injection_s, prov):
    """The parent plasma (min, kBq/mL) of a scan's recordings as
    docs/conventions.md ("Blood") combines them: the recording of most
    samples to its last, the others after it; plasma from whole blood by
    the mean ratio of the samples with both; the parent fraction of the
    map's ParentFractionModel (fits checked, not redone)."""
    recs = [read_recording(path, injection_s) for path in sorted(blood_tsvs)]
    activity = [r["plasma"] if np.any(~np.isnan(r["plasma"])) else r["whole"] for r in recs]
    counts = [int((~np.isnan(a)).sum()) for a in activity]
    early = counts.index(max(counts))
    last = np.nanmax(np.where(np.isnan(activity[early]), np.nan, recs[early]["t"]))
    samples = sorted(((t, v, k) for k, r in enumerate(recs) for t, v in zip(r["t"], activity[k])
                      if not np.isnan(v) and (k == early or t > last)), key=lambda x: x[0])
    whole_only = {k for k, r in enumerate(recs) if np.all(np.isnan(r["plasma"]))}
    ratio = 1.0
    if any(k in whole_only for _, _, k in samples):
        ratio = float(np.concatenate([(r["plasma"] / r["whole"])[~np.isnan(r["plasma"]) & (r["whole"] > 0) &
                                                                  (r["t"] >= 0)] for r in recs]).mean())
    ts = np.array([t for t, _, _ in samples])
    cs = np.array([v * (ratio if k in whole_only else 1.0) for _, v, k in samples])
    ft = np.concatenate([r["t"][~np.isnan(r["fraction"])] for r in recs])
    ff = np.concatenate([r["fraction"][~np.isnan(r["fraction"])] for r in recs])
    model = prov.get("ParentFractionModel", "linear")
    if model == "linear" and len(ft):
        o = np.argsort(ft, kind="stable")
        cs = cs * np.interp(ts, ft[o], ff[o])
    elif model in ("hill", "exponential"):
        cs = cs * fitted_fraction(model, prov["ParentFractionParameters"], ft, ff)(ts)
    after = ts >= 0
    return ts[after], cs[after]


def plasma_at(ts, cs, t_mid):
    """Plasma (kBq/mL) at samples ts (min) linearly interpolated to each
    midpoint and the integral of that interpolation from the injection."""
    if ts[0] > 0:
        ts, cs = np.concatenate([[0.0], ts]), np.concatenate([[0.0], cs])
    if t_mid[-1] > ts[-1]:
        raise ValueError("a frame midpoint after the last blood sample")
    cp = np.interp(t_mid, ts, cs)
    area = np.concatenate([[0.0], np.cumsum((cs[1:] + cs[:-1]) * np.diff(ts) / 2)])
    integral = []
    for t, c in zip(t_mid, cp):
        j = np.searchsorted(ts, t, side="right") - 1
        integral.append(area[j] + (cs[j] + c) * (t - ts[j]) / 2)
    return cp, np.array(integral)


def slope(x, y):
    return float(np.polyfit(x, y, 1)[0])


# ----------------------------------------------------------------- table

def scans(bids):
    """(participant, session, tracer) -> {index: (region, quantity, truth)}."""
    out = {}
    for r in read_tsv(os.path.join(bids, "truth.tsv")):
        key = (r["participant_id"], r["session"], r["tracer"])
        out.setdefault(key, {})[int(r["index"])] = (r["region"], r["quantity"], float(r["true_value"]))
    return out


def glucose_of(bids, participant):
    with open(os.path.join(bids, "participants.json")) as f:
        units = json.load(f).get("glucose", {}).get("Units", "mg/dL")
    for r in read_tsv(os.path.join(bids, "participants.tsv")):
        if r["participant_id"] == participant and number(r.get("glucose")) is not None:
            return float(r["glucose"]) * (MG_DL_PER_MMOL_L if units == "mmol/L" else 1.0)
    return None


def scan_rows(bids, deriv, key, regions):
    """Rows (participant, session, quantity, region, units, truth, expected,
    petmaps) of one scan; petmaps None where it gave no value."""
    participant, session, tracer = key
    quantity = next(iter(regions.values()))[1]
    param, model, entity = MODELS[quantity]
    pet = os.path.join(bids, participant, session, "pet")
    image = one(os.path.join(pet, f"{participant}_{session}_trc-{tracer}*_pet.nii.gz"))
    entities = os.path.basename(image)[:-len("_pet.nii.gz")]
    seg = one(os.path.join(bids, "derivatives", "segmentation", participant, session, "pet", "*_dseg.nii.gz"))
    curves, t_mid, side = region_curves(image, seg, regions)

    out_dir = os.path.join(deriv, participant, session, "pet")
    sidecar = one(os.path.join(out_dir, f"{entities}_model-{entity}_desc-{param}_map.json"))
    with open(sidecar) as f:
        prov = json.load(f)
    fit = t_mid >= float(prov["TStar"])
    if "FramesUsed" in prov and list(prov["FramesUsed"]) != [int(k) + 1 for k in np.nonzero(fit)[0]]:
        raise LookupError(f"{sidecar}: FramesUsed {prov['FramesUsed']}, not the frames from TStar on")
    stem = os.path.basename(sidecar)[:-len(f"_desc-{param}_map.json")]
    values = {int(r["index"]): r for r in read_tsv(os.path.join(out_dir, stem + "_regions.tsv"))}

    expected = {}
    if model == "patlak":
        bloods = glob.glob(os.path.join(pet, f"{entities}_recording-*_blood.tsv"))
        if not bloods:
            raise LookupError(f"{pet}: no blood recording of {entities}")
        ts, cs = merged_plasma(bloods, float(side.get("InjectionStart", 0.0)), prov)
        cp, icp = plasma_at(ts, cs, t_mid[fit])
        for i, c in curves.items():
            expected[i] = slope(icp / cp, c[fit] / cp)
    else:
        ref_index = next(i for i, (name, _, _) in regions.items() if name == prov["ReferenceRegion"]["Name"])
        cref = curves[ref_index]
        iref = running_integral(t_mid, cref)
        k2p = float(prov.get("K2Prime", 0.0) or 0.0)
        for i, c in curves.items():
            x = (iref + (cref / k2p if k2p > 0 else 0.0)) / c
            expected[i] = slope(x[fit], (running_integral(t_mid, c) / c)[fit])

    rows = []
    units = "1/min" if quantity == "Ki" else "ratio"
    for i, (region, _, truth) in sorted(regions.items()):
        if i in expected:
            got = number(values[i][param]) if i in values else None
            rows.append((participant, session, quantity, region, units, truth, expected[i], got))
    if model == "patlak" and "mrglu" in next(iter(values.values()), {}):
        glucose = glucose_of(bids, participant)
        lc = float(prov.get("LumpedConstant", DEFAULT_LC))
        to_mrglu = glucose / (lc * TISSUE_DENSITY)
        for i, (region, _, truth) in sorted(regions.items()):
            if i in expected:
                got = number(values[i]["mrglu"]) if i in values else None
                rows.append((participant, session, "MRGlu", region, "mg/100g/min", truth * to_mrglu,
                             expected[i] * to_mrglu, got))
    return rows


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 2 or len(args) != len(argv) - 1:
        print(__doc__)
        return 2
    bids, deriv = args
    print(f"{'participant':11} {'session':8} {'quantity':8} {'region':10} {'units':11} {'true':>9} "
          f"{'method':>9} {'petmaps':>9} {'petmaps':>8} {'method':>8}  status")
    print(f"{'':11} {'':8} {'':8} {'':10} {'':11} {'value':>9} {'expects':>9} {'':>9} {'vs exp %':>8} "
          f"{'vs true %':>8}")
    failures = 0
    for key, regions in scans(bids).items():
        try:
            rows = scan_rows(bids, deriv, key, regions)
        except (LookupError, OSError, ValueError) as e:
            failures += 1
            print(f"{key[0]:11} {key[1]:8} FAIL: {e}")
            continue
        for participant, session, quantity, region, units, truth, expected, got in rows:
            lead = (f"{participant:11} {session:8} {quantity:8} {region:10} {units:11} {truth:9.5g} "
                    f"{expected:9.5g}")
            bias = 100 * (expected / truth - 1)
            if got is None:
                failures += 1
                print(f"{lead} {'n/a':>9} {'':8} {bias:+8.2f}  FAIL")
                continue
            ok = abs(got - expected) <= TOLERANCE * abs(expected)
            failures += not ok
            # (+ 0.0: no "-0.000")
            print(f"{lead} {got:9.5g} {round(100 * (got / expected - 1), 3) + 0.0:+8.3f} {bias:+8.2f}  "
                  f"{'OK' if ok else 'FAIL'}")
    print("\nmethod expects: the published method (the model and TStar of petmaps' map sidecar) fitted here\n"
          "to the region's mean curve, made from the images and the segmentation; vs true: its own bias on\n"
          f"this phantom. OK: petmaps' region value within {100 * TOLERANCE:g} % of method expects.")
    if failures:
        print(f"\n{failures} row(s) not OK")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
