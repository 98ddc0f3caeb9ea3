// The start-up every program runs, in one order: safe standard descriptors,
// the guard of standard output, then --version and a list batch, then the
// program itself. A SuiteError thrown from the program or the library is
// printed and becomes the exit status: the start-up is the one place where a
// run ends, and main() only returns what run_program gives.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct SuiteError;

struct Startup {
    bool version = true; // "--version" prints the version
    bool list = true;    // a ".lst" argument runs a list batch
    // A list batch is run before --version and the flags are looked at, so
    // that "prog --version x.lst" runs the batch (ieetrans, kinmap).
    bool list_first = false;
    // Flags taken off the command line before --version is looked at; run
    // is told which of them were given, in the same order.
    std::vector<std::string> flags = {};
    // Where given, memory that cannot be had (a header claiming more voxels
    // than memory holds) prints this line and ends the run with -1, the
    // temporaries going with it; otherwise it ends the process as before.
    const char* out_of_memory = nullptr;
};

using ProgramRun = std::function<int(int argc, char** argv, const std::vector<bool>& flags)>;

// The program's exit status: run's, a list batch's, a SuiteError's, or -1
// for memory that cannot be had (with out_of_memory).
int run_program(int argc, char** argv, const Startup& startup, const ProgramRun& run);

// A SuiteError as the console shows it, line ends included.
std::string console_text(const SuiteError& e);
