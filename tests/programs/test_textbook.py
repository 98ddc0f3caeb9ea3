"""--textbook in kinmap and refmap: taken from anywhere on the command line
and through list batches, said on the console and in the header's
description, without it every byte as before; with it the maps of simulated
studies come within 2 % of their known truth where the lab's method does not."""

import os
import unittest

import numpy as np

import biasstudy as bs
import kinmodel as km
from suite import ScratchCase, parse_header, read_img, write_pair

KINMAP_LINE = "Textbook rCMRG (--textbook): ramp integral with Alpha itself, not 0.01\n"
TAF_LINE = "Textbook tissue activity factor (--textbook): 1, not the lab calibration's 0.887\n"
PATLAK_LINE = "Textbook Patlak (--textbook): decay factor over the frame's duration in seconds\n"
USAGE = "refmap <infile> <slice1> <slice2> <frame1> <frame2> <tot_frames> <Opt1> <Opt2>\n"
REFMAP_LINE = "Textbook fits (--textbook): divided by the decay-corrected tissue value\n"


class TextbookCase(ScratchCase):

    def files(self, *names):
        return [self.read(n) for n in names]

    def header(self, name):
        return parse_header(self.read(name))


class Kinmap(TextbookCase):

    def setUp(self):
        super().setUp()
        self.truth = bs.rcmrg_study(self.dir, "s01", bs.DEFAULT_RATES)
        self.args = bs.rcmrg_args(bs.DEFAULT_RATES)

    def test_switch_anywhere_same_map_marked_header(self):
        r = self.run_prog("kinmap", "s01", *self.args)
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("--textbook", r.out)
        plain = self.files("fs01.img", "fs01.hdr")
        self.assertEqual(self.header("fs01.hdr")["descrip"], b"")
        maps = []
        for pos in (0, 1, 3, len(self.args)):
            words = ["s01"] + self.args
            words.insert(pos, "--textbook")
            with self.subTest(pos=pos):
                r = self.run_prog("kinmap", *words)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out.count(KINMAP_LINE), 1)
                self.assertIn("OPTION 3\n", r.out)
                self.assertEqual(self.header("fs01.hdr")["descrip"], b"kinmap --textbook")
                maps.append(self.files("fs01.img", "fs01.hdr"))
        self.assertTrue(all(m == maps[0] for m in maps))
        self.assertNotEqual(maps[0][0], plain[0])
        # Without the switch again: the same bytes as the first run.
        self.run_prog("kinmap", "s01", *self.args)
        self.assertEqual(self.files("fs01.img", "fs01.hdr"), plain)

    def test_rcmrg_within_2_percent_of_the_truth(self):
        # The documented form on the lab's calibration, the textbook form on
        # calibrated data (no tissue activity factor).
        plain = bs.kinmap_value(self.dir, "s01", self.args, False)
        bs.rcmrg_study(self.dir, "c01", bs.DEFAULT_RATES, calibrated=True)
        textbook = bs.kinmap_value(self.dir, "c01", self.args, True)
        self.assertGreater(abs(plain / self.truth - 1), 0.05, plain)
        self.assertLess(abs(textbook / self.truth - 1), 0.02, textbook)

    def test_list_batch_passes_the_switch_on(self):
        bs.rcmrg_study(self.dir, "s02", bs.DEFAULT_RATES)
        self.write("all.lst", "s01\ns02\n")
        r = self.run_prog("kinmap", "all.lst", "--textbook", *self.args)
        self.assertEqual(r.status, 0, r)
        log = self.read("lstoutput.txt").decode()
        self.assertEqual(log.count(KINMAP_LINE), 2)
        for name in ("fs01.hdr", "fs02.hdr"):
            self.assertEqual(self.header(name)["descrip"], b"kinmap --textbook")

    def test_help_names_the_switch(self):
        r = self.run_prog("kinmap", "help")
        self.assertIn("--textbook anywhere after the program name selects the textbook rCMRG:\n", r.out)
        self.assertEqual(r.out, self.run_prog("kinmap", "--textbook", "help").out)


class Patlak(TextbookCase):

    def test_textbook_leaves_out_the_tissue_activity_factor(self):
        # Frames of whole minutes: the decay factor is the same either way,
        # so the textbook map is the documented one / 0.887.
        truth = bs.patlak_study(self.dir, "s03", bs.FDG_CASES[0][1])
        r = self.run_prog("kinmap", "s03", *bs.PATLAK_ARGS)
        self.assertEqual(r.status, 0, r)
        self.assertNotIn(TAF_LINE, r.out)
        plain = bs.map_value(self.dir, "fs03", 4)[0]
        self.assertLess(abs(plain / truth - 1), 0.02)
        r = self.run_prog("kinmap", "s03", *bs.PATLAK_ARGS, "--textbook")
        self.assertEqual(r.status, 0, r)
        self.assertIn(PATLAK_LINE, r.out)
        self.assertIn(TAF_LINE, r.out)
        self.assertEqual(self.header("fs03.hdr")["descrip"], b"kinmap --textbook")
        textbook, h = bs.map_value(self.dir, "fs03", 4)
        self.assertLessEqual(abs(textbook - plain / km.TAF), 2 * h["funused1"])
        # 7b has no such factor: the same map either way.
        r = self.run_prog("kinmap", "s03", "7b", "1", "8")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn(TAF_LINE, r.out)
        uptake = self.read("fs03.img")
        r = self.run_prog("kinmap", "s03", "7b", "1", "8", "--textbook")
        self.assertNotIn(TAF_LINE, r.out)
        self.assertEqual(self.read("fs03.img"), uptake)

    def test_calibrated_study_gives_the_published_mrglu(self):
        """7a --textbook --float on calibrated data (image = tissue x 1.03,
        frames not decay-corrected), with and without --header-times, against
        Glc Ki / (LC 1.03) from a Patlak fit made here with numpy."""
        rates = [(0.1112, 0.1649, 0.1122, 0.0), (0.06, 0.12, 0.07, 0.0), (0.13, 0.17, 0.13, 0.0)]
        start, minutes, frames = 20.0, 5, 8
        end = start + frames * minutes
        conc = np.array([[km.decayed_mean(km.tissue_grid(km.feng_plasma, r, end), 0.002, start + f * minutes,
                                          start + (f + 1) * minutes, bs.F18) for r in rates]
                         for f in range(frames)])
        image = conc * 1.03
        for f in range(frames):
            t = int((start + f * minutes) * 60)
            scale = float(image[f].max()) / 30000
            stored = [int(round(v / scale)) for v in image[f]]
            write_pair(self.dir, f"c05{f + 1}", [[stored]], funused1=scale, duration=minutes * 60,
                       exp_time=f"{t // 3600:02d}:{t // 60 % 60:02d}:{t % 60:02d}".encode())
        bs.write_blood(self.dir, "c05", f"FDG {bs.CPGLU:g},{start:g} calibrated", end + 10)

        # The study as written, fitted here.
        stored = np.array([read_img(self.path(f"c05{f + 1}.img"), 4) for f in range(frames)], float)
        scales = np.array([self.header(f"c05{f + 1}.hdr")["funused1"] for f in range(frames)])
        tissue = stored * scales[:, None]
        lines = self.read("c05.blf").decode().split("\n")[1:]
        t, c = np.array([[float(v) for v in l.split(",")] for l in lines if l]).T
        c = c * km.DENSITY
        starts = start + minutes * np.arange(frames)
        mids = starts + minutes / 2
        cp = np.interp(mids, t, c)
        icp = np.array([np.trapz(np.append(c[t < m], cpm), np.append(t[t < m], m)) for m, cpm in zip(mids, cp)])
        lam = 0.693 / 109.7
        decay = np.exp(lam * starts) * lam * minutes / (1 - np.exp(-lam * minutes))
        x = icp / cp
        want = []
        for v in range(len(rates)):
            ki = np.polyfit(x, tissue[:, v] * decay / cp, 1)[0]
            want.append(bs.CPGLU * ki / (bs.LUMPC * 1.03))
        truth = [bs.CPGLU * km.net_influx(r) / bs.LUMPC for r in rates]
        for extra in ((), ("--header-times",)):
            with self.subTest(extra=extra):
                r = self.run_prog("kinmap", "--textbook", "--float", *extra, "c05", *bs.PATLAK_ARGS)
                self.assertEqual(r.status, 0, r)
                got = read_img(self.path("fc05.img"), 16)
                for g, w, tr in zip(got, want, truth):
                    self.assertLess(abs(g / w - 1), 0.01, (g, w))
                    self.assertLess(abs(g / tr - 1), 0.02, (g, tr))


class Refmap(TextbookCase):

    def study(self, case):
        label, hl, opt2, ref, target, frames = case
        truth = bs.logan_study(self.dir, "s01", target, ref, hl, frames)
        return truth, bs.logan_args(frames, opt2)

    def test_dvr_within_2_percent_of_the_truth(self):
        # A slow F-18 target and a C-11 study, where decay matters most.
        for case in (bs.LOGAN_CASES[4], bs.LOGAN_CASES[7]):
            with self.subTest(case=case[0]):
                truth, args = self.study(case)
                plain = bs.refmap_value(self.dir, "s01", args, False)
                textbook = bs.refmap_value(self.dir, "s01", args, True)
                self.assertLess(plain / truth, 0.9, plain)
                self.assertLess(abs(textbook / truth - 1), 0.02, textbook)

    def test_switch_anywhere_marks_the_header_only_when_given(self):
        _, args = self.study(bs.LOGAN_CASES[3])
        words = ["s01"] + args
        r = self.run_prog("refmap", *words)
        self.assertEqual(r.status, 0, r)
        self.assertNotIn(REFMAP_LINE, r.out)
        self.assertEqual(self.header("s01F_dvr.hdr")["descrip"], b"")
        maps = []
        for pos in (0, 1, 8):
            w = list(words)
            w.insert(pos, "--textbook")
            with self.subTest(pos=pos):
                r = self.run_prog("refmap", *w)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out.count(REFMAP_LINE), 1)
                # The echo of the arguments shows them without the switch.
                self.assertIn(" ".join(words) + " \nIMAGE FUNCTIONALIZATION", r.out)
                self.assertEqual(self.header("s01F_dvr.hdr")["descrip"], b"refmap --textbook")
                maps.append(self.read("s01F_dvr.img"))
        self.assertTrue(all(m == maps[0] for m in maps))

    def test_ki_map_marked_and_header_text_kept(self):
        _, args = self.study(bs.LOGAN_CASES[0])
        # The frames' own description is kept in front of the mark.
        for f in range(1, len(bs.F18_FRAMES) + 1):
            with open(self.path(f"s01{f}.hdr"), "r+b") as h:
                h.seek(148)
                h.write(b"scanner run 7".ljust(80, b" "))
        ki = args[:5] + ["2", args[6]]
        r = self.run_prog("refmap", "s01", *ki, "--textbook")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.header("s01F_ki.hdr")["descrip"], b"scanner run 7 refmap --textbook")

    def test_too_few_arguments_without_the_switch_still_give_the_usage(self):
        r = self.run_prog("refmap", "s01", 1, 1, 1, 2, 2, 1, "--textbook")
        self.assertEqual((r.status, r.out), (251, "Missing arguments: 7 of 8 given\n" + USAGE))


if __name__ == "__main__":
    unittest.main()
