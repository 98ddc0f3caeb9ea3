// Command-line frame, list-file batches, shared image state and the small
// text and file utilities every program of the suite uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
extern ImHdr imhdr;

// Copies src into a fixed text field, cut to the field width, always terminated.
template <std::size_t N>
void set_text(char (&dst)[N], const char* src)
{
    std::size_t i = 0;
    for (; src && src[i] && i + 1 < N; ++i) dst[i] = src[i];
    for (; i < N; ++i) dst[i] = '\0';
}

// ---------------------------------------------------------------------------
// Work buffers, allocated once per run and enlarged (never shrunk) on demand.
extern std::vector<int16_t> img_buf; // 16-bit image buffer
extern std::vector<uint8_t> byte_buf; // byte buffer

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

// System error report on stderr: text, ": " when text is not empty, the
// system's description of errno, a line end.
void sys_err(const char* text);
// Fatal stop: prints "%s\n\n" on stdout and ends the program with status -1.
[[noreturn]] void fatal(const char* msg);

// ---------------------------------------------------------------------------
// Command line and list batches.

// True for "h", "help", "-h" and "--help".
bool is_help(const char* arg);
// Handles "--version" as the only argument: prints the suite's version and
// returns true (the caller exits 0).
bool show_version(int argc, char** argv);

// Runs the program once per entry of the first ".lst" argument; 1 when any run
// was started, else 0.
int do_lst(int argc, char** argv);
// Next entry of the list file: 1, or -1 at its end or when it cannot be opened.
int nxt_arg(const char* list_path, std::string& word);

// ---------------------------------------------------------------------------
// Console input.

// Reads one line (leading blanks and tabs skipped, line end removed); returns
// its length. The end of the input ends a line; input that has ended gives "".
int get_line(std::string& buf, std::FILE* in = stdin);
// First character of the next line, or dflt for an empty line or closed input.
int get_ans(int dflt, std::FILE* in = stdin);
// True once the input has ended or failed: prompts that repeat on an empty
// answer stop on it instead of asking forever.
bool input_closed(std::FILE* in = stdin);

// ---------------------------------------------------------------------------
// Text utilities.

int cp_bytes(const void* src, void* dst, int n);
int cnt_chr(const char* text, char c);
// Splits at the first c: position of c, -1 when there is none (head = text), 0 for an empty text.
int split_chr(const std::string& text, char c, std::string& head, std::string& tail);
// Splits at every c up to the first line end; returns the number of pieces.
// A c at the very end (or before the line end) starts no further piece.
int split_tok(const std::string& text, std::vector<std::string>& tokens, char c);
// Successive pieces of text separated by delim (text is cut in place); pass
// nullptr to continue one character after the previous cut. nullptr when no
// text was ever given.
char* nxt_tok(char* text, const char* delim);
// Directory (with its trailing separator as written), name and suffix of a
// path; '/' and '\\' both separate. The suffix is what follows the first dot
// of the last component; sfx is left unchanged when there is none.
void split_path(const std::string& path, std::string& dir, std::string& name, std::string& sfx);
// A name without its three-letter extension: "s01.img" gives "s01"; a name
// whose fourth character from the end is not a dot is kept whole.
std::string cut_ext(const std::string& name);
// The part of a path after its last separator.
std::string base_name(const std::string& path);
void prt_lines(const char* const* lines, int n);
// Reads f up to and including the next occurrence of text; its length, or -1 at end of file.
int skip_to(std::FILE* f, const char* text);

// ---------------------------------------------------------------------------
// Positioned block transfers on an open descriptor.
long r_fbuf(int fd, long offset, void* buf, std::size_t n);
long w_fbuf(int fd, long offset, const void* buf, std::size_t n);
