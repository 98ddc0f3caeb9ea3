// byteport's computation: byte-order reversal of the 348-byte ANALYZE header
// record, the geometry it describes, the printed summary, and the conversion
// of a pair on disk. No MATLAB types: the plug-in's glue hands in the name and
// a printer, and raises the returned error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace byteport {

constexpr std::size_t kHeaderSize = 348;
using Record = std::array<unsigned char, kHeaderSize>;

// Receives every printed line (no embedded zero bytes).
using Print = std::function<void(const std::string&)>;

// printf into a string, zero bytes dropped (a '\0' char printed with %c),
// so that the host prints the whole line.
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A numeric field of the record: its offset and width in bytes.
struct Field {
    std::size_t offset;
    int size;
};

// Every numeric field of the record (int16, int32, float32, and the three
// int16 of `originator`), in record order; text and char fields are absent.
extern const std::array<Field, 44> kNumericFields;

// Offsets the conversion reads.
namespace off {
constexpr std::size_t sizeof_hdr = 0, data_type = 4, db_name = 14, extents = 32, regular = 38,
                      hkey_un0 = 39, dim = 40, datatype = 70, bitpix = 72, dim_un0 = 74,
                      pixdim = 76, vox_offset = 108, funused1 = 112, glmax = 140, glmin = 144,
                      descrip = 148, aux_file = 228, orient = 252, originator = 253,
                      generated = 263, scannum = 273, patient_id = 283, exp_date = 293,
                      exp_time = 303;
}

// Native-order access to the record's fields.
std::int16_t get16(const Record& r, std::size_t offset);
std::int32_t get32(const Record& r, std::size_t offset);
float getf(const Record& r, std::size_t offset);
void put16(Record& r, std::size_t offset, std::int16_t v);

// Reverses the n bytes at buf; n above 8 is refused (prints why, returns -1).
int swap_bytes(unsigned char* buf, int n, const Print& print);

// Reverses the byte order of every numeric field in place.
void reverse_record(Record& r);

// What the reversed record says about the pair.
struct Layout {
    enum Order {
        foreign,   // the input was in the other byte order; the reversed record is right
        native,    // the input was in this machine's order; its own values are right
        unknown,   // bitpix is none of 8, 16, 32, 64 in either order
    } order = unknown;
    int bits = 0;                            // bits per voxel
    std::int64_t x = 0, y = 0, z = 0;        // columns, rows, planes
    int dim4 = 0;                            // volume count as the record gives it
    int volumes = 1;                         // volumes converted: dim4, at least 1
    bool reverse_data = false;               // voxels wider than one byte

    int bytes() const { return bits / 8; }
};

// Layout from the record as read (`stored`) and its reversal (`rev`).
Layout layout(const Record& stored, const Record& rev);

// The printed header summary, from KEY to the closing rule.
std::string summary(const Record& rev, const Layout& l);

// Sets dim[4] = 1 in the byte order of the record `rev` is written in.
void set_one_volume(Record& rev, const Layout& l);

// Reverses every voxel of `count` voxels of `bytes` bytes each.
void reverse_voxels(unsigned char* data, std::size_t count, int bytes);

// NIfTI-1's magic text ("n+1" or "ni1") where the record carries it, else "".
std::string nifti_tag(const Record& stored);

// Image file name of a header name: its last three characters become "img".
std::string image_name(const std::string& header);

// Converts the pair named `arg` (header name with or without ".hdr"): prints
// the summary and every failure, writes the converted pair or the split
// volumes. Returns nullptr on success, else the error text to raise.
const char* convert(const std::string& arg, const Print& print);

} // namespace byteport
