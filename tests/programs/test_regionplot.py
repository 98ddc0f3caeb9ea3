"""regionplot end to end: small noise-free studies with two regions, the
plotted points against the methods' formulas, the fitted values against
kinmap's and refmap's maps of the same study, the figures decoded as images,
and bad input refused without a figure."""

import math
import os
import unittest

import numpy as np

import kinmodel as km
import test_refmap as tr
from suite import ScratchCase, parse_header, read_img, write_pair
from test_kinmap import curve_text
from test_refmap import PRESETS, ref_text

try:
    from PIL import Image
except ImportError:  # pragma: no cover
    Image = None

WID, HGT = 4, 3
# Labels of the single plane: region 1 on the left, region 2 on the right,
# 0 in the middle column.
MASK = [[[1, 1, 0, 2], [1, 1, 0, 2], [1, 1, 0, 2]]]
FIGURE_SIZE = (1200, 500)


def region_plane(values):
    """A plane holding values[label - 1] in every voxel of that label, 0 elsewhere."""
    return [[[values[l - 1] if l else 0 for l in row] for row in plane] for plane in MASK]


def read_tsv(path):
    with open(path) as f:
        lines = f.read().splitlines()
    head = lines[0].split("\t")
    rows = [dict(zip(head, line.split("\t"))) for line in lines[1:]]
    return head, rows


class RegionplotCase(ScratchCase):

    def regionplot(self, *args):
        r = self.run_prog("regionplot", *args)
        # Temporaries are hidden files beside their targets (".<name>.<pid>.XXXXXX").
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [], "temporary left behind")
        return r

    def mask(self, name="mask", planes=MASK):
        write_pair(self.dir, name, planes, datatype=2)

    def check_figure(self, name, size=FIGURE_SIZE):
        if Image is None:
            self.skipTest("python3-pil is not installed")
        with Image.open(self.path(name)) as im:
            im.load()
            self.assertEqual(im.size, size)

    def map_mean(self, base, label, datatype):
        """Mean physical value of a map over the voxels of a label."""
        hdr = parse_header(self.read(base + ".hdr"))
        vals = read_img(self.path(base + ".img"), datatype)
        flat = [l for plane in MASK for row in plane for l in row]
        sel = [v for v, l in zip(vals, flat) if l == label]
        return sum(sel) / len(sel) * hdr["funused1"], hdr["funused1"]


# Patlak study: 5 frames of 5 minutes from 12 min, 16-bit, scale 0.5.
DURATIONS = [300, 300, 300, 300, 300]
T1 = 12.0
GAINS = (1.0, 1.8)
SCALE = 0.5


def tissue(f):
    """Stored tissue value of region 1 in frame f (from 1); region 2 is GAINS[1] times it."""
    return 400 + 60 * f


class Patlak(RegionplotCase):

    def setUp(self):
        super().setUp()
        self.text, self.curve = curve_text("FDG 92.0,12.0 start")
        self.write("s.blf", self.text)
        for f in range(1, 6):
            write_pair(self.dir, f"s{f}", region_plane([int(tissue(f) * g) for g in GAINS]),
                       datatype=4, funused1=SCALE, duration=DURATIONS[f - 1])
        self.mask()

    def test_points_and_fit_against_kinmap(self):
        # kinmap's frames FIRST to LAST, the blood file's T1 the start of FIRST.
        for first in (1, 2):
            with self.subTest(first=first):
                r = self.regionplot("s", "7a", first, "5", "--mask", "mask", "--lumpc", "0.6")
                self.assertEqual(r.status, 0, r)
                self.assertIn("Figure s_7a.png and points s_7a.tsv written", r.out)
                self.check_figure("s_7a.png")

                # The points: x = integral of Cp / Cp, y = tissue x decay factor / Cp.
                durations = DURATIONS[first - 1:]
                tp = [T1]
                for d in durations:
                    tp.append(tp[-1] + d * 0.016666666666666666)
                plasma = km.mid_plasma(self.curve, tp)
                head, rows = read_tsv(self.path("s_7a.tsv"))
                self.assertEqual(head, ["region", "frame", "time_min", "tissue", "x", "y", "fit"])
                # Every frame of the study; those before the window have no
                # point and run back from T1, contiguous.
                self.assertEqual(len(rows), 2 * len(DURATIONS))
                for row in rows:
                    region, frame = int(row["region"]), int(row["frame"])
                    k = frame - first
                    stored = int(tissue(frame) * GAINS[region - 1])
                    if k < 0:
                        self.assertEqual((row["x"], row["y"], row["fit"]), ("n/a", "n/a", "0"))
                        self.assertEqual(float(row["tissue"]), stored * SCALE)
                        start = T1 - sum(DURATIONS[frame - 1:first - 1]) / 60.0
                        self.assertAlmostEqual(float(row["time_min"]), start + DURATIONS[frame - 1] / 120.0, places=9)
                        continue
                    cp, icp = plasma[k]
                    self.assertEqual(float(row["tissue"]), stored * SCALE)
                    self.assertAlmostEqual(float(row["x"]), icp / cp, delta=1e-12 * abs(icp / cp))
                    y = stored * SCALE * km.decay(tp[k], float(durations[k] // 60)) / cp
                    self.assertAlmostEqual(float(row["y"]), y, delta=1e-12 * abs(y))
                    self.assertEqual(row["fit"], "1")
                    self.assertAlmostEqual(float(row["time_min"]), tp[k] + durations[k] / 120.0, places=9)

                # The fitted value is the map's region mean, within one stored step.
                m = self.run_prog("kinmap", "s", "7a", first, "5", "0.6")
                self.assertEqual(m.status, 0, m)
                for label in (1, 2):
                    mean, step = self.map_mean("fs", label, 4)
                    line = next(l for l in r.out.splitlines() if l.startswith(f"region {label}:"))
                    value = float(line.split("metabolism ")[1].split()[0])
                    # The value is printed to 6 digits.
                    self.assertLessEqual(abs(value - mean), step + 1e-5 * abs(value), (line, mean, step))

    def test_formats_labels_and_textbook(self):
        # The figure's format follows its name; --textbook gives the same
        # Patlak plot (kinmap computes Patlak alike with it).
        r = self.regionplot("s", "7a", "1", "5", "--mask", "mask.img", "--labels", "2", "--out", "fig.svg")
        self.assertEqual(r.status, 0, r)
        self.assertTrue(self.read("fig.svg").lstrip().startswith(b"<?xml"))
        self.assertEqual({row["region"] for row in read_tsv(self.path("fig.tsv"))[1]}, {"2"})
        r = self.regionplot("s", "7a", "1", "5", "--mask", "mask", "--labels", "2", "--out", "tb.pdf",
                            "--textbook")
        self.assertEqual(r.status, 0, r)
        self.assertTrue(self.read("tb.pdf").startswith(b"%PDF"))
        self.assertEqual(self.read("tb.tsv"), self.read("fig.tsv"))

    def test_nifti_mask(self):
        try:
            import nibabel as nib
            import numpy as np
        except ImportError:
            self.skipTest("nibabel is not installed")
        data = np.array(MASK, dtype=np.int16).transpose(2, 1, 0)  # x, y, z
        # The frames' voxels are 2 x 2 x 3 mm (write_pair).
        own = np.diag([2.0, 2.0, 3.0, 1.0])
        own[:3, 3] = [-3.0, -2.0, 0.0]
        nib.save(nib.Nifti1Image(data, own), self.path("mask.nii.gz"))
        r = self.regionplot("s", "7b", "1", "5", "--mask", "mask.nii.gz", "--out", "n.png")
        self.assertEqual(r.status, 0, r)
        self.check_figure("n.png")
        r2 = self.regionplot("s", "7b", "1", "5", "--mask", "mask", "--out", "a.png")
        self.assertEqual(r2.status, 0, r2)
        self.assertEqual(self.read("n.tsv"), self.read("a.tsv"))

        # An image of the study (--like) places it; a mask elsewhere, stored
        # flipped or of other voxels is refused, not read with mirrored regions.
        nib.save(nib.Nifti1Image(np.zeros((WID, HGT, 1), np.float32), own), self.path("study.nii"))
        r = self.regionplot("s", "7b", "1", "5", "--mask", "mask.nii.gz", "--like", "study.nii", "--out", "l.png")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("l.tsv"), self.read("a.tsv"))
        shifted = own.copy()
        shifted[0, 3] += 4.0
        flipped = own.copy()
        flipped[0, 0] = -2.0
        flipped[0, 3] = 3.0
        cases = [
            ("shifted", data, shifted, ["--like", "study.nii"], "placed elsewhere"),
            ("flipped", data[::-1], flipped, [], "a flipped x axis"),
            ("flipped", data[::-1], flipped, ["--like", "study.nii"], "placed elsewhere"),
            ("turned", data, np.array([[0, 2.0, 0, 0], [2.0, 0, 0, 0], [0, 0, 3.0, 0], [0, 0, 0, 1]]), [],
             "a turned or scaled x axis"),
            ("coarse", data, np.diag([4.0, 4.0, 3.0, 1.0]), [], "voxels of 4 x 4 x 3 mm, the study's 2 x 2 x 3 mm"),
        ]
        for name, d, affine, extra, message in cases:
            with self.subTest(name=name, extra=extra):
                nib.save(nib.Nifti1Image(np.ascontiguousarray(d), affine), self.path(name + ".nii.gz"))
                r = self.regionplot("s", "7b", "1", "5", "--mask", name + ".nii.gz", *extra, "--out", "x.png")
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("x.png")))

    def test_bad_input_no_figure(self):
        write_pair(self.dir, "small", [[[1, 1], [2, 2]]], datatype=2)
        write_pair(self.dir, "zeros", [[[0] * WID] * HGT], datatype=2)
        os.mkdir(self.path("dirmask.hdr"))
        # Command-line errors end with 251, as in the other programs; inputs
        # that cannot be plotted with 255.
        cases = [
            (["--mask", "small"], 255, "not the same grid"),
            (["--mask", "mask", "--labels", "1,3"], 255, "region 3: no voxel of mask holds it"),
            (["--mask", "zeros"], 255, "no region, every voxel is 0"),
            (["--mask", "dirmask"], 255, "regionplot: dirmask.hdr: not a regular file\n"),
            (["--mask", "mask", "--labels", "2,1,2"], 255, "--labels 2,1,2: label 2 twice"),
            (["--mask", "mask", "--out", "s_7a.jpg"], 251, "s_7a.jpg: a figure's name ends in .png, .svg or .pdf"),
            (["--mask", "mask", "--bogus"], 251, "unknown option --bogus"),
            (["--mask", "mask", "--ignore-nuclide"], 251, "--ignore-nuclide belongs to dvr and ki"),
            (["--mask", "mask", "--lumpc", "0"], 251, "--lumpc 0: a lumped constant is a number above 0"),
            (["--mask"], 251, "--mask needs a value"),
            ([], 251, "--mask MASK is needed"),
        ]
        for extra, status, message in cases:
            with self.subTest(extra=extra):
                r = self.regionplot("s", "7a", "1", "5", *extra)
                self.assertEqual(r.status, status, r)
                self.assertIn(message, r.out)
                self.assertLessEqual(r.out.count("not a regular file"), 1, r)  # said once, by regionplot
                self.assertFalse(os.path.exists(self.path("s_7a.png")))
                self.assertFalse(os.path.exists(self.path("s_7a.tsv")))
        for first, last, status, message in (("1", "7", 255, "frame 6"), ("3", "3", 251, "two or more frames"),
                                             ("0", "4", 251, "two or more frames"),
                                             ("1", "x", 251, "LAST x: not a whole number")):
            with self.subTest(window=(first, last)):
                r = self.regionplot("s", "7a", first, last, "--mask", "mask")
                self.assertEqual(r.status, status, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("s_7a.png")))
        for args, status in (((), 251), (("s",), 251), (("s", "7c", "1", "5"), 251), (("--help",), 0)):
            with self.subTest(args=args):
                r = self.regionplot(*args)
                self.assertEqual(r.status, status, r)
                self.assertIn("regionplot STUDY dvr|ki FIRST LAST NFRAMES TRACER", r.out)
        # An earlier figure stays as it was.
        self.write("s_7a.png", b"keep")
        r = self.regionplot("s", "7a", "1", "5", "--mask", "small")
        self.assertEqual(r.status, 255, r)
        self.assertEqual(self.read("s_7a.png"), b"keep")

    def test_header_times_as_kinmap(self):
        # Frames with gaps, each start in its own header: with --header-times
        # the plot's times and value are those of kinmap --header-times; without
        # it frames run on from T1 and the value differs, as kinmap's does.
        starts = [720, 1200, 1800, 2400, 3300]  # s: gaps between frames
        for f in range(1, 6):
            t = starts[f - 1]
            write_pair(self.dir, f"s{f}", region_plane([int(tissue(f) * g) for g in GAINS]), datatype=4,
                       funused1=SCALE, duration=DURATIONS[f - 1],
                       exp_time=f"{t // 3600:02d}:{t // 60 % 60:02d}:{t % 60:02d}".encode())
        values = {}
        for extra in ([], ["--header-times"]):
            with self.subTest(extra=extra):
                r = self.regionplot("s", "7a", "1", "5", "--mask", "mask", "--lumpc", "0.6", *extra)
                self.assertEqual(r.status, 0, r)
                _, rows = read_tsv(self.path("s_7a.tsv"))
                tp = [s / 60.0 for s in starts] if extra else [T1 + 5.0 * k for k in range(5)]
                ends = [t + d / 60.0 for t, d in zip(tp, DURATIONS)]
                plasma = km.mid_plasma(self.curve, tp, ends)
                for row in rows:
                    k = int(row["frame"]) - 1
                    self.assertAlmostEqual(float(row["time_min"]), tp[k] + DURATIONS[k] / 120.0, places=9)
                    cp, icp = plasma[k]
                    self.assertAlmostEqual(float(row["x"]), icp / cp, delta=1e-9 * abs(icp / cp))
                m = self.run_prog("kinmap", "s", "7a", "1", "5", "0.6", *extra)
                self.assertEqual(m.status, 0, m)
                for label in (1, 2):
                    mean, step = self.map_mean("fs", label, 4)
                    line = next(l for l in r.out.splitlines() if l.startswith(f"region {label}:"))
                    value = float(line.split("metabolism ")[1].split()[0])
                    self.assertLessEqual(abs(value - mean), step + 1e-5 * abs(value), (line, mean, step))
                    values[(label, bool(extra))] = value
        self.assertGreater(abs(values[(1, True)] - values[(1, False)]), 0.01 * abs(values[(1, True)]))
        r = self.regionplot("r", "dvr", "1", "2", "3", "1", "--mask", "mask", "--header-times")
        self.assertEqual(r.status, 251, r)
        self.assertIn("--header-times belongs to 7a and 7b", r.out)

    def test_stops_where_kinmap_stops(self):
        # Each fault kinmap refuses ends regionplot too: no figure, no table,
        # no temporary (checked by self.regionplot), status 255.
        def nan_scale():
            write_pair(self.dir, "s3", region_plane([500, 900]), datatype=4, funused1=float("nan"), duration=300)

        def short_frame():
            write_pair(self.dir, "s3", region_plane([500, 900]), datatype=4, funused1=SCALE, duration=30)

        cases = [
            ("7b", lambda: os.mkfifo(self.path("s.bak")), "s.bak"),
            ("7b", lambda: os.mkdir(self.path("s.bak")), "s.bak"),
            ("7b", lambda: self.write("s.bak", "1 2 x 4 5\n"), "kinmap's set-up refuses the run"),
            ("7a", nan_scale, "s3.hdr: scale factor (funused1) nan"),
            ("7a", short_frame, "frame 3 lasts 30 s"),
            # Frame starts of 1e19 min (the blood file's first layout): no
            # decay factor is a number; the axes' ticks must not count for ever.
            ("7a", lambda: self.write("s.blf", "FDG 92.0,12.0 x\n" + "".join(
                f"{1e19 + 2048 * k!r},{50.0 - k},{100.0 + 10 * k}\n" for k in range(5))), "gives no number"),
        ]
        for method, fault, message in cases:
            with self.subTest(method=method, message=message):
                self.setUp()
                fault()
                r = self.regionplot("s", method, "1", "5", "--mask", "mask")
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path(f"s_{method}.png")))
                self.assertFalse(os.path.exists(self.path(f"s_{method}.tsv")))

    def test_names_from_a_dseg_table(self):
        self.write("names.tsv", "index\tname\n2\tputamen\n1\tcaudate\n9\tthalamus\n")
        r = self.regionplot("s", "7a", "1", "5", "--mask", "mask", "--labels", "names.tsv")
        self.assertEqual(r.status, 0, r)
        # The table's labels the mask holds, in the table's order of index; label 9 is not in the mask.
        self.assertEqual([l.split(":")[0] for l in r.out.splitlines() if l.startswith("region ")],
                         ["region 1 (caudate)", "region 2 (putamen)"])
        # A table beside the mask (BIDS: <mask>.tsv) names every label of it.
        self.write("mask.tsv", "index\tname\n1\tleft\n2\tright\n")
        r = self.regionplot("s", "7a", "1", "5", "--mask", "mask.img", "--labels", "2")
        self.assertEqual(r.status, 0, r)
        self.assertIn("region 2 (right): slope", r.out)
        for text, message in (("index\tname\n1\ta\n1\tb\n", "line 3: index 1 twice"),
                              ("index\tname\n0\tbackground\n", "line 2: index 0, not a label above 0"),
                              ("label\tname\n1\ta\n", "no column"),
                              ("index\tname\n7\tnowhere\n", "no label of it lies in mask")):
            with self.subTest(text=text):
                self.write("bad.tsv", text)
                r = self.regionplot("s", "7a", "1", "5", "--mask", "mask", "--labels", "bad.tsv", "--out", "bad.png")
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("bad.png")))

    def test_many_labels_and_false_sizes(self):
        import struct
        import time
        # 262,144 labels, one voxel each: the means take one pass per frame.
        n = 64
        planes = [[[(z * n + y) * n + x + 1 for x in range(n)] for y in range(n)] for z in range(n)]
        write_pair(self.dir, "big", planes, datatype=8)
        for f in range(1, 6):
            write_pair(self.dir, f"b{f}", [[[tissue(f)] * n] * n] * n, datatype=4, funused1=SCALE,
                       duration=DURATIONS[f - 1])
        self.write("b.blf", self.text)
        t0 = time.monotonic()
        r = self.regionplot("b", "7a", "1", "5", "--mask", "big")
        self.assertEqual(r.status, 0, r)
        self.assertLess(time.monotonic() - t0, 30.0)
        self.assertIn("region 262144: slope", r.out)
        # A header claiming 32767^3 voxels beside a file of a few bytes is
        # refused before anything is sized by the claim, as mask and as frame.
        from suite import make_header
        with open(self.path("huge.hdr"), "wb") as f:
            f.write(make_header(dim=(4, 32767, 32767, 32767, 1, 300, 0, 0), datatype=4, bitpix=16))
        self.write("huge.img", b"\0" * 16)
        r = self.regionplot("s", "7a", "1", "5", "--mask", "huge")
        self.assertEqual(r.status, 255, r)
        self.assertIn("huge.img: holds 16 bytes, fewer than the 70362301923326 bytes", r.out)
        os.replace(self.path("huge.hdr"), self.path("s2.hdr"))
        os.replace(self.path("huge.img"), self.path("s2.img"))
        r = self.regionplot("s", "7a", "1", "5", "--mask", "mask")
        self.assertEqual(r.status, 255, r)
        self.assertNotIn("Aborted", r.out + r.err)
        self.assertFalse(os.path.exists(self.path("s_7a.png")))


# Reference study: 8 frames, 8-bit, scale 0.25; F-18 preset.
REF_DT = [1.0, 1.0, 2.0, 2.0, 5.0, 5.0, 10.0, 10.0]
REF_SCALE = 0.25


def ref_records():
    recs, t = [], 0.0
    for dt in REF_DT:
        mid = t + dt / 2
        recs.append((dt, mid, round(20.0 * math.exp(-mid / 25.0) * (1 - math.exp(-mid)) + 0.5, 4)))
        t += dt
    return recs


def ref_tissue(k, label):
    """Stored tissue value of a region in frame k (from 0): the reference
    activity plus a part of its running integral, as bound tracer builds up."""
    recs = ref_records()
    area = sum(dt * c for dt, _, c in recs[:k]) + recs[k][0] * recs[k][2] / 2
    bound = 0.06 if label == 1 else 0.03
    return min(255, int((1.2 * recs[k][2] + bound * area) / REF_SCALE))


class Logan(RegionplotCase):

    def setUp(self):
        super().setUp()
        self.recs = ref_records()
        self.write("r.txt", ref_text(self.recs))
        for k in range(len(REF_DT)):
            write_pair(self.dir, f"r{k + 1}", region_plane([ref_tissue(k, 1), ref_tissue(k, 2)]),
                       datatype=2, funused1=REF_SCALE, duration=int(REF_DT[k] * 60))
        self.mask()

    def points(self, ki, textbook):
        """Every frame's plot point of each region, the formulas written out;
        the textbook form divides by the decay-corrected tissue value."""
        hl, k2 = PRESETS[1]
        out = {}
        for label in (1, 2):
            s = it = 0.0
            pts = []
            for k, (dt, t, c) in enumerate(self.recs):
                d = math.exp(math.log(2.0) * t / hl)
                cd = c * d
                s += cd * dt
                u = ref_tissue(k, label) * km.f32(REF_SCALE)  # the header holds a float
                it += u * d * dt
                if ki:
                    pts.append((s / cd, u * d / cd if textbook else u * d / cd / d))
                else:
                    w = u * d if textbook else u
                    pts.append(((cd / k2 + s) / w, it / w))
            out[label] = pts
        return out

    def test_points_and_fit_against_refmap(self):
        for method, opt1 in (("dvr", 1), ("ki", 2)):
            for textbook in ([], ["--textbook"]):
                with self.subTest(method=method, textbook=textbook):
                    r = self.regionplot("r", method, "4", "8", "8", "1", "--mask", "mask", *textbook)
                    self.assertEqual(r.status, 0, r)
                    self.check_figure(f"r_{method}.png")
                    want = self.points(method == "ki", bool(textbook))
                    _, rows = read_tsv(self.path(f"r_{method}.tsv"))
                    self.assertEqual(len(rows), 16)
                    for row in rows:
                        label, k = int(row["region"]), int(row["frame"]) - 1
                        x, y = want[label][k]
                        self.assertAlmostEqual(float(row["x"]), x, delta=1e-12 * abs(x))
                        self.assertAlmostEqual(float(row["y"]), y, delta=1e-12 * abs(y))
                        self.assertEqual(row["fit"], "1" if k >= 3 else "0")
                        self.assertEqual(float(row["time_min"]), self.recs[k][1])

                    m = self.run_prog("refmap", *textbook, "r", "1", "1", "4", "8", "8", str(opt1), "1")
                    self.assertEqual(m.status, 0, m)
                    for label in (1, 2):
                        mean, step = self.map_mean(f"rF_{method}", label, 2)
                        # Bytes count from the run's smallest slope, glmin steps
                        # (rounded) from 0.
                        mean += parse_header(self.read(f"rF_{method}.hdr"))["glmin"] * step
                        line = next(l for l in r.out.splitlines() if l.startswith(f"region {label}:"))
                        slope = float(line.split("slope ")[1].split(",")[0])
                        # The map codes 1000 x slope as a whole number, then as bytes.
                        self.assertLessEqual(abs(slope - mean), 0.001 + 1.5 * step, (line, mean, step))

    def test_reference_curve_refused(self):
        # A reference of 0 throughout, or one that is not a number, gives no
        # slope: refused, not drawn as "DVR -nan".
        for name, recs, message in (
                ("zero", [(dt, t, 0.0) for dt, t, _ in self.recs], "the reference curve is 0 throughout"),
                ("nan", [(dt, t, float("nan") if k == 5 else c) for k, (dt, t, c) in enumerate(self.recs)],
                 "frame 6: reference value nan")):
            for method in ("dvr", "ki"):
                with self.subTest(name=name, method=method):
                    self.write("r.txt", ref_text(recs))
                    r = self.regionplot("r", method, "4", "8", "8", "1", "--mask", "mask")
                    self.assertEqual(r.status, 255, r)
                    self.assertIn(message if method == "dvr" or name == "nan" else "reference value 0", r.out)
                    self.assertNotIn("nan,", r.out)
                    self.assertFalse(os.path.exists(self.path(f"r_{method}.png")))

    def test_window_outside_study(self):
        # A window beyond NFRAMES, or a TRACER refmap refuses, is a
        # command-line error (251); NFRAMES beyond the reference file is not.
        for args, status, message in ((["4", "9", "8", "2"], 251, "outside the study's 8 frames"),
                                      (["4", "8", "9", "2"], 255, "9 frames"),
                                      # refmap refuses any other Opt2; the presets would run it as F-18.
                                      (["4", "8", "8", "3"], 251, "TRACER 3: 1 = F-18 FDOPA/FPCIT, 2 = C-11 Raclopride")):
            with self.subTest(args=args):
                r = self.regionplot("r", "dvr", *args, "--mask", "mask")
                self.assertEqual(r.status, status, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("r_dvr.png")))


    def test_frame_times_and_nuclide_as_refmap(self):
        # What refmap refuses regionplot refuses, with the same line; what it
        # runs (and says) regionplot plots. Each case runs both programs.
        r = self.regionplot("r", "dvr", "4", "8", "8", "1", "--mask", "mask")
        self.assertEqual(r.status, 0, r)
        f18 = self.read("r_dvr.tsv")

        def aux(text):
            with open(self.path("r1.hdr"), "r+b") as h:
                h.seek(228)
                h.write(text.ljust(24, b"\0"))

        def overlapping_times(gap_s):
            # Every record at 1 min: the file places no frames, the headers'
            # starts do (gap_s seconds before frame 5).
            self.write("r.txt", ref_text([(dt, 1.0, c) for dt, _, c in self.recs]))
            start = 0
            for k, dt in enumerate(REF_DT):
                start += gap_s if k == 4 else 0
                with open(self.path(f"r{k + 1}.hdr"), "r+b") as h:
                    h.seek(303)
                    h.write(f"{start // 3600:02d}:{start // 60 % 60:02d}:{start % 60:02d}".encode())
                start += int(dt * 60)

        refused = ("r1.hdr records the nuclide C-11, but Opt2 1 is the F-18 preset (half-life 109.7 min), which "
                   "would correct every frame with the wrong half-life. Most likely Opt2 names another tracer than "
                   "the study's (1 = F-18, 2 = C-11); --ignore-nuclide runs the F-18 preset on these frames anyway\n")
        cases = [
            # name, fault, TRACER, switch, status, line, table of the plain F-18 run
            ("C-11 frames, F-18 preset", lambda: aux(b"nuclide C-11"), "1", [], 255, refused, False),
            ("overridden", lambda: aux(b"nuclide C-11"), "1", ["--ignore-nuclide"], 0,
             "r1.hdr records the nuclide C-11; the F-18 preset is used as asked (--ignore-nuclide)\n", True),
            ("C-11 frames, C-11 preset", lambda: aux(b"nuclide C-11"), "2", [], 0, None, False),
            ("F-18 frames, F-18 preset", lambda: aux(b"nuclide F-18"), "1", [], 0, None, True),
            ("header times contiguous", lambda: overlapping_times(0), "1", [], 0, None, False),
            ("a gap in the header times", lambda: overlapping_times(600), "1", [], 255,
             "Reference file r.txt: the times of frames 1 and 2 are neither midpoints nor starts of frames one after "
             "another, and the frame headers put a gap of 10.0000 min before frame 5: refmap cannot integrate over "
             "it (give each frame's midpoint in the reference file)\n", False),
        ]
        for name, fault, tracer, switch, status, line, plain in cases:
            with self.subTest(name):
                self.setUp()
                fault()
                m = self.run_prog("refmap", "r", "1", "1", "4", "8", "8", "1", tracer, *switch)
                r = self.regionplot("r", "dvr", "4", "8", "8", tracer, "--mask", "mask", *switch)
                for run in (m, r):
                    self.assertEqual(run.status, status, run)
                    if line:
                        self.assertIn(line, run.out)
                    self.assertNotIn("records the nuclide" if not line else "Gap of", run.out)
                self.assertEqual(os.path.exists(self.path("r_dvr.png")), status == 0)
                if plain:
                    self.assertEqual(self.read("r_dvr.tsv"), f18)


class Gaps(RegionplotCase):

    def test_break_between_frames_as_the_map_integrates_it(self):
        # 5-minute frames over 120 min with frames 15 and 16 dropped: a
        # 10-minute break. Each voxel is a region of its own, so that its
        # slope is the map's value there: both the documented integral across
        # the break, which summing durations misses by far more than the
        # tolerance.
        targets = [(0.6, 0.2, 0.2, 0.1), (0.9, 0.3, 0.15, 0.15), (0.5, 0.5 / 3, 0.05, 0.05)]
        frames, recs = tr.Kinetics.curves(109.7, 0.037, targets)
        frames, recs = frames[:14] + frames[16:], recs[:14] + recs[16:]
        tr.RefmapCase.study(self, "g", frames, recs)
        self.mask(planes=[[[1, 2, 3]]])
        gap_line = "Gap of 10.0000 min before frame 15: integrals take the trapezoid across it\n"
        for method, opt1 in (("dvr", 1), ("ki", 2)):
            with self.subTest(method=method):
                want = tr.documented_points(frames, recs, 13, 22, 109.7, 0.037, method == "ki")
                summed = tr.documented_points(frames, recs, 13, 22, 109.7, 0.037, method == "ki", tol=1e9)
                m = self.run_prog("refmap", "--float", "g", 1, 1, 13, 22, 22, opt1, 1)
                self.assertEqual(m.status, 0, m)
                self.assertIn(gap_line, m.out)
                got = read_img(self.path(f"gF_{method}.img"), 16)
                r = self.regionplot("g", method, 13, 22, 22, 1, "--mask", "mask")
                self.assertEqual(r.status, 0, r)
                self.assertIn(gap_line, r.out)
                _, rows = read_tsv(self.path(f"g_{method}.tsv"))
                self.assertEqual(len(rows), 3 * 22)
                for label in (1, 2, 3):
                    x, y, slope = want[label - 1]
                    self.assertGreater(abs(summed[label - 1][2] / slope - 1), 1e-3)
                    self.assertAlmostEqual(got[label - 1], slope, delta=1e-5 * abs(slope))
                    line = next(l for l in r.out.splitlines() if l.startswith(f"region {label}:"))
                    plotted = float(line.split("slope ")[1].split(",")[0])  # printed to 6 digits
                    self.assertAlmostEqual(plotted, slope, delta=1e-5 * abs(slope))
                    self.assertAlmostEqual(plotted, got[label - 1], delta=1e-5 * abs(slope))
                    for row in (row for row in rows if int(row["region"]) == label):
                        k = int(row["frame"]) - 1
                        self.assertAlmostEqual(float(row["x"]), x[k], delta=1e-9 * abs(x[k]))
                        self.assertAlmostEqual(float(row["y"]), y[k], delta=1e-9 * abs(y[k]))


class Phantom(RegionplotCase):
    """The noise-free digital phantom as the main job converts it: each
    region's fitted value against the map's mean over the region's voxels."""

    def truth(self, name, key):
        with open(self.path(name)) as f:
            for line in f:
                if line.split()[:1] == [key]:
                    return line.split()[1:]
        self.fail(f"{key} not in {name}")

    def mean_over(self, base, datatype, labels, label):
        hdr = parse_header(self.read(base + ".hdr"))
        vals = read_img(self.path(base + ".img"), datatype)
        sel = [v for v, l in zip(vals, labels) if l == label]
        return sum(sel) / len(sel) * hdr["funused1"], hdr["funused1"]

    def test_region_values_equal_the_maps(self):
        self.assertEqual(self.run_prog("petphantom", ".").status, 0)
        labels = read_img(self.path("phantom_mask.img"), 2)
        present = sorted({l for l in labels if l})
        first, last = self.truth("fdg_truth.txt", "patlak_frames")
        self.assertEqual(self.run_prog("ieetrans", "fdg", "3", "2").status, 0)
        m = self.run_prog("kinmap", "fdgF", "7a", first, last)
        self.assertEqual(m.status, 0, m)
        r = self.regionplot("fdgF", "7a", first, last, "--mask", "phantom_mask", "--out", "fdg.png")
        self.assertEqual(r.status, 0, r)
        self.check_figure("fdg.png")
        for label in present:
            mean, step = self.mean_over("ffdgF", 4, labels, label)
            line = next(l for l in r.out.splitlines() if l.startswith(f"region {label}:"))
            value = float(line.split("metabolism ")[1].split()[0])
            self.assertLessEqual(abs(value - mean), step + 1e-5 * abs(value), (line, mean, step))

        rfirst, rlast = self.truth("ref_truth.txt", "dvr_frames")
        frames = self.truth("ref_truth.txt", "frames")[0]
        planes = self.truth("fdg_truth.txt", "planes")[0]
        self.assertEqual(self.run_prog("ieetrans", "ref", "3", "1").status, 0)
        m = self.run_prog("refmap", "refF", "1", planes, rfirst, rlast, frames, "1", "1")
        self.assertEqual(m.status, 0, m)
        r = self.regionplot("refF", "dvr", rfirst, rlast, frames, "1", "--mask", "phantom_mask",
                            "--out", "ref.png")
        self.assertEqual(r.status, 0, r)
        self.check_figure("ref.png")
        for label in present:
            mean, step = self.mean_over("refFF_dvr", 2, labels, label)
            line = next(l for l in r.out.splitlines() if l.startswith(f"region {label}:"))
            slope = float(line.split("slope ")[1].split(",")[0])
            self.assertLessEqual(abs(slope - mean), 0.001 + step, (line, mean, step))


if __name__ == "__main__":
    unittest.main()
