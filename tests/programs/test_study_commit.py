"""A study is committed as one set: petimport's frames, blood, reference and
import record, and petexport's image and sidecar, go into place together.
A run stopped in its commit ends with the set whole; a run killed at any
step leaves what the next run finishes or undoes; racing imports into one
base leave one of them whole; a re-import owns its base (the earlier
import's extra files go, anyone else's stop it); no output is an input."""

import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from suite import ScratchCase, program

try:
    import nibabel as nib
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None

TIMEOUT = 120
SHAPE = (3, 2, 2)
BLOOD = ("time\tplasma_radioactivity\n0\t0\n30\t50\n600\t10\n",
         '{"time": {"Units": "s"}, "plasma_radioactivity": {"Units": "kBq/mL"}}')


def default_signals():  # whatever the test runner ignores
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


@unittest.skipIf(nib is None, "nibabel is not installed")
class StudyCase(ScratchCase):

    def image(self, name, frames, level=1.0):
        """A study of `frames` 60 s frames whose values differ by study (level)."""
        x, y, z = np.indices(SHAPE)
        values = np.stack([(1.0 + x + 2 * y + 3 * z) * level * (f + 1) for f in range(frames)], axis=-1)
        img = nib.Nifti1Image(values.astype(np.float32), np.diag([2.0, 2.0, 2.0, 1.0]))
        img.header.set_xyzt_units("mm", "sec")
        nib.save(img, self.path(name + ".nii"))
        self.sidecar(name, frames)
        return name + ".nii"

    def sidecar(self, name, frames):
        self.write(name + ".json", '{"TimeZero": "10:00:00", "ScanStart": 0, "InjectionStart": 0, '
                   '"FrameTimesStart": [%s], "FrameDuration": [%s], "Units": "kBq/mL", '
                   '"TracerRadionuclide": "F18", "ImageDecayCorrected": false}'
                   % (",".join(str(60 * f) for f in range(frames)), ",".join(["60"] * frames)))

    def blood(self, name="blood"):
        self.write(name + ".tsv", BLOOD[0])
        self.write(name + ".json", BLOOD[1])
        return name + ".tsv"

    def petimport(self, *args):
        return self.run_prog("petimport", *args)

    def study_files(self, base="s"):
        """Every file under the study's name and what it holds."""
        return {os.path.basename(p): self.read(os.path.basename(p)) for p in glob.glob(self.path(base + "F*"))}

    def hidden(self):
        return sorted(n for n in os.listdir(self.dir) if n.startswith("."))

    @staticmethod
    def traced_env():
        # The leak checker cannot run under a tracer.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        return env

    def traced(self, args, *strace_args, prog="petimport", calls="rename"):
        env = self.traced_env()
        return subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=" + calls, *strace_args, program(prog)]
                                + list(args), cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, preexec_fn=default_signals, env=env)

    def renames(self, args, prog="petimport", call="rename"):
        """The targets of a run's renames (or other calls on names), in order."""
        with tempfile.NamedTemporaryFile("r") as log:
            proc = self.traced(args, "-o", log.name, prog=prog, calls=call)
            proc.communicate(timeout=TIMEOUT)
            self.assertEqual(proc.returncode, 0)
            return [line.split('"')[-2] for line in log if call + "(" in line]

    def held(self, proc, name, before):
        """Waits until the held run has put name in place (it no longer holds
        before), then returns the run's own process number."""
        deadline = time.monotonic() + TIMEOUT
        while self.read(name) == before:
            self.assertIsNone(proc.poll(), "the run ended before its commit")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.002)
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            return int(f.read().split()[0])

    def imported(self, image, *args):
        """The files an import makes on its own (in a fresh base)."""
        r = self.petimport(image, "--out", "s", *args)
        self.assertEqual(r.status, 0, r)
        files = self.study_files()
        for name in files:
            os.remove(self.path(name))
        return files


class ReImport(StudyCase):

    def test_fewer_frames_without_blood_leave_nothing_of_the_earlier_study(self):
        six, three = self.image("six", 6), self.image("three", 3, level=2.0)
        blood = self.blood()
        r = self.petimport(six, "--out", "s", "--blood", blood)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(self.study_files()),
                         sorted([f"sF{n}.{e}" for n in range(1, 7) for e in ("hdr", "img")] + ["sF.blf", "sF.import"]))
        self.write("sFF_dvr.img", b"a map made from the study")
        r = self.petimport(three, "--out", "s")
        self.assertEqual(r.status, 0, r)
        names = sorted([f"sF{n}.{e}" for n in range(1, 4) for e in ("hdr", "img")])
        self.assertEqual(sorted(self.study_files()), sorted(names + ["sF.import", "sFF_dvr.img"]))
        self.assertEqual(self.read("sF.import").decode(), "petimport files of sF\n" + "".join(
            n + "\n" for n in [f"sF{k}.{e}" for k in range(1, 4) for e in ("img", "hdr")]))
        self.assertEqual(self.read("sFF_dvr.img"), b"a map made from the study")
        self.assertEqual(self.hidden(), [])
        # One frame: "sF.hdr", and the frames before go.
        r = self.petimport(self.image("one", 1), "--out", "s")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(self.study_files()), ["sF.hdr", "sF.img", "sF.import", "sFF_dvr.img"])

    def test_files_no_import_wrote_stop_it_before_anything_is_written(self):
        three = self.image("three", 3)
        cases = (
            # A frame beside an earlier import's, and a study imported before
            # imports kept a record.
            ({"sF7.hdr": b"someone's frame"}, True, "sF7.hdr: a file under the study's name sF that no earlier "
                                                    "petimport wrote"),
            ({"sF1.hdr": b"h", "sF1.img": b"i"}, False, "sF1.hdr: a file under the study's name sF"),
            ({"sF.blf": b"a blood curve of the user's"}, True, "sF.blf: a file under the study's name"),
            ({"sF.import": b"petimport files of sF\n../etc/passwd\n"}, False,
             "sF.import: line 2: \"../etc/passwd\" is not a file of sF"),
            ({"sF.import": b"petimport files of sF\nsF1.img"}, False, "sF.import: line 2: cut short"),
        )
        for extra, earlier, message in cases:
            with self.subTest(extra=sorted(extra)):
                if earlier:
                    self.assertEqual(self.petimport(three, "--out", "s").status, 0)
                for name, data in extra.items():
                    self.write(name, data)
                before = self.study_files()
                r = self.petimport(self.image("two", 2, level=3.0), "--out", "s")
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertEqual(self.study_files(), before)
                self.assertEqual(self.hidden(), [])
                for name in before:
                    os.remove(self.path(name))

    def test_an_output_that_is_an_input_is_refused(self):
        image = self.image("x", 2)
        # The blood table under the name of the reference file the run writes.
        self.write("sF.txt", BLOOD[0])
        self.write("sF.txt.json", BLOOD[1])
        nib.save(nib.Nifti1Image(np.ones(SHAPE, dtype=np.int16), np.diag([2.0, 2.0, 2.0, 1.0])),
                 self.path("mask.nii"))
        for blood in ("sF.txt", "./sF.txt"):
            with self.subTest(blood=blood):
                r = self.petimport(image, "--out", "s", "--blood", blood, "--ref-mask", "mask.nii")
                self.assertEqual(r.status, 255, r)
                self.assertIn(": an input of this import, and one of its outputs; nothing written", r.out)
                self.assertEqual(self.read("sF.txt"), BLOOD[0].encode())
                self.assertEqual(sorted(self.study_files()), ["sF.txt", "sF.txt.json"])
        # The same file under another name.
        for name in ("sF.txt", "sF.txt.json"):
            os.remove(self.path(name))
        os.link(self.path("x.nii"), self.path("sF1.img"))
        self.write("sF.import", "petimport files of sF\nsF1.img\n")
        r = self.petimport(image, "--out", "s")
        self.assertEqual(r.status, 255, r)
        self.assertIn("sF1.img: one of this import's outputs, and the same file as x.nii, an input", r.out)

    def test_directory_read_once_however_many_frames(self):
        # The time of a commit grows with its files: the directory is opened
        # for reading a fixed number of times, not once per frame.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        opens = []
        for frames in (5, 60):
            image = self.image(f"n{frames}", frames)
            with tempfile.NamedTemporaryFile("r") as log:
                for _ in range(2):  # a first import, then a re-import over it
                    proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", log.name,
                                           program("petimport"), image, "--out", "s"], cwd=self.dir,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT,
                                          env=self.traced_env())
                    self.assertEqual(proc.returncode, 0)
                    log.seek(0)
                    opens.append(sum("O_DIRECTORY" in line for line in log))
        self.assertEqual(opens[:2], opens[2:], opens)


class FullDisk(StudyCase):

    def test_a_full_disk_is_named_and_nothing_is_left(self):
        # A file system of 100 kB of its own (a user namespace's tmpfs): the
        # compressed study fits, its 64 kB frames do not. The failed write is
        # reported with its cause, never as "Input/output error".
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        nib.save(nib.Nifti1Image(np.ones((64, 64, 8, 3), dtype=np.float32), np.eye(4)), self.path("x.nii.gz"))
        self.sidecar("x", 3)
        os.mkdir(self.path("disk"))
        proc = subprocess.run(["unshare", "-rm", "sh", "-c",
                               "mount -t tmpfs -o size=100k none disk || exit 99; cp x.nii.gz x.json disk/ && "
                               f"cd disk && {program('petimport')} x.nii.gz --out s; echo status $?; ls -A"],
                              cwd=self.dir, capture_output=True, text=True, timeout=TIMEOUT)
        if proc.returncode == 99 or "status" not in proc.stdout:
            self.skipTest("no tmpfs of one's own here: " + proc.stderr)
        self.assertIn(": cannot write: No space left on device\n", proc.stderr)
        self.assertNotIn("Input/output error", proc.stdout + proc.stderr)
        self.assertTrue(proc.stdout.endswith("status 255\nx.json\nx.nii.gz\n"), proc.stdout)


@unittest.skipIf(not shutil.which("strace"), "strace is not installed")
class StoppedAndKilledInCommit(StudyCase):
    """strace holds a run after one of its renames (or kills it there)."""

    FRAMES_A, FRAMES_B = 8, 3

    def setUp(self):
        super().setUp()
        self.a = self.image("a", self.FRAMES_A)
        self.b = self.image("b", self.FRAMES_B, level=5.0)
        self.blood_file = self.blood()
        self.whole_a = self.imported(self.a, "--blood", self.blood_file)
        self.whole_b = self.imported(self.b)
        self.c = self.image("c", 2, level=7.0)
        self.whole_c = self.imported(self.c)

    def start_over(self):
        for name in os.listdir(self.dir):
            if name.startswith(".") or name.startswith("sF"):
                p = self.path(name)
                shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
        r = self.petimport(self.a, "--out", "s", "--blood", self.blood_file)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.study_files(), self.whole_a)

    def test_stop_during_the_commit_leaves_the_new_study_whole(self):
        args = [self.b, "--out", "s"]
        self.start_over()
        targets = self.renames(args)
        first = targets.index("sF1.img") + 1
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                self.start_over()
                proc = self.traced(args, "-o", "/dev/null", "-e", f"inject=rename:delay_exit=800000:when={first}")
                os.kill(self.held(proc, "sF1.img", self.whole_a["sF1.img"]), sig)
                proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, -sig, "the stop is acted on after the commit")
                self.assertEqual(self.study_files(), self.whole_b)
                self.assertEqual(self.hidden(), [])

    def test_killed_at_each_step_the_next_run_finishes_or_undoes(self):
        args = [self.b, "--out", "s"]
        self.start_over()
        targets = self.renames(args)
        # The journal goes in: from then on the set goes in whole.
        decision = [i for i, t in enumerate(targets, 1) if t.endswith("/commit")][0]
        self.assertEqual(targets[decision:decision + 2], ["sF1.img", "sF1.hdr"])
        for k in range(1, len(targets) + 1):
            with self.subTest(killed_at_rename=k):
                self.start_over()
                proc = self.traced(args, "-o", "/dev/null", "-e", f"inject=rename:signal=KILL:when={k}")
                proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, -signal.SIGKILL)
                journal = glob.glob(self.path(".sF.set.*/commit"))
                self.assertEqual(bool(journal), decision < k <= len(targets), k)
                if k <= decision:
                    self.assertEqual(self.study_files(), self.whole_a)
                # The next import of the base finds the set and ends it: B
                # whole when its journal was in, else A as it was; then its
                # own commit owns what is there.
                r = self.petimport(self.c, "--out", "s")
                self.assertEqual(r.status, 0, r)
                told = "sF: the files of a run stopped while it put them in place are now all in place (%d)\n" \
                    % (2 * self.FRAMES_B + 1)
                self.assertEqual(told in r.out, bool(journal), r.out)
                self.assertEqual(self.study_files(), self.whole_c)
                self.assertEqual(self.hidden(), [])
        # The removals of A's extra frames and its .blf, then the journal's.
        self.start_over()
        removed = self.renames(args, call="unlink")
        self.assertEqual(removed[-1].rsplit("/", 1)[-1], "commit", removed)
        self.assertEqual(sorted(removed[:-1]), sorted(
            [f"sF{n}.{e}" for n in range(self.FRAMES_B + 1, self.FRAMES_A + 1) for e in ("hdr", "img")] + ["sF.blf"]))
        for k in range(1, len(removed) + 1):
            with self.subTest(killed_at_unlink=k):
                self.start_over()
                proc = self.traced(args, "-o", "/dev/null", "-e", f"inject=unlink:signal=KILL:when={k}",
                                   calls="unlink")
                proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, -signal.SIGKILL)
                self.assertTrue(glob.glob(self.path(".sF.set.*/commit")))
                r = self.petimport(self.c, "--out", "s")
                self.assertEqual(r.status, 0, r)
                self.assertIn("now all in place", r.out)
                self.assertEqual(self.study_files(), self.whole_c)
                self.assertEqual(self.hidden(), [])

    def test_racing_imports_leave_one_of_them_whole(self):
        self.start_over()
        for attempt in range(40):
            runs = [subprocess.Popen([program("petimport"), *args, "--out", "s"], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for args in ([self.a, "--blood", self.blood_file], [self.b])]
            self.assertEqual([p.wait(TIMEOUT) for p in runs], [0, 0])
            self.assertIn(self.study_files(), (self.whole_a, self.whole_b), f"race {attempt}: a mixed study")
        self.assertEqual(self.hidden(), [])


@unittest.skipIf(nib is None, "nibabel is not installed")
class Export(StudyCase):

    def map_pair(self):
        from suite import write_pair
        write_pair(self.dir, "fs01", [[[1, 2, 3], [4, 5, 6]], [[7, 8, 9], [10, 11, 12]]], funused1=0.5)

    def test_out_that_is_an_input_or_like_is_refused(self):
        self.map_pair()
        like = self.image("like_pet", 1)
        nib.save(nib.load(self.path(like)), self.path("like_pet.nii.gz"))
        os.link(self.path("fs01.img"), self.path("linked.nii"))  # the map's image under an output's name
        kept = {n: self.read(n) for n in ("like_pet.nii", "like_pet.nii.gz", "like_pet.json", "fs01.img")}
        for out, like_arg in (("like_pet.nii", "like_pet.nii"), ("./like_pet.nii.gz", "like_pet.nii.gz"),
                              ("like_pet.nii.gz", "like_pet.nii"), ("linked.nii", None)):
            with self.subTest(out=out, like=like_arg):
                r = self.run_prog("petexport", "fs01", "--out", out, *(["--like", like_arg] if like_arg else []))
                self.assertEqual(r.status, 251, r)
                self.assertIn("choose another --out", r.out)
                self.assertEqual({n: self.read(n) for n in kept}, kept)
                self.assertEqual(self.hidden(), [])

    @unittest.skipIf(not shutil.which("strace"), "strace is not installed")
    def test_image_and_sidecar_go_in_together(self):
        self.map_pair()
        args = ["fs01", "--out", "m.nii.gz"]
        self.assertEqual(self.run_prog("petexport", *args).status, 0)
        new = {n: self.read(n) for n in ("m.nii.gz", "m.json")}
        targets = self.renames(args, prog="petexport")
        first = targets.index("m.nii.gz") + 1
        self.assertEqual(targets[first], "m.json")
        for name in new:
            self.write(name, b"earlier")
        proc = self.traced(args, "-o", "/dev/null", "-e", f"inject=rename:delay_exit=800000:when={first}",
                           prog="petexport")
        os.kill(self.held(proc, "m.nii.gz", b"earlier"), signal.SIGTERM)
        proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        self.assertEqual({n: self.read(n) for n in new}, new)
        self.assertEqual(self.hidden(), [])
        # Killed between the two: the next export puts the sidecar in.
        for name in new:
            self.write(name, b"earlier")
        proc = self.traced(args, "-o", "/dev/null", "-e", f"inject=rename:signal=KILL:when={first + 1}",
                           prog="petexport")
        proc.communicate(timeout=TIMEOUT)
        self.assertEqual(self.read("m.json"), b"earlier")
        self.assertEqual(self.read("m.nii.gz"), new["m.nii.gz"])
        r = self.run_prog("petexport", "fs01", "--out", "other.nii.gz")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("now all in place", r.out)  # another set: not its business
        r = self.run_prog("petexport", *args)
        self.assertEqual(r.status, 0, r)
        self.assertIn("m.nii.gz: the files of a run stopped while it put them in place are now all in place (2)", r.out)
        self.assertEqual({n: self.read(n) for n in new}, new)
        self.assertEqual(self.hidden(), [])
        # Replaced files keep their permissions, the image as the sidecar.
        for name in new:
            os.chmod(self.path(name), 0o640)
        self.assertEqual(self.run_prog("petexport", *args).status, 0)
        self.assertEqual([os.stat(self.path(n)).st_mode & 0o777 for n in new], [0o640, 0o640])


if __name__ == "__main__":
    unittest.main()
