"""petmaps' quality-control pages opened in a real headless browser
(Chromium): every image of each participant's page and of the group page
loads and shows a drawing, the page names its participant, names from the
dataset show as text, nothing is fetched from a network and no script runs;
the scan's record against numpy; pages kept whole over reruns and failures;
the group page's outliers against the rule computed here, and its failed
scans."""

import json
import os
import unittest

import browser
import test_petmaps as tp

try:
    import nibabel as nib
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None

# A region name that is markup if written unescaped.
TRICKY = "white <b>matter</b> & 'co'"


@unittest.skipIf(nib is None, "nibabel is not installed")
class PetmapsPages(tp.PetmapsDataset):

    @classmethod
    def setUpClass(cls):
        cls.browser = browser.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def check_page(self, page, names):
        """Opens the page; every image loaded and drawn, the page local and
        without script, and the texts of names shown. Returns what the
        browser saw."""
        seen = self.browser.inspect(page)
        self.assertEqual(seen["scripts"], 0, page)
        for ref in seen["refs"]:
            self.assertNotRegex(ref, r"^[a-z]+:|^/", (page, ref))
        for img in seen["images"]:
            self.assertGreater(img["width"], 50, (page, img))
            self.assertGreater(img["height"], 50, (page, img))
            # White ground, ink and at least one colour of a curve or map.
            self.assertGreater(img["colours"], 10, (page, img))
        for name in names:
            self.assertIn(name, seen["text"], page)
        return seen

    def test_participant_and_group_pages_of_a_mapped_dataset(self):
        a = self.scan("01", "a")
        self.scan("01", "b", decay="injection")
        c = self.scan("02", None)
        self.dump("derivatives/seg/dseg.tsv", f"index\tname\n1\tcortex\n2\t{TRICKY}\n3\tcerebellum\n")
        r = self.petmaps(self.bids, self.out, "participant", "--model", "patlak", "--tstar", "10", "--seg",
                         os.path.join(self.bids, "derivatives/seg"), "--glucose", "100")
        self.assertEqual(r.status, 0, r)
        g = self.petmaps(self.bids, self.out, "group")
        self.assertEqual(g.status, 0, g)

        # The record beside the maps: fit frames, t*, summaries of the maps
        # over the segmented voxels (numpy's percentiles), the figures.
        stem = os.path.join(self.out, "sub-01/ses-a/pet", a + "_model-patlak_")
        with open(stem + "qc.json") as f:
            rec = json.load(f)
        tm = tp.midpoints()
        self.assertEqual(rec["FramesUsed"], [k + 1 for k in range(len(tm)) if tm[k] >= 10])
        self.assertEqual(rec["TStar"], 10)
        self.assertEqual(rec["Warnings"], [])
        inside = tp.segmentation() > 0
        for s in rec["Summaries"]:
            m = np.asarray(nib.load(stem + f"desc-{s['Map']}_map.nii.gz").dataobj, dtype=np.float64)[inside]
            m = m[np.isfinite(m)]
            self.assertEqual(s["Voxels"], m.size)
            for key, q in (("Median", 50), ("P5", 5), ("P95", 95)):
                self.assertAlmostEqual(s[key], np.percentile(m, q), delta=1e-9 * abs(s[key]) + 1e-12, msg=key)
            if s["Map"] == "r2":
                self.assertAlmostEqual(s["BelowThreshold"], float(np.mean(m < 0.9)))
        kinds = [f["Kind"] for f in rec["Figures"]]
        self.assertEqual(kinds, ["montage-ki", "montage-kise", "montage-intercept", "montage-r2", "montage-mrglu",
                                 "tacs", "plot-1", "plot-2", "plot-3", "blood"])
        for f in rec["Figures"]:
            self.assertTrue(os.path.exists(os.path.join(self.out, "sub-01/figures", f["File"])), f)

        # Each participant's page: its scans' figures, named in <title> and <h1>.
        for sub, scans in (("01", 2), ("02", 1)):
            page = os.path.join(self.out, f"sub-{sub}.html")
            seen = self.check_page(page, [TRICKY, "cortex"])
            self.assertIn(f"sub-{sub}", seen["title"])
            self.assertEqual(len(seen["h1"]), 1)
            self.assertIn(f"sub-{sub}", seen["h1"][0])
            self.assertEqual(len(seen["images"]), scans * len(kinds))
            srcs = {img["src"] for img in seen["images"]}
            self.assertEqual(len(srcs), len(seen["images"]))
            self.assertTrue(all(s.startswith(f"sub-{sub}/figures/") for s in srcs))
        with open(os.path.join(self.out, "sub-01.html")) as f:
            html = f.read()
        self.assertNotIn("<b>matter", html)
        self.assertIn("white &lt;b&gt;matter&lt;/b&gt; &amp; &#39;co&#39;", html)

        seen = self.check_page(os.path.join(self.out, "group.html"), [TRICKY, a, c, "3 scans, 0 failed"])
        self.assertIn("group", seen["title"])
        self.assertIn("sub-01.html", seen["refs"])
        self.assertIn("sub-02.html", seen["refs"])

        # A rerun of one participant keeps the other's scans on the page.
        r = self.petmaps(self.bids, self.out, "participant", "--model", "patlak", "--tstar", "10", "--seg",
                         os.path.join(self.bids, "derivatives/seg"), "--glucose", "100", "--session-label", "b")
        self.assertEqual(r.status, 0, r)
        seen = self.check_page(os.path.join(self.out, "sub-01.html"), [a])
        self.assertEqual(len(seen["images"]), 2 * len(kinds))

        # A scan that fails on a rerun: its figures go with its maps, and its
        # page shows the failure.
        self.scan("02", None, Units="SUV")
        r = self.petmaps(self.bids, self.out, "participant", "--model", "patlak", "--tstar", "10", "--seg",
                         os.path.join(self.bids, "derivatives/seg"), "--glucose", "100", "--participant-label", "02")
        self.assertEqual(r.status, 255, r)
        self.assertEqual([n for n in os.listdir(os.path.join(self.out, "sub-02/figures")) if not n.startswith(".")], [])
        seen = self.check_page(os.path.join(self.out, "sub-02.html"), ["Failed", 'unknown units "SUV"'])
        self.assertEqual(seen["images"], [])
        self.assertIn("failed", [cls for cls, _ in seen["classes"]])

    def test_group_page_flags_outliers_and_failed_scans(self):
        """OUT as the participant level leaves it, written here: six scans
        of a model, one of them failed, their regions' Ki; the flags are
        those of the rule computed with numpy."""
        regions = ["cortex", "striatum", TRICKY]
        ki = {
            "01": [0.030, 0.040, 0.0200],
            "02": [0.031, 0.041, 0.0201],
            "03": [0.029, 0.039, 0.0199],
            "04": [0.032, 0.090, 0.0200],
            "05": [0.030, 0.040, 0.0500],
        }
        os.makedirs(self.out)
        for sub, values in ki.items():
            folder = os.path.join(self.out, f"sub-{sub}", "pet")
            os.makedirs(folder)
            prefix = os.path.join(folder, f"sub-{sub}_trc-FDG_model-patlak_")
            with open(prefix + "desc-ki_map.json", "w") as f:
                json.dump({"Quantity": "Ki"}, f)
            rows = "".join(f"{n}\t{i + 1}\t10\t{v}\t0.001\t0.01\t0.99\t\n" for i, (n, v) in enumerate(zip(regions, values)))
            with open(prefix + "regions.tsv", "w") as f:
                f.write("region\tindex\tvoxels\tki\tkise\tintercept\tr2\ttstar_warning\n" + rows)
        os.makedirs(os.path.join(self.out, "sub-06", "pet"))
        with open(os.path.join(self.out, "sub-06/pet/sub-06_trc-FDG_model-patlak_failed.json"), "w") as f:
            json.dump({"Message": "no blood <recording> & no plasma"}, f)

        r = self.petmaps(self.bids, self.out, "group")
        self.assertEqual(r.status, 0, r)
        seen = self.check_page(os.path.join(self.out, "group.html"),
                               ["6 scans, 1 failed", "no blood <recording> & no plasma"])
        self.assertEqual(seen["images"], [])
        self.assertEqual({f"sub-{s}.html" for s in list(ki) + ["06"]},
                         {ref for ref in seen["refs"] if ref.endswith(".html")})

        # The rule: |v - median| > 3 x 1.4826 MAD per region (MAD > 0 here).
        expected = set()
        for r_i, name in enumerate(regions):
            v = np.array([ki[s][r_i] for s in ki])
            med = np.median(v)
            mad = np.median(np.abs(v - med))
            self.assertGreater(mad, 0)
            expected |= {(f"sub-{s}", name, ki[s][r_i]) for s, x in zip(ki, v) if abs(x - med) > 3 * 1.4826 * mad}
        self.assertEqual(expected, {("sub-04", "striatum", 0.09), ("sub-05", TRICKY, 0.05)})
        flagged = [text for cls, text in seen["classes"] if cls == "outlier"]
        for sub, name, value in expected:
            self.assertTrue(any(sub in t and name in t and f"{value:g}" in t for t in flagged), (sub, name, flagged))
        # Each flag once in the list and once in the table of Ki.
        self.assertEqual(len(flagged), 2 * len(expected), flagged)
        failed = [text for cls, text in seen["classes"] if cls == "failed"]
        self.assertTrue(any("sub-06" in t and "no blood <recording>" in t for t in failed), failed)


if __name__ == "__main__":
    unittest.main()
