"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.
Run it again after changing a target's input layout:
    python3 fuzz/seeds.py"""

import gzip
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def analyze_hdr(dims, datatype, bitpix, scale=1.0, duration=300, gen=b"10:20:30", rel=b"00:05:00"):
    h = bytearray(348)
    struct.pack_into("<i", h, 0, 348)
    h[4:7] = b"dsr"
    h[38:40] = b"r0"
    struct.pack_into("<8h", h, 40, 4, *dims, 1, duration, 0, 0)
    h[56:58] = b"mm"
    struct.pack_into("<hh", h, 70, datatype, bitpix)
    struct.pack_into("<3f", h, 80, 2.0, 2.0, 3.4)
    struct.pack_into("<f", h, 112, scale)
    struct.pack_into("<ii", h, 140, 1000, 0)
    h[148:156] = b"seed hdr"
    h[263:263 + len(gen)] = gen
    h[303:303 + len(rel)] = rel
    return bytes(h)


def analyze_seeds():
    put("analyze_header", "int16", analyze_hdr((4, 3, 2), 4, 16))
    put("analyze_header", "byte_times", analyze_hdr((8, 8, 1), 2, 8, gen=b"1:2:3", rel=b"99:59:59"))
    put("analyze_header", "short_file", analyze_hdr((4, 3, 2), 4, 16)[:100])
    nifti = bytearray(analyze_hdr((4, 3, 2), 16, 32))
    nifti[344:348] = b"n+1\0"
    put("analyze_header", "nifti_tag", bytes(nifti))

    n = 4 * 3
    types = {
        "uint8": (2, 8, "B", [0, 1, 128, 255] * 3),
        "int16": (4, 16, "h", [-32768, -1, 0, 1, 32767, 7] * 2),
        "int32": (8, 32, "i", [-70000, 0, 1, 70000, 5, 6] * 2),
        "float": (16, 32, "f", [0.5, -2.25, 1e6, float("nan"), float("inf"), 3.0] * 2),
        "double": (64, 64, "d", [0.5, -2.25, 1e300, -1e-300, 0.0, 3.0] * 2),
    }
    for name, (dt, bp, code, vals) in types.items():
        data = struct.pack("<%d%s" % (n, code), *vals)
        # control: plane 1, full form, cnv_short pair by type
        ctl = 1 | ({2: 0, 4: 1, 8: 2, 16: 3, 64: 4}[dt] << 4)
        put("analyze_plane", name, bytes([ctl]) + analyze_hdr((4, 3, 2), dt, bp, scale=0.25) + data * 2)
    put("analyze_plane", "byte_form", bytes([8]) + analyze_hdr((4, 3, 1), 2, 8) + bytes(range(12)))


def kinmap_seeds():
    curve = "".join("%g,%g\n" % (t, 100 * t / (1 + t * t)) for t in (0.25, 0.5, 1, 2, 4, 8, 16, 32, 45, 60))
    # kinmap_blood: k1..k4 and the lumped constant as doubles, then the blood file.
    def blood(text, rates=(0.1112, 0.1649, 0.1122, 0.0068), lumpc=0.42):
        return struct.pack("<5d", *rates, lumpc) + text.encode()
    put("kinmap_blood", "curve", blood("FDG 95.0,10.0,55.0 x\n" + curve))
    put("kinmap_blood", "curve_end", blood("FDG 95.0,10.0,55.0 x\n" + curve + "END\n"))
    put("kinmap_blood", "half_sample", blood("FDG 95.0,10.0,55.0 x\n0.5,1.0\n1.5\n"))
    put("kinmap_blood", "crlf", blood("FDG 95.0,10.0,55.0 x\r\n0.5,1.0\r\n70,2\r\n"))
    put("kinmap_blood", "irreversible", blood("FDG 95.0,40.0,60.0 x\n" + curve, rates=(0.1, 0.15, 0.08, 0.0)))
    put("kinmap_blood", "tiny_lumped", blood("FDG 95.0,40.0,60.0 x\n" + curve, lumpc=1e-305))
    put("kinmap_blood", "huge_rates", blood("FDG 95.0,40.0,60.0 x\n" + curve, rates=(1e300, 1e-300, 5e2, 3.0)))
    put("kinmap_patlak", "layout1", "FDG 95.0,20.0 x\n20,40.5,900.25\n25,35.0,1090.5\n30,30.0,1250.0\n")
    put("kinmap_patlak", "layout2", "FDG 92.0,12.0 start\n" + curve)
    put("kinmap_patlak", "uptake", "x\n0,50,10\n5,45,250\n")
    put("kinmap_background", "values", "background\n1000\n1000.5\n-3\n1e3\nEND\n")
    put("kinmap_background", "no_line_end", "background")
    put("kinmap_background", "crlf", "b\r\n1\r\n2\r\n")


def refmap_seeds():
    recs = "".join("%d occ %g,%g,0,0,0,0,%g\n" % (i + 1, 2.0, 2.0 * i + 1, 10 + i) for i in range(6))
    put("refmap_reference", "six_frames", bytes([5]) + recs.encode())
    put("refmap_reference", "tabs", bytes([2]) + recs.replace(",", "\t").encode())
    put("refmap_reference", "bad_label", bytes([3]) + b"1 occ 2,1,0,0,0,0,5\n2 occabc\n")


def plexar_header(wid, hgt, datsiz, blk0, nblk, pack=0, typ=b"pet"):
    fields = [
        b"010203 ", b"12:30:45 ", b"scan1a1.sav".ljust(17), typ + b"  ",
        b"%5d " % datsiz, b"%5d " % wid, b"%5d " % hgt, b"%5d " % 1, b"%5d " % 1,
        b"%5d " % blk0, b"%5d " % nblk, b"  0.0000 ", b"100.0000 ", b" 0.20000 ", b" 0.42500 ",
        b"RL ", b"    ", b"  300 ", b"RAW ",
        (b"PACKED %2d " % pack) if pack else b"NOPACK  0 ",
    ]
    h = b"".join(fields)
    assert len(h) == 143, len(h)
    return h


def runs(data):
    out = bytearray()
    i = 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i] and j - i < 127:
            j += 1
        if j - i > 2:
            out += bytes([256 - (j - i), data[i]])
            i = j
        else:
            lit = data[i:i + 2]
            out += bytes([len(lit)]) + lit
            i += len(lit)
    return bytes(out)


def plexar_seeds():
    put("plexar_header", "plain", plexar_header(4, 4, 2, 1, 1))
    put("plexar_header", "packed", plexar_header(4, 4, 2, 1, 1, pack=2, typ=b"ras"))
    put("plexar_header", "short", plexar_header(4, 4, 2, 1, 1)[:60])

    pix16 = struct.pack("<16h", *range(-8, 8))
    pad = lambda b: b + bytes(-len(b) % 512)
    put("plexar_slice", "int16", pad(plexar_header(4, 4, 2, 1, 1)) + pad(pix16))
    put("plexar_slice", "byte", pad(plexar_header(4, 4, 1, 1, 1)) + bytes(range(16)))
    put("plexar_slice", "int32", pad(plexar_header(2, 2, 4, 1, 1)) + struct.pack("<4i", 1, -1, 70000, 5))
    lo = bytes(pix16[0::2])
    hi = bytes(pix16[1::2])
    packed = runs(lo)
    packed += bytes(len(packed) & 1) + runs(hi)
    put("plexar_slice", "packed2", pad(plexar_header(4, 4, 2, 1, 1, pack=2, typ=b"ras")) + packed)
    put("plexar_slice", "packed3", pad(plexar_header(4, 4, 1, 1, 1, pack=3, typ=b"ras")) + runs(bytes(16)))

    put("plexar_unpack", "type2", bytes([2]) + struct.pack("<H", 32 + 64) + bytes([0]) + packed)
    put("plexar_unpack", "type3", bytes([3]) + struct.pack("<H", 16 + 64) + bytes([4]) + runs(bytes(16)))
    put("plexar_unpack", "type1", bytes([1]) + struct.pack("<H", 8 + 64) + bytes([0]) + runs(b"\x01\x02\x80\x40") + runs(b"\x00\x00\x00\x80"))


def other_seeds():
    put("list_file", "names", "s01 s02\ns03\r\n\t/data/pet/s04  \n")
    put("list_file", "one", "s01")
    put("list_file", "blank", " \n\n")

    put("rename_answers", "planes", b"\x02" + b"11/name-z1\nz1/rename\n\n\n")
    put("rename_answers", "planes_reverse", b"\x02" + b"z1/name-11\n11/name\n-2\n1\n")
    put("rename_answers", "numbered_mr", b"\x00" + b"3\n\nE1S2I\n9\n1\nout/\nI\n001\n1\n")
    put("rename_answers", "numbered_sfx", b"\x01" + b"3\n\nscan\n01\n1\n\nI\n061\n-1\n")

    def pair(bits, dims, vols, data=b"", big=False):
        h = bytearray(analyze_hdr(dims, {8: 2, 16: 4, 32: 16, 64: 64}[bits], bits))
        struct.pack_into("<h", h, 48, vols)
        if big:
            b = bytearray(h)
            for off, size in [(0, 4)] + [(40 + 2 * i, 2) for i in range(8)] + [(70, 2), (72, 2)]:
                b[off:off + size] = h[off:off + size][::-1]
            h = b
        return bytes(h) + data

    put("byteport_convert", "int16_little", pair(16, (2, 2, 1), 1, struct.pack("<4h", 1, 2, 3, 4)))
    put("byteport_convert", "int16_big", pair(16, (2, 2, 1), 1, struct.pack(">4h", 1, 2, 3, 4), big=True))
    put("byteport_convert", "bytes_split", pair(8, (2, 1, 1), 3, bytes(range(6))))
    put("byteport_convert", "short_image", pair(32, (2, 2, 2), 1, b"\0" * 5))

    put("blobsieve_sweep", "plane", bytes([0 << 3, 6, 6, 0, 8]) + bytes([1, 0] * 18))
    put("blobsieve_sweep", "volume", bytes([1, 5, 5, 5, 8]) + bytes([0] * 60 + [1] + [0] * 64))
    put("blobsieve_sweep", "two_volumes_nan", bytes([3 | (3 << 3), 4, 4, 3, 4]) + bytes([3, 0, 1] * 40))


def genesis(wid, hgt, bits, exam=200, image=600, hdr_len=1024):
    b = bytearray(hdr_len)
    struct.pack_into(">iiii", b, 4, hdr_len, wid, hgt, bits)
    struct.pack_into(">i", b, 132, exam)
    struct.pack_into(">i", b, 148, image)
    b[exam + 97:exam + 122] = b"A PATIENT NAME LONGER THAN"[:25]
    struct.pack_into(">f", b, exam + 310, 3.6e10)
    struct.pack_into(">hhi", b, image + 10, 7, 3, 1244012345)
    struct.pack_into(">ff", b, image + 22, 2.6e6, 5.0)
    struct.pack_into(">ff", b, image + 50, 0.9375, 0.9375)
    struct.pack_into(">f", b, image + 116, 1.0)
    pix = struct.pack(">%dh" % (wid * hgt), *range(wid * hgt)) if bits == 16 else bytes(range(wid * hgt))
    return bytes(b) + pix


def slicestack_seeds():
    put("genesis_slice", "int16", bytes([0x10 | 2]) + genesis(4, 3, 16))
    put("genesis_slice", "bytes_flipped", bytes([1 | 4 | 8]) + genesis(5, 5, 8))
    put("genesis_slice", "short_pixels", bytes([0x20]) + genesis(4, 4, 16)[:-3])
    put("slicestack_spec", "range", "/data/mr\nI.001-061,2\n/data/mr/I.001-/data/mr/I.061,2\n")
    put("slicestack_spec", "mr_reverse", "\nE1S2I20.MR-1,-3\nE1S2I20.MR-E1S2I1.MR\n")
    put("slicestack_spec", "single", "q\nslice\ndir-1/I.7\n")


def image_record(plane, start_ms=0, wid=4, hgt=3, fmax=0.02, fmin=0.0, bits=16):
    f = ["f%d" % (i + 1) for i in range(39)]
    f[0] = "image"
    for k, v in ((10, "2009-06-02 10:15:00"), (12, start_ms), (14, 4.25), (15, hgt), (16, wid),
                 (17, bits), (21, fmax), (22, fmin), (24, 1.0), (30, 2.0), (31, 2.0), (33, plane), (39, 60)):
        f[k - 1] = str(v)
    return ("|".join(f) + "|\n").encode()


def pixel_block(vals):
    data = struct.pack(">%dh" % len(vals), *vals)
    return b"%d\nbytes follow\nbinary\n" % len(data) + data


def iee_seeds():
    header = b"IEE export\nsite|lab\n\n"
    scan = b"scan|a|b|c|d|e|f|2009-06-02 10:15:00|x|\n"
    one = header + scan + b"".join(image_record(p) + pixel_block(range(p, p + 12)) for p in (1, 2, 3))
    two = header + b"".join(image_record(p, start_ms=s) + pixel_block([s % 100 - 50] * 12)
                            for s in (60000, 0) for p in range(1, 36))
    put("iee_reader", "one_frame", one)
    put("iee_reader", "two_frames_no_scan", two)
    put("iee_reader", "short_block", one[:-5])
    cmap = b"colormap|grey|\n0 0 0\n255 255 255\n"
    put("iee_patch", "colour_map", b"IEE export\n" + cmap + b"imageset|set1|\n\n" + one[len(header):])
    put("iee_patch", "plain", one)
    put("iee_patch", "negative_count", header + image_record(1) + b"-4\nx\nbinary\n")


def sidecar_seeds():
    put("sidecar", "pet_json", '{\n  "Units": "Bq/mL",\n  "FrameTimesStart": [0, 30, 60.5],\n'
        '  "FrameDuration": [30, 30.5, 120],\n  "ImageDecayCorrected": true,\n'
        '  "TracerRadionuclide": "F18",\n  "Nothing": null\n}\n')
    put("sidecar", "nested_json", '{"DecayFactor": [1.01, "1.02"], "a": {"b": [[]]}}')
    put("sidecar", "blood_tsv", "time\tplasma_radioactivity\twhole_blood_radioactivity\n"
        "0\t0\tn/a\n15.5\t1.25e3\t900\n60\tn/a\t+2\n")
    put("sidecar", "ragged_tsv", "time\tvalue\r\n1\t2\r\n3\r\n")
    # Deep enough to pass the reader's bound of 512 levels, so that inputs
    # of libFuzzer's cap (256 KB for this target) start from a deep one.
    put("sidecar", "deep_json", '{"a": ' + "[" * 600 + "]" * 600 + "}")
    put("sidecar", "duplicate_json", '{"time": {"Units": "s", "Units": "min"}}')


def nifti1(dims, datatype, bitpix, data, vox_offset=352, extension=b"", slope=1.0, inter=0.0, big=False,
           sform=None):
    """A single-file NIfTI-1 image: header, extender, extensions, voxels."""
    e = ">" if big else "<"
    h = bytearray(348)
    struct.pack_into(e + "i", h, 0, 348)
    struct.pack_into(e + "8h", h, 40, len(dims), *dims, *([1] * (7 - len(dims))))
    struct.pack_into(e + "hh", h, 70, datatype, bitpix)
    struct.pack_into(e + "8f", h, 76, 1.0, 2.0, 2.0, 3.0, 60.0, 1.0, 1.0, 1.0)
    struct.pack_into(e + "fff", h, 108, vox_offset, slope, inter)
    h[123] = 2 | 8  # mm and s
    if sform:
        struct.pack_into(e + "h", h, 254, 1)
        struct.pack_into(e + "12f", h, 280, *sform)
    h[344:348] = b"n+1\0"
    head = bytes(h) + (b"\1\0\0\0" if extension else b"\0\0\0\0") + extension
    return head + b"\0" * (vox_offset - len(head)) + data


def nifti_seeds():
    n = 4 * 3 * 2
    ints = struct.pack("<%dh" % n, *range(-12, 12))
    put("nifti_reader", "int16", nifti1((4, 3, 2), 4, 16, ints, slope=0.5, inter=1.0))
    put("nifti_reader", "int16_gz", gzip.compress(nifti1((4, 3, 2), 4, 16, ints), mtime=0))
    floats = struct.pack(">%df" % (n * 2), *[i * 0.25 for i in range(n * 2)])
    put("nifti_reader", "float_4d_big", nifti1((2, 3, 4, 2), 16, 32, floats, big=True,
                                               sform=(-2, 0, 0, 90, 0, 2, 0, -126, 0, 0, 3, -72)))
    ext = struct.pack("<ii", 32, 6) + b"a comment extension\0\0\0\0\0"
    put("nifti_reader", "extension", nifti1((4, 3, 2), 2, 8, bytes(range(n)), vox_offset=384, extension=ext))
    put("nifti_reader", "double_cut", nifti1((3, 3, 3), 64, 64, struct.pack("<20d", *range(20))))
    labels = bytes([0, 1, 1, 2, 0, 3] * 3)
    put("nifti_mask", "uint8_labels", nifti1((3, 3, 2), 2, 8, labels))
    put("nifti_mask", "int16_labels_gz",
        gzip.compress(nifti1((3, 2, 1), 4, 16, struct.pack("<6h", 0, 7, -1, 7, 300, 0)), mtime=0))
    put("nifti_mask", "float_not_labels", nifti1((2, 2, 1), 16, 32, struct.pack("<4f", 0, 1, 1.5, float("nan"))))


def bidspet_seeds():
    # First byte: frames 1 + b % 40, decay option (b / 40) % 3; then PET
    # sidecar, blood table and blood sidecar, split at form feeds.
    pet = ('{"Units": "Bq/mL", "FrameTimesStart": [0, 60, 180], "FrameDuration": [60, 120, 300],'
           ' "InjectionStart": 0, "ImageDecayCorrected": true, "ImageDecayCorrectionTime": 0,'
           ' "TracerRadionuclide": "F18", "DecayCorrectionFactor": [1.01, 1.02, 1.05]}')
    blood = ("time\tplasma_radioactivity\tmetabolite_parent_fraction\n"
             "0\t0\t1\n30\t5000\t0.99\n300\t1200\tn/a\n3600\t300\t0.6\n")
    blood_json = '{"time": {"Units": "s"}, "plasma_radioactivity": {"Units": "Bq/mL"}, "MetaboliteAvail": true}'
    put("bidspet_inputs", "fdg", bytes([2]) + "\f".join((pet, blood, blood_json)).encode())
    put("bidspet_inputs", "dcm2niix_name", bytes([42]) +
        ('{"Units": "BQML", "FrameTimesStart": [0], "FrameDuration": [600], "DecayCorrection": "START",'
         ' "DecayFactor": [1.04], "RadionuclideHalfLife": 6586.2}\f' + blood + "\f{}").encode())
    # Whole blood and plasma with enough fractions for the fitted models.
    fitted = ("time\twhole_blood_radioactivity\tplasma_radioactivity\tmetabolite_parent_fraction\n"
              "-10\t0\tn/a\tn/a\n20\t4100\tn/a\tn/a\n60\t3000\t3400\t0.97\n300\t1000\t1150\t0.8\n"
              "900\t500\tn/a\t0.6\n1800\t350\t400\t0.5\n3600\t250\t290\t0.45\n")
    fitted_json = ('{"time": {"Units": "s"}, "plasma_radioactivity": {"Units": "Bq/mL"},'
                   ' "whole_blood_radioactivity": {"Units": "Bq/mL"}}')
    put("bidspet_inputs", "fitted", bytes([2]) + "\f".join((pet, fitted, fitted_json)).encode())
    put("bidspet_inputs", "entities", bytes([0]) + b"sub-01_ses-fdg_trc-FDG_model-loganref_desc-dvr_map.nii.gz")


if __name__ == "__main__":
    bidspet_seeds()
    nifti_seeds()
    sidecar_seeds()
    iee_seeds()
    slicestack_seeds()
    analyze_seeds()
    kinmap_seeds()
    refmap_seeds()
    plexar_seeds()
    other_seeds()
