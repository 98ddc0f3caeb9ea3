"""petimport: BIDS-PET studies written with nibabel (decay-corrected and not,
Bq/mL and kBq/mL, F-18 and C-11) imported into frame pairs, blood and
reference files, checked against the activity they were made from; and the
refusals, each with its message, status 255 and nothing written."""

import json
import math
import os
import shutil
import subprocess
import unittest

from suite import ScratchCase, parse_header, read_img

try:
    import nibabel as nib
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None
try:
    import pydicom
    from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid
except ImportError:  # pragma: no cover
    pydicom = None

DCM2NIIX = shutil.which("dcm2niix")

HALF_LIFE_MIN = {"F18": 109.77, "C11": 20.364}
SHAPE = (6, 5, 4)
VOXEL_MM = (2.0, 2.5, 3.0)
STARTS = [0.0, 60.0, 120.0, 300.0, 600.0]
DURATIONS = [60.0, 60.0, 180.0, 300.0, 600.0]


def affine():
    return np.diag(list(VOXEL_MM) + [1.0]) + np.array(
        [[0, 0, 0, -6], [0, 0, 0, -5], [0, 0, 0, -4], [0, 0, 0, 0]])


def measured(frames=len(STARTS)):
    """kBq/mL as the scanner counts them, decaying: a pattern per voxel
    times a curve per frame, with a few negative (noise) voxels."""
    x, y, z = np.indices(SHAPE)
    pattern = 1.0 + x + 2 * y + 3 * z
    pattern[0, 0, 0] = -0.5
    curve = [5.0, 9.0, 7.5, 6.0, 4.0, 3.0][:frames]
    return np.stack([pattern * c for c in curve], axis=-1)


def hms(seconds):
    s = int(round(seconds))
    return "{:02d}:{:02d}:{:02d}".format(s // 3600, s // 60 % 60, s % 60).encode()


def decay_factor(start, duration, ref, half_life):
    """Activity at ref over the frame mean of the decaying activity, by the
    midpoint rule on a fine grid (independent of the closed form)."""
    lam = math.log(2) / half_life
    n = 20000
    t = start + (np.arange(n) + 0.5) * duration / n
    return 1.0 / np.mean(np.exp(-lam * (t - ref)))


@unittest.skipIf(nib is None, "nibabel is not installed")
class Import(ScratchCase):

    def study(self, name, values, sidecar, suffix=".nii.gz"):
        img = nib.Nifti1Image(values.astype(np.float32), affine())
        img.header.set_xyzt_units("mm", "sec")
        path = self.path(name + suffix)
        nib.save(img, path)
        with open(self.path(name + ".json"), "w") as f:
            json.dump(sidecar, f)
        return path

    def sidecar(self, **fields):
        s = {"TimeZero": "10:00:00", "ScanStart": 0, "InjectionStart": 0,
             "FrameTimesStart": STARTS, "FrameDuration": DURATIONS, "Units": "Bq/mL",
             "TracerRadionuclide": "F18", "ImageDecayCorrected": False}
        s.update(fields)
        return {k: v for k, v in s.items() if v is not None}

    def frames(self, base, count):
        out = []
        for n in range(1, count + 1):
            name = f"{base}F{n}" if count > 1 else f"{base}F"
            h = parse_header(self.read(name + ".hdr"))
            v = read_img(self.path(name + ".img"), h["datatype"])
            out.append((h, np.array(v, dtype=float).reshape(SHAPE[::-1]).transpose()))
        return out

    def test_frames_hold_the_measured_activity_within_one_stored_step(self):
        # (nuclide, decay-corrected and to what time (s), units, per kBq/mL)
        cases = [("F18", 0.0, "Bq/mL", 1000.0), ("F18", None, "kBq/mL", 1.0),
                 ("C11", 120.0, "kBq/mL", 1.0), ("C11", None, "Bq/mL", 1000.0),
                 ("F18", 30.0, "MBq/mL", 1e-3)]
        truth = measured()
        for nuclide, ref, units, per in cases:
            with self.subTest(nuclide=nuclide, ref=ref, units=units):
                name = f"sub-{nuclide}{ref is not None}{units[0]}"
                values = truth * per
                fields = {"Units": units, "TracerRadionuclide": nuclide,
                          "ImageDecayCorrected": ref is not None}
                if ref is not None:
                    fields["ImageDecayCorrectionTime"] = ref
                    hl = HALF_LIFE_MIN[nuclide] * 60
                    for k in range(len(STARTS)):
                        values[..., k] *= decay_factor(STARTS[k], DURATIONS[k], ref, hl)
                image = self.study(name + "_pet", values, self.sidecar(**fields))
                r = self.run_prog("petimport", image)
                self.assertEqual(r.status, 0, r)
                self.assertIn("Decay correction undone" if ref is not None else "not decay-corrected", r.out)
                self.assertEqual("C-11 frames: kinmap corrects decay for F-18 only" in r.out,
                                 nuclide == "C11", r)
                frames = self.frames(name, len(STARTS))
                scales = {h["funused1"] for h, _ in frames}
                self.assertEqual(len(scales), 1, "one scale for the whole study")
                step = scales.pop()
                # The largest magnitude fills the 16-bit range.
                self.assertAlmostEqual(np.abs(truth).max() / step, 32766, delta=1.0)
                for k, (h, stored) in enumerate(frames):
                    self.assertEqual((h["datatype"], h["bitpix"]), (4, 16))
                    self.assertEqual(h["dim"][:6], (4,) + SHAPE + (1, int(DURATIONS[k])))
                    self.assertEqual(h["exp_time"],
                                     "{:02d}:{:02d}:{:02d}".format(int(STARTS[k]) // 3600,
                                                                   int(STARTS[k]) // 60 % 60,
                                                                   int(STARTS[k]) % 60).encode())
                    np.testing.assert_allclose(h["pixdim"][1:4], VOXEL_MM, rtol=1e-6)
                    self.assertEqual(h["patient_id"], name[:9].encode())
                    # The nuclide recorded for refmap's preset check.
                    self.assertEqual(h["aux_file"], {"F18": b"nuclide F-18", "C11": b"nuclide C-11"}[nuclide])
                    self.assertEqual((h["glmax"], h["glmin"]), (stored.max(), stored.min()))
                    # Negative counts are kept, as a signed 16-bit value holds them.
                    self.assertLess(stored[0, 0, 0], 0)
                    err = np.abs(stored * step - truth[..., k])
                    self.assertLessEqual(err.max(), step * 0.5 + 1e-6 * np.abs(truth).max())

    def test_frames_numbered_in_time_order_and_8_bits(self):
        order = [3, 0, 4, 1, 2]
        truth = measured()
        image = self.study("mixed", truth[..., order] * 1000,
                           self.sidecar(FrameTimesStart=[STARTS[i] for i in order],
                                        FrameDuration=[DURATIONS[i] for i in order]))
        r = self.run_prog("petimport", image, "--bits", "8", "--out", "s01")
        self.assertEqual(r.status, 0, r)
        self.assertIn("negative values are stored as 0", r.out)
        frames = self.frames("s01", 5)
        step = frames[0][0]["funused1"]
        self.assertAlmostEqual(truth.max() / step, 255, delta=0.01)
        for k, (h, stored) in enumerate(frames):
            self.assertEqual((h["datatype"], h["bitpix"], h["dim"][5]), (2, 8, int(DURATIONS[k])))
            self.assertEqual(h["exp_time"], hms(STARTS[k]))
            expect = np.clip(truth[..., k], 0, None)
            self.assertLessEqual(np.abs(stored * step - expect).max(), step * 0.5 + 1e-5 * truth.max())

    def test_blood_and_reference_files(self):
        truth = measured()
        image = self.study("sub-01_pet", truth, self.sidecar(Units="kBq/mL"))
        blood = "time\tplasma_radioactivity\twhole_blood_radioactivity\n" \
                "0\t0\t0\n30\t51.255\t40\n90\tn/a\t30\n600\t10.251\t8\n"
        self.write("sub-01_blood.tsv", blood)
        self.write("sub-01_blood.json", json.dumps({
            "time": {"Units": "s"}, "plasma_radioactivity": {"Units": "kBq/mL"},
            "whole_blood_radioactivity": {"Units": "kBq/mL"}}))
        mask = np.zeros(SHAPE)
        mask[2:4, 1:3, 1] = 4
        mask[0, 0, 0] = 1
        nib.save(nib.Nifti1Image(mask.astype(np.int16), affine()), self.path("ref_mask.nii"))
        r = self.run_prog("petimport", image, "--blood", "sub-01_blood.tsv", "--glucose", "95.5",
                          "--ref-mask", "ref_mask.nii", "--ref-label", "4")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("glucose", r.out)
        lines = self.read("sub-01F.blf").decode().splitlines()
        self.assertEqual(lines[0], "PLASMA 95.50,0.0000,20.0000 petimport")
        rows = [tuple(map(float, l.split(" "))) for l in lines[1:]]
        # Minutes, and per-mL values over the plasma density; n/a rows left out.
        np.testing.assert_allclose(rows, [(0, 0), (0.5, 50.0), (10.0, 10.0)], atol=1e-6)
        records = self.read("sub-01F.txt").decode().splitlines()
        self.assertEqual(len(records), 5)
        for k, rec in enumerate(records):
            number, label, rest = rec.split(" ")
            cols = list(map(float, rest.split(",")))
            self.assertEqual((int(number), label), (k + 1, f"fr{k + 1:02d}"))
            self.assertAlmostEqual(cols[0], DURATIONS[k] / 60, places=5)
            self.assertAlmostEqual(cols[1], (STARTS[k] + DURATIONS[k] / 2) / 60, places=5)
            self.assertEqual(cols[2:6], [0, 0, 0, 0])
            self.assertAlmostEqual(cols[6], truth[2:4, 1:3, 1, k].mean(), places=4)

        # Without --glucose the file is written with 0 and a warning; a mask
        # of several labels needs --ref-label, or --ref-all-labels for any
        # non-zero voxel.
        r = self.run_prog("petimport", image, "--ref-mask", "ref_mask.nii", "--out", "nolabel")
        self.assertEqual(r.status, 255, r)
        self.assertIn("ref_mask.nii: labels 1, 4 and no --ref-label: the reference would be every labelled voxel; "
                      "give --ref-label N for the reference region, or --ref-all-labels for every non-zero voxel",
                      r.out)
        r = self.run_prog("petimport", image, "--blood", "sub-01_blood.tsv", "--ref-mask", "ref_mask.nii",
                          "--ref-all-labels", "--out", "nolabel")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Warning: no --glucose", r.out)
        self.assertTrue(self.read("nolabelF.blf").startswith(b"PLASMA 0.00,"))
        first = float(self.read("nolabelF.txt").decode().splitlines()[0].split(",")[-1])
        self.assertAlmostEqual(first, truth[..., 0][mask != 0].mean(), places=4)

    def test_kinmap_and_refmap_read_the_import(self):
        truth = measured() * 1000
        image = self.study("s_pet", truth, self.sidecar())
        self.write("b.tsv", "time\tplasma_radioactivity\n" +
                   "".join(f"{t}\t{50 * math.exp(-t / 600) + 5}\n" for t in range(0, 1500, 30)))
        self.write("b.json", json.dumps({"plasma_radioactivity": {"Units": "kBq/mL"}}))
        nib.save(nib.Nifti1Image((measured()[..., 0] > 20).astype(np.int16), affine()), self.path("m.nii"))
        r = self.run_prog("petimport", image, "--blood", "b.tsv", "--glucose", "90", "--ref-mask", "m.nii")
        self.assertEqual(r.status, 0, r)
        # The blood file's line 1 names frame 1's start: a fit from frame 2
        # without the headers' times would put frame 2 at 0 min.
        r = self.run_prog("kinmap", "sF", "7a", "2", "5")
        self.assertEqual(r.status, 255, r)
        self.assertIn("kinmap err: sF2.hdr: frame 2 starts at 1.0000 min from the injection, as its header records, "
                      "not at 0.0000 min, where the blood file's line 1 and the frame durations put it: "
                      "give --header-times", r.out)
        self.assertFalse(os.path.exists(self.path("fsF.hdr")))
        for args in (("1", "5"), ("2", "5", "--header-times")):
            r = self.run_prog("kinmap", "sF", "7a", *args)
            self.assertEqual(r.status, 0, (args, r))
            self.assertIn("Option 2 Blood file found", r.out)
            self.assertTrue(os.path.exists(self.path("fsF.hdr")))
        r = self.run_prog("petimport", image, "--ref-mask", "m.nii", "--bits", "8", "--out", "r")
        self.assertEqual(r.status, 0, r)
        r = self.run_prog("refmap", "rF", "1", str(SHAPE[2]), "2", "5", "5", "1", "1")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Time:15.0000, CP: ", r.out)  # frame 5: 600 s + 300 s / 2

    def test_decay_state_from_dcm2niix_fields_and_the_option(self):
        truth = measured()
        factors = [1.0 + 0.01 * k for k in range(5)]
        cases = [
            ({"Units": "BQML", "DecayCorrection": "START", "DecayFactor": factors,
              "TracerRadionuclide": None, "ImageDecayCorrected": None}, [], factors),
            ({"Units": "BQML", "DecayCorrection": "NONE", "ImageDecayCorrected": None}, [], [1] * 5),
            ({"ImageDecayCorrected": None}, ["--decay-corrected", "no"], [1] * 5),
            ({"ImageDecayCorrected": None, "TracerRadionuclide": None, "RadionuclideHalfLife": 6586.2},
             ["--decay-corrected", "yes"],
             [decay_factor(s, d, 0.0, 6586.2) for s, d in zip(STARTS, DURATIONS)]),
            # The sidecar's correction time with the option (frames corrected to 120 s).
            ({"ImageDecayCorrected": None, "ImageDecayCorrectionTime": 120}, ["--decay-corrected", "yes"],
             [decay_factor(s, d, 120.0, HALF_LIFE_MIN["F18"] * 60) for s, d in zip(STARTS, DURATIONS)]),
            # The scanner's own factors win over the ones the times would give.
            ({"ImageDecayCorrected": True, "ImageDecayCorrectionTime": 0, "DecayCorrectionFactor": factors},
             [], factors),
            ({"ImageDecayCorrected": True, "DecayFactor": factors}, [], factors),
        ]
        for i, (fields, args, applied) in enumerate(cases):
            with self.subTest(fields=fields, args=args):
                values = truth * 1000 * np.array(applied)
                image = self.study(f"d{i}", values, self.sidecar(**fields))
                r = self.run_prog("petimport", image, *args)
                self.assertEqual(r.status, 0, r)
                if "DecayCorrectionFactor" in fields or "DecayFactor" in fields:
                    self.assertIn("the scanner's factors in", r.out)
                for k, (h, stored) in enumerate(self.frames(f"d{i}", 5)):
                    known = "TracerRadionuclide" in self.sidecar(**fields) or "RadionuclideHalfLife" in fields
                    self.assertEqual(h["aux_file"], b"nuclide F-18" if known else b"none")
                    step = h["funused1"]
                    self.assertLessEqual(np.abs(stored * step - truth[..., k]).max(), step * 0.5 + 1e-4)

    def test_every_time_from_the_injection(self):
        # TimeZero at the scan start, the injection 40 minutes before it; the
        # frames listed from TimeZero, the first one 5 minutes before it;
        # corrected to the injection; blood times from TimeZero as well.
        inj, shift = -2400.0, -300.0
        truth = measured()
        hl = HALF_LIFE_MIN["F18"] * 60
        values = truth * 1000
        for k in range(len(STARTS)):
            values[..., k] *= decay_factor(STARTS[k] + shift - inj, DURATIONS[k], 0.0, hl)
        image = self.study("late_pet", values, self.sidecar(
            ScanStart=0, InjectionStart=inj, ImageDecayCorrected=True, ImageDecayCorrectionTime=inj,
            FrameTimesStart=[t + shift for t in STARTS]))
        times = [-2460, -2400, -2370, -2340, -2100, -1200, 0, 1200]
        plasma = [0, 0, 300, 200, 80, 30, 15, 10]
        self.write("late_blood.tsv", "time\tplasma_radioactivity\n" +
                   "".join(f"{t}\t{v}\n" for t, v in zip(times, plasma)))
        self.write("late_blood.json", json.dumps({"time": {"Units": "s"}, "plasma_radioactivity": {"Units": "kBq/mL"}}))
        nib.save(nib.Nifti1Image((measured()[..., 0] > 20).astype(np.int16), affine()), self.path("m.nii"))
        r = self.run_prog("petimport", image, "--blood", "late_blood.tsv", "--glucose", "95", "--ref-mask", "m.nii")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Times from the injection: -2400 s from TimeZero (InjectionStart)", r.out)
        self.assertIn("Plasma: 1 samples of 0 before the injection left out", r.out)
        from_inj = [t + shift - inj for t in STARTS]
        self.assertEqual(from_inj[0], 2100)
        for k, (h, stored) in enumerate(self.frames("late", len(STARTS))):
            self.assertEqual(h["exp_time"], hms(from_inj[k]))
            step = h["funused1"]
            self.assertLessEqual(np.abs(stored * step - truth[..., k]).max(), step * 0.5 + 1e-4)
        lines = self.read("lateF.blf").decode().splitlines()
        end = (from_inj[-1] + DURATIONS[-1]) / 60
        self.assertEqual(lines[0], f"PLASMA 95.00,35.0000,{end:.4f} petimport")
        rows = np.array([list(map(float, l.split(" "))) for l in lines[1:]])
        np.testing.assert_allclose(rows[:, 0], (np.array(times[1:]) - inj) / 60, atol=1e-6)
        np.testing.assert_allclose(rows[:, 1], np.array(plasma[1:]) / 1.0251, atol=1e-6)
        mids = [float(rec.split(",")[1]) for rec in self.read("lateF.txt").decode().splitlines()]
        np.testing.assert_allclose(mids, [(t + d / 2) / 60 for t, d in zip(from_inj, DURATIONS)], atol=1e-6)
        # kinmap on the import: frames and plasma on one axis, a map that is not 0.
        r = self.run_prog("kinmap", "--float", "--header-times", "lateF", "7a", "2", "5")
        self.assertEqual(r.status, 0, r)
        h = parse_header(self.read("flateF.hdr"))
        self.assertEqual(h["datatype"], 16)
        ki = np.array(read_img(self.path("flateF.img"), 16))
        self.assertGreater(np.count_nonzero(ki), ki.size // 2)

        # ScanStart not 0 and no InjectionStart: TimeZero is the injection.
        image = self.study("zero_pet", truth, self.sidecar(ScanStart=600, InjectionStart=None, Units="kBq/mL",
                                                           FrameTimesStart=[t + 600 for t in STARTS]))
        r = self.run_prog("petimport", image)
        self.assertEqual(r.status, 0, r)
        self.assertIn('Times from the injection: 0 s from TimeZero (TimeZero ("ScanStart" is not 0))', r.out)
        for k, (h, _) in enumerate(self.frames("zero", len(STARTS))):
            self.assertEqual(h["exp_time"], hms(STARTS[k] + 600))

    def test_parent_plasma_curve(self):
        truth = measured()
        image = self.study("p_pet", truth, self.sidecar(Units="kBq/mL"))
        times = [0, 30, 60, 120, 300, 600, 900, 1200]
        plasma = [0, 120, 90, 60, 30, 20, 15, 12]
        parent = {60: 0.95, 300: 0.7, 900: 0.45}  # measured at fewer times
        self.write("p_blood.tsv", "time\tplasma_radioactivity\tmetabolite_parent_fraction\n" +
                   "".join(f"{t}\t{v}\t{parent.get(t, 'n/a')}\n" for t, v in zip(times, plasma)))
        self.write("p_blood.json", json.dumps({"MetaboliteAvail": True, "plasma_radioactivity": {"Units": "kBq/mL"}}))
        r = self.run_prog("petimport", image, "--blood", "p_blood.tsv", "--glucose", "90", "--blood-model", "linear")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Plasma: the parent plasma curve, times metabolite_parent_fraction interpolated", r.out)
        rows = np.array([list(map(float, l.split(" "))) for l in self.read("pF.blf").decode().splitlines()[1:]])
        # Linear between the measured fractions, held beyond them.
        f = np.interp(times, sorted(parent), [parent[t] for t in sorted(parent)])
        np.testing.assert_allclose(rows[:, 0], np.array(times) / 60, atol=1e-6)
        np.testing.assert_allclose(rows[:, 1], np.array(plasma) * f / 1.0251, atol=1e-6)

        r = self.run_prog("petimport", image, "--blood", "p_blood.tsv", "--glucose", "90", "--no-parent-fraction",
                          "--out", "total")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Plasma: the total plasma curve (--no-parent-fraction)", r.out)
        rows = np.array([list(map(float, l.split(" "))) for l in self.read("totalF.blf").decode().splitlines()[1:]])
        np.testing.assert_allclose(rows[:, 1], np.array(plasma) / 1.0251, atol=1e-6)

        # The default model, a Hill function, needs a fourth fraction.
        r = self.run_prog("petimport", image, "--blood", "p_blood.tsv", "--glucose", "90", "--out", "hill")
        self.assertEqual(r.status, 255, r)
        self.assertIn("p_blood.tsv: 3 parent fractions, too few for the hill model (4 at least)", r.out)

    def test_written_where_it_runs_and_the_8_bit_reference(self):
        # The raw dataset's folder is not written to: the base is the image's
        # name in the current directory.
        os.mkdir(self.path("raw"))
        truth = measured()
        image = self.study(os.path.join("raw", "sub-02_pet"), truth, self.sidecar(Units="kBq/mL"))
        mask = np.zeros(SHAPE, np.int16)
        mask[0, 0, 0] = mask[1, 0, 0] = 1
        nib.save(nib.Nifti1Image(mask, affine()), self.path("low.nii"))
        r = self.run_prog("petimport", image, "--ref-mask", "low.nii", "--bits", "8")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(os.listdir(self.path("raw"))), ["sub-02_pet.json", "sub-02_pet.nii.gz"])
        self.assertTrue(os.path.exists(self.path("sub-02F5.hdr")) and os.path.exists(self.path("sub-02F.txt")))
        # Stored steps of the reference mean: 255 at the study's largest value.
        steps = truth[mask == 1].mean(axis=0) * 255 / truth.max()
        low = [k + 1 for k in range(len(STARTS)) if all(steps[k:] < 5)]
        self.assertEqual(low, [5], steps)
        self.assertIn(f"Warning: in 8 bits the reference mean of frame 5 is under 5 stored steps (frame 5: "
                      f"{steps[-1]:.2f} steps): the reference curve there is coarse; --bits 16 stores it finer", r.out)
        r = self.run_prog("petimport", image, "--ref-mask", "low.nii", "--out", "w16")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("stored steps", r.out)

    def test_plausibility_overrides(self):
        # Each plausibility refusal's switch takes the value as given.
        truth = measured()
        image = self.study("o_pet", truth * 1000, self.sidecar(Units="kBq/mL"))
        self.write("o_blood.tsv", "time\tplasma_radioactivity\n0\t0\n60\t50\n600\t10\n")
        self.write("o_blood.json", json.dumps({"plasma_radioactivity": {"Units": "kBq/mL"}}))
        r = self.run_prog("petimport", image, "--blood", "o_blood.tsv", "--glucose", "5.3")
        self.assertEqual(r.status, 255, r)
        self.assertIn("--glucose 5.3 mg/dL is not within 40 to 400 mg/dL: a value in mmol/L? (5.3 mmol/L x 18.016 = "
                      "95.5 mg/dL); --accept-glucose takes it as given", r.out)
        r = self.run_prog("petimport", image, "--blood", "o_blood.tsv", "--glucose", "5.3", "--accept-glucose")
        self.assertEqual(r.status, 255, r)
        ratio = truth.max() * 1000 / 50
        self.assertIn(f"o_pet.nii.gz: peak tissue {truth.max() * 1000:g} kBq/mL over the peak plasma of o_blood.tsv, "
                      f"50 kBq/mL, is {ratio:g}, not within 0.002 to 50", r.out)
        r = self.run_prog("petimport", image, "--blood", "o_blood.tsv", "--glucose", "5.3", "--accept-glucose",
                          "--accept-tissue-ratio")
        self.assertEqual(r.status, 0, r)
        self.assertTrue(self.read("oF.blf").startswith(b"PLASMA 5.30,"))


@unittest.skipIf(nib is None, "nibabel is not installed")
class Refusals(ScratchCase):
    """Each refusal: status 255, a message naming the problem, no file written."""

    def setUp(self):
        super().setUp()
        x, y, z = np.indices(SHAPE)
        self.values = np.stack([(1.0 + x + y + z) * (k + 1) for k in range(3)], axis=-1)

    def attempt(self, sidecar=None, values=None, args=(), extra=None):
        image = self.path("s_pet.nii")
        v = self.values if values is None else values
        nib.save(nib.Nifti1Image(v.astype(np.float32), np.diag([2.0, 2.0, 2.0, 1.0])), image)
        side = {"InjectionStart": 0, "FrameTimesStart": [0, 60, 120], "FrameDuration": [60, 60, 60], "Units": "Bq/mL",
                "TracerRadionuclide": "18F", "ImageDecayCorrected": True, "ImageDecayCorrectionTime": 0}
        side.update(sidecar or {})
        self.write("s_pet.json", json.dumps({k: v for k, v in side.items() if v is not None}))
        for name, data in (extra or {}).items():
            if name.endswith(".nii"):
                nib.save(data, self.path(name))
            else:
                self.write(name, data)
        before = sorted(os.listdir(self.dir))
        r = self.run_prog("petimport", "s_pet.nii", *args)
        self.assertEqual(r.status, 255, r)
        self.assertEqual(sorted(os.listdir(self.dir)), before, "nothing written")
        return r.out

    def test_refusals_name_the_problem(self):
        blood_json = json.dumps({"plasma_radioactivity": {"Units": "kBq/mL"}})
        mask_other = nib.Nifti1Image(np.ones((6, 5, 3), np.int16), np.diag([2.0, 2.0, 2.0, 1.0]))
        mask_moved = nib.Nifti1Image(np.ones(SHAPE, np.int16),
                                     np.array([[2.0, 0, 0, 10], [0, 2, 0, 0], [0, 0, 2, 0], [0, 0, 0, 1]]))
        cases = [
            ({"FrameDuration": None}, None, (), None, 's_pet.json: field "FrameDuration" is missing'),
            ({"FrameTimesStart": [0, 60]}, None, (), None,
             'field "FrameTimesStart" has 2 values, the image 3 frames'),
            ({"FrameDuration": [60, -60, 60]}, None, (), None,
             'field "FrameDuration", frame 2: -60 s, not above 0'),
            ({"FrameTimesStart": [0, 30, 120]}, None, (), None, "frame 2 starts at 30 s, before frame 1 ends at 60 s"),
            ({"Units": "SUV"}, None, (), None, 'field "Units": unknown units "SUV"'),
            ({"Units": None}, None, (), None, 'field "Units" is missing'),
            ({"ImageDecayCorrected": None}, None, (), None, "give --decay-corrected yes or no"),
            ({"ImageDecayCorrectionTime": None}, None, (), None,
             'field "ImageDecayCorrectionTime" is missing (needed with "ImageDecayCorrected" true)'),
            ({"TracerRadionuclide": "Xx99"}, None, (), None, 'unknown radionuclide "Xx99"'),
            ({"RadionuclideHalfLife": 1220.0}, None, (), None,
             'fields "RadionuclideHalfLife" (1220 s) and "TracerRadionuclide" (F-18, 6586.2 s) disagree'),
            ({}, None, ("--decay-corrected", "no"), None,
             'field "ImageDecayCorrected" says the frames are decay-corrected, --decay-corrected says otherwise'),
            ({"ImageDecayCorrected": None, "DecayCorrection": "ADMIN"}, None, (), None,
             '"DecayFactor" is missing'),
            ({}, self.values[..., np.newaxis, :], (), None, "s_pet.nii: 5 dimensions; at most 4"),
            ({}, None, ("--ref-mask", "m.nii"), {"m.nii": mask_other},
             "m.nii: grid 6 x 5 x 3 of 2 x 2 x 2 mm, the image's 6 x 5 x 4 of 2 x 2 x 2 mm"),
            ({}, None, ("--ref-mask", "m.nii"), {"m.nii": mask_moved}, "m.nii: the image's grid, but placed elsewhere"),
            ({}, None, ("--ref-mask", "m.nii", "--ref-label", "7"), {"m.nii": mask_moved.__class__(
                np.ones(SHAPE, np.int16), np.diag([2.0, 2.0, 2.0, 1.0]))}, "m.nii: no voxel of label 7"),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "seconds\tplasma_radioactivity\n0\t1\n", "b.json": blood_json},
             'b.tsv: no column "time"'),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\twhole_blood_radioactivity\n0\t1\n",
                                              "b.json": json.dumps({"whole_blood_radioactivity": {"Units": "kBq/mL"}})},
             'b.tsv: whole blood only (no column "plasma_radioactivity" with a value), and no recording measures '
             'plasma and whole blood together'),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\tplasma_radioactivity\n0\t1\n60\t2\n"},
             "b.json: cannot open"),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\tplasma_radioactivity\n0\t1\n60\t2\n",
                                              "b.json": json.dumps({"plasma_radioactivity": {"Units": "cpm"}})},
             'b.json "plasma_radioactivity": field "Units": unknown units "cpm"'),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\tplasma_radioactivity\n60\t1\n60\t2\n",
                                              "b.json": blood_json}, "b.tsv: line 3: time 60 s, not after"),
            # The injection time, and every time after it.
            ({"InjectionStart": None}, None, (), None,
             's_pet.json: the injection time is not known: field "InjectionStart" is missing; give --injection-start '
             'SECONDS (from "TimeZero"; 0 when TimeZero is the injection)'),
            ({"InjectionStart": None, "ScanStart": 0}, None, (), None,
             'field "InjectionStart" is missing and "ScanStart" is 0'),
            ({"InjectionStart": 30}, None, (), None,
             's_pet.json: field "FrameTimesStart", frame 1: 0 s, 30 s before the injection (InjectionStart 30 s)'),
            ({}, None, ("--injection-start", "-60"), None,
             's_pet.json: field "InjectionStart" is 0 s, --injection-start says -60 s'),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\tplasma_radioactivity\n-2370\t1\n0\t2\n",
                                              "b.json": blood_json},
             "b.tsv: line 2: plasma_radioactivity 1 at time -2370 s, 2370 s before the injection"),
            # The decay state against the option, both ways; extremes that
            # would zero a study.
            ({"ImageDecayCorrected": False}, None, ("--decay-corrected", "yes"), None,
             'field "ImageDecayCorrected" says the frames are not decay-corrected, --decay-corrected says otherwise'),
            ({"ImageDecayCorrectionTime": -1e7}, None, (), None,
             's_pet.json: field "ImageDecayCorrectionTime": -1e+07 s, not within 100 hours of the injection'),
            ({"TracerRadionuclide": None, "RadionuclideHalfLife": 1e-300}, None, (), None,
             's_pet.json: field "RadionuclideHalfLife": 1e-300 s, not within 10 s to 1e8 s'),
            ({"ImageDecayCorrected": None, "DecayCorrection": "START", "DecayFactor": [1, 1e300, 1]}, None, (), None,
             's_pet.json: field "DecayFactor", frame 2: 1e+300, not within 1e-06 to 1e+06'),
            ({"ImageDecayCorrected": None, "DecayCorrection": "START", "DecayFactor": [1, 0, 1]}, None, (), None,
             's_pet.json: field "DecayFactor", frame 2: 0, not above 0'),
            ({"DecayFactor": [1, 1, -2]}, None, (), None, 's_pet.json: field "DecayFactor", frame 3: -2, not above 0'),
            ({"FrameDuration": [60, 0.4, 60]}, None, (), None,
             's_pet.json: field "FrameDuration", frame 2: 0.4 s, under 1 s: the frame header holds whole seconds'),
            # The blood table: parent fraction, values kinmap cannot hold.
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\tplasma_radioactivity\n0\t1\n60\t2\n",
                                              "b.json": json.dumps({"MetaboliteAvail": True,
                                                                    "plasma_radioactivity": {"Units": "kBq/mL"}})},
             'b.json: field "MetaboliteAvail" is true, but b.tsv has no metabolite_parent_fraction value'),
            ({}, None, ("--blood", "b.tsv"),
             {"b.tsv": "time\tplasma_radioactivity\tmetabolite_parent_fraction\n0\t1\t100\n60\t2\t95\n",
              "b.json": blood_json}, "b.tsv: line 2: metabolite_parent_fraction 100, not within 0 to 1 (a percentage?)"),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\tplasma_radioactivity\n0\t1\n60\t1e300\n",
                                              "b.json": blood_json},
             "b.tsv: line 3: plasma_radioactivity 1e+300 kBq/mL, beyond 1e+06 kBq/mL"),
            # Plausibility: units off by 1000, glucose in mmol/L, a mask of labels.
            ({"Units": "kBq/mL"}, self.values * 1000, ("--blood", "b.tsv"),
             {"b.tsv": "time\tplasma_radioactivity\n0\t0\n60\t50\n", "b.json": blood_json},
             "s_pet.nii: peak tissue 39000 kBq/mL over the peak plasma of b.tsv, 50 kBq/mL, is 780, not within 0.002 to "
             "50 as in any study: the units of the image (\"Units\") or of the plasma (its JSON) are off (Bq/mL taken "
             "for kBq/mL, or the reverse?); --accept-tissue-ratio takes them as given"),
            ({}, None, ("--glucose", "5.3"), None, "--glucose 5.3 mg/dL is not within 40 to 400 mg/dL"),
            ({}, None, ("--ref-mask", "m.nii"), {"m.nii": nib.Nifti1Image(
                np.arange(np.prod(SHAPE)).reshape(SHAPE).astype(np.int16) % 3, np.diag([2.0, 2.0, 2.0, 1.0]))},
             "m.nii: labels 1, 2 and no --ref-label"),
        ]
        for sidecar, values, args, extra, message in cases:
            with self.subTest(message=message):
                out = self.attempt(sidecar, values, args, extra)
                self.assertIn(message, out)
                for name in (extra or {}):
                    os.remove(self.path(name))

    def test_command_line_refusals(self):
        # Status 251 with the usage, nothing written.
        self.write("a.tsv", "time\tplasma_radioactivity\n0\t1\n60\t2\n")
        cases = [
            (("--blood", "a.tsv", "--blood", "a.tsv"), "petimport: the same --blood twice: a.tsv"),
            (("--blood-model", "spline"), "petimport: --blood-model takes hill, exponential, linear or none, not spline"),
            (("--blood-model", "hill", "--no-parent-fraction"),
             "petimport: --no-parent-fraction and --blood-model exclude each other: hill"),
            (("--ref-mask", "m.nii", "--ref-label", "4", "--ref-all-labels"),
             "--ref-all-labels and --ref-label exclude each other"),
            (("--ref-all-labels",), "--ref-all-labels needs --ref-mask"),
            (("--injection-start", "1e9"), "--injection-start takes seconds from TimeZero (within 100 hours), not 1e9"),
            # Beyond a whole number of int: refused, never converted.
            (("--ref-mask", "m.nii", "--ref-label", "1e300"), "--ref-label takes a whole number other than 0, not 1e300"),
            (("--ref-mask", "m.nii", "--ref-label", "nan"), "--ref-label takes a whole number other than 0, not nan"),
            (("--glucose", "inf"), "--glucose takes mg/dL above 0, not inf"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                before = sorted(os.listdir(self.dir))
                r = self.run_prog("petimport", "s_pet.nii", *args)
                self.assertEqual(r.status, 251, r)
                self.assertIn(message, r.out)
                self.assertIn("Usage: petimport", r.out)
                self.assertEqual(sorted(os.listdir(self.dir)), before)


@unittest.skipIf(nib is None or pydicom is None or DCM2NIIX is None, "nibabel, pydicom or dcm2niix missing")
class RealClient(ScratchCase):
    """A small dynamic PET DICOM series (Bq/mL, decay-corrected to the scan
    start, F-18) converted by dcm2niix, and what it writes imported."""

    STARTS = [0, 60, 120]
    DURATIONS = [60, 60, 180]

    def write_series(self, directory):
        nx, ny, nz = 6, 5, 4
        study, series, frame_uid = generate_uid(), generate_uid(), generate_uid()
        for k, start in enumerate(self.STARTS):
            for z in range(nz):
                meta = FileMetaDataset()
                meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.128"  # PET image storage
                meta.MediaStorageSOPInstanceUID = generate_uid()
                meta.TransferSyntaxUID = ExplicitVRLittleEndian
                ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
                ds.SOPClassUID = meta.MediaStorageSOPClassUID
                ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
                ds.Modality, ds.Manufacturer, ds.ProtocolName = "PT", "SIEMENS", "dynamic"
                ds.PatientName, ds.PatientID = "Phantom", "P1"
                ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, frame_uid
                ds.SeriesNumber, ds.InstanceNumber = 1, k * nz + z + 1
                ds.StudyDate = ds.SeriesDate = ds.AcquisitionDate = "20240101"
                ds.StudyTime = ds.SeriesTime = "100000"
                ds.AcquisitionTime = "10{:02d}{:02d}".format(start // 60, start % 60)
                ds.ImagePositionPatient = [0, 0, z * 3.0]
                ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
                ds.PixelSpacing, ds.SliceThickness = [2.5, 2.0], 3.0
                ds.Rows, ds.Columns, ds.SamplesPerPixel = ny, nx, 1
                ds.PhotometricInterpretation = "MONOCHROME2"
                ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
                ds.Units, ds.DecayCorrection, ds.CorrectedImage = "BQML", "START", ["DECY", "ATTN"]
                ds.SeriesType = ["DYNAMIC", "IMAGE"]
                ds.NumberOfTimeSlices, ds.NumberOfSlices, ds.ImageIndex = len(self.STARTS), nz, k * nz + z + 1
                ds.FrameReferenceTime = start * 1000.0
                ds.ActualFrameDuration = self.DURATIONS[k] * 1000
                nuclide = Dataset()
                nuclide.RadionuclideHalfLife = 6586.2
                ds.RadiopharmaceuticalInformationSequence = [nuclide]
                values = np.arange(nx * ny).reshape(ny, nx) + 100 * z + 1000 * (k + 1)
                ds.RescaleSlope, ds.RescaleIntercept = 0.5, 0
                ds.PixelData = values.astype("<i2").tobytes()
                ds.save_as(os.path.join(directory, f"f{k}_{z}.dcm"), write_like_original=False)

    def test_dcm2niix_output_imported(self):
        os.mkdir(self.path("dicom"))
        self.write_series(self.path("dicom"))
        proc = subprocess.run([DCM2NIIX, "-b", "y", "-z", "y", "-f", "dyn_pet", "-o", self.dir, self.path("dicom")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        with open(self.path("dyn_pet.json")) as f:
            side = json.load(f)
        self.assertEqual((side["Units"], side["DecayCorrection"]), ("BQML", "START"))

        def attempt(*args):
            return self.run_prog("petimport", "dyn_pet.nii.gz", "--out", "dyn", *args)

        # dcm2niix's frame starts are from the first frame's acquisition; the
        # series does not say when the tracer went in.
        when = []
        if "InjectionStart" not in side:
            r = attempt()
            self.assertEqual(r.status, 255, r)
            self.assertIn('the injection time is not known: field "InjectionStart" is missing', r.out)
            when = ["--injection-start", "0"]

        if "FrameTimesStart" not in side:
            # Releases before 2023 write the frame reference time only.
            r = attempt(*when)
            self.assertEqual(r.status, 255, r)
            self.assertIn('field "FrameTimesStart" is missing ("FrameReferenceTime" is a time within', r.out)
            side["FrameTimesStart"] = self.STARTS
        if "DecayFactor" not in side and "RadionuclideHalfLife" not in side:
            with open(self.path("dyn_pet.json"), "w") as f:
                json.dump(side, f)
            r = attempt(*when)
            self.assertEqual(r.status, 255, r)
            self.assertIn("the frames are decay-corrected but no field names the radionuclide", r.out)
            side["TracerRadionuclide"] = "18F"
        with open(self.path("dyn_pet.json"), "w") as f:
            json.dump(side, f)
        self.assertFalse([n for n in os.listdir(self.dir) if n.startswith("dyn") and n.endswith(".hdr")])
        r = attempt(*when)
        self.assertEqual(r.status, 0, r)

        img = nib.load(self.path("dyn_pet.nii.gz"))
        self.assertEqual(img.shape, (6, 5, 4, 3))
        corrected = img.get_fdata() / 1000.0  # Bq/mL to KBq/cc
        # The DICOM values came through: stored x RescaleSlope, in Bq/mL.
        self.assertEqual(corrected[..., 0].max() * 1000, (29 + 300 + 1000) * 0.5)
        frames = []
        for n in range(1, 4):
            h = parse_header(self.read(f"dynF{n}.hdr"))
            self.assertEqual(h["dim"][1:6], (6, 5, 4, 1, self.DURATIONS[n - 1]))
            np.testing.assert_allclose(h["pixdim"][1:4], img.header.get_zooms()[:3], rtol=1e-6)
            stored = np.array(read_img(self.path(f"dynF{n}.img"), 4), float).reshape(4, 5, 6).transpose()
            frames.append((h["funused1"], stored))
        for k, (step, stored) in enumerate(frames):
            expect = corrected[..., k] / decay_factor(self.STARTS[k], self.DURATIONS[k], 0.0, 6586.2)
            self.assertLessEqual(np.abs(stored * step - expect).max(), step * 0.5 + 1e-6 * expect.max())


if __name__ == "__main__":
    unittest.main()
