"""blobsieve in octave-cli: argument errors, 2-D and 3-D calls with their
console lines, the trapped progress bar, outputs asked for, 4-D data."""

import unittest

from octave_host import NO_DISPLAY, RECORDING_BAR, octave, plugin_dir, try_call
from suite import ScratchCase

ERRORS = [
    ("blobsieve()", "enter 4 inputs required"),
    ("blobsieve('o', zeros(5), 1)", "enter 4 inputs required"),
    ("blobsieve('o', zeros(5), 1, 0, 0)", "enter 4 inputs required"),
    ("blobsieve(1, zeros(5), 1, 0)", "1st Argument must be a string"),
    ("blobsieve('o', int16(zeros(5)), 1, 0)", "2nd Input data array must be double"),
    ("blobsieve('o', single(zeros(5)), 1, 0)", "2nd Input data array must be double"),
    ("blobsieve('o', zeros(5), '1', 0)", "3rd Input diameter must be numeric"),
    ("blobsieve('o', zeros(5), true, 0)", "3rd Input diameter must be numeric"),
    ("blobsieve('o', zeros(5), 1, 'b')", "4th Input background must be numeric"),
    ("blobsieve(['ab'; 'cd'], zeros(5), 1, 0)", "could not read option"),
    ("blobsieve('o', zeros(4, 6), 5, 0)", "cluster dimensions too big"),
    ("blobsieve('o', zeros(6, 4), 5, 0)", "cluster dimensions too big"),
    ("blobsieve('o', zeros(4, 6, 6), 5, 0)", "cluster XY dimensions too big"),
    ("blobsieve('o', zeros(6, 6, 3), 4, 0)", "cluster Z dimensions too big"),
    ("blobsieve('o', zeros(6, 6, 3), Inf, 0)", "cluster XY dimensions too big"),
    # Beyond the checks the function names: inputs it cannot sweep.
    ("blobsieve('o', sparse(zeros(5)), 1, 0)", "2nd Input data array must be full, not sparse"),
    ("blobsieve('o', zeros(0, 5), 0, 0)", "2nd Input data array must not be empty"),
    ("blobsieve('o', zeros(5), [], 0)", "3rd Input diameter must not be empty"),
    ("blobsieve('o', zeros(5), 1, [])", "4th Input background must not be empty"),
    ("blobsieve('o', zeros(5), NaN, 0)", "3rd Input diameter must not be NaN"),
]

HEAD_2D = ("Option: go\ndiam: 1.000000\ncldiam: 1\nbackvalue: 0.000000\n"
           "dimensions: [7,7,1] ndim 2\nindata num=49 : ")


class Blobsieve(ScratchCase):
    def setUp(self):
        plugin_dir()
        super().setUp()

    def test_argument_errors(self):
        script = "".join(try_call(call) for call, _ in ERRORS)
        r = octave(script, self.dir)
        got = r.lines_after("ERR ")
        self.assertEqual(len(got), len(ERRORS), r)
        for (call, text), message in zip(ERRORS, got):
            self.assertEqual(message, "blobsieve: " + text, call)

    def test_2d_call_lines_and_result(self):
        script = ("d = zeros(7, 7); d(4, 4) = 9; d(2, 6:7) = 3;\n"
                  "[s, c] = blobsieve('go', d, 1, 0);\n"
                  "printf('\\nRESULT %g %s %s\\n', s, mat2str(size(c)), mat2str(find(c)'));\n")
        r = octave(script, self.dir)
        # The single voxel goes; the pair along the image edge needs a wider box.
        self.assertEqual(r.out, HEAD_2D + "\nRESULT 0 [7 7] [37 44]\n", r)

    def test_3d_call_completed_lines_without_display(self):
        script = ("d = zeros(9, 9, 9); d(4:6, 4:6, 4:6) = 2; d(1, 1, 1) = NaN;\n"
                  "[s, c] = blobsieve('vol', d, 3, 0);\n"
                  "printf('\\nRESULT %g %s %d %d\\n', s, mat2str(size(c)), nnz(c == 2),"
                  " nnz(isnan(c)));\n"
                  "[s, c] = blobsieve('vol', d, 2, 0);\n"
                  "printf('\\nRESULT %g %s %d %d\\n', s, mat2str(size(c)), nnz(c == 2),"
                  " nnz(isnan(c)));\n")
        r = octave(script, self.dir, NO_DISPLAY)
        # The cube goes at diameter 3 and stays at 2; the NaN in the corner is
        # the inside of a box whose shell is the zero border and background.
        head = ("Option: vol\ndiam: %f\ncldiam: %d\nbackvalue: 0.000000\n"
                "dimensions: [9,9,9] ndim 3\nindata num=729 : ")
        done3 = "".join("Completed %5.2f%%\n " % p for p in (25, 50, 75, 100))
        done2 = "".join("Completed %5.2f%%\n " % p for p in (100 / 3, 200 / 3, 100))
        self.assertEqual(r.out,
                         head % (3, 3) + done3 + "\nRESULT 0 [9 9 9] 0 0\n" +
                         head % (2, 2) + done2 + "\nRESULT 0 [9 9 9] 27 0\n", r)

    def test_progress_bar_calls(self):
        script = ("global BAR_LOG; BAR_LOG = {};\n"
                  "[s, c] = blobsieve('o', zeros(4, 4, 4), 1, 0);\n"
                  "printf('\\n'); printf('BAR %s\\n', BAR_LOG{:});\n")
        r = octave(script, self.dir, RECORDING_BAR)
        self.assertEqual(r.lines_after("BAR "),
                         ["new 0 REMOVING CLUSTERS SIZE: 1", "move 0 77", "move 0.25 77",
                          "move 0.5 77", "move 0.5 77", "move 0.75 77", "delete 77"], r)

    def test_outputs_asked_for(self):
        script = ("d = zeros(5); d(3, 3) = 1;\n"
                  "s = blobsieve('o', d, 1, 0); printf('\\nONE %s\\n', mat2str(s));\n"
                  "blobsieve('o', d, 1, 0); printf('\\nANS %s\\n', mat2str(ans));\n"
                  "[s, c] = blobsieve('o', d, 1, 0);"
                  " printf('\\nTWO %s %s %d\\n', mat2str(s), mat2str(size(c)), nnz(c));\n")
        r = octave(script, self.dir)
        self.assertEqual(r.lines_after("ONE "), ["0"], r)
        self.assertEqual(r.lines_after("ANS "), ["0"], r)
        self.assertEqual(r.lines_after("TWO "), ["0 [5 5] 0"], r)

    def test_4d_data_swept_volume_by_volume(self):
        # Stacked, the two voxels would touch; within each volume each is alone.
        script = ("d = zeros(5, 5, 4, 2); d(3, 3, 4, 1) = 1; d(3, 3, 1, 2) = 1;\n"
                  "[s, c] = blobsieve('o', d, 1, 0);\n"
                  "printf('\\nRESULT %s %d\\n', mat2str(size(c)), nnz(c));\n")
        r = octave(script, self.dir, NO_DISPLAY)
        self.assertIn("dimensions: [5,5,4] ndim 4\nindata num=200 : ", r.out)
        self.assertEqual(r.out.count("Completed 100.00%"), 2, r)
        self.assertEqual(r.lines_after("RESULT "), ["[5 5 4 2] 0"], r)


if __name__ == "__main__":
    unittest.main()
