"""headinfo reads ANALYZE headers written by nibabel."""

import unittest

from suite import ScratchCase

try:
    import nibabel as nib
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None


@unittest.skipIf(nib is None, "nibabel is not installed")
class NibabelHeaders(ScratchCase):
    def save(self, cls, shape, zooms):
        data = np.arange(int(np.prod(shape)), dtype=np.int16).reshape(shape) - 7
        img = cls(data, np.diag(list(zooms) + [1.0]))
        img.header.set_zooms(zooms)
        return img, data

    def test_analyze_image(self):
        img, _ = self.save(nib.AnalyzeImage, (6, 5, 4), (2.0, 2.5, 3.25))
        img.header["descrip"] = b"written by nibabel"
        nib.save(img, self.path("plain.img"))
        r = self.run_prog("headinfo", "plain.hdr")
        self.assertEqual(r.status, 0, r)
        lines = r.out.splitlines()
        for want in ("plain.img", "No. of dimensions: 3", "No. of Volumes: 1",
                     "Bits per pixel: 16  Bytes: 2",
                     "Image Width: 6  Height: 5  No Of Planes: 4 No Of Frames: 1",
                     "Pixel Dim:    0.2000   0.2500   0.3250 (cm)",
                     "Descrip: written by nibabel"):
            self.assertIn(want, lines)

    def test_spm99_scale_and_origin(self):
        img, _ = self.save(nib.Spm99AnalyzeImage, (8, 7, 3), (1.5, 1.5, 4.0))
        img.header["scl_slope"] = 0.25
        img.header["origin"][:3] = (4, 5, 2)
        nib.save(img, self.path("spm.img"))
        # What nibabel stored, seen through nibabel itself.
        stored = nib.load(self.path("spm.hdr")).header
        self.assertEqual(list(stored["origin"][:3]), [4, 5, 2])
        r = self.run_prog("headinfo", "spm")
        self.assertEqual(r.status, 0, r)
        lines = r.out.splitlines()
        for want in ("Image Width: 8  Height: 7  No Of Planes: 3 No Of Frames: 1",
                     "Pixel Dim:    0.1500   0.1500   0.4000 (cm)",
                     "Scalefactor: 0.250000 Origin: 4  5  2  Vox Offset: 0.000000",
                     f"Global max: {int(stored['glmax'])}  min: {int(stored['glmin'])}"):
            self.assertIn(want, lines)

    def test_nifti_pair_header_refused(self):
        data = np.zeros((3, 3, 2), dtype=np.int16)
        nib.save(nib.Nifti1Pair(data, np.eye(4)), self.path("pair.img"))
        r = self.run_prog("headinfo", "pair")
        self.assertEqual(r.status, 255, r)
        self.assertEqual(r.out.splitlines()[-1], "Not and ANALYZE header. TYPE is: ni1")
        self.assertIn("Image Width: 3  Height: 3  No Of Planes: 2 No Of Frames: 1",
                      r.out.splitlines())


if __name__ == "__main__":
    unittest.main()
