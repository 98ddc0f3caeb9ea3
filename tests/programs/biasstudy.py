"""Simulated studies with known truth, run through kinmap and refmap with and
without --textbook, to measure the bias of each computation.

Run it as a script (SUITE_BIN naming the built programs, else build/bin) to
print the bias table of docs/behaviour.md:

    python3 tests/programs/biasstudy.py

The program tests import the study builders from here."""

import os
import sys
import tempfile

import kinmodel as km
from suite import parse_header, read_img, run, write_pair

F18 = 109.7  # min
C11 = 20.3

# Default rate constants of kinmap (k1..k4, 1/min) and variations of k4.
DEFAULT_RATES = (0.1112, 0.1649, 0.1122, 0.0068)
FDG_CASES = [
    ("irreversible, k4 = 0", (0.1112, 0.1649, 0.1122, 0.0)),
    ("kinmap's default rates, k4 = 0.0068", DEFAULT_RATES),
    ("k4 = 0.015", (0.1112, 0.1649, 0.1122, 0.015)),
]
CPGLU = 100.0
LUMPC = 0.42


def blood_samples(last):
    """Sampling times of a blood curve: dense over the peak, then every minute."""
    ts = [i * 0.05 for i in range(41)] + [2.0 + i * 0.25 for i in range(1, 33)]
    t = 11.0
    while t <= last:
        ts.append(t)
        t += 1.0
    return ts


def write_blood(directory, name, first_line, last):
    """name.blf with the FDG curve; the program multiplies the values by the
    plasma density factor, so they are written divided by it."""
    lines = [first_line] + [f"{t:g},{km.feng_plasma(t) / km.DENSITY:.6f}" for t in blood_samples(last)]
    with open(os.path.join(directory, name + ".blf"), "w") as f:
        f.write("\n".join(lines) + "\n")


def image_value(conc, calibrated=False):
    """Image value (per ml) of a tissue concentration (per g): the lab's
    scanner calibration reads 1/0.887 of it, which kinmap's documented FDG
    methods take back; calibrated data (calibrated) hold conc x 1.03."""
    return conc * 1.03 if calibrated else conc * 1.03 / km.TAF


def write_voxel(directory, name, value, datatype, duration):
    """A 1 x 1 x 1 pair holding value as a stored integer near its top times
    funused1, so that the stored study carries the value to 5 digits or more."""
    stored = 30000 if datatype == 4 else 250
    write_pair(directory, name, [[[stored]]], datatype=datatype, funused1=value / stored,
               duration=duration)


def rcmrg_study(directory, name, rates, t1=40.0, t2=60.0, calibrated=False):
    """One frame t1..t2 of the two-tissue FDG model; the true rCMRG."""
    grid = km.tissue_grid(km.feng_plasma, rates, t2)
    conc = km.decayed_mean(grid, 0.002, t1, t2, F18)
    write_voxel(directory, name, image_value(conc, calibrated), 4, int((t2 - t1) * 60))
    write_blood(directory, name, f"FDG {CPGLU:g},{t1:g},{t2:g} simulated", t2 + 10)
    return CPGLU * km.net_influx(rates) / LUMPC


def patlak_study(directory, name, rates, start=20.0, frames=8, minutes=5, calibrated=False):
    """Frames of `minutes` from `start` on; the true metabolic rate."""
    end = start + frames * minutes
    grid = km.tissue_grid(km.feng_plasma, rates, end)
    for f in range(frames):
        t0 = start + f * minutes
        conc = km.decayed_mean(grid, 0.002, t0, t0 + minutes, F18)
        write_voxel(directory, f"{name}{f + 1}", image_value(conc, calibrated), 4, minutes * 60)
    write_blood(directory, name, f"FDG {CPGLU:g},{start:g} simulated", end + 10)
    return CPGLU * km.net_influx(rates) / LUMPC


def logan_study(directory, name, target, ref, half_life, frame_minutes):
    """A target (two-tissue, reversible) and a reference region (one tissue)
    on one plasma input, decayed and framed as a scanner measures them: one
    8-bit voxel per frame and the reference file. Returns the true DVR."""
    end = sum(frame_minutes)
    tgrid = km.tissue_grid(km.feng_plasma, target, end)
    rgrid = km.tissue_grid(km.feng_plasma, ref, end)
    lines, t0 = [], 0.0
    for f, dur in enumerate(frame_minutes):
        t1 = t0 + dur
        write_voxel(directory, f"{name}{f + 1}", km.decayed_mean(tgrid, 0.002, t0, t1, half_life), 2,
                    int(dur * 60))
        cref = km.decayed_mean(rgrid, 0.002, t0, t1, half_life)
        lines.append(f"{f + 1} ref {dur:g},{(t0 + t1) / 2:g},0,0,0,0,{cref:.6f}")
        t0 = t1
    with open(os.path.join(directory, name + ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    k1, k2, k3, k4 = target
    return (k1 / k2) * (1 + k3 / k4) / (ref[0] / ref[1])


def map_value(directory, out, datatype):
    """The voxel of a 1 x 1 x 1 map in real units (stored x funused1)."""
    h = parse_header(open(os.path.join(directory, out + ".hdr"), "rb").read())
    return read_img(os.path.join(directory, out + ".img"), datatype)[0] * h["funused1"], h


def run_ok(prog, args, directory):
    r = run(prog, args, directory)
    if r.status != 0:
        raise RuntimeError(f"{prog} {' '.join(map(str, args))}: {r}")
    return r


def kinmap_value(directory, name, args, textbook):
    run_ok("kinmap", [name] + args + (["--textbook"] if textbook else []), directory)
    return map_value(directory, "f" + name, 4)[0]


def logan_args(frames, opt2):
    """refmap's arguments after the study name: plane 1, the DVR fit over
    frames WINDOW_START to the last."""
    n = str(len(frames))
    return ["1", "1", str(WINDOW_START), n, n, "1", str(opt2)]


def refmap_value(directory, name, args, textbook):
    run_ok("refmap", [name] + args + (["--textbook"] if textbook else []), directory)
    return map_value(directory, name + "F_dvr", 2)[0]


# Reference-tissue cases: (label, half-life, Opt2, reference rates, target
# rates, frame durations in minutes). The reference region shares the
# target's nondisplaceable volume K1/k2, and its k2 is the preset's, as the
# method assumes. The fit window is frame 14 to the last: 55 to 125 min for
# F-18, 28 to 58 min for C-11.
F18_FRAMES = [1] * 4 + [2] * 3 + [5] * 3 + [10] * 10  # 125 min
C11_FRAMES = [1] * 4 + [2] * 3 + [3] * 16             # 58 min
WINDOW_START = 14
REF_F18 = (0.1, 0.037, 0.0, 0.0)
REF_C11 = (0.12, 0.163, 0.0, 0.0)
LOGAN_CASES = [
    ("F-18, fast target (k2 = 0.111), DVR 1.5", F18, 1, REF_F18, (0.3, 0.111, 0.05, 0.1), F18_FRAMES),
    ("F-18, fast target (k2 = 0.111), DVR 3", F18, 1, REF_F18, (0.3, 0.111, 0.2, 0.1), F18_FRAMES),
    ("F-18, slow target (k2 = 0.074), DVR 1.5", F18, 1, REF_F18, (0.2, 0.074, 0.02, 0.04), F18_FRAMES),
    ("F-18, slow target (k2 = 0.074), DVR 2", F18, 1, REF_F18, (0.2, 0.074, 0.04, 0.04), F18_FRAMES),
    ("F-18, slow target (k2 = 0.074), DVR 3", F18, 1, REF_F18, (0.2, 0.074, 0.08, 0.04), F18_FRAMES),
    ("F-18, very slow target (k2 = 0.037), DVR 3", F18, 1, REF_F18, (0.1, 0.037, 0.04, 0.02), F18_FRAMES),
    ("C-11, k2 = 0.163, DVR 2.5", C11, 2, REF_C11, (0.12, 0.163, 0.15, 0.1), C11_FRAMES),
    ("C-11, k2 = 0.163, DVR 3", C11, 2, REF_C11, (0.12, 0.163, 0.3, 0.15), C11_FRAMES),
]


def rcmrg_args(rates):
    return ["3", f"{LUMPC:g}"] + [f"{k:g}" for k in rates]


PATLAK_ARGS = ["7a", "1", "8", f"{LUMPC:g}"]


def fdg_rows(directory):
    """The default form on the lab's calibration, --textbook on calibrated data."""
    rows = []
    for i, (label, rates) in enumerate(FDG_CASES):
        name = f"r{i}"
        truth = rcmrg_study(directory, name, rates)
        rcmrg_study(directory, name + "c", rates, calibrated=True)
        vals = [kinmap_value(directory, name + ("c" if tb else ""), rcmrg_args(rates), tb) for tb in (False, True)]
        rows.append(("rCMRG (3)", label + ", scan 40-60 min", truth, vals))
    # Patlak assumes irreversible trapping, so only that model has its truth.
    label, rates = FDG_CASES[0]
    truth = patlak_study(directory, "p0", rates)
    patlak_study(directory, "p0c", rates, calibrated=True)
    vals = [kinmap_value(directory, "p0" + ("c" if tb else ""), PATLAK_ARGS, tb) for tb in (False, True)]
    rows.append(("Patlak (7a)", label + ", 20-60 min", truth, vals))
    return rows


def logan_rows(directory):
    rows = []
    for i, (label, hl, opt2, ref, target, frames) in enumerate(LOGAN_CASES):
        name = f"l{i}"
        truth = logan_study(directory, name, target, ref, hl, frames)
        args = logan_args(frames, opt2)
        vals = [refmap_value(directory, name, args, tb) for tb in (False, True)]
        rows.append(("Logan DVR", label, truth, vals))
    return rows


def main():
    with tempfile.TemporaryDirectory(prefix="bias-") as d:
        rows = fdg_rows(d) + logan_rows(d)
    print("| Map | Simulated study | True value | Default | --textbook |")
    print("|---|---|---|---|---|")
    for kind, label, truth, (plain, textbook) in rows:
        print(f"| {kind} | {label} | {truth:.3f} | {100 * plain / truth:.1f} % | {100 * textbook / truth:.1f} % |")


if __name__ == "__main__":
    sys.exit(main())
