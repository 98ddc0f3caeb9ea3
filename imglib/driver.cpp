#include "driver.h"

#include "console.h"
#include "error.h"
#include "fileio.h"
#include "listbatch.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

std::string console_text(const SuiteError& e)
{
    switch (e.kind) {
    case SuiteError::Kind::stop:
        return e.message + "\n\n";
    case SuiteError::Kind::alarm:
        return "\n\a" + e.message + "\n";
    case SuiteError::Kind::plain:
        break;
    }
    return e.message;
}

namespace {

// Registered with on_exit, which hands over the exit status: the cleanup of
// temporaries (registered later, when the first one is made) has run by now.
void check_stdout_at_exit(int status, void*)
{
    errno = 0;
    if (stdout_ok()) return;
    const int err = errno;
    if (err != 0) std::fprintf(stderr, "error writing to standard output: %s\n", std::strerror(err));
    else std::fputs("error writing to standard output\n", stderr);
    if (status == 0) _exit(255); // -1, as the system passes it on
}

// Makes a lost console an error. SIGPIPE is ignored, so that output to a
// closed pipe (kinmap s01 | head -3) fails as a write and the run ends on its
// normal path, its temporaries removed, instead of dying on the spot. At
// exit, a failed write or flush of standard output prints
// "error writing to standard output: <reason>" on the error stream and turns
// status 0 into -1.
void guard_stdout()
{
    static bool guarded = false;
    if (guarded) return;
    guarded = true;
    std::signal(SIGPIPE, SIG_IGN);
    on_exit(check_stdout_at_exit, nullptr);
}

int start(int argc, char** argv, const Startup& s, const ProgramRun& run)
{
    if (s.list_first && s.list)
        if (const std::optional<int> batch = do_lst(argc, argv)) return *batch;
    std::vector<bool> given;
    for (const std::string& f : s.flags) given.push_back(take_flag(argc, argv, f.c_str()));
    if (s.version && show_version(argc, argv)) return 0;
    if (!s.list_first && s.list)
        if (const std::optional<int> batch = do_lst(argc, argv)) return *batch;
    return run(argc, argv, given);
}

} // namespace

int run_program(int argc, char** argv, const Startup& startup, const ProgramRun& run)
{
    safe_std_fds();
    guard_stdout();
    try {
        return start(argc, argv, startup, run);
    } catch (const SuiteError& e) {
        std::fputs(console_text(e).c_str(), stdout);
        std::fflush(stdout);
        return e.status;
    } catch (const std::bad_alloc&) {
        if (!startup.out_of_memory) throw;
        std::printf("%s\n", startup.out_of_memory);
        std::fflush(stdout);
        return -1;
    }
}
