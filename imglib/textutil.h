// Text utilities: splitting, paths, counting, decimal numbers, printing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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
// True when text ends with tail (a name with its suffix).
inline bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }
void prt_lines(const char* const* lines, int n);
// Reads f up to and including the next occurrence of text; its length, or -1 at end of file.
int skip_to(std::FILE* f, const char* text);

// A decimal integer as C's "%d" and strtol read it: leading white space, an
// optional sign, then digits up to the first other character; a value beyond
// int's range becomes the nearest end of it. Returns the characters used, or
// 0 when no digit follows (v is then 0).
std::size_t scan_dec(const char* text, int& v);
// The decimal integer at the start of text, 0 without one (rule of scan_dec).
int dec_int(const char* text);

// A command-line number: the whole text a finite decimal (strtod's form);
// false for anything else (empty, trailing text, inf, nan, out of range).
bool parse_number(const char* text, double& v);

// Text formatted as printf formats it, of any length.
std::string text_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same from a va_list, appended to text.
void append_vprintf(std::string& text, const char* fmt, va_list ap);
// "hh:mm:ss" of a number of seconds; hours are not wrapped at 24.
std::string hms_text(int secs);
// Parses "hh:mm:ss": hours of 1 to 4 digits, minutes and seconds of 1 or 2,
// blanks allowed around the whole text. False when the text is not of that form.
bool parse_hms(const char* text, int& h, int& m, int& s);
