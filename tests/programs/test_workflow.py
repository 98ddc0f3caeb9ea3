"""The Snakemake workflow (workflows/Snakefile) on petphantom's BIDS-PET
dataset: one job per participant and the group tables, a second run that
does nothing, a changed input that redoes its participant and the group
only; paths with a shell's special characters taken as they are; scans
petmaps refuses recorded without stopping the workflow; a config that
cannot work refused before any job."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import suite

SNAKEFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "workflows", "Snakefile")
PATLAK = ["--model", "patlak", "--tracer", "FDG", "--tstar", 25, "--glucose-column", "glucose"]
SUBJECTS = ("sub-01", "sub-02", "sub-03")


def snakemake(cwd, config, *extra, cores=2):
    """snakemake on the workflow in cwd with the config as a file; its
    status and its console (snakemake speaks on stderr)."""
    path = os.path.join(cwd, "config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    r = subprocess.run(["snakemake", "--cores", str(cores), "-s", SNAKEFILE, "--configfile", path, *extra], cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
    return r.returncode, r.stdout


def job_counts(console):
    """{rule: jobs} from the job stats table a run prints."""
    table = console[console.index("Job stats:"):]
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\w+)\s+(\d+)\s+\d+\s+\d+$", table, re.M)
            if m.group(1) != "total"}


def mtimes(folder):
    """{path relative to folder: mtime_ns} of every file below it."""
    out = {}
    for root, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(root, n)
            out[os.path.relpath(p, folder)] = os.stat(p).st_mtime_ns
    return out


def group_rows(path):
    with open(path) as f:
        lines = f.read().splitlines()
    head = lines[0].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:]]


@unittest.skipUnless(shutil.which("snakemake"), "snakemake is not installed")
class WorkflowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for prog in ("petphantom", "petmaps"):
            suite.program(prog)
        # Every path below holds a blank, quotes, $( ) and ;: the workflow
        # must hand them to petmaps as they are, never to a shell.
        cls.dir = tempfile.mkdtemp(prefix="suite-workflow $(touch hit); 'q' \"")
        r = suite.run("petphantom", [cls.dir], cls.dir, timeout=600)
        if r.status != 0:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError(f"petphantom: {r}")
        cls.bids = os.path.join(cls.dir, "bids")
        cls.seg = os.path.join(cls.bids, "derivatives", "segmentation")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def workdir(self, name):
        d = os.path.join(self.dir, name)
        os.mkdir(d)
        return d

    def config(self, out, maps, threads=1, **more):
        return dict(bids=self.bids, out=out, petmaps=suite.program("petmaps"), seg=self.seg, threads=threads,
                    maps=maps, **more)

    def test_participants_then_group_and_a_rerun_redoes_only_what_changed(self):
        work = self.workdir("run")
        out = os.path.join(work, "maps; $(touch hit) 'x'")
        config = self.config(out, [PATLAK], threads=2)

        status, console = snakemake(work, config)
        self.assertEqual(status, 0, console)
        self.assertEqual(job_counts(console), {"all": 1, "group": 1, "participant": 3}, console)
        for sub in SUBJECTS:
            scan = f"{sub}_ses-fdg_trc-FDG"
            with open(os.path.join(out, "logs", f"{sub}.log")) as f:
                log = f.read()
            self.assertIn(f"{scan}: patlak fit of frames 21-27 (t* 25 min) on 2 threads", log)
            self.assertTrue(log.endswith("1 scans, 1 mapped, 0 failed\n"), log)
            self.assertTrue(os.path.isfile(os.path.join(out, sub, "ses-fdg", "pet",
                                                        f"{scan}_model-patlak_desc-ki_map.nii.gz")))
            # Only the run's tracer: the participant's other session is not mapped.
            self.assertFalse(os.path.exists(os.path.join(out, sub, "ses-dopa")))
            self.assertTrue(os.path.isfile(os.path.join(out, f"{sub}.html")))
        self.assertTrue(os.path.isfile(os.path.join(out, "group.html")))
        rows = group_rows(os.path.join(out, "group_model-patlak_regions.tsv"))
        self.assertEqual(sorted({(r["participant_id"], r["status"]) for r in rows}),
                         [(s, "ok") for s in SUBJECTS])
        self.assertEqual(set(os.listdir(work)) - {"config.json", ".snakemake", os.path.basename(out)}, set())
        self.assertFalse(os.path.exists(os.path.join(self.dir, "hit")))

        # Nothing changed: nothing is run, nothing is written, even with
        # fewer cores, which give each job fewer threads.
        before = mtimes(out)
        status, console = snakemake(work, config, cores=1)
        self.assertEqual(status, 0, console)
        self.assertIn("Nothing to be done", console)
        self.assertEqual(mtimes(out), before)

        # sub-02's image changed: its job and the group step run again, and
        # the other participants' files stay as they were.
        image = os.path.join(self.bids, "sub-02", "ses-fdg", "pet", "sub-02_ses-fdg_trc-FDG_pet.nii.gz")
        later = time.time() + 2
        os.utime(image, (later, later))
        status, console = snakemake(work, config, "--dry-run")
        self.assertEqual(status, 0, console)
        self.assertEqual(job_counts(console), {"all": 1, "group": 1, "participant": 1}, console)
        self.assertIn("wildcards: label=02", console)
        status, console = snakemake(work, config)
        self.assertEqual(status, 0, console)
        after = mtimes(out)
        changed = {p for p in before if after.get(p) != before[p]}
        self.assertIn(os.path.join("logs", "sub-02.log"), changed)
        self.assertIn(os.path.join("sub-02", "ses-fdg", "pet", "sub-02_ses-fdg_trc-FDG_model-patlak_desc-ki_map.nii.gz"),
                      changed)
        self.assertIn("group_model-patlak_regions.tsv", changed)
        self.assertIn("sub-02.html", changed)
        for sub in ("sub-01", "sub-03"):
            self.assertEqual([p for p in changed if sub in p], [], sub)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "hit")))

    def test_refused_scans_are_recorded_and_a_failed_run_stops_the_workflow(self):
        # Patlak on the reference-tissue sessions: no blood, every scan
        # refused; the workflow completes and the group lists the failures.
        # A run petmaps cannot start (no --tstar) stops the workflow with its
        # message, and no group table is made.
        cases = [("no-blood", ["--model", "patlak", "--tracer", "FDOPA", "--tstar", 25], 0, "failed"),
                 ("no-tstar", ["--model", "patlak", "--tracer", "FDG"], 1, "--tstar is needed")]
        for name, maps, want_status, want in cases:
            with self.subTest(name):
                work = self.workdir(name)
                out = os.path.join(work, "maps")
                status, console = snakemake(work, self.config(out, [maps], participants=["01", "sub-02"]))
                self.assertEqual(status, want_status, console)
                table = os.path.join(out, "group_model-patlak_regions.tsv")
                if want_status:
                    self.assertIn(want, console)
                    self.assertFalse(os.path.exists(table))
                    continue
                self.assertEqual({(r["participant_id"], r["status"]) for r in group_rows(table)},
                                 {("sub-01", want), ("sub-02", want)})
                self.assertFalse(os.path.exists(os.path.join(out, "sub-03")))

    def test_configs_that_cannot_work_are_refused_before_any_job(self):
        out = os.path.join(self.dir, "never")
        cases = [
            (dict(participants=["09"]), "has no folder sub-09"),
            (dict(maps=[["--tstar", 25]]), "names no --model"),
            (dict(maps=[PATLAK + ["--jobs", 4]]), "--jobs is set by the workflow"),
            (dict(bids=os.path.join(self.dir, "missing")), "is not a folder"),
            (dict(out=os.path.join(self.dir, "a{b}")), "holds a brace"),
        ]
        for change, want in cases:
            with self.subTest(want):
                work = tempfile.mkdtemp(dir=self.dir)
                config = self.config(out, [PATLAK])
                config.update(change)
                status, console = snakemake(work, config, "--dry-run")
                self.assertNotEqual(status, 0, console)
                self.assertIn(want, console)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
