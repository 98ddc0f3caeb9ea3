// Grammar of slicestack's image specifications and the slice file names.
#include "imgspec.h"

#include <cctype>
#include <cstdio>

#include "console.h"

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

// The '-' between the two names of a command-line range: the first '-' that
// follows a '.' in the same path component, so that a '-' in a directory
// name does not split the range.
std::size_t range_dash(const std::string& text)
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

    const std::size_t dash = range_dash(text);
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
    if (!dir.empty() && dir.back() != '/') dir += '/';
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
