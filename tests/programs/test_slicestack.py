"""slicestack: Genesis slice series written by the tests themselves, stacked
into ANALYZE volumes from the command line and through the menu."""

import os
import shutil
import struct
import unittest

from suite import ScratchCase, parse_header, read_img

try:
    import nibabel as nib
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None

try:
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkCommonCore import vtkStringArray
    from vtkmodules.vtkIOImage import vtkGESignaReader
except ImportError:  # pragma: no cover
    vtkGESignaReader = None

EXAM, IMAGE, HDR_LEN = 200, 600, 1024


def genesis(wid, hgt, pixels, bits=16, image_no=1, pix_mm=0.9375, thick=5.0,
            spacing=1.0, start_us=3.6e10, datetime=1244012345, dur_us=2.6e6,
            patient=b"DOE^JANE", exam=EXAM, image=IMAGE, hdr_len=HDR_LEN, pix_y=None):
    """A Genesis slice: big-endian header fields at their offsets, then the
    pixels (signed 16-bit big-endian, or unsigned bytes). Pixels are pix_mm
    wide and pix_y (default pix_mm) high."""
    h = bytearray(HDR_LEN)
    h[0:4] = b"IMGF"
    struct.pack_into(">i", h, 4, hdr_len)
    struct.pack_into(">iii", h, 8, wid, hgt, bits)
    struct.pack_into(">i", h, 132, exam)
    struct.pack_into(">i", h, 148, image)
    h[EXAM + 97:EXAM + 97 + len(patient)] = patient
    struct.pack_into(">f", h, EXAM + 310, start_us)
    struct.pack_into(">hhi", h, IMAGE + 10, 3, image_no, datetime)
    struct.pack_into(">ff", h, IMAGE + 22, dur_us, thick)
    struct.pack_into(">ff", h, IMAGE + 50, pix_mm, pix_mm if pix_y is None else pix_y)
    struct.pack_into(">f", h, IMAGE + 116, spacing)
    fmt = f">{len(pixels)}h" if bits == 16 else f"{len(pixels)}B"
    return bytes(h) + struct.pack(fmt, *pixels)


def plane_values(plane, wid, hgt):
    """Distinct values per plane, row by row: plane x 100 + row x 10 + column."""
    return [plane * 100 + y * 10 + x for y in range(hgt) for x in range(wid)]


def flip_rows(values, wid, hgt):
    rows = [values[y * wid:(y + 1) * wid] for y in range(hgt)]
    return [v for row in reversed(rows) for v in row]


W, H = 4, 3  # a small slice: 24 bytes of 16-bit pixels, no whole 512-byte block


class SliceCase(ScratchCase):
    def write_series(self, names_planes, wid=W, hgt=H, **kw):
        for name, plane in names_planes:
            self.write(name, genesis(wid, hgt, plane_values(plane, wid, hgt),
                                     image_no=plane, **kw))

    def header(self, base):
        return parse_header(self.read(base + ".hdr"))

    def volume(self, base, datatype=4):
        return read_img(self.path(base + ".img"), datatype)


class ArgumentRun(SliceCase):
    def test_five_slices_stacked_flipped_top_to_bottom(self):
        self.write_series([(f"scan.{p:03d}", p) for p in range(1, 6)])
        r = self.run_prog("slicestack", "scan.001-scan.005")
        self.assertEqual(r.status, 0, r)
        self.assertIn("OutPut Name = scan\nNo of Zones = 5\n", r.out)
        self.assertTrue(r.out.endswith("\nRESTART\n"), r.out[-200:])
        self.assertIn("Swapping TRUE\n", r.out)

        expected = []
        for p in range(1, 6):
            expected += flip_rows(plane_values(p, W, H), W, H)
        self.assertEqual(self.volume("scan"), expected)

        h = self.header("scan")
        self.assertEqual(h["dim"], (4, W, H, 5, 1, 3, 0, 0))
        self.assertEqual((h["datatype"], h["bitpix"]), (4, 16))
        self.assertAlmostEqual(h["pixdim"][1], 0.9375, places=6)
        self.assertAlmostEqual(h["pixdim"][2], 0.9375, places=6)
        # Planes 1 and 2 lie 0.5 + 0.1 cm apart.
        self.assertAlmostEqual(h["pixdim"][3], 6.0, places=5)
        self.assertEqual(h["funused1"], 1.0)
        self.assertEqual((h["glmax"], h["glmin"]), (523, 100))
        self.assertEqual(h["db_name"], b"GENESIS")
        self.assertEqual(h["descrip"], b"Plexar Converted, spm compatible")
        self.assertEqual(h["aux_file"], b"none")
        self.assertEqual(h["orient"], b"0")
        self.assertEqual(h["patient_id"], b"scan")
        self.assertEqual(h["exp_date"], b"124401")
        self.assertEqual(h["exp_time"], b"10:00:00")
        self.assertEqual(h["generated"], b"")
        # Nothing but the slices and the pair.
        self.assertEqual(sorted(os.listdir(self.dir)),
                         [f"scan.{p:03d}" for p in range(1, 6)] + ["scan.hdr", "scan.img"])

    def test_ranges(self):
        os.mkdir(self.path("mr"))
        os.mkdir(self.path("exam.2023-05"))
        self.write_series([(f"img.{p:03d}", p) for p in (98, 99, 100, 101)])
        self.write_series([(f"mr/ex{p}.MR", p) for p in range(12, 17)])
        self.write_series([(f"rev.{p}", p) for p in range(1, 4)])
        self.write_series([(f"exam.2023-05/scan.{p:03d}", p) for p in range(1, 4)])
        self.write_series([(f"exam.2023-05/ex{p}.MR", p) for p in range(1, 4)])
        cases = [
            # argument, output base, planes in the order stored, plane spacing (mm)
            ("img.098-img.101", "img", [98, 99, 100, 101], 6.0),
            ("mr/ex12.MR-mr/ex16.MR,2", "mr/ex", [12, 14, 16], 12.0),
            ("mr\\ex12.MR-mr\\ex16.MR,2", "mr/ex", [12, 14, 16], 12.0),
            ("rev.3-rev.1", "rev", [3, 2, 1], 6.0),
            # A directory name holding '.' and '-'.
            ("exam.2023-05/scan.001-exam.2023-05/scan.003", "exam.2023-05/scan", [1, 2, 3], 6.0),
            ("exam.2023-05\\ex3.MR-exam.2023-05\\ex1.MR", "exam.2023-05/ex", [3, 2, 1], 6.0),
            # One slice there: its position (plane 2) is the spacing.
            ("exam.2023-05/scan.002", "exam.2023-05/scan", [2], 6.0),
        ]
        for arg, base, planes, spacing in cases:
            with self.subTest(arg=arg):
                r = self.run_prog("slicestack", arg)
                self.assertEqual(r.status, 0, r)
                expected = []
                for p in planes:
                    expected += flip_rows(plane_values(p, W, H), W, H)
                self.assertEqual(self.volume(base), expected)
                h = self.header(base)
                self.assertEqual(h["dim"][3], len(planes))
                self.assertAlmostEqual(h["pixdim"][3], spacing, places=4)
                if planes[0] > planes[-1]:
                    self.assertIn(f"Reverse Order of Output Files {planes[0]}-->{planes[-1]}", r.out)
        # '\\' separated directories: no file took it into its name.
        self.assertFalse([n for n in os.listdir(self.dir) if "\\" in n])

    def test_pixel_width_and_height(self):
        nan = float("nan")
        cases = [
            # pixel width, height (mm) in the slices; pixdim[1], pixdim[2] written
            (0.8125, 0.9375, 0.8125, 0.9375),
            (0.9375, 0.9375, 0.9375, 0.9375),
            # A height that would make the volume flat: square, as ever.
            (0.9375, 0.0, 0.9375, 0.9375),
            (0.9375, -1.0, 0.9375, 0.9375),
            (0.9375, nan, 0.9375, 0.9375),
        ]
        for pix_x, pix_y, dx, dy in cases:
            with self.subTest(pix_x=pix_x, pix_y=pix_y):
                self.write_series([("px.1", 1), ("px.2", 2)], pix_mm=pix_x, pix_y=pix_y)
                r = self.run_prog("slicestack", "px.1-px.2")
                self.assertEqual(r.status, 0, r)
                self.assertEqual(pix_x != pix_y, "Warning pixsize x" in r.out)
                raw = self.read("px.hdr")
                for got, want in zip(struct.unpack_from("<2f", raw, 80), (dx, dy)):
                    self.assertAlmostEqual(got, want, places=6)
                if dx == dy:
                    self.assertEqual(raw[80:84], raw[84:88])

        # Compressing doubles both.
        self.write_series([("px.1", 1), ("px.2", 2)], pix_mm=0.8125, pix_y=0.9375)
        r = self.run_prog("slicestack", stdin="1\n\npx.1-2\ny\nn\nn\nn\nq\n")
        self.assertEqual(r.status, 255, r)
        for got, want in zip(struct.unpack_from("<2f", self.read("px.hdr"), 80), (1.625, 1.875)):
            self.assertAlmostEqual(got, want, places=6)

    def test_single_slice_and_the_reader_values(self):
        # 0x01 0x2C is 300; pixel width 0.9375 mm; 3.6e10 microseconds of the
        # day is 10:00:00; the date number keeps its first six digits; plane 5
        # at 5 mm thickness and 1 mm spacing lies at 2.4 cm.
        self.write("scan.005", genesis(2, 1, [300, -7], image_no=9))
        r = self.run_prog("slicestack", "scan.005")
        self.assertEqual(r.status, 0, r)
        self.assertIn("CmPix <  0.0938> \n", r.out)
        self.assertIn("Start Time <10:00:00> \n", r.out)
        self.assertIn("AsqNo <124401>\n", r.out)
        self.assertIn("Internal header PlaneNo <9> \nFile PlaneNo <5> \n", r.out)
        self.assertIn("PlnCm <  2.4000 cm.> \n", r.out)
        self.assertEqual(self.read("scan.img"), bytes([0x2C, 0x01, 0xF9, 0xFF]))
        h = self.header("scan")
        self.assertEqual(h["dim"][:4], (4, 2, 1, 1))
        # One slice: the spacing is that slice's position.
        self.assertAlmostEqual(h["pixdim"][3], 24.0, places=4)
        self.assertEqual((h["exp_date"], h["exp_time"]), (b"124401", b"10:00:00"))

    def test_eight_bit_output_leaves_an_existing_temp_file_alone(self):
        self.write("img.1", genesis(2, 2, [0, 250, 500, 1000], image_no=1))
        self.write("img.2", genesis(2, 2, [-40, 100, 1000, 750], image_no=2))
        self.write("temp.img", b"someone's volume")
        r = self.run_prog("slicestack", "img.1-img.2", "8")
        self.assertEqual(r.status, 0, r)
        self.assertIn("\nOutput 8bit data,  ", r.out)
        self.assertIn("OUTPUT file <<temp1.img>>\n", r.out)
        self.assertEqual(self.read("temp.img"), b"someone's volume")
        self.assertFalse(os.path.exists(self.path("temp1.img")))
        # v x 255 / 1000 + 0.5, truncated; rows flipped; negatives stored as 0.
        self.assertEqual(list(self.read("img.img")), [128, 255, 0, 64, 255, 191, 0, 26])
        h = self.header("img")
        self.assertEqual((h["datatype"], h["bitpix"]), (2, 8))
        self.assertAlmostEqual(h["funused1"], 1000 / 255, places=5)
        self.assertEqual((h["glmax"], h["glmin"]), (255, -9))

    def test_eight_bit_genesis_pixels_are_not_swapped(self):
        self.write("b.1", genesis(3, 1, [0, 200, 255], bits=8))
        r = self.run_prog("slicestack", "b.1-b.1")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("Swapping TRUE", r.out)
        self.assertEqual(self.volume("b"), [0, 200, 255])

    def test_help(self):
        r = self.run_prog("slicestack", "help")
        self.assertEqual(r.status, 0, r)
        self.assertIn("CONVERT GE-MRI (GENESIS) IMAGES to ANALYZE FORMAT\n", r.out)
        self.assertIn("\nUsage: slicestack [ImageSpec | .lst | help]  DatSiz[1=8bit|2=16bits] ] <Prompts>\n\n",
                      r.out)


class Interactive(SliceCase):
    def test_two_passes_answered_through_standard_input(self):
        # Pass 1: compress, 8-bit, both flips. Pass 2: nothing but the defaults.
        a1 = [0] * 16
        a1[0], a1[2], a1[8], a1[10] = 1000, 500, 250, 0  # the kept even rows and columns
        a1[5] = 1001                                      # dropped, but counts in the range
        self.write("a.01", genesis(4, 4, a1, image_no=1))
        self.write("a.02", genesis(4, 4, [100] * 16, image_no=2))
        self.write_series([("b.1", 1), ("b.2", 2)])
        answers = "1\n\na.01-02\ny\ny\ny\ny\n\n\nb.1-2\nn\nn\nn\nn\nq\n"
        r = self.run_prog("slicestack", stdin=answers)
        self.assertEqual(r.status, 255, r)
        self.assertTrue(r.out.endswith("Task Exited\n\n"), r.out[-200:])
        self.assertIn("Key in option [  1 GEN (MRI) To ANALYZE | h ]   <q> : ", r.out)
        self.assertIn("Key in option [  1 GEN (MRI) To ANALYZE | h ]   <1> : ", r.out)
        self.assertIn("Compress size 4 --> 2 ? [y|n] <n> : ", r.out)
        self.assertIn("Flip Orientation  RL --> LR ? [y|n] <n> : ", r.out)
        self.assertIn("Wid:2 Hgt:2 CmPix:0.19\n", r.out)

        # 2 x 2 kept values [[1000, 500], [250, 0]], mirrored both ways, scaled by
        # 255 / 1001; the second plane is all 100.
        scale = 255 / 1001
        kept = [0, 250, 500, 1000]
        plane1 = [int(v * scale + 0.5) for v in kept]
        self.assertEqual(list(self.read("a.img")), plane1 + [int(100 * scale + 0.5)] * 4)
        h = self.header("a")
        self.assertEqual(h["dim"][:4], (4, 2, 2, 2))
        self.assertEqual(h["bitpix"], 8)
        self.assertAlmostEqual(h["pixdim"][1], 1.875, places=5)
        self.assertAlmostEqual(h["funused1"], 1001 / 255, places=5)

        # The second pass asked again: full size, 16-bit, not flipped.
        self.assertEqual(self.volume("b"), plane_values(1, W, H) + plane_values(2, W, H))
        h = self.header("b")
        self.assertEqual(h["dim"][:4], (4, W, H, 2))
        self.assertEqual(h["bitpix"], 16)
        self.assertAlmostEqual(h["pixdim"][1], 0.9375, places=6)
        self.assertFalse([n for n in os.listdir(self.dir) if n.startswith(("temp", "."))])

    def test_directory_answer(self):
        os.mkdir(self.path("mr"))
        self.write_series([("mr/s.1", 1), ("mr/s.2", 2)])
        # A directory answer ending in '\\' gets no '/' appended.
        for answer, base in (("mr", "mr/s"), ("mr\\", "mr\\s")):
            with self.subTest(answer=answer):
                for old in ("mr/s.hdr", "mr/s.img"):
                    if os.path.exists(self.path(old)):
                        os.remove(self.path(old))
                r = self.run_prog("slicestack", stdin=f"1\n{answer}\ns.1-2\n\n\n\n\nq\n")
                self.assertEqual(r.status, 255, r)
                self.assertIn(f"OutPut Name = {base}\n", r.out)
                self.assertEqual(self.header("mr/s")["dim"][3], 2)


class BadInput(SliceCase):
    def run_bad(self, args, stdin="", message=None):
        r = self.run_prog("slicestack", *args, stdin=stdin)
        self.assertEqual(r.status, 255, r)
        if message:
            self.assertIn(message, r.out + r.err)
        return r

    def test_refused_series_leave_the_old_volume(self):
        good = plane_values(1, W, H)
        cases = [
            ("missing slice", [], "g_otherim: scan.3: No such file"),
            ("width 0", [genesis(0, H, [])], "image size 0 x 3"),
            ("image header past the end", [genesis(W, H, good, image=10**6)], "header positions"),
            ("data position past the end", [genesis(W, H, good, hdr_len=10**6)], "pixel data position"),
            ("truncated pixels", [genesis(W, H, good)[:-3]], "pixel data truncated: 21 of 24 bytes"),
            ("12 bits", [genesis(W, H, good, bits=12)], "12 bits per pixel"),
            ("other size", [genesis(W + 1, H, plane_values(1, W + 1, H))], "convert err: Inconsistent File Size"),
            ("header only", [b"\0" * 20], "file too short"),
            ("a directory", "dir", "g_otherim: scan.3: not a regular file\n"),
        ]
        for what, third, message in cases:
            with self.subTest(what):
                for name in os.listdir(self.dir):
                    if os.path.isdir(self.path(name)):
                        shutil.rmtree(self.path(name))
                    else:
                        os.remove(self.path(name))
                self.write_series([("scan.1", 1), ("scan.2", 2)])
                if third == "dir":
                    os.mkdir(self.path("scan.3"))
                else:
                    for data in third:
                        self.write("scan.3", data)
                self.write("scan.img", b"old volume")
                r = self.run_bad(["scan.1-scan.3"], message=message)
                if what != "other size" and what != "missing slice":
                    self.assertIn("convert err: g_otherim Input file error\n\n", r.out)
                self.assertEqual(self.read("scan.img"), b"old volume")
                self.assertFalse(os.path.exists(self.path("scan.hdr")))
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 sorted(["scan.1", "scan.2", "scan.img"] + (["scan.3"] if third else [])))

    def test_bad_specifications_and_answers(self):
        cases = [
            (["scan.0a1-scan.005"], "", "Invalid plane number"),
            (["-scan.1-scan.2"], "", "Invalid name format"),
            (["scan.1-scan.2,x"], "", "Invalid skip plane parameter"),
            ([], "1\n" + "d" * 104 + "\n", "directory name exceeds 100 chars. by 4.\n"),
            ([], "1\n\nimg.x-3\n", "Invalid plane number"),
            ([], "", "Task Exited\n\n"),
            ([], "\n", "Task Exited\n\n"),
            ([], "1\n", "input ended"),
            ([], "1\nq\n", None),
            ([], "7\n", "Invalid Option 7\n"),
        ]
        for args, stdin, message in cases:
            with self.subTest(args=args, stdin=stdin[:20]):
                self.run_bad(args, stdin, message)


@unittest.skipIf(vtkGESignaReader is None, "VTK's Python modules are not installed (python3-vtk9)")
class InteropVtk(SliceCase):
    def test_vtk_genesis_reader_sees_the_same_volume(self):
        # VTK's own reader of the slices, against slicestack's volume: sizes,
        # pixel width and height, plane spacing and every value (VTK also puts
        # the last row first).
        wid, hgt, planes = 5, 3, 4
        names = [f"mr.{p:03d}" for p in range(1, planes + 1)]
        self.write_series(list(zip(names, range(1, planes + 1))), wid=wid, hgt=hgt,
                          pix_mm=0.8125, pix_y=0.9375)
        r = self.run_prog("slicestack", f"{names[0]}-{names[-1]}")
        self.assertEqual(r.status, 0, r)

        files = vtkStringArray()
        for n in names:
            files.InsertNextValue(self.path(n))
        reader = vtkGESignaReader()
        reader.SetFileNames(files)
        reader.Update()
        image = reader.GetOutput()
        self.assertEqual(image.GetDimensions(), (wid, hgt, planes))
        vtk_values = vtk_to_numpy(image.GetPointData().GetScalars()).reshape(planes, hgt, wid)

        h = self.header("mr")
        self.assertEqual(h["dim"][1:4], image.GetDimensions())
        np.testing.assert_allclose(h["pixdim"][1:4], image.GetSpacing(), rtol=1e-6)
        ours = np.array(self.volume("mr")).reshape(planes, hgt, wid)
        np.testing.assert_array_equal(ours, vtk_values)


@unittest.skipIf(nib is None, "nibabel is not installed")
class Interop(SliceCase):
    def test_nibabel_reads_the_volume(self):
        self.write_series([(f"scan.{p:03d}", p) for p in range(1, 6)])
        r = self.run_prog("slicestack", "scan.001-scan.005")
        self.assertEqual(r.status, 0, r)
        img = nib.load(self.path("scan.hdr"))
        self.assertEqual(img.shape, (W, H, 5, 1))
        np.testing.assert_allclose(img.header.get_zooms()[:3], (0.9375, 0.9375, 6.0), rtol=1e-6)
        data = np.asanyarray(img.dataobj)[..., 0]
        for p in range(1, 6):
            plane = np.array(plane_values(p, W, H)).reshape(H, W)[::-1, :]  # flipped rows
            np.testing.assert_array_equal(data[:, :, p - 1], plane.T)


if __name__ == "__main__":
    unittest.main()
