// byteport's conversion of a pair on disk. Every file is written under a
// temporary name beside its target and renamed into place only when complete,
// the image before its header, so that a failed call never leaves a pair
// whose header and image disagree. Everything that can be checked before
// writing (names, header type, byte order, dimensions, image size, targets
// the caller may not write) is checked first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "port.h"

namespace byteport {

namespace {

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Opens a regular file for reading as raw bytes; null otherwise. The open
// does not block, so a FIFO is refused instead of waiting for a writer.
File open_input(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return File();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return File();
    }
    File f(::fdopen(fd, "rb"));
    if (!f)
        ::close(fd);
    return f;
}

bool is_regular(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An existing target the caller may not write: a read-only file is how raw
// data are protected, and a rename over it needs only the directory. A
// symbolic link is replaced, never its file, and so counts as writable.
bool write_protected(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    return ::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
}

// Reads the rest of f into extra; false on a read error.
bool read_rest(std::FILE* f, std::vector<unsigned char>& extra)
{
    unsigned char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        extra.insert(extra.end(), chunk, chunk + got);
    return !std::ferror(f);
}

bool ends_with_hdr(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".hdr";
}

// A file written under a fresh name in its target's directory and renamed
// over the target by commit(); dropped if never committed.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!tmp_.empty())
            ::unlink(tmp_.c_str());
    }

    bool open(const std::string& target)
    {
        target_ = target;
        const auto slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        for (int n = 0; n < 1000; ++n) {
            const std::string tmp = dir + ".byteport-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(n) + ".tmp";
            fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                tmp_ = tmp;
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    bool write(const unsigned char* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= std::size_t(w);
        }
        return true;
    }

    // A file replaced in place keeps its permissions.
    bool commit()
    {
        struct stat st;
        if (stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            fchmod(fd_, st.st_mode & 07777);
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0 || std::rename(tmp_.c_str(), target_.c_str()) != 0)
            return false;
        tmp_.clear();
        return true;
    }

private:
    int fd_ = -1;
    std::string tmp_, target_;
};

// The header name from the argument: it ends in .hdr, since the image name
// is formed from it; a bare name that is a file of its own as well is
// ambiguous.
const char* header_name(const std::string& arg, std::string& name, const Print& print)
{
    name = arg;
    if (ends_with_hdr(name)) return nullptr;
    name += ".hdr";
    if (is_regular(arg) && is_regular(name)) {
        print(strf("both %s and %s exist\n", arg.c_str(), name.c_str()));
        return "Ambiguous header file name: give it with .hdr";
    }
    return nullptr;
}

// The stored record and the bytes after it, which are written back unchanged
// so that a second call gives the header file back whole.
const char* read_header(const std::string& name, Record& stored, std::vector<unsigned char>& extra,
                        const Print& print)
{
    File f = open_input(name);
    if (!f) {
        print(strf("unable to open for read: %s\n", name.c_str()));
        return "Unable to open header file";
    }
    const std::size_t got = std::fread(stored.data(), kHeaderSize, 1, f.get());
    if (got != 1 || !read_rest(f.get(), extra)) {
        print(strf("error reading %s return %d \n", name.c_str(), int(got)));
        return "Unable to read header file";
    }
    return nullptr;
}

// Refuses a header that cannot be converted, after its summary.
const char* check_header(const Record& stored, const Record& rev, const Layout& l, const Print& print)
{
    print(summary(rev, l));
    // A NIfTI-1 header reversed field by field would lose its magic text
    // (it lies in smin) and become a file no reader takes.
    if (const std::string tag = nifti_tag(stored); !tag.empty()) {
        print(strf("Not an ANALYZE header. TYPE is: %s\n", tag.c_str()));
        return "NIfTI-1 header: not converted";
    }
    if (l.order == Layout::unknown) {
        print(strf("bits per pixel %d (reversed %d) is not 8, 16, 32 or 64\n",
                   get16(stored, off::bitpix), get16(rev, off::bitpix)));
        return "Unhandled bits per pixel";
    }
    return nullptr;
}

// The image file opened for the conversion of its data, with a buffer for
// one volume (for the whole file when it is converted in place).
const char* open_data(const std::string& in_img, const Layout& l, bool split, File& img,
                      std::vector<unsigned char>& buf, const Print& print)
{
    if (l.x < 1 || l.y < 1 || l.z < 1) {
        print(strf("invalid image dimensions: %lld x %lld x %lld\n", (long long)l.x,
                   (long long)l.y, (long long)l.z));
        return "Invalid image dimensions";
    }
    // At most 32767^3 voxels of 8 bytes per volume: no overflow.
    std::size_t vol_bytes = std::size_t(l.x * l.y * l.z * l.bytes());
    std::size_t total = 0;
    img = open_input(in_img);
    if (!img) {
        print(strf("unable to open for read : %s\n", in_img.c_str()));
        return "Unable to open for read .img file";
    }
    struct stat st;
    if (__builtin_mul_overflow(vol_bytes, std::size_t(l.volumes), &total) ||
        fstat(fileno(img.get()), &st) != 0 || std::size_t(st.st_size) < total) {
        print(strf("error reading %s return %d \n", in_img.c_str(), 0));
        print(strf("error reading one byte from %s return %d \n", in_img.c_str(), 0));
        return "Unable to read .img file";
    }
    // In place, the whole file is rewritten: bytes beyond the volume the
    // header describes are converted with it rather than cut off.
    if (!split)
        vol_bytes = std::size_t(st.st_size);
    try {
        buf.resize(vol_bytes);
    } catch (const std::bad_alloc&) {
        print(strf("no memory for one volume of %s\n", in_img.c_str()));
        return "Unable to read .img file";
    }
    return nullptr;
}

// Refuses, before anything is written, an output that cannot be replaced.
const char* check_outputs(const std::vector<std::string>& hdrs, bool with_data, const Print& print)
{
    for (const std::string& out_hdr : hdrs) {
        const std::string out_img = image_name(out_hdr);
        if (with_data && write_protected(out_img)) {
            print(strf("unable to open for write : %s\n", out_img.c_str()));
            return "Unable to open .img file for write";
        }
        if (write_protected(out_hdr)) {
            print(strf("unable to write: %s\n", out_hdr.c_str()));
            return "Unable to open header file";
        }
    }
    return nullptr;
}

// What one output pair is made of.
struct Source {
    const Record& rev;                        // the converted record
    const std::vector<unsigned char>& extra;  // the bytes after it
    const Layout& l;
    bool with_data;
    std::FILE* img;                           // the image file, at this volume
    const std::string& in_img;
    std::vector<unsigned char>& buf;
};

// One output pair: the next volume's data (when converted) and the header,
// each put in place only when both are complete.
const char* write_pair(const Source& s, const std::string& out_hdr, const Print& print)
{
    const std::string out_img = image_name(out_hdr);
    Output oimg;
    if (s.with_data) {
        const std::size_t got = std::fread(s.buf.data(), s.buf.size(), 1, s.img);
        if (got != 1) {
            print(strf("error reading %s return %d \n", s.in_img.c_str(), int(got)));
            if (std::fgetc(s.img) == EOF)
                print(strf("error reading one byte from %s return %d \n", s.in_img.c_str(), 0));
            return "Unable to read .img file";
        }
        if (s.l.reverse_data)
            reverse_voxels(s.buf.data(), s.buf.size() / std::size_t(s.l.bytes()), s.l.bytes());
        if (!oimg.open(out_img)) {
            print(strf("unable to open for write : %s\n", out_img.c_str()));
            return "Unable to open .img file for write";
        }
        if (!oimg.write(s.buf.data(), s.buf.size())) {
            print(strf("error writing to %s %d \n", out_img.c_str(), 0));
            return "Unable to write .img file";
        }
    }
    Output ohdr;
    if (!ohdr.open(out_hdr)) {
        print(strf("unable to write: %s\n", out_hdr.c_str()));
        return "Unable to open header file";
    }
    if (!ohdr.write(s.rev.data(), s.rev.size()) || !ohdr.write(s.extra.data(), s.extra.size())) {
        print(strf("error writing to %s %d \n", out_hdr.c_str(), 0));
        return "Unable to write header file";
    }
    if (s.with_data && !oimg.commit()) {
        print(strf("error writing to %s %d \n", out_img.c_str(), 0));
        return "Unable to write .img file";
    }
    if (!ohdr.commit()) {
        print(strf("error writing to %s %d \n", out_hdr.c_str(), 0));
        return "Unable to write header file";
    }
    return nullptr;
}

} // namespace

const char* convert(const std::string& arg, const Print& print)
{
    std::string name;
    if (const char* e = header_name(arg, name, print)) return e;
    Record stored{};
    std::vector<unsigned char> extra;
    if (const char* e = read_header(name, stored, extra, print)) return e;

    Record rev = stored;
    reverse_record(rev);
    const Layout l = layout(stored, rev);
    if (const char* e = check_header(stored, rev, l, print)) return e;

    const bool split = l.volumes > 1;
    const bool with_data = l.reverse_data || split;
    if (split)
        set_one_volume(rev, l);

    const std::string in_img = image_name(name);
    File img;
    std::vector<unsigned char> buf;
    if (with_data)
        if (const char* e = open_data(in_img, l, split, img, buf, print)) return e;

    const std::string base = name.substr(0, name.size() - 4);
    std::vector<std::string> hdrs;
    for (int i = 1; i <= l.volumes; ++i)
        hdrs.push_back(split ? base + std::to_string(i) + ".hdr" : name);
    if (const char* e = check_outputs(hdrs, with_data, print)) return e;

    const Source src{rev, extra, l, with_data, img.get(), in_img, buf};
    for (const std::string& out_hdr : hdrs)
        if (const char* e = write_pair(src, out_hdr, print)) return e;
    return nullptr;
}

} // namespace byteport
