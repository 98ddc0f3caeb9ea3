// Genesis slice reader: header fields at fixed offsets or relative to the
// exam and image headers, all big-endian, and the pixel data after the header.
#include "genesis.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "blockio.h"
#include "console.h"
#include "console_out.h"
#include "fileio.h"
#include "filemove.h"
#include "imgspec.h"
#include "pixbuf.h"
#include "textutil.h"

namespace slicestack {

// Set by g_otherim from the last header it read: the pixel height in cm, held beside imhdr.CmPix,
// which takes the width.
float cm_pix_hgt = 0.0f;

namespace {

// Copies the n bytes at off (n at most 4) into a zeroed field, then brings
// them from big-endian into host order. Returns how many bytes the file held;
// prints msg with that count when the field came short.
int field_at(const uint8_t* file, std::size_t size, long long off, void* dst, int n, const char* msg)
{
    // Zeroed so that the bytes a short field lacks stay 0 before the byte order is turned.
    unsigned char raw[4] = {0, 0, 0, 0};
    int got = 0;
    // An offset below 0 or at or past the end reads nothing and leaves the field 0. With size 150,
    // off 148 and n 4, two bytes are left, got is 2, and the message prints 2.
    if (off >= 0 && static_cast<unsigned long long>(off) < size) {
        const unsigned long long left = size - static_cast<unsigned long long>(off);
        got = left < static_cast<unsigned long long>(n) ? static_cast<int>(left) : n;
        std::memcpy(raw, file + off, static_cast<std::size_t>(got));
    }
    if (got < n) std::printf(msg, got);
    inv_bytes(raw, n);
    std::memcpy(dst, raw, static_cast<std::size_t>(n));
    return got;
}

// wid x hgt x datsiz / 512, the blocks the header's fields give. Any 32-bit
// fields multiply without overflow in 128 bits; a count beyond the printed
// range is shown at its nearest end.
long long data_blocks(int32_t wid, int32_t hgt, int datsiz)
{
    // The division comes after the product and truncates: 256 x 256 x 2 / 512 gives 256 blocks.
    const __int128 b = static_cast<__int128>(wid) * hgt * datsiz / 512;
    if (b > LLONG_MAX) return LLONG_MAX;
    if (b < LLONG_MIN) return LLONG_MIN;
    return static_cast<long long>(b);
}

} // namespace

std::string start_time_text(float us)
{
    // Microseconds are rounded to whole seconds before being formatted: 3725.4e6 gives 3725.
    return hms_text(to_int(us * 1e-6 + 0.5));
}

std::string date_text(int32_t n)
{
    while (n > 1000000) n /= 10;
    return std::to_string(n);
}

float plane_position(int plane, float thick_mm, float spacing_mm)
{
    // Plane 1 lies at 0. Plane 3 with thickness 5 mm and spacing 1 mm lies at 2 x 0.5 + 2 x 0.1 =
    // 1.2 cm.
    const double k = static_cast<double>(plane) - 1.0;
    return static_cast<float>(k * (thick_mm * 0.1) + k * (spacing_mm * 0.1));
}

void decode_genesis(const uint8_t* file, std::size_t size, int plane, GenesisHdr& g)
{
    // Reset, so any field the file does not reach stays 0.
    g = GenesisHdr{};
    // Each reader gives true only when every byte of its field was in the file.
    auto i32 = [&](long long off, int32_t& v, const char* msg) { return field_at(file, size, off, &v, 4, msg) == 4; };
    auto f32 = [&](long long off, float& v, const char* msg) { return field_at(file, size, off, &v, 4, msg) == 4; };
    auto i16 = [&](long long off, int16_t& v, const char* msg) { return field_at(file, size, off, &v, 2, msg) == 2; };
    // Only the fixed-offset fields feed whole (both header offsets, width, height, header length
    // and bits), which sets short_layout. A field read relative to the exam or image header that
    // comes short only prints its count.
    bool whole = true;

    std::printf("ImgTyp <%s>\n", "mri");
    whole &= i32(132, g.exam_pos, "%d bytes read for exam offset\n");
    whole &= i32(148, g.image_pos, "%d bytes read for image offset\n");
    // Widened to long long, so that adding field offsets such as 310 to a 32-bit position cannot
    // overflow.
    const long long exam = g.exam_pos, image = g.image_pos;

    f32(image + 22, g.scan_us, "%d bytes read for scantime\n");
    g.scn_tim = to_int(g.scan_us * 1e-6f + 0.5);
    std::printf("scan duration <%f> microsec.\n", g.scan_us);
    std::printf("ScnTim <%d> sec.\n", g.scn_tim);

    whole &= i32(8, g.wid, "%d bytes read for ImgWid\n");
    std::printf("ImgWid <%d> \n", g.wid);
    whole &= i32(12, g.hgt, "%d bytes read for ImgHgt\n");
    std::printf("ImgHgt <%d> \n", g.hgt);
    whole &= i32(4, g.hdr_len, "%d bytes read for NHdrBytes\n");
    std::printf("NHdrBytes <%d> \n", g.hdr_len);
    whole &= i32(16, g.bits, "%d bytes read for DatSiz\n");
    // Bits become bytes per pixel by whole division, so any width other than 8 or 16 is refused
    // later by check_genesis.
    g.datsiz = g.bits / 8;
    std::printf("DatSiz <%d> \n", g.datsiz);
    std::printf("NDatBlks <%lld> \n", data_blocks(g.wid, g.hgt, g.datsiz));
    g.short_layout = !whole;

    f32(image + 50, g.pix_x, "%d bytes read for x pixsize\n");
    f32(image + 54, g.pix_y, "%d bytes read for y pixsize\n");
    if (g.pix_x != g.pix_y) std::printf("Warning pixsize x <%f> not= pixsize y <%f> \n", g.pix_x, g.pix_y);
    g.cm_pix = g.pix_x * 0.1f;
    // A height of 0 or less, or not a number, would make the volume flat:
    // such pixels are taken as square, as they always were.
    g.cm_pix_hgt = std::isfinite(g.pix_y) && g.pix_y > 0.0f ? g.pix_y * 0.1f : g.cm_pix;
    std::printf("CmPix <%8.4f> \n", g.cm_pix);
    std::printf("PlnOre <%s> \n", "RL");

    char name[26] = {0};
    long long name_got = 0;
    // Up to 25 bytes are copied into a 26-byte buffer, so the text always ends in a zero byte.
    if (exam + 97 >= 0 && static_cast<unsigned long long>(exam + 97) < size) {
        const unsigned long long left = size - static_cast<unsigned long long>(exam + 97);
        name_got = left < 25 ? static_cast<long long>(left) : 25;
        std::memcpy(name, file + exam + 97, static_cast<std::size_t>(name_got));
    }
    if (name_got < 25) std::printf("%d bytes read for patname\n", static_cast<int>(name_got));
    // The scan name keeps at most 16 characters, stopping at the first zero byte.
    g.scan_name.assign(name, strnlen(name, 16));
    std::printf("ScnName <%s> \n", g.scan_name.c_str());

    f32(exam + 310, g.start_us, "%d bytes read for exam time\n");
    g.start_text = start_time_text(g.start_us);
    std::printf("1st axial start time:   %f \n", g.start_us);
    std::printf("Start Time <%s> \n", g.start_text.c_str());

    i32(image + 14, g.datetime, "%d bytes read for datetime\n");
    g.date_text = date_text(g.datetime);
    std::printf("DateTime <%d>\n", g.datetime);
    std::printf("AsqNo <%s>\n", g.date_text.c_str());

    i16(image + 10, g.series, "%d bytes read for series no.\n");
    std::printf("Series No.<%d> \n", g.series);
    i16(image + 12, g.image_no, "%d bytes read for img no.\n");
    // With no_plane, the plane number comes from the image header; otherwise the caller's plane
    // wins.
    g.plane = plane == no_plane ? g.image_no : plane;
    std::printf("Internal header PlaneNo <%d> \n", g.image_no);
    std::printf("File PlaneNo <%d> \n", g.plane);

    f32(image + 26, g.thick, "%d bytes read for slice thickness\n");
    f32(image + 116, g.spacing, "%d bytes read for scan spacing\n");
    g.plane_cm = plane_position(g.plane, g.thick, g.spacing);
    std::printf("slice thickness <%f mm.> \n", g.thick);
    std::printf("scan spacing <%f mm.> \n", g.spacing);
    std::printf("PlnCm <%8.4f cm.> \n", g.plane_cm);
}

int check_genesis(const GenesisHdr& g, std::size_t size, const std::string& name)
{
    const char* n = name.c_str();
    const long long bytes = static_cast<long long>(size);
    // A short layout is refused first, because the positions and sizes tested below may then be
    // zero-filled.
    if (g.short_layout) {
        std::printf("g_otherim: %s: file too short to hold a Genesis header\n", n);
        return -1;
    }
    if (g.exam_pos < 0 || g.exam_pos >= bytes || g.image_pos < 0 || g.image_pos >= bytes) {
        std::printf("g_otherim: %s: header positions %d (exam) and %d (image) must lie inside the file of %lld bytes\n",
                    n, g.exam_pos, g.image_pos, bytes);
        return -1;
    }
    if (g.wid < 1 || g.wid > 32767 || g.hgt < 1 || g.hgt > 32767) {
        std::printf("g_otherim: %s: image size %d x %d outside 1 to 32767\n", n, g.wid, g.hgt);
        return -1;
    }
    if (g.bits != 8 && g.bits != 16) {
        std::printf("g_otherim: %s: %d bits per pixel (8 or 16 are read)\n", n, g.bits);
        return -1;
    }
    if (g.hdr_len < 0 || g.hdr_len > bytes) {
        std::printf("g_otherim: %s: pixel data position %d outside the file of %lld bytes\n", n, g.hdr_len, bytes);
        return -1;
    }
    // Width and height are at most 32767 and datsiz at most 2 here, so the product fits easily in
    // long long: 256 x 256 x 2 needs 131072 bytes after hdr_len.
    const long long need = static_cast<long long>(g.wid) * g.hgt * g.datsiz;
    if (bytes - g.hdr_len < need) {
        std::printf("g_otherim: %s: pixel data truncated: %lld of %lld bytes\n", n, bytes - g.hdr_len, need);
        return -1;
    }
    return 0;
}

void genesis_pixels(const uint8_t* data, long count, int datsiz, int16_t* out)
{
    // 16-bit pixels are byte-swapped straight into out; 8-bit pixels are copied into the front of
    // out and handed to widen_buf there.
    if (datsiz == 2) {
        swap_bytes(data, out, 2 * count);
        return;
    }
    std::memcpy(out, data, static_cast<std::size_t>(count));
    int b = 1;
    widen_buf(out, count, b);
}

} // namespace slicestack

int g_otherim(const std::string& name, int plane, int option)
{
    using namespace slicestack;
    // Only option 1 is read; any other returns -1 before the file is opened.
    if (option != 1) {
        std::printf("g_otherim: option %d unknown\n", option);
        return -1;
    }
    // Both separators count: the name as the system spells it is opened,
    // the name as written is reported.
    const int fd = open_input(native_path(name));
    struct stat st {};
    // EINVAL from open_input is reported as a non-regular file unless the name holds a zero byte;
    // every other failure goes to sys_err.
    if (fd < 0 && errno == EINVAL && !has_zero_byte(name)) {
        con_err("g_otherim: " + name + ": not a regular file\n");
        return -1;
    }
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        sys_err(("g_otherim: " + name).c_str());
        if (fd >= 0) ::close(fd);
        return -1;
    }

    // The whole file, so that every field and the pixel data are read from
    // one buffer whose end bounds every read.
    std::vector<uint8_t> file;
    try {
        file.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        std::printf("g_otherim: %s: no memory for %lld bytes\n", name.c_str(), static_cast<long long>(st.st_size));
        ::close(fd);
        // -2 marks a memory failure, as when grow_img_buf fails below.
        return -2;
    }
    const long long got = read_full(fd, file.data(), file.size());
    if (got < 0) {
        sys_err(("g_otherim: " + name).c_str());
        ::close(fd);
        return -1;
    }
    // read_full may return fewer bytes than fstat gave, so the buffer is cut to what was read, and
    // every later bound uses that length.
    file.resize(static_cast<std::size_t>(got));

    set_text(imhdr.Typ, "mri");
    GenesisHdr g;
    decode_genesis(file.data(), file.size(), plane, g);
    if (check_genesis(g, file.size(), name) < 0) {
        ::close(fd);
        // Return codes: -1 for open, read or option failures, -2 for memory, -4 for a refused
        // header, -3 for no pixels, and otherwise the open descriptor.
        return -4;
    }

    const long count = static_cast<long>(g.wid) * g.hgt;
    if (!grow_img_buf(static_cast<std::size_t>(count) * 2)) {
        ::close(fd);
        return -2;
    }
    const uint8_t* data = file.data() + g.hdr_len;
    const long bytes = count * g.datsiz;
    // Up to five raw 16-bit words are shown before the byte order is turned, and only while two
    // whole bytes remain.
    for (long i = 0; i < 5 && 2 * i + 1 < bytes; ++i) {
        int16_t v;
        std::memcpy(&v, data + 2 * i, sizeof v);
        std::printf(" %d ", v);
    }
    std::printf("... ");
    if (g.datsiz == 2) std::printf("Swapping TRUE\n");
    genesis_pixels(data, count, g.datsiz, img_buf.data());

    imhdr.Wid = g.wid;
    imhdr.Hgt = g.hgt;
    // Pixels are stored as 16-bit whatever the file held, so DatSiz is 2 even for 8-bit data,
    // while NBlk counts the file's own bytes.
    imhdr.DatSiz = 2;
    imhdr.NBlk = static_cast<int>(bytes / 512);
    imhdr.CmPix = g.cm_pix;
    cm_pix_hgt = g.cm_pix_hgt;
    imhdr.CmPln = g.plane_cm;
    imhdr.Pln = g.plane;
    imhdr.ScnTim = g.scn_tim;
    set_text(imhdr.Orien, "RL");
    set_text(imhdr.Tim, g.start_text.c_str());
    set_text(imhdr.Asn, g.date_text.c_str());

    if (count <= 0) {
        ::close(fd);
        return -3;
    }
    show_range(img_buf.data(), count);
    // The descriptor is returned still open; closing it is left to the caller.
    return fd;
}
