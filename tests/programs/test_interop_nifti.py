"""NIfTI-1 images written by the suite's NIfTI adapter (through mknifti), read
back by nibabel and by nifti_tool."""

import os
import shutil
import subprocess
import unittest

from suite import ScratchCase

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


if __name__ == "__main__":
    unittest.main()
