// kinmap's command line, help and usage texts.
#pragma once

#include "kinrun.h"

void print_help();
void print_usage();

// Parses the arguments into run, printing what the run will do. True to go
// on; false when the program ends now with status.
bool parse_cmdline(int argc, char** argv, KinRun& run, int& status);

// Output directory part and base name: the study name split at its last
// separator, the name cut at its first ".".
void out_names(const std::string& study, std::string& dir, std::string& base);
