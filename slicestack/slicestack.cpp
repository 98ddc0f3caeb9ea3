// slicestack: stacks a numbered series of GE Genesis MRI slices into one
// ANALYZE 7.5 volume, from its command line or from a menu.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "analyze.h"
#include "coninput.h"
#include "console.h"
#include "driver.h"
#include "error.h"
#include "fileio.h"
#include "filemove.h"
#include "genesis.h"
#include "imgspec.h"
#include "listbatch.h"
#include "pixbuf.h"
#include "textutil.h"
#include "transform.h"

using namespace slicestack;

namespace {

// Help lines printed by show_help ahead of the usage text; the blank strings give two empty lines
// before the title and one before the last line.
const char* const kHelp[] = {
    " ",
    " ",
    "CONVERT GE-MRI (GENESIS) IMAGES to ANALYZE FORMAT",
    "The user specifies the first and last MRI plane image file.",
    "All intermediate slices are reconstucted into a single ANALYZE",
    "format image with the same name. Pixel size is 8 or 16 bits.",
    "The user is given the options to skip alternating sequence slices",
    "and/or reverse slice order.",
    " ",
    "Command line usage can also be performed with key and .lst file input.",
};

void show_help()
{
    prt_lines(kHelp, static_cast<int>(sizeof kHelp / sizeof kHelp[0]));
    std::printf("\nUsage: slicestack [ImageSpec | .lst | help]  DatSiz[1=8bit|2=16bits] ] <Prompts>\n\n");
    std::printf("ImageSpec : ");
    std::printf("name.p1-name.pmax[,Delta] or namep1.MR-namepmax.MR[,Delta]\n");
    std::printf("p1=first plane, pmax=last plane.\n");
    std::printf("Delta is the skip plane parameter (2=Every other plane).\n");
    std::printf("Image names can be read from an input name list (.lst) file.\n");
    std::printf("Reverse input planes, to reverse output sequence.\n\n");
}

// Only an answer of 'y' counts as yes; 'n' is the default handed to get_ans, matching the <n>
// shown in each question of ask_options.
bool yes() { return get_ans('n') == 'y'; }

// The menu: returns once option 1 is chosen; quitting ends the program.
int menu(std::string& dflt, int option)
{
    std::printf("\n\nMENU\n");
    std::printf("-------------------\n");
    std::printf("[1]   GENESIS->ANALYZE\tCONVERT GE-MRI (GENESIS) FORMAT to ANALYZE\n");
    std::printf("[h]   Help\n");
    std::printf("[q]   Quit\n");
    // Each round reads one answer. An empty answer leaves option and dflt as they were, so it
    // repeats the last choice, except that it quits while the default is still "q" or once input
    // has ended. 'q' quits, 'h' prints help and asks again, and other text is read as a number and
    // becomes the default shown next. Example: the first call has dflt "q", so Enter quits; after
    // "1" is typed, a later Enter accepts option 1.
    for (;;) {
        std::printf("\nKey in option [  1 GEN (MRI) To ANALYZE | h ]   <%s> : ", dflt.c_str());
        std::string ans;
        get_line(ans);
        if (ans.empty()) {
            // Ended input quits rather than repeating a pass without answers.
            if (dflt == "q" || input_closed()) fatal("Task Exited");
        } else if (ans[0] == 'q') {
            fatal("Task Exited");
        } else if (ans[0] == 'h') {
            show_help();
            continue;
        } else {
            option = dec_int(ans.c_str());
            dflt = ans;
        }
        if (option == 1) return option;
        std::printf("Invalid Option %d\n", option);
    }
}

// The directory and name prompts; -1 when the dialogue is abandoned.
int ask_spec(ImgSpec& s)
{
    // dir_answer turns "q" or an over-long answer into -1; otherwise dir is "" or ends in a
    // separator, ready to prefix the slice names.
    std::string ans, dir;
    std::printf("\n\nEnter directory <current> : ");
    get_line(ans);
    if (dir_answer(ans, dir) < 0) return -1;
    std::printf("\nEnter input name.p1-pmax,delta or namep1.MR-pmax,delta. ");
    std::printf("Plane nos. should be sequential integer.\n");
    std::printf("Reverse input sequence to reverse output.\n");
    std::printf("Enter optional skip plane parameter (delta).\n");
    std::printf("[name.p1-pmax[,delta] or namep1.MR-pmax[,Delta]]  <quit> :");
    get_line(ans);
    // An empty answer caused by the end of input gets a message, so the abandon is not silent;
    // program then ends through fatal.
    if (ans.empty() && input_closed()) std::printf("\nslicestack: input ended\n");
    // An empty answer, "q" or "quit" abandons; other text goes to parse_spec, which may also
    // return -1.
    if (ans.empty() || ans == "q" || ans == "quit") return -1;
    return parse_spec(ans, dir, s);
}

// Output choices of one pass. These defaults are what a command-line pass uses, so it never
// compresses or mirrors columns but does flip top to bottom; an interactive pass replaces all four
// in ask_options.
struct Options {
    bool compress = false;
    bool eight = false;
    bool flip_lr = false;
    bool flip_tb = true;
};

// The questions of an interactive pass, on its first slice.
void ask_options(Options& o)
{
    // Asked after the first slice is read because the questions show its width and orientation
    // text.
    std::printf("Compress size %d --> %d ? [y|n] <n> : ", imhdr.Wid, imhdr.Wid / 2);
    o.compress = yes();
    std::printf("Convert to 8bits ? [y|n] <n> : ");
    o.eight = yes();
    // The first two orientation characters in reverse order; imhdr.Orien takes this text only when
    // the left-right flip is chosen.
    const char swapped[3] = {imhdr.Orien[1], imhdr.Orien[0], '\0'};
    std::printf("Flip Orientation  %s --> %s ? [y|n] <n> : ", imhdr.Orien, swapped);
    o.flip_lr = yes();
    if (o.flip_lr) set_text(imhdr.Orien, swapped);
    std::printf("Flip Orientation  TOP --> BOTTOM ? [y|n] <n> : ");
    o.flip_tb = yes();
}

// Transforms the slice in img_buf; pix_hgt_cm is its pixel height.
void transform_slice(const Options& o, float& pix_hgt_cm)
{
    // Compression runs first so that both flips work on the halved dimensions that compress_buf
    // writes back into imhdr.Wid and imhdr.Hgt.
    int16_t* buf = img_buf.data();
    if (o.compress) {
        if (imhdr.Wid < 2 || imhdr.Hgt < 2) {
            std::printf("A %d x %d slice cannot be compressed\n", imhdr.Wid, imhdr.Hgt);
            fatal("convert ");
        }
        compress_buf(buf, imhdr.Wid, imhdr.Hgt);
        // Both pixel sizes double so the slice keeps its physical extent: 256 x 256 at 0.09 cm
        // becomes 128 x 128 at 0.18 cm.
        imhdr.CmPix *= 2.0f;
        pix_hgt_cm *= 2.0f;
        std::printf("Wid:%d Hgt:%d CmPix:%.2f\n", imhdr.Wid, imhdr.Hgt, imhdr.CmPix);
    }
    if (o.flip_lr) flip_lr(buf, imhdr.Wid, imhdr.Hgt);
    if (o.flip_tb) flip_tb(buf, imhdr.Wid, imhdr.Hgt);
}

void put_values(const void* data, std::size_t size, std::size_t count, std::FILE* f, const std::string& path,
                const char* msg)
{
    // A short write reports the system error for path and ends the program with msg.
    if (std::fwrite(data, size, count, f) != count) {
        sys_err(path.c_str());
        fatal(msg);
    }
}

// Second pass of 8-bit output: the 16-bit slices of the scratch file scaled by
// one factor into bytes. Returns the scale; series extremes become those of
// the scaled values.
double write_bytes(std::FILE* scratch, const std::string& scratch_path, OutFile& img, const std::string& img_path,
                   Series& ser)
{
    // Pass one wrote the 16-bit slices to the scratch file; it is flushed and rewound so they can
    // be read back from the start.
    if (std::fflush(scratch) != 0 || std::fseek(scratch, 0, SEEK_SET) != 0) {
        sys_err(scratch_path.c_str());
        fatal("convert err: invalid data output");
    }
    // The factor needs a positive series maximum; 0 or less would give an infinite or negative
    // scale.
    if (ser.glmax <= 0) fatal("GlMax=0");
    // One factor maps the series maximum to 255. Example: glmax 1020 gives 0.25, so 1020 becomes
    // 255 and 400 becomes 100; negative values come out below 0 and are stored as 0.
    const double scale = 255.0 / ser.glmax;
    std::printf("GlMax:%d, FnScl1:%f\n", ser.glmax, scale);
    std::printf("OUTPUT file <<%s>>\n", img_path.c_str());
    if (!img.open(native_path(img_path))) fatal("");

    // The extremes restart so the header gets those of the scaled values; glmin starts at the byte
    // ceiling so the first chunk lowers it.
    ser.glmax = 0;
    ser.glmin = 255;
    // One chunk is one slice after any compression; every slice has this size because convert
    // refuses slices unlike the first.
    const std::size_t chunk = static_cast<std::size_t>(imhdr.Wid) * static_cast<std::size_t>(imhdr.Hgt);
    for (;;) {
        const std::size_t got = std::fread(img_buf.data(), 2, chunk, scratch);
        if (got == 0) break;
        int mn = 0, mx = 0;
        scale_bytes(img_buf.data(), static_cast<long>(got), scale, byte_buf.data(), mn, mx);
        std::printf("Count:%d  Min(%d) Max(%d)\n", static_cast<int>(got), mn, mx);
        put_values(byte_buf.data(), 1, got, img.stream(), img.target(), "slicestack err: on GEN write");
        if (mx > ser.glmax) ser.glmax = mx;
        if (mn < ser.glmin) ser.glmin = mn;
    }
    if (std::ferror(scratch)) {
        sys_err(scratch_path.c_str());
        fatal("slicestack err: on GEN write");
    }
    // The scratch file is closed and removed, a failed removal being reported without stopping the
    // pass; DatSiz 1 marks the data now written as 8-bit.
    std::fclose(scratch);
    imhdr.DatSiz = 1;
    if (std::remove(scratch_path.c_str()) != 0) sys_err(("remove " + scratch_path).c_str());
    release_temp(scratch_path);
    return scale;
}

// One pass: the slices of s, stacked into "<base>.img" and "<base>.hdr".
void convert(const ImgSpec& s, bool interactive, Options o)
{
    const std::string base = out_base(s);
    OutFile img;
    // out is img's stream for 16-bit output, or the scratch file for 8-bit output, whose data
    // reaches img only in write_bytes.
    std::FILE* out = nullptr; // the image's temporary, or the scratch file of 8-bit output
    std::string scratch_path;
    Series ser;
    int first_wid = 0, first_hgt = 0;
    float pix_hgt = 0.0f;
    const int step = s.delta < 0 ? -s.delta : s.delta;
    int plane = s.p1;

    // r counts planes covered in steps of step and n counts slices read, so a pass reads
    // ceil(zones / step) slices. Example: planes 1-10 with delta 3 give zones 10 and r = 0, 3, 6,
    // 9, reading planes 1, 4, 7, 10; the reversed range 10-1 reads 10, 7, 4, 1. A single slice has
    // zones 1 and one round.
    for (int r = 0, n = 0; r < s.zones && n < s.zones; r += step, ++n) {
        if (n > 0) plane += s.delta;
        const std::string name = s.single.empty() ? slice_name(s, plane) : s.single;
        std::printf("\nINPUT file <<%s>>\n", name.c_str());
        std::printf("nz:%d nzz: %d\n", r, n);
        std::printf("\nPROCESSING");
        std::printf("\n");
        // A range passes its own plane number; a single slice passes the number its name gave, or
        // no_plane to keep the header's image number.
        const int fd = g_otherim(name, s.single.empty() ? plane : s.single_plane, 1);
        if (fd <= 0) fatal("convert err: g_otherim Input file error");

        // The first slice fixes the size all later slices must match, and byte_buf is asked to
        // hold 2 x its pixel count.
        if (n == 0) {
            first_wid = imhdr.Wid;
            first_hgt = imhdr.Hgt;
            const std::size_t count = static_cast<std::size_t>(first_wid) * static_cast<std::size_t>(first_hgt);
            if (!grow_byte_buf(2 * count)) fatal("convert ");
        } else if (imhdr.Wid != first_wid || imhdr.Hgt != first_hgt) {
            std::printf("%s is %d x %d, unlike the first slice's %d x %d\n", name.c_str(), imhdr.Wid, imhdr.Hgt,
                        first_wid, first_hgt);
            fatal("convert err: Inconsistent File Size");
        }
        // The series gathers each slice's extremes and plane position as g_otherim read them,
        // before any transform.
        ser.add(Dmin, Dmax, imhdr.CmPln);
        std::printf("nz:%d   Min(%d) Max(%d)\n", r, Dmin, Dmax);
        std::printf("PROCESSING DATA\n");
        // The questions come once, on the first slice of an interactive pass; a command-line pass
        // keeps the options it was given.
        if (n == 0 && interactive) ask_options(o);
        // pix_hgt restarts from each slice's own pixel height, so compression doubles it once; the
        // last slice's value goes into the header.
        pix_hgt = cm_pix_hgt;
        transform_slice(o, pix_hgt);
        std::printf("\n");

        // The output opens only after the first slice, since the 8-bit answer is known only then.
        // 8-bit output first goes as 16-bit values to temp.img in the slice directory, because its
        // scale needs the maximum of the whole series.
        if (n == 0) {
            if (o.eight) {
                scratch_path = native_path(s.dir + "temp.img");
                out = create_scratch(scratch_path);
                std::printf("OUTPUT file <<%s>>\n", (s.dir + base_name(scratch_path)).c_str());
                if (!out) {
                    sys_err(scratch_path.c_str());
                    fatal("");
                }
            } else {
                std::printf("OUTPUT file <<%s>>\n", (base + ".img").c_str());
                if (!img.open(native_path(base + ".img"))) fatal("");
                out = img.stream();
            }
        }
        const std::size_t count = static_cast<std::size_t>(imhdr.Wid) * static_cast<std::size_t>(imhdr.Hgt);
        put_values(img_buf.data(), 2, count, out, o.eight ? scratch_path : img.target(),
                   "convert err: invalid data output");
        ::close(fd);
        std::printf("nz:%d nzz: %d\n", r, n);
    }
    if (ser.slices == 0) fatal("Invalid No. of Files");

    double scale = 1.0;
    if (o.eight) scale = write_bytes(out, scratch_path, img, base + ".img", ser);

    // Header values: slice count, the distance of the first two slice positions (the position
    // itself when only one slice was read), the last slice's pixel height, and the output scale.
    NewHdr h;
    h.path = base + ".hdr";
    h.planes = ser.slices;
    h.plane_cm = ser.spacing_cm;
    h.pix_hgt_cm = pix_hgt;
    h.scale_div = scale;
    h.glmax = ser.glmax;
    h.glmin = ser.glmin;
    h.db_name = "GENESIS";
    h.descrip = "Plexar Converted, spm compatible";
    h.patient_id = base;
    h.echo_summary = true;
    OutFile hdr;
    // commit_all is reached only once the header has been written; any failure ends the program.
    if (!hdr.open(native_path(h.path)) || w_headinfo(h, hdr.stream()) < 0 || !commit_all({&img, &hdr}))
        fatal("cannot write ANALYZE header");
}

// argv[1] is the specification or a help word; argv[2], when given, selects 8-bit output for 1 or
// 8 and 16-bit output for anything else.
int program(int argc, char** argv, const std::vector<bool>&)
{
    std::printf("\nIMAGE FILE CONVERSION\n");
    for (int i = 0; i < argc; ++i) std::printf("%s ", argv[i]);

    const bool arg_mode = argc > 1;
    Options arg_opts;
    if (arg_mode) {
        if (is_help(argv[1])) {
            show_help();
            return 0;
        }
        if (argc > 2) {
            const int depth = dec_int(argv[2]);
            arg_opts.eight = depth == 1 || depth == 8;
            std::printf("\nOutput %dbit data,  ", arg_opts.eight ? 8 : 16);
        }
    }
    if (alloc_bufs(131072, 524288) < 0) throw status_error(-1);
    echo_range = false;

    std::string dflt = "q";
    int option = 1;
    // A command-line run makes one pass and returns; an interactive run repeats menu, prompts and
    // conversion until quitting ends it through fatal.
    for (;;) {
        ImgSpec s;
        if (arg_mode) {
            if (parse_arg_spec(argv[1], s) < 0) fatal("");
        } else {
            option = menu(dflt, option);
            if (ask_spec(s) < 0) fatal("");
        }
        std::printf("OutPut Name = %s\n", out_base(s).c_str());
        std::printf("No of Zones = %d\n", s.zones);
        convert(s, !arg_mode, arg_opts);
        std::printf("\nRESTART\n");
        if (arg_mode) return 0;
    }
}

} // namespace

int main(int argc, char** argv) { return run_program(argc, argv, {}, program); }
