// The ANALYZE header reader: any bytes as a frame's .hdr file, read with the
// trace, and the clock texts of the header read as times.
#include "analyze.h"
#include "fuzz_util.h"
#include "textutil.h"

#include <cstring>

namespace {

// A header text field as a terminated string.
template <std::size_t N>
std::string field_text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const std::string base = fuzz::scratch_path("study");
    fuzz::put_file(base + ".hdr", data, size);
    run_frames = 1;
    if (r_headinfo(base, 1, true) < 0) return 0;
    for (const std::string& t : {field_text(Ahdr.hist.generated), field_text(Ahdr.hist.exp_time)}) {
        const int secs = time_secs(t.c_str());
        if (secs >= 0) hms_text(secs);
    }
    return 0;
}
