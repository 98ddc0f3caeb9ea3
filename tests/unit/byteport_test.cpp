// byteport: field reversal of the header record, the geometry either byte
// order gives, swap_bytes, and the conversion's refusals on disk (nothing
// written) and its round trip.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "port.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace byteport;
namespace fs = std::filesystem;

namespace {

// Writes v big-endian, `size` bytes wide, at offset.
void put_be(Record& r, std::size_t offset, std::uint64_t v, int size)
{
    // Walks from the last byte back to the first, shifting v right by 8 each step, so the low byte
    // lands at offset + size - 1; 348 with size 4 gives 00 00 01 5C, and bits above `size` bytes
    // are dropped.
    for (int i = size - 1; i >= 0; --i, v >>= 8)
        r[offset + std::size_t(i)] = static_cast<unsigned char>(v & 0xff);
}

// Copies the float's bytes into an integer so that put_be can store a float field in big-endian
// order; memcpy keeps the copy well defined where a pointer cast would not be.
std::uint32_t float_bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// A big-endian header: 128 x 128 x planes, `volumes`, bitpix as given.
Record be_header(int bitpix, int planes, int volumes)
{
    // Zero-initialised, so every field not set below reads as zero in either byte order.
    Record r{};
    put_be(r, off::sizeof_hdr, 348, 4);
    std::memcpy(r.data() + off::data_type, "dsr", 3);
    r[off::regular] = 'r';
    // Element 0 holds 4 and elements 1 to 4 hold x, y, planes and volumes; each goes in as a
    // 16-bit value at dim + 2 * i, so the volume count sits at dim + 8 and dim + 9.
    const int dims[8] = {4, 128, 128, planes, volumes, 300, 0, 0};
    for (int i = 0; i < 8; ++i)
        put_be(r, off::dim + 2 * std::size_t(i), std::uint16_t(dims[i]), 2);
    // The datatype is written as bitpix / 4, so 16 bits gives 4 and 8 bits gives 2.
    put_be(r, off::datatype, std::uint16_t(bitpix / 4), 2);
    put_be(r, off::bitpix, std::uint16_t(bitpix), 2);
    // The voxel sizes 2, 2 and 3.125 go at pixdim + 4, + 8 and + 12; the summary test expects them
    // back as "2.0000 2.0000 3.1250".
    put_be(r, off::pixdim + 4, float_bits(2.0f), 4);
    put_be(r, off::pixdim + 8, float_bits(2.0f), 4);
    put_be(r, off::pixdim + 12, float_bits(3.125f), 4);
    put_be(r, off::funused1, float_bits(0.5f), 4);
    return r;
}

// Reads the whole file as raw bytes, so whole files can be compared byte for byte.
std::string contents(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ofstream is a temporary, so the file is flushed and closed before the statement ends and the
// next step sees it complete.
void write_file(const fs::path& p, const void* data, std::size_t n)
{
    std::ofstream(p, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(n));
}

// Gives each test its own directory, named from the run's random seed and the test's name, so
// tests never see one another's files.
class ByteportFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("byteport-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run with the same seed, so listing() shows only what
        // this test made.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Clears the captured output first, so printed_ holds only this call's lines; convert returns
    // an error text, or nullptr on success.
    const char* run(const std::string& name)
    {
        printed_.clear();
        return convert(path(name), [this](const std::string& s) { printed_ += s; });
    }
    // Runs convert as an ordinary user (root may write any file: as root,
    // in a child that has given up root). "<error or none>\n<printed>".
    std::string as_ordinary_user(const std::function<const char*()>& call)
    {
        // Gives the first line "none" when convert succeeds, so a success and an error can be
        // checked the same way.
        const auto said = [&] {
            const char* err = call();
            return std::string(err ? err : "none") + "\n" + printed_;
        };
        // Without root the permission checks already apply, so the call runs in this process.
        if (::geteuid() != 0)
            return said();
        // Opens the directory to everyone, so the child, once it has given up root, can still
        // create and replace files in it.
        fs::permissions(dir_, fs::perms::all);
        int fds[2];
        if (::pipe(fds) != 0)
            return "pipe failed";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // Supplementary groups and the group go first, because after setuid drops root the
            // process may no longer change them; printed_ here is the child's own copy, so the
            // text must go back through the pipe.
            const std::string text = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                                         ? said()
                                         : "cannot give up root";
            // _exit ends the child without running the test framework's exit handlers a second
            // time; the exit code says whether the whole text went through.
            const ssize_t w = ::write(fds[1], text.data(), text.size());
            ::_exit(w == ssize_t(text.size()) ? 0 : 1);
        }
        ::close(fds[1]);
        std::string text;
        char buf[4096];
        ssize_t n;
        // End of file comes only after both write ends are closed: the parent's, just above, and
        // the child's, when it exits.
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, std::size_t(n));
        ::close(fds[0]);
        // waitpid reaps the child; its status is not used, because the text alone carries the
        // result.
        int status = 0;
        ::waitpid(pid, &status, 0);
        return text;
    }

    // Sorted, so a listing can be compared with a fixed list whatever order the directory gives.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    std::string printed_;
};

} // namespace

// Fills every byte with letters, then gives each numeric field a distinct value whose bytes
// differ, such as 01 02 03 04, so a field left in place or swapped as the wrong width fails.
TEST(ByteportRecord, EveryNumericFieldReversedTextsKept)
{
    // Each numeric field gets a distinct big-endian value; texts get letters.
    Record r{};
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<unsigned char>('a' + i % 26);
    std::uint32_t next = 0x01020304;
    std::vector<std::uint32_t> want;
    for (const Field& f : kNumericFields) {
        // Two-byte fields take the low 15 bits, such as 0x0304 from the first value, so the value
        // is the same whether get16 reads it signed or unsigned.
        const std::uint32_t v = f.size == 2 ? (next & 0x7fff) : next;
        put_be(r, f.offset, v, f.size);
        want.push_back(v);
        // Adding 0x01010101 shifts each byte by one, so the second field gets 0x02030405 and no
        // two fields match.
        next += 0x01010101;
    }
    // The copy is taken after the numeric fields are set, so the check below compares only the
    // bytes outside them.
    const Record text_bytes = r;
    reverse_record(r);
    // Marks every byte that belongs to some numeric field; the bytes left unmarked must come
    // through reversal unchanged.
    std::vector<bool> numeric(r.size(), false);
    for (std::size_t k = 0; k < kNumericFields.size(); ++k) {
        const Field& f = kNumericFields[k];
        // Reading the reversed record must give back the value that was put in big-endian.
        const std::uint32_t got = f.size == 2 ? std::uint32_t(std::uint16_t(get16(r, f.offset)))
                                              : std::uint32_t(get32(r, f.offset));
        EXPECT_EQ(got, want[k]) << "field at offset " << f.offset;
        for (int b = 0; b < f.size; ++b)
            numeric[f.offset + std::size_t(b)] = true;
    }
    // Everything else is text or a single character: untouched.
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (!numeric[i]) {
            EXPECT_EQ(r[i], text_bytes[i]) << "byte " << i;
        }
    }
    // The text fields the format has: 4..31, 38, 39, 56..67, 148..252, 259..315.
    for (std::size_t i : {4u, 31u, 38u, 39u, 56u, 67u, 148u, 252u, 259u, 315u})
        EXPECT_FALSE(numeric[i]) << i;
}

TEST(ByteportRecord, ReversingTwiceGivesTheRecordBack)
{
    // A fixed seed makes the random record the same on every run.
    std::mt19937 rng(348);
    Record r;
    for (auto& b : r)
        b = static_cast<unsigned char>(rng());
    Record twice = r;
    reverse_record(twice);
    // Shows that one reversal changes the record, so the round trip below proves more than that
    // nothing happened.
    EXPECT_NE(twice, r);
    reverse_record(twice);
    EXPECT_EQ(twice, r);
}

TEST(ByteportRecord, SwapBytesUpToEight)
{
    std::string said;
    const Print print = [&](const std::string& s) { said += s; };
    unsigned char b[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Nine bytes are refused with -1 and a printed line, and the buffer is left as it was.
    EXPECT_EQ(swap_bytes(b, 9, print), -1);
    EXPECT_EQ(said, "swap_bytes: no of bytes can not exceed 8\n");
    EXPECT_EQ(b[0], 1);
    // Eight bytes are reversed in place and the ninth is not touched; a single byte stays where it
    // is.
    EXPECT_EQ(swap_bytes(b, 8, print), 0);
    const unsigned char want[9] = {8, 7, 6, 5, 4, 3, 2, 1, 9};
    EXPECT_EQ(std::memcmp(b, want, 9), 0);
    EXPECT_EQ(swap_bytes(b, 1, print), 0);
    EXPECT_EQ(b[0], 8);
}

// Each header is built big-endian and reversed first when it should be in this machine's order;
// layout gets the stored record and its reversal and must work out the order from them.
TEST(ByteportLayout, ByteOrderGeometryAndVolumes)
{
    const struct {
        int bitpix, volumes;
        bool already_native;
        Layout::Order order;
        int bits, actual;
        bool reverse_data;
    } cases[] = {
        {16, 1, false, Layout::foreign, 16, 1, true},
        {16, 1, true, Layout::native, 16, 1, true},
        {8, 3, false, Layout::foreign, 8, 3, false},
        {8, 3, true, Layout::native, 8, 3, false},
        {32, 2, true, Layout::native, 32, 2, true},
        {64, 1, false, Layout::foreign, 64, 1, true},
        {16, 0, false, Layout::foreign, 16, 1, true},   // no volume count: one volume
        {24, 1, false, Layout::unknown, 0, 256, false},   // dim[4] as stored
        {1, 1, true, Layout::unknown, 0, 1, false},
    };
    // With 24 bits neither order gives an accepted width, so the volume count is dim[4] as stored:
    // big-endian 1 is the bytes 00 01, which read the other way give 256. Eight-bit data need no
    // swapping, so reverse_data stays false.
    for (const auto& c : cases) {
        Record stored = be_header(c.bitpix, 47, c.volumes);
        if (c.already_native)
            reverse_record(stored);
        Record rev = stored;
        reverse_record(rev);
        const Layout l = layout(stored, rev);
        // Labels any failure with the case it came from.
        SCOPED_TRACE(testing::Message() << "bitpix " << c.bitpix << " native " << c.already_native);
        EXPECT_EQ(l.order, c.order);
        EXPECT_EQ(l.bits, c.bits);
        EXPECT_EQ(l.volumes, c.actual);
        EXPECT_EQ(l.reverse_data, c.reverse_data);
        // The geometry is checked only when an order was found.
        if (c.order != Layout::unknown) {
            EXPECT_EQ(l.x, 128);
            EXPECT_EQ(l.y, 128);
            EXPECT_EQ(l.z, 47);
        }
    }
}

// The new volume count is written into rev in the same order as the rest of that record, so the
// header written for each volume stays in one byte order.
TEST(ByteportLayout, SplitVolumeCountStoredInTheRecordsOrder)
{
    for (bool already_native : {false, true}) {
        Record stored = be_header(8, 47, 3);
        if (already_native)
            reverse_record(stored);
        Record rev = stored;
        reverse_record(rev);
        const Layout l = layout(stored, rev);
        set_one_volume(rev, l);
        // Written in this machine's order after a foreign input, else big-endian.
        const unsigned char lo = rev[off::dim + 8], hi = rev[off::dim + 9];
        // After a foreign input rev is in this machine's order, giving 01 00; after a native input
        // rev is big-endian, giving 00 01.
        EXPECT_EQ(lo, already_native ? 0 : 1);
        EXPECT_EQ(hi, already_native ? 1 : 0);
        // and the rest of dim in the same order as dim[4]
        EXPECT_EQ(rev[off::dim + 6], already_native ? 0 : 47);
    }
}

// A zero volume count is printed as stored, with the count actually used beside it, and zero
// characters in text fields are dropped rather than printed.
TEST(ByteportLayout, SummaryDropsZeroCharsKeepsLines)
{
    Record stored = be_header(16, 35, 0);
    Record rev = stored;
    reverse_record(rev);
    const std::string s = summary(rev, layout(stored, rev));
    EXPECT_NE(s.find("\nhdr.hk.hkey_un0 : \n"), std::string::npos);
    EXPECT_NE(s.find("\nNo. of Volumes : 0 (actual: 1)\n"), std::string::npos);
    EXPECT_NE(s.find("\npixdem DX,DY,DZ :   2.0000   2.0000    3.1250\n"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 8), "_______\n");
}

// The image is 128 x 128 x 2 samples of 2 bytes plus 3, which is 65539 bytes: the pairs up to
// 65536 and 65537 are swapped, and the last odd byte stays where it is.
TEST_F(ByteportFiles, SixteenBitPairRoundTrip)
{
    const Record hdr = be_header(16, 2, 1);
    // Three bytes more than the header describes: converted with the rest,
    // not cut off.
    std::vector<unsigned char> img(128 * 128 * 2 * 2 + 3);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<unsigned char>(i * 7);
    write_file(path("s.hdr"), hdr.data(), hdr.size());
    write_file(path("s.img"), img.data(), img.size());

    EXPECT_EQ(run("s"), nullptr) << printed_;
    const std::string once = contents(path("s.img"));
    ASSERT_EQ(once.size(), img.size());
    EXPECT_EQ(static_cast<unsigned char>(once[0]), img[1]);
    EXPECT_EQ(static_cast<unsigned char>(once[1]), img[0]);
    EXPECT_EQ(static_cast<unsigned char>(once[img.size() - 3]), img[img.size() - 2]);
    EXPECT_EQ(static_cast<unsigned char>(once[img.size() - 1]), img[img.size() - 1]);

    // A second conversion, named with .hdr, puts both files back byte for byte and leaves no other
    // file behind.
    EXPECT_EQ(run("s.hdr"), nullptr) << printed_;
    EXPECT_EQ(contents(path("s.hdr")), std::string(hdr.begin(), hdr.end()));
    EXPECT_EQ(contents(path("s.img")), std::string(img.begin(), img.end()));
    EXPECT_EQ(listing(), (std::vector<std::string>{"s.hdr", "s.img"}));
}

// Each case must fail with a given error and printed line, and afterwards the directory must be
// exactly as before.
TEST_F(ByteportFiles, RefusalsWriteNothing)
{
    const Record good = be_header(16, 2, 1);
    // A stored 24 is the bytes 00 18; read the other way they give 6144, the figure the refusal
    // prints.
    const Record odd = be_header(24, 2, 1);
    Record flat = be_header(16, 0, 1);
    // One byte short of 128 x 128 x 2 samples of 2 bytes.
    const std::vector<unsigned char> img(128 * 128 * 2 * 2 - 1, 0x11);   // one byte short
    write_file(path("short.hdr"), good.data(), good.size());
    write_file(path("short.img"), img.data(), img.size());
    write_file(path("odd.hdr"), odd.data(), odd.size());
    write_file(path("flat.hdr"), flat.data(), flat.size());
    // One byte short of the 348-byte record.
    write_file(path("cut.hdr"), good.data(), 347);
    write_file(path("both"), good.data(), good.size());
    write_file(path("both.hdr"), good.data(), good.size());
    for (const char* tag : {"n+1", "ni1"}) {
        Record nifti = good;
        // Writes the tag, with its closing zero, at offset 344; the header is refused both with
        // and without .hdr in the name.
        std::memcpy(nifti.data() + 344, tag, 4);
        write_file(path(std::string(tag) + ".hdr"), nifti.data(), nifti.size());
        write_file(path(std::string(tag) + ".img"), img.data(), img.size());
    }
    const auto before = listing();

    const struct {
        const char* name;
        const char* error;
        const char* line;
    } cases[] = {
        {"short", "Unable to read .img file", "error reading one byte from "},
        {"odd.hdr", "Unhandled bits per pixel", "bits per pixel 6144 (reversed 24)"},
        {"flat", "Invalid image dimensions", "invalid image dimensions: 128 x 128 x 0"},
        {"cut", "Unable to read header file", "cut.hdr return 0 \n"},
        {"both", "Ambiguous header file name: give it with .hdr", "both.hdr exist\n"},
        {"none", "Unable to open header file", "unable to open for read: "},
        {"both.hdr/", "Unable to open header file", "unable to open for read: "},
        {"n+1", "NIfTI-1 header: not converted", "Not an ANALYZE header. TYPE is: n+1\n"},
        {"ni1.hdr", "NIfTI-1 header: not converted", "Not an ANALYZE header. TYPE is: ni1\n"},
    };
    for (const auto& c : cases) {
        const char* err = run(c.name);
        ASSERT_NE(err, nullptr) << c.name;
        EXPECT_STREQ(err, c.error) << c.name;
        EXPECT_NE(printed_.find(c.line), std::string::npos) << c.name << ":\n" << printed_;
    }
    // The listing and the header of the short pair are checked, so a refusal can write nothing,
    // not even part of a file.
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(contents(path("short.hdr")), std::string(good.begin(), good.end()));
}

// A FIFO or a directory in place of the header or the image is refused at
// once; a FIFO opened for reading would wait for a writer forever.
TEST_F(ByteportFiles, NonRegularInputsRefusedWithoutWaiting)
{
    const Record hdr = be_header(16, 1, 1);
    ASSERT_EQ(0, ::mkfifo(path("fifo.hdr").c_str(), 0600));
    write_file(path("fifoimg.hdr"), hdr.data(), hdr.size());
    ASSERT_EQ(0, ::mkfifo(path("fifoimg.img").c_str(), 0600));
    fs::create_directory(path("dir.hdr"));
    write_file(path("dirimg.hdr"), hdr.data(), hdr.size());
    fs::create_directory(path("dirimg.img"));
    const auto before = listing();

    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"fifo", "Unable to open header file"},
        {"fifoimg", "Unable to open for read .img file"},
        {"dir", "Unable to open header file"},
        {"dirimg", "Unable to open for read .img file"},
    };
    // Runs each call in a thread and polls for up to 1000 x 10 ms, so a call that hangs on a FIFO
    // fails the test instead of hanging it.
    for (const auto& c : cases) {
        const char* err = nullptr;
        std::atomic<bool> done{false};
        // err is read only after join, so the thread's write to it is seen; done is atomic because
        // the loop polls it while the thread runs.
        std::thread call([&] {
            err = run(c.name);
            done = true;
        });
        for (int i = 0; i < 1000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            ADD_FAILURE() << c.name << ": still waiting after 10 s";
            // Let the waiting open go on, so that the test can end.
            for (const char* fifo : {"fifo.hdr", "fifoimg.img"}) {
                // A non-blocking open for writing succeeds only while a reader waits on the FIFO
                // and then releases that reader; with no reader it fails, hence the fd check.
                const int fd = ::open(path(fifo).c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
        call.join();
        ASSERT_NE(err, nullptr) << c.name;
        EXPECT_STREQ(err, c.error) << c.name;
    }
    EXPECT_EQ(listing(), before);
}

// Bytes after the 348-byte record go through unchanged, into every header
// written, so that a second call gives the header file back whole.
TEST_F(ByteportFiles, LongerHeaderKeepsItsTail)
{
    // The header file is the 348-byte record followed by 16 more bytes.
    const std::string tail = "after the record";
    const Record hdr = be_header(16, 1, 1);
    const std::string long_hdr = std::string(hdr.begin(), hdr.end()) + tail;
    const std::vector<unsigned char> img(128 * 128 * 2, 0x12);
    write_file(path("s.hdr"), long_hdr.data(), long_hdr.size());
    write_file(path("s.img"), img.data(), img.size());
    EXPECT_EQ(run("s"), nullptr) << printed_;
    const std::string once = contents(path("s.hdr"));
    ASSERT_EQ(once.size(), long_hdr.size());
    EXPECT_EQ(once.substr(kHeaderSize), tail);
    // The record itself was converted while the tail stayed, so the file differs from the input
    // but keeps its length.
    EXPECT_NE(once, long_hdr);
    EXPECT_EQ(run("s"), nullptr) << printed_;
    EXPECT_EQ(contents(path("s.hdr")), long_hdr);

    // Eight bits, one plane and two volumes: 32768 bytes, the same image as above, split into m1
    // and m2.
    const Record multi = be_header(8, 1, 2);
    const std::string long_multi = std::string(multi.begin(), multi.end()) + tail;
    write_file(path("m.hdr"), long_multi.data(), long_multi.size());
    write_file(path("m.img"), img.data(), img.size());
    EXPECT_EQ(run("m"), nullptr) << printed_;
    for (const char* out : {"m1.hdr", "m2.hdr"})
        EXPECT_EQ(contents(path(out)).substr(kHeaderSize), tail) << out;
}

// A target the caller may not write is refused before anything is written:
// a read-only file is how raw data are protected. A symbolic link is
// replaced, never the read-only file it points to.
TEST_F(ByteportFiles, WriteProtectedTargetsChangeNothing)
{
    const Record hdr = be_header(16, 1, 1);
    const Record multi = be_header(8, 1, 2);
    const std::vector<unsigned char> img(128 * 128 * 2, 0x34);
    for (const char* stem : {"ro_hdr", "ro_img", "split", "link"}) {
        // The split case needs a header with two volumes, so that it writes split1 and split2.
        const Record& r = std::string(stem) == "split" ? multi : hdr;
        write_file(path(std::string(stem) + ".hdr"), r.data(), r.size());
        if (std::string(stem) != "link")
            write_file(path(std::string(stem) + ".img"), img.data(), img.size());
    }
    write_file(path("split2.img"), "earlier", 7);
    write_file(path("ro_data.img"), img.data(), img.size());
    // The link has no image of its own; it points at a read-only data file.
    fs::create_symlink(path("ro_data.img"), path("link.img"));
    // Everything else writable by whoever runs the conversion.
    for (const auto& n : listing()) {
        // chmod follows a symbolic link, so links are skipped to leave the target's mode to the
        // next loop.
        if (!fs::is_symlink(path(n))) {
            ASSERT_EQ(::chmod(path(n).c_str(), 0666), 0);
        }
    }
    for (const char* ro : {"ro_hdr.hdr", "ro_img.img", "split2.img", "ro_data.img"})
        ASSERT_EQ(::chmod(path(ro).c_str(), 0444), 0);
    std::map<std::string, std::string> old;
    for (const auto& n : listing())
        old[n] = contents(path(n));

    const struct {
        const char* name;
        const char* error;
        const char* line;
    } cases[] = {
        {"ro_hdr", "Unable to open header file", "unable to write: "},
        {"ro_img", "Unable to open .img file for write", "unable to open for write : "},
        {"split", "Unable to open .img file for write", "split2.img\n"},
        {"link", "none", "Bits per pixel : 16\n"},
    };
    for (const auto& c : cases) {
        // Run without root, since root would write over the read-only files and the refusals could
        // not be seen.
        const std::string said = as_ordinary_user([&] { return run(c.name); });
        // The first line of the text is the error, or "none".
        EXPECT_EQ(said.substr(0, said.find('\n')), c.error) << c.name;
        EXPECT_NE(said.find(c.line), std::string::npos) << c.name << ":\n" << said;
    }
    EXPECT_FALSE(fs::is_symlink(path("link.img")));
    // The link's pair is the one case that succeeds, so its files are expected to change;
    // ro_data.img, still in the map, must not.
    old.erase("link.hdr");
    old.erase("link.img");
    for (const auto& [n, data] : old)
        EXPECT_EQ(contents(path(n)), data) << n;
    // The split is refused before the first volume is written, not after it.
    EXPECT_FALSE(fs::exists(path("split1.hdr")));
    EXPECT_FALSE(fs::exists(path("split1.img")));
}

// A multi-volume header in this machine's order is split into one big-endian pair per volume.
TEST_F(ByteportFiles, NativeMultiVolumeSplitStaysInOneOrder)
{
    Record hdr = be_header(8, 2, 3);
    reverse_record(hdr);   // now little-endian, as this machine writes it
    std::vector<unsigned char> img(128 * 128 * 2 * 3);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<unsigned char>(i / (128 * 128 * 2));
    write_file(path("m.hdr"), hdr.data(), hdr.size());
    write_file(path("m.img"), img.data(), img.size());

    EXPECT_EQ(run("m.hdr"), nullptr) << printed_;
    EXPECT_EQ(listing(), (std::vector<std::string>{"m.hdr", "m.img", "m1.hdr", "m1.img", "m2.hdr",
                                                   "m2.img", "m3.hdr", "m3.img"}));
    for (int v = 1; v <= 3; ++v) {
        std::string stem = "m";
        stem += std::to_string(v);
        const std::string h = contents(path(stem + ".hdr"));
        ASSERT_EQ(h.size(), kHeaderSize);
        Record out;
        std::memcpy(out.data(), h.data(), kHeaderSize);
        // Every output record must equal a big-endian header for a single volume, the volume count
        // included.
        Record want = be_header(8, 2, 1);   // the whole record big-endian, dim[4] included
        EXPECT_EQ(out, want) << v;
        EXPECT_EQ(contents(path(stem + ".img")),
                  std::string(128 * 128 * 2, char(v - 1)));
    }
}
