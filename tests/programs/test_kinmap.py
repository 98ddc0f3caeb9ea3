"""kinmap end to end: small studies written by the tests, every output voxel
checked against kinmodel's own computation, the header fields, the
command-line statuses, bad input and list batches."""

import glob
import json
import math
import os
import struct
import subprocess
import unittest

import kinmodel as km
from suite import ScratchCase, parse_header, read_img, write_pair

# Two planes of 3 x 2 voxels; frame f of a dynamic study scales them.
PLANES = [[[120, 0, 340], [560, -20, 75]],
          [[15, 260, 400], [999, 180, 33]]]
BYTE_PLANES = [[[120, 0, 240], [56, 20, 75]],
               [[15, 255, 40], [99, 180, 33]]]
FLOAT_PLANES = [[[1.25, 0.0, 3.5], [5.75, 0.5, 0.8]],
                [[0.15, 2.6, 4.0], [9.99, 1.8, 0.33]]]
FRAME_GAIN = [1.0, 1.6, 2.1, 2.5]
DURATIONS = [300, 300, 600, 150]   # 5, 5, 10 and 2 whole minutes

RATES = (0.1112, 0.1649, 0.1122, 0.0068)


def curve_text(label_line, sep=","):
    """A plasma curve from 0 to 90 min as blood-file text, and its samples
    as kinmap holds them (density factor applied)."""
    lines, samples = [label_line], []
    for i in range(0, 61):
        t = i * 1.5
        c = round(250.0 * math.exp(-t / 4.0) + 30.0 * math.exp(-t / 60.0) - 280.0 * math.exp(-t * 3.0), 4)
        lines.append(f"{t:g}{sep}{c}")
        samples.append((t, c * km.DENSITY))
    return "\n".join(lines) + "\n", samples


def flat(planes):
    return [v for p in planes for row in p for v in row]


class KinmapCase(ScratchCase):

    def kinmap(self, *args):
        r = self.run_prog("kinmap", *args)
        self.assertFalse(glob.glob(self.path("*.tmp")), "temporary file left behind")
        return r

    def study(self, name, planes, datatype, frames=None, funused1=1.0):
        """One pair (frames None) or frames 1..len(frames) scaled by FRAME_GAIN."""
        if frames is None:
            write_pair(self.dir, name, planes, datatype=datatype, funused1=funused1, duration=1200)
            return
        for f in range(1, frames + 1):
            g = FRAME_GAIN[f - 1]
            scaled = [[[(v * g if datatype == 16 else int(v * g) if datatype == 4 else min(int(v * g), 255))
                        for v in row] for row in p] for p in planes]
            write_pair(self.dir, f"{name}{f}", scaled, datatype=datatype, funused1=funused1,
                       duration=DURATIONS[f - 1])

    def input_plane(self, name, datatype, nz, funused1=1.0):
        """Plane nz of a written frame as the reader converts it."""
        vals = read_img(self.path(name + ".img"), datatype)
        n = 6
        return km.to_stored(vals[nz * n:(nz + 1) * n], datatype, funused1)

    def check_output(self, base, planes, eight_bit, mult, uptake=False, duration=None):
        data, glmax, glmin, f1 = km.output(planes, eight_bit, mult, uptake)
        hdr = parse_header(self.read(base + ".hdr"))
        dt = 2 if eight_bit else 4
        self.assertEqual(read_img(self.path(base + ".img"), dt), data)
        self.assertEqual(os.path.getsize(self.path(base + ".img")), len(data) * (1 if eight_bit else 2))
        self.assertEqual((hdr["datatype"], hdr["bitpix"]), (dt, 8 if eight_bit else 16))
        self.assertEqual((hdr["glmax"], hdr["glmin"]), (glmax, glmin))
        self.assertEqual(hdr["funused1"], f1)
        self.assertEqual(hdr["dim"][:5], (4, 3, 2, 2, 1))
        if duration is not None:
            self.assertEqual(hdr["dim"][5], duration)
        self.assertEqual(hdr["pixdim"][1:4], (2.0, 2.0, 3.0))
        return hdr


class RcmrgRuns(KinmapCase):

    def run_rcmrg(self, datatype, planes, args=(), rates=RATES, lumpc=0.42, funused1=1.0):
        text, curve = curve_text("FDG 98.0,40.0,60.0 run2")
        self.write("s01.blf", text)
        self.study("s01", planes, datatype, funused1=funused1)
        r = self.kinmap("s01.img", *args)
        self.assertEqual(r.status, 0, r)
        self.assertIn("ANALYZE File fs01 SAVED", r.out)
        c1, c2 = km.cmrg_coef(rates, lumpc, curve, 40.0, 60.0)
        expect = []
        for nz in range(2):
            stored, scale = self.input_plane("s01", datatype, nz, funused1)
            expect.append(km.rcmrg_plane(stored, scale, c1, c2, 98.0, 40.0, 60.0))
        return r, self.check_output("fs01", expect, datatype == 2, 1000.0, duration=1200)

    def test_16bit_default_option(self):
        r, hdr = self.run_rcmrg(4, PLANES)
        self.assertIn("OPTION 3\n", r.out)
        self.assertAlmostEqual(hdr["funused1"], 0.001, places=9)

    def test_empty_regular_field_prints_no_nul(self):
        text, _ = curve_text("FDG 98.0,40.0,60.0 run2")
        self.study("s01", PLANES, 4)
        self.write("s01.blf", text)
        with open(self.path("s01.hdr"), "r+b") as f:
            f.seek(38)
            f.write(b"\0")
        r = self.kinmap("s01")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Ahdr.hk.regular : \n", r.out)
        self.assertNotIn("\0", r.out)

    def test_8bit_input_gives_8bit_output(self):
        self.run_rcmrg(2, BYTE_PLANES, args=("3",))

    def test_float_input_with_scale(self):
        self.run_rcmrg(16, FLOAT_PLANES, funused1=40.0)

    def test_blood_file_closing_with_a_line_of_text(self):
        text, _ = curve_text("FDG 98.0,40.0,60.0 run2")
        self.study("s01", PLANES, 4)
        self.write("s01.blf", text)
        self.assertEqual(self.kinmap("s01").status, 0)
        plain = self.read("fs01.img")
        for tail in ("END\n", "drawn 12:40, centrifuged\n99,99\n"):
            with self.subTest(tail=tail):
                self.write("s01.blf", text + tail)
                r = self.kinmap("s01")
                self.assertEqual(r.status, 0, r)
                self.assertEqual(self.read("fs01.img"), plain)

    def test_lumped_and_rate_constants_from_the_command_line(self):
        self.run_rcmrg(4, PLANES, args=("3", "0.5", "0.1", "0.2", "0.1", "0.01"),
                       rates=(0.1, 0.2, 0.1, 0.01), lumpc=0.5)

    def test_bad_blood_files(self):
        self.study("s01", PLANES, 4)
        cases = [
            (None, "read_par fopen s01.blf"),
            ("FDG 98,40,60 x", "Empty Blood File"),
            ("FDG 98,40,60 x\n", "Scanning Time Out of Range"),
            ("FDG 98,40,60 x\n0,1\n10,2\n20\n", "Blood file data line 3: a time without its value"),
            ("FDG 98,40,60 x\n0,1\n10,2\n", "Scanning Time Out of Range"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                if text is None:
                    if os.path.exists(self.path("s01.blf")):
                        os.remove(self.path("s01.blf"))
                else:
                    self.write("s01.blf", text)
                r = self.kinmap("s01")
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("fs01.hdr")))


class PatlakRuns(KinmapCase):

    def frames(self, name, datatype, first, last, funused1=1.0):
        out = []
        for f in range(first, last + 1):
            out.append([self.input_plane(f"{name}{f}", datatype, nz, funused1) for nz in range(2)])
        return out  # [frame][plane] -> (stored, scale)

    def expect(self, frames, plasma, tp, durations, uptake, **kw):
        return [km.patlak([fr[nz] for fr in frames], plasma, tp, durations, uptake, **kw)
                for nz in range(2)]

    def test_7a_multipoint_raw_curve(self):
        for datatype, planes in ((4, PLANES), (2, BYTE_PLANES), (16, FLOAT_PLANES)):
            with self.subTest(datatype=datatype):
                text, curve = curve_text("FDG 92.0,12.0 start", sep=" ")
                self.write("s02.blf", text)
                self.study("s02", planes, datatype, frames=4)
                r = self.kinmap("s02", "7a", "1", "4", "0.6")
                self.assertEqual(r.status, 0, r)
                self.assertIn("Multipoint Patlak Method", r.out)
                tp = [12.0]
                for d in DURATIONS:
                    tp.append(tp[-1] + d * 0.016666666666666666)
                plasma = km.mid_plasma(curve, tp)
                want = self.expect(self.frames("s02", datatype, 1, 4), plasma, tp, DURATIONS, False,
                                   cpglu=92.0, lumpc=0.6)
                self.check_output("fs02", want, datatype == 2, 100.0, duration=DURATIONS[3])

    def test_7a_two_point_fitted_values(self):
        self.study("s03", PLANES, 4, frames=3)
        self.write("s03.blf", "FDG 95.0,20.0 x\n20,40.5,900.25\n25,35.0,1090.5\n")
        r = self.kinmap("s03", "7a", "2", "3")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Two Point Patlak Method", r.out)
        plasma = [(40.5 * km.DENSITY, 900.25 * km.DENSITY), (35.0 * km.DENSITY, 1090.5 * km.DENSITY)]
        want = self.expect(self.frames("s03", 4, 2, 3), plasma, [20.0, 25.0], DURATIONS[1:3], False,
                           cpglu=95.0, lumpc=0.42)
        self.check_output("fs03", want, False, 100.0, duration=DURATIONS[2])

    def test_7b_with_and_without_background(self):
        text, curve = curve_text("FDOPA 1.0,50.0 the start time is not used", sep=",")
        tp = [0.0]
        for d in DURATIONS:
            tp.append(tp[-1] + d * 0.016666666666666666)
        plasma = km.mid_plasma(curve, tp)
        for bak in (None, [20.0, 35.5, 10.0, 60.0]):
            with self.subTest(bak=bak):
                self.study("s04", PLANES, 4, frames=4, funused1=0.5)
                self.write("s04.blf", text)
                if bak:
                    self.write("s04.bak", "background\n" + "\n".join(map(str, bak)) + "\nEND\n")
                r = self.kinmap("s04", "7b", "1", "4", "0.9")
                self.assertEqual(r.status, 0, r)
                if not bak:
                    self.assertIn("Values will be assumed to be zero.", r.out)
                    self.assertIn("Background Factors :  0.00  0.00  0.00  0.00 \n", r.out)
                want = self.expect(self.frames("s04", 4, 1, 4, 0.5), plasma, tp, DURATIONS, True, bak=bak)
                hdr = self.check_output("fs04", want, False, 10000.0, uptake=True)
                self.assertAlmostEqual(hdr["funused1"], 0.1, places=7)

    def test_8bit_washout_gives_zero_bytes_and_scale(self):
        # Every Patlak result below 0: no positive peak to scale to 255.
        first = [[[120, 10, 240], [56, 20, 75]], [[15, 255, 40], [99, 180, 33]]]
        write_pair(self.dir, "s071", first, datatype=2, duration=300)
        write_pair(self.dir, "s072", [[[1] * 3] * 2] * 2, datatype=2, duration=300)
        self.write("s07.blf", "FDG 95.0,20.0 x\n20,40.5,900.25\n25,35.0,1090.5\n")
        r = self.kinmap("s07", "7a", "1", "2")
        self.assertEqual(r.status, 0, r)
        plasma = [(40.5 * km.DENSITY, 900.25 * km.DENSITY), (35.0 * km.DENSITY, 1090.5 * km.DENSITY)]
        want = self.expect(self.frames("s07", 2, 1, 2), plasma, [20.0, 25.0], [300, 300], False,
                           cpglu=95.0, lumpc=0.42)
        self.assertLess(max(max(p) for p in want), 0)
        hdr = self.check_output("fs07", want, True, 100.0)
        self.assertEqual(read_img(self.path("fs07.img"), 2), [0] * 12)
        self.assertEqual((hdr["glmax"], hdr["glmin"], hdr["funused1"]), (0, 0, 0.0))

    def test_7b_two_point_ignores_the_background(self):
        self.study("s05", PLANES, 4, frames=2)
        self.write("s05.blf", "x\n0,50,10\n5,45,250\n")
        self.write("s05.bak", "b\n1000\n1000\n")
        r = self.kinmap("s05", "7b", "1", "2")
        self.assertEqual(r.status, 0, r)
        plasma = [(50 * km.DENSITY, 10 * km.DENSITY), (45 * km.DENSITY, 250 * km.DENSITY)]
        want = self.expect(self.frames("s05", 4, 1, 2), plasma, [0.0, 5.0], DURATIONS[:2], True)
        self.check_output("fs05", want, False, 10000.0, uptake=True)

    def test_short_frames(self):
        # Frames of 30 s have no whole minute: refused unless --textbook
        # counts their seconds. A frame of no time (0 s, fitted values)
        # takes the decay at the frame start, exp(lambda TP).
        plasma = [(c * km.DENSITY, i * km.DENSITY) for c, i in ((50, 200), (48, 225), (46, 250))]
        for duration, flags, seconds in ((0, (), False), (30, ("--textbook",), True), (30, (), None)):
            with self.subTest(duration=duration, flags=flags):
                for name in glob.glob(self.path("*")):
                    os.remove(name)
                for f in range(1, 4):
                    write_pair(self.dir, f"s06{f}", [[[100 * f, 50]], [[7, 9 * f]]], duration=duration)
                self.write("s06.blf", "x 90,10\n10,50,200\n10.5,48,225\n11,46,250\n")
                r = self.kinmap("s06", "7a", "1", "3", *flags)
                if seconds is None:
                    self.assertEqual(r.status, 255, r)
                    self.assertIn("kinmap err: s061.hdr: frame 1 lasts 30 s; the decay factor counts whole "
                                  "minutes and needs 60 s or more (--textbook counts seconds)\n", r.out)
                    self.assertFalse(os.path.exists(self.path("fs06.img")))
                    continue
                self.assertEqual(r.status, 0, r)
                frames = [[(read_img(self.path(f"s06{f}.img"), 4)[nz * 2:nz * 2 + 2], 1.0) for nz in range(2)]
                          for f in range(1, 4)]
                want = [km.patlak([fr[nz] for fr in frames], plasma, [10, 10.5, 11], [duration] * 3, False,
                                  cpglu=90.0, lumpc=0.42, seconds=seconds, taf=1.0 if seconds else km.TAF)
                        for nz in range(2)]
                self.assertEqual(read_img(self.path("fs06.img"), 4), want[0] + want[1])

    def test_float_maps(self):
        # --float: the result in the map's units, scale 1, and the method in
        # the description; within one stored step of the 16-bit map wherever
        # that is not cut at 32760.
        text, curve = curve_text("FDG 92.0,12.0 start", sep=" ")
        for option, uptake, mark, unit in (("7a", False, b"kinmap 7a --float", 100.0),
                                           ("7b", True, b"kinmap 7b --float", 10.0)):
            with self.subTest(option=option):
                tp = [0.0 if uptake else 12.0]
                for d in DURATIONS:
                    tp.append(tp[-1] + d * 0.016666666666666666)
                plasma = km.mid_plasma(curve, tp)
                self.write("s02.blf", text)
                self.study("s02", PLANES, 4, frames=4)
                r = self.kinmap("s02", option, "1", "4", "0.6")
                self.assertEqual(r.status, 0, r)
                stored = read_img(self.path("fs02.img"), 4)
                step = parse_header(self.read("fs02.hdr"))["funused1"]
                r = self.kinmap("--float", "s02", option, "1", "4", "0.6")
                self.assertEqual(r.status, 0, r)
                self.assertIn("Float map (--float): 32-bit values in the map's units, scale factor 1\n", r.out)
                hdr = parse_header(self.read("fs02.hdr"))
                self.assertEqual((hdr["datatype"], hdr["bitpix"], hdr["funused1"]), (16, 32, 1.0))
                self.assertTrue(hdr["descrip"].endswith(mark), hdr["descrip"])
                got = read_img(self.path("fs02.img"), 16)
                self.assertEqual(len(got), 12)
                kw = {} if uptake else {"cpglu": 92.0, "lumpc": 0.6}
                want = []
                for nz in range(2):
                    fr = [p[nz] for p in self.frames("s02", 4, 1, 4)]
                    want += km.patlak(fr, plasma, tp, DURATIONS, uptake, physical=True, **kw)
                for g, w, s in zip(got, want, stored):
                    self.assertAlmostEqual(g, w, delta=1e-5 * max(1.0, abs(w)))
                    if s < 32760:
                        self.assertLessEqual(abs(g - s * step), step)
                self.assertEqual((hdr["glmax"], hdr["glmin"]), (round(max(got)), round(min(got))))
                self.assertGreater(max(got), 1.0 / unit)

    def test_float_rcmrg(self):
        text, curve = curve_text("FDG 98.0,40.0,60.0 run2")
        self.write("s01.blf", text)
        self.study("s01", PLANES, 4)
        r = self.kinmap("s01", "3")
        self.assertEqual(r.status, 0, r)
        stored = read_img(self.path("fs01.img"), 4)
        r = self.kinmap("s01", "3", "--float")
        self.assertEqual(r.status, 0, r)
        hdr = parse_header(self.read("fs01.hdr"))
        self.assertEqual((hdr["datatype"], hdr["funused1"]), (16, 1.0))
        self.assertTrue(hdr["descrip"].endswith(b"kinmap 3 --float"))
        got = read_img(self.path("fs01.img"), 16)
        self.assertGreater(max(got), 32.76)  # beyond the 16-bit map's cut
        for g, s in zip(got, stored):
            if s < 32760:
                self.assertLessEqual(abs(g - s / 1000.0), 0.5 / 1000.0 + 1e-6)
            self.assertGreaterEqual(g, 0.0)

    def test_float_range_and_provenance(self):
        # All values well above 0: the header's glmin is the smallest value,
        # not the 0 a range that starts empty would keep.
        text, curve = curve_text("FDG 98.0,40.0,60.0 run2")
        self.write("s01.blf", text)
        positive = [[[300, 400, 500], [600, 700, 800]], [[350, 450, 550], [650, 750, 850]]]
        self.study("s01", positive, 4)
        r = self.kinmap("s01", "3", "--float")
        self.assertEqual(r.status, 0, r)
        got = read_img(self.path("fs01.img"), 16)
        c1, c2 = km.cmrg_coef(RATES, 0.42, curve, 40.0, 60.0)
        want = []
        for nz in range(2):
            stored, scale = self.input_plane("s01", 4, nz)
            want += km.rcmrg_plane(stored, scale, c1, c2, 98.0, 40.0, 60.0)
        for g, w in zip(got, want):
            if w < 32760:
                self.assertLessEqual(abs(g - w / 1000.0), 0.5 / 1000.0 + 1e-6)
        hdr = parse_header(self.read("fs01.hdr"))
        self.assertEqual((hdr["glmax"], hdr["glmin"]), (round(max(got)), round(min(got))))
        self.assertGreater(hdr["glmin"], 2)
        prov = json.loads(self.read("fs01.prov.json"))
        self.assertEqual(prov, {"Program": "kinmap", "Option": "3", "Form": "documented", "FitMinutes": [40.0, 60.0],
                                "LumpedConstant": 0.42, "Glucose": 98.0, "TissueActivityFactor": 0.887,
                                "RateConstants": dict(zip(("k1", "k2", "k3", "k4"), RATES)),
                                "PlasmaFile": "s01.blf", "SuiteVersion": prov["SuiteVersion"]})
        # Without --float no record is written.
        os.remove(self.path("fs01.prov.json"))
        self.assertEqual(self.kinmap("s01", "3").status, 0)
        self.assertFalse(os.path.exists(self.path("fs01.prov.json")))

    def test_header_times(self):
        # Frames with a gap, each start in its own header (exp_time): the
        # blood file's first line gives the glucose only.
        text, curve = curve_text("FDG 92.0 start", sep=" ")
        self.write("s08.blf", text)
        starts = [600, 900, 1500, 2400]  # s; a 5-minute gap after frame 3
        for f in range(1, 5):
            g = FRAME_GAIN[f - 1]
            t = starts[f - 1]
            write_pair(self.dir, f"s08{f}", [[[int(v * g) for v in row] for row in p] for p in PLANES],
                       duration=DURATIONS[f - 1], exp_time=f"{t // 3600:02d}:{t // 60 % 60:02d}:{t % 60:02d}".encode())
        r = self.kinmap("s08", "7a", "1", "4", "0.6", "--header-times")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Frame times from the frame headers (--header-times)\n", r.out)
        self.assertIn("Start Time(4) = 40.0000 Scan Time 150 sec\nEnd Time = 42.5000\n", r.out)
        tp = [s / 60.0 for s in starts]
        ends = [(s + d) / 60.0 for s, d in zip(starts, DURATIONS)]
        plasma = km.mid_plasma(curve, tp, ends)
        want = self.expect(self.frames("s08", 4, 1, 4), plasma, tp, DURATIONS, False, cpglu=92.0, lumpc=0.6)
        self.check_output("fs08", want, False, 100.0, duration=DURATIONS[3])
        for option, extra, fields in (
                ("7a", ("--textbook",), {"Form": "textbook", "LumpedConstant": 0.6, "Glucose": 92.0,
                                         "TissueActivityFactor": 1.0}),
                ("7a", (), {"Form": "documented", "LumpedConstant": 0.6, "Glucose": 92.0,
                            "TissueActivityFactor": 0.887}),
                ("7b", (), {"Form": "documented"})):
            with self.subTest(option=option, extra=extra):
                r = self.kinmap("s08", option, "1", "4", "0.6", "--header-times", "--float", *extra)
                self.assertEqual(r.status, 0, r)
                prov = json.loads(self.read("fs08.prov.json"))
                self.assertEqual(prov, dict(Program="kinmap", Option=option, FitFrames=[1, 4],
                                            FitMinutes=[10.0, 42.5], PlasmaFile="s08.blf", HeaderTimes=True,
                                            SuiteVersion=prov["SuiteVersion"], **fields))
        # Overlapping frames and a header without its start are refused.
        for f, stamp, message in ((3, b"00:16:00", "kinmap err: s083.hdr: frame starts at 16.0000 min, before "
                                   "the frame before ends (20.0000 min)\n"),
                                  (2, b"", "kinmap err: s082.hdr: no frame start time (exp_time) for --header-times\n")):
            with self.subTest(stamp=stamp):
                g = FRAME_GAIN[f - 1]
                write_pair(self.dir, f"s08{f}", [[[int(v * g) for v in row] for row in p] for p in PLANES],
                           duration=DURATIONS[f - 1], exp_time=stamp)
                before = self.read("fs08.img")
                r = self.kinmap("s08", "7a", "1", "4", "0.6", "--header-times")
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertEqual(self.read("fs08.img"), before)


class BadInput(KinmapCase):

    def test_command_line_statuses(self):
        cases = [
            (["s01", "4"], 252, "SORRY, OPT 4 HAS NOT BEEN ENABLED FOR ANALYZE IMAGES"),
            (["s01", "9"], 253, "Invalid Option 9"),
            (["s01", "x"], 253, "Invalid Option 72"),
            # Typos of the option texts are refused, not run as another method.
            (["s01", "7c", "1", "4"], 253, "Invalid Option 7c\n\nUsage: kinmap"),
            (["s01", "7x", "1", "4"], 253, "Invalid Option 7x\n"),
            (["s01", "7ab", "1", "4"], 253, "Invalid Option 7ab\n"),
            (["s01", "3x"], 253, "Invalid Option 3x\n"),
            (["s01", "30"], 253, "Invalid Option 30\n"),
            (["s01", "7a"], 252, "Enter Start Frame in command line."),
            (["s01", "7b", "4"], 252, "Enter Stop Frame in command line."),
            (["s01", "7a", "5", "5"], 251, "Invalid No. of Frames: 1"),
            (["s01", "3", "0.5", "0.1"], 252, "Invalid no. of args. for command line specifications"),
            ([], 255, "Only Command Line Options are Enabled."),
            (["s01"], 255, "unable to read: s01.hdr"),
            (["s01", "7a", "3", "10"], 255, "unable to read: s013.hdr"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.kinmap(*args)
                self.assertEqual(r.status, status, r)
                self.assertIn(message, r.out)
        for word in ("h", "help"):
            r = self.kinmap(word)
            self.assertEqual(r.status, 0)
            self.assertIn("Voxel based functionalization of PET image files\n", r.out)
            self.assertIn("Opt=7b, PATLAK uptake (FDOPA)\n", r.out)
            self.assertIn("Negative values are zeroed in\nrCMRG maps (Opt 3) and in 8-bit Patlak maps; "
                          "16-bit Patlak maps\n(Opt 7a, 7b) keep them.\n", r.out)

    def test_broken_studies(self):
        text, _ = curve_text("FDG 98.0,40.0,60.0 run2")

        def setup(kind):
            for f in glob.glob(self.path("s01*")) + glob.glob(self.path("fs01*")):
                os.remove(f)
            self.write("s01.blf", text)
            write_pair(self.dir, "s01", PLANES, duration=1200)
            if kind == "no image":
                os.remove(self.path("s01.img"))
            elif kind == "short image":
                with open(self.path("s01.img"), "r+b") as f:
                    f.truncate(13)
            elif kind in ("zero dims", "huge dims", "datatype", "planes beyond the file"):
                with open(self.path("s01.hdr"), "r+b") as f:
                    if kind == "zero dims":
                        f.seek(44)
                        f.write(struct.pack("<h", 0))
                    elif kind == "planes beyond the file":
                        f.seek(46)
                        f.write(struct.pack("<h", 32767))
                    elif kind == "huge dims":
                        f.seek(42)
                        f.write(struct.pack("<hh", 32767, 32767))
                        f.seek(72)
                        f.write(struct.pack("<h", 32000))
                    else:
                        f.seek(72)
                        f.write(struct.pack("<h", 24))
            elif kind == "short header":
                with open(self.path("s01.hdr"), "r+b") as f:
                    f.truncate(100)

        for kind, message in (("no image", "unable to read: s01.img"),
                              ("short image", "read Data Count"),
                              ("zero dims", "invalid dimensions"),
                              ("huge dims", "r_anazn err"),
                              ("planes beyond the file", f"error reading from s01.img nz:{len(PLANES)}"),
                              ("datatype", "Unsuported Type: 4, Bytes: 3"),
                              ("short header", "error reading from s01.hdr")):
            with self.subTest(kind=kind):
                setup(kind)
                r = self.kinmap("s01")
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("fs01.hdr")))

    def test_patlak_input_problems(self):
        text, _ = curve_text("FDG 92.0,12.0 start", sep=" ")
        cases = [
            # midpoints beyond the plasma curve
            ("FDG 92.0,80.0 late", text, None, "Mid time point falls outside of input curve range"),
            ("FDG 92.0,0.0 early", "x 1,0\n5 10\n90 1\n", None, "Mid time point falls before input curve range"),
            ("fitted values, too few lines", "x 9,0\n0,50,10\n", None, "No of Points 1 != No of Frames 4 ????"),
            ("no samples", "FDG 92.0,12.0\n\n", None, "No blood data in the blood file"),
            ("fitted line without its integral", "x 9,0\n0,50,10\n5,45\n", None,
             "Blood file data line 2: start time, Cp and integral of Cp expected"),
            # Text ends the background values; the two frames without one stop the run.
            ("background ending in text", text, "b\n10\nlots\n20\n", "Insufficient background factors"),
            ("short background", text, "b\n10\n20\n", "Insufficient background factors"),
        ]
        for label, blf, bak, message in cases:
            with self.subTest(label=label):
                for f in glob.glob(self.path("s02*")) + glob.glob(self.path("fs02*")):
                    os.remove(f)
                self.study("s02", PLANES, 4, frames=4)
                if label.startswith("FDG"):
                    blf = label + "\n" + blf.split("\n", 1)[1]
                self.write("s02.blf", blf)
                if bak:
                    self.write("s02.bak", bak)
                r = self.kinmap("s02", "7b" if bak else "7a", "1", "4")
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("fs02.hdr")))

    def test_damaged_numbers_are_refused_and_nothing_written(self):
        """Each gave a constant map with status 0; each is refused before the
        map is written, naming the value and where it was read."""
        rcmrg_text, _ = curve_text("FDG 98.0,40.0,60.0 run2")
        patlak_text, _ = curve_text("FDG 92.0,12.0 start", sep=" ")

        def blf(edit):
            return lambda: self.write("s01.blf", edit(rcmrg_text))

        def line(n, text):
            return lambda t: "\n".join(text if i == n else l for i, l in enumerate(t.split("\n")))

        def header(frame, offset, fmt, value):
            def edit():
                names = [f"s01{f}.hdr" for f in range(1, 5)] if frame == "all" else [f"s01{frame}.hdr"]
                for name in names:
                    with open(self.path(name), "r+b") as f:
                        f.seek(offset)
                        f.write(struct.pack(fmt, value))
            return edit

        def write(name, text):
            return lambda: self.write(name, text)

        rcmrg, patlak = ("3",), ("7a", "1", "4")
        cases = [
            # arguments, edit, status, line
            (rcmrg, blf(line(3, "nan,12.5")), 255, "Blood file data line 3: time nan\n"),
            (rcmrg, blf(line(3, "3.0,inf")), 255, "Blood file data line 3: plasma value inf\n"),
            (rcmrg, blf(line(3, "1.0,5.0")), 255,
             "Blood file data line 3: time 1.0000 before the 1.5000 of the line before\n"),
            (rcmrg, blf(line(0, "FDG abc,40.0,60.0 run2")), 255,
             "Invalid plasma glucose in the blood file: abc,40.0,60.0\n"),
            (rcmrg, blf(line(0, "FDG 0,40.0,60.0 run2")), 255, "Invalid plasma glucose in the blood file: 0.0000\n"),
            (rcmrg, blf(line(0, "FDG 98.0,40.0,40.0 run2")), 255,
             "Invalid scan time in the blood file: T1 40.0000 equals T2, a scan of no time\n"),
            (rcmrg, write("s01.blf", "FDG 98.0,40.0,60.0 run2\n1,10\n20,5\n"), 255,
             "cmrg err: Scanning Time Out of Range\n"),
            (rcmrg, write("s01.blf", "FDG 98.0,40.0,60.0 run2\n1,1e308\n100,1e308\n"), 255,
             "cmrg err: coefficients C1 "),
            (("3", "0"), None, 251, "Invalid Lumped Constant: 0\n"),
            (("3", "-0.42"), None, 251, "Invalid Lumped Constant: -0.42\n"),
            (("3", "1e-305"), None, 255, "kinmap err: rCMRG of plane 0 is not finite (C1 "),
            (("3", "1e-320"), None, 255, "kinmap err: rCMRG of plane 0 is not finite (C1 "),
            (("3", "0.42", "0.1", "-0.2", "0.1", "0.01"), None, 251, "Invalid Rate Constant k2: -0.2\n"),
            (rcmrg, header("", 112, "<f", float("nan")), 255, "kinmap err: s01.hdr: scale factor (funused1) nan\n"),
            (rcmrg, header("", 112, "<f", float("inf")), 255, "kinmap err: s01.hdr: scale factor (funused1) inf\n"),
            (rcmrg, header("", 112, "<f", -1.0), 255, "kinmap err: s01.hdr: scale factor (funused1) -1\n"),
            (patlak, header(3, 112, "<f", float("-inf")), 255, "kinmap err: s013.hdr: scale factor (funused1) -inf\n"),
            (patlak, header("all", 50, "<h", 0), 255, "kinmap err: s011.hdr: scan duration 0 s, a frame of no time\n"),
            (patlak, write("s01.blf", "FDG 92.0,12.0\n0,0,10\n5,40,100\n10,30,300\n15,20,400\n"), 255,
             "kinmap err: frame 1: Cp 0.0000 and its integral 10.2510 give no Patlak abscissa\n"),
            (patlak, write("s01.blf", "FDG 92.0,12.0\n0,10,10\n5,20,20\n10,30,30\n15,40,40\n"), 255,
             "kinmap err: the Patlak abscissae of frames 1 to 4 run from 1 to 1: no slope\n"),
            (patlak, write("s01.blf", "FDG 92.0,12.0\n0,10,nan\n"), 255,
             "Blood file data line 1: integral of Cp nan\n"),
            (("7a", "1", "4", "1e-305"), None, 255, "the map would not be finite\n"),
            (("7b", "1", "4"), write("s01.bak", "b\n1\nnan\n3\n4\n"), 255, "Background file data line 2: background nan\n"),
        ]
        for args, edit, status, message in cases:
            with self.subTest(args=args, message=message):
                for n in os.listdir(self.dir):
                    os.remove(self.path(n))
                if args[0] == "3":
                    self.study("s01", PLANES, 4)
                    self.write("s01.blf", rcmrg_text)
                else:
                    self.study("s01", PLANES, 4, frames=4)
                    self.write("s01.blf", patlak_text)
                if edit:
                    edit()
                self.write("fs01.img", b"kept")
                self.write("fs01.hdr", b"kept")
                r = self.kinmap("s01", *args)
                self.assertEqual(r.status, status, r)
                self.assertIn(message, r.out)
                self.assertEqual((self.read("fs01.img"), self.read("fs01.hdr")), (b"kept", b"kept"))
                self.assertFalse([n for n in os.listdir(self.dir) if n.startswith(".")])

    def test_frames_of_another_geometry_are_refused(self):
        self.study("s02", PLANES, 4, frames=3)
        write_pair(self.dir, "s023", [[[1, 2]]], duration=300)
        self.write("s02.blf", curve_text("FDG 92.0,12.0 start")[0])
        r = self.kinmap("s02", "7a", "1", "3")
        self.assertEqual(r.status, 255, r)
        self.assertIn("kinmap err: frame 3 is 2 x 1 x 1, the study 3 x 2 x 2", r.out)


class TimeAxisAndEmptyMaps(KinmapCase):
    """Inputs that cannot make a map are refused, not written as zeros."""

    def test_refusals(self):
        rcmrg_text, _ = curve_text("FDG 98.0,40.0,60.0 run2")
        patlak_text, _ = curve_text("FDG 92.0,0.0 start", sep=" ")

        def shifted(text, by, first=None):
            head, *rows = text.rstrip("\n").split("\n")
            out = [first or head]
            for row in rows:
                t, c = row.replace(",", " ").split()
                out.append(f"{float(t) + by:g},{c}")
            return "\n".join(out) + "\n"

        axis = "the plasma curve and the frames do not share one time axis from the injection"
        rcmrg, patlak, header = ("3",), ("7a", "1", "4"), ("7a", "1", "4", "--header-times")
        cases = [
            # arguments, blood file, what the frames hold, message
            (rcmrg, shifted(rcmrg_text, -39.5), PLANES,
             "kinmap err: s01.blf: plasma sample 2 at -38.0000 min holds 202.9402 before the injection at time 0: "
             + axis),
            (header, shifted(patlak_text, -39.5, "FDG 92.0 start"), PLANES,
             "kinmap err: s01.blf: plasma sample 2 at -38.0000 min holds 202.9402 before the injection"),
            (rcmrg, rcmrg_text.replace("40.0,60.0", "-5.0,60.0"), PLANES,
             "kinmap err: s01.blf: the first frame starts at -5.0000 min, before the injection at time 0: " + axis),
            (patlak, shifted(patlak_text, 1.0), PLANES,
             "kinmap err: s01.blf: the first frame starts at 0.0000 min, before the plasma curve's first sample "
             "at 1.0000 min: " + axis),
            (patlak, "FDG 92.0,0.0\n-2,40,10\n5,30,100\n10,20,300\n15,15,400\n", PLANES,
             "kinmap err: s01.blf: the first frame starts at -2.0000 min, before the injection at time 0"),
            # Activity so small against the plasma that every rCMRG voxel is 0.
            (rcmrg, rcmrg_text, [[[1, 0, 1], [1, 1, 1]], [[1, 1, 1], [0, 1, 1]]],
             "kinmap err: the map is 0 in every voxel from frames that are not: not written"),
            (("3", "--float"), rcmrg_text, [[[1, 0, 1], [1, 1, 1]], [[1, 1, 1], [0, 1, 1]]],
             "kinmap err: the map is 0 in every voxel from frames that are not: not written"),
            # A glucose the floats cannot hold.
            (("3", "--float"), rcmrg_text.replace("FDG 98.0", "FDG 1e300"), PLANES,
             "kinmap err: plane 0: a value of inf in the map's units, beyond the range of 32-bit floats"),
            (("7a", "1", "4", "--float"), patlak_text.replace("FDG 92.0", "FDG 1e300"), PLANES,
             "beyond the range of 32-bit floats"),
        ]
        for args, blf, planes, message in cases:
            with self.subTest(args=args, message=message):
                for n in os.listdir(self.dir):
                    os.remove(self.path(n))
                if args[0] == "3":
                    self.study("s01", planes, 4)
                else:
                    self.study("s01", planes, 4, frames=4)
                    for f in range(1, 5):  # contiguous from 0, as --header-times reads them
                        t = sum(DURATIONS[:f - 1])
                        with open(self.path(f"s01{f}.hdr"), "r+b") as h:
                            h.seek(303)  # exp_time
                            h.write(f"{t // 3600:02d}:{t // 60 % 60:02d}:{t % 60:02d}".encode())
                self.write("s01.blf", blf)
                self.write("fs01.img", b"kept")
                self.write("fs01.hdr", b"kept")
                r = self.kinmap("s01", *args)
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertEqual((self.read("fs01.img"), self.read("fs01.hdr")), (b"kept", b"kept"))
                self.assertFalse([n for n in os.listdir(self.dir) if n.startswith(".")])
                self.assertFalse(os.path.exists(self.path("fs01.prov.json")))

    def test_what_still_runs(self):
        # Samples of 0 before the injection are no activity; the map is the
        # one without them. Frames that hold nothing give a map of 0.
        text, _ = curve_text("FDG 92.0,0.0 start", sep=" ")
        self.study("s02", PLANES, 4, frames=4)
        self.write("s02.blf", text)
        self.assertEqual(self.kinmap("s02", "7a", "1", "4").status, 0)
        plain = self.read("fs02.img")
        head, rest = text.split("\n", 1)
        self.write("s02.blf", head + "\n-3 0\n-1 0\n" + rest)
        r = self.kinmap("s02", "7a", "1", "4")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("fs02.img"), plain)
        # 7b's frames start at 0 by its own rule: a curve from a later first
        # draw runs as it always did.
        head, rest = text.split("\n", 1)
        self.write("s02.blf", head + "\n" + rest.split("\n", 1)[1])
        r = self.kinmap("s02", "7b", "1", "4")
        self.assertEqual(r.status, 0, r)
        rcmrg_text, _ = curve_text("FDG 98.0,40.0,60.0 run2")
        self.study("s03", [[[0] * 3] * 2] * 2, 4)
        self.write("s03.blf", rcmrg_text)
        r = self.kinmap("s03", "3")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(read_img(self.path("fs03.img"), 4), [0] * 12)

    def test_long_blood_file_lines_are_read_whole(self):
        # Lines far beyond any line buffer (numbers of 200 digits, with
        # leading zeros) are read as the numbers they are, not split.
        text, _ = curve_text("FDG 92.0,12.0 start", sep=" ")
        self.study("s02", PLANES, 4, frames=4)
        self.write("s02.blf", text)
        self.assertEqual(self.kinmap("s02", "7a", "1", "4").status, 0)
        plain = self.read("fs02.img")
        head, *rows = text.rstrip("\n").split("\n")
        padded = [head] + ["0" * 200 + t + " " + "0" * 200 + c for t, c in (r.split() for r in rows)]
        self.write("s02.blf", "\n".join(padded) + "\n")
        r = self.kinmap("s02", "7a", "1", "4")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out.count("npts=61\n"), 1)
        self.assertEqual(self.read("fs02.img"), plain)


class FilesAndBatches(KinmapCase):

    def test_existing_tmp_file_is_kept(self):
        text, _ = curve_text("FDG 98.0,40.0,60.0 run2")
        self.write("s01.blf", text)
        write_pair(self.dir, "s01", PLANES, duration=1200)
        self.write("fs01.tmp", b"keep me")
        r = self.run_prog("kinmap", "s01")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("fs01.tmp"), b"keep me")
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["fs01.hdr", "fs01.img", "fs01.tmp", "s01.blf", "s01.hdr", "s01.img"])

    def test_study_in_another_directory(self):
        os.mkdir(self.path("pet.d"))
        text, _ = curve_text("FDG 98.0,40.0,60.0 run2")
        with open(self.path("pet.d", "s01.blf"), "w") as f:
            f.write(text)
        write_pair(self.path("pet.d"), "s01", PLANES, duration=1200)
        r = self.kinmap("./pet.d/s01.img")
        self.assertEqual(r.status, 0, r)
        self.assertIn("ANALYZE File ./pet.d/fs01 SAVED", r.out)
        self.assertTrue(os.path.exists(self.path("pet.d", "fs01.hdr")))

    def test_list_batch_over_two_studies(self):
        text, _ = curve_text("FDG 98.0,40.0,60.0 run2")
        for name in ("a1", "b2"):
            self.write(name + ".blf", text)
            write_pair(self.dir, name, PLANES, duration=1200)
        self.write("studies.lst", "a1\nb2\n")
        r = self.kinmap("studies.lst", "3")
        self.assertEqual(r.status, 0, r)
        log = self.read("lstoutput.txt").decode("latin-1")
        self.assertEqual(log.count("IMAGE FUNCTIONALIZATION"), 2)
        self.assertIn("ANALYZE File fa1 SAVED", log)
        self.assertIn("ANALYZE File fb2 SAVED", log)
        self.assertEqual(self.read("fa1.img"), self.read("fb2.img"))

    def test_output_loads_in_nibabel(self):
        text, _ = curve_text("FDG 98.0,40.0,60.0 run2")
        self.write("s01.blf", text)
        write_pair(self.dir, "s01", PLANES, duration=1200)
        self.assertEqual(self.kinmap("s01").status, 0)
        data = read_img(self.path("fs01.img"), 4)
        f1 = parse_header(self.read("fs01.hdr"))["funused1"]
        script = (
            "import sys, nibabel as nib, numpy as np\n"
            "img = nib.load(sys.argv[1])\n"
            "a = np.asarray(img.dataobj).astype(float)\n"
            "print(img.shape, img.header.get_data_dtype())\n"
            "print(' '.join(repr(float(v)) for v in a.ravel(order='F')))\n")
        p = subprocess.run(["/usr/bin/python3", "-c", script, self.path("fs01.img")],
                           capture_output=True, text=True)
        if p.returncode and "No module named" in p.stderr:
            self.skipTest("nibabel is not installed")
        self.assertEqual(p.returncode, 0, p.stderr)
        shape, values = p.stdout.splitlines()
        self.assertTrue(shape.startswith("(3, 2, 2"), shape)
        got = [float(v) for v in values.split()]
        # SPM99 ANALYZE: nibabel applies funused1 as the scale factor.
        for g, s in zip(got, data):
            self.assertAlmostEqual(g, s * f1, places=6)


class PatlakPhysics(KinmapCase):
    """An irreversible two-tissue FDG model, made here, read back through 7a."""

    def test_patlak_recovers_ki(self):
        lam = km.LAMBDA

        def cp(t):  # a smooth plasma input: fast bolus, two clearance phases
            return (851.1 * t - 21.88 - 20.81) * math.exp(-4.134 * t) + 21.88 * math.exp(-0.1191 * t) \
                + 20.81 * math.exp(-0.01043 * t)

        voxels = [(0.10, 0.15, 0.08), (0.06, 0.12, 0.07), (0.12, 0.20, 0.10), (0.08, 0.12, 0.05)]
        dt, tend = 0.005, 62.0
        steps = int(tend / dt) + 1
        times = [i * dt for i in range(steps)]
        cps = [cp(t) for t in times]
        tissue = []
        for K1, k2, k3 in voxels:
            kk = k2 + k3
            icp = free = 0.0
            ct = [0.0]
            decay = math.exp(-kk * dt)
            for i in range(1, steps):
                icp += (cps[i] + cps[i - 1]) * dt / 2
                free = free * decay + (cps[i] * 1.0 + cps[i - 1] * decay) * dt / 2
                ct.append(K1 * k3 / kk * icp + K1 * k2 / kk * free)
            tissue.append(ct)

        # Frames 1..12 of 5 min from t = 0; only 7..12 (30..60 min) are processed.
        cpglu, lumpc = 100.0, 0.42
        for f in range(7, 13):
            t0, t1 = (f - 1) * 5.0, f * 5.0
            i0, i1 = int(round(t0 / dt)), int(round(t1 / dt))
            wts = [math.exp(-lam * times[i]) for i in range(i0, i1 + 1)]
            vals = []
            for ct in tissue:
                seg = [ct[i] * w for i, w in zip(range(i0, i1 + 1), wts)]
                mean = (sum(seg) - (seg[0] + seg[-1]) / 2) / (len(seg) - 1)
                vals.append(mean * km.TISSUE / km.TAF)  # decay-uncorrected activity as the images hold it
            write_pair(self.dir, f"fdg{f}", [[vals[:2], vals[2:]]], datatype=16, duration=300)
        lines = [f"FDG {cpglu},30.0 start of frame 7"]
        lines += [f"{t:.2f} {cp(t):.6f}" for t in (i * 0.05 for i in range(0, 1241))]
        self.write("fdg.blf", "\n".join(lines) + "\n")
        r = self.kinmap("fdg", "7a", "7", "12", str(lumpc))
        self.assertEqual(r.status, 0, r)
        hdr = parse_header(self.read("ffdg.hdr"))
        stored = read_img(self.path("ffdg.img"), 4)
        for (K1, k2, k3), s in zip(voxels, stored):
            ki = K1 * k3 / (k2 + k3)
            got = s * hdr["funused1"] * lumpc / cpglu * km.DENSITY
            self.assertAlmostEqual(got / ki, 1.0, delta=0.02, msg=f"K1={K1} k2={k2} k3={k3}")


if __name__ == "__main__":
    unittest.main()
