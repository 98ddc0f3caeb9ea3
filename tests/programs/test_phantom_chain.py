"""The whole chain on the digital phantom (tools/petchain.sh): IEE sets
through ieetrans, kinmap and refmap maps, headinfo, anapng pictures and the
validation table; the same studies as BIDS-PET datasets through petimport,
kinmap and refmap; regionplot's Patlak and Logan plots. Every map's region
means must meet the tolerances and the two chains must agree; frames out of
order or a factor too many must not."""

import gzip
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy as np

import suite

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
ROW = re.compile(r"^(FDG|REF)\s+(rCMRG|Patlak 7a|Patlak 7b|DVR)\s+(documented|textbook)\s+(IEE|BIDS)\s+(\w+)"
                 r"\s+\S+\s+(\S+)\s+(\S+)\s+(\S+).*?\s(ok|FAIL|not run)\b")
BOTH = re.compile(r"^(Patlak 7a|DVR)\s+(\w+)\s+\S+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(yes|NO|FAIL)$")


def table(text):
    """{(method, form, region): check} of the validation table's IEE chain
    rows; the BIDS chain's rows under (method, form, region, "BIDS")."""
    return {(m.group(2), m.group(3), m.group(5)) + (() if m.group(4) == "IEE" else ("BIDS",)): m.group(9)
            for m in map(ROW.match, text.splitlines()) if m}


def values(text):
    """{(method, chain, region): (true, expected, map mean)} of the table."""
    return {(m.group(2), m.group(4), m.group(5)): tuple(float(m.group(i)) for i in (6, 7, 8))
            for m in map(ROW.match, text.splitlines()) if m and m.group(8) != "-"}


def nifti_volume(path):
    """The float32 volume of a single-file NIfTI-1 image, plane by plane."""
    with gzip.open(path) as f:
        data = f.read()
    dim = struct.unpack_from("<8h", data, 40)
    datatype, = struct.unpack_from("<h", data, 70)
    offset, slope, inter = struct.unpack_from("<3f", data, 108)
    assert datatype == 16 and slope in (0, 1) and inter == 0, path
    return np.frombuffer(data, "<f4", dim[1] * dim[2] * dim[3], int(offset)).reshape(dim[3], dim[2], dim[1])


class PhantomChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for prog in ("petphantom", "ieetrans", "kinmap", "refmap", "headinfo", "anapng", "petimport", "regionplot",
                     "petexport"):
            suite.program(prog)
        cls.dir = tempfile.mkdtemp(prefix="suite-chain-")
        cls.bin = os.path.abspath(suite.BIN)
        cls.chain = subprocess.run(["bash", os.path.join(TOOLS, "petchain.sh"), cls.bin, cls.dir],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        cls.out = cls.chain.stdout.decode("latin-1")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def check(self):
        proc = subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "phantom_check.py"), self.dir,
                               "--check"], stdout=subprocess.PIPE, timeout=120)
        return proc.returncode, table(proc.stdout.decode())

    def kinmap(self, *args):
        r = suite.run("kinmap", list(args), self.dir)
        self.assertEqual(r.status, 0, r)

    def keep(self, old, new):
        for ext in (".img", ".hdr"):
            os.replace(self.path(old + ext), self.path(new + ext))

    def swap_frames(self, a, b):
        for ext in (".img", ".hdr"):
            os.replace(self.path(f"fdgF{a}{ext}"), self.path("swap" + ext))
            os.replace(self.path(f"fdgF{b}{ext}"), self.path(f"fdgF{a}{ext}"))
            os.replace(self.path("swap" + ext), self.path(f"fdgF{b}{ext}"))

    def test_every_map_meets_its_tolerance(self):
        self.assertEqual(self.chain.returncode, 0, self.out)
        # Five regions for rCMRG and DVR in both forms and for Patlak 7a, 7b,
        # and for 7a and DVR of the imported studies.
        rows = table(self.out)
        self.assertEqual(len(rows), 40, self.out)
        self.assertEqual(set(rows.values()), {"ok"}, self.out)
        for name in ("fdg_rcmrg", "fdg_rcmrg_tb", "fdg_7a", "fdg_7b", "ref_dvr", "ref_dvr_tb"):
            with open(self.path("png", name + ".png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertRegex(self.out, name + r"\s+Image Width: 128  Height: 128  No Of Planes: 35")
        # Maps of one quantity share their window.
        windows = dict(re.findall(r"png/(\w+)\.png: planes [\d, ]+ of 35, (window \S+ to \S+),", self.out))
        self.assertEqual(len(windows), 8, self.out)
        self.assertEqual(windows["ref_dvr"], windows["ref_dvr_tb"])
        self.assertEqual(windows["fdg_rcmrg"], windows["fdg_7a"])
        self.assertEqual(windows["fdg_7a"], windows["bids_fdg_7a"])
        self.assertEqual(windows["ref_dvr"], windows["bids_ref_dvr"])

    def test_both_chains_give_the_same_maps(self):
        # The round trip: the BIDS-PET datasets through petimport give region
        # means within 1 % of the method computed on the phantom's own frame
        # values, and within one stored step of the IEE chain's maps.
        self.assertEqual(self.chain.returncode, 0, self.out)
        found = values(self.out)
        for method in ("Patlak 7a", "DVR"):
            for region in ("grey", "white", "striatum", "occipital", "background"):
                true, expected, mean = found[method, "BIDS", region]
                self.assertLess(abs(mean / expected - 1), 0.01, (method, region, self.out))
        # The maps as petexport writes them, on the BIDS mask: the same means.
        mask = nifti_volume(self.path("phantom_mask.nii.gz"))
        for method, name in (("Patlak 7a", "bids_fdg_7a"), ("DVR", "bids_ref_dvr")):
            exported = nifti_volume(self.path(name + ".nii.gz"))
            for label, region in enumerate(("grey", "white", "striatum", "occipital", "background"), 1):
                true, expected, mean = found[method, "BIDS", region]
                nifti_mean = float(exported[mask == label].mean())
                self.assertAlmostEqual(nifti_mean, mean, delta=1e-4 * abs(mean) + 1e-4, msg=(name, region))
                self.assertLess(abs(nifti_mean / expected - 1), 0.01, (name, region))
        both = [m.groups() for m in map(BOTH.match, self.out.splitlines()) if m]
        self.assertEqual(len(both), 10, self.out)
        for method, region, iee, bids, diff, step, same in both:
            self.assertEqual(same, "yes", (method, region))
            self.assertLessEqual(abs(float(bids) - float(iee)), float(step) + 1e-4, (method, region))

    def test_region_plots(self):
        # regionplot's Patlak plot of the FDG study and Logan plot of the
        # reference study, with their points; every region of the mask.
        self.assertEqual(self.chain.returncode, 0, self.out)
        for name in ("fdg_7a_plot", "ref_dvr_plot"):
            with open(self.path("png", name + ".png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            with open(self.path("png", name + ".tsv")) as f:
                regions = {line.split("\t")[0] for line in f.read().splitlines()[1:] if line}
            self.assertEqual(len(regions), 5, name)

    def test_frames_out_of_order_fail(self):
        self.assertEqual(self.chain.returncode, 0, self.out)
        self.swap_frames(24, 25)
        try:
            self.kinmap("fdgF", "7a", "21", "27")
            self.keep("ffdgF", "fdg_7a")
            status, rows = self.check()
            self.assertEqual(status, 1)
            # Neighbouring frames move the slope by about 1 %.
            for region in ("grey", "striatum", "occipital", "background"):
                self.assertEqual(rows[("Patlak 7a", "documented", region)], "FAIL", region)
            self.assertEqual(rows[("rCMRG", "documented", "grey")], "ok")
        finally:
            self.swap_frames(24, 25)
            self.kinmap("fdgF", "7a", "21", "27")
            self.keep("ffdgF", "fdg_7a")
        self.assertEqual(self.check()[0], 0)

    def test_a_factor_too_many_fails(self):
        # The last frame's scale factor taken through the tissue density twice.
        self.assertEqual(self.chain.returncode, 0, self.out)
        header = self.path("fdgF27.hdr")
        shutil.copy(header, header + ".orig")
        with open(header, "r+b") as f:
            f.seek(112)
            scale, = struct.unpack("<f", f.read(4))
            f.seek(112)
            f.write(struct.pack("<f", scale * 1.03))
        try:
            self.kinmap("fdgF27", "3")
            self.keep("ffdgF27", "fdg_rcmrg")
            status, rows = self.check()
            self.assertEqual(status, 1)
            for region in ("grey", "white", "striatum", "occipital"):
                self.assertEqual(rows[("rCMRG", "documented", region)], "FAIL", region)
        finally:
            os.replace(header + ".orig", header)
            self.kinmap("fdgF27", "3")
            self.keep("ffdgF27", "fdg_rcmrg")
        self.assertEqual(self.check()[0], 0)


if __name__ == "__main__":
    unittest.main()
