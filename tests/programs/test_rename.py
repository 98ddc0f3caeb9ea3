"""rename: numbered sets and Plexar plane ranges renamed in a scratch
directory from scripted answers; listings and contents checked afterwards."""

import glob
import os
import unittest

from suite import ScratchCase

DESCRIPTION = (
    "\nThis utility allows the user to change the name&order of a set of\n"
    "files that have digitally incremented names such as GE-GINX,\n"
    "e.g.,I.001,I.002,...,I.061.\n"
    "\nFor Plexar format, it enables the renaming of file names or frame\n"
    "number, the ability to skip planes and to reverse, order of planes.\n"
    "\nUsage: rename <prompts> \n\n")
CLOSING = "\r                      \n"
DIGITS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


class RenameCase(ScratchCase):
    def make(self, *names):
        """Files whose contents are their own names, to follow them."""
        for name in names:
            self.write(name, "content of " + name)

    def rename(self, *answers, stdin=None):
        if stdin is None:
            stdin = "".join(a + "\n" for a in answers)
        return self.run_prog("rename", stdin=stdin)

    def listing(self, sub=""):
        return sorted(os.listdir(self.path(sub)) if sub else os.listdir(self.dir))

    def assert_moved(self, pairs, sub=""):
        """Each (old, new): new holds old's contents; the listing is exactly the new names."""
        for old, new in pairs:
            self.assertEqual(self.read(os.path.join(sub, new)).decode(), "content of " + old)
        self.assertEqual(self.listing(sub), sorted(new for _, new in pairs))

    def moves(self, r):
        return [line for line in r.out.splitlines() if line.startswith("move ")]


def numbered(mode, n, in_name, in_num, out_name, out_num, in_step="1", out_step="1",
             in_dir="", out_dir=""):
    return [str(mode), str(n), in_dir, in_name, in_num, in_step, out_dir, out_name,
            out_num, out_step]


class CommandLine(RenameCase):
    def test_any_argument_prints_the_description(self):
        for args in (["h"], ["x", "y"], ["--help"]):
            with self.subTest(args=args):
                r = self.run_prog("rename", *args)
                self.assertEqual(r.status, 255, r)
                self.assertEqual(r.out, DESCRIPTION)

    def test_mode_out_of_range_prints_only_the_closing_line(self):
        self.make("I.001")
        for mode in ("7", "-1"):
            r = self.rename(mode)
            self.assertEqual(r.status, 0, r)
            self.assertTrue(r.out.endswith("\t<3> : " + CLOSING), r)
        self.assertEqual(self.listing(), ["I.001"])

    def test_quit_and_closed_input_move_nothing(self):
        self.make("scan.01", "scan.02")
        for stdin in ("q\n", "1\nq\n", "1\n2\n\nq\n", "1\n2\n\nscan\n01\n1\n\nI\n001\nq\n",
                      "", "1\n2\n\nscan\n", "2\n11/scan-21\n"):
            with self.subTest(stdin=stdin):
                r = self.rename(stdin=stdin)
                self.assertEqual(r.status, 255, r)
                self.assertNotIn("PROCESSING", r.out)
        self.assertEqual(self.listing(), ["scan.01", "scan.02"])


class Numbered(RenameCase):
    def test_mode1_to_a_new_name(self):
        self.make("scan.01", "scan.02", "scan.03")
        r = self.rename(*numbered(1, 3, "scan", "01", "I", "001"))
        self.assertEqual(r.status, 0, r)
        self.assertIn("PROCESSING\nmove scan.01 I.001\nmove scan.02 I.002\n"
                      "move scan.03 I.003\n" + CLOSING, r.out)
        self.assertTrue(r.out.startswith(
            "\nSelect image type [0=nameno.sfx incr. prefix | 1=name.incr. suffix | "
            "2=Plexar incremented plane | 3=DTI]\t<3> : Key in no. of files <q> : "
            "Key in input directory  <current> : Key in input name (without suffix) <q> : "
            "Key in initial input suffix  <q> : "
            "Key in digital increment of input sfx <no increment> : "
            "Key in output directory  <current> : Key in output name (without suffix) <q> : "
            "Key in initial output suffix  <q> : "
            "Key in digital increment of output sfx <no increment> : PROCESSING\n"), r)
        self.assert_moved([("scan.01", "I.001"), ("scan.02", "I.002"), ("scan.03", "I.003")])

    def test_mode1_same_name_reversed_through_parked_names(self):
        self.make("I.001", "I.002", "I.003")
        r = self.rename(*numbered(1, 3, "I", "001", "I", "061", out_step="-1"))
        self.assertEqual(r.status, 0, r)
        self.assertIn("PROCESSING\nTemporarily moving same named files\n", r.out)
        self.assertEqual(self.moves(r), [
            "move I.001 XXX.001", "move I.002 XXX.002", "move I.003 XXX.003",
            "move XXX.001 I.061", "move XXX.002 I.060", "move XXX.003 I.059"])
        self.assert_moved([("I.001", "I.061"), ("I.002", "I.060"), ("I.003", "I.059")])

    def test_mode1_shifted_onto_its_own_names(self):
        # I.001..003 -> I.002..004: straight moves would meet names not yet
        # moved. The directory is the same however it is written.
        os.mkdir(self.path("d"))
        for in_dir, out_dir, sub in (("", "", ""), ("", "./", ""), ("d/", "./d/", "d"),
                                     ("d\\", "d/../d/", "d")):
            with self.subTest(in_dir=in_dir, out_dir=out_dir):
                for old in glob.glob(self.path(sub, "I.*")):
                    os.remove(old)
                self.make(*(os.path.join(sub, n) for n in ("I.001", "I.002", "I.003")))
                r = self.rename(*numbered(1, 3, "I", "001", "I", "002", in_dir=in_dir, out_dir=out_dir))
                self.assertEqual(r.status, 0, r)
                self.assertIn("Temporarily moving same named files", r.out)
                self.assertEqual(sorted(os.listdir(self.path(sub))),
                                 ["I.002", "I.003", "I.004"] + (["d"] if not sub else []))
                for old, new in (("I.001", "I.002"), ("I.002", "I.003"), ("I.003", "I.004")):
                    self.assertEqual(self.read(os.path.join(sub, new)).decode(),
                                     "content of " + os.path.join(sub, old))

    def test_mode0_number_grows_to_two_digits(self):
        self.make("E1S2I9.MR", "E1S2I10.MR", "E1S2I11.MR")
        r = self.rename(*numbered(0, 3, "E1S2I", "9", "I", "001"))
        self.assertEqual(r.status, 0, r)
        self.assertIn("Key in input name (without variable numbers) <q> : "
                      "Key in initial input number  <q> : "
                      "Key in digital increment of input number <no increment> : ", r.out)
        self.assertEqual(self.moves(r), ["move E1S2I9.MR I.001", "move E1S2I10.MR I.002",
                                         "move E1S2I11.MR I.003"])
        self.assert_moved([("E1S2I9.MR", "I.001"), ("E1S2I10.MR", "I.002"),
                           ("E1S2I11.MR", "I.003")])

    def test_empty_increment_is_no_increment(self):
        self.make("scan.01")
        r = self.rename(*numbered(1, 1, "scan", "01", "I", "5", in_step="", out_step=""))
        self.assertEqual(r.status, 0, r)
        self.assert_moved([("scan.01", "I.5")])

    def test_directories_with_either_separator(self):
        os.mkdir(self.path("in"))
        os.mkdir(self.path("out"))
        self.write("in/s.1", "content of s.1")
        self.write("in/s.2", "content of s.2")
        r = self.rename(*numbered(1, 2, "s", "1", "t", "9", in_dir="in/", out_dir="out\\"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.moves(r), ["move in/s.1 out\\t.9", "move in/s.2 out\\t.10"])
        self.assertEqual(self.listing("in"), [])
        self.assert_moved([("s.1", "t.9"), ("s.2", "t.10")], sub="out")

    def test_names_are_moved_as_names(self):
        # Blanks and shell characters are parts of the names, never commands.
        odd = "a b;touch pwned $(x)"
        self.make(odd + ".1", odd + ".2")
        r = self.rename(*numbered(1, 2, odd, "1", "it's & | > x", "1"))
        self.assertEqual(r.status, 0, r)
        self.assert_moved([(odd + ".1", "it's & | > x.1"), (odd + ".2", "it's & | > x.2")])

    def test_zero_byte_in_a_name_moves_no_other_file(self):
        # The system reads a name up to a zero byte: "ab\0c.1" would be "ab".
        self.make("ab", "ab.1")
        for answers in (numbered(1, 1, "ab\0c", "1", "I", "1"), numbered(1, 1, "ab", "1", "I\0x", "1")):
            with self.subTest(answers=answers):
                r = self.rename(*answers)
                self.assertEqual(r.status, 255, r)
                self.assertIn("Invalid argument", r.err)
                self.assertEqual(self.listing(), ["ab", "ab.1"])

    def test_mode3_renames_what_there_is_of_its_504(self):
        names = ["dti.001", "dti.002", "dti.099", "dti.100", "dti.504"]
        self.make(*names)
        r = self.rename("3", "dti")
        self.assertIn("\nThe DTI Option will automatically rename 504 GINX format files.\n"
                      "Key in input name (without suffix) <q> : PROCESSING\n", r.out)
        moves = self.moves(r)
        self.assertEqual(len(moves), 504)
        self.assertEqual(moves[0], "move dti.001 I.001")
        self.assertEqual(moves[-1], "move dti.504 I.504")
        self.assertNotIn("Temporarily", r.out)
        self.assert_moved([(n, "I." + n[4:]) for n in names])
        # The 499 missing inputs are reported and counted.
        self.assertEqual(r.status, 255, r)
        self.assertIn("dti.003: cannot move to I.003: No such file or directory", r.err)
        self.assertIn("499 of 504 files not moved", r.err)
        self.assertTrue(r.out.endswith(CLOSING))

    def test_mode3_onto_its_own_name_is_done(self):
        names = [f"I.{i:03d}" for i in range(1, 505)]
        self.make(*names)
        r = self.rename("3", "I")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.err, "")
        self.assertEqual(self.moves(r)[-1], "move I.504 I.504")
        self.assert_moved([(n, n) for n in names])

    def test_default_mode_is_dti(self):
        self.make("x.001")
        r = self.rename("", "x")
        self.assertIn("DTI Option", r.out)
        self.assertIn("I.001", self.listing())


class NeverReplaced(RenameCase):
    def test_existing_target_outside_the_set_is_left_alone(self):
        self.make("scan.01", "scan.02", "scan.03")
        self.write("I.002", "someone else's")
        r = self.rename(*numbered(1, 3, "scan", "01", "I", "001"))
        self.assertEqual(r.status, 255, r)
        self.assertEqual(len(self.moves(r)), 3)
        self.assertIn("I.002: exists, scan.02 not moved", r.err)
        self.assertIn("1 of 3 files not moved", r.err)
        self.assertEqual(self.read("I.002"), b"someone else's")
        self.assertEqual(self.read("scan.02"), b"content of scan.02")
        self.assertEqual(self.read("I.003"), b"content of scan.03")
        self.assertEqual(self.listing(), ["I.001", "I.002", "I.003", "scan.02"])

    def test_park_names_are_free_names(self):
        # XXX.002 is not ours, and a set called XXX cannot park under XXX:
        # the first free name of XXX, XXX1, XXX2, ... is taken.
        cases = [
            # set, foreign files, park name
            ("I", ["XXX.002"], "XXX1"),
            ("I", ["XXX.002", "XXX1.003"], "XXX2"),
            ("XXX", [], "XXX1"),
        ]
        for name, foreign, park in cases:
            with self.subTest(name=name, foreign=foreign):
                for old in self.listing():
                    os.remove(self.path(old))
                ours = [f"{name}.00{i}" for i in (1, 2, 3)]
                self.make(*ours, *foreign)
                r = self.rename(*numbered(1, 3, name, "001", name, "011"))
                self.assertEqual(r.status, 0, r)
                self.assertEqual(self.moves(r)[:3], [f"move {o} {park}.{o[-3:]}" for o in ours])
                for f in foreign:
                    self.assertEqual(self.read(f), b"content of " + f.encode())
                self.assert_moved([(o, f"{name}.01{o[-1]}") for o in ours] + [(f, f) for f in foreign])

    def test_parked_file_not_moved_goes_back_or_is_named(self):
        # Someone else's I.004 and I.012 stop one move each. I.002 (parked as
        # XXX.002) gets its own name back; I.003's name is taken by then by
        # the file that was I.002, so where it lies is said.
        for out_num, foreign, back, left in (("011", "I.012", "I.002", None),
                                             ("002", "I.004", None, "I.003")):
            with self.subTest(out_num=out_num):
                for old in self.listing():
                    os.remove(self.path(old))
                self.make("I.001", "I.002", "I.003")
                self.write(foreign, "someone else's")
                r = self.rename(*numbered(1, 3, "I", "001", "I", out_num))
                self.assertEqual(r.status, 255, r)
                self.assertIn("1 of 3 files not moved", r.err)
                self.assertEqual(self.read(foreign), b"someone else's")
                if back:
                    self.assertIn(f"move XXX.{back[-3:]} {back}\n", r.out)
                    self.assertEqual(self.read(back), b"content of " + back.encode())
                    self.assertNotIn("left as", r.err)
                else:
                    self.assertIn(f"{left} left as XXX.{left[-3:]}\n", r.err)
                    self.assertEqual(self.read(f"XXX.{left[-3:]}"), b"content of " + left.encode())
        self.assertEqual(self.listing(), ["I.002", "I.003", "I.004", "XXX.003"])

    def test_parking_that_fails_skips_the_second_move(self):
        # I.002 is missing: its parked name may belong to another file, so
        # its second move is not made.
        self.make("I.001", "I.003")
        r = self.rename(*numbered(1, 3, "I", "001", "I", "011"))
        self.assertEqual(r.status, 255, r)
        self.assertIn("I.002: cannot move to XXX.002: No such file or directory", r.err)
        self.assertIn("I.002 not moved to I.012", r.err)
        self.assertNotIn("move XXX.002 I.012", r.out)
        self.assert_moved([("I.001", "I.011"), ("I.003", "I.013")])

    def test_refused_counts_move_nothing(self):
        self.make("scan.01")
        for n in ("0", "-2", "abc", "100000"):
            with self.subTest(n=n):
                r = self.rename("1", n, "", "scan", "01", "1", "", "I", "001", "1")
                self.assertEqual(r.status, 255, r)
                self.assertIn("invalid number of files", r.out)
                self.assertNotIn("input directory", r.out)
        self.assertEqual(self.listing(), ["scan.01"])


def sav(name, plane, frame):
    return f"{name}{DIGITS[plane]}{DIGITS[frame]}.sav"


class PlexarPlanes(RenameCase):
    def make_planes(self, name, planes, frame=1):
        names = [sav(name, p, frame) for p in planes]
        self.make(*names)
        return names

    def planes(self, first, second, *steps, confirm=""):
        return self.rename("2", first, second, *steps, confirm)

    def test_steps_accepted_and_reversed_output(self):
        for t, out in (("", [35, 36, 37, 38, 39]), ("-1", [35, 34, 33, 32, 31])):
            with self.subTest(t=t):
                for f in os.listdir(self.dir):
                    os.unlink(self.path(f))
                names = self.make_planes("name", range(1, 6))
                r = self.planes("11/name-51", "z1/rename", "", t)
                self.assertEqual(r.status, 0, r)
                self.assertIn("Key in initial zone/name to final zone, e.g. 11/name-z1  <q> : "
                              "Key in changed initial zone/name, e.g. z1/rename  <q> : "
                              "Increment for input file <1> : "
                              "Increment(+/-) for output file <1> : ", r.out)
                last = DIGITS[out[-1]]
                self.assertIn(f"\n(name11 - 51) --> (renamez1 - {last}1)  [yes|no]  < yes > : "
                              "PROCESSING\n", r.out)
                self.assertEqual(self.moves(r)[0], "move name11.sav renamez1.sav")
                self.assertTrue(r.out.endswith(CLOSING))
                self.assert_moved([(n, sav("rename", q, 1)) for n, q in zip(names, out)])

    def test_descending_input_runs_from_the_lowest_plane(self):
        names = self.make_planes("name", range(1, 6))
        r = self.planes("51/name-11", "z1/rename", "", "")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Increment for input file <-1> : Increment(+/-) for output file <-1> : ", r.out)
        self.assertIn("(name51 - 11) --> (renamez1 - v1)", r.out)
        self.assertEqual(self.moves(r)[0], "move name11.sav renamev1.sav")
        # Plane 5 -> z (35), plane 4 -> y, ... plane 1 -> v.
        self.assert_moved([(n, sav("rename", 30 + p, 1)) for n, p in zip(names, range(1, 6))])

    def test_skipping_planes_on_a_descending_range(self):
        self.make_planes("s", range(1, 7), frame=2)
        r = self.planes("62/s-12", "a3/t", "-2", "1")
        self.assertEqual(r.status, 0, r)
        # Planes 6, 4, 2 become a, b, c of frame 3; 1, 3, 5 stay.
        self.assertEqual(self.read("ta3.sav"), b"content of s62.sav")
        self.assertEqual(self.read("tb3.sav"), b"content of s42.sav")
        self.assertEqual(self.read("tc3.sav"), b"content of s22.sav")
        self.assertEqual(self.listing(), sorted(["s12.sav", "s32.sav", "s52.sav",
                                                 "ta3.sav", "tb3.sav", "tc3.sav"]))

    def test_same_name_goes_through_parked_names(self):
        names = self.make_planes("p", range(1, 4))
        r = self.planes("11/p-31", "21/p", "", "")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.moves(r), [
            "move p11.sav XXX11.sav", "move p21.sav XXX21.sav", "move p31.sav XXX31.sav",
            "move XXX11.sav p21.sav", "move XXX21.sav p31.sav", "move XXX31.sav p41.sav"])
        self.assert_moved([(n, sav("p", q, 1)) for n, q in zip(names, range(2, 5))])

    def test_set_called_xxx_parks_under_another_name(self):
        names = self.make_planes("XXX", range(1, 3))
        r = self.planes("11/XXX-21", "a1/XXX", "", "")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.moves(r)[:2], ["move XXX11.sav XXX111.sav", "move XXX21.sav XXX121.sav"])
        self.assert_moved([(n, sav("XXX", q, 1)) for n, q in zip(names, (10, 11))])

    def test_one_plane(self):
        self.make_planes("a", [7], frame=9)
        r = self.planes("79/a-79", "Z1/b")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("Increment", r.out)
        self.assertIn("(a79 - 79) --> (bZ1 - Z1)", r.out)
        self.assert_moved([("a79.sav", "bZ1.sav")])

    def test_refusals_move_nothing(self):
        names = self.make_planes("name", range(1, 6))
        cases = [
            (["11/name-51", "Y1/rename", "", ""],
             "invalid increment 1 for output file.\nfinal plane 64 should be in range [0-Z]\n"),
            (["11/name-51", "51/rename", "", "-9"],
             "invalid increment -9 for output file.\nfinal plane -31 should be in range [0-Z]\n"),
            (["11/name-52", "z1/rename"], "Cannot process different frame numbers 1 - 2\n"),
            (["11/name-51", "z1/rename", "-1"], "invalid increment -1\n"),
            (["11/name-51", "z1/rename", "0"], "invalid increment 0\n"),
            (["11/name-51", "z1/rename", "1", "0"], "invalid increment 0 for output file.\n"),
            (["1#/name-51", "z1/rename"], "invalid plane or frame digit #"),
            (["11/name-51", "z_/rename"], "invalid plane or frame digit _"),
            (["11/name-51", "\x001/rename"], "invalid plane or frame digit \x00"),
            (["11/51"], "invalid zone/name 11/51"),
            (["11/name-51", "z1"], "invalid zone/name z1"),
            (["11/name-51", "q"], ""),
            (["11/name-51", "z1/rename", "q"], ""),
            (["11/name-51", "z1/rename", "", "q"], ""),
        ]
        for answers, message in cases:
            with self.subTest(answers=answers):
                r = self.rename("2", *answers, "")
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertNotIn("PROCESSING", r.out)
        self.assertEqual(self.listing(), sorted(names))

    def test_declined_confirmation_moves_nothing(self):
        names = self.make_planes("name", range(1, 6))
        for answer in ("n", "no", "Yes", "x"):
            r = self.planes("11/name-51", "z1/rename", "", "", confirm=answer)
            self.assertEqual(r.status, 0, r)
            self.assertTrue(r.out.endswith("< yes > : "), r)
        self.assertEqual(self.listing(), sorted(names))

    def test_existing_target_is_left_alone(self):
        self.make_planes("name", range(1, 4))
        self.write("renameA1.sav", "other study")
        r = self.planes("11/name-31", "z1/rename", "", "")
        self.assertEqual(r.status, 255, r)
        self.assertEqual(self.read("renameA1.sav"), b"other study")
        self.assertEqual(self.read("name21.sav"), b"content of name21.sav")
        self.assertEqual(self.read("renamez1.sav"), b"content of name11.sav")
        self.assertEqual(self.read("renameB1.sav"), b"content of name31.sav")


if __name__ == "__main__":
    unittest.main()
