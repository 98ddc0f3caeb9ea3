// An error that ends the program: library code throws it, and the program's
// start-up (run_program) prints it and ends with its status. Library code
// never ends the process itself.
#pragma once

#include <string>

struct SuiteError {
    std::string text; // printed on standard output as it stands, line ends included
    int status;       // the exit status
};

// A fatal stop: its message and an empty line, status -1.
inline SuiteError stop_error(const std::string& msg) { return {msg + "\n\n", -1}; }
