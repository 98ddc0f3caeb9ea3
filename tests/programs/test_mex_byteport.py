"""byteport in octave-cli: argument errors, the printed header, big-endian
pairs converted in place (and back), 8-bit pairs, multi-volume splits, and a
big-endian header written by another package, read back by nibabel."""

import os
import shutil
import struct
import unittest

from octave_host import octave, plugin_dir, try_call
from suite import ScratchCase, parse_header

NIBABEL_HDR = "/usr/lib/python3/dist-packages/nibabel/tests/data/analyze.hdr"


def be_header(dim, bitpix, pixdim=(0, 2.0, 2.0, 3.125, 0, 0, 0, 0), funused1=0.5,
              glmax=0, glmin=0, origin=(0, 0, 0), descrip=b"", order=">"):
    """A 348-byte ANALYZE header in the given byte order (big-endian default)."""
    h = bytearray(348)
    struct.pack_into(order + "i", h, 0, 348)
    h[4:7] = b"dsr"
    h[38:40] = b"r0"
    struct.pack_into(order + "8h", h, 40, *dim)
    h[56:58] = b"mm"
    struct.pack_into(order + "hhh", h, 70, bitpix // 4, bitpix, 0)
    struct.pack_into(order + "8f", h, 76, *pixdim)
    struct.pack_into(order + "f", h, 112, funused1)
    struct.pack_into(order + "ii", h, 140, glmax, glmin)
    h[148:148 + len(descrip)] = descrip
    h[252:253] = b"0"
    struct.pack_into(order + "3h", h, 253, *origin)
    return bytes(h)


def call(name):
    """Octave text: byteport(name), its result printed after RESULT."""
    return f"r = byteport('{name}'); printf('\\nRESULT %g\\n', r);\n"


SUMMARY_16 = """File: s16

KEY
size of header: 348
data_type: dsr
db_name: 
extents: 0
hdr.hk.regular : r
hdr.hk.hkey_un0 : 0

DIMENSIONS
No. of dimensions: 4
dimX: 4
dimY: 3
dimZ: 2
Scan Duration (secs) : 300
hdr.dime.dim[5]: 300
hdr.dime.dim[6]: 0
hdr.dime.dim[7]: 0
Bits per pixel : 16
No. of Volumes : 1 (actual: 1)
dim_un0 : 0
pixdem DX,DY,DZ :   2.0000   2.0000    3.1250
hdr.dime.pixdim[4]:   0.0000
hdr.dime.pixdim[5]:   0.0000
hdr.dime.pixdim[6]:   0.0000
hdr.dime.pixdim[7]:   0.0000
pixel offset :   0.0000
Scale :   0.5000
global max : 3000
global min : -7

HISTORY
description: big-endian study
aux_file: 
orient: 0
origin: 2  -1  1
generated: 
scannum: 
patient_id: 
exp_date: 
exp_time: 
descrip: big-endian study
_______

RESULT 1
"""


class Byteport(ScratchCase):
    def setUp(self):
        plugin_dir()
        super().setUp()

    def stat(self, name):
        st = os.stat(self.path(name))
        return (st.st_ino, st.st_mtime_ns, st.st_size)

    def test_argument_and_file_errors(self):
        self.write("short.hdr", be_header((4, 4, 3, 2, 1, 0, 0, 0), 16)[:300])
        nifti = be_header((4, 4, 3, 2, 1, 0, 0, 0), 16)[:344] + b"n+1\0"
        self.write("nii.hdr", nifti)
        self.write("nii.img", bytes(48))
        cases = [
            ("byteport()", "Only one input (Analyze header file name) allowed."),
            ("byteport('a', 'b')", "Only one input (Analyze header file name) allowed."),
            ("byteport(3)", "Arguments must be strings."),
            ("byteport({'s16'})", "Arguments must be strings."),
            ("byteport(['ab'; 'cd'])", "Arguments must have one row."),
            ("byteport(('ab').')", "Arguments must have one row."),
            ("byteport('nothere')", "Unable to open header file"),
            ("byteport('short')", "Unable to read header file"),
            ("byteport('nii')", "NIfTI-1 header: not converted"),
        ]
        r = octave("".join(try_call(c) for c, _ in cases), self.dir)
        got = r.lines_after("ERR ")
        self.assertEqual(len(got), len(cases), r)
        for (c, text), message in zip(cases, got):
            self.assertEqual(message, "byteport: " + text, c)
        self.assertIn("unable to open for read: nothere.hdr\n", r.out)
        self.assertIn("error reading short.hdr return 0 \n", r.out)
        self.assertIn("Not an ANALYZE header. TYPE is: n+1\n", r.out)
        self.assertEqual(self.read("nii.hdr"), nifti)
        self.assertEqual(self.read("nii.img"), bytes(48))

    def test_write_protected_pair_is_left_alone(self):
        # A read-only header or image is how raw data are protected: nothing
        # of the pair is written. Run as an ordinary user.
        hdr = be_header((4, 4, 3, 2, 1, 0, 0, 0), 16)
        img = struct.pack(">24h", *range(24))
        cases = [("ro_hdr.hdr", "Unable to open header file", "unable to write: ro_hdr.hdr\n"),
                 ("ro_img.img", "Unable to open .img file for write",
                  "unable to open for write : ro_img.img\n")]
        for protected, _, _ in cases:
            stem = protected[:-4]
            for name, data in ((stem + ".hdr", hdr), (stem + ".img", img)):
                self.write(name, data)
                os.chmod(self.path(name), 0o444 if name == protected else 0o666)
        os.chmod(self.dir, 0o777)
        r = octave("".join(try_call(f"byteport('{p[:-4]}')") for p, _, _ in cases), self.dir,
                   ordinary_user=True)
        self.assertEqual(r.lines_after("ERR "), ["byteport: " + m for _, m, _ in cases], r)
        for _, _, line in cases:
            self.assertIn(line, r.out)
        for protected, _, _ in cases:
            self.assertEqual(self.read(protected[:-4] + ".hdr"), hdr)
            self.assertEqual(self.read(protected[:-4] + ".img"), img)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["ro_hdr.hdr", "ro_hdr.img", "ro_img.hdr", "ro_img.img"])

    def test_longer_header_keeps_its_tail(self):
        hdr = be_header((4, 4, 3, 2, 1, 0, 0, 0), 16) + b"SPM extension"
        img = struct.pack(">24h", *range(24))
        self.write("tail.hdr", hdr)
        self.write("tail.img", img)
        r = octave(call("tail") + call("tail"), self.dir)
        self.assertEqual(r.lines_after("RESULT "), ["1", "1"], r)
        self.assertEqual(self.read("tail.hdr"), hdr)
        self.assertEqual(self.read("tail.img"), img)

    def test_16bit_big_endian_in_place_and_back(self):
        hdr = be_header((4, 4, 3, 2, 1, 300, 0, 0), 16, glmax=3000, glmin=-7,
                        origin=(2, -1, 1), descrip=b"big-endian study")
        values = list(range(-7, 17))
        img = struct.pack(">24h", *values)
        self.write("s16.hdr", hdr)
        self.write("s16.img", img)

        r = octave(call("s16"), self.dir)
        self.assertEqual(r.out, SUMMARY_16, r)
        h = parse_header(self.read("s16.hdr"))
        self.assertEqual(h["dim"], (4, 4, 3, 2, 1, 300, 0, 0))
        self.assertEqual((h["bitpix"], h["datatype"], h["glmax"], h["glmin"]), (16, 4, 3000, -7))
        self.assertEqual(h["origin"], (2, -1, 1))
        self.assertEqual(list(struct.unpack("<24h", self.read("s16.img"))), values)

        # The converted pair goes back to big-endian, byte for byte.
        r = octave(call("s16.hdr"), self.dir)
        self.assertIn("Bits per pixel : 4096\nNo. of Volumes : 256 (actual: 1)\n", r.out, r)
        self.assertIn("dimX: 1024\n", r.out)
        self.assertEqual(r.lines_after("RESULT "), ["1"])
        self.assertEqual(self.read("s16.hdr"), hdr)
        self.assertEqual(self.read("s16.img"), img)
        self.assertEqual(sorted(os.listdir(self.dir)), ["s16.hdr", "s16.img"])

    def test_8bit_single_volume_leaves_image_alone(self):
        self.write("b8.hdr", be_header((4, 4, 3, 2, 1, 0, 0, 0), 8))
        self.write("b8.img", bytes(range(24)))
        before = self.stat("b8.img")
        r = octave(call("b8"), self.dir)
        self.assertEqual(r.lines_after("RESULT "), ["1"], r)
        self.assertEqual(parse_header(self.read("b8.hdr"))["dim"], (4, 4, 3, 2, 1, 0, 0, 0))
        self.assertEqual(self.stat("b8.img"), before)
        self.assertEqual(self.read("b8.img"), bytes(range(24)))

    def test_8bit_three_volumes_split(self):
        vol = 128 * 128 * 47
        hdr = be_header((4, 128, 128, 47, 3, 60, 0, 0), 8)
        img = b"".join(bytes([v + 1]) * vol for v in range(3))
        self.write("pet.hdr", hdr)
        self.write("pet.img", img)
        r = octave(call("pet.hdr"), self.dir)
        self.assertIn("No. of Volumes : 3 (actual: 3)\n", r.out, r)
        self.assertEqual(r.lines_after("RESULT "), ["1"], r)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["pet.hdr", "pet.img", "pet1.hdr", "pet1.img", "pet2.hdr", "pet2.img",
                          "pet3.hdr", "pet3.img"])
        self.assertEqual(self.read("pet.hdr"), hdr)
        self.assertEqual(self.read("pet.img"), img)
        for v in (1, 2, 3):
            data = self.read(f"pet{v}.img")
            self.assertEqual(len(data), 770048)
            self.assertEqual(data, bytes([v]) * vol)
            h = parse_header(self.read(f"pet{v}.hdr"))
            self.assertEqual(h["dim"], (4, 128, 128, 47, 1, 60, 0, 0))
            self.assertEqual(h["bitpix"], 8)

    def test_header_of_another_package_read_by_nibabel(self):
        try:
            import nibabel
        except ImportError:
            self.fail("nibabel is needed (Debian python3-nibabel)")
        if not os.path.exists(NIBABEL_HDR):
            self.fail(f"{NIBABEL_HDR} missing (Debian python3-nibabel ships it)")
        from nibabel.spm99analyze import Spm99AnalyzeHeader
        shutil.copy(NIBABEL_HDR, self.path("nib.hdr"))
        with open(NIBABEL_HDR, "rb") as f:
            before = Spm99AnalyzeHeader.from_fileobj(f)
        self.assertEqual(before.endianness, ">")

        r = octave(call("nib"), self.dir)
        self.assertIn("dimX: 91\ndimY: 109\ndimZ: 91\n", r.out, r)
        self.assertEqual(r.lines_after("RESULT "), ["1"], r)
        with open(self.path("nib.hdr"), "rb") as f:
            after = Spm99AnalyzeHeader.from_fileobj(f)
        self.assertEqual(after.endianness, "<")
        self.assertEqual(after.get_data_shape(), before.get_data_shape())
        self.assertEqual(after.get_data_shape(), (91, 109, 91, 1))
        self.assertEqual(after.get_zooms(), before.get_zooms())
        self.assertEqual(after.get_data_dtype(), before.get_data_dtype().newbyteorder("<"))
        self.assertEqual(list(after["origin"][:3]), list(before["origin"][:3]))
        self.assertEqual(sorted(os.listdir(self.dir)), ["nib.hdr"])


if __name__ == "__main__":
    unittest.main()
