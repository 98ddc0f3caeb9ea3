"""petmaps on petphantom's BIDS-PET dataset: every participant's and region's
Ki, MRGlu and DVR within 1 % of an independent fit of the phantom's region
curves (tools/petmaps_check.py), the check itself failing a value off by
more, petmaps' Patlak Ki the one kinmap's textbook Patlak gives on the
same study through petimport, and the quality-control pages of every
participant and the group opened in a headless browser."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import browser
import suite

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import petmaps_check  # noqa: E402  (the tool's NIfTI reader and plasma of the blood recordings)

# The protocol: Patlak from 25 min (frames 21 to 27), Logan from 60 min
# (frames 21 to 26) with the reference region's efflux constant.
FDG_TSTAR, REF_TSTAR, REF_K2 = 25, 60, 0.037
ROW = re.compile(r"^(sub-\d+)\s+(ses-\w+)\s+(Ki|MRGlu|DVR)\s+(\w+)\s+\S+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+"
                 r"(OK|FAIL)$")


def rows(text):
    """{(participant, session, quantity, region): (true, expected, petmaps, status)}."""
    out = {}
    for m in map(ROW.match, text.splitlines()):
        if m:
            out[m.group(1, 2, 3, 4)] = (float(m.group(5)), float(m.group(6)), m.group(7), m.group(10))
    return out


class PetmapsPhantomTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for prog in ("petphantom", "petmaps"):
            suite.program(prog)
        cls.dir = tempfile.mkdtemp(prefix="suite-petmaps-")
        cls.bids = os.path.join(cls.dir, "bids")
        cls.out = os.path.join(cls.dir, "derivatives")
        seg = os.path.join(cls.bids, "derivatives", "segmentation")
        runs = [("petphantom", [cls.dir]),
                ("petmaps", [cls.bids, cls.out, "participant", "--model", "patlak", "--tracer", "FDG", "--tstar",
                             FDG_TSTAR, "--seg", seg, "--glucose-column", "glucose"]),
                ("petmaps", [cls.bids, cls.out, "participant", "--model", "logan-ref", "--tracer", "FDOPA",
                             "--ref-region", "occipital", "--k2prime", REF_K2, "--tstar", REF_TSTAR, "--seg", seg])]
        for name, args in runs:
            r = suite.run(name, args, cls.dir, timeout=600)
            if r.status != 0:
                shutil.rmtree(cls.dir, ignore_errors=True)
                raise AssertionError(f"{name} {args}: {r}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check(self, deriv):
        return subprocess.run([sys.executable, os.path.join(TOOLS, "petmaps_check.py"), self.bids, deriv],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)

    def test_every_region_within_one_percent_of_the_independent_fit(self):
        r = self.check(self.out)
        self.assertEqual(r.returncode, 0, r.stdout)
        table = rows(r.stdout)
        regions = ("grey", "white", "striatum", "occipital", "background")
        for sub in ("sub-01", "sub-02", "sub-03"):
            for session, quantity in (("ses-fdg", "Ki"), ("ses-fdg", "MRGlu"), ("ses-dopa", "DVR")):
                for region in regions:
                    self.assertEqual(table[sub, session, quantity, region][3], "OK", (sub, quantity, region))
        self.assertEqual(len(table), 3 * 3 * len(regions))
        # The participants differ, and the check's own fit follows the truth
        # where the method is unbiased: the reference region's DVR is 1, and
        # Patlak from 25 min reads grey and striatum within 1 %.
        for quantity, session, region in (("Ki", "ses-fdg", "grey"), ("DVR", "ses-dopa", "striatum")):
            truths = {table[s, session, quantity, region][0] for s in ("sub-01", "sub-02", "sub-03")}
            self.assertEqual(len(truths), 3, (quantity, region))
        for sub in ("sub-01", "sub-02", "sub-03"):
            self.assertAlmostEqual(table[sub, "ses-dopa", "DVR", "occipital"][1], 1.0, delta=1e-4)
            for region in ("grey", "striatum"):
                true, expected = table[sub, "ses-fdg", "Ki", region][:2]
                self.assertAlmostEqual(expected / true, 1.0, delta=0.01, msg=(sub, region))

    def test_check_fails_a_value_off_by_more_than_one_percent(self):
        # One region of one participant moved by 1.5 %: that row fails, the
        # status is 1, and the other rows stay OK.
        deriv = os.path.join(self.dir, "tampered")
        shutil.rmtree(deriv, ignore_errors=True)
        shutil.copytree(self.out, deriv)
        pet = os.path.join(deriv, "sub-02", "ses-dopa", "pet")
        name = next(n for n in os.listdir(pet) if n.endswith("_regions.tsv"))
        with open(os.path.join(pet, name)) as f:
            lines = f.read().splitlines()
        head = lines[0].split("\t")
        for i, line in enumerate(lines[1:], 1):
            cells = line.split("\t")
            if cells[head.index("region")] == "striatum":
                cells[head.index("dvr")] = "%.6g" % (float(cells[head.index("dvr")]) * 1.015)
                lines[i] = "\t".join(cells)
        with open(os.path.join(pet, name), "w") as f:
            f.write("\n".join(lines) + "\n")
        r = self.check(deriv)
        self.assertEqual(r.returncode, 1, r.stdout)
        failed = [k for k, v in rows(r.stdout).items() if v[3] == "FAIL"]
        self.assertEqual(failed, [("sub-02", "ses-dopa", "DVR", "striatum")], r.stdout)

    def test_patlak_ki_is_kinmaps_textbook_patlak(self):
        # sub-01's FDG study through petimport (16-bit frames, plasma per g)
        # and kinmap 7a --textbook --float --header-times over the frames
        # from t* on; the map is MRGlu = Glc Ki / (LC 1.03) with kinmap's LC.
        for prog in ("petimport", "kinmap", "petexport"):
            suite.program(prog)
        work = tempfile.mkdtemp(prefix="kinmap-", dir=self.dir)
        pet = os.path.join(self.bids, "sub-01", "ses-fdg", "pet")
        image = os.path.join(pet, "sub-01_ses-fdg_trc-FDG_pet.nii.gz")
        glucose, lumped = 92.0, 0.42
        bloods = [os.path.join(pet, f"sub-01_ses-fdg_trc-FDG_recording-{r}_blood.tsv")
                  for r in ("autosampler", "manual")]
        steps = [("petimport", [image, "--blood", bloods[0], "--blood", bloods[1], "--glucose", glucose,
                                "--out", "s"]),
                 ("kinmap", ["--textbook", "--float", "--header-times", "sF", "7a", 21, 27]),
                 ("petexport", ["fsF", "--like", image, "--out", "kinmap.nii.gz"])]
        for name, args in steps:
            r = suite.run(name, args, work)
            self.assertEqual(r.status, 0, (name, r))
        kinmap_ki = petmaps_check.read_nifti(os.path.join(work, "kinmap.nii.gz")) * lumped * 1.03 / glucose
        ki_map = os.path.join(self.out, "sub-01", "ses-fdg", "pet", "sub-01_ses-fdg_trc-FDG_model-patlak_desc-ki_map")
        petmaps_ki = petmaps_check.read_nifti(ki_map + ".nii.gz")
        with open(ki_map + ".json") as f:
            prov = json.load(f)
        self.assertEqual(kinmap_ki.shape, petmaps_ki.shape)

        # What may separate them: the 16-bit frames' step (one step in any
        # frame, through each frame's weight in the slope) and kinmap's decay
        # constant (0.693 / 109.7 min against ln 2 / 109.77 min: frames
        # corrected by a factor about 1e-4 larger at 60 min).
        frames = petmaps_check.read_nifti(image) / 1000.0
        with open(os.path.join(work, "sF1.hdr"), "rb") as f:
            step = float(np.frombuffer(f.read(348)[112:116], "<f4")[0])
        with open(image[:-len(".nii.gz")] + ".json") as f:
            side = json.load(f)
        starts, durs, _ = petmaps_check.scan_timing(side)
        t_mid = (starts + durs / 2) / 60
        fit = slice(20, 27)
        cp, icp = petmaps_check.plasma_at(*petmaps_check.merged_plasma(bloods, 0.0, prov), t_mid[fit])
        x = icp / cp
        w = (x - x.mean()) / ((x - x.mean()) ** 2).sum()
        lab = [petmaps_check.frame_factor(s, d, 0, 109.7 * 60 * 0.693 / np.log(2)) for s, d in zip(starts, durs)]
        evaluated = [petmaps_check.frame_factor(s, d, 0, 109.77 * 60) for s, d in zip(starts, durs)]
        ratio = (np.array(lab) / np.array(evaluated))[fit]
        y = frames[..., fit] / cp
        bound = (np.abs(np.tensordot(y, w * (ratio - 1), axes=([3], [0]))) +
                 (np.abs(w) * step * np.array(lab)[fit] / cp).sum() + 1e-6 * np.abs(petmaps_ki))
        off = np.abs(kinmap_ki - petmaps_ki) - bound
        self.assertLessEqual(off.max(), 0.0, np.unravel_index(off.argmax(), off.shape))
        # The bound is tight: well under 1 % of grey matter's Ki.
        self.assertLess(bound.max(), 0.001 * np.median(petmaps_ki[petmaps_ki > 0.02]))

    def test_quality_control_pages_open_in_a_browser(self):
        # The pages the main job leaves: each participant's two scans with
        # every figure loaded and drawn, and the group page linking them.
        r = suite.run("petmaps", [self.bids, self.out, "group"], self.dir, timeout=300)
        self.assertEqual(r.status, 0, r)
        # Patlak: 5 montages (with MRGlu), the curves, 5 plots, the blood;
        # Logan with the reference: 4 montages, the curves, 5 plots.
        figures = 12 + 10
        b = browser.Browser()
        try:
            for sub in ("sub-01", "sub-02", "sub-03"):
                seen = b.inspect(os.path.join(self.out, sub + ".html"))
                self.assertIn(sub, seen["title"])
                self.assertIn(sub, "".join(seen["h1"]))
                self.assertEqual(len(seen["images"]), figures, sub)
                for img in seen["images"]:
                    self.assertTrue(img["src"].startswith(sub + "/figures/"), img)
                    self.assertGreater(img["width"] * img["height"], 100 * 100, img)
                    self.assertGreater(img["colours"], 10, img)
                self.assertIn("striatum", seen["text"])
            seen = b.inspect(os.path.join(self.out, "group.html"))
            for sub in ("sub-01", "sub-02", "sub-03"):
                self.assertIn(sub + ".html", seen["refs"])
            self.assertIn("Model patlak", seen["text"])
            self.assertIn("Model logan-ref", seen["text"])
        finally:
            b.close()


if __name__ == "__main__":
    unittest.main()
