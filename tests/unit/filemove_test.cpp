#include "filemove.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path dir;
    explicit TempDir(const char* base = "/tmp")
    {
        std::string tmpl = std::string(base) + "/filemove_test.XXXXXX";
        if (::mkdtemp(tmpl.data())) dir = tmpl;
    }
    ~TempDir()
    {
        if (!dir.empty()) fs::remove_all(dir);
    }
    std::string at(const char* name) const { return (dir / name).string(); }
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using MoveFn = int (*)(const std::string&, const std::string&);

} // namespace

TEST(FileMove, BackslashesAreSeparators)
{
    EXPECT_EQ(native_path("data\\pet\\I.001"), "data/pet/I.001");
    EXPECT_EQ(native_path("a/b"), "a/b");
}

// Every way of moving: the file arrives whole, and an existing target or a
// missing source leaves everything as it was.
TEST(FileMove, EveryWayMovesWholeAndNeverReplaces)
{
    const struct {
        const char* what;
        MoveFn fn;
    } ways[] = {{"rename", move_file}, {"link", move_by_link}, {"copy", move_by_copy}};
    for (const auto& w : ways) {
        SCOPED_TRACE(w.what);
        TempDir t;
        spit(t.at("a"), std::string(200000, 'x') + "end");
        ::chmod(t.at("a").c_str(), 0640);
        ASSERT_EQ(w.fn(t.at("a"), t.at("b")), 0);
        EXPECT_FALSE(fs::exists(t.at("a")));
        EXPECT_EQ(slurp(t.at("b")), std::string(200000, 'x') + "end");
        EXPECT_EQ(fs::status(t.at("b")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

        spit(t.at("c"), "other");
        EXPECT_EQ(w.fn(t.at("b"), t.at("c")), -1);
        EXPECT_EQ(slurp(t.at("c")), "other");
        EXPECT_EQ(slurp(t.at("b")).size(), 200003u);

        // A dangling symbolic link holds its name too.
        fs::create_symlink(t.at("nowhere"), t.at("link"));
        EXPECT_EQ(w.fn(t.at("b"), t.at("link")), -1);
        EXPECT_TRUE(fs::is_symlink(t.at("link")));
        EXPECT_FALSE(fs::exists(t.at("nowhere")));
        EXPECT_TRUE(fs::exists(t.at("b")));

        EXPECT_EQ(w.fn(t.at("missing"), t.at("d")), -1);
        EXPECT_FALSE(fs::exists(t.at("d")));
    }
}

TEST(FileMove, CopyKeepsTheModificationTimeAndRefusesLinks)
{
    TempDir t;
    spit(t.at("a"), "data");
    const fs::file_time_type when = fs::last_write_time(t.at("a")) - std::chrono::hours(48);
    fs::last_write_time(t.at("a"), when);
    ASSERT_EQ(move_by_copy(t.at("a"), t.at("b")), 0);
    EXPECT_EQ(fs::last_write_time(t.at("b")), when);

    fs::create_symlink(t.at("b"), t.at("l"));
    EXPECT_EQ(move_by_copy(t.at("l"), t.at("m")), -1);
    EXPECT_TRUE(fs::is_symlink(t.at("l")));
    EXPECT_FALSE(fs::exists(t.at("m")));
}

TEST(FileMove, AcrossFileSystems)
{
    TempDir here;
    TempDir shm("/dev/shm");
    struct stat a {}, b {};
    if (shm.dir.empty() || ::stat(here.dir.c_str(), &a) != 0 || ::stat(shm.dir.c_str(), &b) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move to";
    spit(here.at("a"), "frame data");
    spit(shm.at("taken"), "keep");
    ASSERT_EQ(move_file(here.at("a"), shm.at("a")), 0);
    EXPECT_EQ(slurp(shm.at("a")), "frame data");
    EXPECT_FALSE(fs::exists(here.at("a")));
    EXPECT_EQ(move_file(shm.at("a"), here.at("x\\..\\b")), -1); // x/ does not exist
    ASSERT_EQ(move_file(shm.at("a"), here.at("b")), 0);
    EXPECT_EQ(move_file(here.at("b"), shm.at("taken")), -1);
    EXPECT_EQ(slurp(shm.at("taken")), "keep");
    EXPECT_EQ(slurp(here.at("b")), "frame data");
}
