"""anapng: one plane of an ANALYZE volume as a PNG picture, read back with a
decoder of our own (zlib and the PNG row filters); the figures (-b, -m) read
back with Pillow, their colour bars found in the pixels and read against the
window."""

import os
import re
import struct
import unittest
import zlib

from PIL import Image

from suite import ScratchCase, run_bounded, skip_without_address_limit, write_pair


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


def colour_bar(img):
    """(first column, last column, top row, bottom row) of a colour bar: the
    columns holding more than 150 colours; its rows, of a grey bar, from the
    white at the top under the black frame line to the black at the bottom."""
    w, h = img.size
    px = img.load()
    cols = [x for x in range(w) if len({px[x, y] for y in range(h)}) > 150]
    assert cols, "no colour bar"
    x = cols[len(cols) // 2]
    # The frame line runs black across the whole bar (a title's glyph above
    # it does not).
    top = next(y for y in range(1, h) if all(px[c, y - 1] == (0, 0, 0) for c in cols)
               and px[x, y] == (255, 255, 255))
    bottom = top
    while bottom + 1 < h and px[x, bottom + 1][0] <= px[x, bottom][0] and px[x, bottom + 1] != (0, 0, 0):
        bottom += 1
    # The bottom row shows the window's low, black like the frame below it.
    return cols[0], cols[-1], top, bottom + 1


def tick_rows(img, bar):
    """Rows of the tick marks right of the bar's frame, top first."""
    px = img.load()
    x = bar[1] + 3
    return [y for y in range(bar[2], bar[3] + 1) if px[x, y][0] < 128]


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

    def figure(self, *args):
        """Runs anapng; the figure (decoded) and its stated size and window."""
        r = self.run_prog("anapng", *args)
        self.assertEqual(r.status, 0, r)
        m = re.search(r"window (\S+) to (\S+), (\d+) x (\d+) pixels", r.out)
        img = Image.open(self.path(args[1]))
        img.load()
        self.assertEqual(img.size, (int(m.group(3)), int(m.group(4))), r.out)
        return img.convert("RGB"), float(m.group(1)), float(m.group(2)), r.out

    def test_colour_bar_is_numbered_at_the_window_values(self):
        for window, ticks in ((["-w", "100", "300"], [300, 250, 200, 150, 100]),
                              ([], [600, 400, 200, 0])):
            img, low, high, out = self.figure("map", "out.png", "-b", "-z", "2", *window)
            bar = colour_bar(img)
            rows = tick_rows(img, bar)
            self.assertEqual(len(rows), len(ticks), (window, rows))
            px, span, height = img.load(), high - low, bar[3] - bar[2] + 1
            for row, value in zip(rows, ticks):
                # The bar's colour at the tick maps back to the tick's value.
                shown = low + px[bar[0] + 1, row][0] / 255 * span
                self.assertLessEqual(abs(shown - value), span / 255 + span / (height - 1), (window, row))
                self.assertLessEqual(abs(bar[3] - (value - low) / span * (height - 1) - row), 1)

    def test_colour_bar_label_inside_at_every_enlargement(self):
        # The label of a 7a map, longer than the bar of a small plane, at the
        # smallest, default and largest enlargement: it runs along the bar,
        # not into the title or off the bottom; the figure's edge stays white.
        import numpy as np
        for zoom in ("1", "2", "16"):
            with self.subTest(zoom=zoom):
                img, low, high, out = self.figure("map", "f.png", "-b", "-z", zoom, "-q", "7a")
                a = np.asarray(img, dtype=int)
                for edge in (a[:3], a[-3:], a[:, :3], a[:, -3:]):
                    self.assertTrue((edge == 255).all())
                bar = colour_bar(img)
                ink = (a.sum(axis=2) < 600)
                # Columns right of the bar's frame inked within its rows: the
                # numbers, then (after a gap) the upright label.
                cols = [x for x in range(bar[1] + 3, a.shape[1]) if ink[bar[2]:bar[3] + 1, x].any()]
                groups = [[cols[0]]]
                for x in cols[1:]:
                    if x - groups[-1][-1] > 4:
                        groups.append([])
                    groups[-1].append(x)
                self.assertEqual(len(groups), 2, groups)
                label = ink[:, groups[1][0]:groups[1][-1] + 1].any(axis=1)
                rows = np.nonzero(label)[0]
                # Nothing of it in the rows between the title and the bar, nor
                # in those below the bar before the window's text.
                self.assertFalse(label[bar[2] - 7:bar[2] - 1].any(), (zoom, bar))
                self.assertFalse(label[bar[3] + 1:bar[3] + 6].any(), (zoom, bar))
                inside = rows[(rows >= bar[2]) & (rows <= bar[3])]
                self.assertGreater(inside.max() - inside.min(), 150)  # the whole label, upright

    def test_figure_keeps_the_plane_in_its_colours(self):
        img, low, high, out = self.figure("map", "out.png", "-p", "2", "-w", "100", "300",
                                          "-c", "hot", "-z", "2", "-b")
        self.assertIn("out.png: plane 2 of 3, window 100 to 300,", out)
        # The bottom row of the 8 x 4 pixels holds 0, 100, 200, 300: black,
        # black, orange (the middle of hot) and white; the top row is white.
        px, w, h = img.load(), img.size[0], img.size[1]
        orange = [(x, y) for y in range(h) for x in range(w) if px[x, y] == (255, 128, 0)]
        self.assertEqual(len(orange), 4, orange)
        x, y = orange[0]
        self.assertEqual(orange, [(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)])
        self.assertEqual([px[x + dx, y] for dx in (-4, -2, 2)], [(0, 0, 0), (0, 0, 0), (255, 255, 255)])
        self.assertEqual(px[x, y - 1], (255, 255, 255))

    def test_montage_grid_of_evenly_spaced_planes_in_one_window(self):
        # Five flat planes of 100..500; -m 3 draws planes 1, 3 and 5 in a
        # grid of two columns, their window the range of all three.
        planes = [[[k * 100] * 4 for _ in range(2)] for k in range(1, 6)]
        write_pair(self.dir, "stack", planes, datatype=4, funused1=1.0)
        r = self.run_prog("anapng", "stack", "grid.png", "-m", "3")
        self.assertIn("grid.png: planes 1, 3, 5 of 5, window 0 to 500,", r.out)
        r = self.run_prog("anapng", "stack", "grid.png", "-m", "1")
        self.assertIn("grid.png: plane 3 of 5, window 0 to 300,", r.out)
        # Drawn in a wider window, so that plane 5 is not white like the ground.
        img, low, high, out = self.figure("stack", "grid.png", "-m", "3", "-z", "3", "-c", "hot", "-w", "0", "600")
        px, bar = img.load(), colour_bar(img)
        # Hot colours: the text's grey edges never match a plane's colour.
        def box(value):
            u = value / 600 * 3
            c = tuple(max(0, min(255, round((u - k) * 255))) for k in range(3))
            at = [(x, y) for y in range(img.size[1]) for x in range(bar[0] - 2) if px[x, y] == c]
            xs, ys = [p[0] for p in at], [p[1] for p in at]
            return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
        one, three, five = box(100), box(300), box(500)
        for b in (one, three, five):
            self.assertEqual(b[2:], (12, 6))
        self.assertEqual(one[1], three[1])          # 3 right of 1
        self.assertGreater(three[0], one[0] + 12)
        self.assertEqual(one[0], five[0])           # 5 below 1
        self.assertGreater(five[1], one[1] + 6)

    def test_one_window_gives_one_colour_for_one_value(self):
        # Two maps of other ranges drawn with one window: 700 looks the same.
        # "double" holds the stored values of "map" at twice its scale: 0..1400.
        planes = [[[0] * 4] * 2, [[0, 200, 400, 600], [800, 1000, 1200, 1400]], [[0] * 4] * 2]
        write_pair(self.dir, "double", planes, datatype=4, funused1=1.0)
        for name in ("map", "double"):
            r = self.run_prog("anapng", name, name + ".png", "-w", "0", "1400", "-z", "1", "-c", "rainbow")
            self.assertEqual(r.status, 0, r)
        a, b = Image.open(self.path("map.png")).load(), Image.open(self.path("double.png")).load()
        self.assertEqual(a[2, 0], b[3, 1])   # 600: stored row 1 of map, row 0 of double
        self.assertNotEqual(a[3, 0], b[3, 0])

    def test_svg_and_pdf_by_name(self):
        for name, magic in (("out.svg", b"<?xml"), ("out.pdf", b"%PDF")):
            for extra in ([], ["-b"]):
                r = self.run_prog("anapng", "map", name, *extra)
                self.assertEqual(r.status, 0, r)
                self.assertTrue(self.read(name).startswith(magic), (name, extra))

    def test_bad_requests_fail_without_a_picture(self):
        for args in (["missing", "out.png"], ["map", "out.png", "-p", "4"],
                     ["map", "out.png", "-c", "jet"], ["map", "out.png", "-w", "5", "1"],
                     ["map", "out.png", "-z", "0"], ["map"],
                     ["map", "out.png", "-b", "-p", "4"], ["map", "out.png", "-m", "0"],
                     ["map", "out.png", "-m", "2.5"], ["map", "out.png", "-m", "x"], ["map", "out.png", "-m"],
                     ["map", "out.png", "-m", "4"], ["map", "out.png", "-m", "2", "-p", "1"],
                     ["map", "out.png", "-q", ""]):
            r = self.run_prog("anapng", *args)
            self.assertEqual(r.status, 255, (args, r))
            self.assertFalse(os.path.exists(self.path("out.png")), args)
        r = self.run_prog("anapng", "map", "out.png", "-m", "4")
        self.assertIn("anapng: -m 4 asks for more planes than the volume's 3", r.out)
        r = self.run_prog("anapng", "map", "out.png", "-m", "2", "-p", "1")
        self.assertIn("anapng: -p and -m exclude each other", r.out)

    def test_absurd_windows_end_and_faulty_headers_are_refused(self):
        # A window of 16 beside values of 1e17 lies below a double's whole
        # numbers: its ticks are its two ends, and the run ends.
        for extra in (["-b"], ["-m", "2"]):
            with self.subTest(extra=extra):
                r = run_bounded(self, "anapng", "map", "w.png", "-w", "1e17", "100000000000000016", *extra)
                self.assertEqual(r.status, 0, r)
                self.assertIn("window 1e+17 to 1e+17", r.out)
        # A scale that is not a number, a header claiming 32767^3 voxels, and
        # memory held below what a picture needs: refused, no picture.
        write_pair(self.dir, "nan", [[[1, 2], [3, 4]]], datatype=4, funused1=float("nan"))
        from suite import make_header
        self.write("huge.hdr", make_header(dim=(4, 32767, 32767, 32767, 1, 0, 0, 0), datatype=4, bitpix=16))
        self.write("huge.img", b"\0" * 16)
        self.write("wide.hdr", make_header(dim=(4, 4096, 4096, 1, 1, 0, 0, 0), datatype=4, bitpix=16))
        self.write("wide.img", b"\0\1" * (4096 * 4096))
        cases = [
            (["nan", "out.png"], "anapng: nan.hdr: scale factor (funused1) nan", None),
            (["huge", "out.png", "-z", "1"], "anapng: picture larger than 16384 pixels", None),
            (["wide", "out.png", "-z", "1", "-b"], "anapng: not enough memory for the picture", 260 << 20),
        ]
        for args, message, limit in cases:
            with self.subTest(args=args):
                if limit:
                    skip_without_address_limit(self, "anapng", limit)
                r = run_bounded(self, "anapng", *args, memory=limit)
                self.assertEqual(r.status, 255, r)
                self.assertIn(message, r.out)
                self.assertFalse(os.path.exists(self.path("out.png")))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [])  # temporaries

    def test_an_existing_picture_stays_when_the_volume_is_unreadable(self):
        self.write("out.png", b"old picture")
        r = self.run_prog("anapng", "missing", "out.png")
        self.assertEqual(r.status, 255, r)
        self.assertEqual(self.read("out.png"), b"old picture")


if __name__ == "__main__":
    unittest.main()
