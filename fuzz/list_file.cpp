// The list-file reader: any bytes as a .lst file, read entry by entry through
// both interfaces.
#include "fileio.h"
#include "fuzz_util.h"
#include "listbatch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const std::string path = fuzz::scratch_path("runs.lst");
    fuzz::put_file(path, data, size);
    std::size_t entries = 0, chars = 0;
    {
        ListReader list(path);
        std::string word;
        while (list.next(word) == 1) {
            if (word.empty() || has_zero_byte(word)) __builtin_trap();
            ++entries;
            chars += word.size();
        }
    }
    // Every entry holds at least one character and is followed by white
    // space or the end of the file.
    if (chars + entries > size + 1) __builtin_trap();
    std::string word;
    std::size_t again = 0;
    while (nxt_arg(path.c_str(), word) == 1) ++again;
    if (again != entries) __builtin_trap();
    return 0;
}
