"""The suite's new-header writer, through mkstudy, read back by nibabel."""

import os
import unittest

from suite import ScratchCase, parse_header, read_img

try:
    import nibabel as nib
    from nibabel.spm99analyze import Spm99AnalyzeHeader
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None


@unittest.skipIf(nib is None, "nibabel is not installed")
class ExampleStudy(ScratchCase):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("out"))
        r = self.run_prog("mkstudy", "out")
        self.assertEqual(r.status, 0, r)
        self.hdr_path = self.path("out", "example.hdr")
        self.img_path = self.path("out", "example.img")

    def test_header_is_valid_spm99_analyze(self):
        with open(self.hdr_path, "rb") as f:
            raw = f.read()
        self.assertEqual(len(raw), 348)
        # nibabel finds nothing to fix in the header.
        self.assertEqual(Spm99AnalyzeHeader.diagnose_binaryblock(raw), "")
        with open(self.hdr_path, "rb") as f:
            hdr = Spm99AnalyzeHeader.from_fileobj(f, check=True)
        # Four dimensions, the fourth a single volume, as the suite writes them.
        self.assertEqual(hdr.get_data_shape(), (64, 64, 8, 1))
        self.assertEqual(hdr.get_data_dtype(), np.dtype("<i2"))
        self.assertEqual(int(hdr["datatype"]), 4)
        self.assertEqual(int(hdr["bitpix"]), 16)
        np.testing.assert_allclose(hdr.get_zooms(), (2.0, 2.0, 4.25, 0.0), rtol=1e-6)
        self.assertAlmostEqual(float(hdr["scl_slope"]), 0.01, places=7)
        self.assertEqual(list(hdr["origin"][:3]), [0, 0, 0])
        # Texts end at their zero byte; the fill value follows it.
        self.assertEqual(hdr["db_name"].item(), b"EXAMPLE\0".ljust(18))
        self.assertEqual(hdr["patient_id"].item().split(b"\0")[0], b"example")
        # The suite's own view of the same bytes.
        fields = parse_header(raw)
        self.assertEqual(fields["vox_units"], b"mm")
        self.assertEqual(fields["dim"][:6], (4, 64, 64, 8, 1, 300))

    def test_data_and_range_match(self):
        img = nib.load(self.hdr_path)
        self.assertEqual(img.shape, (64, 64, 8, 1))
        stored = np.asanyarray(img.dataobj.get_unscaled())[..., 0]
        mine = np.array(read_img(self.img_path, 4), dtype=np.int16)
        # x varies fastest on disk.
        np.testing.assert_array_equal(stored, mine.reshape((8, 64, 64)).transpose(2, 1, 0))
        self.assertAlmostEqual(float(img.dataobj.slope), 0.01, places=7)
        np.testing.assert_allclose(img.get_fdata()[..., 0], stored * 0.01, rtol=1e-6)
        hdr = img.header
        self.assertEqual(int(hdr["glmax"]), int(stored.max()))
        self.assertEqual(int(hdr["glmin"]), int(stored.min()))
        # A smooth blob: the peak lies inside, the border is low.
        peak = np.unravel_index(np.argmax(stored), stored.shape)
        self.assertTrue(20 < peak[0] < 40 and 20 < peak[1] < 40, peak)
        self.assertLess(stored[0, 0, 0], stored[peak] // 10)


if __name__ == "__main__":
    unittest.main()
