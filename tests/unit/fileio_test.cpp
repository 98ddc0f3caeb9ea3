/*
 * Exercises the file layer of the suite. OutFile writes to a temporary beside its target and
 * replaces the target by rename only on commit, discarding the temporary otherwise. open_input,
 * fopen_input and InputFile read inputs, and InputHold keeps each input opened once for as long as
 * it lives. Tracked temporaries are removed at exit and on stop signals, and StopSignalHold blocks
 * those signals for a scope. FileSet groups several outputs and removals with a journal, so a set
 * stopped midway can be finished or cleaned up by the next run.
 */
#include "fileio.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A fresh directory for each test, removed with all its contents on destruction.
struct TempDir {
    fs::path dir;
    TempDir()
    {
        char tmpl[] = "/tmp/fileio_test.XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(dir); }
    std::string at(const char* name) const { return (dir / name).string(); }
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Counts every name in dir, hidden ones included, so leftover temporaries and journals show up in
// the count.
int entries(const fs::path& dir) { return static_cast<int>(std::distance(fs::directory_iterator(dir), {})); }

} // namespace

TEST(OutFile, TargetUntouchedUntilCommitThenReplacedWhole)
{
    TempDir t;
    const std::string target = t.at("map.img");
    spit(target, "old");
    OutFile out;
    ASSERT_TRUE(out.open(target));
    std::fputs("new data", out.stream());
    EXPECT_EQ(slurp(target), "old");
    // Two names while open: the untouched target and the temporary being written beside it.
    EXPECT_EQ(entries(t.dir), 2);
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(slurp(target), "new data");
    // Commit renamed the temporary over the target, leaving one name.
    EXPECT_EQ(entries(t.dir), 1);
}

TEST(OutFile, DiscardAndDestructionLeaveTheTargetAsItWas)
{
    TempDir t;
    const std::string target = t.at("map.img");
    spit(target, "old");
    {
        OutFile out;
        ASSERT_TRUE(out.open(target));
        std::fputs("half", out.stream());
    }
    // Leaving the scope without commit discards the temporary, and the count of 1 shows it is
    // gone.
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(entries(t.dir), 1);
}

TEST(OutFile, SymlinkTargetIsReplacedNotFollowed)
{
    TempDir t;
    const std::string input = t.at("s1.img");
    spit(input, "input frame");
    fs::create_symlink(input, t.at("out.img"));
    OutFile out;
    ASSERT_TRUE(out.open(t.at("out.img")));
    std::fputs("result", out.stream());
    ASSERT_TRUE(out.commit());
    // The name out.img is replaced by a regular file, while the file it pointed to keeps its
    // content.
    EXPECT_EQ(slurp(input), "input frame");
    EXPECT_FALSE(fs::is_symlink(t.at("out.img")));
    EXPECT_EQ(slurp(t.at("out.img")), "result");
}

TEST(OutFile, NonRegularTargetsAreRefusedAtOpen)
{
    TempDir t;
    fs::create_directory(t.at("out.hdr"));
    ASSERT_EQ(::mkfifo(t.at("out.img").c_str(), 0600), 0);
    for (const char* name : {"out.hdr", "out.img"}) {
        OutFile out;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(out.open(t.at(name))) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), t.at(name) + ": not a regular file\n");
    }
    EXPECT_TRUE(fs::is_directory(t.at("out.hdr")));
    EXPECT_TRUE(fs::is_fifo(t.at("out.img")));
    // Refused at open, so no temporary was ever created, and the directory and the fifo remain.
    EXPECT_EQ(entries(t.dir), 2);
}

TEST(OutFile, DirectoryAppearingBeforeCommitFailsAndCleansUp)
{
    TempDir t;
    OutFile out;
    ASSERT_TRUE(out.open(t.at("out.hdr")));
    fs::create_directory(t.at("out.hdr"));
    std::fputs("x", out.stream());
    EXPECT_FALSE(out.commit());
    EXPECT_TRUE(fs::is_directory(t.at("out.hdr")));
    // The failed commit removes its temporary, and only the directory remains.
    EXPECT_EQ(entries(t.dir), 1);
}

TEST(OutFile, LongTargetNamesGetATemporaryWithinTheNameLimit)
{
    TempDir t;
    // A 250-byte name leaves little room under the common 255-byte limit on one name component, so
    // the temporary cannot be the target name with more added.
    const std::string target = t.at(std::string(250, 'n').c_str());
    OutFile out;
    ASSERT_TRUE(out.open(target));
    std::fputs("data", out.stream());
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(slurp(target), "data");
    EXPECT_EQ(entries(t.dir), 1);
}

TEST(OutFile, CommitAllStopsBeforeTheHeaderWhenTheImageCannotBePlaced)
{
    TempDir t;
    spit(t.at("f.hdr"), "old header");
    OutFile img, hdr;
    ASSERT_TRUE(img.open(t.at("f.img")));
    ASSERT_TRUE(hdr.open(t.at("f.hdr")));
    fs::create_directory(t.at("f.img"));
    std::fputs("image", img.stream());
    std::fputs("header", hdr.stream());
    // The image is committed first and fails, so the header is never placed. Both temporaries are
    // discarded, leaving the old header and the directory.
    EXPECT_FALSE(commit_all({&img, &hdr}));
    EXPECT_EQ(slurp(t.at("f.hdr")), "old header");
    EXPECT_EQ(entries(t.dir), 2);
}

TEST(OutFile, MissingDirectoryIsReportedAtOpen)
{
    TempDir t;
    OutFile out;
    EXPECT_FALSE(out.open(t.at("no/such/dir/f.img")));
    // A failed open leaves the object not open.
    EXPECT_FALSE(out.is_open());
}

// A zero byte in a name cuts it short for the system: such a name would open
// or replace another file, so it is refused.
TEST(OutFile, NameWithZeroByteIsRefused)
{
    TempDir t;
    // Past the first 200 characters the temporary's name no longer holds the
    // zero byte; the rename would then have replaced the shorter name.
    const std::string shorter = t.at(std::string(220, 'n').c_str());
    spit(shorter, "kept");
    // The second name would stand for t.at("s") to the system, and the first for shorter.
    for (const std::string& target : {shorter + std::string("\0x", 2), t.at("s") + std::string("\0.img", 5)}) {
        OutFile out;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(out.open(target));
        // The refusal is reported on stderr with the EINVAL text.
        EXPECT_NE(testing::internal::GetCapturedStderr().find(": cannot create: Invalid argument\n"),
                  std::string::npos);
    }
    EXPECT_EQ(slurp(shorter), "kept");
    EXPECT_EQ(entries(t.dir), 1);
}

TEST(OpenInput, NameWithZeroByteOpensNothing)
{
    TempDir t;
    spit(t.at("a.blf"), "1 2\n");
    // The name is refused before any open, with errno set to EINVAL.
    EXPECT_EQ(open_input(t.at("a.blf") + std::string("\0.bak", 5)), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(OpenInput, RegularFilesAndLinksToThemOpenOthersAreRefused)
{
    TempDir t;
    spit(t.at("a.blf"), "1 2\n");
    fs::create_symlink(t.at("a.blf"), t.at("link.blf"));
    ASSERT_EQ(::mkfifo(t.at("fifo.blf").c_str(), 0600), 0);
    fs::create_directory(t.at("dir.blf"));

    // Inputs follow symbolic links, unlike OutFile, which replaces the link.
    for (const char* ok : {"a.blf", "link.blf"}) {
        const int fd = open_input(t.at(ok));
        EXPECT_GE(fd, 0) << ok;
        if (fd >= 0) ::close(fd);
    }
    for (const char* bad : {"fifo.blf", "dir.blf"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(open_input(t.at(bad)), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), t.at(bad) + ": not a regular file\n");
    }
    testing::internal::CaptureStdout();
    // A missing file fails with ENOENT and prints nothing, because the message is only for names
    // that exist but are not regular files.
    EXPECT_EQ(fopen_input(t.at("missing.blf"), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Held inputs are opened once: a file replaced while the hold lives is still
// read as it was opened; without a hold, or after it, each read sees the file
// as it is then. Failures are not held: a file that appears later is found.
TEST(InputFile, HoldKeepsEachInputOpenUntilItEnds)
{
    TempDir t;
    const std::string frame = t.at("s011.img"), later = t.at("s012.img");
    spit(frame, "first");
    // Opens path afresh as an InputFile and reads it whole, or gives "unreadable" when it cannot
    // be opened.
    const auto read_all = [](const std::string& path) {
        const InputFile in{path};
        if (!in.ok()) return std::string("unreadable");
        std::string text(static_cast<std::size_t>(in.size()), '\0');
        EXPECT_EQ(in.read_at(0, text.data(), text.size()), in.size());
        return text;
    };
    {
        const InputHold hold;
        EXPECT_EQ(read_all(frame), "first");
        EXPECT_EQ(read_all(later), "unreadable");
        spit(later, "appeared");
        EXPECT_EQ(read_all(later), "appeared");
        spit(t.at("new.img"), "second");
        fs::rename(t.at("new.img"), frame);
        // Under the hold, frame still reads as first opened, even though a rename replaced it.
        EXPECT_EQ(read_all(frame), "first");
        const InputFile in{frame};
        char tail[8] = {};
        // Eight bytes asked for at offset 2 of the five-byte file give the three that exist.
        EXPECT_EQ(in.read_at(2, tail, sizeof tail), 3); // short at the end
        EXPECT_STREQ(tail, "rst");
        char head[8] = {};
        EXPECT_EQ(in.read_head(head, 3), 3);
        // read_head returns at most the file size, here all five bytes.
        EXPECT_EQ(in.read_head(head, sizeof head), 5); // the whole file, kept
        EXPECT_STREQ(head, "first");
    }
    // Without the hold the replacement is seen, and each later read sees the file as it is then.
    EXPECT_EQ(read_all(frame), "second");
    spit(t.at("new.img"), "third");
    fs::rename(t.at("new.img"), frame);
    EXPECT_EQ(read_all(frame), "third");
}

TEST(TrackTemp, TrackedFilesGoAtExitReleasedOnesStay)
{
    TempDir t;
    const std::string gone = t.at("scratch.tmp"), kept = t.at("kept.tmp");
    spit(gone, "x");
    spit(kept, "y");
    // The block runs in a child process, so the exit handlers under test run there and the checks
    // after it see their effect on disk.
    EXPECT_EXIT(
        {
            track_temp(gone);
            track_temp(kept);
            release_temp(kept);
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(kept));
}

TEST(TrackTemp, TemporaryRemovedWhenTheRunIsTerminated)
{
    TempDir t;
    const std::string target = t.at("map.img");
    // The default action of SIGTERM runs no exit handlers, yet the directory ends empty, so the
    // temporary is removed on the signal and the child still dies by SIGTERM.
    EXPECT_EXIT(
        {
            OutFile out;
            if (!out.open(target)) std::exit(1);
            std::raise(SIGTERM);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(entries(t.dir), 0);
}

TEST(TrackTemp, CreatedScratchFileIsExclusiveAndGoesOnSignals)
{
    TempDir t;
    const std::string taken = t.at("f.tmp"), scratch = t.at("f-1.tmp");
    spit(taken, "keep");
    errno = 0;
    // create_temp never opens an existing name: it returns null with EEXIST and leaves the
    // content.
    EXPECT_EQ(create_temp(taken), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(slurp(taken), "keep");
    EXPECT_EXIT(
        {
            if (!create_temp(scratch)) std::exit(1);
            std::raise(SIGHUP);
        },
        testing::KilledBySignal(SIGHUP), "");
    EXPECT_FALSE(fs::exists(scratch));
    // Only the taken file remains, so the scratch file and its hidden record went on SIGHUP.
    EXPECT_EQ(entries(t.dir), 1);
}

TEST(OutFile, ReplacedFileKeepsItsPermissions)
{
    TempDir t;
    const std::string kept = t.at("kept.img"), fresh = t.at("fresh.img");
    spit(kept, "old");
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const mode_t mask = ::umask(022);
    for (const std::string& target : {kept, fresh}) {
        OutFile out;
        ASSERT_TRUE(out.open(target));
        std::fputs("new", out.stream());
        ASSERT_TRUE(out.commit());
    }
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The replaced file keeps its own mode 0640 rather than taking a new one.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // A new target gets the ordinary mode under umask 022, here 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The rename needs only the directory's permission: an ordinary user could
// replace a file made read-only for them. Root may write any file, so the
// check runs as another user.
TEST(OutFile, WriteProtectedTargetIsRefused)
{
    TempDir t;
    const uid_t user = 65534;
    const std::string target = t.at("raw.img");
    spit(target, "raw data");
    // Mode 0777 on the directory lets the other user rename within it, so only the write
    // protection of the target can stop the replacement.
    fs::permissions(t.dir, fs::perms::all);
    if (::geteuid() == 0) {
        // As root the target is given to the other user, whom the child then becomes before it
        // opens the file.
        ASSERT_EQ(::chown(target.c_str(), user, user), 0);
    }
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
                std::exit(2);
            testing::internal::CaptureStdout();
            OutFile out;
            const bool opened = out.open(target);
            std::fputs(testing::internal::GetCapturedStdout().c_str(), stderr);
            std::exit(opened ? 1 : 0);
        },
        testing::ExitedWithCode(0), "raw.img: write-protected, not replaced\n");
    EXPECT_EQ(slurp(target), "raw data");
    EXPECT_EQ(entries(t.dir), 1);
}

// A scratch file has a second, hidden name that records its process; it goes
// with the file.
TEST(TrackTemp, ScratchRecordGoesWithItsFile)
{
    TempDir t;
    const std::string scratch = t.at("f.tmp");
    std::FILE* f = create_temp(scratch);
    ASSERT_NE(f, nullptr);
    // Two names: the scratch file and its hidden record.
    EXPECT_EQ(entries(t.dir), 2);
    std::fclose(f);
    std::remove(scratch.c_str());
    release_temp(scratch);
    // Removing the file and calling release_temp also removed the record.
    EXPECT_EQ(entries(t.dir), 0);
}

// A hold blocks the stop signals and the extra ones, leaves the rest alone,
// and gives back the mask it found, also when holds nest.
TEST(StopSignalHold, BlocksTheStopsAndPutsTheMaskBack)
{
    // Starts from these signals unblocked, whatever the caller's mask.
    sigset_t these, before;
    sigemptyset(&these);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1}) sigaddset(&these, sig);
    // The previous mask is saved in before and put back at the end, so the caller's mask survives
    // the test.
    sigprocmask(SIG_UNBLOCK, &these, &before);
    const auto blocked = [] {
        sigset_t now;
        sigprocmask(SIG_SETMASK, nullptr, &now);
        std::string which;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1})
            which += sigismember(&now, sig) ? '1' : '0';
        return which;
    };
    ASSERT_EQ(blocked(), "000000");
    {
        const StopSignalHold outer;
        // A default hold blocks SIGINT, SIGTERM and SIGHUP only, so the pattern reads "111000".
        EXPECT_EQ(blocked(), "111000");
        {
            const StopSignalHold inner{SIGQUIT, SIGPIPE};
            // The extra signals are added on top of the outer hold, and SIGUSR1, named by no hold,
            // stays unblocked.
            EXPECT_EQ(blocked(), "111110");
        }
        EXPECT_EQ(blocked(), "111000");
        // before() is the mask found when the hold began, in which SIGINT was still unblocked.
        EXPECT_EQ(sigismember(&outer.before(), SIGINT), 0);
    }
    EXPECT_EQ(blocked(), "000000");
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

TEST(SetJournal, OnlyWhatTheWriterWritesIsRead)
{
    const std::string head = "petsuite file set\n";
    const SetJournal j{{"sF1.img", "sF1.hdr"}, {"sF4.img"}};
    const std::string text = set_journal_text(j);
    // The text is a header line, one "put NAME" per file, one "remove NAME" per removal, then
    // "end", each with a line end.
    EXPECT_EQ(text, head + "put sF1.img\nput sF1.hdr\nremove sF4.img\nend\n");
    auto back = parse_set_journal(text, "J");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->put, j.put);
    EXPECT_EQ(back->removed, j.removed);

    const struct {
        std::string text, message;
    } bad[] = {
        {"", "J: empty"},
        {head + "put a\n", "J: no \"end\": the journal is incomplete"},
        {head + "put a\nend", "J: line 3: cut short (no line end)"},
        {head + "put a\nend\nput b\n", "J: line 4: more after \"end\""},
        {head + "put a\nend\n\n", "J: line 4: more after \"end\""},
        {head + "put a\nend\njunk", "J: line 4: cut short (no line end)"},
        {"petsuite file sets\nend\n", "J: line 1: not a file-set journal"},
        {head + "move a\nend\n", "J: line 2: neither \"put NAME\" nor \"remove NAME\""},
        {head + "put ../a\nend\n", "J: line 2: \"../a\" is not a name within the directory"},
        {head + "remove ..\nend\n", "J: line 2: \"..\" is not a name within the directory"},
        {head + "put \nend\n", "J: line 2: \"\" is not a name within the directory"},
    };
    for (const auto& c : bad) {
        auto r = parse_set_journal(c.text, "J");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

namespace {

// The names in dir and what each holds (directories as "/").
std::map<std::string, std::string> contents(const fs::path& dir)
{
    // Maps each name in dir to its content, with directories shown as "/".
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(dir))
        m[e.path().filename().string()] = e.is_directory() ? "/" : slurp(e.path().string());
    return m;
}

// The number of a process that has ended.
long gone_pid()
{
    // The child exits at once and is reaped, so its number belongs to no running process unless it
    // is reused.
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int st = 0;
    ::waitpid(p, &st, 0);
    return p;
}

} // namespace

TEST(FileSet, EveryFileGoesInTogetherWithItsRemovals)
{
    TempDir t;
    spit(t.at("sF1.img"), "old image");
    spit(t.at("sF4.img"), "an earlier frame");
    spit(t.at("other"), "kept");
    FileSet set(t.at("sF"));
    // recover clears what earlier runs left, open prepares the set's work directory, and add hands
    // out an OutFile for each file of the set.
    ASSERT_TRUE(set.recover());
    ASSERT_TRUE(set.open());
    for (const char* name : {"sF1.img", "sF1.hdr"}) {
        OutFile* f = set.add(t.at(name));
        ASSERT_NE(f, nullptr);
        std::fprintf(f->stream(), "new %s", name);
    }
    // A file outside the set's directory is refused with null.
    EXPECT_EQ(set.add(t.at("sub/sF2.img")), nullptr); // not beside the others
    EXPECT_EQ(slurp(t.at("sF1.img")), "old image");
    std::vector<std::string> seen;
    // The check sees the entries before anything goes in place and may add removals through the
    // set, and a failed Status from it cancels the commit.
    const Status done = set.commit([&](const std::vector<std::string>& entries, FileSet& s) {
        seen = entries;
        s.remove("sF4.img");
        return ok_status();
    });
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(seen.size(), 4u); // the three files and the work directory
    // Both files went in, sF4.img was removed, the unrelated file stayed and no work directory is
    // left.
    EXPECT_EQ(contents(t.dir), (std::map<std::string, std::string>{
                                   {"sF1.img", "new sF1.img"}, {"sF1.hdr", "new sF1.hdr"}, {"other", "kept"}}));
}

TEST(FileSet, RefusedByItsCheckOrStoppedBeforeItsCommitNothingChanges)
{
    TempDir t;
    spit(t.at("sF1.img"), "old image");
    const auto before = contents(t.dir);
    {
        FileSet set(t.at("sF"));
        ASSERT_TRUE(set.open());
        std::fputs("new", set.add(t.at("sF1.img"))->stream());
        // A refusal from the check leaves every target as before and removes the work directory.
        const Status r = set.commit([](const std::vector<std::string>&, FileSet&) -> Status {
            return Error{"a file of someone else's"};
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "a file of someone else's");
    }
    EXPECT_EQ(contents(t.dir), before);
    for (int sig : {SIGTERM, SIGKILL}) {
        EXPECT_EXIT(
            {
                FileSet set(t.at("sF"));
                if (!set.open()) std::exit(1);
                std::fputs("new", set.add(t.at("sF1.img"))->stream());
                std::fputs("new", set.add(t.at("sF1.hdr"))->stream());
                std::raise(sig);
            },
            testing::KilledBySignal(sig), "");
    }
    // SIGTERM cleans up at once; SIGKILL leaves the work directory, which
    // the next run of the set removes.
    EXPECT_EQ(entries(t.dir), 2);
    // recover removes the work directory the SIGKILL run left, restoring the directory as before.
    FileSet next(t.at("sF"));
    ASSERT_TRUE(next.recover());
    EXPECT_EQ(contents(t.dir), before);
}

TEST(FileSet, NextRunFinishesASetWhoseJournalWentIn)
{
    // What a run killed among its renames leaves: the journal, one file put
    // in place, one still in the work directory, a removal not yet made.
    TempDir t;
    spit(t.at("sF1.img"), "new image");
    spit(t.at("sF1.hdr"), "old header");
    spit(t.at("sF4.img"), "an earlier frame");
    // A work directory named after a process that has ended counts as abandoned by a stopped run.
    const fs::path work = t.dir / (".sF.set." + std::to_string(gone_pid()) + ".AbCdEf");
    fs::create_directory(work);
    spit((work / "sF1.hdr").string(), "new header");
    spit((work / "commit").string(), "petsuite file set\nput sF1.img\nput sF1.hdr\nremove sF4.img\nend\n");
    // A set whose run still goes (it holds its lock) is left alone.
    const fs::path live = t.dir / ".sF.set.1.LiVeRn";
    fs::create_directory(live);
    spit((live / "sF1.hdr").string(), "another run's header");
    // The held lock marks a run still going, so recovery leaves that directory alone although its
    // process number is 1.
    const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    FileSet set(t.at("sF"));
    testing::internal::CaptureStdout();
    const Status r = set.recover();
    const std::string told = testing::internal::GetCapturedStdout();
    ::close(held);
    ASSERT_TRUE(r) << r.error().message;
    // Recovery finishes the complete journal: sF1.hdr is moved in from the work directory, sF1.img
    // is already in place and sF4.img is removed. The count of 2 is the files now in place.
    EXPECT_EQ(told, t.at("sF") + ": the files of a run stopped while it put them in place are now all in place (2)\n");
    EXPECT_EQ(contents(t.dir), (std::map<std::string, std::string>{
                                   {"sF1.img", "new image"}, {"sF1.hdr", "new header"}, {".sF.set.1.LiVeRn", "/"}}));

    // A damaged journal is reported and nothing of its set is touched.
    fs::remove_all(live);
    fs::create_directory(work);
    spit((work / "sF1.hdr").string(), "newer header");
    // After "end" a removal follows, which makes the journal damaged.
    spit((work / "commit").string(), "petsuite file set\nput sF1.hdr\nend\nremove sF1.img\n");
    const Status damaged = set.recover();
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().message.find("commit: line 4: more after \"end\""), std::string::npos)
        << damaged.error().message;
    EXPECT_EQ(slurp(t.at("sF1.hdr")), "new header");
    EXPECT_EQ(slurp(t.at("sF1.img")), "new image");
    // The damaged set moves nothing in either direction, and its file stays in the work directory.
    EXPECT_TRUE(fs::exists(work / "sF1.hdr"));
}

TEST(OutFile, WriteFailureGivesItsCauseNotInputOutputError)
{
    // The stream keeps no reason for a failed write; finish() asks the
    // system: here the size limit ("File too large"), on a full disk "No
    // space left on device".
    TempDir t;
    // The file size limit is 1000 bytes, and with SIGXFSZ ignored the write fails with EFBIG
    // instead of killing the child. finish() then returns false and names that cause on stderr.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim {};
            lim.rlim_cur = lim.rlim_max = 1000;
            ::setrlimit(RLIMIT_FSIZE, &lim);
            OutFile out;
            if (!out.open(t.at("map.img"))) std::exit(1);
            const std::string data(20000, 'x');
            std::fwrite(data.data(), 1, data.size(), out.stream());
            std::exit(out.finish() ? 0 : 7);
        },
        testing::ExitedWithCode(7), "map.img: cannot write: File too large");
    // The failed output leaves no temporary behind.
    EXPECT_EQ(entries(t.dir), 0);
}
