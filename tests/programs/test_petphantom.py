"""petphantom: the files of the two studies, their names and layouts, the
mask as nibabel reads it, the BIDS-PET datasets, the dataset of several
participants against a model computed here, and seeded noise."""

import hashlib
import json
import math
import os
import unittest

from suite import ScratchCase


class PetphantomTest(ScratchCase):
    def digest(self, name):
        return hashlib.sha256(self.read(name)).hexdigest()

    def test_studies_side_files_truth_and_mask(self):
        r = self.run_prog("petphantom", ".")
        self.assertEqual(r.status, 0, r)
        for name in ("fdg.iee", "fdgF.blf", "fdgF27.blf", "fdg_mid.blf", "fdg_tac.txt", "fdg_truth.txt",
                     "ref.iee", "refF.txt", "ref_truth.txt", "phantom_mask.hdr", "phantom_mask.img"):
            self.assertTrue(os.path.exists(self.path(name)), name)

        # 35 image records per frame, each followed by its count, free and
        # marker lines and 128 x 128 big-endian values (the next record
        # starts right after them).
        data = self.read("fdg.iee")
        self.assertTrue(data.startswith(b"GE PET image set export (IEE)\n"))
        self.assertEqual(data.count(b"|\n32768\npixel data\nbinary\n"), 27 * 35)
        self.assertEqual(self.read("ref.iee").count(b"|\n32768\npixel data\nbinary\n"), 26 * 35)

        truth = self.read("ref_truth.txt").decode()
        self.assertIn("region striatum", truth)
        self.assertIn("dvr_frames 21 26", truth)
        self.assertEqual(len(self.read("refF.txt").decode().splitlines()), 26)
        first = self.read("fdgF27.blf").decode().splitlines()[0]
        self.assertEqual(first, "FDG 100.0,55.0,60.0 frame27")
        self.assertEqual(len(self.read("fdg_mid.blf").decode().splitlines()), 1 + 7)

        import nibabel
        import numpy
        img = nibabel.load(self.path("phantom_mask.img"))
        self.assertEqual(img.shape[:3], (128, 128, 35))
        labels = numpy.asarray(img.dataobj)
        self.assertEqual(sorted(numpy.unique(labels).tolist()), [0, 1, 2, 3, 4, 5])

    def test_bids_datasets(self):
        # The studies as a DICOM converter delivers them: frames in Bq/mL,
        # decay-corrected to the scan start with each frame's integrated
        # factor, and the plasma curve of the blood files in s and Bq/mL.
        import nibabel
        import numpy
        r = self.run_prog("petphantom", ".")
        self.assertEqual(r.status, 0, r)
        for study, frames, end in (("fdg", 27, 3600), ("ref", 26, 7200)):
            side = json.loads(self.read(study + "_pet.json"))
            self.assertEqual((side["Units"], side["ImageDecayCorrected"], side["ImageDecayCorrectionTime"],
                              side["TracerRadionuclide"]), ("Bq/mL", True, 0, "F18"))
            self.assertEqual(len(side["FrameTimesStart"]), frames)
            self.assertEqual(side["FrameTimesStart"][-1] + side["FrameDuration"][-1], end)
            self.assertEqual(json.loads(self.read(study + "_blood.json"))["plasma_radioactivity"]["Units"], "Bq/mL")
            header = self.read(study + "_blood.tsv").decode().splitlines()[0]
            self.assertEqual(header, "time\tplasma_radioactivity")
            self.assertEqual(nibabel.load(self.path(study + "_pet.nii.gz")).shape, (128, 128, 35, frames))

        mask = numpy.asarray(nibabel.load(self.path("phantom_mask.nii.gz")).dataobj)
        self.assertEqual(mask.shape[:3], (128, 128, 35))
        # The centre of the head is white matter alone, well away from any border.
        self.assertEqual(mask[64, 64, 17], 2)
        frames = numpy.asarray(nibabel.load(self.path("fdg_pet.nii.gz")).dataobj)[64, 64, 17, :]
        side = json.loads(self.read("fdg_pet.json"))
        lam = math.log(2) / (109.77 * 60)
        tac = [float(line.split()[2].split(",")[3]) for line in self.read("fdg_tac.txt").decode().splitlines()]
        for k, (start, d) in enumerate(zip(side["FrameTimesStart"], side["FrameDuration"])):
            measured = frames[k] / 1000 * math.exp(-lam * start) * (1 - math.exp(-lam * d)) / (lam * d)
            # Calibrated Bq/mL: the IEE set's values (fdg_tac.txt) without its 1/0.887.
            self.assertAlmostEqual(measured, tac[k] * 0.887, delta=1e-5 * tac[k] + 1e-6, msg=k)  # tac: 6 decimals
        rows = self.read("fdg_blood.tsv").decode().splitlines()[1:]
        blood = {float(t): float(v) for t, v in (line.split() for line in rows)}
        for line in self.read("fdgF.blf").decode().splitlines()[1:]:
            t, v = (float(w) for w in line.split())
            seconds = min(blood, key=lambda s: abs(s - t * 60))
            self.assertAlmostEqual(seconds, t * 60, delta=0.01)
            self.assertAlmostEqual(blood[seconds] / 1000, v * 1.0251, delta=1e-4 * max(v, 1e-3), msg=t)

    def test_noise_is_seeded(self):
        for sub, args in (("a", ["--noise", "3"]), ("b", ["--noise", "3"]), ("c", ["--noise", "3", "--seed", "2"]),
                          ("d", [])):
            os.mkdir(self.path(sub))
            r = self.run_prog("petphantom", sub, *args)
            self.assertEqual(r.status, 0, r)
        self.assertEqual(self.digest("a/ref.iee"), self.digest("b/ref.iee"))
        self.assertNotEqual(self.digest("a/ref.iee"), self.digest("c/ref.iee"))
        self.assertNotEqual(self.digest("a/ref.iee"), self.digest("d/ref.iee"))
        self.assertEqual(self.digest("a/refF.txt"), self.digest("d/refF.txt"))  # the truth stays

    def test_bad_options(self):
        for args in ([".", "--noise", "x"], [".", "--noise", "-1"], [".", "--seed", "1.5"], [".", "-q"]):
            r = self.run_prog("petphantom", *args)
            self.assertEqual(r.status, 255, (args, r))
        self.assertFalse(os.path.exists(self.path("fdg.iee")))
        r = self.run_prog("petphantom", "missing/dir")
        self.assertEqual(r.status, 255, r)

    def test_dataset_of_participants(self):
        # DIR/bids: three participants, each with an FDG session (its blood
        # recordings beside it: autosampler and manual) and a reference-tissue session, their
        # segmentation as a derivative, glucose per participant and the truth.
        import nibabel
        import numpy
        r = self.run_prog("petphantom", ".")
        self.assertEqual(r.status, 0, r)
        subs = ("01", "02", "03")
        for sub in subs:
            for ses, trc in (("fdg", "FDG"), ("dopa", "FDOPA")):
                stem = f"sub-{sub}_ses-{ses}"
                pet = f"bids/sub-{sub}/ses-{ses}/pet/{stem}_trc-{trc}"
                for suffix in ("_pet.nii.gz", "_pet.json"):
                    self.assertTrue(os.path.exists(self.path(pet + suffix)), pet + suffix)
                for rec in ("autosampler", "manual"):
                    for ext in (".tsv", ".json"):
                        suffix = f"_recording-{rec}_blood{ext}"
                        self.assertEqual(os.path.exists(self.path(pet + suffix)), ses == "fdg", pet + suffix)
                seg = f"bids/derivatives/segmentation/sub-{sub}/ses-{ses}/pet/{stem}_space-pet_dseg.nii.gz"
                labels = numpy.asarray(nibabel.load(self.path(seg)).dataobj)
                self.assertTrue(numpy.array_equal(labels, numpy.asarray(
                    nibabel.load(self.path("phantom_mask.nii.gz")).dataobj)), seg)
        self.assertEqual(self.read("bids/derivatives/segmentation/dseg.tsv").decode(),
                         "index\tname\n1\tgrey\n2\twhite\n3\tstriatum\n4\toccipital\n5\tbackground\n")
        people = [line.split("\t") for line in self.read("bids/participants.tsv").decode().splitlines()]
        self.assertEqual(people[0][0], "participant_id")
        glucose = {p[0]: float(p[people[0].index("glucose")]) for p in people[1:]}
        self.assertEqual(sorted(glucose), ["sub-" + s for s in subs])
        self.assertEqual(len(set(glucose.values())), 3)
        self.assertEqual(json.loads(self.read("bids/participants.json"))["glucose"]["Units"], "mg/dL")

        # The truth is the model's: Ki = 1.03 K1 k3 / (k2 + k3) per mL (FDG),
        # DVR = VT / VT of the occipital reference; it differs by participant.
        lines = self.read("bids/truth.tsv").decode().splitlines()
        head = lines[0].split("\t")
        truth = [dict(zip(head, line.split("\t"))) for line in lines[1:]]
        self.assertEqual(len(truth), 3 * 2 * 5)
        vt = {(t["participant_id"], t["session"], t["region"]):
              float(t["K1"]) / float(t["k2"]) * (1 + (float(t["k3"]) / float(t["k4"]) if float(t["k4"]) else 0))
              for t in truth}
        for t in truth:
            K1, k2, k3, k4 = (float(t[k]) for k in ("K1", "k2", "k3", "k4"))
            if t["session"] == "ses-fdg":
                self.assertEqual((t["tracer"], t["quantity"], k4), ("FDG", "Ki", 0.0))
                expected = 1.03 * K1 * k3 / (k2 + k3)
            else:
                self.assertEqual((t["tracer"], t["quantity"]), ("FDOPA", "DVR"))
                expected = vt[t["participant_id"], t["session"], t["region"]] / vt[
                    t["participant_id"], t["session"], "occipital"]
            self.assertAlmostEqual(float(t["true_value"]), expected, delta=2e-6, msg=t)
        for quantity, region in (("Ki", "grey"), ("DVR", "striatum")):
            values = {t["true_value"] for t in truth if (t["quantity"], t["region"]) == (quantity, region)}
            self.assertEqual(len(values), 3, quantity)
        self.frames_are_the_model_decay_corrected_as_the_sidecars_say(truth)

    def frames_are_the_model_decay_corrected_as_the_sidecars_say(self, truth):
        # A white-matter voxel of each FDG study, its sidecar's decay
        # correction undone, against the two-tissue model integrated here
        # (Runge-Kutta) with the participant's rate constants and the
        # phantom's plasma input scaled to the blood table's dose, decayed
        # and averaged over each frame. A correction to the wrong time (30 s)
        # would be off by 3e-3.
        import nibabel
        import numpy
        from kinmodel import decayed_mean, tissue_grid
        a1, a2, a3, l1, l2, l3, delay = 851.1225, 21.8798, 20.8113, 4.1339, 0.1191, 0.0104, 0.1

        def plasma(t):
            s = t - delay
            if s < 0:
                return 0.0
            return (a1 * s - a2 - a3) * math.exp(-l1 * s) + a2 * math.exp(-l2 * s) + a3 * math.exp(-l3 * s)

        lam = math.log(2) / (109.77 * 60)
        step = 1 / 600.0
        for sub in ("01", "02", "03"):
            base = f"bids/sub-{sub}/ses-fdg/pet/sub-{sub}_ses-fdg_trc-FDG"
            side = json.loads(self.read(base + "_pet.json"))
            # The parent plasma of the manual draw at 30 min: total plasma
            # times the parent fraction.
            rows = self.read(base + "_recording-manual_blood.tsv").decode().splitlines()[1:]
            blood = {float(r[0]): float(r[1]) * float(r[3]) for r in (line.split() for line in rows)}
            dose = blood[1800.0] / 1000 / plasma(30.0)
            rates = next([float(t[k]) for k in ("K1", "k2", "k3", "k4")] for t in truth
                         if (t["participant_id"], t["session"], t["region"]) == (f"sub-{sub}", "ses-fdg", "white"))
            inj = side.get("InjectionStart", 0)
            starts = [s - inj for s in side["FrameTimesStart"]]
            durs = side["FrameDuration"]
            end = (starts[-1] + durs[-1]) / 60
            grid = tissue_grid(lambda t: dose * plasma(t), rates, end, step)
            values = numpy.asarray(nibabel.load(self.path(base + "_pet.nii.gz")).dataobj)[64, 64, 17, :] / 1000
            self.assertEqual(side["ImageDecayCorrected"], True)
            ref = side["ImageDecayCorrectionTime"] - inj
            for k, (start, d) in enumerate(zip(starts, durs)):
                factor = math.exp(lam * (start - ref)) * lam * d / -math.expm1(-lam * d)
                if "DecayCorrectionFactor" in side:
                    self.assertAlmostEqual(side["DecayCorrectionFactor"][k], factor, delta=1e-8 * factor)
                measured = 1.03 * decayed_mean(grid, step, start / 60, (start + d) / 60, 109.771)
                self.assertAlmostEqual(values[k] / factor, measured, delta=1e-4 * measured + 1e-5, msg=(sub, k))
        # The three ways of stating time and decay are all there.
        sides = [json.loads(self.read(f"bids/sub-{s}/ses-fdg/pet/sub-{s}_ses-fdg_trc-FDG_pet.json"))
                 for s in ("01", "02", "03")]
        self.assertEqual([(s["ScanStart"], s["ImageDecayCorrectionTime"], "DecayCorrectionFactor" in s) for s in sides],
                         [(0, 0, False), (30, 30, False), (0, 0, True)])


if __name__ == "__main__":
    unittest.main()
