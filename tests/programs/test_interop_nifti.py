"""NIfTI-1 images written by the suite's NIfTI adapter (through mknifti), read
back by nibabel and by nifti_tool; and images nibabel writes in the forms
other writers use (an extension before the voxels, big-endian scaled
integers, compressed), read by the adapter through petimport, and the same
images damaged or cut short, refused."""

import gzip
import json
import os
import shutil
import struct
import subprocess
import unittest

from suite import ScratchCase, parse_header, read_img

try:
    import nibabel as nib
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None

NIFTI_TOOL = shutil.which("nifti_tool")

# What mknifti writes: 5 x 4 x 3 voxels of 2 x 3 x 4 mm, 2 frames.
SHAPE = (5, 4, 3, 2)
AFFINE = [[-2, 0, 0, 10], [0, 3, 0, -20], [0, 0, 4, 30], [0, 0, 0, 1]]


def expected_values():
    x, y, z, t = np.indices(SHAPE)
    return x + 10 * y + 100 * z + 1000 * t + 0.25


class AdapterImage(ScratchCase):
    NAMES = ("image.nii", "image.nii.gz")

    def make(self, name):
        r = self.run_prog("mknifti", name)
        self.assertEqual(r.status, 0, r)
        return self.path(name)

    @unittest.skipIf(nib is None, "nibabel is not installed")
    def test_nibabel_reads_values_affine_and_header(self):
        for name in self.NAMES:
            with self.subTest(name=name):
                img = nib.load(self.make(name))
                hdr = img.header
                self.assertEqual(img.shape, SHAPE)
                self.assertEqual(hdr.get_data_dtype(), np.dtype("<f4"))
                np.testing.assert_allclose(img.get_fdata(), expected_values(), rtol=0, atol=1e-4)
                np.testing.assert_allclose(img.affine, AFFINE, atol=1e-6)
                # Both transforms hold the same affine, the flip in x included.
                np.testing.assert_allclose(hdr.get_sform(), AFFINE, atol=1e-6)
                np.testing.assert_allclose(hdr.get_qform(), AFFINE, atol=1e-5)
                self.assertEqual(int(hdr["sform_code"]), 1)
                self.assertEqual(int(hdr["qform_code"]), 1)
                # nibabel moves the stored scaling to the data proxy.
                self.assertEqual(img.dataobj.slope, 1.0)
                self.assertEqual(img.dataobj.inter, 0.0)
                self.assertAlmostEqual(float(hdr["cal_min"]), 0.25, places=5)
                self.assertAlmostEqual(float(hdr["cal_max"]), 1000 + 4 + 30 + 200 + 0.25, places=3)
                self.assertEqual(hdr.get_xyzt_units(), ("mm", "sec"))
                self.assertEqual(hdr["descrip"].tobytes().rstrip(b"\0"), b"suite test image")
                self.assertEqual(hdr["magic"].tobytes(), b"n+1\0")
                self.assertEqual(img.dataobj.offset, 352)

    @unittest.skipIf(NIFTI_TOOL is None, "nifti_tool is not installed")
    def test_nifti_tool_sees_slope_and_dims(self):
        for name in self.NAMES:
            with self.subTest(name=name):
                path = self.make(name)
                out = subprocess.run([NIFTI_TOOL, "-disp_hdr", "-field", "scl_slope", "-field", "dim",
                                      "-field", "datatype", "-infiles", path],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout.decode()
                fields = {}
                for line in out.splitlines():
                    parts = line.split()
                    if len(parts) >= 4 and parts[0] in ("scl_slope", "dim", "datatype"):
                        fields[parts[0]] = parts[3:]
                self.assertEqual(fields["scl_slope"], ["1.0"], out)
                self.assertEqual(fields["dim"], ["4", "5", "4", "3", "2", "1", "1", "1"], out)
                self.assertEqual(fields["datatype"], ["16"], out)
                # The library's own consistency check finds nothing wrong.
                check = subprocess.run([NIFTI_TOOL, "-check_hdr", "-infiles", path],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(check.returncode, 0, check.stdout.decode())
                self.assertNotIn("INVALID", check.stdout.decode())

    def test_compressed_name_gives_gzip_and_target_replaced_whole(self):
        path = self.make("image.nii.gz")
        with open(path, "rb") as f:
            self.assertEqual(f.read(2), b"\x1f\x8b")
        # A second write replaces the file; no temporary is left beside it.
        self.make("image.nii.gz")
        self.assertEqual(sorted(os.listdir(self.path())), ["image.nii.gz"])


@unittest.skipIf(nib is None, "nibabel is not installed")
class AdapterReads(ScratchCase):
    """petimport takes the image through the adapter: its 16-bit frames on
    one scale must hold nibabel's values within one stored step."""

    SHAPE = (5, 4, 3)
    FRAMES = 2

    def values(self):
        x, y, z, t = np.indices(self.SHAPE + (self.FRAMES,))
        return (x + 10.0 * y + 100 * z + 500 * t + 1.0) * np.where((x + y) % 2, 1.0, -1.0)

    def write(self, name, img):
        path = self.path(name)
        nib.save(img, path)
        with open(self.path(name.split(".")[0] + ".json"), "w") as f:
            json.dump({"FrameTimesStart": [0, 60], "FrameDuration": [60, 120], "Units": "kBq/mL", "InjectionStart": 0,
                       "TracerRadionuclide": "F18", "ImageDecayCorrected": False}, f)
        return path

    def forms(self):
        v = self.values()
        affine = np.array([[-2.0, 0, 0, 4], [0, 2.5, 0, -5], [0, 0, 3, 6], [0, 0, 0, 1]])
        ext = nib.Nifti1Image(v.astype(np.float32), affine)
        ext.header.extensions.append(nib.nifti1.Nifti1Extension("comment", b"acquired on a ring scanner" * 3))
        big = nib.Nifti1Image(np.round(v * 4).astype(">i2"), affine)
        big.header.set_slope_inter(0.25, 0.0)
        qonly = nib.Nifti1Image(v.astype(np.float64), affine)
        qonly.header.set_sform(None, code=0)
        return {"ext_pet.nii": ext, "big_pet.nii": big, "q_pet.nii.gz": qonly}

    def frames(self, base):
        out = []
        for n in range(1, self.FRAMES + 1):
            h = parse_header(self.read(f"{base}F{n}.hdr"))
            stored = np.array(read_img(self.path(f"{base}F{n}.img"), h["datatype"]), dtype=float)
            out.append(stored.reshape(self.SHAPE[::-1]).transpose() * h["funused1"])
        return out, h["funused1"]

    def test_other_writers_forms_read_right(self):
        truth = self.values()
        for name, img in self.forms().items():
            with self.subTest(name=name):
                path = self.write(name, img)
                if name == "ext_pet.nii":
                    self.assertGreater(nib.load(path).dataobj.offset, 352)  # voxels after the extension
                r = self.run_prog("petimport", path)
                self.assertEqual(r.status, 0, r)
                frames, step = self.frames(name.split("_")[0])
                for k, got in enumerate(frames):
                    np.testing.assert_allclose(got, truth[..., k], rtol=0, atol=step * 0.5 + 1e-6 * abs(truth).max())

    def test_damaged_and_short_files_are_refused(self):
        img = self.forms()["ext_pet.nii"]
        path = self.write("s_pet.nii", img)
        with open(path, "rb") as f:
            whole = f.read()
        n = int(np.prod(self.SHAPE)) * self.FRAMES
        packed = gzip.compress(whole, mtime=0)
        flipped = bytearray(packed)
        for i in range(len(flipped) // 2, len(flipped) // 2 + 64):
            flipped[i] ^= 0xFF
        crc = bytearray(packed)
        crc[-8] ^= 0xFF
        cases = [
            ("s_pet.nii", whole[:-6], f"s_pet.nii: the file ends early: {n} voxels expected, {n - 2} found"),
            ("s_pet.nii.gz", gzip.compress(whole[:-40], mtime=0),
             f"s_pet.nii.gz: the file ends early: {n} voxels expected, {n - 10} found"),
            ("s_pet.nii.gz", bytes(crc), "s_pet.nii.gz: the compressed data are damaged (incorrect data check)"),
            ("s_pet.nii.gz", bytes(flipped), "s_pet.nii.gz: the "),
        ]
        for name, data, message in cases:
            with self.subTest(message=message):
                for old in ("s_pet.nii", "s_pet.nii.gz"):
                    if os.path.exists(self.path(old)):
                        os.remove(self.path(old))
                with open(self.path(name), "wb") as f:
                    f.write(data)
                r = self.run_prog("petimport", self.path(name))
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out + r.err)
                self.assertFalse(os.path.exists(self.path("sF1.hdr")))


if __name__ == "__main__":
    unittest.main()
