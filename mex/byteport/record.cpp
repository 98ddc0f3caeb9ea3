// The header record of byteport: field reversal, geometry and summary.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "port.h"

namespace byteport {

namespace {

constexpr Field f16(std::size_t o) { return {o, 2}; }
constexpr Field f32(std::size_t o) { return {o, 4}; }

// A text field up to its first zero byte, never beyond its width.
std::string text(const Record& r, std::size_t offset, std::size_t width)
{
    const auto* p = reinterpret_cast<const char*>(r.data() + offset);
    return std::string(p, strnlen(p, width));
}

char chr(const Record& r, std::size_t offset) { return char(r[offset]); }

int dim(const Record& r, int i) { return get16(r, off::dim + 2 * std::size_t(i)); }

double pixdim(const Record& r, int i) { return getf(r, off::pixdim + 4 * std::size_t(i)); }

// bitpix as read in this machine's order -> bits, for both orders of 8..64.
int bits_of(int bitpix, bool& foreign)
{
    switch (bitpix) {
    case 8: case 16: case 32: case 64: foreign = true; return bitpix;
    case 2048: foreign = false; return 8;
    case 4096: foreign = false; return 16;
    case 8192: foreign = false; return 32;
    case 16384: foreign = false; return 64;
    }
    return 0;
}

} // namespace

std::string strf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string s(n > 0 ? std::size_t(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(s.data(), s.size() + 1, format, again);
    va_end(again);
    std::erase(s, '\0');
    return s;
}

const std::array<Field, 44> kNumericFields = {{
    f32(0),                                                    // sizeof_hdr
    f32(32), f16(36),                                          // extents, session_error
    f16(40), f16(42), f16(44), f16(46), f16(48), f16(50), f16(52), f16(54),   // dim[8]
    f16(68), f16(70), f16(72), f16(74),                        // unused1 datatype bitpix dim_un0
    f32(76), f32(80), f32(84), f32(88), f32(92), f32(96), f32(100), f32(104), // pixdim[8]
    f32(108), f32(112), f32(116), f32(120),                    // vox_offset funused1..3
    f32(124), f32(128), f32(132), f32(136),                    // cal_max cal_min compressed verified
    f32(140), f32(144),                                        // glmax glmin
    f16(253), f16(255), f16(257),                              // origin in originator
    f32(316), f32(320), f32(324), f32(328),                    // views vols_added start_field field_skip
    f32(332), f32(336), f32(340), f32(344),                    // omax omin smax smin
}};

std::int16_t get16(const Record& r, std::size_t offset)
{
    std::int16_t v;
    std::memcpy(&v, r.data() + offset, sizeof v);
    return v;
}

std::int32_t get32(const Record& r, std::size_t offset)
{
    std::int32_t v;
    std::memcpy(&v, r.data() + offset, sizeof v);
    return v;
}

float getf(const Record& r, std::size_t offset)
{
    float v;
    std::memcpy(&v, r.data() + offset, sizeof v);
    return v;
}

void put16(Record& r, std::size_t offset, std::int16_t v)
{
    std::memcpy(r.data() + offset, &v, sizeof v);
}

int swap_bytes(unsigned char* buf, int n, const Print& print)
{
    if (n > 8) {
        print("swap_bytes: no of bytes can not exceed 8\n");
        return -1;
    }
    unsigned char aside[8];
    std::memcpy(aside, buf, std::size_t(n));
    for (int i = 0; i < n; ++i)
        buf[i] = aside[n - 1 - i];
    return 0;
}

void reverse_record(Record& r)
{
    const Print quiet = [](const std::string&) {};
    for (const Field& f : kNumericFields)
        swap_bytes(r.data() + f.offset, f.size, quiet);
}

Layout layout(const Record& stored, const Record& rev)
{
    Layout l;
    bool foreign = false;
    l.bits = bits_of(get16(rev, off::bitpix), foreign);
    if (l.bits == 0) {
        l.dim4 = dim(stored, 4);
        l.volumes = l.dim4 < 1 ? 1 : l.dim4;
        return l;
    }
    l.order = foreign ? Layout::foreign : Layout::native;
    const Record& right = foreign ? rev : stored;
    l.x = dim(right, 1);
    l.y = dim(right, 2);
    l.z = dim(right, 3);
    l.dim4 = dim(right, 4);
    // A record with no volume count (0 or less) describes one volume.
    l.volumes = l.dim4 < 1 ? 1 : l.dim4;
    l.reverse_data = l.bits != 8;
    return l;
}

std::string summary(const Record& rev, const Layout& l)
{
    std::string s = "\nKEY\n";
    s += strf("size of header: %d\n", get32(rev, off::sizeof_hdr));
    s += strf("data_type: %s\n", text(rev, off::data_type, 10).c_str());
    s += strf("db_name: %s\n", text(rev, off::db_name, 18).c_str());
    s += strf("extents: %d\n", get32(rev, off::extents));
    s += strf("hdr.hk.regular : %c\n", chr(rev, off::regular));
    s += strf("hdr.hk.hkey_un0 : %c\n", chr(rev, off::hkey_un0));

    s += "\nDIMENSIONS\n";
    s += strf("No. of dimensions: %d\n", dim(rev, 0));
    s += strf("dimX: %d\n", dim(rev, 1));
    s += strf("dimY: %d\n", dim(rev, 2));
    s += strf("dimZ: %d\n", dim(rev, 3));
    s += strf("Scan Duration (secs) : %d\n", dim(rev, 5));
    for (int i = 5; i <= 7; ++i)
        s += strf("hdr.dime.dim[%d]: %d\n", i, dim(rev, i));
    s += strf("Bits per pixel : %d\n", get16(rev, off::bitpix));
    s += strf("No. of Volumes : %d (actual: %d)\n", dim(rev, 4), l.volumes);
    s += strf("dim_un0 : %d\n", get16(rev, off::dim_un0));
    s += strf("pixdem DX,DY,DZ : %8.4f %8.4f  %8.4f\n", pixdim(rev, 1), pixdim(rev, 2),
             pixdim(rev, 3));
    for (int i = 4; i <= 7; ++i)
        s += strf("hdr.dime.pixdim[%i]: %8.4f\n", i, pixdim(rev, i));
    s += strf("pixel offset : %8.4f\n", double(getf(rev, off::vox_offset)));
    s += strf("Scale : %8.4f\n", double(getf(rev, off::funused1)));
    s += strf("global max : %d\n", get32(rev, off::glmax));
    s += strf("global min : %d\n", get32(rev, off::glmin));

    const std::string descrip = text(rev, off::descrip, 80);
    s += "\nHISTORY\n";
    s += strf("description: %s\n", descrip.c_str());
    s += strf("aux_file: %s\n", text(rev, off::aux_file, 24).c_str());
    s += strf("orient: %c\n", chr(rev, off::orient));
    s += strf("origin: %d  %d  %d\n", get16(rev, off::originator), get16(rev, off::originator + 2),
             get16(rev, off::originator + 4));
    s += strf("generated: %s\n", text(rev, off::generated, 10).c_str());
    s += strf("scannum: %s\n", text(rev, off::scannum, 10).c_str());
    s += strf("patient_id: %s\n", text(rev, off::patient_id, 10).c_str());
    s += strf("exp_date: %s\n", text(rev, off::exp_date, 10).c_str());
    s += strf("exp_time: %s\n", text(rev, off::exp_time, 10).c_str());
    s += strf("descrip: %s\n", descrip.c_str());
    s += "_______\n";
    return s;
}

void set_one_volume(Record& rev, const Layout& l)
{
    // The reversed record is written as it is: in this machine's order when
    // the input was foreign, else in the foreign order, and so is dim[4].
    put16(rev, off::dim + 8, 1);
    if (l.order == Layout::native)
        swap_bytes(rev.data() + off::dim + 8, 2, [](const std::string&) {});
}

void reverse_voxels(unsigned char* data, std::size_t count, int bytes)
{
    const Print quiet = [](const std::string&) {};
    for (std::size_t i = 0; i < count; ++i)
        swap_bytes(data + i * std::size_t(bytes), bytes, quiet);
}

std::string nifti_tag(const Record& stored)
{
    // Text, so in either byte order at offset 344, where ANALYZE has smin.
    for (const char* tag : {"n+1", "ni1"})
        if (std::memcmp(stored.data() + 344, tag, 4) == 0)
            return tag;
    return "";
}

std::string image_name(const std::string& header)
{
    return header.substr(0, header.size() < 3 ? 0 : header.size() - 3) + "img";
}

} // namespace byteport
