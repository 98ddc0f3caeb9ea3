"""Shared helpers of the program tests: locating and running the suite's
executables in a scratch directory, and reading and writing ANALYZE pairs
independently of the suite's own code."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

BIN = os.environ.get("SUITE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "bin")

HDR_SIZE = 348

# (field, struct code, offset) of the header fields the tests look at.
HDR_FIELDS = [
    ("sizeof_hdr", "i", 0), ("data_type", "10s", 4), ("db_name", "18s", 14),
    ("extents", "i", 32), ("session_error", "h", 36), ("regular", "c", 38),
    ("hkey_un0", "c", 39), ("dim", "8h", 40), ("vox_units", "4s", 56),
    ("cal_units", "8s", 60), ("datatype", "h", 70), ("bitpix", "h", 72),
    ("pixdim", "8f", 76), ("vox_offset", "f", 108), ("funused1", "f", 112),
    ("glmax", "i", 140), ("glmin", "i", 144), ("descrip", "80s", 148),
    ("aux_file", "24s", 228), ("orient", "c", 252), ("origin", "3h", 253),
    ("generated", "10s", 263), ("scannum", "10s", 273),
    ("patient_id", "10s", 283), ("exp_date", "10s", 293),
    ("exp_time", "10s", 303), ("type_tag", "4s", 344),
]

# ANALYZE datatype code -> (struct code, bitpix)
DTYPES = {2: ("B", 8), 4: ("h", 16), 8: ("i", 32), 16: ("f", 32), 64: ("d", 64)}


def program(name):
    path = os.path.join(BIN, name)
    if not os.path.exists(path):
        raise unittest.SkipTest(f"{name} is not built")
    return os.path.abspath(path)


class Run:
    """Outcome of one program run: status as a shell sees it, texts."""

    def __init__(self, proc):
        self.status = proc.returncode % 256
        self.out = proc.stdout.decode("latin-1")
        self.err = proc.stderr.decode("latin-1")

    def __repr__(self):
        return f"<status {self.status}\nstdout:\n{self.out}\nstderr:\n{self.err}>"


def run(name, args, cwd, stdin=b"", timeout=120):
    """Runs a suite program with scripted stdin in cwd."""
    if isinstance(stdin, str):
        stdin = stdin.encode()
    proc = subprocess.run([program(name)] + [str(a) for a in args], cwd=cwd,
                          input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    return Run(proc)


def run_bounded(case, name, *args, memory=None):
    """A run in case's directory that must end within 60 s, its address
    space held to memory bytes when given."""
    def limit():
        if memory:
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    proc = subprocess.run([program(name)] + [str(a) for a in args], cwd=case.dir, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60, preexec_fn=limit)
    return Run(proc)


def skip_without_address_limit(case, name, memory):
    """Skips the test where the build cannot run under an address-space limit
    (a sanitizer build reserves more than any limit a test can set)."""
    if run_bounded(case, name, "--help", memory=memory).status != 0:
        case.skipTest("this build does not run under an address-space limit (sanitizer)")


class ScratchCase(unittest.TestCase):
    """A test case with a fresh scratch directory in self.dir."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="suite-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        mode = "wb" if isinstance(data, (bytes, bytearray)) else "w"
        with open(self.path(name), mode) as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_prog(self, name, *args, stdin=b""):
        return run(name, list(args), self.dir, stdin)


def make_header(dim=(4, 1, 1, 1, 1, 0, 0, 0), datatype=4, bitpix=None,
                pixdim=(0, 1, 1, 1, 0, 0, 0, 0), funused1=1.0, glmax=0, glmin=0,
                origin=(0, 0, 0), db_name=b"", descrip=b"", patient_id=b"",
                exp_date=b"", exp_time=b"", generated=b"", type_tag=b"",
                fill=b"\0"):
    """A 348-byte ANALYZE header built field by field with struct."""
    if bitpix is None:
        bitpix = DTYPES[datatype][1] if datatype in DTYPES else 16
    h = bytearray(fill * HDR_SIZE)
    struct.pack_into("<i", h, 0, HDR_SIZE)
    h[4:14] = b"dsr".ljust(10, b"\0")
    h[14:32] = db_name[:17].ljust(18, b"\0")
    struct.pack_into("<i", h, 32, 0)
    h[38:40] = b"r0"
    struct.pack_into("<8h", h, 40, *dim)
    h[56:60] = b"mm\0\0"
    struct.pack_into("<hhh", h, 70, datatype, bitpix, 0)
    struct.pack_into("<8f", h, 76, *pixdim)
    struct.pack_into("<f", h, 112, funused1)
    struct.pack_into("<ii", h, 140, glmax, glmin)
    h[148:228] = descrip[:79].ljust(80, b"\0")
    struct.pack_into("<3h", h, 253, *origin)
    for off, text in ((263, generated), (283, patient_id), (293, exp_date),
                      (303, exp_time)):
        h[off:off + 10] = text[:9].ljust(10, b"\0")
    if type_tag:
        h[344:348] = type_tag.ljust(4, b"\0")
    return bytes(h)


def parse_header(data):
    """Dict of the fields in HDR_FIELDS; texts cut at their first zero byte."""
    assert len(data) == HDR_SIZE, len(data)
    out = {}
    for name, code, off in HDR_FIELDS:
        val = struct.unpack_from("<" + code, data, off)
        if code.endswith("s"):
            val = val[0].split(b"\0")[0]
        elif code == "c":
            val = val[0]
        elif len(val) == 1:
            val = val[0]
        out[name] = val
    return out


def write_pair(directory, name, planes, datatype=4, funused1=1.0,
               pixdim=(0, 2, 2, 3, 0, 0, 0, 0), duration=60, **hdr):
    """Writes <name>.hdr/<name>.img from planes: a list (z) of lists (y) of
    lists (x) of voxel values, stored with the given datatype."""
    code, bitpix = DTYPES[datatype]
    nz, ny, nx = len(planes), len(planes[0]), len(planes[0][0])
    flat = [v for plane in planes for row in plane for v in row]
    with open(os.path.join(directory, name + ".img"), "wb") as f:
        f.write(struct.pack(f"<{len(flat)}{code}", *flat))
    header = make_header(dim=(4, nx, ny, nz, 1, duration, 0, 0),
                         datatype=datatype, bitpix=bitpix, pixdim=pixdim,
                         funused1=funused1, **hdr)
    with open(os.path.join(directory, name + ".hdr"), "wb") as f:
        f.write(header)


def read_img(path, datatype, count=None):
    """Voxels of an .img file as a list of numbers."""
    code, bitpix = DTYPES[datatype]
    with open(path, "rb") as f:
        data = f.read()
    n = len(data) // (bitpix // 8) if count is None else count
    return list(struct.unpack_from(f"<{n}{code}", data))
