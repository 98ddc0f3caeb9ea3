"""petexport: maps of kinmap and refmap as NIfTI-1 float32 in physical units,
read back by nibabel, nifti_tool and medcon; refusals write nothing."""

import json
import os
import re
import shutil
import subprocess
import unittest

from suite import ScratchCase, write_pair

try:
    import nibabel as nib
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None

NIFTI_TOOL = shutil.which("nifti_tool")
MEDCON = shutil.which("medcon")

# 3 x 2 voxels, 2 planes, of 2 x 2 x 3 mm (write_pair's default).
STORED = [[[0, 10, 20], [30, 40, 50]], [[60, 70, 80], [90, 100, 110]]]


def refmap_header(gdmin, gdmax):
    """glmin, glmax and funused1 as refmap writes them for an 8-bit map."""
    s = 255.0 / (gdmax - gdmin) if gdmax != 0 else 0.0
    trunc = lambda v: int(v)  # toward zero, as the program's cast
    return {"glmin": trunc(gdmin * s + 0.5), "glmax": trunc(gdmax * s + 0.5),
            "funused1": (gdmax - gdmin) * 0.00392156862745098 / 1000.0}


def nifti_voxels(img):
    """(z, y, x) nested list of a NIfTI image's values, as STORED is laid out."""
    return np.transpose(img.get_fdata(), (2, 1, 0))


class Export(ScratchCase):
    def export(self, *args):
        r = self.run_prog("petexport", *args)
        self.assertEqual(r.status, 0, r)
        return r

    # Each row: map name, stored type, funused1 (or the coded range GDmin,
    # GDmax of a refmap byte map), other header fields, the offset petexport
    # must add, quantity, units, method and form in the sidecar.
    MAPS = (
        # kinmap's 16-bit maps by their scale factors: 7a, 7b, rCMRG.
        ("fs01", 4, 0.01, {}, 0.0, "MRGlu", "mg/100g/min", "Patlak 7a", "documented"),
        ("fs05", 4, 0.1, {"descrip": b"kinmap --textbook"}, 0.0, "uptake constant", "uL/g/min",
         "Patlak 7b", "textbook"),
        ("fs06", 4, 0.001, {}, 0.0, "rCMRG", "mg/100g/min", "rCMRG", "documented"),
        ("fs07F", 2, 0.37, {}, 0.0, "unknown", "unknown", "unknown", "documented"),  # 8-bit: method not told
        ("fs02", 16, 1.0, {"descrip": b"study kinmap 7a --float"}, 0.0, "MRGlu", "mg/100g/min", "Patlak 7a",
         "documented"),
        ("s01F_dvr", 2, (-50, 150), {}, -0.05, "DVR", "unitless", "Logan reference-tissue plot", "documented"),
        ("s01F_ki", 2, (-50, 150), {}, -0.05, "Ki", "1/min", "Patlak reference-tissue plot", "documented"),
        # The common DVR map, no negative slope: GDmin 0, though the header
        # also allows -1 to -5 (within half a byte step).
        ("s04F_dvr", 2, (0, 3000), {"descrip": b"refmap --textbook"}, 0.0, "DVR", "unitless",
         "Logan reference-tissue plot", "textbook"),
    )

    @unittest.skipIf(nib is None, "nibabel is not installed")
    def test_values_header_and_sidecar(self):
        for name, dtype, scale, extra, offset, quantity, units, method, form in self.MAPS:
            with self.subTest(map=name):
                hdr = dict(extra)
                if isinstance(scale, tuple):  # refmap byte map of a coded range
                    hdr.update(refmap_header(*scale))
                    scale = hdr.pop("funused1")
                write_pair(self.dir, name, STORED, datatype=dtype, funused1=scale, **hdr)
                self.export(name + ".img")
                img = nib.load(self.path(name + ".nii.gz"))
                self.assertEqual(img.shape, (3, 2, 2))
                self.assertEqual(img.header.get_data_dtype(), np.dtype("<f4"))
                want = np.array(STORED, dtype=np.float64) * np.float32(scale) + offset
                np.testing.assert_allclose(nifti_voxels(img), want, rtol=1e-6, atol=1e-6)
                self.assertEqual(img.dataobj.slope, 1.0)
                self.assertAlmostEqual(float(img.header["cal_max"]), want.max(), places=4)
                self.assertAlmostEqual(float(img.header["cal_min"]), want.min(), places=4)
                self.assertEqual(img.header.get_xyzt_units()[0], "mm")
                np.testing.assert_allclose(img.header.get_zooms(), (2, 2, 3))
                side = json.loads(self.read(name + ".json"))
                self.assertEqual(side["Quantity"], quantity)
                self.assertEqual(side["Units"], units)
                self.assertEqual(side["Method"], method)
                self.assertEqual(side["Form"], form)
                self.assertIn("SuiteVersion", side)
                # The stored scale under the suite's own name: BIDS's
                # ScaleFactor would tell a reader to scale once more.
                self.assertNotIn("ScaleFactor", side)
                self.assertAlmostEqual(side["SuiteStoredScale"], float(np.float32(scale)), places=12)
                self.assertAlmostEqual(side["Offset"], offset, places=12)
                self.assertEqual(side["Sources"], [name + ".img", name + ".hdr"])
                self.assertIn(quantity if quantity != "unknown" else "does not tell", side["Description"])
                descrip = img.header["descrip"].tobytes().rstrip(b"\0").decode()
                self.assertTrue(descrip.startswith(side["Program"]), descrip)

    @unittest.skipIf(nib is None, "nibabel is not installed")
    def test_like_takes_the_source_transforms(self):
        write_pair(self.dir, "fs01", STORED, funused1=0.5)
        affine = np.array([[-2, 0, 0, 10], [0, 2, 0, -20], [0, 0, 3, 30], [0, 0, 0, 1]], dtype=float)
        src = nib.Nifti1Image(np.zeros((3, 2, 2, 4), dtype=np.float32), affine)
        src.set_sform(affine, code=1)
        src.set_qform(affine, code=1)
        nib.save(src, self.path("study.nii.gz"))
        self.export("fs01", "--like", "study.nii.gz", "--out", "ki.nii")
        img = nib.load(self.path("ki.nii"))
        np.testing.assert_allclose(img.header.get_sform(), affine, atol=1e-6)
        np.testing.assert_allclose(img.header.get_qform(), affine, atol=1e-5)
        self.assertTrue(os.path.exists(self.path("ki.json")))

    @unittest.skipIf(nib is None, "nibabel is not installed")
    def test_like_copies_each_transform_as_its_own(self):
        # A source whose sform and qform differ: each is copied as it is, the
        # qform not taken from the sform.
        write_pair(self.dir, "fs01", STORED, funused1=0.5)
        sform = np.array([[2, 0, 0, -30], [0, 2, 0, -40], [0, 0, 3, -50], [0, 0, 0, 1]], dtype=float)
        c, s_ = np.cos(0.3), np.sin(0.3)
        qform = np.array([[2 * c, -2 * s_, 0, 11], [2 * s_, 2 * c, 0, 12], [0, 0, 3, 13], [0, 0, 0, 1]])
        src = nib.Nifti1Image(np.zeros((3, 2, 2), dtype=np.float32), None)
        src.set_sform(sform, code=2)
        src.set_qform(qform, code=1)
        nib.save(src, self.path("study.nii"))
        self.export("fs01", "--like", "study.nii")
        img = nib.load(self.path("fs01.nii.gz"))
        np.testing.assert_allclose(img.header.get_sform(), sform, atol=1e-6)
        np.testing.assert_allclose(img.header.get_qform(), qform, atol=1e-5)
        self.assertEqual((int(img.header["sform_code"]), int(img.header["qform_code"])), (2, 1))

    @unittest.skipIf(nib is None, "nibabel is not installed")
    def test_like_of_other_voxels_or_no_placement(self):
        write_pair(self.dir, "fs01", STORED, funused1=0.5)  # 2 x 2 x 3 mm
        own = np.diag([2.0, 2.0, 3.0, 1.0])
        wide = np.diag([7.0, 7.0, 3.0, 1.0])

        def source(name, sform, qform, zooms=(2.0, 2.0, 3.0)):
            img = nib.Nifti1Image(np.zeros((3, 2, 2), dtype=np.float32), None)
            img.header.set_zooms(zooms)
            if sform is not None:
                img.header.set_sform(sform, code=2)
            if qform is not None:
                img.header.set_qform(qform, code=1)
            if sform is not None:  # nibabel keeps sform as given, NaN or zero alike
                img.header["srow_x"], img.header["srow_y"], img.header["srow_z"] = sform[:3]
            nib.save(img, self.path(name))
        nan_form = own.copy()
        nan_form[0, 0] = np.nan
        refused = (
            ("sform7.nii", wide, own, (2.0, 2.0, 3.0), "its sform's voxels 7 x 7 x 3 mm are not the map's 2 x 2 x 3 mm"),
            ("pix7.nii", own, None, (7.0, 7.0, 3.0), "its voxel sizes 7 x 7 x 3 mm are not the map's"),
        )
        for name, sform, qform, zooms, message in refused:
            with self.subTest(name=name):
                source(name, sform, qform, zooms)
                r = self.run_prog("petexport", "fs01", "--like", name)
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("fs01.nii.gz")))
                self.assertFalse(os.path.exists(self.path("fs01.json")))
        # No transform, or only a sform of zeros: the map is not placed, as
        # without --like, and the sidecar says so.
        for name, sform in (("none.nii", None), ("zeros.nii", np.zeros((4, 4)))):
            with self.subTest(name=name):
                source(name, sform, None)
                r = self.export("fs01", "--like", name)
                self.assertEqual("its sform places nothing" in r.out, sform is not None, r.out)
                img = nib.load(self.path("fs01.nii.gz"))
                self.assertEqual((int(img.header["sform_code"]), int(img.header["qform_code"])), (0, 0))
                side = json.loads(self.read("fs01.json"))
                self.assertTrue(side["Placement"].startswith("none: " + name), side["Placement"])
        # A sform of NaN is no NIfTI image the reader takes, whatever the qform.
        qform = own.copy()
        qform[:3, 3] = [5, 6, 7]
        source("nan.nii", nan_form, qform)
        r = self.run_prog("petexport", "fs01", "--like", "nan.nii")
        self.assertEqual(r.status, 255, r)
        self.assertIn("nan.nii: the sform holds nan", r.out)
        # A sform of zeros beside a sound qform: the qform alone.
        for name, sform in (("zero.nii", np.zeros((4, 4))),):
            with self.subTest(name=name):
                qform = own.copy()
                qform[:3, 3] = [5, 6, 7]
                source(name, sform, qform)
                r = self.export("fs01", "--like", name)
                self.assertIn("its sform places nothing", r.out)
                img = nib.load(self.path("fs01.nii.gz"))
                self.assertEqual(int(img.header["sform_code"]), 0)
                np.testing.assert_allclose(img.header.get_qform(), qform, atol=1e-5)
                self.assertFalse(np.isnan(img.header.get_best_affine()).any())

    def test_help(self):
        for arg in ("-h", "--help"):
            with self.subTest(arg=arg):
                r = self.run_prog("petexport", arg)
                self.assertEqual(r.status, 0, r)
                self.assertIn("usage: petexport <map>", r.out)

    @unittest.skipIf(nib is None, "nibabel is not installed")
    def test_provenance_carried_or_refused(self):
        prov = {"Program": "kinmap", "Option": "7a", "Form": "textbook", "FitFrames": [3, 8],
                "LumpedConstant": 0.42, "HeaderTimes": True, "PlasmaFile": "s01.blf"}
        write_pair(self.dir, "fs01F", STORED, datatype=16, funused1=1.0,
                   descrip=b"kinmap --textbook kinmap 7a --float")
        self.write("fs01F.prov.json", json.dumps(prov))
        self.export("fs01F")
        side = json.loads(self.read("fs01F.json"))
        self.assertEqual(side["Provenance"], prov)
        self.assertEqual(side["Sources"], ["fs01F.img", "fs01F.hdr", "fs01F.prov.json"])
        self.assertEqual((side["Program"], side["Form"], side["Quantity"]), ("kinmap", "textbook", "MRGlu"))
        # Provenance of another map: another program, another form, a map
        # that is no longer a --float map, or not JSON at all.
        cases = (
            ("fs01F", {**prov, "Form": "documented"}, 16, "its Form \"documented\" is not the map's (textbook)"),
            ("fs01F", {**prov, "Program": "refmap"}, 16, "its Program \"refmap\" is not the map's (kinmap)"),
            ("fs01F", prov, 4, "beside a map of 16-bit values"),
            ("fs01F", "{not json", 16, "fs01F.prov.json"),
        )
        for name, p, dtype, message in cases:
            with self.subTest(message=message):
                for f in ("fs01F.nii.gz", "fs01F.json"):
                    if os.path.exists(self.path(f)):
                        os.remove(self.path(f))
                write_pair(self.dir, name, STORED, datatype=dtype, funused1=1.0 if dtype == 16 else 0.01,
                           descrip=b"kinmap --textbook kinmap 7a --float")
                self.write(name + ".prov.json", p if isinstance(p, str) else json.dumps(p))
                r = self.run_prog("petexport", name)
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("fs01F.nii.gz")))

    @unittest.skipIf(NIFTI_TOOL is None, "nifti_tool is not installed")
    def test_nifti_tool_sees_slope_one_and_dims(self):
        write_pair(self.dir, "fs01", STORED, funused1=0.01)
        self.export("fs01")
        out = subprocess.run([NIFTI_TOOL, "-disp_hdr", "-field", "scl_slope", "-field", "dim",
                              "-infiles", self.path("fs01.nii.gz")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout.decode()
        fields = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 4 and parts[0] in ("scl_slope", "dim"):
                fields[parts[0]] = parts[3:]
        self.assertEqual(fields["scl_slope"], ["1.0"], out)
        self.assertEqual(fields["dim"][:4], ["3", "3", "2", "2"], out)

    @unittest.skipIf(MEDCON is None, "medcon is not installed")
    def test_medcon_reads_the_values(self):
        write_pair(self.dir, "fs01", STORED, funused1=0.25)
        self.export("fs01", "--out", "m.nii")
        r = subprocess.run([MEDCON, "-f", "m.nii", "-pa"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, cwd=self.dir)
        text = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, text)
        # One line a voxel: "#: <plane> :S: <slope> :I: <intercept> :P( x, y): value".
        got = {}
        for m in re.finditer(r"#:\s+(\d+) :S: (\S+) :I: \S+ :P\(\s*(\d+),\s*(\d+)\): (\S+)", text):
            z, slope, x, y, v = m.groups()
            self.assertEqual(float(slope), 1.0)
            got[(int(z) - 1, int(y) - 1, int(x) - 1)] = float(v)
        want = {(z, y, x): STORED[z][y][x] * 0.25
                for z in range(2) for y in range(2) for x in range(3)}
        self.assertEqual(got, want, text)

    @unittest.skipIf(nib is None, "nibabel is not installed")
    def test_float_maps_of_kinmap_and_refmap_come_out_as_they_are(self):
        # Four frames of 5 minutes from 20 min, a plasma curve, a reference file.
        for f in range(1, 5):
            write_pair(self.dir, f"s01{f}", [[[v * f for v in row] for row in plane] for plane in STORED],
                       duration=300, funused1=0.5)
        curve = "\n".join(f"{t} {100.0 * 0.9 ** t + 5.0:.4f}" for t in range(0, 61))
        self.write("s01.blf", "FDG 95.0,20.0 x\n" + curve + "\n")
        self.write("s01.txt", "".join(f"{f} occ 5.0,{22.5 + 5 * (f - 1)},0,0,0,0,{40.0 - f}\n"
                                      for f in range(1, 5)))
        for prog, args, name, quantity in (
                ("kinmap", ("s01", "7a", "1", "4", "--float"), "fs01", "MRGlu"),
                ("refmap", ("s01", "1", "2", "1", "4", "4", "1", "1", "--float"), "s01F_dvr", "DVR")):
            with self.subTest(prog=prog):
                r = self.run_prog(prog, *args)
                self.assertEqual(r.status, 0, r)
                with open(self.path(name + ".img"), "rb") as f:
                    values = np.frombuffer(f.read(), dtype="<f4").reshape(2, 2, 3)
                self.export(name)
                img = nib.load(self.path(name + ".nii.gz"))
                np.testing.assert_array_equal(nifti_voxels(img), values)
                self.assertEqual(json.loads(self.read(name + ".json"))["Quantity"], quantity)

    @unittest.skipIf(nib is None, "nibabel is not installed")
    def test_byte_map_with_the_gdmin_refmap_printed(self):
        # The header allows several offsets; the run's GDmin names the one.
        hdr = refmap_header(-1000, 3000)
        scale = hdr.pop("funused1")
        write_pair(self.dir, "s02F_dvr", STORED, datatype=2, funused1=scale, **hdr)
        self.export("s02F_dvr", "--gdmin", "-1000")
        img = nib.load(self.path("s02F_dvr.nii.gz"))
        want = np.array(STORED, dtype=np.float64) * np.float32(scale) - 1.0
        np.testing.assert_allclose(nifti_voxels(img), want, rtol=1e-6, atol=1e-6)
        self.assertEqual(json.loads(self.read("s02F_dvr.json"))["Offset"], -1.0)

    def test_refusals_write_nothing(self):
        # An 8-bit refmap map whose coded range (-1000..3000) spans more
        # values than bytes: the header does not fix its offset.
        write_pair(self.dir, "s02F_dvr", STORED, datatype=2, **refmap_header(-1000, 3000))
        write_pair(self.dir, "s03F_dvr", STORED, datatype=2, funused1=0.001, glmin=7, glmax=9)
        write_pair(self.dir, "short", STORED)
        with open(self.path("short.img"), "wb") as f:
            f.write(b"\0\0")
        os.mkdir(self.path("dirmap.hdr"))
        cases = (
            (("s02F_dvr",), 255, "offset the header gives only as one of"),
            (("s03F_dvr",), 255, "are not those refmap writes"),
            (("short",), 255, "short.img: holds 2 bytes, fewer than the 24 bytes of its header's grid"),
            (("nothere",), 255, "nothere.hdr: cannot read: No such file or directory"),
            (("dirmap",), 255, "petexport: dirmap.hdr: not a regular file\n"),
            (("s02F_dvr", "--out", "x.img"), 251, "must be named .nii or .nii.gz"),
            (("s02F_dvr", "--bogus"), 251, "unknown switch --bogus"),
            (("s02F_dvr", "--like"), 251, "--like needs a file name"),
            (("s02F_dvr", "--gdmin", "-500"), 255, "GDmin=-500 is not that of this map"),
            (("s02F_dvr", "--gdmin", "x"), 251, "--gdmin needs the run's GDmin"),
            (("short", "--gdmin", "-1000"), 251, "--gdmin belongs to 8-bit refmap maps only"),
            ((), 251, "no map given"),
        )
        before = sorted(os.listdir(self.dir))
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.run_prog("petexport", *args)
                self.assertEqual(r.status, status, r)
                self.assertIn(text, r.out, r)
                # Said once, by petexport: the legacy header reader says nothing.
                self.assertLessEqual(r.out.count("not a regular file"), 1, r)
                self.assertNotIn("unable to read", r.out, r)
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_memory_that_cannot_be_had_is_a_refusal(self):
        # A map of 64 MB whose values as floats need 128 MB more than the
        # address space allows: a refusal with its status, not an abort.
        from suite import make_header, run_bounded, skip_without_address_limit
        self.write("wide.hdr", make_header(dim=(4, 4096, 4096, 2, 1, 0, 0, 0), datatype=4, bitpix=16))
        with open(self.path("wide.img"), "wb") as f:
            f.truncate(4096 * 4096 * 2 * 2)
        limit = 160 << 20
        skip_without_address_limit(self, "petexport", limit)
        before = sorted(os.listdir(self.dir))
        r = run_bounded(self, "petexport", "wide", memory=limit)
        self.assertEqual(r.status, 255, r)
        self.assertIn("petexport: the map is too large to hold in memory", r.out)
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    @unittest.skipIf(nib is None, "nibabel is not installed")
    def test_like_on_another_grid_refused(self):
        write_pair(self.dir, "fs01", STORED)
        nib.save(nib.Nifti1Image(np.zeros((4, 2, 2), dtype=np.float32), np.eye(4)), self.path("other.nii"))
        r = self.run_prog("petexport", "fs01", "--like", "other.nii")
        self.assertEqual(r.status, 255, r)
        self.assertIn("its grid 4 x 2 x 2 is not the map's 3 x 2 x 2", r.out)
        self.assertFalse(os.path.exists(self.path("fs01.nii.gz")))
        self.assertFalse(os.path.exists(self.path("fs01.json")))


if __name__ == "__main__":
    unittest.main()
