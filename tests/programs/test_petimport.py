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
        r = self.run_prog("kinmap", "sF", "7a", "2", "5")
        self.assertEqual(r.status, 0, r)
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
        ]
        for i, (fields, args, applied) in enumerate(cases):
            with self.subTest(fields=fields, args=args):
                values = truth * 1000 * np.array(applied)
                image = self.study(f"d{i}", values, self.sidecar(**fields))
                r = self.run_prog("petimport", image, *args)
                self.assertEqual(r.status, 0, r)
                for k, (h, stored) in enumerate(self.frames(f"d{i}", 5)):
                    step = h["funused1"]
                    self.assertLessEqual(np.abs(stored * step - truth[..., k]).max(), step * 0.5 + 1e-4)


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
                                              "b.json": blood_json}, 'no column "plasma_radioactivity"'),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\tplasma_radioactivity\n0\t1\n60\t2\n"},
             "b.json: cannot open"),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\tplasma_radioactivity\n0\t1\n60\t2\n",
                                              "b.json": json.dumps({"plasma_radioactivity": {"Units": "cpm"}})},
             'b.json "plasma_radioactivity": field "Units": unknown units "cpm"'),
            ({}, None, ("--blood", "b.tsv"), {"b.tsv": "time\tplasma_radioactivity\n60\t1\n60\t2\n",
                                              "b.json": blood_json}, "b.tsv: line 3: time 60 s, not after"),
        ]
        for sidecar, values, args, extra, message in cases:
            with self.subTest(message=message):
                out = self.attempt(sidecar, values, args, extra)
                self.assertIn(message, out)
                for name in (extra or {}):
                    os.remove(self.path(name))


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
