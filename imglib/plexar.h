// Plexar slice files (".sav"): slice naming with base-62 plane and frame
// digits, the 143-character header text, the packed pixel format and the
// slice reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ondisk.h"

// ---------------------------------------------------------------------------
// Naming. A slice name is <base><plane digit><frame digit>.sav; the frame
// digit is the fifth character from the end, the plane digit the sixth.

// The 62 digits in value order.
extern const char b62_digits[];
// Digit of v (0..61), or '\0' when v has none.
char dig62(int v);
// Value of a digit (0..61), or -1 for a character outside the digit set.
int val62(int c);
// "<base><plane digit><frame digit>.sav"; empty when plane or frame has no digit.
std::string sav_name(const std::string& base, int plane, int frame);
// Overwrite the frame (fifth from the end) or plane (sixth from the end) digit
// of a slice name in place: 0, or -1 when the name is too short or v has no digit.
int set_frm_dig(std::string& name, int frame);
int set_pln_dig(std::string& name, int plane);
// Plane and frame coded in a slice name: 0, or -1 when the name is too short
// or either code character is no digit.
int sav_code(const std::string& name, int& plane, int& frame);

// ---------------------------------------------------------------------------
// Header text, 143 characters at offset 0 of every slice file.

constexpr int IMHDR_LEN = 143;
constexpr int PLX_BLK = 512; // bytes per data block

// Reads the header of the open file fd into imhdr. Fields that cannot be
// read are reported and left at 0 (texts empty). Always 0.
int r_imhdr(int fd);
// Writes imhdr as the header text at offset 0 of fd: 0, or -1 after a report
// (nothing is written when a value does not fit its column).
int w_imhdr(int fd);
// Builds the 143 header characters from imhdr into out: 0, or -1 after a
// report when a value does not fit its column.
int fmt_imhdr(char (&out)[IMHDR_LEN + 1]);
// One range value in 8 characters and a blank at buf (buf holds 10 bytes):
// as many decimals as the magnitude allows; a value too wide for eight
// characters without decimals (from 100000000, or -10000000) in exponent
// form, without '+' and leading exponent zeros: "1.2346e8", "-1.235e7".
int fmt_rng(char* buf, float value);

// ---------------------------------------------------------------------------
// Packed pixel data. Pack types: 0 plain, 1 16-bit first differences,
// 2 16-bit as they are, 3 8-bit; types 1 and 2 hold a low-byte plane and a
// high-byte plane, each run-length coded.

// Decodes a run-length coded plane of n bytes from src (src_len bytes
// available) into dst: the number of source bytes consumed, -1 when the
// packets run past src_len, -2 when a packet would produce more than n bytes.
long unrun_bytes(const uint8_t* src, std::size_t src_len, uint8_t* dst, std::size_t n);
// dst byte 2i = lo[i], byte 2i+1 = hi[i], for i below n.
void join_bytes(const uint8_t* lo, const uint8_t* hi, uint8_t* dst, std::size_t n);
// Unpacks in place: buf holds `have` bytes of packed stream on entry and the
// `size` unpacked bytes on return; cap is the bytes buf can hold. 0, or -1
// after a message (buffer then unchanged).
int unpack_buf(void* buf, std::size_t cap, std::size_t have, long size, int type);
// Writes size bytes of buf unpacked at the current position of fd and sets
// nblk to the 512-byte blocks they take: the pack type (0), or -1.
// `bytes` (1 for byte data) does not change what is written.
int w_imdat(int fd, const void* buf, long size, int bytes, int& nblk);

// ---------------------------------------------------------------------------
// Slice reader.

// Largest slice image accepted, in bytes after widening or unpacking.
constexpr long PLX_MAX_IMG = 1L << 30;

// Reads the slice file path into the 16-bit image buffer, imhdr describing
// it (DatSiz 2), its range in Dmin/Dmax. The open descriptor, which the caller
// closes; -1 when the file cannot be opened, is malformed or cannot be
// unpacked; -2 when the buffer cannot be enlarged.
int g_image(const char* path);
