"""refmap: command line, reference file, DVR and Ki maps end to end, their
headers, refusals of bad input, list batches and a kinetic-model check.

Expected maps are computed here, independently of the program, from the
formulas of the method, with the same order of floating-point operations so
that every stored byte can be compared exactly."""

import json
import math
import os
import random
import struct
import unittest

import numpy as np

from suite import ScratchCase, make_header, parse_header, read_img, write_pair

USAGE = "refmap <infile> <slice1> <slice2> <frame1> <frame2> <tot_frames> <Opt1> <Opt2>"

HELP = [
    " ",
    "This task enables dynamic functionalization of PET image files.",
    "It creates voxel-based Logan plots and Ki maps using reference",
    "tissue input derived from occipital cortex or cerebellum",
    "in accordance with one of the following menu options :",
    " ",
    "Opt1:",
    "1--DVR images",
    "2--Ki  maps ",
    " ",
    "Opt2: Tracers",
    "1--F-18 FDOPA,FPCIT HLife=109.7, k2=0.037(Occ. Cortex)",
    "2--C-11 Raclopride  HLife=20.3, k2=0.163",
    " ",
    "Image files must be in ANALYZE format. Multiple ANALYZE names",
    "can be entered in a file having a  '.lst' suffix. Reference files",
    "should have the same base name with a '.txt' suffix and be in the",
    "image directory which also serves as the ouput directory.",
    "The .txt file contains time and reference tissue roi data.",
    "Functional images are assigned an 'f' prefix.",
    " ",
    "--textbook anywhere after the program name selects the textbook fits:",
    "DVR and Ki divide by the decay-corrected tissue value, like the",
    "integrals. The run says so and marks the output header's description.",
    "--float writes the slopes as 32-bit floats (scale factor 1, no offset).",
    " ",
]

PRESETS = {1: (109.7, 0.037), 2: (20.3, 0.163)}


# ---------------------------------------------------------------------------
# Independent model of the computation.

def fdiv(a, b):
    """IEEE double division (infinities and NaN instead of exceptions)."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def fit_slope(xs, ys):
    n = len(xs)
    sx = sxx = 0.0
    for x in xs:
        sx += x
        sxx += x * x
    dn = n * sxx - sx * sx
    slope = 0.0
    for x, y in zip(xs, ys):
        slope += fdiv(n * x - sx, dn) * y
    return slope


def code(slope):
    v = 1000.0 * slope
    if not (-2147483649.0 < v < 2147483648.0):
        return 0
    low = int(v) & 0xFFFF
    return low - 0x10000 if low >= 0x8000 else low


class Model:
    """What a run must produce. frames: list over frames of (planes, scale),
    planes indexed [z][y][x]; recs: (dt, t, cref) per frame."""

    def __init__(self, frames, recs, slice1, slice2, frame1, frame2, opt1, opt2):
        hl, k2 = PRESETS[2] if opt2 == 2 else PRESETS[1]
        ki = opt1 == 2
        nf = len(frames)
        decay, cref, y_ref = [], [], []
        s = 0.0
        for dt, t, c in recs:
            d = math.exp(math.log(2.0) * t / hl)
            c = c * d
            s = s + c * dt
            logan = fdiv(c, k2) + s
            decay.append(d)
            cref.append(c)
            y_ref.append(logan - fdiv(c, k2) if ki else logan)
        first, nfit = frame1 - 1, frame2 - frame1 + 1
        self.negatives = self.zeros = 0
        self.coded, self.sums, self.ranges, self.slopes = [], [], [], []
        gdmin = gdmax = 0
        for z in range(slice1 - 1, slice2):
            plane, total = [], 0.0
            for row in range(len(frames[0][0][z])):
                for col in range(len(frames[0][0][z][row])):
                    a = [frames[i][0][z][row][col] for i in range(nf)]
                    sc = [frames[i][1] for i in range(nf)]
                    tis, it, acc = [], [], 0.0
                    for i in range(nf):
                        tv = a[i] * sc[i] * decay[i]
                        acc = acc + tv * recs[i][0]
                        tis.append(tv)
                        it.append(acc)
                    xs, ys, fitted = [], [], True
                    for m in range(first, first + nfit):
                        if ki:
                            xs.append(fdiv(y_ref[m], cref[m]))
                            ys.append(fdiv(fdiv(tis[m], cref[m]), decay[m]))
                        else:
                            u = a[m] * sc[m]
                            if u == 0:
                                self.zeros += 1
                                fitted = False
                                continue
                            xs.append(y_ref[m] / u)
                            ys.append(it[m] / u)
                    slope = fit_slope(xs, ys) if fitted else 0.0
                    self.slopes.append(slope if math.isfinite(slope) else 0.0)
                    if slope < 0:
                        self.negatives += 1
                    plane.append(code(slope))
                    total += slope
            self.coded.append(plane)
            self.sums.append(total)
            self.ranges.append((min(plane), max(plane)))
            gdmin, gdmax = min(gdmin, min(plane)), max(gdmax, max(plane))
        self.gdmin, self.gdmax = gdmin, gdmax
        s = 255.0 / (float(gdmax) - gdmin) if gdmax != 0 else 0.0
        self.bytes = bytes(min(255, max(0, math.trunc((v - float(gdmin)) * s + 0.5)))
                           for plane in self.coded for v in plane)
        self.funused1 = struct.unpack(
            "<f", struct.pack("<f", (float(gdmax) - gdmin) * 0.00392156862745098 / 1000.0))[0]
        self.glmax = math.trunc(gdmax * s + 0.5)
        self.glmin = math.trunc(gdmin * s + 0.5)


def ref_text(recs, sep=","):
    return "".join(f"{i + 1} occ {dt!r}{sep}{t!r}{sep}0{sep}0{sep}0{sep}0{sep}{c!r}\n"
                   for i, (dt, t, c) in enumerate(recs))


class RefmapCase(ScratchCase):
    """Writes generated 8-bit studies: one pair per frame plus the reference file."""

    def study(self, name, frames, recs, sep=",", where="", datatype=2):
        """Frame i has duration 60 * i s and descrip "frame i", so that the
        header a map inherits shows which frame it came from."""
        for i, (planes, scale) in enumerate(frames):
            fname = name if len(frames) == 1 else f"{name}{i + 1}"
            write_pair(self.path(where), fname, planes, datatype=datatype, funused1=scale,
                       duration=60 * (i + 1), descrip=f"frame {i + 1}".encode(),
                       patient_id=b"S01", origin=(2, 1, i))
        self.write(os.path.join(where, name + ".txt"), ref_text(recs, sep))

    def random_study(self, name, nframes, wid=4, hgt=3, planes=3, seed=1, scales=None):
        rnd = random.Random(seed)
        frames = []
        for i in range(nframes):
            vol = [[[rnd.choice((0, rnd.randint(1, 255), rnd.randint(1, 255)))
                     for _ in range(wid)] for _ in range(hgt)] for _ in range(planes)]
            frames.append((vol, scales[i] if scales else 1.0))
        recs, t = [], 0.0
        for i in range(nframes):
            dt = rnd.choice((1.0, 2.0, 5.0, 2.5))
            recs.append((dt, t + dt / 2, rnd.uniform(50.0, 900.0)))
            t += dt
        self.study(name, frames, recs)
        return frames, recs

    def assert_output(self, r, out, model, last_header, nslices, wid, hgt, float_map=False):
        self.assertEqual(r.status, 0, r)
        h = parse_header(self.read(out + ".hdr"))
        if float_map:
            # The slopes themselves, in single precision, with scale 1.
            got = read_img(self.path(out + ".img"), 16)
            self.assertEqual(len(got), len(model.slopes))
            for g, w in zip(got, model.slopes):
                self.assertAlmostEqual(g, w, delta=1e-6 * max(1.0, abs(w)))
            self.assertEqual((h["datatype"], h["bitpix"], h["funused1"]), (16, 32, 1.0))
            self.assertEqual((h["glmax"], h["glmin"]), (round(max(got)), round(min(got))))
            self.assertEqual(h["dim"][:5], (last_header["dim"][0], wid, hgt, nslices, 1))
            return got
        self.assertEqual(self.read(out + ".img"), model.bytes)
        self.assertEqual(h["dim"][:5], (last_header["dim"][0], wid, hgt, nslices, 1))
        self.assertEqual(h["dim"][5:], last_header["dim"][5:])
        self.assertEqual((h["datatype"], h["bitpix"]), (2, 8))
        self.assertEqual(h["funused1"], model.funused1)
        self.assertEqual((h["glmax"], h["glmin"]), (model.glmax, model.glmin))
        for field in ("pixdim", "descrip", "origin", "patient_id", "vox_units", "regular"):
            self.assertEqual(h[field], last_header[field], field)
        self.assertIn(f"No of negtives = {model.negatives}, No of zeros = {model.zeros}\n", r.out)


class CommandLine(RefmapCase):
    def test_usage_and_help(self):
        # Missing arguments are a command-line error; asked-for help is not.
        r = self.run_prog("refmap")
        self.assertEqual((r.status, r.out), (251, USAGE + "\n"))
        for arg in ("h", "help"):
            r = self.run_prog("refmap", arg)
            self.assertEqual((r.status, r.out), (0, "\n".join(HELP + [USAGE]) + "\n"))
        r = self.run_prog("refmap", "s01", "1", "2")
        self.assertEqual((r.status, r.out), (251, "Missing arguments: 3 of 8 given\n" + USAGE + "\n"))
        r = self.run_prog("refmap", "h", 1, 1, 1, 2, 2, 1, 1)
        self.assertEqual((r.status, r.out), (255, "\n".join(HELP + [USAGE]) + "\n"))

    def test_window_and_slice_errors_write_nothing(self):
        self.random_study("s01", 3)
        cases = [
            # slice1, slice2, frame1, frame2, tot, line
            (1, 1, 10, 9, 3, "Invalid Frame Number: 0"),
            (1, 1, 1, 4, 3, "Invalid Frame Number: 4"),
            (1, 1, 1, 1, 0, "Invalid Frame Number: 1"),
            (1, 1, 0, 2, 3, "Invalid Frame Window: frames 0 to 2 of 3"),
            (1, 1, 2, 4, 3, "Invalid Frame Window: frames 2 to 4 of 3"),
            (2, 1, 1, 3, 3, "Invalid Slice Range: 2 to 1"),
            (0, 1, 1, 3, 3, "Invalid Slice Range: 0 to 1"),
            (1, 4, 1, 3, 3, "Invalid Slice Range: 1 to 4 of 3 planes"),
        ]
        before = sorted(os.listdir(self.dir))
        for s1, s2, f1, f2, tot, line in cases:
            with self.subTest(line=line):
                r = self.run_prog("refmap", "s01", s1, s2, f1, f2, tot, 1, 1)
                self.assertEqual(r.status, 251, r)
                self.assertIn(line + "\n" + USAGE + "\n", r.out)
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_echo_presets_and_numbers(self):
        frames, recs = self.random_study("s01", 3)
        for opt2, k2 in ((1, "0.0370"), (2, "0.1630")):
            with self.subTest(opt2=opt2):
                args = ["s01.img", " 1", "+1x", "1", "3", "3", "1", str(opt2), "extra"]
                r = self.run_prog("refmap", *args)
                self.assertEqual(r.status, 0, r)
                lines = r.out.split("\n")
                self.assertTrue(lines[0].endswith("refmap " + " ".join(args) + " "), lines[0])
                self.assertEqual(lines[1:3], ["IMAGE FUNCTIONALIZATION", f"k2 = {k2} "])
                self.assertEqual(lines[3], "Reference File: s01.txt")
                self.assertEqual(lines[4:7], [f"Time:{t:.4f}, CP: {c:.4f}" for _, t, c in recs])
                m = Model(frames, recs, 1, 1, 1, 3, 1, opt2)
                self.assertEqual(self.read("s01F_dvr.img"), m.bytes)


class Maps(RefmapCase):
    def run_case(self, opt1, opt2, slices, window, nframes=6, scales=None, seed=3):
        frames, recs = self.random_study("s01", nframes, seed=seed, scales=scales)
        r = self.run_prog("refmap", "s01", *slices, *window, nframes, opt1, opt2)
        m = Model(frames, recs, *slices, *window, opt1, opt2)
        last = parse_header(self.read(f"s01{nframes}.hdr"))
        out = "s01F_dvr" if opt1 == 1 else "s01F_ki"
        self.assert_output(r, out, m, last, slices[1] - slices[0] + 1, 4, 3)
        return r, m

    def test_dvr_and_ki_with_both_presets(self):
        for opt1 in (1, 2):
            for opt2 in (1, 2):
                with self.subTest(opt1=opt1, opt2=opt2):
                    r, m = self.run_case(opt1, opt2, (2, 3), (3, 6), seed=opt1 * 10 + opt2)
                    self.assertIn("Multipoint Logan Method\n", r.out)
                    self.assertIn("NoZns = 3, NoFrms = 6\n", r.out)
                    self.assertTrue(r.out.endswith("\nANALYZE File s01F SAVED\n"), r.out[-200:])
                    for k, slice_ in enumerate((2, 3)):
                        lo, hi = m.ranges[k]
                        gmin = min([0] + [x[0] for x in m.ranges[:k + 1]])
                        gmax = max([0] + [x[1] for x in m.ranges[:k + 1]])
                        self.assertIn(f"min max {lo} {hi} GDmin={gmin} GDmax={gmax}\n", r.out)
                        if math.isfinite(m.sums[k]):
                            self.assertIn(f"\n slice = {slice_}, Sum2 = {m.sums[k]:f} \n", r.out)
                    self.assertEqual(r.out.count("Min("), 2 * 6)  # each plane of each frame

    def test_frames_keep_their_own_scale_factors(self):
        self.run_case(1, 1, (1, 3), (2, 6), scales=[1.0, 0.5, 2.0, 0.25, 1.5, 3.0])
        self.run_case(2, 2, (1, 3), (2, 6), scales=[0.1, 1.0, 10.0, 0.5, 2.0, 4.0])

    def test_frames_of_16_and_32_bits_are_read_as_their_values(self):
        # Values beyond a byte, with scale factors of their own: the map is
        # the one of their physical values (stored x scale). Float frames
        # pass the 16-bit conversion every program shares, so their map
        # agrees with the 16-bit one within that conversion's precision.
        rnd = random.Random(5)
        frames = [([[[rnd.randint(0, 3000) for _ in range(4)] for _ in range(3)] for _ in range(3)], s)
                  for s in (0.5, 1.0, 0.25, 2.0, 1.5)]
        recs = [(2.0, 1.0 + 2 * i, 100.0 + 30 * i) for i in range(5)]
        self.study("s01", frames, recs, datatype=4)
        m = Model(frames, recs, 1, 3, 2, 5, 1, 1)
        r = self.run_prog("refmap", "s01", 1, 3, 2, 5, 5, 1, 1)
        self.assert_output(r, "s01F_dvr", m, parse_header(self.read("s015.hdr")), 3, 4, 3)
        self.assertNotIn("Warning", r.out)
        got16 = self.assert_output(self.run_prog("refmap", "s01", 1, 3, 2, 5, 5, 1, 1, "--float"), "s01F_dvr", m,
                                   parse_header(self.read("s015.hdr")), 3, 4, 3, float_map=True)
        floats = [([[[v * s for v in row] for row in plane] for plane in vol], 1.0) for vol, s in frames]
        self.study("s01", floats, recs, datatype=16)
        r = self.run_prog("refmap", "s01", 1, 3, 2, 5, 5, 1, 1, "--float")
        self.assertEqual(r.status, 0, r)
        for g, w in zip(read_img(self.path("s01F_dvr.img"), 16), got16):
            self.assertAlmostEqual(g, w, delta=2e-3 * max(1.0, abs(w)))
        # A stored type the conversion cannot take is refused before any output.
        self.write("s013.hdr", make_header(dim=(4, 4, 3, 3, 1, 60, 0, 0), datatype=32, bitpix=64))
        os.remove(self.path("s01F_dvr.img"))
        r = self.run_prog("refmap", "s01", 1, 3, 2, 5, 5, 1, 1)
        self.assertEqual(r.status, 255, r)
        self.assertIn("s013.hdr: data type 32 of 64 bits per voxel cannot be read\n\nframe data type\n", r.out)
        self.assertFalse(os.path.exists(self.path("s01F_dvr.img")))

    def test_float_maps_within_one_stored_step_of_the_byte_maps(self):
        for opt1, out in ((1, "s01F_dvr"), (2, "s01F_ki")):
            with self.subTest(opt1=opt1):
                frames, recs = self.random_study("s01", 6, seed=7 + opt1)
                m = Model(frames, recs, 1, 3, 2, 6, opt1, 1)
                last = parse_header(self.read("s016.hdr"))
                self.assert_output(self.run_prog("refmap", "s01", 1, 3, 2, 6, 6, opt1, 1), out, m, last, 3, 4, 3)
                byte_map = self.read(out + ".img")
                r = self.run_prog("refmap", "--float", "s01", 1, 3, 2, 6, 6, opt1, 1)
                self.assertIn("Float map (--float): the slopes as 32-bit values, scale factor 1\n", r.out)
                got = self.assert_output(r, out, m, last, 3, 4, 3, float_map=True)
                self.assertTrue(parse_header(self.read(out + ".hdr"))["descrip"].endswith(
                    b"refmap DVR --float" if opt1 == 1 else b"refmap Ki --float"))
                # byte x funused1 + GDmin / 1000 is the slope within a byte
                # step, once the coding's truncation to 1/1000 is allowed for.
                for g, b in zip(got, byte_map):
                    self.assertLessEqual(abs(g - (b * m.funused1 + m.gdmin / 1000.0)), m.funused1 + 0.001)

    def test_two_point_window(self):
        frames = [([[[10, 40, 0]]], 1.0), ([[[30, 20, 5]]], 1.0)]
        recs = [(1.0, 0.5, 100.0), (1.0, 1.5, 80.0)]
        self.study("s01", frames, recs)
        for opt1, out in ((1, "s01F_dvr"), (2, "s01F_ki")):
            r = self.run_prog("refmap", "s01", 1, 1, 1, 2, 2, opt1, 1)
            self.assertIn("Two Point Logan Method\n", r.out)
            m = Model(frames, recs, 1, 1, 1, 2, opt1, 1)
            self.assert_output(r, out, m, parse_header(self.read("s012.hdr")), 1, 3, 1)
            self.assertEqual(m.zeros, 1 if opt1 == 1 else 0)

    def test_zero_voxels_counted_per_window_frame(self):
        # Voxel 0 is zero in all of a ten-frame window, voxel 1 in one frame
        # of it, voxel 2 only before it.
        frames = []
        for i in range(12):
            frames.append(([[[0, 0 if i == 6 else 50 + i, 0 if i == 0 else 90 - i]]], 1.0))
        recs = [(1.0, i + 0.5, 100.0 + i) for i in range(12)]
        self.study("s01", frames, recs)
        r = self.run_prog("refmap", "s01", 1, 1, 3, 12, 12, 1, 1)
        m = Model(frames, recs, 1, 1, 3, 12, 1, 1)
        self.assertEqual(m.zeros, 11)
        self.assert_output(r, "s01F_dvr", m, parse_header(self.read("s0112.hdr")), 1, 3, 1)
        self.assertEqual(m.coded[0][:2], [0, 0])

    def test_directory_part_names_the_output(self):
        os.mkdir(self.path("data.v2"))
        frames = [([[[10, 20, 30]]], 1.0), ([[[12, 25, 33]]], 1.0), ([[[15, 29, 37]]], 1.0)]
        recs = [(1.0, 0.5, 100.0), (1.0, 1.5, 90.0), (1.0, 2.5, 80.0)]
        self.study("s01", frames, recs, where="data.v2")
        r = self.run_prog("refmap", "data.v2/s01.img", 1, 1, 1, 3, 3, 2, 2)
        self.assertEqual(r.status, 0, r)
        m = Model(frames, recs, 1, 1, 1, 3, 2, 2)
        self.assertEqual(self.read("data.v2/s01F_ki.img"), m.bytes)
        self.assertTrue(os.path.exists(self.path("data.v2", "s01F_ki.hdr")))
        self.assertTrue(r.out.endswith("\nANALYZE File data.v2/s01F SAVED\n"), r.out[-100:])

    def test_reference_separators(self):
        for sep in (",", " ", "\t"):
            with self.subTest(sep=repr(sep)):
                frames, recs = self.random_study("s01", 3, seed=5)
                self.write("s01.txt", ref_text(recs, sep))
                r = self.run_prog("refmap", "s01", 1, 3, 1, 3, 3, 1, 1)
                m = Model(frames, recs, 1, 3, 1, 3, 1, 1)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(self.read("s01F_dvr.img"), m.bytes)

    def test_existing_output_replaced_with_warning_inputs_untouched(self):
        self.random_study("s01", 3)
        self.write("s01F_dvr.img", b"old data" * 100)
        inputs = {n: self.read(n) for n in os.listdir(self.dir) if n != "s01F_dvr.img"}
        r = self.run_prog("refmap", "s01", 1, 3, 1, 3, 3, 1, 1)
        self.assertEqual(r.status, 0, r)
        self.assertIn("WARNING OUTPUT FILE EXISTS: s01F_dvr.img    OVERWRITING!\n ", r.out)
        self.assertEqual(len(self.read("s01F_dvr.img")), 4 * 3 * 3)
        for n, data in inputs.items():
            self.assertEqual(self.read(n), data, n)


class BadInput(RefmapCase):
    def outputs(self):
        return [n for n in os.listdir(self.dir) if "F_dvr" in n or "F_ki" in n]

    def test_missing_or_short_reference_file(self):
        self.random_study("s01", 3)
        full = self.read("s01.txt").decode()
        lines = full.splitlines(True)
        cases = [
            (None, "s01.txt: No such file or directory"),
            ("".join(lines[:2]), "Reference file s01.txt: 2 complete records for 3 frames"),
            (lines[0] + lines[1].replace("occ ", "occ abc", 1) + lines[2],
             "Reference file s01.txt: 1 complete records for 3 frames"),
            ("", "Reference file s01.txt: 0 complete records for 3 frames"),
        ]
        for text, line in cases:
            with self.subTest(line=line):
                if text is None:
                    os.remove(self.path("s01.txt"))
                else:
                    self.write("s01.txt", text)
                r = self.run_prog("refmap", "s01", 1, 3, 1, 3, 3, 1, 1)
                self.assertEqual(r.status, 255, r)
                self.assertIn(line, r.out + r.err)
                self.assertTrue(r.out.endswith("\nread reference data\n\n"), r.out[-100:])
                self.assertEqual(self.outputs(), [])

    def test_missing_frame_and_unlike_geometry_refused_before_output(self):
        self.random_study("s01", 3)
        os.remove(self.path("s012.hdr"))
        r = self.run_prog("refmap", "s01", 1, 3, 1, 3, 3, 1, 1)
        self.assertEqual(r.status, 255, r)
        self.assertIn("unable to read: s012.hdr\n", r.out)
        self.assertTrue(r.out.endswith("\nr_headinfo err \n\n"), r.out[-100:])
        self.assertEqual(self.outputs(), [])

        self.random_study("s01", 3)
        write_pair(self.dir, "s013", [[[1, 2, 3]] * 4] * 3, datatype=2)
        r = self.run_prog("refmap", "s01", 1, 3, 1, 3, 3, 1, 1)
        self.assertEqual(r.status, 255, r)
        self.assertIn("Frame 3 is 3 x 4 x 3, unlike the first frame's 4 x 3 x 3\n", r.out)
        self.assertEqual(self.outputs(), [])

    def test_missing_or_short_image_file_refused_before_output(self):
        self.random_study("s01", 3)
        self.write("s01F_dvr.img", b"kept")
        with open(self.path("s012.img"), "r+b") as f:
            f.truncate(4 * 3 * 2 + 5)
        r = self.run_prog("refmap", "s01", 1, 3, 1, 3, 3, 1, 1)
        self.assertEqual(r.status, 255, r)
        self.assertIn("s012.img holds 29 bytes, fewer than the 36 of planes 1 to 3\n", r.out)
        self.assertTrue(r.out.endswith("\nr_anazn err\n\n"), r.out[-100:])
        # A missing image file is refused the same way, even for fewer planes.
        os.remove(self.path("s013.img"))
        r = self.run_prog("refmap", "s01", 1, 2, 1, 3, 3, 1, 1)
        self.assertEqual(r.status, 255, r)
        self.assertIn("unable to read: s013.img\n", r.out)
        self.assertEqual(self.outputs(), ["s01F_dvr.img"])
        self.assertEqual(self.read("s01F_dvr.img"), b"kept")

    def test_damaged_numbers_are_refused_and_nothing_written(self):
        """Each would give a constant map with status 0; each is refused before
        the map is written, naming the value and where it was read."""
        nan, inf = float("nan"), float("inf")

        def ref(i, dt=None, t=None, c=None):
            def edit(recs):
                r = list(recs[i])
                for k, v in ((0, dt), (1, t), (2, c)):
                    if v is not None:
                        r[k] = v
                recs[i] = tuple(r)
            return edit

        def scale(frame, value):
            def edit(_):
                with open(self.path(f"s01{frame}.hdr"), "r+b") as f:
                    f.seek(112)
                    f.write(struct.pack("<f", value))
            return edit

        cases = [
            # args (opt1, opt2, frame1, frame2, tot), edit, status, line
            ((1, 7, 1, 3, 3), None, 251, "Invalid Tracer Opt2 7: 1 = F-18 FDOPA/FPCIT, 2 = C-11 Raclopride"),
            ((1, 0, 1, 3, 3), None, 251, "Invalid Tracer Opt2 0:"),
            ((1, 1, 2, 2, 3), None, 251, "Invalid Frame Window: frame 2 alone, a fit needs two frames"),
            ((2, 1, 1, 1, 1), None, 251, "Invalid Frame Window: frame 1 alone, a fit needs two frames"),
            ((1, 1, 1, 3, 3), ref(1, c=nan), 255, "Reference file s01.txt, frame 2: reference value nan"),
            ((1, 1, 1, 3, 3), ref(2, c=inf), 255, "Reference file s01.txt, frame 3: reference value inf"),
            ((1, 1, 1, 3, 3), ref(0, c=1e308), 255,
             "Reference file s01.txt, frame 1: reference value 1e+308, out of range once decay-corrected"),
            ((2, 2, 1, 3, 3), ref(0, c=-1e308), 255, "frame 1: reference value -1e+308, out of range"),
            ((1, 1, 1, 3, 3), ref(1, dt=nan), 255, "Reference file s01.txt, frame 2: duration nan"),
            ((1, 1, 1, 3, 3), ref(1, t=-inf), 255, "Reference file s01.txt, frame 2: time -inf"),
            ((2, 1, 1, 3, 3), ref(2, c=0.0), 255, "frame 3: reference value 0 in the Ki fit window"),
            ((1, 1, 1, 3, 3), scale(2, nan), 255, "s012.hdr: scale factor (funused1) nan"),
            ((2, 1, 1, 3, 3), scale(3, -inf), 255, "s013.hdr: scale factor (funused1) -inf"),
        ]
        for (opt1, opt2, f1, f2, tot), edit, status, line in cases:
            with self.subTest(line=line):
                for n in os.listdir(self.dir):
                    os.remove(self.path(n))
                frames, recs = self.random_study("s01", tot, seed=7)
                if edit:
                    edit(recs)
                    self.write("s01.txt", ref_text(recs))
                self.write("s01F_dvr.img", b"kept")
                self.write("s01F_ki.img", b"kept")
                r = self.run_prog("refmap", "s01", 1, 1, f1, f2, tot, opt1, opt2)
                self.assertEqual(r.status, status, r)
                self.assertIn(line, r.out)
                self.assertEqual(sorted(self.outputs()), ["s01F_dvr.img", "s01F_ki.img"])
                self.assertEqual(self.read("s01F_dvr.img"), b"kept")
                self.assertEqual(self.read("s01F_ki.img"), b"kept")
                self.assertFalse([n for n in os.listdir(self.dir) if n.startswith(".")])

    def test_ki_abscissae_all_equal_are_refused(self):
        # Y/Cref the same in every window frame: no slope for any voxel.
        frames = [([[[10, 20, 30]]], 1.0)] * 3
        self.study("s01", frames, [(0.0, 0.0, 100.0)] * 3)
        r = self.run_prog("refmap", "s01", 1, 1, 1, 3, 3, 2, 1)
        self.assertEqual(r.status, 255, r)
        self.assertIn("Reference file s01.txt, frame 1: Ki abscissa 0, the same for every frame of the fit window",
                      r.out)
        self.assertEqual(self.outputs(), [])

    def test_opt1_other_than_1_or_2(self):
        self.random_study("s01", 3)
        for opt1 in (0, 3, -1):
            with self.subTest(opt1=opt1):
                r = self.run_prog("refmap", "s01", 1, 3, 1, 3, 3, opt1, 1)
                self.assertEqual(r.status, 255, r)
                self.assertIn(f"Opt1 {opt1} names no output: 1 = DVR images, 2 = Ki maps\n", r.out)
                self.assertIn("open outfile : No such file or directory", r.err)
                self.assertEqual(self.outputs(), [])


class ListBatch(RefmapCase):
    def test_list_over_two_studies(self):
        fa, ra = self.random_study("a01", 3, seed=11)
        fb, rb = self.random_study("b01", 3, seed=12)
        self.write("studies.lst", "a01\nb01\n")
        r = self.run_prog("refmap", "studies.lst", 1, 3, 1, 3, 3, 2, 2)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("a01F_ki.img"), Model(fa, ra, 1, 3, 1, 3, 2, 2).bytes)
        self.assertEqual(self.read("b01F_ki.img"), Model(fb, rb, 1, 3, 1, 3, 2, 2).bytes)
        log = self.read("lstoutput.txt").decode()
        self.assertIn("\nANALYZE File a01F SAVED\n", log)
        self.assertIn("\nANALYZE File b01F SAVED\n", log)


class Kinetics(RefmapCase):
    """Curves from a reversible two-tissue target and a one-tissue reference
    region sharing the nondisplaceable volume, decayed as a scanner measures
    them: the DVR map gives back 1 + k3/k4 over a late window."""

    @staticmethod
    def curves(hl, k2ref, targets, minutes=120.0, nframes=24, step=0.005):
        plasma = lambda t: 50.0 * t * math.exp(-1.2 * t) + 2.0 * math.exp(-0.02 * t) + math.exp(-0.2 * t)
        vnd = 3.0
        ref = 0.0
        tis = [[0.0, 0.0] for _ in targets]
        samples = {}
        dur = minutes / nframes
        mids = [round(((f + 0.5) * dur) / step) for f in range(nframes)]
        wanted = set(mids)
        t = 0.0
        for i in range(int(minutes / step) + 1):
            if i in wanted:
                samples[i] = (ref, [c1 + c2 for c1, c2 in tis])
            # Midpoint (second-order) steps of the compartment equations.
            def deriv(tt, r, ts):
                p = plasma(tt)
                out = [vnd * k2ref * p - k2ref * r]
                for (k1, k2, k3, k4), (c1, c2) in zip(targets, ts):
                    out.append((k1 * p - (k2 + k3) * c1 + k4 * c2, k3 * c1 - k4 * c2))
                return out
            d = deriv(t, ref, tis)
            half = [ref + 0.5 * step * d[0]] + [
                [c1 + 0.5 * step * dc[0], c2 + 0.5 * step * dc[1]]
                for (c1, c2), dc in zip(tis, d[1:])]
            d = deriv(t + 0.5 * step, half[0], half[1:])
            ref += step * d[0]
            tis = [[c1 + step * dc[0], c2 + step * dc[1]] for (c1, c2), dc in zip(tis, d[1:])]
            t += step
        recs, frames = [], []
        for f, i in enumerate(mids):
            tm = i * step
            fall = math.exp(-math.log(2.0) * tm / hl)
            cref, cts = samples[i]
            recs.append((dur, tm, cref * fall))
            values = [c * fall for c in cts]
            scale = max(values) / 250.0
            frames.append(([[[round(v / scale) for v in values]]], scale))
        return frames, recs

    def test_dvr_of_reversible_binding(self):
        # Target K1/k2 = reference K1'/k2' = 3; binding potentials 2 and 1.
        targets = [(0.6, 0.2, 0.2, 0.1), (0.9, 0.3, 0.15, 0.15)]
        frames, recs = self.curves(109.7, 0.037, targets)
        self.study("s01", frames, recs)
        r = self.run_prog("refmap", "s01", 1, 1, 13, 24, 24, 1, 1)
        self.assertEqual(r.status, 0, r)
        h = parse_header(self.read("s01F_dvr.hdr"))
        stored = read_img(self.path("s01F_dvr.img"), 2)
        m = Model(frames, recs, 1, 1, 13, 24, 1, 1)
        slopes = [b * h["funused1"] + m.gdmin / 1000.0 for b in stored]
        for got, (k1, k2, k3, k4) in zip(slopes, targets):
            self.assertAlmostEqual(got / (1.0 + k3 / k4), 1.0, delta=0.04)


def documented_points(frames, recs, first, last, hl, k2, ki, tol=1e-3):
    """Every frame's Logan (DVR) or Ki plot point of each voxel of one-plane
    frames and the slope over frames first..last, written out with numpy from
    the documented integral: value x duration to each frame's end and, across
    a gap between frames (the records' times are midpoints), the trapezoid
    between the frames on either side. DVR: ((Cref/k2 + Iref)/u, IT/u); Ki:
    (Iref/Cref, u/Cref); Cref decay-corrected, u the value as read (stored x
    the header's float scale), IT the integral of the decay-corrected u. A
    tol beyond every gap sums durations as if the frames were contiguous."""
    dt = np.array([r[0] for r in recs])
    t = np.array([r[1] for r in recs])
    d = np.exp(np.log(2.0) * t / hl)
    c = np.array([r[2] for r in recs]) * d
    gap = np.concatenate([[0.0], (t[1:] - dt[1:] / 2) - (t[:-1] + dt[:-1] / 2)])
    gap[gap <= tol] = 0.0

    def integral(v):
        out, s = [], 0.0
        for i in range(len(v)):
            if i:
                s += gap[i] * (v[i - 1] + v[i]) / 2
            s += v[i] * dt[i]
            out.append(s)
        return np.array(out)

    iref = integral(c)
    values = np.array([[v for p in fr for row in p for v in row] for fr, _ in frames], float)
    scales = np.array([float(np.float32(sc)) for _, sc in frames])
    w = slice(first - 1, last)
    out = []
    for v in range(values.shape[1]):
        u = values[:, v] * scales
        x, y = (iref / c, u / c) if ki else ((c / k2 + iref) / u, integral(u * d) / u)
        out.append((x, y, np.polyfit(x[w], y[w], 1)[0]))
    return out


class FrameTimesAndNuclides(RefmapCase):

    def test_gap_between_frames_is_integrated_over(self):
        # 5-minute frames over 120 min; frames 15 and 16 dropped leave a
        # 10-minute break. Summing durations across it put DVR 0.5 to 2.5 %
        # off here; integrated over, it is within 0.2 % of the whole study's.
        targets = [(0.6, 0.2, 0.2, 0.1), (0.9, 0.3, 0.15, 0.15), (0.5, 0.5 / 3, 0.05, 0.05)]
        frames, recs = Kinetics.curves(109.7, 0.037, targets)
        self.study("c01", frames, recs)
        r = self.run_prog("refmap", "--float", "c01", 1, 1, 13, 24, 24, 1, 1)
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("Gap of", r.out)
        whole = read_img(self.path("c01F_dvr.img"), 16)
        frames, recs = frames[:14] + frames[16:], recs[:14] + recs[16:]
        self.study("g01", frames, recs)
        r = self.run_prog("refmap", "--float", "g01", 1, 1, 13, 22, 22, 1, 1)
        self.assertEqual(r.status, 0, r)
        self.assertIn("Gap of 10.0000 min before frame 15: integrals take the trapezoid across it\n", r.out)
        got = read_img(self.path("g01F_dvr.img"), 16)
        want = [p[2] for p in documented_points(frames, recs, 13, 22, 109.7, 0.037, False)]
        summed = [p[2] for p in documented_points(frames, recs, 13, 22, 109.7, 0.037, False, tol=1e9)]
        for g, w, s, full in zip(got, want, summed, whole):
            self.assertAlmostEqual(g, w, delta=1e-5 * abs(w))
            self.assertLess(abs(g / full - 1), 0.002, (g, full))
            self.assertGreater(abs(s / full - 1), 0.004, (s, full))  # what summing durations gave

    def test_times_that_place_no_frames(self):
        frames, recs = self.random_study("s01", 4, seed=8)
        # Frame starts instead of midpoints, contiguous: durations summed as always.
        starts, t = [], 0.0
        for dt, _, c in recs:
            starts.append((dt, t, c))
            t += dt
        self.assertGreater(len({dt for dt, _, _ in recs}), 1)  # as midpoints they would overlap
        self.write("s01.txt", ref_text(starts))
        r = self.run_prog("refmap", "s01", 1, 3, 2, 4, 4, 1, 1)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("s01F_dvr.img"), Model(frames, starts, 1, 3, 2, 4, 1, 1).bytes)
        # Times that overlap: without frame start times in the headers the
        # frames are taken as contiguous, as always; headers that put a gap
        # between them refuse the study.
        same = [(dt, 1.0, c) for dt, _, c in recs]
        self.write("s01.txt", ref_text(same))
        r = self.run_prog("refmap", "s01", 1, 3, 2, 4, 4, 1, 1)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("s01F_dvr.img"), Model(frames, same, 1, 3, 2, 4, 1, 1).bytes)
        for i, (dt, _, _) in enumerate(recs):
            start = int(round(sum(d for d, _, _ in recs[:i]) * 60)) + (600 if i >= 2 else 0)
            with open(self.path(f"s01{i + 1}.hdr"), "r+b") as h:
                h.seek(42 + 8)
                h.write(struct.pack("<h", int(dt * 60)))
                h.seek(303)
                h.write(f"{start // 3600:02d}:{start // 60 % 60:02d}:{start % 60:02d}".encode())
        self.write("s01F_dvr.img", b"kept")
        r = self.run_prog("refmap", "s01", 1, 3, 2, 4, 4, 1, 1)
        self.assertEqual(r.status, 255, r)
        self.assertIn("Reference file s01.txt: the times of frames 1 and 2 are neither midpoints nor starts of "
                      "frames one after another, and the frame headers put a gap of 10.0000 min before frame 3: "
                      "refmap cannot integrate over it", r.out)
        self.assertEqual(self.read("s01F_dvr.img"), b"kept")

    def test_recorded_nuclide_against_the_preset(self):
        frames, recs = self.random_study("s01", 4, seed=9)
        r = self.run_prog("refmap", "s01", 1, 3, 2, 4, 4, 1, 2)
        self.assertEqual(r.status, 0, r)
        c11 = self.read("s01F_dvr.img")
        r = self.run_prog("refmap", "s01", 1, 3, 2, 4, 4, 1, 1)
        f18 = self.read("s01F_dvr.img")
        refused = ("s011.hdr records the nuclide {rec}, but Opt2 {opt2} is the {preset} preset (half-life {hl} "
                   "min), which would correct every frame with the wrong half-life. Most likely Opt2 names another "
                   "tracer than the study's (1 = F-18, 2 = C-11); --ignore-nuclide runs the {preset} preset on these "
                   "frames anyway\n")
        cases = [
            # aux_file of frame 1, Opt2, extra switch, status, map, line
            (b"nuclide C-11", 1, (), 255, None,
             refused.format(rec="C-11", opt2=1, preset="F-18", hl="109.7")),
            (b"nuclide F-18", 2, (), 255, None,
             refused.format(rec="F-18", opt2=2, preset="C-11", hl="20.3")),
            (b"nuclide C-11", 2, (), 0, c11, None),
            (b"nuclide 11C", 2, (), 0, c11, None),
            (b"nuclide F-18", 1, (), 0, f18, None),
            (b"none", 1, (), 0, f18, None),
            (b"", 2, (), 0, c11, None),
            (b"nuclide C-11", 1, ("--ignore-nuclide",), 0, f18,
             "s011.hdr records the nuclide C-11; the F-18 preset is used as asked (--ignore-nuclide)\n"),
        ]
        for aux, opt2, extra, status, image, line in cases:
            with self.subTest(aux=aux, opt2=opt2, extra=extra):
                with open(self.path("s011.hdr"), "r+b") as h:
                    h.seek(228)
                    h.write(aux.ljust(24, b"\0"))
                self.write("s01F_dvr.img", b"kept")
                r = self.run_prog("refmap", "s01", 1, 3, 2, 4, 4, 1, opt2, *extra)
                self.assertEqual(r.status, status, r)
                if line:
                    self.assertIn(line, r.out)
                self.assertEqual(self.read("s01F_dvr.img"), image or b"kept")

    def test_no_slope_is_zero_not_nan(self):
        # A reference of 0 in both window frames: every abscissa is 0, no
        # voxel has a slope, and each is written as 0.
        frames = [([[[10, 20, 30]]], 1.0), ([[[12, 20, 33]]], 1.0)]
        recs = [(1.0, 0.5, 0.0), (1.0, 1.5, 0.0)]
        self.study("s01", frames, recs)
        r = self.run_prog("refmap", "--float", "s01", 1, 1, 1, 2, 2, 1, 1)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(read_img(self.path("s01F_dvr.img"), 16), [0.0, 0.0, 0.0])

    def test_float_maps_carry_their_provenance(self):
        frames, recs = self.random_study("s01", 5, seed=4)
        r = self.run_prog("refmap", "s01", 1, 3, 2, 5, 5, 1, 2)
        self.assertEqual(r.status, 0, r)
        self.assertFalse(os.path.exists(self.path("s01F_dvr.prov.json")))
        for opt1, option, out in ((1, "DVR", "s01F_dvr"), (2, "Ki", "s01F_ki")):
            for extra, form in (((), "documented"), (("--textbook",), "textbook")):
                with self.subTest(option=option, form=form):
                    r = self.run_prog("refmap", "s01", 1, 3, 2, 5, 5, opt1, 2, "--float", *extra)
                    self.assertEqual(r.status, 0, r)
                    prov = json.loads(self.read(out + ".prov.json"))
                    first, last = recs[1], recs[4]
                    self.assertEqual(prov, {
                        "Program": "refmap", "Option": option, "Form": form, "FitFrames": [2, 5],
                        "FitMinutes": [first[1] - first[0] / 2, last[1] + last[0] / 2], "K2Prime": 0.163,
                        "Preset": "C-11 Raclopride", "ReferenceFile": "s01.txt",
                        "SuiteVersion": prov["SuiteVersion"]})
                    self.assertFalse([n for n in os.listdir(self.dir) if n.startswith(".")])


class Interop(RefmapCase):
    def test_nibabel_reads_the_map(self):
        import nibabel as nib
        frames, recs = self.random_study("s01", 5, wid=5, hgt=4, seed=21)
        r = self.run_prog("refmap", "s01", 1, 3, 2, 5, 5, 2, 1)
        self.assertEqual(r.status, 0, r)
        m = Model(frames, recs, 1, 3, 2, 5, 2, 1)
        img = nib.AnalyzeImage.load(self.path("s01F_ki.hdr"))
        self.assertEqual(img.shape, (5, 4, 3, 1))
        self.assertEqual(img.get_data_dtype(), np.uint8)
        data = np.asanyarray(img.dataobj)[..., 0]
        funused1 = float(img.header["funused1"])
        self.assertEqual(np.float32(funused1), np.float32(m.funused1))
        slopes = data.astype(np.float64) * funused1 + m.gdmin / 1000.0
        step = funused1
        expected = np.array(m.coded, dtype=np.float64).reshape(3, 4, 5).transpose(2, 1, 0) / 1000.0
        self.assertLessEqual(float(np.max(np.abs(slopes - expected))), step * 0.5 * (1 + 1e-5))


if __name__ == "__main__":
    unittest.main()
