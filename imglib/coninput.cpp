// Console input: replies typed at the programs' prompts.
#include "coninput.h"

int get_line(std::string& buf, std::FILE* in)
{
    buf.clear();
    int c;
    while ((c = std::getc(in)) == ' ' || c == '\t') {
    }
    while (c != EOF && c != '\n') {
        buf += static_cast<char>(c);
        c = std::getc(in);
    }
    // A reply typed in a file written with CR LF line ends carries no CR.
    if (!buf.empty() && buf.back() == '\r') buf.pop_back();
    return static_cast<int>(buf.size());
}

int get_ans(int dflt, std::FILE* in)
{
    std::string line;
    if (get_line(line, in) == 0) return dflt;
    return static_cast<unsigned char>(line[0]);
}

bool input_closed(std::FILE* in)
{
    return std::feof(in) || std::ferror(in);
}
