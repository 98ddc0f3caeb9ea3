// ieetrans outputs: none of them replaces the input set.
#pragma once

#include <cstdio>
#include <string>

#include "fileio.h"

// Remembers the identity of the open input, so that no output replaces it.
void keep_input_id(std::FILE* in);
// True, after a message, when path names the input file.
bool replaces_input(const std::string& path);
// Opens out for target unless it names the input file. False after a
// message; errno then holds the system's reason, or 0 when the target was
// refused for what it is (the input, a directory, ...).
bool open_output(OutFile& out, const std::string& target);
