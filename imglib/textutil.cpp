// Text utilities: splitting, paths, counting, decimal numbers, printing.
#include "textutil.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <cstdarg>
#include <cstring>

int cp_bytes(const void* src, void* dst, int n)
{
    // memmove allows the ranges to overlap; a zero or negative n copies nothing and is returned as
    // given.
    if (n > 0) std::memmove(dst, src, static_cast<std::size_t>(n));
    return n;
}

int cnt_chr(const char* text, char c)
{
    int n = 0;
    for (; text && *text; ++text)
        if (*text == c) ++n;
    return n;
}

int split_chr(const std::string& text, char c, std::string& head, std::string& tail)
{
    if (text.empty()) return 0;
    const std::size_t pos = text.find(c);
    if (pos == std::string::npos) {
        head = text;
        return -1;
    }
    head = text.substr(0, pos);
    // The tail is only assigned when something follows c, so "ab," with ',' sets head to "ab",
    // leaves tail as it was and returns 2.
    if (pos + 1 < text.size()) tail = text.substr(pos + 1);
    return static_cast<int>(pos);
}

int split_tok(const std::string& text, std::vector<std::string>& tokens, char c)
{
    tokens.clear();
    if (text.empty() || text[0] == '\n') return 0;

    // Cut a terminated copy in place, as the pieces would be cut in the text
    // itself; each piece then runs up to the next terminator.
    std::vector<char> s(text.begin(), text.end());
    s.push_back('\0');
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; s[i] != '\0' && s[i] != '\n'; ++i) {
        if (s[i] != c) continue;
        s[i] = '\0';
        // A piece starts only after a c that is not last: "a,,b" gives "a", "" and "b", while "a,"
        // gives just "a".
        if (s[i + 1] != '\n' && s[i + 1] != '\0') starts.push_back(i + 1);
    }
    for (std::size_t st : starts) tokens.emplace_back(&s[st]);
    return static_cast<int>(tokens.size());
}

char* nxt_tok(char* text, const char* delim)
{
    // The cut position lives in this static between calls, so only one token sequence can be
    // walked at a time.
    static char* next = nullptr;
    char* start = text ? text : next;
    if (!start) return nullptr;
    char* hit = (delim && *delim) ? std::strstr(start, delim) : nullptr;
    if (!hit) {
        next = start + std::strlen(start); // further calls give an empty rest
        return start;
    }
    *hit = '\0';
    next = hit + 1;
    return start;
}

namespace {
std::size_t last_sep(const std::string& path)
{
    const std::size_t p = path.find_last_of("/\\");
    // Zero when there is no separator, so the whole path is the last component.
    return p == std::string::npos ? 0 : p + 1;
}
} // namespace

void split_path(const std::string& path, std::string& dir, std::string& name, std::string& sfx)
{
    // The suffix is looked for in the last component only, so that a dot in
    // a directory ("./", "../", "pet.v2/") does not cut the path.
    const std::size_t ns = last_sep(path);
    const std::string last = path.substr(ns);
    std::string head = last;
    // head starts as the whole component because split_chr keeps it on an empty one;
    // "../pet.v2/s01.img.gz" gives dir "../pet.v2/", name "s01", sfx "img.gz".
    split_chr(last, '.', head, sfx);
    dir = path.substr(0, ns);
    name = head;
}

std::string cut_ext(const std::string& name)
{
    const std::size_t n = name.size();
    // "s01.img" has n = 7 and a dot at index 3, so the last four characters go; names shorter than
    // four are kept.
    return n >= 4 && name[n - 4] == '.' ? name.substr(0, n - 4) : name;
}

std::string base_name(const std::string& path)
{
    return path.substr(last_sep(path));
}

void prt_lines(const char* const* lines, int n)
{
    for (int i = 0; i < n; ++i) std::printf("%s\n", lines[i]);
}

int skip_to(std::FILE* f, const char* text)
{
    const std::size_t len = std::strlen(text);
    // An empty text matches at once and nothing is read.
    if (len == 0) return 0;
    std::size_t i = 0;
    int c;
    while ((c = std::getc(f)) != EOF) {
        if (static_cast<char>(c) == text[i]) {
            if (++i == len) return static_cast<int>(len);
        } else {
            i = 0;
        }
    }
    return -1;
}

std::size_t scan_dec(const char* text, int& v)
{
    v = 0;
    if (!text) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* p = s;
    while (std::isspace(*p)) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!std::isdigit(*p)) return 0;
    // Accumulate with a ceiling just past int's range, so that a long digit
    // run cannot overflow; the value is cut to the range below.
    long long x = 0;
    for (; std::isdigit(*p); ++p)
        if (x <= static_cast<long long>(INT_MAX) + 1) x = x * 10 + (*p - '0');
    if (neg) x = -x;
    v = x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : static_cast<int>(x);
    // The count includes the skipped white space and the sign, so " -7x" gives 3.
    return static_cast<std::size_t>(p - s);
}

int dec_int(const char* text)
{
    int v = 0;
    // The character count is dropped, so a text without digits and "0" both give 0.
    scan_dec(text, v);
    return v;
}

std::string hms_text(int secs)
{
    char text[40];
    // 3725 seconds gives "01:02:05"; %02d is only a minimum width, so 100 hours print as "100".
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", secs / 3600, secs % 3600 / 60, secs % 60);
    return text;
}

bool parse_hms(const char* text, int& h, int& m, int& s)
{
    if (!text) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    int* parts[3] = {&h, &m, &s};
    // Widths are checked while digits are counted, but values are not, so "0:75:00" is accepted
    // with m = 75.
    const int max_digits[3] = {4, 2, 2};
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (*p != ':') return false;
            ++p;
        }
        int v = 0, digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            if (++digits > max_digits[k]) return false;
            v = v * 10 + (*p++ - '0');
        }
        if (digits == 0) return false;
        *parts[k] = v;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    return *p == '\0';
}

void append_vprintf(std::string& text, const char* fmt, va_list ap)
{
    va_list again;
    // The sizing call consumes ap, so the writing call needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    if (n > 0) {
        const std::size_t at = text.size();
        // One byte more for the NUL that vsnprintf writes; a negative n (a format error) or empty
        // output leaves text unchanged.
        text.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data() + at, static_cast<std::size_t>(n) + 1, fmt, again);
        text.pop_back(); // the terminating NUL
    }
    va_end(again);
}

std::string text_printf(const char* fmt, ...)
{
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    append_vprintf(text, fmt, ap);
    va_end(ap);
    return text;
}

bool parse_number(const char* text, double& v)
{
    char* end = nullptr;
    v = std::strtod(text, &end);
    // strtod skips leading white space, so " 2.5" is accepted; an overflow gives an infinite
    // value, which isfinite refuses.
    return end != text && *end == '\0' && std::isfinite(v);
}
