"""petmaps: small BIDS-PET datasets written with numpy and nibabel (two
participants, sessions, decay-corrected and not, Bq/mL and kBq/mL), mapped
with each model; the derivatives read back with nibabel, the region tables
checked against independent numpy fits of the region mean curves, the
provenance, the failures that stay with their scan, the group table, and the
argument errors."""

import fcntl
import json
import math
import os
import pty
import re
import shlex
import struct
import subprocess
import termios
import unittest

from suite import ScratchCase, program

try:
    import nibabel as nib
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None

T_HALF_S = 109.77 * 60  # F-18, evaluated
SHAPE = (6, 5, 4)
STARTS = [0, 30, 60, 120, 240, 480, 900, 1500, 2100, 2700, 3300]
DURATIONS = [30, 30, 60, 120, 240, 420, 600, 600, 600, 600, 600]
# Regions along x: 1 and 2 are tissue, 3 the reference; y == 0 is background.
LABELS = {1: "cortex", 2: "white matter", 3: "cerebellum"}
# Per region: the tissue curve a * integral of Cp + b * Cp.
TISSUE = {0: (0.001, 0.01), 1: (0.03, 0.05), 2: (0.012, 0.03), 3: (0.006, 0.04)}
SAMPLES_MIN = np.concatenate([np.arange(0.25, 5, 0.25), np.arange(5, 75, 5.0)])


def affine():
    return np.array([[-2.0, 0, 0, 10], [0, 2.5, 0, -6], [0, 0, 3.0, -4], [0, 0, 0, 1]])


def plasma(t):
    """Decay-corrected parent plasma (kBq/mL), t in minutes."""
    t = np.asarray(t, dtype=float)
    return 80 * t * np.exp(-t / 0.4) + 6 * (1 - np.exp(-t / 0.2)) * np.exp(-t / 40)


def plasma_integral(t):
    """The integral of the plasma from 0, by a fine trapezoid rule."""
    grid = np.linspace(0, np.max(t), 200001)
    cum = np.concatenate([[0], np.cumsum(np.diff(grid) * (plasma(grid[1:]) + plasma(grid[:-1])) / 2)])
    return np.interp(t, grid, cum)


def midpoints():
    return (np.array(STARTS) + np.array(DURATIONS) / 2) / 60.0


def segmentation():
    x = np.indices(SHAPE)[0]
    y = np.indices(SHAPE)[1]
    seg = np.where(x < 2, 1, np.where(x < 4, 2, 3))
    seg[y == 0] = 0
    return seg


def corrected_frames(scale, bend=None):
    """kBq/mL decay-corrected to the injection at each frame's midpoint;
    scale (per voxel) makes voxels of one region differ; bend (region: a
    factor per frame) takes a region's curve off its Patlak line."""
    tm = midpoints()
    seg = segmentation()
    out = np.zeros(SHAPE + (len(tm),))
    for r, (a, b) in TISSUE.items():
        curve = a * plasma_integral(tm) + b * plasma(tm)
        out[seg == r] = curve * (bend or {}).get(r, 1)
    if scale:
        out *= (1 + 0.1 * np.indices(SHAPE)[2])[..., None]
    return out


def decay_factor(start, duration, ref):
    """Activity at ref over the frame mean of the decaying activity, by the
    midpoint rule on a fine grid."""
    lam = math.log(2) / T_HALF_S
    n = 20000
    t = start + (np.arange(n) + 0.5) * duration / n
    return 1.0 / np.mean(np.exp(-lam * (t - ref)))


def fit(x, y):
    """Ordinary least squares: slope, intercept."""
    slope, intercept = np.polyfit(x, y, 1)
    return slope, intercept


def trapezoid_from_zero(tm, c):
    """Running integral over the midpoints from (0, 0)."""
    t = np.concatenate([[0], tm])
    v = np.concatenate([[0], c])
    return np.cumsum(np.diff(t) * (v[1:] + v[:-1]) / 2)


def sampled_plasma(tm, times=SAMPLES_MIN, values=None):
    """The plasma as petmaps takes it: the samples (min, kBq/mL; plasma()
    at SAMPLES_MIN unless given) interpolated linearly (rising from 0 at the
    injection), and the integral of that."""
    ts = np.concatenate([[0], times])
    vs = np.concatenate([[0], plasma(times) if values is None else values])
    cum = np.concatenate([[0], np.cumsum(np.diff(ts) * (vs[1:] + vs[:-1]) / 2)])
    value = np.interp(tm, ts, vs)
    k = np.searchsorted(ts, tm, side="right") - 1
    integral = cum[k] + (tm - ts[k]) * (vs[k] + value) / 2
    return value, integral


class PetmapsDataset(ScratchCase):
    """A BIDS-PET dataset written test by test, and petmaps run on it."""

    def setUp(self):
        super().setUp()
        self.bids = self.path("bids")
        self.out = self.path("out")
        os.makedirs(self.bids)
        self.dump("dataset_description.json", {"Name": "test", "BIDSVersion": "1.9.0"})
        self.scans = {}

    def dump(self, rel, obj):
        path = os.path.join(self.bids, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            if isinstance(obj, str):
                f.write(obj)
            else:
                json.dump(obj, f)
        return path

    def scan(self, sub, ses, decay="none", units="kBq/mL", blood=True, scale=True, trc="FDG", bend=None, **extra):
        """One scan, stored as decay says: "none" (not corrected), "injection"
        (corrected to it) or "start" (corrected to 120 s); extra fields of
        the sidecar replace its own (None leaves one out). Returns its
        entities."""
        ents = f"sub-{sub}" + (f"_ses-{ses}" if ses else "") + f"_trc-{trc}"
        folder = f"sub-{sub}/" + (f"ses-{ses}/" if ses else "") + "pet/"
        values = corrected_frames(scale, bend)
        side = {"TimeZero": "10:00:00", "ScanStart": 0, "InjectionStart": 0, "FrameTimesStart": STARTS,
                "FrameDuration": DURATIONS, "Units": units, "TracerRadionuclide": "F18"}
        for k, (s, d) in enumerate(zip(STARTS, DURATIONS)):
            if decay == "none":
                values[..., k] /= decay_factor(s, d, 0)
            elif decay == "start":
                values[..., k] *= math.exp(-math.log(2) / T_HALF_S * 120)
        side["ImageDecayCorrected"] = decay != "none"
        if decay != "none":
            side["ImageDecayCorrectionTime"] = 0 if decay == "injection" else 120
        side.update(extra)
        side = {k: v for k, v in side.items() if v is not None}
        stored = (values * (1000 if units == "Bq/mL" else 1)).astype(np.float32)
        os.makedirs(os.path.join(self.bids, folder), exist_ok=True)
        nib.save(nib.Nifti1Image(stored, affine()), os.path.join(self.bids, folder + ents + "_pet.nii.gz"))
        self.dump(folder + ents + "_pet.json", side)
        if blood:
            rows = "".join(f"{t * 60:.3f}\t{v:.9g}\n" for t, v in zip(SAMPLES_MIN, plasma(SAMPLES_MIN)))
            self.dump(folder + ents + "_recording-manual_blood.tsv", "time\tplasma_radioactivity\n" + rows)
            self.dump(folder + ents + "_recording-manual_blood.json",
                      {"time": {"Units": "s"}, "plasma_radioactivity": {"Units": "kBq/mL"}})
        seg = f"derivatives/seg/sub-{sub}/" + (f"ses-{ses}/" if ses else "") + "pet/"
        os.makedirs(os.path.join(self.bids, seg), exist_ok=True)
        nib.save(nib.Nifti1Image(segmentation().astype(np.int16), affine()),
                 os.path.join(self.bids, seg + f"sub-{sub}" + (f"_ses-{ses}" if ses else "") + "_space-pet_dseg.nii.gz"))
        self.dump("derivatives/seg/dseg.tsv",
                  "index\tname\n" + "".join(f"{i}\t{n}\n" for i, n in LABELS.items()))
        self.scans[ents] = (folder, stored, units, decay)
        return ents

    def corrected(self, ents):
        """The stored frames back in kBq/mL decay-corrected to the injection."""
        folder, stored, units, decay = self.scans[ents]
        v = stored.astype(np.float64) / (1000 if units == "Bq/mL" else 1)
        for k, (s, d) in enumerate(zip(STARTS, DURATIONS)):
            if decay == "none":
                v[..., k] *= decay_factor(s, d, 0)
            elif decay == "start":
                v[..., k] /= math.exp(-math.log(2) / T_HALF_S * 120)
        return v

    def petmaps(self, *args):
        return self.run_prog("petmaps", *args)

    def files(self, root):
        out = []
        for d, _, names in os.walk(root):
            out += [os.path.relpath(os.path.join(d, n), root) for n in names]
        return sorted(out)

    def regions(self, path):
        with open(path) as f:
            lines = f.read().splitlines()
        head = lines[0].split("\t")
        return [dict(zip(head, line.split("\t"))) for line in lines[1:]]


@unittest.skipIf(nib is None, "nibabel is not installed")
class Petmaps(PetmapsDataset):

    def test_patlak_of_two_participants_with_sessions(self):
        a = self.scan("01", "a", decay="none", units="Bq/mL")
        b = self.scan("01", "b", decay="injection")
        c = self.scan("02", "a", decay="start")
        self.dump("participants.tsv", "participant_id\tglucose\nsub-01\t5.5\nsub-02\tn/a\n")
        self.dump("participants.json", {"glucose": {"Units": "mmol/L"}})
        before = self.files(self.bids)
        # An output folder a shell would misread unquoted: the provenance's
        # command line gives it back as it was.
        self.out = self.path("out 'a' $b")
        args = [self.bids, self.out, "participant", "--model", "patlak", "--tstar", "10",
                "--seg", os.path.join(self.bids, "derivatives/seg"), "--glucose-column", "glucose", "--jobs", "2"]
        r = self.petmaps(*args)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.files(self.bids), before)
        # In a log: each step of each scan once, in order, on a line of its own; nothing redrawn.
        self.assertNotIn("\r", r.out)
        self.assertNotIn("\x1b", r.out)
        for ents in (a, b, c):
            steps = [line[len(ents) + 2:] for line in r.out.splitlines() if line.startswith(ents + ": ")]
            maps = 5 if ents.startswith("sub-01") else 4
            firsts = ["11 frames of 6 x 5 x 4, ", "plasma of 33 samples from ", "patlak fit of frames 6-11 (t* 10 min)",
                      f"{maps} maps and the region table written to "]
            self.assertEqual([next((i for i, s in enumerate(steps) if s.startswith(f)), None) for f in firsts],
                             sorted(steps.index(s) for s in steps if any(s.startswith(f) for f in firsts)), steps)
            self.assertEqual(sum(any(s.startswith(f) for f in firsts) for s in steps), 4, steps)
        self.assertTrue(r.out.endswith("3 scans, 3 mapped, 0 failed\n"))

        tm = midpoints()
        cp, icp = sampled_plasma(tm)
        used = tm >= 10
        seg = segmentation()
        for ents in (a, b, c):
            folder = self.scans[ents][0]
            stem = os.path.join(self.out, folder, ents + "_model-patlak_")
            glucose = 5.5 * 18.016 if ents.startswith("sub-01") else None
            params = ["ki", "kise", "intercept", "r2"] + (["mrglu"] if glucose else [])
            self.assertEqual(os.path.exists(stem + "desc-mrglu_map.nii.gz"), glucose is not None)
            for p in params:
                img = nib.load(stem + f"desc-{p}_map.nii.gz")
                self.assertEqual(img.shape, SHAPE)
                self.assertEqual(img.get_data_dtype(), np.float32)
                np.testing.assert_allclose(img.affine, affine(), atol=1e-5)
            # Each region's mean Ki is the Patlak slope of its mean curve.
            v = self.corrected(ents)
            rows = {row["region"]: row for row in self.regions(stem + "regions.tsv")}
            self.assertEqual(sorted(rows), sorted(LABELS.values()))
            for index, name in LABELS.items():
                curve = v[seg == index].mean(axis=0)
                ki, icpt = fit(icp[used] / cp[used], curve[used] / cp[used])
                row = rows[name]
                self.assertEqual(int(row["index"]), index)
                self.assertEqual(int(row["voxels"]), int((seg == index).sum()))
                self.assertAlmostEqual(float(row["ki"]) / ki, 1, delta=2e-4, msg=(ents, name))
                self.assertAlmostEqual(float(row["intercept"]), icpt, delta=2e-4 * abs(icpt) + 1e-6)
                if glucose:
                    self.assertAlmostEqual(float(row["mrglu"]) / (glucose * ki / (0.65 * 1.03)), 1, delta=2e-4)
                self.assertEqual(row["tstar_warning"], "")
            # The voxel maps: a voxel's own fit.
            kimap = np.asarray(nib.load(stem + "desc-ki_map.nii.gz").dataobj)
            x, y = icp[used] / cp[used], v[3, 2, 1][used] / cp[used]
            ki, icpt = fit(x, y)
            self.assertAlmostEqual(float(kimap[3, 2, 1]) / ki, 1, delta=2e-4)
            # Beside it, the same line's intercept, R² and standard error of the slope.
            res = y - (icpt + ki * x)
            sxx = ((x - x.mean()) ** 2).sum()
            expect = {"intercept": icpt, "r2": 1 - (res ** 2).sum() / ((y - y.mean()) ** 2).sum(),
                      "kise": np.sqrt((res ** 2).sum() / (len(x) - 2) / sxx)}
            for p, value in expect.items():
                got = float(np.asarray(nib.load(stem + f"desc-{p}_map.nii.gz").dataobj)[3, 2, 1])
                # The residuals here are float storage's, so the SE is small: compared relatively.
                delta = 0.02 * value if p == "kise" else 2e-4 * abs(value) + 1e-6
                self.assertAlmostEqual(got, value, delta=delta, msg=(ents, p))

            with open(stem + "desc-ki_map.json") as f:
                prov = json.load(f)
            self.assertEqual(prov["Quantity"], "Ki")
            self.assertEqual(prov["Units"], "1/min")
            self.assertEqual(prov["Model"], "patlak")
            self.assertEqual(prov["TStar"], 10)
            self.assertEqual(prov["FramesUsed"], [k + 1 for k in range(len(tm)) if used[k]])
            self.assertEqual(prov["FrameTimesStart"], STARTS)
            self.assertEqual(prov["FrameDuration"], DURATIONS)
            self.assertAlmostEqual(prov["HalfLife"], T_HALF_S, places=6)
            self.assertIn("decay-corrected to the injection", prov["DecayCorrection"])
            self.assertEqual(prov["GeneratedBy"]["Name"], "petmaps")
            self.assertEqual(shlex.split(prov["GeneratedBy"]["CommandLine"])[1:], args)
            self.assertIn(f"bids:raw:{folder}{ents}_pet.nii.gz", prov["Sources"])
            self.assertIn(f"bids:raw:{folder}{ents}_recording-manual_blood.tsv", prov["Sources"])
            # One recording of plasma, no fraction measured: used as it is.
            self.assertEqual(prov["BloodRecordings"], [f"bids:raw:{folder}{ents}_recording-manual_blood.tsv"])
            self.assertIs(prov["PlasmaFromWholeBlood"], False)
            self.assertEqual((prov["ParentFractionModel"], prov["ParentFractionParameters"]), ("none", {}))
            self.assertTrue(any(s.startswith("bids:raw:derivatives/seg/") for s in prov["Sources"]))
            self.assertNotIn("ReferenceRegion", prov)
            if glucose:
                self.assertAlmostEqual(prov["Glucose"], glucose)
                self.assertEqual(prov["LumpedConstant"], 0.65)
                self.assertIn("participants.tsv", prov["GlucoseSource"])
            else:
                self.assertNotIn("Glucose", prov)

        with open(os.path.join(self.out, "dataset_description.json")) as f:
            desc = json.load(f)
        self.assertEqual(desc["DatasetType"], "derivative")
        self.assertEqual(desc["GeneratedBy"][0]["Name"], "petmaps")
        self.assertEqual(desc["DatasetLinks"]["raw"], "file://" + os.path.realpath(self.bids))

        g = self.petmaps(self.bids, self.out, "group")
        self.assertEqual(g.status, 0, g)
        rows = self.regions(os.path.join(self.out, "group_model-patlak_regions.tsv"))
        self.assertEqual(len(rows), 3 * len(LABELS))
        self.assertEqual({(row["participant_id"], row["session"]) for row in rows},
                         {("sub-01", "ses-a"), ("sub-01", "ses-b"), ("sub-02", "ses-a")})
        self.assertTrue(all(row["status"] == "ok" for row in rows))
        self.assertTrue(all(row["mrglu"] == "n/a" for row in rows if row["participant_id"] == "sub-02"))

    def test_blood_recordings_combined(self):
        # An autosampler of whole blood every 10 s to 10 min and manual draws
        # of plasma, whole blood and parent fraction; the frames follow the
        # parent plasma, plasma() here. Total plasma = parent / f, f a Hill
        # function; whole blood = total / 1.15.
        ents = self.scan("01", None, blood=False)
        a, b, c = 0.6, 2.0, 100.0

        def fraction(t):
            return 1 - a * t ** b / (c + t ** b)

        def total(t):
            return plasma(t) / fraction(t)

        auto_min = np.arange(0, 61) / 6.0
        manual_min = np.array([2.0, 5, 10, 15, 20, 30, 40, 50, 60, 70])
        auto_wb = np.array([float(f"{v:.9g}") for v in total(auto_min) / 1.15])
        manual_p = np.array([float(f"{v:.9g}") for v in total(manual_min)])
        manual_wb = np.array([float(f"{v:.9g}") for v in total(manual_min) / 1.15])
        manual_f = np.array([float(f"{v:.9g}") for v in fraction(manual_min)])
        base = "sub-01/pet/" + ents + "_recording-"
        self.dump(base + "autosampler_blood.tsv", "time\twhole_blood_radioactivity\n" +
                  "".join(f"{t * 60:.3f}\t{v!r}\n" for t, v in zip(auto_min, auto_wb)))
        self.dump(base + "autosampler_blood.json",
                  {"time": {"Units": "s"}, "whole_blood_radioactivity": {"Units": "kBq/mL"}})
        self.dump(base + "manual_blood.tsv",
                  "time\tplasma_radioactivity\twhole_blood_radioactivity\tmetabolite_parent_fraction\n" +
                  "".join(f"{t * 60:.3f}\t{p!r}\t{w!r}\t{f!r}\n"
                          for t, p, w, f in zip(manual_min, manual_p, manual_wb, manual_f)))
        self.dump(base + "manual_blood.json", {"time": {"Units": "s"}, "MetaboliteAvail": True,
                                               "plasma_radioactivity": {"Units": "kBq/mL"},
                                               "whole_blood_radioactivity": {"Units": "kBq/mL"}})

        # Independently: the autosampler's samples to its last (10 min), as
        # plasma through the mean ratio of the manual draws; the manual
        # plasma after it; each times the fraction.
        ratio = float(np.mean(manual_p / manual_wb))
        later = manual_min > auto_min[-1]
        times = np.concatenate([auto_min, manual_min[later]])
        total_plasma = np.concatenate([auto_wb * ratio, manual_p[later]])
        models = {"hill": fraction(times),
                  "linear": np.interp(times, manual_min, manual_f)}
        tm = midpoints()
        used = tm >= 10
        seg = segmentation()
        v = self.corrected(ents)
        for model, f in models.items():
            with self.subTest(model=model):
                out = self.path("out-" + model)
                r = self.petmaps(self.bids, out, "participant", "--model", "patlak", "--tstar", "10",
                                 "--seg", os.path.join(self.bids, "derivatives/seg"), "--blood-model", model)
                self.assertEqual(r.status, 0, r)
                self.assertIn(f"plasma of {len(times)} samples from {ents}_recording-autosampler_blood.tsv and "
                              f"{ents}_recording-manual_blood.tsv (parent fraction: {model})", r.out)
                cp, icp = sampled_plasma(tm, times, total_plasma * f)
                stem = os.path.join(out, "sub-01/pet", ents + "_model-patlak_")
                rows = {row["region"]: row for row in self.regions(stem + "regions.tsv")}
                for index, name in LABELS.items():
                    curve = v[seg == index].mean(axis=0)
                    ki, _ = fit(icp[used] / cp[used], curve[used] / cp[used])
                    self.assertAlmostEqual(float(rows[name]["ki"]) / ki, 1, delta=2e-4, msg=name)
                with open(stem + "desc-ki_map.json") as fh:
                    prov = json.load(fh)
                self.assertEqual(prov["BloodRecordings"], [f"bids:raw:{base}autosampler_blood.tsv",
                                                           f"bids:raw:{base}manual_blood.tsv"])
                self.assertIn("up to its last sample at 10 min, then the samples of", prov["BloodMerge"])
                self.assertAlmostEqual(prov["PlasmaFromWholeBlood"], ratio, delta=1e-6)
                self.assertEqual(prov["ParentFractionModel"], model)
                expect = {"a": a, "b": b, "c": c} if model == "hill" else {}
                self.assertEqual(sorted(prov["ParentFractionParameters"]), sorted(expect))
                for name, value in expect.items():
                    self.assertAlmostEqual(prov["ParentFractionParameters"][name] / value, 1, delta=1e-4, msg=name)

    def test_a_bad_sidecar_stays_with_its_scan(self):
        good = self.scan("01", None)
        args = [self.bids, self.out, "participant", "--model", "patlak", "--tstar", "10", "--glucose", "100"]
        # (sidecar fields, text of the message)
        cases = [
            ({"FrameDuration": DURATIONS[:-1]}, 'field "FrameDuration" has 10 values'),
            ({"TracerRadionuclide": None}, "the radionuclide is not known"),
            ({"Units": "SUV"}, 'unknown units "SUV"'),
        ]
        for fields, text in cases:
            with self.subTest(text=text):
                bad = self.scan("02", None, **fields)
                r = self.petmaps(*args)
                self.assertEqual(r.status, 255, r)
                self.assertIn(bad + ": ", r.err)
                self.assertIn(text, r.err)
                self.assertTrue(os.path.exists(os.path.join(self.out, "sub-01/pet",
                                                            good + "_model-patlak_desc-ki_map.nii.gz")))
                failed = os.path.join(self.out, "sub-02/pet", bad + "_model-patlak_failed.json")
                with open(failed) as f:
                    message = json.load(f)["Message"]
                self.assertIn(text, message)
                self.assertEqual([n for n in os.listdir(os.path.join(self.out, "sub-02/pet")) if not n.startswith(".")],
                                 [os.path.basename(failed)])
                g = self.petmaps(self.bids, self.out, "group")
                self.assertEqual(g.status, 0, g)
                rows = self.regions(os.path.join(self.out, "group_model-patlak_regions.tsv"))
                self.assertEqual([(row["scan"], row["status"]) for row in rows], [(good, "ok"), (bad, "failed")])
                self.assertEqual(rows[1]["message"], message)

        # Mapped once the sidecar is right: the record goes.
        self.scan("02", None)
        r = self.petmaps(*args, "--participant-label", "02")
        self.assertEqual(r.status, 0, r)
        self.assertFalse(os.path.exists(failed))
        self.assertTrue(os.path.exists(os.path.join(self.out, "sub-02/pet", bad + "_model-patlak_desc-ki_map.nii.gz")))

    def test_voxels_split_across_threads(self):
        ents = self.scan("01", None)
        maps = {}
        for jobs in ("1", "3"):
            out = self.path("out" + jobs)
            r = self.petmaps(self.bids, out, "participant", "--model", "logan", "--tstar", "10", "--jobs", jobs)
            self.assertEqual(r.status, 0, r)
            self.assertIn(f"on {jobs} thread", r.out)
            maps[jobs] = [np.asarray(nib.load(os.path.join(out, "sub-01/pet", ents + f"_model-logan_desc-{p}_map.nii.gz"))
                                     .dataobj) for p in ("vt", "vtse", "intercept", "r2")]
        for one, three in zip(maps["1"], maps["3"]):
            np.testing.assert_array_equal(one, three)
        self.assertTrue(np.all(np.isfinite(maps["1"][0])))

    def test_reference_models_against_numpy(self):
        ents = self.scan("01", "a", decay="injection", blood=False, scale=False)
        seg = segmentation()
        v = self.corrected(ents)
        tm = midpoints()
        used = tm >= 15
        ref = v[seg == 3].mean(axis=0)
        iref = trapezoid_from_zero(tm, ref)
        for model, k2, slope in (("logan-ref", None, "dvr"), ("logan-ref", "0.2", "dvr"), ("ki-ref", None, "ki")):
            args = [self.bids, self.out, "participant", "--model", model, "--tstar", "15", "--seg",
                    os.path.join(self.bids, "derivatives/seg"), "--ref-region", "cerebellum"]
            if k2:
                args += ["--k2prime", k2]
            r = self.petmaps(*args)
            self.assertEqual(r.status, 0, r)
            label = model.replace("-", "")  # an entity's value: letters and digits
            stem = os.path.join(self.out, "sub-01/ses-a/pet", ents + f"_model-{label}_")
            rows = {row["region"]: row for row in self.regions(stem + "regions.tsv")}
            for index, name in LABELS.items():
                c = v[seg == index].mean(axis=0)
                if model == "logan-ref":
                    x = (iref + (ref / float(k2) if k2 else 0)) / c
                    y = trapezoid_from_zero(tm, c) / c
                else:
                    x, y = iref / ref, c / ref
                expected, _ = fit(x[used], y[used])
                # The reference against itself: slope 0 (ki-ref), 1 (logan-ref).
                self.assertAlmostEqual(float(rows[name][slope]), expected, delta=2e-4 * abs(expected) + 1e-6,
                                       msg=(model, name))
            with open(stem + f"desc-{slope}_map.json") as f:
                prov = json.load(f)
            self.assertEqual(prov["ReferenceRegion"], {"Name": "cerebellum", "Index": 3})
            self.assertEqual(prov.get("K2Prime"), float(k2) if k2 else None)
            self.assertNotIn("LumpedConstant", prov)
        # Every model reaches the group level under its entity label.
        r = self.petmaps(self.bids, self.out, "group")
        self.assertEqual(r.status, 0, r)
        for label in ("loganref", "kiref"):
            rows = self.regions(os.path.join(self.out, f"group_model-{label}_regions.tsv"))
            self.assertEqual({row["region"] for row in rows}, set(LABELS.values()), label)

    def test_tstar_before_the_plot_is_linear(self):
        # Cortex three times its Patlak line before 20 min, white matter
        # zigzagging about it throughout, the rest on it.
        tm = midpoints()
        bend = {1: np.where(tm < 20, 3.0, 1.0), 2: np.where(np.arange(len(tm)) % 2, 1.3, 1.0)}
        ents = self.scan("01", None, decay="injection", bend=bend)
        cp, icp = sampled_plasma(tm)
        v = self.corrected(ents)
        seg = segmentation()

        def earliest(curve, tolerance):
            """The first start frame (3 points or more) whose line keeps
            every point from it within tolerance of max |y| there."""
            x, y = icp / cp, curve / cp
            for k in range(len(tm) - 2):
                slope, icpt = fit(x[k:], y[k:])
                if np.max(np.abs(y[k:] - (icpt + slope * x[k:]))) <= tolerance * np.max(np.abs(y[k:])):
                    return k
            return None

        first = int(np.argmax(tm >= 10))
        seen = set()
        for tolerance in (None, "0.14"):
            tol = float(tolerance or 0.1)
            args = [self.bids, self.out, "participant", "--model", "patlak", "--tstar", "10", "--glucose", "100",
                    "--seg", os.path.join(self.bids, "derivatives/seg")]
            r = self.petmaps(*args + (["--tstar-tolerance", tolerance] if tolerance else []))
            self.assertEqual(r.status, 0, r)
            rows = {row["region"]: row for row in self.regions(
                os.path.join(self.out, "sub-01/pet", ents + "_model-patlak_regions.tsv"))}
            early = []
            with open(os.path.join(self.out, "sub-01/pet", ents + "_model-patlak_qc.json")) as f:
                record = json.load(f)
            self.assertEqual(record["TStarTolerance"], tol)
            linear_from = {fit["Name"]: fit["LinearFrom"] for fit in record["RegionFits"]}
            for index, name in LABELS.items():
                e = earliest(v[seg == index].mean(axis=0), tol)
                seen.add((name, e))
                # The record, and so the page, gives the earliest start beside t*.
                if e is None:
                    self.assertIsNone(linear_from[name], name)
                else:
                    self.assertAlmostEqual(linear_from[name], tm[e], places=9, msg=name)
                if e is None:
                    want = f"t* 10 min: the plot stays within {tol * 100:g} % of its line from no start frame"
                    early.append(f"{name} (from no frame)")
                elif e > first:
                    want = f"t* 10 min is before {tm[e]:g} min, from where the plot stays within {tol * 100:g} % of its line"
                    early.append(f"{name} (from {tm[e]:g} min)")
                else:
                    want = ""
                self.assertEqual(rows[name]["tstar_warning"], want, (tolerance, name))
            self.assertTrue(early, tolerance)
            line = (f"{ents}: Warning: t* 10 min is before the plot stays within {tol * 100:g} % of its line in "
                    f"{len(early)} region{'s' if len(early) > 1 else ''}: {', '.join(early)}\n")
            self.assertIn(line, r.out)
            self.assertEqual(r.out.count("Warning"), 1)
        # The cases: cortex linear late, then early enough; white matter never; cerebellum from the start.
        self.assertEqual(seen, {("cortex", 6), ("cortex", 3), ("white matter", None), ("cerebellum", 0)})

    def test_progress_on_a_terminal(self):
        a = self.scan("01", None)
        b = self.scan("02", None, FrameDuration=DURATIONS[:-1])  # refused
        master, slave = pty.openpty()
        cols = 60
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
        proc = subprocess.Popen([program("petmaps"), self.bids, self.out, "participant", "--model", "patlak",
                                 "--tstar", "10", "--glucose", "100", "--jobs", "1"],
                                stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        raw = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's far side is closed
                break
            if not chunk:
                break
            raw += chunk
        err = proc.communicate()[1].decode()
        self.assertEqual(proc.returncode, 255)
        os.close(master)
        out = raw.decode()
        # Redrawn lines: back to the line's start, the text, the rest of the row cleared.
        redraws = re.findall(r"\r([^\r\n]*)\x1b\[K", out)
        self.assertTrue(any(d.startswith(f"[0/2] {a}: 11 frames of") for d in redraws), redraws)
        for d in redraws:
            self.assertLessEqual(len(d), cols - 1, d)
            self.assertRegex(d, r"^(\[[0-2]/2\] (sub-0[12]_trc-FDG: .*)?)?$")
            if ": voxels [" in d:
                self.assertRegex(d, r": voxels \[#*-*\] \d+%")
        # What stays once the line is redrawn: the mapped scan's last step, the pages and the closing
        # line; the refused scan's message is on stderr.
        kept = [line.split("\r")[-1].replace("\x1b[K", "") for line in out.split("\r\n")]
        figures = os.path.join(self.out, "sub-01", "figures")
        self.assertEqual([k for k in kept if k], [f"{a}: 6 figures written to {figures}",
                                                  f"{os.path.join(self.out, 'sub-01.html')}: quality-control page",
                                                  f"{os.path.join(self.out, 'sub-02.html')}: quality-control page",
                                                  "2 scans, 1 mapped, 1 failed"])
        self.assertIn(f"{b}: ", err)
        self.assertIn('"FrameDuration" has 10 values', err)

    def test_argument_errors(self):
        self.scan("01", None)
        seg = os.path.join(self.bids, "derivatives/seg")
        base = [self.bids, self.out, "participant"]
        cases = [
            [],
            [self.bids],
            [self.bids, self.out, "subject"],
            base + ["--tstar", "10"],
            base + ["--model", "patlak"],
            base + ["--model", "srtm", "--tstar", "10"],
            base + ["--model", "patlak", "--tstar", "ten"],
            base + ["--model", "logan-ref", "--tstar", "10", "--seg", seg],
            base + ["--model", "logan", "--tstar", "10", "--glucose", "100"],
            base + ["--model", "patlak", "--tstar", "10", "--k2prime", "0.1"],
            base + ["--model", "patlak", "--tstar", "10", "--jobs", "0"],
            base + ["--model", "patlak", "--tstar", "10", "--seg", seg, "--tstar-tolerance", "0"],
            base + ["--model", "patlak", "--tstar", "10", "--seg", seg, "--tstar-tolerance", "1.5"],
            base + ["--model", "patlak", "--tstar", "10", "--tstar-tolerance", "0.1"],
            base + ["--model", "patlak", "--tstar", "10", "--blood-model", "spline"],
            base + ["--model", "patlak", "--tstar", "10", "--blood-model", "hill", "--no-parent-fraction"],
            base + ["--model", "ki-ref", "--tstar", "10", "--seg", seg, "--ref-region", "3", "--blood-model", "none"],
            base + ["--model", "patlak", "--tstar", "10", "--participant-label"],
            base + ["--model", "patlak", "--tstar", "10", "--bogus"],
            [self.bids, self.out, "group", "--model", "patlak"],
            [self.bids, self.bids, "participant", "--model", "patlak", "--tstar", "10"],
            [self.bids, os.path.join(self.bids, "derivatives", "petmaps"), "participant", "--model", "patlak",
             "--tstar", "10"],
            [self.path("nowhere"), self.out, "group"],
        ]
        before = self.files(self.bids)
        for args in cases:
            r = self.petmaps(*args)
            self.assertEqual(r.status, 251, (args, r))
            self.assertIn("Usage: petmaps", r.out)
        self.assertEqual(self.files(self.bids), before)
        self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main()
