// Plexar slice naming and the header text.
#include "plexar.h"

#include "blockio.h"
#include "console.h"
#include "pixbuf.h"
#include "textutil.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char b62_digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

char dig62(int v)
{
    if (v < 0 || v > 61) return '\0';
    return b62_digits[v];
}

int val62(int c)
{
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
    if (c >= '0' && c <= '9') return c - '0';
    return -1;
}

std::string sav_name(const std::string& base, int plane, int frame)
{
    const char p = dig62(plane), f = dig62(frame);
    if (!p || !f) return {};
    return base + p + f + ".sav";
}

// Overwrites the digit `back` characters from the end of name.
static int set_dig(std::string& name, std::size_t back, int v)
{
    const char d = dig62(v);
    if (!d || name.size() < back) return -1;
    name[name.size() - back] = d;
    return 0;
}

int set_frm_dig(std::string& name, int frame) { return set_dig(name, 5, frame); }
int set_pln_dig(std::string& name, int plane) { return set_dig(name, 6, plane); }

int sav_code(const std::string& name, int& plane, int& frame)
{
    if (name.size() < 6) return -1;
    const int p = val62(static_cast<unsigned char>(name[name.size() - 6]));
    const int f = val62(static_cast<unsigned char>(name[name.size() - 5]));
    if (p < 0 || f < 0) return -1;
    plane = p;
    frame = f;
    return 0;
}

// ---------------------------------------------------------------------------
// Header text.

namespace {

// One column of the header: offset and width.
struct Col {
    int off, wid;
};
constexpr Col C_ASN{0, 7}, C_TIM{7, 9}, C_FILE{16, 17}, C_TYP{33, 5}, C_DATSIZ{38, 6},
    C_WID{44, 6}, C_HGT{50, 6}, C_PLN{56, 6}, C_FRM{62, 6}, C_BLK0{68, 6}, C_NBLK{74, 6},
    C_FMIN{80, 9}, C_FMAX{89, 9}, C_CMPIX{98, 9}, C_CMPLN{107, 9}, C_ORIEN{116, 3},
    C_SCNTIM{123, 6}, C_COLOR{129, 4}, C_PACK{133, 10};

// Copies text (without its terminator) into its column, never past it.
void put(char* hdr, Col c, const char* text)
{
    const std::size_t n = std::strlen(text);
    std::memcpy(hdr + c.off, text, n < static_cast<std::size_t>(c.wid) ? n : c.wid);
}

// A real number in 8 characters and a blank: dec decimals, fewer when the
// value is too wide for them; when no fixed form fits, the exponent form with
// as many digits as fit, written without '+' and leading zeros ("1.2346e8").
int put_real(char* buf, double v, int dec)
{
    char tmp[64];
    for (; dec >= 0; --dec) {
        if (std::snprintf(tmp, sizeof tmp, "%8.*f ", dec, v) == 9) {
            std::memcpy(buf, tmp, 10);
            return 9;
        }
    }
    for (int p = 6; p >= 0; --p) {
        std::snprintf(tmp, sizeof tmp, "%.*e", p, v);
        char* e = std::strchr(tmp, 'e');
        if (e) { // "e+08" -> "e8", "e-05" -> "e-5"
            char* d = e + 1;
            const char* s = e + 1;
            if (*s == '+') ++s;
            else if (*s == '-') *d++ = *s++;
            while (*s == '0' && s[1]) ++s;
            std::memmove(d, s, std::strlen(s) + 1);
        }
        if (std::strlen(tmp) <= 8) {
            std::snprintf(buf, 10, "%8s ", tmp);
            return 9;
        }
    }
    std::memcpy(buf, "       0 ", 10); // not reached for any float
    return 9;
}

// Up to `want` whole numbers one after another, each read by the suite's
// decimal rule (scan_dec). Returns how many were found.
int scan_ints(const char* text, int* out, int want)
{
    int found = 0;
    const char* p = text;
    while (found < want) {
        const std::size_t used = scan_dec(p, out[found]);
        if (used == 0) break;
        ++found;
        p += used;
    }
    return found;
}

int scan_reals(const char* text, float* out, int want)
{
    int found = 0;
    const char* p = text;
    while (found < want) {
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (end == p) break;
        out[found++] = static_cast<float>(v);
        p = end;
    }
    return found;
}

// Reads one header column into a terminated text; false after the tag's report.
bool r_col(int fd, Col c, char* text, const char* tag)
{
    std::memset(text, 0, c.wid + 1);
    const long got = r_fbuf(fd, c.off, text, c.wid);
    if (got < 0) {
        sys_err(tag);
        std::memset(text, 0, c.wid + 1);
        return false;
    }
    return true;
}

// A pair of numbers read from the two columns starting at c (both 0 unless
// both are found).
void r_int_pair(int fd, Col c, int& a, int& b, const char* tag)
{
    char text[16];
    int v[2] = {0, 0};
    a = b = 0;
    if (r_col(fd, Col{c.off, 2 * c.wid}, text, tag) && scan_ints(text, v, 2) == 2) {
        a = v[0];
        b = v[1];
    }
}

void r_real_pair(int fd, Col c, float& a, float& b, const char* tag)
{
    char text[24];
    float v[2] = {0, 0};
    a = b = 0;
    if (r_col(fd, Col{c.off, 2 * c.wid}, text, tag) && scan_reals(text, v, 2) == 2) {
        a = v[0];
        b = v[1];
    }
}

int r_int(int fd, Col c, const char* tag)
{
    char text[16];
    int v = 0;
    if (r_col(fd, c, text, tag) && scan_ints(text, &v, 1) == 1) return v;
    return 0;
}

// Text of `len` characters at c, terminated after its width.
template <std::size_t N>
void r_text(int fd, Col c, int len, char (&dst)[N], const char* tag)
{
    static_assert(N >= 2 && N <= 24);
    if (len >= static_cast<int>(N)) len = static_cast<int>(N) - 1;
    char text[24];
    r_col(fd, Col{c.off, len}, text, tag);
    std::memcpy(dst, text, len);
    dst[len] = '\0';
}

} // namespace

int fmt_rng(char* buf, float value)
{
    const float mag = std::fabs(value);
    int dec = 0; // also from 1000000 on, while the digits fit; then the exponent form
    if (mag < 10.0f)
        dec = 5;
    else if (mag < 100.0f)
        dec = 4;
    else if (mag < 1000.0f)
        dec = 3;
    else if (mag < 10000.0f)
        dec = 2;
    else if (mag < 100000.0f)
        dec = 1;
    return put_real(buf, value, dec);
}

int fmt_imhdr(char (&out)[IMHDR_LEN + 1])
{
    const ImHdr& h = imhdr;
    // The "%5d " columns hold 99999 down to -9999; a wider number would shift
    // every later column, so it is refused.
    const struct {
        const char* key;
        int v;
        Col c;
    } ints[] = {{"Dat Siz", h.DatSiz, C_DATSIZ}, {"Wid", h.Wid, C_WID},   {"Hgt", h.Hgt, C_HGT},
                {"Pln", h.Pln, C_PLN},           {"Frm", h.Frm, C_FRM},   {"Blk0", h.Blk0, C_BLK0},
                {"NBlk", h.NBlk, C_NBLK},        {"ScnTim", h.ScnTim, C_SCNTIM}};
    for (const auto& f : ints) {
        if (f.v > 99999 || f.v < -9999) {
            std::printf("w_imhdr %s %d does not fit its column\n", f.key, f.v);
            return -1;
        }
    }
    if (h.FilePacked > 99) {
        std::printf("w_imhdr pack type %d does not fit its column\n", h.FilePacked);
        return -1;
    }

    std::memset(out, ' ', IMHDR_LEN);
    out[IMHDR_LEN] = '\0';
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "%.6s ", h.Asn);
    put(out, C_ASN, tmp);
    std::snprintf(tmp, sizeof tmp, "%.8s ", h.Tim);
    put(out, C_TIM, tmp);
    std::snprintf(tmp, sizeof tmp, "%.16s", h.File);
    put(out, C_FILE, tmp);
    std::snprintf(tmp, sizeof tmp, "%.3s  ", h.Typ);
    put(out, C_TYP, tmp);
    for (const auto& f : ints) {
        std::snprintf(tmp, sizeof tmp, "%5d ", f.v);
        put(out, f.c, tmp);
    }
    fmt_rng(tmp, h.FMin);
    put(out, C_FMIN, tmp);
    fmt_rng(tmp, h.FMax);
    put(out, C_FMAX, tmp);
    put_real(tmp, h.CmPix, 5);
    put(out, C_CMPIX, tmp);
    put_real(tmp, h.CmPln, 5);
    put(out, C_CMPLN, tmp);
    std::snprintf(tmp, sizeof tmp, "%.2s ", h.Orien);
    put(out, C_ORIEN, tmp);
    put(out, C_COLOR, h.ColorCoded ? "LUT " : "RAW ");
    if (h.FilePacked > 0)
        std::snprintf(tmp, sizeof tmp, "PACKED %2d ", h.FilePacked);
    else
        std::snprintf(tmp, sizeof tmp, "NOPACK  0 ");
    put(out, C_PACK, tmp);
    return 0;
}

int w_imhdr(int fd)
{
    char text[IMHDR_LEN + 1];
    if (fmt_imhdr(text) < 0) return -1;
    const long put_n = w_fbuf(fd, 0, text, IMHDR_LEN);
    if (put_n != IMHDR_LEN) {
        if (put_n >= 0) errno = ENOSPC; // a short write sets no error of its own
        sys_err("w_imhdr structure");
        return -1;
    }
    return 0;
}

int r_imhdr(int fd)
{
    ImHdr h{};
    imhdr = h;
    ImHdr& m = imhdr;
    r_text(fd, C_ASN, 6, m.Asn, "r_imhdr Asn");
    r_text(fd, C_TIM, 8, m.Tim, "r_imhdr Tim");
    r_text(fd, C_FILE, 16, m.File, "r_imhdr File");
    r_text(fd, C_TYP, 3, m.Typ, "r_imhdr Typ");
    m.DatSiz = r_int(fd, C_DATSIZ, "r_imhdr Dat Siz");
    r_int_pair(fd, C_WID, m.Wid, m.Hgt, "r_imhdr Wid");
    r_int_pair(fd, C_PLN, m.Pln, m.Frm, "r_imhdr Pln");
    r_int_pair(fd, C_BLK0, m.Blk0, m.NBlk, "r_imhdr Blks");
    r_real_pair(fd, C_FMIN, m.FMin, m.FMax, "r_imhdr Rng");
    r_real_pair(fd, C_CMPIX, m.CmPix, m.CmPln, "r_imhdr CmPix,Pln");
    r_text(fd, C_ORIEN, 2, m.Orien, "r_imhdr Orien");
    m.ScnTim = r_int(fd, C_SCNTIM, "r_imhdr ScnTim");

    char text[16];
    m.ColorCoded = r_col(fd, C_COLOR, text, "r_imhdr ColorCoded") && std::memcmp(text, "LUT", 3) == 0;
    m.FilePacked = 0;
    if (r_col(fd, C_PACK, text, "r_imhdr FilePacked") && std::memcmp(text, "PACKED", 6) == 0) {
        int v = 0;
        if (scan_ints(text + 7, &v, 1) == 1) m.FilePacked = v;
    }

    if (echo_range) {
        std::printf("Typ(%s) Asn(%s) Tim(%s) Dur(%d)\n", m.Typ, m.Asn, m.Tim, m.ScnTim);
        std::printf("FMin(%.2f) FMax(%.2f) ", m.FMin, m.FMax);
        if (std::strcmp(m.Typ, "ras") == 0) {
            if (m.ColorCoded) std::printf("LUT ");
            if (m.FilePacked > 0) std::printf("PACK Type: %d ", m.FilePacked);
        }
    }
    return 0;
}
