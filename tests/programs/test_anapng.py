"""anapng: one plane of an ANALYZE volume as a PNG picture, read back with a
decoder of our own (zlib and the PNG row filters)."""

import struct
import unittest
import zlib

from suite import ScratchCase, write_pair


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, ctype = ihdr[:4]
    assert (depth, ctype) == (8, 2)
    raw, stride, prev, rows = zlib.decompress(idat), width * 3, bytearray(width * 3), []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append([tuple(line[3 * x:3 * x + 3]) for x in range(width)])
        prev = line
    return width, height, rows


class AnapngTest(ScratchCase):
    def setUp(self):
        super().setUp()
        # Three planes of 4 x 2; plane 2 (the middle) holds 0..700 by steps of
        # 100, stored as value / 0.5.
        planes = [[[0] * 4 for _ in range(2)] for _ in range(3)]
        planes[1] = [[0, 200, 400, 600], [800, 1000, 1200, 1400]]
        write_pair(self.dir, "map", planes, datatype=4, funused1=0.5)

    def test_middle_plane_in_grey_with_the_plane_window(self):
        r = self.run_prog("anapng", "map.img", "out.png", "-z", "1")
        self.assertEqual(r.status, 0, r)
        self.assertIn("out.png: plane 2 of 3, window 0 to 700, 4 x 2 pixels", r.out)
        w, h, rows = read_png(self.path("out.png"))
        self.assertEqual((w, h), (4, 2))
        # Stored row 1 (400..700) is drawn at the top.
        self.assertEqual(rows[0][3], (255, 255, 255))
        self.assertEqual(rows[1][0], (0, 0, 0))
        self.assertEqual(rows[1][1], (round(100 / 700 * 255),) * 3)

    def test_chosen_window_plane_zoom_and_colour_bar(self):
        r = self.run_prog("anapng", "map", "out.png", "-p", "2", "-w", "100", "300",
                          "-c", "hot", "-z", "2", "-b")
        self.assertEqual(r.status, 0, r)
        w, h, rows = read_png(self.path("out.png"))
        self.assertEqual(h, 4)
        self.assertGreater(w, 8)
        self.assertEqual(rows[3][0], (0, 0, 0))           # 0, below the window
        self.assertEqual(rows[0][7], (255, 255, 255))     # 700, above it
        self.assertEqual(rows[0][w - 1], (255, 255, 255))  # bar: high at the top
        self.assertEqual(rows[3][w - 1], (0, 0, 0))

    def test_bad_requests_fail_without_a_picture(self):
        for args in (["missing", "out.png"], ["map", "out.png", "-p", "4"],
                     ["map", "out.png", "-c", "jet"], ["map", "out.png", "-w", "5", "1"],
                     ["map", "out.png", "-z", "0"], ["map"]):
            r = self.run_prog("anapng", *args)
            self.assertEqual(r.status, 255, (args, r))
        import os
        self.assertFalse(os.path.exists(self.path("out.png")))

    def test_an_existing_picture_stays_when_the_volume_is_unreadable(self):
        self.write("out.png", b"old picture")
        r = self.run_prog("anapng", "missing", "out.png")
        self.assertEqual(r.status, 255, r)
        self.assertEqual(self.read("out.png"), b"old picture")


if __name__ == "__main__":
    unittest.main()
