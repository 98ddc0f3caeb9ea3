// Grammar of slicestack's image specifications and the slice file names.
#include "imgspec.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "fileio.h"
#include "filemove.h"
#include "textutil.h"

namespace slicestack {

namespace {

bool all_digits(const std::string& t)
{
    if (t.empty()) return false;
    for (char c : t)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A plane text: digits only, at most max_plane.
bool plane_value(const std::string& t, int& v)
{
    std::size_t first = t.find_first_not_of('0');
    if (!all_digits(t) || (first != std::string::npos && t.size() - first > 9)) return false;
    v = std::stoi(t);
    return true;
}

// A step: an optional sign and digits, not 0; its direction comes from the
// order of the range, so only its size counts.
bool delta_value(const std::string& t, int& v)
{
    const std::size_t sign = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    int mag = 0;
    if (!plane_value(t.substr(sign), mag) || mag == 0) {
        std::printf("Invalid skip plane parameter (delta) <%s>\n", t.c_str());
        return false;
    }
    v = mag;
    return true;
}

std::string trailing_digits(const std::string& t)
{
    std::size_t i = t.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(t[i - 1]))) --i;
    return t.substr(i);
}

std::string trim_end(std::string t)
{
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    return t;
}

// Splits ",delta" off text (a ',' after the first character); false when the
// step is not a valid number.
bool take_delta(std::string& text, int& delta)
{
    delta = 1;
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos || comma == 0) return true;
    const std::string d = text.substr(comma + 1);
    text.erase(comma);
    return delta_value(d, delta);
}

// A slice file on disk: a regular file, or a link to one.
bool is_slice_file(const std::string& name)
{
    struct stat st {};
    return !has_zero_byte(name) && ::stat(native_path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a and b name slices of one series: the same directory text and
// name stem, and plane numbers in their places (for the MR form, the stem
// less its plane digits).
bool one_series(const std::string& a, const std::string& b)
{
    std::string dir_a, stem_a, ext_a, dir_b, stem_b, ext_b;
    split_path(a, dir_a, stem_a, ext_a);
    split_path(b, dir_b, stem_b, ext_b);
    if (dir_a != dir_b) return false;
    if (ext_a == "MR" && ext_b == "MR") {
        const std::string digits_a = trailing_digits(stem_a), digits_b = trailing_digits(stem_b);
        return !digits_a.empty() && !digits_b.empty() &&
               stem_a.substr(0, stem_a.size() - digits_a.size()) == stem_b.substr(0, stem_b.size() - digits_b.size());
    }
    return stem_a == stem_b && all_digits(ext_a) && all_digits(ext_b);
}

// The '-' between two slices of one series, or npos. A directory name may
// hold '.' and '-' itself, which the rule of the text alone takes for the
// range's '-'. At most one '-' qualifies: a second would put a '-' into the
// plane text of the first name.
std::size_t series_dash(const std::string& text)
{
    for (std::size_t i = 1; i + 1 < text.size(); ++i)
        if (text[i] == '-' && one_series(text.substr(0, i), text.substr(i + 1))) return i;
    return std::string::npos;
}

// The range's '-' by the text alone: the first '-' that follows a '.' in the
// same path component, so that a '-' in a directory name does not split.
std::size_t text_dash(const std::string& text)
{
    bool dot = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' || c == '\\') dot = false;
        else if (c == '.') dot = true;
        else if (c == '-' && dot) return i;
    }
    return std::string::npos;
}

} // namespace

int parse_spec(const std::string& text_in, const std::string& dir, ImgSpec& s)
{
    s = ImgSpec{};
    s.dir = dir;
    std::string text = trim_end(text_in);
    if (!take_delta(text, s.delta)) return -1;
    if (text.empty()) {
        std::printf("Invalid name format %s\n", text_in.c_str());
        return -1;
    }

    const std::size_t dot = text.find('.');
    const std::size_t dash = dot == std::string::npos ? dot : text.find('-', dot + 1);
    if (dot == std::string::npos || dash == std::string::npos) {
        // One slice: the file named, its plane number taken from the name
        // where the name gives one.
        if (dot == std::string::npos) {
            std::printf("Unexpected name format (missing .)\n");
            std::printf("Name : %s \n", (dir + text).c_str());
            s.stem = text;
        } else {
            std::printf("Input Name : %s \n", (dir + text).c_str());
            s.stem = text.substr(0, dot);
            const std::string ext = text.substr(dot + 1);
            const std::string digits = ext == "MR" ? trailing_digits(s.stem) : ext;
            int n = 0;
            if (plane_value(digits, n)) s.single_plane = n;
        }
        s.single = dir + text;
        s.zones = 1;
        std::printf("Delta =%d Slices\n", s.delta);
        return 0;
    }

    s.stem = text.substr(0, dot);
    s.first_text = text.substr(dot + 1, dash - dot - 1);
    const std::string last = text.substr(dash + 1);
    if (s.first_text == "MR") {
        s.mr = true;
        s.first_text = trailing_digits(s.stem);
        if (s.first_text.empty()) {
            std::printf("Invalid name format %s\n", text.c_str());
            return -1;
        }
        s.stem.erase(s.stem.size() - s.first_text.size());
    }
    if (!plane_value(s.first_text, s.p1) || !plane_value(last, s.pmax)) {
        std::printf("Invalid plane number in %s (plane numbers are whole numbers up to %d)\n", text.c_str(),
                    max_plane);
        return -1;
    }
    if (s.pmax < s.p1) {
        std::printf("Reverse Order of Output Files %d-->%d", s.p1, s.pmax);
        s.zones = s.p1 - s.pmax + 1;
        s.delta = -s.delta;
    } else {
        s.zones = s.pmax - s.p1 + 1;
    }
    std::printf("Delta =%d Slices\n", s.delta);
    return 0;
}

int parse_arg_spec(const std::string& arg, ImgSpec& s)
{
    std::string text = trim_end(arg);
    int delta = 1;
    if (!take_delta(text, delta)) return -1;
    if (text.empty() || text[0] == '-') {
        std::printf("Invalid name format %s\n", arg.c_str());
        return -1;
    }

    // Failing a split between two slices of one series, a name that is a
    // slice file on disk is one slice, whatever its directory holds.
    std::size_t dash = series_dash(text);
    if (dash == std::string::npos && !is_slice_file(text)) dash = text_dash(text);
    if (dash == std::string::npos) {
        // One slice named with its directory.
        const std::size_t cut = text.find_last_of("/\\");
        const std::size_t from = cut == std::string::npos ? 0 : cut + 1;
        return parse_spec(text.substr(from), text.substr(0, from), s);
    }

    std::string dir1, stem1, ext1, dir2, stem2, ext2;
    split_path(text.substr(0, dash), dir1, stem1, ext1);
    split_path(text.substr(dash + 1), dir2, stem2, ext2);
    std::string spec;
    if (ext1 == "MR")
        spec = stem1 + ".MR-" + trailing_digits(stem2) + "," + std::to_string(delta);
    else
        spec = stem1 + "." + ext1 + "-" + ext2 + "," + std::to_string(delta);
    return parse_spec(spec, dir2, s);
}

int dir_answer(const std::string& answer_in, std::string& dir)
{
    const std::string answer = trim_end(answer_in);
    if (answer == "q") return -1;
    if (answer.size() > 100) {
        std::printf("directory name exceeds 100 chars. by %d.\n", static_cast<int>(answer.size() - 100));
        return -1;
    }
    dir = answer;
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return 0;
}

std::string slice_name(const ImgSpec& s, int n)
{
    if (s.mr) return s.dir + s.stem + std::to_string(n) + ".MR";
    char num[16];
    const std::size_t width = s.first_text.size();
    std::snprintf(num, sizeof num, width == 3 ? "%03d" : width == 2 ? "%02d" : "%d", n);
    return s.dir + s.stem + "." + num;
}

} // namespace slicestack
