"""Safe file handling in every program: closed standard descriptors, runs
that fail or are stopped late, symbolic links and non-regular files in place
of inputs and outputs, endless lists and overlong entries, absurd headers,
the list batch's output file and status, and values that are not numbers."""

import fcntl
import glob
import os
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from suite import ScratchCase, make_header, program, write_pair
from test_ieetrans import frames, iee_set, one_frame
from test_kinmap import PLANES, curve_text
from test_refmap import ref_text
from test_slicestack import genesis, plane_values

# Every run here must end on its own well within this; a run that blocks on
# a FIFO or reads without end fails the test instead of hanging it.
TIMEOUT = 60


class Run:
    def __init__(self, proc):
        self.status = proc.returncode % 256
        self.out = (proc.stdout or b"").decode("latin-1")
        self.err = (proc.stderr or b"").decode("latin-1")

    def __repr__(self):
        return f"<status {self.status}\nstdout:\n{self.out}\nstderr:\n{self.err}>"


class SafetyCase(ScratchCase):

    def prog(self, name, *args, close=(), fsize=None, stdin=None, stdout=None):
        """Runs a program; the descriptors in close are closed in the child.
        fsize limits the size of every file it writes (the system then
        refuses the write that passes the limit). stdout, a descriptor or
        file, takes the place of the captured standard output."""
        def closing():
            for fd in close:
                os.close(fd)
            if fsize is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        proc = subprocess.run([program(name)] + [str(a) for a in args], cwd=self.dir,
                              input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                              stdout=stdout if stdout is not None else
                              subprocess.PIPE if 1 not in close else None,
                              stderr=subprocess.PIPE if 2 not in close else None,
                              timeout=TIMEOUT, preexec_fn=closing)
        return Run(proc)

    def leftovers(self):
        """Temporaries left in the scratch directory: hidden write-and-rename
        files, and scratch files."""
        return sorted(n for n in os.listdir(self.dir)
                      if n.startswith(".") or n.endswith(".tmp"))

    def snapshot(self, *names):
        return {n: self.read(n) for n in names}

    def assert_unchanged(self, before):
        for name, data in before.items():
            self.assertFalse(os.path.islink(self.path(name)), name)
            self.assertEqual(self.read(name), data, name)

    def non_regular(self, name, kind):
        """Puts a FIFO or a directory in place of name."""
        p = self.path(name)
        if os.path.lexists(p):
            os.remove(p)
        if kind == "fifo":
            os.mkfifo(p)
        else:
            os.mkdir(p)

    def restore(self, name, data):
        """Takes away what non_regular put in place of name and puts data
        (None: nothing) back."""
        p = self.path(name)
        if os.path.isdir(p) and not os.path.islink(p):
            os.rmdir(p)
        elif os.path.lexists(p):
            os.remove(p)
        if data is not None:
            self.write(name, data)

    # Studies -------------------------------------------------------------

    def kin_study(self, name="s01", planes=PLANES):
        """A one-frame rCMRG study with its blood file."""
        self.write(name + ".blf", curve_text("FDG 98.0,40.0,60.0 run2")[0])
        write_pair(self.dir, name, planes, duration=1200)

    def kin_dynamic(self, name="s02", frames=2):
        self.write(name + ".blf", curve_text("FDOPA 1.0,50.0 start")[0])
        for f in range(1, frames + 1):
            write_pair(self.dir, f"{name}{f}", PLANES, duration=300)

    def ref_study(self, name="s01", nframes=3):
        """Frames of 4 x 3 x 3 bytes and the reference file."""
        for f in range(1, nframes + 1):
            vol = [[[(f * 37 + z * 11 + y * 5 + x * 3) % 250 + 1 for x in range(4)]
                    for y in range(3)] for z in range(3)]
            write_pair(self.dir, f"{name}{f}", vol, datatype=2, duration=60 * f)
        self.write(name + ".txt", ref_text([(2.0, 1.0 + 2.0 * i, 300.0 - 40.0 * i)
                                            for i in range(nframes)]))

    REF_ARGS = (1, 3, 1, 3, 3, 1, 1)

    def iee_study(self, name="s", data=None):
        self.write(name + ".iee", data if data is not None else iee_set(one_frame()))

    def mr_series(self, stem="I", n=3, wid=4, hgt=3):
        """Genesis slices <stem>.001 ... of 16-bit pixels."""
        for p in range(1, n + 1):
            self.write(f"{stem}.{p:03d}", genesis(wid, hgt, plane_values(p, wid, hgt), image_no=p))

    MR_ARGS = ("I.001-I.003",)


class ClosedStandardDescriptors(SafetyCase):
    """A closed standard output must never become a data file's descriptor."""

    def test_kinmap_map_is_the_same_with_closed_descriptors(self):
        self.kin_study()
        r = self.prog("kinmap", "s01")
        self.assertEqual(r.status, 0, r)
        want = self.snapshot("fs01.img", "fs01.hdr")
        for close in ((1,), (0, 1, 2)):
            with self.subTest(close=close):
                os.remove(self.path("fs01.img"))
                os.remove(self.path("fs01.hdr"))
                r = self.prog("kinmap", "s01", close=close)
                self.assertEqual(r.status, 0, r)
                self.assert_unchanged(want)
                self.assertEqual(self.leftovers(), [])

    def test_refmap_map_is_the_same_with_stdout_closed(self):
        self.ref_study()
        r = self.prog("refmap", "s01", *self.REF_ARGS)
        self.assertEqual(r.status, 0, r)
        want = self.snapshot("s01F_dvr.img", "s01F_dvr.hdr")
        for name in want:
            os.remove(self.path(name))
        r = self.prog("refmap", "s01", *self.REF_ARGS, close=(1,))
        self.assertEqual(r.status, 0, r)
        self.assert_unchanged(want)

    def test_converters_write_the_same_with_stdout_closed(self):
        self.iee_study()
        self.mr_series()
        for prog, args, outputs in (("ieetrans", ["s", 3, 2], ("s.img", "s.hdr")),
                                    ("ieetrans", ["s", 1, 2], ("s11.sav", "s21.sav", "s31.sav")),
                                    ("slicestack", self.MR_ARGS, ("I.img", "I.hdr"))):
            with self.subTest(prog=prog, args=args):
                r = self.prog(prog, *args)
                self.assertEqual(r.status, 0, r)
                want = self.snapshot(*outputs)
                for name in want:
                    os.remove(self.path(name))
                r = self.prog(prog, *args, close=(1,))
                self.assertEqual(r.status, 0, r)
                self.assert_unchanged(want)
                self.assertEqual(self.leftovers(), [])

    def test_headinfo_and_its_batch_with_stdout_closed(self):
        for name in ("a", "b"):
            self.write(name + ".hdr", make_header(dim=(4, 2, 2, 1, 1, 0, 0, 0), descrip=name.encode()))
        self.write("names.lst", "a b\n")
        self.assertEqual(self.prog("headinfo", "a", close=(1,)).status, 0)
        r = self.prog("headinfo", "names.lst", close=(1,))
        self.assertEqual(r.status, 0, r)
        log = self.read("lstoutput.txt").decode()
        self.assertEqual(log.count("Descrip:"), 2, log)
        self.assertNotIn("lstoutput.txt", log)


class LateFailureKeepsTheEarlierPair(SafetyCase):

    OLD_IMG, OLD_HDR = b"earlier map" * 10, make_header(descrip=b"earlier run")

    def old_pair(self, base):
        self.write(base + ".img", self.OLD_IMG)
        self.write(base + ".hdr", self.OLD_HDR)

    def test_kinmap(self):
        self.kin_study()
        cases = [
            # The second plane is missing from the frame: the run fails late.
            ("short frame", lambda: os.truncate(self.path("s01.img"), 12), "s01.img"),
            # The header cannot be placed: no new image may be left beside the old header.
            ("header name is a directory", lambda: self.non_regular("fs01.hdr", "dir"),
             "fs01.hdr: not a regular file"),
        ]
        for label, damage, message in cases:
            with self.subTest(label):
                self.kin_study()
                self.old_pair("fs01")
                damage()
                try:
                    before = self.snapshot(*[n for n in ("fs01.img", "fs01.hdr")
                                             if os.path.isfile(self.path(n))])
                    r = self.prog("kinmap", "s01")
                    self.assertEqual(r.status, 255, r)
                    self.assertIn(message, r.out)
                    self.assert_unchanged(before)
                    self.assertEqual(self.leftovers(), [])
                finally:
                    self.restore("fs01.hdr", None)
                    for n in self.leftovers():
                        os.remove(self.path(n))

    def test_refmap(self):
        self.ref_study()
        cases = [
            # The last frame's image turns out to be a directory.
            ("frame image is a directory", "s013.img"),
            ("header name is a directory", "s01F_dvr.hdr"),
        ]
        for label, name in cases:
            with self.subTest(label):
                self.ref_study()
                self.old_pair("s01F_dvr")
                self.non_regular(name, "dir")
                try:
                    before = self.snapshot(*[n for n in ("s01F_dvr.img", "s01F_dvr.hdr")
                                             if os.path.isfile(self.path(n))])
                    r = self.prog("refmap", "s01", *self.REF_ARGS)
                    self.assertEqual(r.status, 255, r)
                    self.assertIn(f"{name}: not a regular file", r.out)
                    self.assert_unchanged(before)
                    self.assertEqual(self.leftovers(), [])
                finally:
                    self.restore(name, None)


    def test_refmap_on_a_full_disk_says_why(self):
        # Planes of 4096 bytes pass the stream's buffer: the second one meets
        # the size limit in its write.
        for f in range(1, 4):
            vol = [[[(f * 37 + z * 11 + y * 5 + x * 3) % 250 + 1 for x in range(64)] for y in range(64)]
                   for z in range(3)]
            write_pair(self.dir, f"s01{f}", vol, datatype=2, duration=60 * f)
        self.write("s01.txt", ref_text([(2.0, 1.0 + 2.0 * i, 300.0 - 40.0 * i) for i in range(3)]))
        self.late_failure("refmap", ["s01", *self.REF_ARGS], ("s01F_dvr.img", "s01F_dvr.hdr"), 5000,
                          "s01F_dvr.img: File too large\n")

    def late_failure(self, prog, args, outputs, fsize, message):
        """A run whose outputs cannot grow past fsize bytes fails after its
        first bytes; the earlier outputs stay as they were."""
        for name in outputs:
            self.write(name, self.OLD_IMG if name.endswith(".img") else self.OLD_HDR)
        before = self.snapshot(*outputs)
        r = self.prog(prog, *args, fsize=fsize)
        self.assertEqual(r.status, 255, r)
        self.assertIn(message, r.err)
        self.assert_unchanged(before)
        self.assertEqual(self.leftovers(), [])
        return r

    def test_write_failures_give_the_reason(self):
        # The image fits under the limit, the header does not.
        self.kin_study()
        self.late_failure("kinmap", ["s01"], ("fs01.img", "fs01.hdr"), 200, "fs01.hdr: File too large\n")
        # refmap's planes of 64 x 64 bytes pass the limit in one write.
        self.ref_study()
        for f in range(1, 4):
            write_pair(self.dir, f"s01{f}", [[[(f + x + y) % 200 + 1 for x in range(64)] for y in range(64)]] * 3,
                       datatype=2, duration=60 * f)
        r = self.late_failure("refmap", ["s01", *self.REF_ARGS], ("s01F_dvr.img", "s01F_dvr.hdr"), 1000,
                              "s01F_dvr.img: File too large\n")
        self.assertIn("error writing to output file\n", r.out)

    def test_ieetrans(self):
        # Two frames: the 256 x 256 padded volumes pass any small limit.
        self.iee_study("m", iee_set(frames([60000, 0])))
        self.late_failure("ieetrans", ["m", 3, 2], ("mF1.img", "mF1.hdr", "mF2.img", "mF2.hdr"),
                          100000, "File too large")

    def test_slicestack(self):
        # 64 x 64 slices pass the limit while they are written; three 16 x 16
        # slices fit the output stream's buffer, so that only its final flush
        # fails.
        for size, fsize in ((64, 10000), (16, 1024)):
            self.mr_series(wid=size, hgt=size)
            for depth in ("16", "8"):
                with self.subTest(size=size, depth=depth):
                    self.late_failure("slicestack", [*self.MR_ARGS, depth], ("I.img", "I.hdr"), fsize,
                                      "File too large")
        # The last slice is missing: the run stops after the first two.
        os.remove(self.path("I.003"))
        before = self.snapshot("I.img", "I.hdr")
        r = self.prog("slicestack", *self.MR_ARGS)
        self.assertEqual(r.status, 255, r)
        self.assert_unchanged(before)
        self.assertEqual(self.leftovers(), [])


class SymlinkedOutputNames(SafetyCase):
    """An output name linked to an input replaces the link, never the input."""

    def check(self, prog, args, links):
        inputs = self.snapshot(*links.values())
        for out, target in links.items():
            os.symlink(target, self.path(out))
        r = self.prog(prog, *args)
        self.assertEqual(r.status, 0, r)
        self.assert_unchanged(inputs)
        for out in links:
            self.assertFalse(os.path.islink(self.path(out)), out)
        return r

    def test_kinmap(self):
        self.kin_study()
        self.check("kinmap", ["s01"], {"fs01.img": "s01.img", "fs01.hdr": "s01.hdr"})
        self.assertEqual(os.path.getsize(self.path("fs01.img")), 2 * len(PLANES) * 6)

    def test_refmap(self):
        self.ref_study()
        self.check("refmap", ["s01", *self.REF_ARGS], {"s01F_dvr.img": "s011.img", "s01F_dvr.hdr": "s011.hdr"})
        self.assertEqual(os.path.getsize(self.path("s01F_dvr.img")), 4 * 3 * 3)

    def test_slicestack(self):
        self.mr_series()
        self.check("slicestack", self.MR_ARGS, {"I.img": "I.001", "I.hdr": "I.002"})
        self.assertEqual(os.path.getsize(self.path("I.img")), 3 * 4 * 3 * 2)

    def test_ieetrans_refuses_an_output_linked_to_its_input(self):
        self.iee_study()
        before = self.snapshot("s.iee")
        for args, out in ((["s", 3, 2], "s.img"), (["s", 4, 2], "s_X.iee")):
            with self.subTest(out=out):
                os.symlink("s.iee", self.path(out))
                r = self.prog("ieetrans", *args)
                self.assertNotEqual(r.status, 0, r)
                self.assertIn(f"{out}: output would replace the input file; not written", r.out)
                self.assert_unchanged(before)
                self.assertTrue(os.path.islink(self.path(out)))
                self.assertEqual(self.leftovers(), [])
                os.remove(self.path(out))

    def test_rename_never_moves_onto_a_linked_name(self):
        for name in ("scan.01", "scan.02"):
            self.write(name, name)
        os.symlink("scan.02", self.path("I.001"))
        answers = "1\n2\n\nscan\n01\n1\n\nI\n001\n1\n"
        r = self.prog("rename", stdin=answers.encode())
        self.assertEqual(r.status, 255, r)
        self.assertIn("I.001: exists, scan.01 not moved", r.err)
        self.assertEqual(self.read("scan.01"), b"scan.01")
        self.assertEqual(self.read("I.002"), b"scan.02")
        self.assertEqual(os.readlink(self.path("I.001")), "scan.02")


class NonRegularFilesAreRefusedAtOnce(SafetyCase):
    """FIFOs and directories in place of any input or output name."""

    def check(self, prog, args, name, outputs=()):
        """Runs prog with a FIFO, then a directory, in place of name; no
        output may appear."""
        data = self.read(name) if os.path.exists(self.path(name)) else None
        for kind in ("fifo", "dir"):
            with self.subTest(name=name, kind=kind):
                self.non_regular(name, kind)
                try:
                    r = self.prog(prog, *args)
                    self.assertEqual(r.status, 255, r)
                    self.assertIn(f"{name}: not a regular file\n", r.out)
                    self.assertEqual(self.leftovers(), [])
                    self.assertEqual([o for o in outputs if o != name and os.path.exists(self.path(o))], [])
                finally:
                    self.restore(name, data)
                    for n in self.leftovers() + [o for o in outputs if o != name]:
                        if os.path.lexists(self.path(n)):
                            os.remove(self.path(n))

    def test_kinmap(self):
        self.kin_study()
        for name in ("s01.blf", "s01.hdr", "s01.img", "fs01.img", "fs01.hdr"):
            self.check("kinmap", ["s01"], name, ("fs01.img", "fs01.hdr"))
        self.kin_dynamic()
        for name in ("s02.bak", "s021.hdr", "s022.img"):
            self.check("kinmap", ["s02", "7b", 1, 2], name, ("fs02.img", "fs02.hdr"))
        self.check("kinmap", ["x.lst", "3"], "x.lst")

    def test_refmap(self):
        self.ref_study()
        for name in ("s01.txt", "s011.hdr", "s013.hdr", "s013.img", "s01F_dvr.img", "s01F_dvr.hdr"):
            self.check("refmap", ["s01", *self.REF_ARGS], name, ("s01F_dvr.img", "s01F_dvr.hdr"))
        self.check("refmap", ["x.lst", *self.REF_ARGS], "x.lst")

    def test_slicestack(self):
        self.mr_series()
        for name in ("I.001", "I.003", "I.img", "I.hdr"):
            self.check("slicestack", self.MR_ARGS, name, ("I.img", "I.hdr"))

    def test_ieetrans(self):
        self.iee_study()
        # An input that is no regular file ends the run with status 1, as one
        # that cannot be opened.
        for kind in ("fifo", "dir"):
            with self.subTest(kind=kind):
                self.non_regular("s.iee", kind)
                r = self.prog("ieetrans", "s", 3, 2)
                self.assertEqual(r.status, 1, r)
                self.assertIn("s.iee: not a regular file\n", r.out)
                self.restore("s.iee", iee_set(one_frame()))
        for name in ("s.img", "s.hdr"):
            self.check("ieetrans", ["s", 3, 2], name, ("s.img", "s.hdr"))

    def test_headinfo(self):
        self.check("headinfo", ["a"], "a.hdr")
        self.check("headinfo", ["x.lst"], "x.lst")


class Lists(SafetyCase):

    def setUp(self):
        super().setUp()
        for name in ("a", "b"):
            self.write(name + ".hdr", make_header(dim=(4, 2, 2, 1, 1, 0, 0, 0), descrip=name.encode()))

    def runs(self, out):
        """The entries of the printed command lines."""
        return [line.split()[1] for line in out.splitlines()
                if line.endswith((" > lstoutput.txt", " >> lstoutput.txt"))]

    def test_endless_list_is_refused(self):
        os.symlink("/dev/zero", self.path("zero.lst"))
        r = self.prog("headinfo", "zero.lst")
        self.assertEqual(r.status, 255, r)
        self.assertIn("zero.lst: not a regular file\n", r.out)
        self.assertEqual(self.runs(r.out), [])

    def test_overlong_entries_are_reported_and_skipped(self):
        self.write("long.lst", "a\n" + "x" * 5000 + "\n" + "y" * 300000 + " b\n")
        r = self.prog("headinfo", "long.lst")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.runs(r.out), ["a", "b"])
        self.assertEqual(sum("skipped" in line for line in r.out.splitlines()), 2, r)
        self.assertLess(len(r.out), 2000)

    def test_one_endless_word_is_never_collected(self):
        with open(self.path("big.lst"), "wb") as f:
            f.write(b"z" * (16 << 20))
        r = self.prog("headinfo", "big.lst")
        self.assertEqual(self.runs(r.out), [])
        self.assertIn("skipped", r.out)
        self.assertEqual(r.status, 255, r)  # then taken as the name big.hdr, which is missing

    def test_lstoutput_that_cannot_be_created_fails_the_batch(self):
        self.write("names.lst", "a b\n")
        for kind in ("dir", "fifo"):
            with self.subTest(kind=kind):
                self.non_regular("lstoutput.txt", kind)
                try:
                    r = self.prog("headinfo", "names.lst")
                    self.assertNotEqual(r.status, 0, r)
                    self.assertIn("lstoutput.txt", r.out + r.err)
                    self.assertIn("cannot", r.out + r.err)
                    self.assertEqual(self.runs(r.out), [], "no run may start")
                    self.assertNotIn("cannot start the run", r.out + r.err)
                finally:
                    self.restore("lstoutput.txt", None)

    def test_failed_runs_fail_the_batch(self):
        self.write("mixed.lst", "a missing b gone\n")
        r = self.prog("headinfo", "mixed.lst")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(self.runs(r.out), ["a", "missing", "b", "gone"])
        # The failed entries, one per line, before the count.
        self.assertEqual(r.out.splitlines()[-3:], ["do_lst: failed: missing (status 255)",
                                                   "do_lst: failed: gone (status 255)",
                                                   "do_lst: 2 of 4 runs failed"])
        self.write("good.lst", "a b\n")
        r = self.prog("headinfo", "good.lst")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(len(r.out.splitlines()), 2, r)

    def test_full_lstoutput_fails_the_run_and_the_batch(self):
        # lstoutput.txt cannot grow past 100 bytes: each run's printout is
        # lost, which each run reports on the error stream.
        self.write("names.lst", "a b\n")
        r = self.prog("headinfo", "names.lst", fsize=100)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out.splitlines()[-3:], ["do_lst: failed: a (status 255)",
                                                   "do_lst: failed: b (status 255)",
                                                   "do_lst: 2 of 2 runs failed"])
        self.assertEqual(r.err.count("error writing to standard output: File too large\n"), 2, r)

    def test_failed_kinmap_run_fails_its_batch(self):
        self.kin_study("k1")
        self.write("k.lst", "k1 k2\n")
        r = self.prog("kinmap", "k.lst", "3")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out.splitlines()[-1], "do_lst: 1 of 2 runs failed")
        self.assertTrue(os.path.exists(self.path("fk1.img")))


class LostConsole(SafetyCase):
    """A console that cannot be written (a closed pipe, a full disk) is an
    error: status 255 and a line on the error stream; no temporary is left,
    and kinmap and refmap keep the earlier pair."""

    PLANES = 3000  # kinmap's study prints more than any pipe holds

    def closed_pipe(self, name, *args, stdin=None):
        r, w = os.pipe()
        os.close(r)  # every write to w fails with EPIPE
        try:
            return self.prog(name, *args, stdout=w, stdin=stdin)
        finally:
            os.close(w)

    def test_every_program_on_a_closed_pipe(self):
        StoppedRuns.big_study(self)
        self.ref_study("r01")
        self.iee_study()
        self.mr_series()
        self.write("fs01.img", b"earlier map")
        self.write("r01F_dvr.img", b"earlier map")
        before = self.snapshot("fs01.img", "r01F_dvr.img")
        for prog, args in (("kinmap", ["s01"]), ("refmap", ["r01", *self.REF_ARGS]), ("headinfo", ["s01"]),
                           ("ieetrans", ["s", 3, 2]), ("ieetrans", ["s", 1, 2]), ("slicestack", self.MR_ARGS),
                           ("anapng", ["s01", "s01.png", "-z", "1"])):
            with self.subTest(prog=prog, args=args):
                r = self.closed_pipe(prog, *args)
                self.assertEqual(r.status, 255, r)
                self.assertIn("error writing to standard output", r.err)
                self.assertEqual(self.leftovers(), [])
                self.assert_unchanged(before)
        r = self.closed_pipe("rename", stdin=b"1\n3\n\nI\n001\n1\n\nJ\n001\n1\n")
        self.assertEqual(r.status, 255, r)
        self.assertIn("error writing to standard output", r.err)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(("I.0", "J.0"))),
                         ["J.001", "J.002", "J.003"])

    def test_full_device(self):
        self.write("a.hdr", make_header(dim=(4, 2, 2, 1, 1, 0, 0, 0)))
        self.kin_study()
        self.write("fs01.img", b"earlier map")
        for prog, args in (("headinfo", ["a"]), ("kinmap", ["s01"])):
            with self.subTest(prog=prog), open("/dev/full", "wb") as full:
                r = self.prog(prog, *args, stdout=full)
                self.assertEqual(r.status, 255, r)
                self.assertIn("error writing to standard output", r.err)
                self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.read("fs01.img"), b"earlier map")


class WriteProtectedOutputs(SafetyCase):
    """An output the user may not write is refused, not replaced through the
    directory's permission; a replaced writable output keeps its mode. Runs
    as an ordinary user (root may write any file)."""

    USER = 65534  # nobody

    def setUp(self):
        super().setUp()
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        os.chmod(self.dir, 0o777)

    def as_user(self, prog, *args):
        proc = subprocess.run(["setpriv", f"--reuid={self.USER}", f"--regid={self.USER}", "--clear-groups",
                               program(prog)] + [str(a) for a in args],
                              cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        return Run(proc)

    def users_file(self, name, data, mode):
        self.write(name, data)
        os.chown(self.path(name), self.USER, self.USER)
        os.chmod(self.path(name), mode)

    def test_every_program(self):
        self.kin_study()
        self.ref_study()
        self.mr_series()
        self.iee_study()
        cases = [("kinmap", ["s01"], "fs01"), ("refmap", ["s01", *self.REF_ARGS], "s01F_dvr"),
                 ("slicestack", self.MR_ARGS, "I"), ("ieetrans", ["s", 3, 2], "s")]
        for prog, args, base in cases:
            img, hdr = base + ".img", base + ".hdr"
            for protected in (img, hdr):
                with self.subTest(prog=prog, protected=protected):
                    for name in (img, hdr):
                        self.users_file(name, b"earlier " + name.encode(), 0o444 if name == protected else 0o644)
                    before = self.snapshot(img, hdr)
                    r = self.as_user(prog, *args)
                    self.assertEqual(r.status, 255, r)
                    self.assertIn(f"{protected}: write-protected, not replaced\n", r.out)
                    self.assert_unchanged(before)
                    self.assertEqual(self.leftovers(), [])
            with self.subTest(prog=prog, protected=None):
                self.users_file(img, b"earlier", 0o640)
                self.users_file(hdr, b"earlier", 0o600)
                r = self.as_user(prog, *args)
                self.assertEqual(r.status, 0, r)
                self.assertNotEqual(self.read(img), b"earlier")
                self.assertEqual(os.stat(self.path(img)).st_mode & 0o777, 0o640)
                self.assertEqual(os.stat(self.path(hdr)).st_mode & 0o777, 0o600)
            for name in (img, hdr):
                os.remove(self.path(name))


class BadNumbersAndHeaders(SafetyCase):

    def test_absurd_header_is_refused_by_its_data_type(self):
        self.kin_study()
        self.write("s01.hdr", make_header(dim=(4, 32767, 32767, 1, 1, 1200, 0, 0), datatype=2, bitpix=8000))
        r = self.prog("kinmap", "s01")
        self.assertEqual(r.status, 255, r)
        self.assertIn("Unsuported Type: 2, Bytes: 1000", r.out)
        self.assertNotIn("read Data Count", r.out)

    def test_short_image_says_file_too_short(self):
        self.kin_study()
        os.truncate(self.path("s01.img"), 7)
        r = self.prog("kinmap", "s01")
        self.assertEqual(r.status, 255, r)
        self.assertIn("file too short", r.err)
        self.assertNotIn("Success", r.err)

    def test_non_finite_constants_are_refused(self):
        self.kin_study()
        self.kin_dynamic()
        cases = [
            (["s01", "3", "nan"], 251, "Invalid Lumped Constant: nan"),
            (["s01", "3", "0.42", "0.1", "inf", "0.1", "0.01"], 251, "Invalid Rate Constant k2: inf"),
            (["s01", "3", "0.42", "0.1", "0.1", "0.1", "-1e999"], 251, "Invalid Rate Constant k4: -1e999"),
            (["s02", "7a", "1", "2", "-inf"], 251, "Invalid Lumped Constant: -inf"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.prog("kinmap", *args)
                self.assertEqual(r.status, status, r)
                self.assertIn(message, r.out)
        for glucose in ("nan", "inf"):
            with self.subTest(glucose=glucose):
                self.write("s01.blf", curve_text(f"FDG {glucose},40.0,60.0 run2")[0])
                r = self.prog("kinmap", "s01")
                self.assertEqual(r.status, 255, r)
                self.assertIn(f"Invalid plasma glucose in the blood file: {glucose}", r.out)
        self.assertFalse(glob.glob(self.path("f*")))


class StoppedRuns(SafetyCase):
    """A run stopped by a signal leaves no temporary and the earlier pair as
    it was; a killed run's leftovers do not disturb the next run."""

    PLANES = 3000

    def big_study(self):
        # Many small planes: kinmap's trace fills the unread pipe and the
        # run stops mid-way, its output pair's temporaries open.
        self.write("s01.blf", curve_text("FDG 98.0,40.0,60.0 run2")[0])
        header = make_header(dim=(4, 2, 1, self.PLANES, 1, 1200, 0, 0), datatype=4,
                             pixdim=(0, 2, 2, 3, 0, 0, 0, 0))
        self.write("s01.hdr", header)
        self.write("s01.img", struct.pack(f"<{2 * self.PLANES}h", *range(2 * self.PLANES)))

    def stalled_kinmap(self):
        def default_signals():  # whatever the test runner ignores
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(sig, signal.SIG_DFL)
        proc = subprocess.Popen([program("kinmap"), "s01"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                preexec_fn=default_signals)
        deadline = time.monotonic() + TIMEOUT
        while not glob.glob(self.path(".fs01.img.*")):
            self.assertIsNone(proc.poll(), "the run ended before it could be stopped")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        time.sleep(0.2)  # let it fill the pipe and stop there
        self.assertIsNone(proc.poll())
        return proc

    def test_signals_remove_the_temporaries(self):
        self.big_study()
        self.write("fs01.img", b"earlier map")
        self.write("fs01.hdr", b"earlier header")
        before = self.snapshot("fs01.img", "fs01.hdr")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                proc = self.stalled_kinmap()
                proc.send_signal(sig)
                proc.stdout.read()
                self.assertEqual(proc.wait(TIMEOUT), -sig)
                proc.stdout.close()
                self.assertEqual(self.leftovers(), [])
                self.assert_unchanged(before)

    def test_stopped_batch_stops_its_run_and_waits(self):
        # A Patlak batch slow enough to be stopped mid-run: the stop signal
        # goes on to the run, the batch waits for it and ends with the signal;
        # the second entry never starts.
        self.write("d.blf", curve_text("FDG 92.0,12.0 start", sep=" ")[0])
        planes = 20000
        for f in range(1, 21):
            self.write(f"d{f}.hdr", make_header(dim=(4, 2, 1, planes, 1, 60, 0, 0), datatype=4,
                                                pixdim=(0, 2, 2, 3, 0, 0, 0, 0)))
            self.write(f"d{f}.img", struct.pack(f"<{2 * planes}h", *(i % 3000 for i in range(2 * planes))))
        self.write("fd.img", b"earlier map")
        self.write("d.lst", "d d\n")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                def default_signals():
                    for s_ in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                        signal.signal(s_, signal.SIG_DFL)
                proc = subprocess.Popen([program("kinmap"), "d.lst", "7a", "1", "20"], cwd=self.dir,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, preexec_fn=default_signals)
                deadline = time.monotonic() + TIMEOUT
                while not glob.glob(self.path(".fd.img.*")):
                    self.assertIsNone(proc.poll(), "the run ended before it could be stopped")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
                proc.send_signal(sig)
                out = proc.stdout.read().decode()
                self.assertEqual(proc.wait(TIMEOUT), -sig)
                proc.stdout.close()
                # The run ended before its batch: nothing of it is left.
                self.assertEqual(self.leftovers(), [])
                self.assertEqual(self.read("fd.img"), b"earlier map")
                self.assertEqual(out.count("lstoutput.txt"), 1, out)
                self.assertIn(f"do_lst: batch stopped by signal {int(sig)} during the run for d\n", out)
                self.assertNotIn("SAVED", self.read("lstoutput.txt").decode())

    def test_killed_run_leftovers_go_with_the_next_run(self):
        self.big_study()
        proc = self.stalled_kinmap()
        proc.kill()
        proc.stdout.read()
        proc.wait(TIMEOUT)
        proc.stdout.close()
        left = self.leftovers()
        self.assertEqual(len(left), 2, left)  # the pair's temporaries
        self.write("fs01-1.tmp", b"a file of the user's")
        r = self.prog("kinmap", "s01")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(os.path.getsize(self.path("fs01.img")), 2 * 2 * self.PLANES)
        self.assertEqual(self.leftovers(), ["fs01-1.tmp"])
        self.assertEqual(self.read("fs01-1.tmp"), b"a file of the user's")


def gone_pid():
    """The number of a process that has ended."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


class StaleTemporaries(SafetyCase):
    """A run removes the temporaries of its own outputs that ended runs left
    (nobody holds them locked), and nothing else. The lock tells, not the
    process number: a run killed inside a container was "1" there, which
    outside is a process that lives."""

    def test_left_by_gone_runs_go_others_stay(self):
        self.kin_study()
        self.iee_study()
        self.mr_series(wid=64, hgt=64)
        dead, alive = gone_pid(), os.getpid()
        stale = [f".fs01.img.{dead}.aB3dE9", f".fs01.hdr.{dead}.x0Y1z2",
                 f".s.img.{dead}.Qw3rTy", f".I.hdr.{dead}.zzzzzz",
                 ".fs01.hdr.1.cOnTnr", f".fs01.img.{alive}.unlckd"]
        for name in stale:
            self.write(name, b"half a map")
        # slicestack's 8-bit scratch file.
        self.write(f".temp.img.{dead}.Ab12Cd", b"planes")
        os.link(self.path(f".temp.img.{dead}.Ab12Cd"), self.path("temp.img"))
        # ieetrans' work directory with its slices.
        work = f".ieetrans.{dead}.Wk12Cd"
        os.mkdir(self.path(work))
        for name in ("s11.sav", "s21.sav"):
            self.write(os.path.join(work, name), b"slice")
        kept = {f".fs01.img.{alive}.aB3dE9": b"a running run's",
                f".ieetrans.{alive}.Wk12Cd": None,
                f".fs02.img.{dead}.aB3dE9": b"another output's",
                f".fs01.img.{dead}.toolong": b"not a temporary's name",
                ".fs01.img.aB3dE9": b"no process number"}
        for name, data in kept.items():
            if data is None:
                os.mkdir(self.path(name))
            else:
                self.write(name, data)
        # The running run's temporaries, held locked as a run holds them.
        held = [os.open(self.path(name), os.O_RDONLY) for name in kept if f".{alive}." in name]
        for fd in held:
            fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            for prog, args in (("kinmap", ["s01"]), ("ieetrans", ["s", 3, 2]),
                               ("slicestack", [*self.MR_ARGS, "8"])):
                r = self.prog(prog, *args)
                self.assertEqual(r.status, 0, (prog, r))
        finally:
            for fd in held:
                os.close(fd)
        self.assertEqual(sorted(self.leftovers()), sorted(kept))
        for name, data in kept.items():
            if data is not None:
                self.assertEqual(self.read(name), data, name)


class StoppedInCommit(SafetyCase):
    """A stop signal that reaches a run between the two renames of its pair is
    acted on after the second one: the pair is all new, never the new image
    beside the old header. strace holds the run right after the image's
    rename, where the stop is sent."""

    DELAY_US = 800000  # room for the test to send its stop while the run is held

    def setUp(self):
        super().setUp()
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")

    def traced(self, prog, args, *strace_args):
        def default_signals():  # whatever the test runner ignores
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(sig, signal.SIG_DFL)
        # The sanitizer build's leak check traces the process itself, which
        # a traced process cannot allow.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        return subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=rename", *strace_args, program(prog)]
                                + [str(a) for a in args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=default_signals, env=env)

    def rename_onto(self, prog, args, onto):
        """Runs prog once and returns the ordinal of its rename onto `onto`
        among all its renames."""
        with tempfile.NamedTemporaryFile("r") as log:
            self.assertEqual(self.traced(prog, args, "-o", log.name).wait(TIMEOUT), 0)
            renames = [line for line in log if "rename(" in line]
        ends = [i for i, line in enumerate(renames, 1) if f', "{onto}")' in line]
        self.assertEqual(len(ends), 1, renames)
        return ends[0]

    def held_after_rename(self, prog, args, onto, ordinal):
        """Starts prog under strace, its rename number `ordinal` (the one onto
        `onto`) held for a while after it is done; returns strace's process
        once that rename is done, and the program's number."""
        before = self.read(onto)
        tracer = self.traced(prog, args, "-o", "/dev/null",
                             "-e", f"inject=rename:delay_exit={self.DELAY_US}:when={ordinal}")
        deadline = time.monotonic() + TIMEOUT
        while self.read(onto) == before:
            self.assertIsNone(tracer.poll(), "the run ended before its commit")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.002)
        with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as f:
            return tracer, int(f.read().split()[0])

    def check(self, prog, args, img, hdr, signals=(signal.SIGTERM,)):
        ordinal = self.rename_onto(prog, args, img)
        new = self.snapshot(img, hdr)
        for sig in signals:
            with self.subTest(prog=prog, sig=sig):
                self.write(img, b"earlier image")
                self.write(hdr, b"earlier header")
                tracer, pid = self.held_after_rename(prog, args, img, ordinal)
                os.kill(pid, sig)
                self.assertEqual(tracer.wait(TIMEOUT), -sig, "the stop is acted on after the commit")
                self.assert_unchanged(new)
                self.assertEqual(self.leftovers(), [])

    def test_kinmap(self):
        self.kin_study()
        self.check("kinmap", ["s01"], "fs01.img", "fs01.hdr",
                   (signal.SIGTERM, signal.SIGINT, signal.SIGHUP))

    def test_refmap(self):
        self.ref_study()
        self.check("refmap", ["s01", *self.REF_ARGS], "s01F_dvr.img", "s01F_dvr.hdr")

    def test_slicestack(self):
        self.mr_series()
        for depth in ("16", "8"):
            self.check("slicestack", [*self.MR_ARGS, depth], "I.img", "I.hdr")

    def test_ieetrans(self):
        self.iee_study()
        self.check("ieetrans", ["s", 3, 2], "s.img", "s.hdr")


class RacingRuns(SafetyCase):
    """Two runs writing one map: the pair left is one run's whole pair."""

    ARGS = (("s02", "7a", 1, 2), ("s02", "7b", 1, 2))

    def pairs(self):
        self.kin_dynamic()
        made = []
        for args in self.ARGS:
            r = self.prog("kinmap", *args)
            self.assertEqual(r.status, 0, r)
            made.append((self.read("fs02.img"), self.read("fs02.hdr")))
        self.assertNotEqual(made[0][0], made[1][0])
        self.assertNotEqual(made[0][1], made[1][1])
        return made

    def start(self, args):
        return subprocess.Popen([program("kinmap")] + [str(a) for a in args], cwd=self.dir,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def test_a_run_committing_into_the_other_runs_commit(self):
        # The first run is held after its image's rename; the second one,
        # started then, must wait for the first run's header before its own pair.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        made = self.pairs()
        stops = StoppedInCommit(methodName="test_kinmap")
        stops.dir = self.dir
        ordinal = stops.rename_onto("kinmap", self.ARGS[0], "fs02.img")
        self.write("fs02.img", b"earlier image")
        first, _ = stops.held_after_rename("kinmap", self.ARGS[0], "fs02.img", ordinal)
        second = self.start(self.ARGS[1])
        self.assertEqual(second.wait(TIMEOUT), 0)
        self.assertEqual(first.wait(TIMEOUT), 0)
        self.assertEqual((self.read("fs02.img"), self.read("fs02.hdr")), made[1])
        self.assertEqual(self.leftovers(), [])

    def test_many_races(self):
        made = self.pairs()
        for attempt in range(100):
            runs = [self.start(args) for args in self.ARGS]
            self.assertEqual([p.wait(TIMEOUT) for p in runs], [0, 0])
            self.assertTrue((self.read("fs02.img"), self.read("fs02.hdr")) in made,
                            f"race {attempt}: one run's image beside the other's header")
        self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
