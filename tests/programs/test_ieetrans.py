"""ieetrans: IEE image sets, written here record by record with big-endian
pixel blocks, converted to Plexar slices, PV-WAVE slices, ANALYZE frame
volumes and patched IEE copies."""

import os
import resource
import shutil
import signal
import struct
import subprocess
import time
import unittest

from suite import ScratchCase, parse_header, program, read_img

HEADER = b"IEE export\nsite|lab\n\n"


def image_record(plane, start_ms=0, wid=4, hgt=3, fmax=0.02, fmin=0.0,
                 dt="2009-06-02 10:15:00", thick=4.25, pix=2.0, dur=60,
                 bits=16, nfields=39):
    """An image record: fields 1..nfields, each followed by '|'."""
    f = ["f%d" % (i + 1) for i in range(39)]
    f[0] = "image"
    f[10] = ""                      # an empty field before the frame start
    for k, v in ((10, dt), (12, start_ms), (14, thick), (15, hgt), (16, wid),
                 (17, bits), (21, fmax), (22, fmin), (24, 1.0), (30, pix),
                 (31, pix), (33, plane), (39, dur)):
        f[k - 1] = str(v)
    return ("|".join(f[:nfields]) + "|\n").encode()


def pixel_block(vals, count=None, marker=b"binary\n"):
    data = struct.pack(">%dh" % len(vals), *vals)
    n = len(data) if count is None else count
    return b"%d\nbytes follow\n" % n + marker + data


def scan_record(dt):
    return ("scan|a|b|c|d|e|f|%s|x|\n" % dt).encode()


def iee_set(images, scan=None, header=HEADER):
    """images: (record keyword arguments, values) pairs, in file order."""
    out = header + (scan_record(scan) if scan else b"")
    for rec, vals in images:
        out += image_record(**rec) + pixel_block(vals)
    return out


def values(tag, n):
    """n (at most 12) distinct positive values of one image, tagged."""
    return [tag * 12 + i + 1 for i in range(n)]


def parse_sav(data):
    """The Plexar header columns of a slice file."""
    t = data[:143].decode("latin-1")
    ints = lambda a, b: int(t[a:b])
    return {
        "Asn": t[0:6], "Tim": t[7:15], "File": t[16:32].rstrip(), "Typ": t[33:36],
        "DatSiz": ints(38, 44), "Wid": ints(44, 50), "Hgt": ints(50, 56),
        "Pln": ints(56, 62), "Frm": ints(62, 68), "Blk0": ints(68, 74),
        "NBlk": ints(74, 80), "FMin": float(t[80:89]), "FMax": float(t[89:98]),
        "CmPix": float(t[98:107]), "CmPln": float(t[107:116]),
        "Orien": t[116:118], "ScnTim": ints(123, 129), "tail": t[129:143],
    }


def one_frame(nplanes=3, wid=4, hgt=3, **rec):
    return [(dict(plane=p, wid=wid, hgt=hgt, **rec), values(p, wid * hgt))
            for p in range(1, nplanes + 1)]


def frames(starts, wid=4, hgt=3):
    """35 images per frame, planes 1..35, values tagged plane + 100 x frame."""
    images = []
    for f, start in enumerate(starts, 1):
        for p in range(1, 36):
            images.append((dict(plane=p, start_ms=start, wid=wid, hgt=hgt),
                           values(p + 100 * f, wid * hgt)))
    return images


class IeeCase(ScratchCase):
    def convert(self, *args, stdin=b""):
        return self.run_prog("ieetrans", *args, stdin=stdin)

    def files(self):
        return sorted(os.listdir(self.dir))

    def le_values(self, name, code="h"):
        data = self.read(name)
        size = struct.calcsize(code)
        return list(struct.unpack("<%d%s" % (len(data) // size, code), data))


class OneFrameEachType(IeeCase):
    def setUp(self):
        super().setUp()
        self.set = iee_set(one_frame(), scan="2009-06-02 10:15:00")
        self.write("scan1.iee", self.set)

    def test_plexar_slices(self):
        r = self.convert("scan1", "1", stdin="\n")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Save 1 Byte data or 2 Bytes ? [1|2] <2> : ", r.out)
        self.assertIn("Plexar Output file(s): scan1**.sav\n", r.out)
        self.assertNotIn("Frames Resorted", r.out)
        self.assertEqual(self.files(), ["scan1.iee", "scan111.sav", "scan121.sav", "scan131.sav"])
        for p in (1, 2, 3):
            name = "scan1%d1.sav" % p
            data = self.read(name)
            self.assertEqual(len(data), 2048 + 24)
            self.assertEqual(data[143:2048], b" " * 1905)
            h = parse_sav(data)
            self.assertEqual((h["Asn"], h["Tim"], h["File"], h["Typ"]),
                             ("090602", "00:00:00", name, "pet"))
            self.assertEqual((h["DatSiz"], h["Wid"], h["Hgt"], h["Pln"], h["Frm"],
                              h["Blk0"], h["NBlk"], h["ScnTim"]), (2, 4, 3, p, 1, 4, 1, 60))
            self.assertEqual((h["FMin"], h["FMax"]), (0.0, 20.0))
            self.assertAlmostEqual(h["CmPix"], 0.2, places=5)
            self.assertAlmostEqual(h["CmPln"], (p - 1) * 0.425, places=5)
            self.assertEqual((h["Orien"], h["tail"]), ("RL", "RAW NOPACK  0 "))
            self.assertEqual(self.le_values(name)[1024:], values(p, 12))
        self.assertEqual(self.read("scan1.iee"), self.set)

    def test_pvwave_slices_8bit(self):
        r = self.convert("scan1", "2", "1")
        self.assertEqual(r.status, 0, r)
        self.assertIn("PVWAVE Output file(s): scan1**.img\n", r.out)
        self.assertIn("OfileName scan121.img\n", r.out)
        self.assertEqual(self.files(), ["scan1.iee", "scan111.img", "scan121.img", "scan131.img"])
        for p in (1, 2, 3):
            vals = values(p, 12)
            want = [min(255, int(v * (255.0 / max(vals)) + 0.5)) for v in vals]
            self.assertEqual(list(self.read("scan1%d1.img" % p)), want)

    def test_analyze_single_frame(self):
        r = self.convert("scan1", "3", "2")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.files(), ["scan1.hdr", "scan1.iee", "scan1.img"])
        self.assertEqual(len(self.read("scan1.img")), 256 * 256 * 3 * 2)
        self.assertIn("Relative and Actual Frame Start Times Recorded.\n", r.out)
        self.assertNotIn("Frame Time order", r.out)

    def test_patch_without_colour_map(self):
        r = self.convert("scan1", "4", "2")
        self.assertEqual(r.status, 0, r)        # a completed copy is a success
        self.assertTrue(r.out.endswith("PatchSize=0\nPatched iee file written.\n\n"), r.out)
        self.assertEqual(self.read("scan1_X.iee"), self.set)

    def test_output_name_and_path_input(self):
        os.mkdir(self.path("data"))
        os.rename(self.path("scan1.iee"), self.path("data", "scan1.iee"))
        r = self.convert("data/scan1.iee", "3", "1", "study7")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.files(), ["data", "study7.hdr", "study7.img"])
        self.assertEqual(parse_header(self.read("study7.hdr"))["bitpix"], 8)
        r = self.convert("data/scan1.iee", "1", "2")
        self.assertEqual(r.status, 0, r)
        self.assertIn("scan111.sav", self.files())


DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz"


class Resorting(IeeCase):
    """Three frames out of time order; each row: the frame starts in file
    order (ms), the printed time order, and the file frame that each new
    frame 1, 2, 3 holds. A rotation is not its own inverse, so it tells the
    rank of a frame (its new number) from its place in the time order."""

    ORDERS = [
        ([120000, 60000, 0], "3 2 1", (3, 2, 1)),     # exported last-first
        ([60000, 120000, 0], "3 1 2", (3, 1, 2)),     # rotated
    ]

    def each_order(self):
        for starts, printed, holds in self.ORDERS:
            with self.subTest(starts=starts):
                for name in self.files():
                    os.remove(self.path(name))
                self.write("dyn.iee", iee_set(frames(starts)))
                self.printed = printed
                yield list(enumerate(holds, 1))

    def check_order(self, r):
        self.assertEqual(r.status, 0, r)
        self.assertIn("Multi-Frames 1-3\n", r.out)
        self.assertIn("Frame Time order: %s " % self.printed, r.out)
        self.assertIn(" Frames Resorted\nieetrans Exited\n", r.out)
        self.assertEqual([n for n in self.files() if n.startswith((".", "X"))], [])

    def test_plexar_names_and_headers(self):
        for new_old in self.each_order():
            r = self.convert("dyn", "1", "2")
            self.check_order(r)
            self.assertIn("\nModify frame no in header\n", r.out)
            self.assertEqual(len([n for n in self.files() if n.endswith(".sav")]), 105)
            for new, old in new_old:
                for p in (1, 12, 35):
                    name = "dyn%s%d.sav" % (DIGITS[p], new)
                    data = self.read(name)
                    h = parse_sav(data)
                    self.assertEqual((h["Frm"], h["File"]), (new, name))
                    self.assertEqual(h["Tim"], "00:0%d:00" % (new - 1), name)
                    self.assertEqual(self.le_values(name)[1024:], values(p + 100 * old, 12))

    def test_pvwave_names(self):
        for new_old in self.each_order():
            r = self.convert("dyn", "2", "2")
            self.check_order(r)
            self.assertNotIn("Modify frame no", r.out)
            for new, old in new_old:
                for p in (1, 35):
                    self.assertEqual(self.le_values("dyn%s%d.img" % (DIGITS[p], new)), values(p + 100 * old, 12))

    def test_analyze_pairs_numbered_by_start(self):
        for new_old in self.each_order():
            r = self.convert("dyn", "3", "2")
            self.check_order(r)
            self.assertEqual(self.files(), ["dyn.iee"] + sorted(
                "dynF%d.%s" % (n, e) for n in (1, 2, 3) for e in ("hdr", "img")))
            for new, old in new_old:
                h = parse_header(self.read("dynF%d.hdr" % new))
                self.assertEqual(h["exp_time"], b"00:0%d:00" % (new - 1))
                self.assertEqual(h["generated"], b"")
                self.assertEqual(h["dim"][:4], (4, 256, 256, 35))
                img = read_img(self.path("dynF%d.img" % new), 4)
                for p in (1, 12, 35):
                    # Plane p is stored 35 - p-th, its 4 x 3 image centred and flipped.
                    src = values(p + 100 * old, 12)
                    plane = img[(35 - p) * 65536:(36 - p) * 65536]
                    got = [plane[(126 + y) * 256 + 126 + x] for y in (2, 1, 0) for x in range(4)]
                    self.assertEqual(got, [int(32766.0 * v / max(src) + 0.5) for v in src], (new, p))

    def test_temporary_names_never_replace_files(self):
        # A user's file that happens to carry a temporary name stays as it was.
        for new_old in self.each_order():
            self.write("XXX11.sav", b"mine")
            r = self.convert("dyn", "1", "2")
            self.assertEqual(r.status, 0, r)
            self.assertEqual(self.read("XXX11.sav"), b"mine")
            self.assertEqual(parse_sav(self.read("dyn11.sav"))["Frm"], 1)
            self.assertEqual(self.le_values("dyn11.sav")[1024:], values(1 + 100 * new_old[0][1], 12))


class IncompleteFrames(IeeCase):
    """36 image records: the second frame holds plane 1 alone. It starts
    first, so the re-sort moves every slice."""

    def setUp(self):
        super().setUp()
        images = frames([60000])
        images.append((dict(plane=1, start_ms=0), values(1 + 200, 12)))
        self.write("s.iee", iee_set(images))

    def expected(self, ext):
        """New name -> the values it must hold: file frame 1 becomes frame 2,
        the single plane of file frame 2 becomes frame 1."""
        want = {"s%s2.%s" % (DIGITS[p], ext): values(p + 100, 12) for p in range(1, 36)}
        want["s11." + ext] = values(1 + 200, 12)
        return want

    def test_slices_that_exist_are_resorted(self):
        for typ, ext, skip in (("1", "sav", 1024), ("2", "img", 0)):
            with self.subTest(type=typ):
                for attempt in (1, 2):      # the second run meets the first one's slices
                    r = self.convert("s", typ, "2")
                    self.assertEqual(r.status, 0, r)
                    self.assertIn("Frame Time order: 2 1 ", r.out)
                    want = self.expected(ext)
                    self.assertEqual(sorted(n for n in self.files() if n != "s.iee"), sorted(want))
                    for name, vals in want.items():
                        self.assertEqual(self.le_values(name)[skip:], vals, (attempt, name))
                        if typ == "1":
                            h = parse_sav(self.read(name))
                            self.assertEqual((h["Frm"], h["File"]), (int(name[-5]), name))
                for name in want:
                    os.remove(self.path(name))

    def test_base_name_of_temporary_letters(self):
        # "XX" slices have the temporary names' form: none may take another's name.
        os.rename(self.path("s.iee"), self.path("XX.iee"))
        r = self.convert("XX", "1", "2")
        self.assertEqual(r.status, 0, r)
        want = {"XX%s2.sav" % DIGITS[p]: values(p + 100, 12) for p in range(1, 36)}
        want["XX11.sav"] = values(1 + 200, 12)
        self.assertEqual(sorted(self.files()), sorted(["XX.iee"] + list(want)))
        for name, vals in want.items():
            self.assertEqual(self.le_values(name)[1024:], vals, name)

    def test_failed_resort_moves_every_slice_back(self):
        # A directory under a new name (no slice of this run had it) stops
        # the re-sort half-way: each slice returns to the name it was written under.
        os.mkdir(self.path("s22.sav"))
        r = self.convert("s", "1", "2")
        self.assertEqual(r.status, 255, r)
        self.assertIn("\nPROCESSING ERROR\n", r.out)
        self.assertIn("moving the slices back to the names they were written under", r.out)
        want = {"s%s1.sav" % DIGITS[p]: values(p + 100, 12) for p in range(1, 36)}
        want["s12.sav"] = values(1 + 200, 12)
        self.assertEqual(sorted(self.files()), sorted(["s.iee", "s22.sav"] + list(want)))
        for name, vals in want.items():
            self.assertEqual(self.le_values(name)[1024:], vals, name)
            h = parse_sav(self.read(name))
            self.assertEqual((h["Frm"], h["File"]), (int(name[-5]), name))

    def test_analyze_output_refused_before_any_pair(self):
        r = self.convert("s", "3", "2")
        self.assertEqual(r.status, 1, r)
        self.assertIn("frame 2 is incomplete: it lacks plane(s) 2-35 of 1-35\nno ANALYZE volume written\n", r.err)
        self.assertEqual(self.files(), ["s.iee"])

    def test_gaps_inside_a_frame_are_named(self):
        self.write("g.iee", iee_set([(dict(plane=p), values(p, 12)) for p in (1, 3, 4, 7)]))
        r = self.convert("g", "3", "2")
        self.assertEqual(r.status, 1, r)
        self.assertIn("frame 1 is incomplete: it lacks plane(s) 2 5-6 of 1-7\n", r.err)
        self.assertEqual(self.files(), ["g.iee", "s.iee"])


class StoppedResort(IeeCase):
    """A re-sort stopped at a known step: each rename is slowed down under
    strace, and the run is stopped once its journal shows the step."""

    JOURNAL = ".dyn.ieetrans-resort"

    def setUp(self):
        super().setUp()
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        self.write("dyn.iee", iee_set(frames([60000, 0])))

    def check_resorted(self):
        """Both frames under their new names, headers to match, nothing else."""
        self.assertEqual(sorted(n for n in self.files() if n != "dyn.iee"),
                         sorted("dyn%s%d.sav" % (DIGITS[p], f) for p in range(1, 36) for f in (1, 2)))
        for new, old in ((1, 2), (2, 1)):
            for p in range(1, 36):
                name = "dyn%s%d.sav" % (DIGITS[p], new)
                h = parse_sav(self.read(name))
                self.assertEqual((h["Frm"], h["File"]), (new, name))
                self.assertEqual(self.le_values(name)[1024:], values(p + 100 * old, 12), name)

    def stopped_run(self, phase, sig):
        """Runs ieetrans dyn 1 2 with slow renames and sends sig once the
        journal shows phase; returns the status the run ended with."""
        def default_signals():
            for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(s, signal.SIG_DFL)
        proc = subprocess.Popen(
            ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat2",
             "-e", "inject=rename,renameat2:delay_exit=15000", program("ieetrans"), "dyn", "1", "2"],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=default_signals)
        try:
            deadline = time.monotonic() + 60
            while True:
                self.assertIsNone(proc.poll(), "the run ended before the step was reached")
                self.assertLess(time.monotonic(), deadline)
                try:
                    with open(self.path(self.JOURNAL)) as f:
                        if "phase %s\n" % phase in f.read():
                            break
                except FileNotFoundError:
                    pass
                time.sleep(0.005)
            time.sleep(0.2)     # a few slices into the step
            os.kill(self.traced(proc.pid), sig)
            return proc.wait(60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    @staticmethod
    def traced(pid):
        """The process strace (pid) runs."""
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[1]) == pid:
                return int(entry)
        raise AssertionError("no process under strace")

    def test_stop_signals_wait_for_the_resort(self):
        # Every step has the stop signals held; one signal for each.
        for sig, phase in ((signal.SIGTERM, "temp"), (signal.SIGINT, "renamed"), (signal.SIGHUP, "header")):
            with self.subTest(sig=sig, phase=phase):
                self.assertEqual(self.stopped_run(phase, sig), -sig)
                self.check_resorted()
                for name in self.files():
                    if name != "dyn.iee":
                        os.remove(self.path(name))

    def test_killed_resort_is_finished_by_the_next_run(self):
        for phase in ("temp", "renamed", "header"):
            with self.subTest(phase=phase):
                self.write("dyn.iee", iee_set(frames([60000, 0])))
                self.assertEqual(self.stopped_run(phase, signal.SIGKILL), -signal.SIGKILL)
                self.assertIn(self.JOURNAL, self.files())
                # The next run finishes the re-sort before it reads its input
                # (here one without images, so that it writes nothing itself).
                self.write("dyn.iee", HEADER)
                r = self.convert("dyn", "1", "2")
                self.assertEqual(r.status, 1, r)
                self.assertIn(self.JOURNAL + ": a re-sort of dyn slices was stopped in an earlier run; "
                              "finishing it\n70 slices re-sorted as the earlier run meant\n", r.out)
                self.check_resorted()
                for name in self.files():
                    os.remove(self.path(name))

    def test_journal_it_cannot_act_on_stops_the_next_run(self):
        # A journal that cannot be read, and one of a run still going.
        for text, msg in (("ieetrans re-sort journal\nrun 1\ntype 1\nphase sideways\n",
                           ": damaged re-sort journal of an earlier run"),
                          ("ieetrans re-sort journal\nrun %d\ntype 1\nphase temp\n1 1 2 0\n" % os.getpid(),
                           ": a re-sort of dyn slices is under way in run %d" % os.getpid())):
            with self.subTest(msg=msg):
                self.write(self.JOURNAL, text)
                self.write("dyn11.sav", b"slice")
                r = self.convert("dyn", "1", "2")
                self.assertEqual(r.status, 255, r)
                self.assertIn(self.JOURNAL + msg, r.out)
                self.assertEqual(self.files(), [self.JOURNAL, "dyn.iee", "dyn11.sav"])
                self.assertEqual(self.read(self.JOURNAL).decode(), text)
                self.assertEqual(self.read("dyn11.sav"), b"slice")


class MemoryBounds(IeeCase):
    """Nonsense costs no memory beyond what a record may hold."""

    LIMIT = 256 << 20

    def limited(self, *args):
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))
        proc = subprocess.run([program("ieetrans")] + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit, timeout=120)
        return proc.returncode % 256, proc.stderr.decode("latin-1")

    def test_record_of_separators(self):
        if self.limited("h")[0] != 0:
            self.skipTest("this build does not run under an address-space limit (sanitizer)")
        # 20 MB of separators after the fields a record needs.
        rec = image_record(1)[:-1] + b"|" * (20 << 20) + b"\n"
        self.write("sep.iee", HEADER + rec + pixel_block(values(1, 12)))
        for typ in ("3", "1"):
            with self.subTest(type=typ):
                status, err = self.limited("sep", typ, "2")
                self.assertEqual(status, 1, err)
                self.assertIn("image record 1 longer than 1048576 characters; not an IEE record\n", err)
                self.assertEqual(self.files(), ["sep.iee"])
        # Within the bound, the record's fields are read as usual.
        rec = image_record(1)[:-1] + b"|" * 1000000 + b"\n"
        self.write("sep.iee", HEADER + rec + pixel_block(values(1, 12)))
        status, err = self.limited("sep", "3", "2")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.files(), ["sep.hdr", "sep.iee", "sep.img"])


class Assignment(IeeCase):
    def test_planes_above_35_and_repeated_plane_numbers(self):
        images = []
        for i in range(35):     # frame 1: planes 36..70
            images.append((dict(plane=36 + i), values(1000 + i, 12)))
        for i in range(35):     # frame 2: every record says plane 5
            images.append((dict(plane=5), values(2000 + i, 12)))
        self.write("a.iee", iee_set(images))
        r = self.convert("a", "1", "2")
        self.assertEqual(r.status, 0, r)
        self.assertIn("70 slice(s) processed\n", r.out)
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"
        for i in range(35):
            self.assertEqual(self.le_values("a%s1.sav" % digits[i + 1])[1024:], values(1000 + i, 12))
            plane = (5 + i - 1) % 35 + 1      # 5..35, then 1..4
            name = "a%s2.sav" % digits[plane]
            self.assertEqual(self.le_values(name)[1024:], values(2000 + i, 12), name)
            self.assertEqual(parse_sav(self.read(name))["Pln"], plane)

    def test_dates_without_scan_record(self):
        images = one_frame()
        images[1][0]["dt"] = "2010-07-03 11:00:00"
        self.write("d.iee", iee_set(images))
        r = self.convert("d", "1", "2")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Scan record not found", r.out)
        self.assertEqual([parse_sav(self.read("d%d1.sav" % p))["Asn"] for p in (1, 2, 3)],
                         ["090602", "100703", "090602"])
        r = self.convert("d", "3", "2")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Relative Frame Start Times Recorded.\n", r.out)
        self.assertEqual(parse_header(self.read("d.hdr"))["generated"], b"")

    def test_actual_start_past_midnight(self):
        self.write("m.iee", iee_set(one_frame(start_ms=1200000), scan="2009-06-02 23:50:00"))
        r = self.convert("m", "3", "2")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Actual Frame Start Time: 24:10:00 ", r.out)
        h = parse_header(self.read("m.hdr"))
        self.assertEqual((h["generated"], h["exp_time"], h["exp_date"]),
                         (b"24:10:00", b"00:20:00", b"090602"))


class AnalyzeOutput(IeeCase):
    W, H = 128, 96

    def study(self, fmax=0.02, fmin=-0.03, neg=False):
        """Three planes of 128 x 96; plane p's value at (x, y) is tagged."""
        images = []
        for p in (1, 2, 3):
            vals = [(-1 if neg else 1) * (p * 1000 + y * 10 + x % 10) for y in range(self.H)
                    for x in range(self.W)]
            images.append((dict(plane=p, wid=self.W, hgt=self.H, fmax=fmax, fmin=fmin), vals))
        return images

    def test_header_flip_padding_and_global_scale(self):
        images = self.study()
        self.write("s.iee", iee_set(images, scan="2009-06-02 10:15:00"))
        r = self.convert("s", "3", "2")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.files(), ["s.hdr", "s.iee", "s.img"])
        h = parse_header(self.read("s.hdr"))
        g = 32766.0 / 30.0          # |FMin| = 30 KBq/cc beats FMax = 20
        self.assertEqual(h["dim"], (4, 256, 256, 3, 1, 60, 0, 0))
        self.assertEqual((h["datatype"], h["bitpix"]), (4, 16))
        self.assertAlmostEqual(h["pixdim"][1], 2.0, places=5)
        self.assertAlmostEqual(h["pixdim"][3], 4.25, places=4)
        self.assertAlmostEqual(h["funused1"], 1 / g, places=7)
        self.assertEqual((h["db_name"], h["descrip"], h["aux_file"], h["orient"], h["patient_id"]),
                         (b"KELM GE-IEE", b"Plexar GE-> ANALYZE- spm compatible", b"none", b"0", b"s"))
        self.assertEqual((h["exp_date"], h["exp_time"], h["generated"]), (b"090602", b"00:00:00", b"10:15:00"))
        img = read_img(self.path("s.img"), 4)
        self.assertEqual(len(img), 256 * 256 * 3)
        left, top = (256 - self.W) // 2, (256 - self.H) // 2
        glmax = 0
        for k, p in enumerate((3, 2, 1)):            # highest plane first
            src = images[p - 1][1]
            s = max(src) / 20.0                      # slice scale: Dmax / FMax
            plane = img[k * 65536:(k + 1) * 65536]
            for y in (0, 1, self.H - 1):
                for x in (0, 5, self.W - 1):
                    v = src[(self.H - 1 - y) * self.W + x]   # flipped
                    want = int(g / s * v + 0.5)
                    self.assertEqual(plane[(top + y) * 256 + left + x], want, (p, x, y))
                    glmax = max(glmax, want)
            self.assertEqual(plane[:top * 256], [0] * (top * 256))   # zero border
            self.assertEqual(plane[top * 256:top * 256 + left], [0] * left)
        self.assertEqual(h["glmax"], round(g * 20.0))   # the positive maximum, about 21844
        self.assertEqual(h["glmax"], 21844)

    def test_one_plane_spacing_is_the_slice_thickness(self):
        for plane in (1, 9):
            with self.subTest(plane=plane):
                self.write("o.iee", iee_set([(dict(plane=plane, thick=3.5), values(1, 12))]))
                r = self.convert("o", "3", "2")
                self.assertEqual(r.status, 0, r)
                self.assertAlmostEqual(parse_header(self.read("o.hdr"))["pixdim"][3], 3.5, places=5)

    def test_blank_plane_with_maximum_0(self):
        # Nothing above 0 stored and a maximum of 0: a blank plane, written as zeros.
        images = one_frame()
        images[1] = (dict(plane=2, fmax=0.0), [0] * 12)
        self.write("b.iee", iee_set(images))
        r = self.convert("b", "3", "2")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Warning: Invalid Function Scale 0 Reset to 1", r.out)
        self.assertEqual(read_img(self.path("b.img"), 4)[65536:2 * 65536], [0] * 65536)

    def test_8bit_output(self):
        self.write("e.iee", iee_set(self.study(fmin=0.0)))
        r = self.convert("e", "3", "1")
        self.assertEqual(r.status, 0, r)
        h = parse_header(self.read("e.hdr"))
        self.assertEqual((h["datatype"], h["bitpix"], h["glmax"]), (2, 8, 255))
        self.assertAlmostEqual(h["funused1"], 20.0 / 255, places=6)
        self.assertEqual(len(self.read("e.img")), 256 * 256 * 3)

    def test_invalid_data(self):
        for bits, extra in (("2", ""), ("1", "Cannot process 8bit negs.\n")):
            with self.subTest(bits=bits):
                self.write("n.iee", iee_set(self.study(fmax=-0.001, fmin=-0.03, neg=True)))
                r = self.convert("n", "3", bits)
                self.assertEqual(r.status, 255, r)
                self.assertIn(extra + "Invalid Data\n\n", r.out)
                self.assertEqual(self.files(), ["n.iee"])   # no slice, no work directory


class Patch(IeeCase):
    def test_colour_map_section_left_out(self):
        cmap = b"colormap|grey|\n0 0 0\n255 255 255\n"
        header = b"IEE export\n" + cmap + b"imageset|set1|\n\n"
        data = iee_set(one_frame(), header=header)
        self.write("c.iee", data)
        r = self.convert("c", "4", "2")
        self.assertEqual(r.status, 0, r)
        self.assertIn("PatchSize=%d\n" % len(cmap), r.out)
        self.assertIn("Image Found\nBinary found\nsize =24\nread nr=1 size=24\nwrote nr=1 size=24\n", r.out)
        self.assertEqual(self.read("c_X.iee"), data.replace(cmap, b""))
        self.assertEqual(self.read("c.iee"), data)

    def test_overlong_line_refused_not_cut(self):
        data = iee_set(one_frame(), header=b"IEE export\n" + b"x" * (2 << 20) + b"\n\n")
        self.write("c.iee", data)
        r = self.convert("c", "4", "2")
        self.assertEqual(r.status, 1, r)
        self.assertIn("line 2 longer than 1048576 characters; not an IEE set\n", r.err)
        self.assertEqual(self.files(), ["c.iee"])

    def test_output_never_replaces_the_input(self):
        data = iee_set(one_frame())
        self.write("c_X.iee", data)
        r = self.convert("c_X.iee", "4", "2", "c")
        self.assertEqual(r.status, 1, r)
        self.assertIn("c_X.iee: output would replace the input file; not written\n", r.out)
        self.assertNotIn("errno", r.err)
        self.assertEqual(self.read("c_X.iee"), data)


class CommandLine(IeeCase):
    def test_usage_help_and_option_errors(self):
        r = self.convert()
        self.assertEqual((r.status, r.err),
                         (1, "usage:  ieetrans inputfile[.iee | .lst] [Opt 1|2|<3>|4] [outputfile]\n\n"))
        r = self.convert("h")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(len(r.out.splitlines()), 16)   # 13 lines, some with a line end before
        self.assertTrue(r.out.startswith("\nThis task transforms GE IEE format"))
        # Option errors come before the input is opened (there is none).
        r = self.convert("scan1", "5")
        self.assertEqual(r.status, 255, r)
        self.assertIn("Invalid TypeOfImg 5\n", r.out)
        r = self.convert("scan1", "3", "study7")
        self.assertEqual(r.status, 255, r)
        self.assertIn("Invalid Number of Bytes s\n", r.out)
        r = self.convert("scan1", "3", "2")
        self.assertEqual(r.status, 1, r)
        self.assertIn("can't open file scan1.iee errno 2", r.err)
        # An empty option word is shown as nothing, never as a zero byte.
        for args, msg in ((("scan1", ""), "Invalid TypeOfImg \n"), (("scan1", "3", ""), "Invalid Number of Bytes \n")):
            r = self.convert(*args)
            self.assertEqual(r.status, 255, r)
            self.assertIn(msg, r.out)
            self.assertNotIn("\0", r.out)

    def test_output_slice_name_taken_by_a_directory(self):
        self.write("scan1.iee", iee_set(one_frame()))
        os.mkdir(self.path("scan121.sav"))
        r = self.convert("scan1", "1", "2")
        self.assertEqual(r.status, 255, r)
        self.assertIn("scan121.sav: not a regular file\nname: scan121.sav\n", r.out)
        self.assertNotIn("No such file", r.err)

    def test_list_file(self):
        self.write("a.iee", iee_set(one_frame()))
        self.write("b.iee", iee_set(one_frame()))
        self.write("sets.lst", "a b\n")
        r = self.convert("sets.lst", "3", "2")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.files(), ["a.hdr", "a.iee", "a.img", "b.hdr", "b.iee", "b.img",
                                        "lstoutput.txt", "sets.lst"])
        # Completed patch copies are successful runs of the batch.
        r = self.convert("sets.lst", "4", "2")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("failed", r.out + r.err)
        self.assertEqual(self.read("a_X.iee"), self.read("a.iee"))


class BadInput(IeeCase):
    def test_broken_sets(self):
        good = iee_set(one_frame())
        rec = image_record(1)
        blk = pixel_block(values(1, 12))
        head = HEADER + rec
        cases = [
            ("ends in the header block", b"IEE export\nno blank line\n", 1, "No image records"),
            ("ends inside a record", HEADER + rec[:40], 1, "fields"),
            ("ends at the count line", head, 1, "premature EOF\n"),
            ("ends at the marker line", head + b"24\nbytes follow\n", 254, "premature EOF for (size) bytes"),
            ("ends inside the pixels", head + blk[:-5], 254, "premature EOF for (size) bytes"),
            ("carriage returns", good.replace(b"\n", b"\r\n"), 1,
             "No image records in bad.iee\nthe file has CR-LF line ends; IEE sets have LF line ends\n"),
            ("carriage returns after the header", HEADER + good[len(HEADER):].replace(b"\n", b"\r\n"), 1,
             "can't read data in binary\r\n format\nthe file has CR-LF line ends"),
            ("count disagrees", head + pixel_block(values(1, 12), count=20), 1,
             "inconsistent blob size 20 vs x*y*2 of 4*3 = 24"),
            ("size beyond 32 bits", HEADER + image_record(1, wid=65536, hgt=65536) + b"0\nx\nbinary\n", 1,
             "inconsistent blob size 0 vs x*y*2 of 65536*65536 = 8589934592"),
            ("negative size", HEADER + image_record(1, wid=-4, hgt=-3) + pixel_block(values(1, 12)), 1,
             "invalid image size"),
            ("8-bit pixels", HEADER + image_record(1, bits=8) + pixel_block(values(1, 6)), 1, "16-bit"),
            ("38 fields", HEADER + image_record(1, nfields=38) + blk, 1, "39 needed"),
            ("marker not binary", head + b"24\nx\nascii\n" + blk[-24:], 1, "can't read data in ascii"),
            # Plane numbers beyond 35 planes in each of 60 frames, or below 1.
            ("plane 99999", HEADER + image_record(99999) + blk, 1, "image record 1: invalid plane number 99999 (1 to 2100)"),
            ("plane 0", HEADER + image_record(0) + blk, 1, "image record 1: invalid plane number 0 (1 to 2100)"),
            # Calibration fields that give no finite value in KBq/cc, or a
            # maximum that does not fit positive stored values.
            ("maximum nan", HEADER + image_record(1, fmax="nan") + blk, 255,
             "image record 1: maximum (field 21) nan is not a finite number\n"),
            ("minimum inf", HEADER + image_record(1, fmin="inf") + blk, 255,
             "image record 1: minimum (field 22) inf is not a finite number\n"),
            ("minimum -inf", HEADER + image_record(1, fmin="-inf") + blk, 255,
             "image record 1: minimum (field 22) -inf is not a finite number\n"),
            ("maximum beyond single precision", HEADER + image_record(1, fmax="1e39") + blk, 255,
             "image record 1: maximum (field 21) inf is not a finite number\n"),
            ("maximum too large in KBq/cc", HEADER + image_record(1, fmax="3.5e35") + blk, 255,
             "image record 1: maximum (field 21) 3.5e+35 is out of range\n"),
            ("maximum negative", HEADER + image_record(1, fmax=-0.5) + blk, 255,
             "image record 1: maximum (field 21) -0.5 for stored values up to 24\n"),
            ("maximum 0", HEADER + image_record(1, fmax=0) + blk, 255,
             "image record 1: maximum (field 21) 0 for stored values up to 24\n"),
            # Lines read only as far as a record can reach.
            ("record of 2 MB", HEADER + image_record(1)[:-1] + b"|" * (2 << 20) + b"\n" + blk, 1,
             "image record 1 longer than 1048576 characters; not an IEE record\n"),
            ("scan record of 2 MB", HEADER + b"scan|" + b"x" * (2 << 20) + b"\n" + rec + blk, 1,
             "scan record longer than 1048576 characters; not an IEE set\n"),
        ]
        for what, data, status, msg in cases:
            for typ in ("3", "1"):
                with self.subTest(what=what, type=typ):
                    for name in self.files():
                        os.remove(self.path(name))
                    self.write("bad.iee", data)
                    r = self.convert("bad", typ, "2")
                    self.assertEqual(r.status, status, r)
                    self.assertIn(msg, r.out + r.err)
                    self.assertEqual(self.files(), ["bad.iee"])
                    self.assertEqual(self.read("bad.iee"), data)

    def test_a_later_record_is_checked_like_the_first(self):
        # Record 41 (frame 2) is damaged: nothing of the study is written.
        for field, text, msg in (("fmax", "nan", "maximum (field 21) nan is not a finite number"),
                                 ("fmin", "-inf", "minimum (field 22) -inf is not a finite number")):
            images = frames([0, 60000])
            images[40][0][field] = text
            self.write("late.iee", iee_set(images))
            for typ in ("3", "2"):
                with self.subTest(field=field, type=typ):
                    r = self.convert("late", typ, "2")
                    self.assertEqual(r.status, 255, r)
                    self.assertIn("image record 41: " + msg, r.err)
                    self.assertFalse([n for n in self.files() if n.startswith(("late.", "lateF", "."))
                                      and n != "late.iee"])
                    for name in self.files():
                        if name != "late.iee":
                            os.remove(self.path(name))

    def test_plane_and_frame_read_twice(self):
        # Three scan frames of 15 planes: 35 records make one frame, so the
        # second scan frame's plane 2 meets the first one's.
        images = [(dict(plane=p, start_ms=60000 * f), values(p + 100 * f, 12))
                  for f in range(3) for p in range(1, 16)]
        self.write("t.iee", iee_set(images))
        for typ in ("3", "1"):
            with self.subTest(type=typ):
                r = self.convert("t", typ, "2")
                self.assertEqual(r.status, 1, r)
                self.assertIn("image record 17: plane 2 of frame 1 was already read from image record 2\n", r.err)
                self.assertNotIn("OfileName t21.sav\nOfileName", r.out)
                if typ == "3":
                    self.assertEqual(self.files(), ["t.iee"])
                else:   # the slices before it stay, none overwritten
                    self.assertEqual(self.le_values("t21.sav")[1024:], values(2, 12))
                    self.assertEqual(len(self.files()), 1 + 16)

    def test_more_than_60_frames_refused(self):
        images = [(dict(plane=i % 35 + 1, wid=2, hgt=1, start_ms=i // 35), [1, 2]) for i in range(61 * 35)]
        self.write("big.iee", iee_set(images))
        r = self.convert("big", "3", "2")
        self.assertEqual(r.status, 1, r)
        self.assertIn("at most 60 frames", r.err)
        self.assertEqual(self.files(), ["big.iee"])

    def test_large_blocks_and_growing_images(self):
        big_w, big_h = 1100, 1024      # 2.25 MB, more than the first image
        images = [(dict(plane=1), values(1, 12)),
                  (dict(plane=2, wid=big_w, hgt=big_h), [i % 30000 for i in range(big_w * big_h)])]
        self.write("g.iee", iee_set(images))
        r = self.convert("g", "1", "2")
        self.assertEqual(r.status, 0, r)
        data = self.read("g21.sav")
        self.assertEqual(len(data), 2048 + big_w * big_h * 2)
        self.assertEqual(parse_sav(data)["NBlk"], big_w * big_h * 2 // 512)
        self.assertEqual(struct.unpack_from("<3h", data, 2048 + 2 * 30001), (1, 2, 3))


if __name__ == "__main__":
    unittest.main()
