#include "filemove.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// fsync as the moves call it, watched: which file each call syncs and
// whether the source of the move is still there at that moment.
struct SyncWatch {
    bool on = false;
    std::string source;
    int fail = 0; // errno for the call to fail with; 0: the system's fsync
    std::vector<std::string> synced;
} sync_watch;

} // namespace

extern "C" int fsync(int fd)
{
    using Fn = int (*)(int);
    static const Fn system_fsync = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    if (sync_watch.on) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
        const std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
        sync_watch.synced.push_back(path + (::access(sync_watch.source.c_str(), F_OK) == 0 ? " before" : " after") +
                                    " the source went");
        if (sync_watch.fail) {
            errno = sync_watch.fail;
            return -1;
        }
    }
    return system_fsync(fd);
}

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

// A zero byte typed into an answer cuts a name short for the system: such a
// move would take another file, so it is refused and nothing moves.
TEST(FileMove, NameWithZeroByteMovesNothing)
{
    TempDir t;
    spit(t.at("ab"), "kept");
    const std::string cut = t.at("ab") + std::string("\0cd.001", 7);
    EXPECT_EQ(-1, move_file(cut, t.at("I.001")));
    EXPECT_EQ(-1, move_file(t.at("ab"), t.at("I") + std::string("\0.001", 5)));
    EXPECT_EQ("kept", slurp(t.at("ab")));
    EXPECT_FALSE(fs::exists(t.at("I.001")));
    EXPECT_FALSE(fs::exists(t.at("I")));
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

// The copy is on disk before the source is removed; a copy that cannot be
// synced is removed and the source stays.
TEST(FileMove, CopyIsSyncedBeforeTheSourceGoes)
{
    TempDir t;
    const std::string dir = fs::canonical(t.dir).string();
    spit(t.at("a"), "frame data");
    sync_watch = {true, t.at("a"), 0, {}};
    const int moved = move_by_copy(t.at("a"), t.at("b"));
    const std::vector<std::string> synced = sync_watch.synced;
    sync_watch = {true, t.at("b"), EIO, {}};
    const int failed = move_by_copy(t.at("b"), t.at("c"));
    const std::vector<std::string> failed_sync = sync_watch.synced;
    sync_watch = {};

    EXPECT_EQ(moved, 0);
    EXPECT_EQ(synced, std::vector<std::string>{dir + "/b before the source went"});
    EXPECT_FALSE(fs::exists(t.at("a")));
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(failed_sync, std::vector<std::string>{dir + "/c before the source went"});
    EXPECT_EQ(slurp(t.at("b")), "frame data");
    EXPECT_FALSE(fs::exists(t.at("c")));
}

// A file moved onto its own name, however spelt, is where it should be.
TEST(FileMove, OntoItsOwnNameIsDone)
{
    TempDir t;
    fs::create_directory(t.dir / "d");
    spit(t.at("d/I.001"), "kept");
    const std::string d = t.at("d");
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {d + "/I.001", d + "/I.001", true},
        {d + "/I.001", d + "/./I.001", true},
        {d + "\\I.001", d + "/../d/I.001", true},
        {d + "/I.001", d + "/I.002", false},
        {d + "/I.001", t.at("I.001"), false},
        {d + "/x/I.001", d + "/x/I.001", true}, // no such directory: by spelling
        {d + "/x/I.001", d + "/x/../I.001", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_place(c.a, c.b), c.same) << c.a << " " << c.b;

    EXPECT_EQ(move_file(d + "/I.001", d + "/./I.001"), 0);
    EXPECT_EQ(slurp(t.at("d/I.001")), "kept");
    EXPECT_EQ(move_file(d + "/I.009", d + "/I.009"), -1); // nothing there to be in place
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
