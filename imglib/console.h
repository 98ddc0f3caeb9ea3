// The command-line frame every program of the suite uses: the shared image
// descriptor and work buffers, errors and stops, help and version. List
// batches, console input, text utilities and positioned block I/O have
// headers of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "bigbuf.h"

// ---------------------------------------------------------------------------
// Current-image descriptor: what the last reader found, whatever the format.
// Text fields hold their documented width plus a terminator; set them with
// set_text so that an overlong text is cut instead of overrunning.
struct ImHdr {
    char Asn[7];      // acquisition date
    char Tim[9];      // time of the image (hh:mm:ss)
    char File[17];    // file name text
    char Typ[4];      // "pet", "mri" or "ras"
    int DatSiz;       // bytes per stored voxel
    int Wid, Hgt;     // columns, rows
    int Pln, Frm;     // plane and frame of this slice
    int Blk0, NBlk;   // first data block, number of blocks (512 bytes each)
    float FMin, FMax; // physical values of the smallest and largest stored value
    float CmPix;      // pixel size, cm
    float CmPln;      // plane position or spacing, cm
    char Orien[3];    // orientation code
    int ScnTim;       // scan (frame) duration, s
    int ColorCoded;   // non-zero: the image carries a colour lookup table
    int FilePacked;   // pack type of the stored data, 0 = plain
};
// The records the readers fill (this descriptor, the work buffers below, the
// header record, the plane scale and the data range) are kept per thread:
// a plane worker (workers.h) reads planes with records of its own.
extern thread_local constinit ImHdr imhdr;

// Copies src into a fixed text field, cut to the field width, always terminated.
template <std::size_t N>
void set_text(char (&dst)[N], const char* src)
{
    std::size_t i = 0;
    for (; src && src[i] && i + 1 < N; ++i) dst[i] = src[i];
    for (; i < N; ++i) dst[i] = '\0';
}

// Appends mark to the text of a fixed field (after a blank), so that a file
// tells which way it was made. The field's own text, less trailing blanks,
// is cut where both do not fit: the mark is always kept whole.
template <std::size_t N>
void mark_text(char (&dst)[N], const char* mark)
{
    std::size_t len = 0;
    while (len < N && dst[len]) ++len;
    while (len > 0 && dst[len - 1] == ' ') --len;
    std::size_t m = 0;
    while (mark[m]) ++m;
    if (m + 1 > N) m = N - 1;
    const std::size_t room = N - 1 - m;
    std::size_t keep = len < room ? len : room;
    if (keep > 0 && keep + 1 > room) keep = room - 1; // room for the blank
    std::size_t i = keep;
    if (keep > 0) dst[i++] = ' ';
    for (std::size_t j = 0; j < m; ++j) dst[i++] = mark[j];
    for (; i < N; ++i) dst[i] = '\0';
}

// ---------------------------------------------------------------------------
// Work buffers, allocated once per run and enlarged (never shrunk) on demand.
// Their storage starts on a page boundary: the system copies file data into
// such memory several times faster than into memory that starts a few bytes
// past one, where the heap puts large blocks.
extern thread_local constinit std::vector<int16_t, BigAlloc<int16_t>> img_buf; // 16-bit image buffer
extern thread_local constinit std::vector<uint8_t, BigAlloc<uint8_t>> byte_buf; // byte buffer

// Allocates both buffers (sizes in bytes); returns size16, or -1.
long alloc_bufs(std::size_t size16, std::size_t size8);
// Enlarges the 16-bit buffer to at least `bytes` bytes; false when memory fails.
bool grow_img_buf(std::size_t bytes);
// Enlarges the byte buffer to at least `bytes` bytes; false when memory fails.
bool grow_byte_buf(std::size_t bytes);
// The 16-bit buffer seen as raw bytes (for reading stored data into it).
inline unsigned char* img_bytes() { return reinterpret_cast<unsigned char*>(img_buf.data()); }

// ---------------------------------------------------------------------------
// Errors and stops.

// System error report on stderr: the text of sys_err_text (console_out.h)
// (kept in order on a plane worker).
void sys_err(const char* text);
// Fatal stop: throws stop_error(msg) (error.h), which the start-up prints as
// "%s\n\n" before it ends the run with status -1, temporaries removed. On a
// plane worker the loop throws it on once the planes before are printed.
[[noreturn]] void fatal(const char* msg);

// ---------------------------------------------------------------------------
// Standard output.

// Flushes standard output; false when that or an earlier write failed. The
// programs check it before they put their outputs in place, and plane loops
// after each plane, so that a run whose console is lost stops as failed.
bool stdout_ok();

// ---------------------------------------------------------------------------
// Command line.

// The word that asks a program for the textbook form of its method.
inline constexpr char textbook_flag[] = "--textbook";
// The word that asks kinmap and refmap for a map of 32-bit floats in its
// own units (scale factor 1).
inline constexpr char float_flag[] = "--float";
// The word that asks kinmap and regionplot for Patlak frame times from each
// frame's own header (start and duration) instead of the blood file's first
// line and contiguous frames.
inline constexpr char header_times_flag[] = "--header-times";

// Removes every word after the program name that equals flag, keeping the
// order of the others (argv[argc] stays null); true when there was one.
bool take_flag(int& argc, char** argv, const char* flag);

// True for "h", "help", "-h" and "--help".
bool is_help(const char* arg);
// Handles "--version" as the only argument: prints the suite's version and
// returns true (the caller exits 0).
bool show_version(int argc, char** argv);
