#include "driver.h"

#include "console.h"
#include "error.h"
#include "fileio.h"
#include "listbatch.h"

#include <cstdio>
#include <new>
#include <optional>

namespace {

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
        std::fputs(e.text.c_str(), stdout);
        std::fflush(stdout);
        return e.status;
    } catch (const std::bad_alloc&) {
        if (!startup.out_of_memory) throw;
        std::printf("%s\n", startup.out_of_memory);
        std::fflush(stdout);
        return -1;
    }
}
