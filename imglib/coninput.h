// Console input: replies typed at the programs' prompts.
#pragma once

#include <cstdio>
#include <string>

// Reads one line (leading blanks and tabs skipped, line end removed); returns
// its length. The end of the input ends a line; input that has ended gives "".
int get_line(std::string& buf, std::FILE* in = stdin);
// First character of the next line, or dflt for an empty line or closed input.
int get_ans(int dflt, std::FILE* in = stdin);
// True once the input has ended or failed: prompts that repeat on an empty
// answer stop on it instead of asking forever.
bool input_closed(std::FILE* in = stdin);
