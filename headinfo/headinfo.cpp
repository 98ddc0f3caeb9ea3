// headinfo: prints one ANALYZE 7.5 header in the suite's terms.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "analyze.h"
#include "blockio.h"
#include "console.h"
#include "driver.h"
#include "fileio.h"
#include "listbatch.h"
#include "textutil.h"

namespace {

// The declared size of a fixed character array, so "%.*s" prints at most that many characters of a
// header field that may have no terminating NUL; a char[18] field gives 18.
template <std::size_t N>
int width(const char (&)[N])
{
    return static_cast<int>(N);
}

void print_header(const dsr& h)
{
    const auto& hk = h.hk;
    const auto& d = h.dime;
    const auto& hi = h.hist;
    int16_t origin[3];
    // The originator bytes fill three 16-bit values, 6 bytes in all.
    cp_bytes(hi.originator, origin, sizeof origin);

    // dim[0] is the dimension count; dim[4] is printed both as volumes and as frames.
    std::printf("No. of dimensions: %d\n", d.dim[0]);
    // %.1s: an empty field prints nothing, never a NUL byte.
    std::printf("Ahdr.hk.regular: %.1s\n", &hk.regular);
    std::printf("Data Base: %.*s\n", width(hk.db_name), hk.db_name);
    std::printf("No. of Volumes: %d\n", d.dim[4]);
    std::printf("Scan Duration: %d (secs)\n", d.dim[5]);
    // Integer division: 12 bits per pixel shows as 1 byte.
    std::printf("Bits per pixel: %d  Bytes: %d\n", d.bitpix, d.bitpix / 8);
    std::printf("Image Width: %d  Height: %d  No Of Planes: %d No Of Frames: %d\n", d.dim[1],
                d.dim[2], d.dim[3], d.dim[4]);
    // The stored millimetres become centimetres in single precision.
    const float mm_to_cm = 0.1f;
    std::printf("Pixel Dim:  %8.4f %8.4f %8.4f (cm)\n", d.pixdim[1] * mm_to_cm,
                d.pixdim[2] * mm_to_cm, d.pixdim[3] * mm_to_cm);
    // The unused float field is shown as the scale factor.
    std::printf("Scalefactor: %f ", d.funused1);
    std::printf("Origin: %d  %d  %d  ", origin[0], origin[1], origin[2]);
    std::printf("Vox Offset: %f\n", d.vox_offset);
    std::printf("Global max: %d  min: %d\n", d.glmax, d.glmin);
    std::printf("Subject_id: %.*s, Date: %.*s \n", width(hi.patient_id), hi.patient_id,
                width(hi.exp_date), hi.exp_date);
    std::printf("Actual Frame Start Time: %.*s, Relative Start time: %.*s \n",
                width(hi.generated), hi.generated, width(hi.exp_time), hi.exp_time);
    std::printf("Descrip: %.*s\n", width(hi.descrip), hi.descrip);
}

int program(int argc, char** argv, const std::vector<bool>&)
{
    std::printf("\nRead Analyze Header\n");
    // Asked-for help ends with 0, as in every program; a missing name is an error.
    if (argc < 2 || is_help(argv[1])) {
        std::printf("Usage: headinfo Name[.img | .lst]\n\n");
        return argc < 2 ? -1 : 0;
    }

    // The header is read from the name without its extension plus ".hdr", and the listing names
    // the matching ".img".
    const std::string name = cut_ext(argv[1]);
    const std::string path = name + ".hdr";
    std::printf("%s.img\n", name.c_str());

    const int fd = open_input(path);
    if (fd < 0) {
        std::printf("unable to read: %s\n", path.c_str());
        return -1;
    }
    unsigned char raw[sizeof(dsr)];
    // Reads the whole header size from offset 0; a shorter file gives fewer bytes and the error
    // below.
    const long got = r_fbuf(fd, 0, raw, sizeof raw);
    close(fd);
    if (got != static_cast<long>(sizeof raw)) {
        std::printf("error reading from %s %d \n", path.c_str(), 0);
        return -1;
    }
    dsr hdr;
    // Copies the bytes into a real dsr instead of reading raw as one.
    std::memcpy(&hdr, raw, sizeof hdr);

    // The fields are printed before the magic check, so a NIfTI-1 header is still listed before it
    // is refused with -1.
    print_header(hdr);

    // The last four bytes carry NIfTI-1's magic text.
    char tag[5] = {};
    // tag keeps a zero fifth byte so strcmp sees text; "ni1" matches only when the fourth byte is
    // itself NUL.
    std::memcpy(tag, raw + 344, 4);
    if (std::strcmp(tag, "ni1") == 0 || std::strcmp(tag, "n+1") == 0) {
        std::printf("Not and ANALYZE header. TYPE is: %s\n", tag);
        return -1;
    }
    return 0;
}

} // namespace

// The empty vector is passed as program's unused third argument.
int main(int argc, char** argv) { return run_program(argc, argv, {}, program); }
