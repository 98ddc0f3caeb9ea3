// The start-up every program runs: the order of its steps and the error a
// program or the library throws.
#include "console.h"
#include "driver.h"
#include "error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Outcome records everything one run_program call exposes: its status, its stdout, and what the
// program body received.
struct Outcome {
    int status;
    std::string out;
    bool ran;                // the program itself was run
    std::vector<std::string> args; // what it was given, after the start-up
    std::vector<bool> flags;
};

Outcome start(const Startup& s, std::vector<std::string> words, const SuiteError* thrown = nullptr,
              const char* stop = nullptr)
{
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Outcome o{0, "", false, {}, {}};
    testing::internal::CaptureStdout();
    o.status = run_program(static_cast<int>(words.size()), argv.data(), s,
                           [&](int argc, char** av, const std::vector<bool>& flags) {
                               o.ran = true;
                               for (int i = 0; i < argc; ++i) o.args.emplace_back(av[i]);
                               o.flags = flags;
                               if (thrown) throw *thrown;
                               if (stop) fatal(stop);
                               return 7;
                           });
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

} // namespace

TEST(RunProgram, StepsInOrder)
{
    // kinmap asks for the list step first and one flag, "--textbook". The flags vector the program
    // gets has one bool per flag named, so plain and none give an empty vector.
    const Startup plain{}, kinmap{.list_first = true, .flags = {"--textbook"}};
    const Startup none{.version = false, .list = false, .list_first = false, .flags = {}};
    struct Case {
        const char* what;
        const Startup& s;
        std::vector<std::string> words;
        bool ran;
        std::vector<std::string> args;
        std::vector<bool> flags;
        std::string out;
    } cases[] = {
        {"the program's own arguments", plain, {"prog", "a", "b"}, true, {"prog", "a", "b"}, {}, ""},
        {"--version alone", plain, {"prog", "--version"}, false, {}, {}, "prog (PET imaging suite) " SUITE_VERSION "\n"},
        {"--version among others", plain, {"prog", "--version", "a"}, true, {"prog", "--version", "a"}, {}, ""},
        {"no --version step", none, {"prog", "--version"}, true, {"prog", "--version"}, {}, ""},
        {"flag taken before --version", kinmap, {"prog", "--textbook", "--version"}, false, {}, {},
         "prog (PET imaging suite) " SUITE_VERSION "\n"},
        {"flag taken, places kept", kinmap, {"prog", "a", "--textbook", "b"}, true, {"prog", "a", "b"}, {true}, ""},
        {"flag not given", kinmap, {"prog", "a"}, true, {"prog", "a"}, {false}, ""},
    };
    for (const Case& c : cases) {
        const Outcome o = start(c.s, c.words);
        EXPECT_EQ(o.ran, c.ran) << c.what;
        // When the start-up ends the run itself by printing the version, the status is 0.
        EXPECT_EQ(o.status, c.ran ? 7 : 0) << c.what;
        EXPECT_EQ(o.args, c.args) << c.what;
        EXPECT_EQ(o.flags, c.flags) << c.what;
        EXPECT_EQ(o.out, c.out) << c.what;
    }
}

TEST(RunProgram, ErrorPrintedInItsFormAndItsStatusReturned)
{
    struct Case {
        const char* what;
        SuiteError e;
        std::string out;
    } cases[] = {
        {"a fatal stop", stop_error("r_headinfo err "), "r_headinfo err \n\n"},
        {"an empty stop", stop_error(""), "\n\n"},
        {"an alarm", alarm_error("swap_bytes error: odd count = 7"), "\n\aswap_bytes error: odd count = 7\n"},
        {"a text as it stands", status_error(251, "petexport: no map given\nusage\n"),
         "petexport: no map given\nusage\n"},
        {"a status alone", status_error(-5), ""},
    };
    for (const Case& c : cases) {
        // console_text gives the exact text each error form prints. A stop adds a blank line after
        // its text, an alarm starts with a line end and a bell, and a status alone prints nothing.
        EXPECT_EQ(console_text(c.e), c.out) << c.what;
        const Outcome o = start({}, {"prog", "s01"}, &c.e);
        EXPECT_TRUE(o.ran) << c.what;
        // A thrown error's own status becomes the status of run_program.
        EXPECT_EQ(o.status, c.e.status) << c.what;
        EXPECT_EQ(o.out, c.out) << c.what;
    }
}

TEST(RunProgram, FatalStopEndsTheRunThroughTheStartUp)
{
    // fatal() hands the stop to the start-up instead of ending the process.
    const Outcome o = start({}, {"prog", "s01"}, nullptr, "kinmap exited. ");
    EXPECT_TRUE(o.ran);
    // A stop from fatal() gives status -1 and prints the same text as stop_error.
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, "kinmap exited. \n\n");
}
