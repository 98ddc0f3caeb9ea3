// ieetrans: GE IEE image sets to Plexar slices, PV-WAVE slices, ANALYZE frame
// volumes (the default) or an IEE copy without its colour-map sections.
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "coninput.h"
#include "console.h"
#include "driver.h"
#include "error.h"
#include "fileio.h"
#include "iee.h"
#include "listbatch.h"
#include "outputs.h"
#include "patch.h"
#include "resort.h"
#include "slices.h"
#include "textutil.h"
#include "volume.h"

namespace {

const char* const kHelp[] = {
    "\nThis task transforms GE IEE format image files to Plexar, PV/WAVE,\n",
    "or ANALYZE format slices. ANALYZE format is assumed if not specified.\n",
    "Option 4 removes colormap fields from the input file and outputs IEE format.\n",
    "Input should be an IEE exported 'imageset'. Enter only seed name.\n",
    "Input (ANALYZE only) can also be a file listing of IEE file names:\n",
    "e.g.: names.lst. In this case, printout is saved in 'lstoutput.txt'\n",
    "The output file name can be specified for a single input name.\n",
    "Multiple frames are resorted based on the recorded start time.\n",
    "For Analyze files, frame nos. are delimited by an 'F' after the name.\n",
    "WARNING: MAXIMUM Planes or Frames/Subject for PC execution is 35.\n",
    "\nUsage:  ieetrans inputfile[.iee | .lst] [Opt] [BYTES] [outputfile]\n",
    "Opt: [1= Plexar | 2= PV/WAVE | <3=ANALYZE>] [ 4=IEE (patch)\n ",
    "BYTES: [1= One Byte Output (8bits) | 2= Two Bytes Output (16bits) ]\n ",
};

// Ends the run with status, its reason printed.
[[noreturn]] void quit(int status) { throw status_error(status); }

// Input file and output base name from the command line: a name whose last
// component has no dot is a seed name (".iee" appended); otherwise the name
// is used as given and, unless an output name was given, the output base is
// its text before the first dot of the last component.
void names(int argc, char** argv, std::string& input, std::string& out)
{
    const std::string arg = argv[1];
    out = argc > 4 ? argv[4] : arg;
    const std::string last = base_name(arg);
    const std::size_t dot = last.find('.');
    if (dot == std::string::npos) {
        input = arg + ".iee";
    } else {
        input = arg;
        if (argc <= 4) out = arg.substr(0, arg.size() - last.size() + dot);
    }
}

// Copy of the input without its colour-map sections: the run's status.
int patch_run(std::FILE* in, const std::string& base)
{
    const std::string name = base + "_X.iee";
    OutFile out;
    if (!open_output(out, name)) {
        // A target refused for what it is has had its message.
        if (const int err = errno) {
            std::fflush(stdout);
            std::fprintf(stderr, "can't open file %s errno %d\n", name.c_str(), err);
        }
        return 1;
    }
    int status = 0;
    const long long patch = patch_iee(in, out.stream(), status);
    if (patch < 0) return status;
    std::printf("PatchSize=%lld\n", patch);
    if (!out.commit()) fatal("convert err: invalid data output");
    // The copy is the run's result: a completed patch run ends as a success.
    std::printf("Patched iee file written.\n\n");
    return 0;
}

// The slices a re-sort moves: every plane and frame read, frame by frame.
std::vector<SliceMove> slices_read(const FrameAssign& fr, const std::vector<int>& rank)
{
    std::vector<SliceMove> moves;
    for (int f = fr.min_frame; f <= fr.max_frame; ++f)
        for (int p = fr.min_plane; p <= fr.max_plane; ++p)
            if (fr.image_at[p][f]) moves.push_back({p, f, rank[f], 0});
    return moves;
}

// ANALYZE volumes need every plane of every frame: a frame that lacks some is
// named before any pair is written. False after the message.
bool frames_complete(const FrameAssign& fr)
{
    bool complete = true;
    for (int f = fr.min_frame; f <= fr.max_frame; ++f) {
        const std::string gaps = missing_planes(fr, f);
        if (gaps.empty()) continue;
        std::fflush(stdout);
        std::fprintf(stderr, "frame %d is incomplete: it lacks plane(s) %s of %d-%d\n", f, gaps.c_str(),
                     fr.min_plane, fr.max_plane);
        complete = false;
    }
    if (!complete) std::fprintf(stderr, "no ANALYZE volume written\n");
    return complete;
}

// What the command line asks for: output type, sample size and names.
struct Request {
    char type = '3';
    bool bits8 = false;
    std::string input, base;
};

// The command line after the usage and help checks: the output type, the
// sample size (asked for when not given) and the names, each announced.
Request read_request(int argc, char** argv)
{
    Request q;
    if (argc > 2) q.type = argv[2][0];
    const bool bytes_given = argc > 3;
    const char bytes = bytes_given ? argv[3][0] : '2';
    // An empty option word shows as nothing, never as a zero byte.
    const auto shown = [](char c) { return c ? std::string(1, c) : std::string(); };

    names(argc, argv, q.input, q.base);
    std::printf("File: %s \n", q.input.c_str());
    q.base = base_name(q.base);
    std::printf("\nInput file: %s\n", q.input.c_str());

    switch (q.type) {
    case '1': std::printf("Plexar Output file(s): %s**.sav\n\n", q.base.c_str()); break;
    case '2': std::printf("PVWAVE Output file(s): %s**.img\n\n", q.base.c_str()); break;
    case '3': std::printf("ANALYZE Output file(s): %s*.img %s*.hdr\n\n", q.base.c_str(), q.base.c_str()); break;
    case '4': std::printf("IEE Patched Output file(s): %s*_X.iee\n\n", q.base.c_str()); break;
    default:
        std::printf("Invalid TypeOfImg %s\n", shown(q.type).c_str());
        quit(-1);
    }
    if (bytes_given) {
        if (bytes == '1') {
            std::printf("Output 8Bit data\n\n");
            q.bits8 = true;
        } else if (bytes == '2') {
            std::printf("Output 16Bit data\n\n");
        } else {
            std::printf("Invalid Number of Bytes %s\n", shown(bytes).c_str());
            quit(-1);
        }
    } else {
        std::printf("Save 1 Byte data or 2 Bytes ? [1|2] <2> : ");
        std::fflush(stdout);
        q.bits8 = get_ans('2') == '1';
    }
    if (q.base.empty()) {
        std::printf("No output base name in %s\n", argc > 4 ? argv[4] : argv[1]);
        quit(1);
    }
    return q;
}

// The input set, opened and remembered as an input of this run.
std::FILE* open_set(const std::string& input)
{
    std::FILE* in = fopen_input(input, "rb");
    if (!in) {
        const int err = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "can't open file %s errno %d\n", input.c_str(), err);
        quit(1);
    }
    keep_input_id(in);
    return in;
}

// ANALYZE output goes through intermediate slices in a private directory
// beside it, so that no Plexar slice of the user's is overwritten. Empty for
// the other types.
std::string work_dir(char type)
{
    if (type != '3') return {};
    std::string dir = create_work_dir("ieetrans");
    if (dir.empty()) {
        sys_err("cannot create the work directory");
        fatal("");
    }
    return dir + "/";
}

// Every image record of the set saved as a slice; the slice names by plane.
std::vector<std::string> save_slices(IeeReader& rd, const Request& q, const std::string& dir)
{
    rd.skip_header();
    int status = 0;
    if (rd.find_scan(status) == ReadEnd::fail) quit(status);
    std::vector<std::string> table(SLICE_TABLE);
    for (;;) {
        ReadEnd r = rd.next_record(status);
        if (r == ReadEnd::eof) break;
        if (r == ReadEnd::fail) quit(status);
        const std::string name = slice_name(q.type, dir, q.base, rd.placed.plane, rd.placed.frame);
        table[rd.placed.plane] = name;
        if (q.type != '3') std::printf("OfileName %s\n", name.c_str());
        if (rd.read_block(status) == ReadEnd::fail) quit(status);
        if (q.type == '3') track_temp(name);
        if (imgsav(name, q.type, q.bits8, rd.thick_mm) < 0) quit(-1);
    }
    return table;
}

// One ANALYZE pair per frame, from the slices in the work directory, which
// goes once it is empty.
void write_volumes(const IeeReader& rd, const Request& q, const std::string& dir,
                   const std::vector<std::string>& table, const std::vector<int>& rank)
{
    const FrameAssign& fr = rd.frames;
    std::printf("Planes [%d %d] Frames [%d %d]\n", fr.min_plane, fr.max_plane, fr.min_frame, fr.max_frame);
    Volumes vol;
    vol.base = q.base;
    vol.bits8 = q.bits8;
    vol.frames = fr.max_frame - fr.min_frame + 1;
    vol.min_plane = fr.min_plane;
    vol.max_plane = fr.max_plane;
    vol.table = table;
    vol.scan_found = rd.scan_found;
    vol.scan_clock = rd.clock;
    vol.g_fmin = rd.g_fmin;
    vol.g_fmax = rd.g_fmax;
    vol.thick_mm = rd.thick_mm;
    for (int f = fr.min_frame; f <= fr.max_frame; ++f)
        if (write_frame(vol, f, rank[f]) < 0) fatal("Invalid Data");
    if (rmdir(dir.c_str()) == 0) release_temp(dir.substr(0, dir.size() - 1));
    std::printf("\n\nOutput file(s): %s*.img %s*.hdr\n\n", q.base.c_str(), q.base.c_str());
    std::printf(rd.scan_found ? "Relative and Actual Frame Start Times Recorded.\n "
                              : "Relative Frame Start Times Recorded.\n ");
}

// The frames in time order; slices of other types than ANALYZE are renamed
// into that order.
void resort_frames(const FrameAssign& fr, const Request& q, const std::vector<int>& order,
                   const std::vector<int>& rank)
{
    std::printf("Frame Time order: ");
    for (int f : order) std::printf("%d ", f);
    if (q.type != '3') {
        std::printf("\nSORTING ");
        if (resort_slices(q.base, q.type, slices_read(fr, rank)) < 0) {
            std::printf("\nPROCESSING ERROR\n");
            quit(-1);
        }
        std::printf("\n\nPROCESSING COMPLETE ");
    }
    std::printf(" Frames Resorted\n");
}

int run(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage:  ieetrans inputfile[.iee | .lst] [Opt 1|2|<3>|4] [outputfile]\n\n");
        return 1;
    }
    if (is_help(argv[1])) {
        for (const char* line : kHelp) std::printf("%s", line);
        return 0;
    }
    const Request q = read_request(argc, argv);
    std::FILE* in = open_set(q.input);
    if (q.type == '4') return patch_run(in, q.base);
    // A re-sort of these slices that a killed run left unfinished is finished
    // first, so that this run finds every slice under a name of its own.
    if (repair_resort(q.base) < 0) fatal("");
    const std::string dir = work_dir(q.type);

    IeeReader rd(in);
    const std::vector<std::string> table = save_slices(rd, q, dir);
    const FrameAssign& fr = rd.frames;
    std::fflush(stdout);
    std::fprintf(stderr, "%d slice(s) processed\n", fr.count);
    std::printf("%d slice(s) processed\n", fr.count);
    if (fr.count == 0) {
        std::printf("No image records in %s\n", q.input.c_str());
        if (rd.crlf) std::printf("%s", crlf_note);
        quit(1);
    }
    if (q.type == '3' && !frames_complete(fr)) quit(1);

    const bool multi = fr.min_frame != fr.max_frame;
    std::vector<int> order{1};
    if (multi) {
        std::printf("Multi-Frames %d-%d\n", fr.min_frame, fr.max_frame);
        order = time_order(fr.starts, fr.max_frame);
    }
    const std::vector<int> rank = frame_ranks(order);
    std::printf("Finalyzing TypeOfImg %c\n", q.type);
    if (q.type == '3') write_volumes(rd, q, dir, table, rank);
    if (multi) resort_frames(fr, q, order, rank);
    std::printf("ieetrans Exited\n\n");
    return 0;
}

} // namespace

// A list batch runs before --version is looked at, as ieetrans always did.
int main(int argc, char** argv)
{
    return run_program(argc, argv, {.list_first = true}, [](int n, char** args, const std::vector<bool>&) {
        // Running out of memory ends the run through the normal exit, which
        // removes its temporaries and work directory.
        try {
            return run(n, args);
        } catch (const std::bad_alloc&) {
            fatal("ieetrans: out of memory");
        }
    });
}
