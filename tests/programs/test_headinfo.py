"""headinfo: header printout, name forms, refusals and list batches."""

import os
import shlex
import unittest

from suite import ScratchCase, make_header, program

USAGE = "\nRead Analyze Header\nUsage: headinfo Name[.img | .lst]\n\n"

STUDY = dict(dim=(4, 128, 128, 35, 1, 300, 0, 0), datatype=4,
             pixdim=(0, 2.0, 2.5, 3.125, 0, 0, 0, 0), funused1=0.5,
             glmax=3000, glmin=-5, origin=(64, 63, -18),
             db_name=b"KELM GE-IEE", descrip=b"frame 3 of s01",
             patient_id=b"P123", exp_date=b"03-Feb-01",
             generated=b"10:02:30", exp_time=b"00:05:00")

STUDY_LINES = [
    "",
    "Read Analyze Header",
    "s01F3.img",
    "No. of dimensions: 4",
    "Ahdr.hk.regular: r",
    "Data Base: KELM GE-IEE",
    "No. of Volumes: 1",
    "Scan Duration: 300 (secs)",
    "Bits per pixel: 16  Bytes: 2",
    "Image Width: 128  Height: 128  No Of Planes: 35 No Of Frames: 1",
    "Pixel Dim:    0.2000   0.2500   0.3125 (cm)",
    "Scalefactor: 0.500000 Origin: 64  63  -18  Vox Offset: 0.000000",
    "Global max: 3000  min: -5",
    "Subject_id: P123, Date: 03-Feb-01 ",
    "Actual Frame Start Time: 10:02:30, Relative Start time: 00:05:00 ",
    "Descrip: frame 3 of s01",
]


class Printout(ScratchCase):
    def test_16bit_header_transcript(self):
        self.write("s01F3.hdr", make_header(**STUDY))
        r = self.run_prog("headinfo", "s01F3")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, "\n".join(STUDY_LINES) + "\n")
        self.assertEqual(r.err, "")

    def test_name_forms_read_the_same_header(self):
        self.write("s01F3.hdr", make_header(**STUDY))
        self.write("abc.hdr", make_header(**STUDY))
        for arg, first in (("s01F3.img", "s01F3.img"), ("s01F3.hdr", "s01F3.img"),
                           ("s01F3", "s01F3.img"), ("s01F3.xyz", "s01F3.img"),
                           ("abc", "abc.img")):
            with self.subTest(arg=arg):
                r = self.run_prog("headinfo", arg)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out.splitlines()[2], first)
                self.assertEqual(r.out.splitlines()[3:], STUDY_LINES[3:])

    def test_short_names_are_used_unchanged(self):
        # Three characters or fewer are never cut, even when they hold a dot.
        for arg in ("a.b", ".ab", "x"):
            with self.subTest(arg=arg):
                self.write(arg + ".hdr", make_header(**STUDY))
                r = self.run_prog("headinfo", arg)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out.splitlines()[2], arg + ".img")

    def test_full_width_texts_stop_at_the_field(self):
        h = bytearray(make_header(**STUDY))
        h[14:32] = b"D" * 18                 # db_name, no terminator
        h[283:293] = b"0123456789"           # patient_id runs into exp_date
        h[293:303] = b"ABCDEFGHIJ"
        h[263:273] = b"G" * 10
        h[303:313] = b"T" * 10
        h[148:228] = b"d" * 80               # descrip runs into aux_file
        h[228:232] = b"none"
        self.write("w.hdr", bytes(h))
        r = self.run_prog("headinfo", "w")
        self.assertEqual(r.status, 0, r)
        lines = r.out.splitlines()
        self.assertIn("Data Base: " + "D" * 18, lines)
        self.assertIn("Subject_id: 0123456789, Date: ABCDEFGHIJ ", lines)
        self.assertIn("Actual Frame Start Time: GGGGGGGGGG, Relative Start time: "
                      "TTTTTTTTTT ", lines)
        self.assertEqual(lines[-1], "Descrip: " + "d" * 80)

    def test_empty_regular_field_prints_no_nul(self):
        h = bytearray(make_header(**STUDY))
        h[38] = 0
        self.write("e.hdr", bytes(h))
        r = self.run_prog("headinfo", "e")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("\0", r.out)
        self.assertIn("Ahdr.hk.regular: \n", r.out)

    def test_numbers_printed_as_stored(self):
        # A byte-swapped or odd header prints its values, whatever they are.
        h = make_header(dim=(4, 7, 9, 1, 3, -60, 0, 0), datatype=2, bitpix=12,
                        pixdim=(0, 0.5, 0.25, 1, 0, 0, 0, 0), funused1=-2.5,
                        glmax=2**31 - 1, glmin=-2**31)
        self.write("odd.hdr", h)
        r = self.run_prog("headinfo", "odd")
        self.assertEqual(r.status, 0, r)
        for line in ("No. of Volumes: 3", "Scan Duration: -60 (secs)",
                     "Bits per pixel: 12  Bytes: 1",
                     "Image Width: 7  Height: 9  No Of Planes: 1 No Of Frames: 3",
                     "Pixel Dim:    0.0500   0.0250   0.1000 (cm)",
                     "Scalefactor: -2.500000 Origin: 0  0  0  Vox Offset: 0.000000",
                     "Global max: 2147483647  min: -2147483648"):
            self.assertIn(line, r.out.splitlines())

    def test_nifti_headers_printed_then_refused(self):
        for tag in (b"n+1", b"ni1"):
            with self.subTest(tag=tag):
                self.write("n.hdr", make_header(**STUDY, type_tag=tag))
                r = self.run_prog("headinfo", "n.img")
                self.assertEqual(r.status, 255, r)
                lines = r.out.splitlines()
                self.assertEqual(lines[3:-1], STUDY_LINES[3:])
                self.assertEqual(lines[-1],
                                 f"Not and ANALYZE header. TYPE is: {tag.decode()}")

    def test_other_type_tags_accepted(self):
        for tag in (b"n+2", b"ni", b"nii1"):
            with self.subTest(tag=tag):
                self.write("t.hdr", make_header(**STUDY, type_tag=tag))
                r = self.run_prog("headinfo", "t")
                self.assertEqual(r.status, 0, r)
                self.assertNotIn("Not and ANALYZE", r.out)


class Refusals(ScratchCase):
    def test_usage(self):
        # Help asked for ends with 0, as in every program; no name is an error.
        for args, status in (((), 255), (("h",), 0), (("help",), 0), (("-h",), 0), (("--help",), 0)):
            with self.subTest(args=args):
                r = self.run_prog("headinfo", *args)
                self.assertEqual((r.status, r.out), (status, USAGE))

    def test_version(self):
        r = self.run_prog("headinfo", "--version")
        self.assertEqual(r.status, 0, r)
        self.assertRegex(r.out, r"^headinfo \(PET imaging suite\) \d+\.\d+\.\d+\n$")

    def test_unreadable_headers(self):
        os.mkdir(self.path("d.hdr"))
        os.mkfifo(self.path("p.hdr"))  # would block a plain read
        for arg, path in (("missing", "missing.hdr"), ("d", "d.hdr"),
                          ("d.img", "d.hdr"), ("p", "p.hdr"),
                          ("nodir/s01", "nodir/s01.hdr"),
                          ("x" * 300, "x" * 300 + ".hdr")):
            with self.subTest(arg=arg[:20]):
                r = self.run_prog("headinfo", arg)
                self.assertEqual(r.status, 255, r)
                self.assertEqual(r.out.splitlines()[-1], f"unable to read: {path}")

    def test_short_header(self):
        for size in (0, 1, 100, 347):
            with self.subTest(size=size):
                self.write("short.hdr", make_header(**STUDY)[:size])
                r = self.run_prog("headinfo", "short")
                self.assertEqual(r.status, 255, r)
                self.assertEqual(r.out, "\nRead Analyze Header\nshort.img\n"
                                        "error reading from short.hdr 0 \n")

    def test_longer_file_reads_its_first_block(self):
        self.write("long.hdr", make_header(**STUDY) + b"\xff" * 500)
        r = self.run_prog("headinfo", "long")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out.splitlines()[3:], STUDY_LINES[3:])


class ListBatch(ScratchCase):
    def setUp(self):
        super().setUp()
        self.prog = program("headinfo")
        for name in ("a", "b"):
            self.write(name + ".hdr", make_header(**dict(STUDY, descrip=name.encode())))

    def printed_runs(self, out):
        """Printed command lines, split as a POSIX shell would split them."""
        return [shlex.split(line) for line in out.splitlines()
                if "lstoutput.txt" in line]

    def test_two_entries_collected_in_lstoutput(self):
        self.write("lstoutput.txt", "old batch output\n" * 50)
        self.write("names.lst", "a\nb\n")
        r = self.run_prog("headinfo", "names.lst")
        self.assertEqual(r.status, 0, r)
        q = shlex.quote(self.prog)
        self.assertEqual(r.out, f"{q} a  > lstoutput.txt\n{q} b  >> lstoutput.txt\n")
        out = self.read("lstoutput.txt").decode()
        self.assertNotIn("old batch", out)
        self.assertEqual(out.count("\nRead Analyze Header\n"), 2)
        a, b = out.index("Descrip: a\n"), out.index("Descrip: b\n")
        self.assertLess(a, b)
        self.assertLess(out.index("a.img\n"), a)

    def test_entries_on_lines_and_blanks_all_run(self):
        self.write("five.lst", "a b a\n\tb   a\n")
        r = self.run_prog("headinfo", "five.lst")
        self.assertEqual(r.status, 0, r)
        runs = self.printed_runs(r.out)
        self.assertEqual([w[1] for w in runs], ["a", "b", "a", "b", "a"])
        self.assertEqual([w[2] for w in runs], [">"] + [">>"] * 4)
        self.assertEqual(self.read("lstoutput.txt").decode().count("Descrip:"), 5)

    def test_list_entries_are_inert_words(self):
        entries = ["a;touch${IFS}x", "$(touch${IFS}x)", "`touch${IFS}x`", "'a",
                   "b'", ">x", "a&&touch${IFS}x", "a|tee${IFS}x", "*", "~"]
        self.write("evil.lst", "\n".join(entries) + "\n")
        r = self.run_prog("headinfo", "evil.lst")
        # Every run fails (no such headers), so the batch does.
        self.assertEqual(r.status, 1, r)
        self.assertFalse(os.path.exists(self.path("x")), os.listdir(self.dir))
        # Each printed line is what a shell would need to run the same words.
        runs = self.printed_runs(r.out)
        self.assertEqual(runs, [[self.prog, e, ">" if i == 0 else ">>", "lstoutput.txt"]
                                for i, e in enumerate(entries)])
        out = self.read("lstoutput.txt").decode()
        for e in entries:
            self.assertIn(f"unable to read: {e}.hdr\n", out)

    def test_words_around_the_list_argument_kept(self):
        self.write("names.lst", "a\n")
        r = self.run_prog("headinfo", "names.lst", "extra word")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.printed_runs(r.out),
                         [[self.prog, "a", "extra word", ">", "lstoutput.txt"]])
        self.assertIn("'extra word'", r.out)
        self.assertIn("Descrip: a\n", self.read("lstoutput.txt").decode())

    def test_list_naming_itself_is_refused(self):
        self.write("self.lst", "self.lst\na\n./self.lst\n")
        r = self.run_prog("headinfo", "self.lst")
        self.assertEqual(r.status, 0, r)
        self.assertEqual([w[1] for w in self.printed_runs(r.out)], ["a"])
        self.assertEqual(sum("self.lst" in line and "skipped" in line
                             for line in r.out.splitlines()), 2, r)
        self.assertEqual(self.read("lstoutput.txt").decode().count("Descrip:"), 1)

    def test_lists_naming_each_other_are_refused(self):
        self.write("one.lst", "two.lst\n")
        self.write("two.lst", "one.lst b\n")
        r = self.run_prog("headinfo", "one.lst")
        self.assertEqual(r.status, 0, r)
        # The inner batch ran b once and did not start one.lst again (its
        # own message went to the lstoutput.txt that b's run then replaced).
        self.assertEqual(self.read("lstoutput.txt").decode().count("Descrip: b\n"), 1)

    def test_nested_list_runs_its_entries(self):
        self.write("outer.lst", "inner.lst\n")
        self.write("inner.lst", "a b\n")
        r = self.run_prog("headinfo", "outer.lst")
        self.assertEqual(r.status, 0, r)
        # The inner batch starts lstoutput.txt afresh and fills it.
        out = self.read("lstoutput.txt").decode()
        self.assertEqual(out.count("Descrip:"), 2)

    def test_empty_list_is_taken_as_a_name(self):
        self.write("empty.lst", "  \n\n")
        self.write("empty.hdr", make_header(**STUDY))
        r = self.run_prog("headinfo", "empty.lst")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out.splitlines()[2], "empty.img")
        self.assertFalse(os.path.exists(self.path("lstoutput.txt")))

    def test_unreadable_list_is_taken_as_a_name(self):
        r = self.run_prog("headinfo", "gone.lst")
        self.assertEqual(r.status, 255, r)
        self.assertIn("nxt_arg list error: No such file or directory", r.err)
        self.assertEqual(r.out.splitlines()[-1], "unable to read: gone.hdr")

    def test_four_character_lst_is_a_name(self):
        self.write(".lst", "a\n")
        r = self.run_prog("headinfo", ".lst")
        self.assertEqual(r.status, 255, r)
        self.assertFalse(os.path.exists(self.path("lstoutput.txt")))
        # Not a list, so its "extension" is cut like any other.
        self.assertEqual(r.out.splitlines()[-1], "unable to read: .hdr")

    def test_stderr_stays_on_the_console(self):
        # The runs' error stream is not collected in lstoutput.txt.
        self.write("bad.lst", "nested.lst\n")
        r = self.run_prog("headinfo", "bad.lst")
        self.assertEqual(r.status, 1, r)  # the run of the unreadable nested list failed
        self.assertIn("nxt_arg list error", r.err)
        self.assertNotIn("nxt_arg", self.read("lstoutput.txt").decode())


if __name__ == "__main__":
    unittest.main()
