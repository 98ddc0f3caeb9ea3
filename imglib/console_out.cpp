// Console text printed at once or kept for its turn.
#include "console_out.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

thread_local KeptText* kept = nullptr;

} // namespace

void KeptText::add(bool err, const char* text, std::size_t n)
{
    if (pieces_.empty() || pieces_.back().first != err) pieces_.emplace_back(err, std::string());
    pieces_.back().second.append(text, n);
}

void KeptText::print()
{
    for (const auto& [err, text] : pieces_) {
        if (err) {
            std::fflush(stdout);
            std::fputs(text.c_str(), stderr);
        } else {
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    }
    pieces_.clear();
}

void keep_console_text(KeptText* k) { kept = k; }

int con_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = 0;
    if (!kept) {
        n = std::vprintf(fmt, ap);
    } else {
        va_list again;
        va_copy(again, ap);
        char small[256];
        n = std::vsnprintf(small, sizeof small, fmt, ap);
        if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
            kept->add(false, small, static_cast<std::size_t>(n));
        } else if (n >= 0) {
            std::string big(static_cast<std::size_t>(n) + 1, '\0');
            std::vsnprintf(big.data(), big.size(), fmt, again);
            kept->add(false, big.data(), static_cast<std::size_t>(n));
        }
        va_end(again);
    }
    va_end(ap);
    return n;
}

void con_err(const std::string& text)
{
    if (kept) {
        kept->add(true, text.data(), text.size());
        return;
    }
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
}

std::string sys_err_text(const char* text)
{
    const int err = errno;
    std::string line = text && *text ? std::string(text) + ": " : std::string();
    line += std::strerror(err);
    line += '\n';
    return line;
}

void print_lines(const std::vector<ConsoleLine>& lines)
{
    for (const ConsoleLine& line : lines)
        if (line.error)
            con_err(line.text);
        else
            con_printf("%s", line.text.c_str());
}
