"""ieetrans' ANALYZE frames read back by nibabel: stored value x funused1
gives the input's KBq/cc within one stored step."""

import unittest

from suite import ScratchCase
from test_ieetrans import iee_set

try:
    import nibabel as nib
    import numpy as np
except ImportError:  # pragma: no cover
    nib = None

W, H, PLANES = 8, 6, 35


def slice_values(frame, plane):
    """Values of one slice: a ramp with a few negative values."""
    return [(frame * 700 + plane * 13 + 37 * i) % 3000 - 200 for i in range(W * H)]


@unittest.skipIf(nib is None, "nibabel is not installed")
class Frames(ScratchCase):
    def test_kbq_per_cc_survive(self):
        images, kbq = [], {}
        for f, start in enumerate((60000, 0), 1):      # exported last-first
            for p in range(1, PLANES + 1):
                vals = slice_values(f, p)
                fmax = 0.001 * (5 + p + 3 * f)         # KBq/ml; x 1000 gives KBq/cc
                images.append((dict(plane=p, wid=W, hgt=H, start_ms=start, fmax=fmax, fmin=-0.05), vals))
                per_unit = fmax * 1000.0 / max(vals)
                kbq[f, p] = np.array(vals, dtype=float).reshape(H, W) * per_unit
        self.write("pet.iee", iee_set(images, scan="2011-01-20 09:00:00"))
        r = self.run_prog("ieetrans", "pet", "3", "2")
        self.assertEqual(r.status, 0, r)

        left, top = (256 - W) // 2, (256 - H) // 2
        for n, f in ((1, 2), (2, 1)):                  # numbered by start time
            img = nib.load(self.path("petF%d.hdr" % n))
            self.assertEqual(img.shape, (256, 256, PLANES, 1))
            slope = float(img.dataobj.slope)   # funused1, read by nibabel as scl_slope
            data = img.get_fdata()[..., 0]
            for z in range(PLANES):
                p = PLANES - z                         # highest plane first
                got = data[left:left + W, top:top + H, z].T[::-1, :]   # rows flipped back
                want = np.maximum(kbq[f, p], 0.0)      # negative values are stored as 0
                np.testing.assert_allclose(got, want, atol=slope, rtol=0, err_msg="frame %d plane %d" % (f, p))
            self.assertEqual(float(np.abs(data[:left]).max()), 0.0)


if __name__ == "__main__":
    unittest.main()
