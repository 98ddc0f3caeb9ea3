"""petphantom: the files of the two studies, their names and layouts, the
mask as nibabel reads it, the BIDS-PET datasets, and seeded noise."""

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


if __name__ == "__main__":
    unittest.main()
