#include "reftac.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "textutil.h"

namespace refmap {

namespace {

// Character cursor over a stream with a bounded look-ahead window, so that
// numbers can be converted with the C library's own conversions without
// reading the whole file.
class Cursor {
public:
    explicit Cursor(std::istream& in) : in_(in) {}

    int peek()
    {
        fill(1);
        return pos_ < buf_.size() ? static_cast<unsigned char>(buf_[pos_]) : EOF;
    }
    int get()
    {
        int c = peek();
        if (c != EOF) ++pos_;
        return c;
    }
    void skip_space()
    {
        while (peek() != EOF && std::isspace(peek())) ++pos_;
    }
    // One word up to the next white space; false when there is none.
    bool skip_word()
    {
        skip_space();
        int n = 0;
        while (peek() != EOF && !std::isspace(peek())) {
            ++pos_;
            ++n;
        }
        return n > 0;
    }
    bool integer(int& v)
    {
        skip_space();
        fill(kWindow);
        const std::size_t used = scan_dec(buf_.c_str() + pos_, v);
        pos_ += used;
        return used > 0;
    }
    bool number(double& v)
    {
        skip_space();
        fill(kWindow);
        const char* s = buf_.c_str() + pos_;
        if (*s == '\0') return false;
        char* end = nullptr;
        v = std::strtod(s, &end);
        if (end == s) return false;
        pos_ += static_cast<std::size_t>(end - s);
        return true;
    }

private:
    static constexpr std::size_t kWindow = 512;

    // Makes at least `want` characters available after the cursor, unless
    // the stream ends first. Characters already consumed are dropped.
    void fill(std::size_t want)
    {
        if (buf_.size() - pos_ >= want || !in_) return;
        buf_.erase(0, pos_);
        pos_ = 0;
        char chunk[4096];
        while (buf_.size() < want && in_) {
            in_.read(chunk, sizeof chunk);
            buf_.append(chunk, static_cast<std::size_t>(in_.gcount()));
        }
    }

    std::istream& in_;
    std::string buf_;
    std::size_t pos_ = 0;
};

// One record: frame number, label, seven numbers, each of the first six
// followed by one separator character of any kind.
bool scan_record(Cursor& cur, RefRecord& r)
{
    if (!cur.integer(r.frame) || !cur.skip_word()) return false;
    double* fields[7] = {&r.dt, &r.t, &r.region[0], &r.region[1], &r.region[2], &r.region[3], &r.cref};
    for (int k = 0; k < 7; ++k) {
        if (!cur.number(*fields[k])) return false;
        if (k < 6 && cur.get() == EOF) return false;
    }
    cur.skip_space();
    return true;
}

} // namespace

std::vector<RefRecord> scan_reftac(std::istream& in, int frames)
{
    std::vector<RefRecord> recs;
    Cursor cur(in);
    for (int i = 0; i < frames; ++i) {
        RefRecord r{};
        if (!scan_record(cur, r)) break;
        recs.push_back(r);
    }
    return recs;
}

} // namespace refmap
