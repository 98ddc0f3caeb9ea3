// Text, console and file utilities of the command-line frame.
#include "blockio.h"
#include "coninput.h"
#include "console.h"
#include "listbatch.h"
#include "textutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// An input stream holding text, as a console reply would arrive.
struct Input {
    // Stream the function under test reads from, holding exactly the text given.
    std::FILE* f;
    explicit Input(const std::string& text) : f(std::tmpfile())
    {
        std::fwrite(text.data(), 1, text.size(), f);
        // fwrite leaves the position at the end of the text, so without the rewind every read
        // would meet end of input at once.
        std::rewind(f);
    }
    // Closing a tmpfile stream also deletes its file, so each Input leaves nothing behind.
    ~Input() { std::fclose(f); }
};

// Going by the cases, the result is the index of the first separator, or -1 when there is none.
// "a.b.c" gives 1 with head "a" and tail "b.c". A separator at the very end, as in "abc.", fills
// head but leaves tail alone. Empty text returns 0 and touches neither output.
TEST(SplitChr, Cases)
{
    struct Case {
        const char* text;
        char c;
        int ret;
        const char* head;
        const char* tail;
    };
    // "H"/"T" mark the values head and tail held before the call.
    const Case cases[] = {
        {"a.b.c", '.', 1, "a", "b.c"},
        {"abc", '.', -1, "abc", "T"},
        {"", '.', 0, "H", "T"},
        {"abc.", '.', 3, "abc", "T"},
        {".txt", '.', 0, "", "txt"},
        {"key=value", '=', 3, "key", "value"},
    };
    for (const Case& k : cases) {
        // Presetting head and tail to "H" and "T" lets each case show which outputs the call left
        // as they were.
        std::string head = "H", tail = "T";
        EXPECT_EQ(split_chr(k.text, k.c, head, tail), k.ret) << k.text;
        EXPECT_EQ(head, k.head) << k.text;
        EXPECT_EQ(tail, k.tail) << k.text;
    }
}

// The return value is the number of pieces, and the pieces follow the rules the case comments
// give. Text that starts with a line end, as in "\na,b", yields no pieces at all.
TEST(SplitTok, Cases)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"a,b,c", {"a", "b", "c"}},
        {"", {}},
        {"\na,b", {}},
        {"abc", {"abc"}},
        {"a,b\n", {"a", "b\n"}},  // a closing line end stays on the last piece
        {"a,b,", {"a", "b"}},     // a trailing separator starts no piece
        {"a,\n", {"a"}},
        {",a", {"", "a"}},
        {"a,b\nc,d", {"a", "b\nc,d"}}, // nothing is cut after the first line end
    };
    for (const Case& k : cases) {
        // The "stale" entry is absent from every expected list, so the call must replace the
        // vector rather than append to it.
        std::vector<std::string> tokens{"stale"};
        EXPECT_EQ(split_tok(k.text, tokens, ','), static_cast<int>(k.pieces.size())) << k.text;
        EXPECT_EQ(tokens, k.pieces) << k.text;
    }
}

TEST(NxtTok, SuccessivePieces)
{
    char rec[] = "one|two||four";
    std::vector<std::string> got{nxt_tok(rec, "|")};
    // The four calls with nullptr continue through the same record and give "two", then the empty
    // piece between "||", then "four", then "" once the record is used up. Empty fields are
    // returned rather than skipped.
    for (int i = 0; i < 4; ++i) got.emplace_back(nxt_tok(nullptr, "|"));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "four", ""}));

    // A new text starts over; a delimiter of two characters is cut at its
    // first, and the next piece starts one character further.
    char rec2[] = "a::b::c";
    EXPECT_STREQ(nxt_tok(rec2, "::"), "a");
    EXPECT_STREQ(nxt_tok(nullptr, "::"), ":b");
    EXPECT_STREQ(nxt_tok(nullptr, "::"), ":c");
}

// Either slash or backslash ends the directory part, which keeps its last separator. The suffix is
// all of the name after its first dot, so "s01.tar.gz" gives "tar.gz", while a dot in the
// directory ("pet.v2") is ignored. Dir and name are always assigned, even as "". Sfx is only
// written when a non-empty suffix exists.
TEST(SplitPath, Cases)
{
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
        const char* sfx; // "S": left as it was
    };
    const Case cases[] = {
        {"C:\\data\\study.img", "C:\\data\\", "study", "img"},
        {"/data/pet/study.img", "/data/pet/", "study", "img"},
        {"study.img", "", "study", "img"},
        {"study", "", "study", "S"},
        {"study.", "", "study", "S"},
        {"../pet/s01.iee", "../pet/", "s01", "iee"},
        {"/data/pet.v2/s01", "/data/pet.v2/", "s01", "S"},
        {"C:\\pet/s01.tar.gz", "C:\\pet/", "s01", "tar.gz"},
        {"/data/", "/data/", "", "S"},
        {"", "", "", "S"},
    };
    for (const Case& k : cases) {
        // The preset "S" for sfx is what the cases marked "S" expect back, which shows the suffix
        // was not written.
        std::string dir = "D", name = "N", sfx = "S";
        split_path(k.path, dir, name, sfx);
        EXPECT_EQ(dir, k.dir) << k.path;
        EXPECT_EQ(name, k.name) << k.path;
        EXPECT_EQ(sfx, k.sfx) << k.path;
    }
}

// The result is everything after the last slash or backslash, so "a\\b/c" gives "c" and "dir/"
// gives "".
TEST(BaseName, Cases)
{
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\data\\study.img", "study.img"},
        {"/data/pet/study.img", "study.img"},
        {"study", "study"},
        {"a\\b/c", "c"},
        {"dir/", ""},
        {"", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(base_name(path), name) << path;
    const std::string longdir(500, 'd');
    // The path is 1002 characters long, and the 501-character name must come back whole, so long
    // paths are not cut.
    EXPECT_EQ(base_name(longdir + "/" + longdir + "x"), longdir + "x");
}

// Only a dot followed by exactly three characters at the end is cut. "a.b" and "s01.nii.gz" are
// kept because their endings have one and two letters, and ".img" becomes "".
TEST(CutExt, ThreeLetterExtensionOnly)
{
    const std::pair<const char*, const char*> cases[] = {
        {"s01.img", "s01"}, {"s01.hdr", "s01"}, {"/data/pet/s01.img", "/data/pet/s01"},
        {".img", ""},      {"img", "img"},      {"s01.nii.gz", "s01.nii.gz"},
        {"a.b", "a.b"},    {"s01", "s01"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(cut_ext(name), want) << name;
}

TEST(CntChr, Cases)
{
    EXPECT_EQ(cnt_chr("a.b.c", '.'), 2);
    EXPECT_EQ(cnt_chr("abc", '.'), 0);
    EXPECT_EQ(cnt_chr("", '.'), 0);
    // A null text counts no characters instead of failing.
    EXPECT_EQ(cnt_chr(nullptr, '.'), 0);
    // The literal holds three backslashes around one 'x', so the count is 3.
    EXPECT_EQ(cnt_chr("\\\\x\\", '\\'), 3);
}

TEST(CpBytes, CopiesAndCounts)
{
    const int16_t origin[3] = {64, -3, 17};
    char field[10] = {};
    // Six bytes are the three int16_t values. The last four bytes of field stay zero, and the
    // return value is the byte count.
    EXPECT_EQ(cp_bytes(origin, field, 6), 6);
    int16_t back[3];
    EXPECT_EQ(cp_bytes(field, back, 6), 6);
    // The round trip through a char field must give back the same bytes.
    EXPECT_EQ(std::memcmp(origin, back, 6), 0);
    // A count of zero copies nothing and returns 0.
    EXPECT_EQ(cp_bytes(origin, back, 0), 0);
}

// Going by the cases, the result is the length of the reply. Leading blanks and tabs are dropped,
// inner and trailing ones kept, and a closing "\r\n" or "\n" removed. Once input is exhausted each
// call returns 0 with an empty reply.
TEST(GetLine, Replies)
{
    struct Case {
        const char* input;
        std::vector<std::string> lines; // successive replies
    };
    const Case cases[] = {
        {"  \tyes\nno\n", {"yes", "no"}},
        {"\n\nx", {"", "", "x"}},        // the end of input ends the last line
        {"   \n", {""}},                 // a blank line is empty
        {"a b  \n", {"a b  "}},          // inner and trailing blanks kept
        {"dos\r\n", {"dos"}},
        {"", {"", ""}},                  // closed input: empty replies
    };
    for (const Case& k : cases) {
        Input in(k.input);
        for (const std::string& want : k.lines) {
            // Starting each read with "stale" shows the reply replaces the buffer, including when
            // the input has ended.
            std::string buf = "stale";
            EXPECT_EQ(get_line(buf, in.f), static_cast<int>(want.size())) << k.input;
            EXPECT_EQ(buf, want) << k.input;
        }
    }
    Input closed("");
    std::string buf;
    // One read on empty input is enough for input_closed to report the stream as ended.
    get_line(buf, closed.f);
    EXPECT_TRUE(input_closed(closed.f));
}

// The answer is the first non-blank character of the reply, with its case kept, so "No" gives 'N'.
// The default 'n' comes back for an empty line and for ended input alike.
TEST(GetAns, DefaultOnEmpty)
{
    const std::pair<const char*, int> cases[] = {
        {"\n", 'n'}, {"  yes\n", 'y'}, {"", 'n'}, {"No\n", 'N'}, {"\t q\n", 'q'},
    };
    for (const auto& [input, want] : cases) {
        Input in(input);
        EXPECT_EQ(get_ans('n', in.f), want) << '"' << input << '"';
    }
}

// One decimal rule serves kinmap's frame numbers, refmap's arguments, the
// Plexar header columns and the reference-file frame numbers.
TEST(DecInt, DecimalIntegers)
{
    struct Case {
        const char* text;
        int value;
        std::size_t used;
    };
    // used counts every character consumed, leading blanks and sign included: "  -3" uses 4.
    // Overflow clamps the value to INT_MAX or INT_MIN but still consumes all the digits, so 30
    // digits give INT_MAX and 30. A lone sign, "+-5" or "- 5" consumes nothing and gives 0.
    const Case cases[] = {
        {"12", 12, 2}, {"  -3", -3, 4}, {"+7", 7, 2}, {"\t5", 5, 2}, {"4x", 4, 1}, {"x4", 0, 0},
        {"", 0, 0}, {"-", 0, 0}, {"+-5", 0, 0}, {"- 5", 0, 0}, {"0009", 9, 4}, {"\n 8 9", 8, 3},
        {"99999999999", INT_MAX, 11}, {"-99999999999", INT_MIN, 12},
        {"2147483647", INT_MAX, 10}, {"-2147483648", INT_MIN, 11},
        {"123456789012345678901234567890", INT_MAX, 30},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dec_int(c.text), c.value) << c.text;
        // The preset -1 must become the expected value in every case, so even a failed scan such
        // as "x4" writes 0 into v.
        int v = -1;
        EXPECT_EQ(scan_dec(c.text, v), c.used) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    // A null text gives 0.
    EXPECT_EQ(dec_int(nullptr), 0);
}

// The return value is the length of the text found, so "\n" gives 1 and "END" gives 3, with the
// stream left just after the match. When the text is not found the result is -1 and the whole
// input has been read.
TEST(SkipTo, Cases)
{
    struct Case {
        const char* file;
        const char* text;
        int ret;
        const char* rest; // what is left to read
    };
    const Case cases[] = {
        {"header line\n1 2 3\n", "\n", 1, "1 2 3\n"},
        {"xxENDyy", "END", 3, "yy"},
        {"no match here", "END", -1, ""},
        // The character that breaks a partial match is not compared again,
        // so "ab" inside "aab" is missed...
        {"aab!", "ab", -1, ""},
        // ...while a break on a character that cannot start the text is harmless.
        {"ENxEND.", "END", 3, "."},
        {"", "END", -1, ""},
    };
    for (const Case& k : cases) {
        Input in(k.file);
        EXPECT_EQ(skip_to(in.f, k.text), k.ret) << k.file;
        std::string rest;
        // Reading what remains shows where skip_to left the stream.
        for (int c; (c = std::getc(in.f)) != EOF;) rest += static_cast<char>(c);
        EXPECT_EQ(rest, k.rest) << k.file;
    }
}

// Each test gets a bare descriptor on an empty temporary file of its own.
class FbufTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        // The duplicate keeps the file open after fclose, so the tests work with a plain
        // descriptor and TearDown's close releases the file.
        fd = dup(fileno(f));
        std::fclose(f);
    }
    void TearDown() override { close(fd); }
    int fd = -1;
};

TEST_F(FbufTest, WriteThenReadAtOffsets)
{
    const char data[] = "0123456789";
    // The result is the count written. The second write overlays offset 4, so the file reads
    // "0123xy6789" and six bytes from offset 2 are "23xy67".
    EXPECT_EQ(w_fbuf(fd, 0, data, 10), 10);
    EXPECT_EQ(w_fbuf(fd, 4, "xy", 2), 2);
    char buf[16] = {};
    EXPECT_EQ(r_fbuf(fd, 2, buf, 6), 6);
    EXPECT_STREQ(buf, "23xy67");
}

TEST_F(FbufTest, ShortReadIsACount)
{
    EXPECT_EQ(w_fbuf(fd, 0, "abcde", 5), 5);
    char buf[16] = {};
    // Of the ten bytes asked for from offset 3 of the five-byte file, only "de" exist, so the
    // count 2 comes back rather than an error.
    EXPECT_EQ(r_fbuf(fd, 3, buf, 10), 2);
    EXPECT_STREQ(buf, "de");
    // Reading entirely past the end returns 0, not -1.
    EXPECT_EQ(r_fbuf(fd, 100, buf, 10), 0);
}

TEST_F(FbufTest, Failures)
{
    char buf[4];
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The seek to offset -2 fails. The error text goes to stderr and the offset to stdout in hex,
    // printed as a 64-bit value, hence fffffffffffffffe.
    EXPECT_EQ(r_fbuf(fd, -2, buf, 4), -1);
    EXPECT_EQ(r_fbuf(-1, 0, buf, 4), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("**********ERROR IN r_fbuf,lseek call : "), std::string::npos) << err;
    EXPECT_NE(out.find("at hex offset = fffffffffffffffe\n"), std::string::npos) << out;

    // /dev/null opened read-only makes the write itself fail after a successful seek.
    const int rd = open("/dev/null", O_RDONLY);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(w_fbuf(rd, 0x1f, "ab", 2), -1);
    const std::string out2 = testing::internal::GetCapturedStdout();
    const std::string err2 = testing::internal::GetCapturedStderr();
    close(rd);
    EXPECT_NE(err2.find("**********ERROR IN w_fbuf,write call : "), std::string::npos) << err2;
    // The offset 0x1f is printed without leading zeros, and this one line is all of stdout.
    EXPECT_EQ(out2, "at hex offset = 1f\n");
}

// img_buf and byte_buf are globals, so sizes reached here stay for any later test. The img_buf
// size is checked doubled, which covers the bytes asked for with elements of two bytes. alloc_bufs
// returns its first argument on success and -1 on failure.
TEST(Buffers, AllocateAndGrow)
{
    EXPECT_EQ(alloc_bufs(131072, 524288), 131072);
    EXPECT_GE(img_buf.size() * 2, 131072u);
    EXPECT_GE(byte_buf.size(), 524288u);
    img_buf[0] = 1234;
    EXPECT_TRUE(grow_img_buf(262144));
    EXPECT_EQ(img_buf[0], 1234); // growing keeps the contents
    EXPECT_TRUE(grow_img_buf(16));
    EXPECT_GE(img_buf.size() * 2, 262144u); // and never shrinks
    // An impossible size must give false rather than abort or throw out of the test.
    EXPECT_FALSE(grow_byte_buf(static_cast<std::size_t>(-1)));
    EXPECT_FALSE(grow_img_buf(static_cast<std::size_t>(-1)));
    EXPECT_EQ(alloc_bufs(static_cast<std::size_t>(-1), 16), -1);
}

TEST(Help, Words)
{
    // Only these four exact spellings count as help, and case matters, so "H" and "-help" are
    // refused.
    for (const char* w : {"h", "help", "-h", "--help"}) EXPECT_TRUE(is_help(w)) << w;
    for (const char* w : {"", "H", "hh", "-help", "helpme", "s01"}) EXPECT_FALSE(is_help(w)) << w;
    // A null word is not help.
    EXPECT_FALSE(is_help(nullptr));
}

// Through nxt_arg the list is read one entry per call, with 1 returned for each. Blanks, tabs,
// "\r\n" and empty lines only separate entries, and the last entry needs no line end.
TEST(ListReader, EntriesAcrossLinesAndRestart)
{
    char path[] = "/tmp/lstXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "s1 s2\ts3\n\n  s4\r\ns5";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // Once the list is used up, the next call starts again from the top, so a second pass yields
    // the same five entries.
    for (int pass = 0; pass < 2; ++pass) { // the reader reopens after its end
        std::vector<std::string> got;
        std::string w;
        while (nxt_arg(path, w) == 1) got.push_back(w);
        EXPECT_EQ(got, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));
    }
    unlink(path);

    testing::internal::CaptureStderr();
    std::string w;
    // A missing file and a directory both return -1 and name their cause on stderr.
    EXPECT_EQ(nxt_arg("/nonexistent/x.lst", w), -1);
    EXPECT_EQ(nxt_arg("/tmp", w), -1); // a directory cannot be read either
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nxt_arg list error: No such file or directory\n"), std::string::npos);
    EXPECT_NE(err.find("nxt_arg list error: not a regular file\n"), std::string::npos) << err;
}

TEST(ListReader, EntriesHoldingZeroBytesAreSkipped)
{
    char path[] = "/tmp/lstXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The explicit length of 11 keeps the zero byte inside "s2\0x" in the string.
    const std::string text("s1 s2\0x s3\n", 11);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::vector<std::string> got;
    std::string w;
    ListReader list(path);
    testing::internal::CaptureStdout();
    while (list.next(w) == 1) got.push_back(w);
    // The entry is named on stdout only up to its zero byte, and reading goes on with the next
    // entry.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "nxt_arg: list entry s2... holding a zero byte skipped\n");
    EXPECT_EQ(got, (std::vector<std::string>{"s1", "s3"}));
    unlink(path);
}

// None of these words is taken as a list argument: ".lst" alone, the wrong ending ".ls", "lst"
// with no dot, and the upper-case "x.LST".
TEST(DoLst, NoListArgument)
{
    const char* args[] = {"prog", ".lst", "a.ls", "lst", "x.LST"};
    EXPECT_EQ(do_lst(5, const_cast<char**>(args)), std::nullopt);
}

// Every exact copy of the flag after argv[0] is removed, the remaining words shift down in order,
// and argc shrinks to match. Near spellings are not matched, and argv[0] is never checked, so the
// result tells whether the flag was found after the program name.
TEST(TakeFlag, RemovedAnywhereOthersKeepTheirPlaces)
{
    struct Case {
        std::vector<std::string> in, out;
        bool found;
    };
    const Case cases[] = {
        {{"prog", "s01", "3"}, {"prog", "s01", "3"}, false},
        {{"prog", "--textbook", "s01", "3"}, {"prog", "s01", "3"}, true},
        {{"prog", "s01", "--textbook", "3", "--textbook"}, {"prog", "s01", "3"}, true},
        {{"prog", "--textbook"}, {"prog"}, true},
        {{"--textbook", "s01"}, {"--textbook", "s01"}, false}, // the program name stays
        {{"prog", "--textbooks", "-textbook"}, {"prog", "--textbooks", "-textbook"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.in;
        std::vector<char*> argv;
        // The argv entries point into words, which must outlive the call.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(words.size());
        EXPECT_EQ(take_flag(argc, argv.data(), "--textbook"), c.found) << c.in.size();
        ASSERT_EQ(argc, static_cast<int>(c.out.size()));
        for (int i = 0; i < argc; ++i) EXPECT_EQ(argv[i], c.out[i]);
        EXPECT_EQ(argv[argc], nullptr);
    }
}

// The mark is appended after one blank once trailing blanks are trimmed, and the rest of the field
// must stay zero.
TEST(MarkText, AppendedAndAlwaysWhole)
{
    struct Case {
        std::string before, after;
    };
    const std::string fill79(79, 'x');
    const Case cases[] = {
        {"", "mark"},
        {"frame 3", "frame 3 mark"},
        {"frame 3   ", "frame 3 mark"},        // trailing blanks of a blank-filled field
        {fill79, std::string(74, 'x') + " mark"}, // cut to make room
        {std::string(80, ' '), "mark"},
    };
    for (const Case& c : cases) {
        char field[80];
        std::memset(field, 0, sizeof field);
        std::memcpy(field, c.before.data(), c.before.size());
        mark_text(field, "mark");
        EXPECT_EQ(std::string(field), c.after) << c.before;
        for (std::size_t i = c.after.size(); i < sizeof field; ++i) EXPECT_EQ(field[i], '\0');
    }
    char tiny[4] = "abc";
    mark_text(tiny, "long mark");
    // When the mark itself does not fit, it is cut to the three characters a four-byte field can
    // hold beside its terminator.
    EXPECT_STREQ(tiny, "lon");
}

} // namespace
