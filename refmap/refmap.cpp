// refmap: Logan distribution-volume-ratio images and Ki maps of a dynamic PET
// study, voxel by voxel, with a reference-tissue input curve.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "analyze.h"
#include "bigbuf.h"
#include "console.h"
#include "driver.h"
#include "error.h"
#include "fileio.h"
#include "imageinfo.h"
#include "listbatch.h"
#include "logan.h"
#include "mapcode.h"
#include "pixbuf.h"
#include "provenance.h"
#include "textutil.h"
#include "console_out.h"
#include "workers.h"

namespace {

const char* const kHelp[] = {
    " ",
    "This task enables dynamic functionalization of PET image files.",
    "It creates voxel-based Logan plots and Ki maps using reference",
    "tissue input derived from occipital cortex or cerebellum",
    "in accordance with one of the following menu options :",
    " ",
    "Opt1:",
    "1--DVR images",
    "2--Ki  maps ",
    " ",
    "Opt2: Tracers",
    "1--F-18 FDOPA,FPCIT HLife=109.7, k2=0.037(Occ. Cortex)",
    "2--C-11 Raclopride  HLife=20.3, k2=0.163",
    " ",
    "Image files must be in ANALYZE format. Multiple ANALYZE names",
    "can be entered in a file having a  '.lst' suffix. Reference files",
    "should have the same base name with a '.txt' suffix and be in the",
    "image directory which also serves as the ouput directory.",
    "The .txt file contains time and reference tissue roi data.",
    "Functional images are assigned an 'f' prefix.",
    " ",
    "--textbook anywhere after the program name selects the textbook fits:",
    "DVR and Ki divide by the decay-corrected tissue value, like the",
    "integrals. The run says so and marks the output header's description.",
    "--float writes the slopes as 32-bit floats (scale factor 1, no offset).",
    " ",
};
const int kHelpLines = static_cast<int>(sizeof kHelp / sizeof kHelp[0]);

void usage()
{
    std::printf("%s", "refmap <infile> <slice1> <slice2> <frame1> <frame2> <tot_frames> <Opt1> <Opt2>\n");
}

// The run's fatal stop: an empty line, then the message and two line ends.
[[noreturn]] void stop(const char* msg)
{
    con_printf("\n");
    fatal(msg);
}

// A command-line error: its message, the usage text, status -5.
[[noreturn]] void refuse_args()
{
    usage();
    throw status_error(-5);
}

[[noreturn]] void no_space() { throw status_error(-1, "malloc NO FREE SPACE\n"); }

// Bytes of the machine's memory.
std::size_t memory_bytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : SIZE_MAX;
}

// 16-bit values in memory that comes zeroed and is not written again:
// every one is written before it is read.
using Values = std::vector<int16_t, BigAlloc<int16_t>>;

// count values, or none when they cannot be had: a buffer beyond the
// machine's memory is refused rather than attempted.
Values try_values(std::size_t count)
{
    Values v;
    if (count > memory_bytes() / sizeof(int16_t)) return v;
    try {
        v.resize(count);
    } catch (const std::bad_alloc&) {
        v.clear();
    }
    return v;
}

Values alloc_values(std::size_t count)
{
    Values v = try_values(count);
    if (v.empty()) no_space();
    return v;
}

// Header of frame f into Ahdr; a frame unlike the first is refused.
void read_frame_header(const std::string& infile, int f, const FrameGeometry& first)
{
    if (r_headinfo(infile, f, false) < 0) stop("r_headinfo err ");
    const FrameGeometry g = frame_geometry(Ahdr);
    if (g != first) {
        con_printf("Frame %d is %d x %d x %d, unlike the first frame's %d x %d x %d\n", f, g.wid, g.hgt,
                    g.planes, first.wid, first.hgt, first.planes);
        stop("frame geometry");
    }
}

// Frame f's image file must be a regular file that can be opened and holds
// the planes up to `planes` of voxels of `bytes` bytes; anything else is
// refused before the output is created.
void check_frame_data(const std::string& infile, int f, std::size_t npix, int planes, int bytes)
{
    const std::string path = frame_path(infile, f, "img");
    const InputFile in{path};
    if (!in.ok()) {
        std::printf("unable to read: %s\n", path.c_str());
        stop("r_anazn err");
    }
    const auto need = static_cast<unsigned long long>(npix) * static_cast<unsigned long long>(planes) *
                      static_cast<unsigned long long>(bytes);
    if (static_cast<unsigned long long>(in.size()) < need) {
        std::printf("%s holds %lld bytes, fewer than the %llu of planes 1 to %d\n", path.c_str(), in.size(),
                    need, planes);
        stop("r_anazn err");
    }
}

// Reference records for the run's frames, echoed as read; a file that
// cannot be opened is refused.
std::vector<kinetics::RefRecord> r_reftac(const std::string& path, int frames)
{
    const kinetics::ReferenceFile file = kinetics::read_reference(path, frames);
    if (file.error) {
        // The input check's refusal, on standard output as that check prints it.
        if (!file.error->refusal.empty()) {
            con_printf("%s\n", file.error->refusal.c_str());
        } else {
            errno = file.error->errnum;
            sys_err(path.c_str());
        }
        stop("read reference data");
    }
    for (const kinetics::RefRecord& r : file.recs) std::printf("Time:%.4f, CP: %.4f\n", r.t, r.cref);
    return file.recs;
}

// The command line of a run.
struct Args {
    std::string infile; // study name, a three-letter extension cut
    int slice1 = 0, slice2 = 0;
    int frame1 = 0, frame2 = 0;
    int tot_frames = 0;
    int opt1 = 0, opt2 = 0;
    bool textbook = false; // --textbook: fits divide by the decay-corrected tissue value
    bool float_map = false; // --float: the slopes as 32-bit floats, scale factor 1
    bool any_nuclide = false; // --ignore-nuclide: the preset whatever nuclide the frames record
    bool byte_frames = false; // every frame 8-bit: its planes are kept as their bytes
    bool ki() const { return opt1 == 2; }
    kinetics::TissueValue tissue_value() const
    {
        return textbook ? kinetics::TissueValue::decay_corrected : kinetics::TissueValue::stored;
    }
    int nslices() const { return slice2 - slice1 + 1; }
    int nfit() const { return frame2 - frame1 + 1; }
};

// The reference curve and fit window (reference_setup), the gaps
// integrated across named; a file that cannot give them is refused.
kinetics::ReferenceRun reference_run(const Args& a, const std::string& path,
                                     const std::vector<kinetics::RefRecord>& recs)
{
    kinetics::ReferenceAsk ask;
    ask.path = path;
    ask.frames = a.tot_frames;
    ask.opt2 = a.opt2;
    ask.ki = a.ki();
    ask.first = a.frame1 - 1;
    ask.nfit = a.nfit();
    ask.tv = a.tissue_value();
    const kinetics::HeaderTimes header = [&](std::size_t i) -> Result<kinetics::HeaderTime> {
        dsr h;
        if (r_framehdr(a.infile, static_cast<int>(i) + 1, h) < 0) stop("r_headinfo err ");
        return kinetics::HeaderTime{analyze_frame_start(h), static_cast<double>(h.dime.dim[5])};
    };
    Result<kinetics::ReferenceRun> run = kinetics::reference_setup(recs, ask, header);
    if (!run) {
        std::printf("%s\n", run.error().message.c_str());
        stop("read reference data");
    }
    for (const std::string& line : run->lines) std::printf("%s\n", line.c_str());
    return std::move(run.value());
}

// Step 1: the arguments in their order, echoed; a frame window or slice range
// that cannot be run is refused with the usage text and status -5.
Args read_args(char** argv)
{
    Args a;
    // A three-letter extension (s01.img, s01.hdr) names the same study.
    a.infile = cut_ext(argv[1]);
    a.slice1 = dec_int(argv[2]);
    a.slice2 = dec_int(argv[3]);
    a.frame1 = dec_int(argv[4]);
    a.frame2 = dec_int(argv[5]);
    a.tot_frames = dec_int(argv[6]);
    a.opt1 = dec_int(argv[7]);
    a.opt2 = dec_int(argv[8]);
    return a;
}

void check_window(const Args& a)
{
    const long long nfit = static_cast<long long>(a.frame2) - a.frame1 + 1;
    if (nfit < 1 || nfit > a.tot_frames) {
        std::printf("Invalid Frame Number: %lld\n", nfit);
        refuse_args();
    }
    if (a.frame1 < 1 || a.frame2 > a.tot_frames) {
        std::printf("Invalid Frame Window: frames %d to %d of %d\n", a.frame1, a.frame2, a.tot_frames);
        refuse_args();
    }
    // A line through one point has no slope: every voxel would be coded 0.
    if (nfit == 1) {
        std::printf("Invalid Frame Window: frame %d alone, a fit needs two frames\n", a.frame1);
        refuse_args();
    }
    if (a.slice1 < 1 || a.slice2 < a.slice1) {
        std::printf("Invalid Slice Range: %d to %d\n", a.slice1, a.slice2);
        refuse_args();
    }
}

// The nuclide the first frame's header records (aux_file, as petimport
// writes it) must be the preset's (nuclide_check); frames that record none
// are taken as they always were.
void check_nuclide(const Args& a)
{
    const Result<std::string> said =
        kinetics::nuclide_check(frame_path(a.infile, 1, "hdr"),
                                kinetics::recorded_nuclide(Ahdr.hist.aux_file, sizeof Ahdr.hist.aux_file), a.opt2,
                                a.any_nuclide);
    if (!said) {
        std::printf("%s\n", said.error().message.c_str());
        stop("tracer preset");
    }
    if (!said->empty()) std::printf("%s\n", said->c_str());
}

// Step 3: the first frame sets the geometry; every frame's header and data
// are checked against it before the output is created. 8-bit frames are read
// as bytes, as documented; frames of other types as their values (stored x
// scale factor), through the 16-bit conversion every program shares.
FrameGeometry check_frames(Args& a)
{
    a.byte_frames = true;
    if (r_headinfo(a.infile, 1, false) < 0) stop("r_headinfo err ");
    check_nuclide(a);
    const FrameGeometry geo = frame_geometry(Ahdr);
    if (geo.wid < 1 || geo.hgt < 1) {
        std::printf("Invalid image size %d x %d in the first frame's header\n", geo.wid, geo.hgt);
        stop("r_headinfo err ");
    }
    if (a.slice2 > geo.planes) {
        std::printf("Invalid Slice Range: %d to %d of %d planes\n", a.slice1, a.slice2, geo.planes);
        refuse_args();
    }
    const std::size_t npix = static_cast<std::size_t>(geo.wid) * static_cast<std::size_t>(geo.hgt);
    for (int f = 1; f <= a.tot_frames; ++f) {
        if (f > 1) read_frame_header(a.infile, f, geo);
        // A scale factor that is NaN or infinite codes every voxel as 0.
        if (!std::isfinite(Ahdr.dime.funused1)) {
            std::printf("%s: scale factor (funused1) %g\n", frame_path(a.infile, f, "hdr").c_str(),
                        static_cast<double>(Ahdr.dime.funused1));
            stop("frame scale factor");
        }
        int bytes = 1;
        a.byte_frames = a.byte_frames && Ahdr.dime.bitpix == 8;
        if (Ahdr.dime.bitpix != 8) {
            bytes = imhdr.DatSiz;
            if (!short_type_ok(bytes, Ahdr.dime.datatype)) {
                std::printf("%s: data type %d of %d bits per voxel cannot be read\n",
                            frame_path(a.infile, f, "hdr").c_str(), Ahdr.dime.datatype, Ahdr.dime.bitpix);
                stop("frame data type");
            }
        }
        check_frame_data(a.infile, f, npix, a.slice2, bytes);
    }
    return geo;
}

// The fitted slices, and for each worker thread the plane of every frame of
// the slice in hand with the frames' scale factors and the plane's slopes.
struct Buffers {
    Values results;
    std::vector<float, BigAlloc<float>> slopes; // --float: the fitted slices' slopes
    std::vector<Values> frames;
    std::vector<std::vector<double>> scales;
};

// Step 4: the work buffers, reserved before the output is created, so that a
// run without room for them leaves no empty image behind. Slices are fitted
// on every processor, one frames buffer each, as many as memory allows (at
// least one).
Buffers reserve_buffers(const Args& a, std::size_t npix)
{
    if (npix > SIZE_MAX / 2 / static_cast<std::size_t>(a.tot_frames)) no_space();
    // 8-bit planes as their bytes, two to a 16-bit value.
    const std::size_t voxels = static_cast<std::size_t>(a.tot_frames) * npix;
    const std::size_t per_thread = a.byte_frames ? (voxels + 1) / 2 : voxels;
    Buffers b;
    b.results = alloc_values(static_cast<std::size_t>(a.nslices()) * npix);
    b.frames.push_back(alloc_values(per_thread));
    const std::size_t room = memory_bytes() / sizeof(int16_t) - b.results.size(); // results fit: checked
    for (int w = 1; w < worker_count(); ++w) {
        if (per_thread > room / static_cast<std::size_t>(w + 1)) break; // all of them within the memory
        Values more = try_values(per_thread);
        if (more.empty()) break;
        b.frames.push_back(std::move(more));
    }
    b.scales.assign(b.frames.size(), std::vector<double>(static_cast<std::size_t>(a.tot_frames)));
    try {
        if (a.float_map) b.slopes.resize(static_cast<std::size_t>(a.nslices()) * npix);
    } catch (const std::bad_alloc&) {
        no_space();
    }
    if (!grow_byte_buf(npix)) no_space();
    return b;
}

// Output names: "<dir><base>F_dvr" or "<dir><base>F_ki" without extension.
struct OutNames {
    std::string dir, base, stem;
};

// The output pair, written beside its names and put in place only when both
// are complete (image first), so that a run that fails or is stopped leaves
// an earlier pair as it was.
struct Output {
    OutFile img, hdr;
    OutFile prov; // --float: the record of what made the map
};

// Step 5: the output pair opened (an existing image is named first); names
// that cannot take a file end the run here, before any work.
void create_output(const Args& a, OutNames& names, Output& out)
{
    std::string sfx;
    split_path(a.infile, names.dir, names.base, sfx);
    if (a.opt1 == 1) names.stem = names.dir + names.base + "F_dvr";
    else if (a.ki()) names.stem = names.dir + names.base + "F_ki";
    else std::printf("Opt1 %d names no output: 1 = DVR images, 2 = Ki maps\n", a.opt1);
    if (names.stem.empty()) {
        errno = ENOENT;
        sys_err("open outfile ");
        stop("");
    }
    const std::string out_img = names.stem + ".img";
    struct stat st {};
    if (stat(out_img.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        std::printf("WARNING OUTPUT FILE EXISTS: %s    OVERWRITING!\n ", out_img.c_str());
    if (!out.img.open(out_img)) stop("");
    if (!out.hdr.open(names.stem + ".hdr")) {
        std::printf("unable to write: %s.hdr\n", names.stem.c_str());
        stop("w_headinfo ");
    }
    if (a.float_map && !out.prov.open(provenance_path(names.stem))) stop("");
}

// The record of a --float run, for its provenance file: the fit window in
// frames and, from the reference file's times and durations, in minutes.
Provenance ref_provenance(const Args& a, const std::string& ref_path, const std::vector<kinetics::RefRecord>& recs)
{
    Provenance p;
    p.program = "refmap";
    p.option = a.ki() ? "Ki" : "DVR";
    p.form = a.textbook ? "textbook" : "documented";
    p.fit_frames = {a.frame1, a.frame2};
    const kinetics::RefRecord& first = recs[static_cast<std::size_t>(a.frame1 - 1)];
    const kinetics::RefRecord& last = recs[static_cast<std::size_t>(a.frame2 - 1)];
    const double half = kinetics::frame_schedule(recs).starts ? 0.0 : 0.5; // times as starts or midpoints
    p.fit_minutes = {first.t - first.dt * half, last.t + last.dt * (1.0 - half)};
    p.k2_prime = kinetics::tracer_preset(a.opt2).k2;
    p.preset = a.opt2 == 2 ? "C-11 Raclopride" : "F-18 FDOPA/FPCIT";
    p.reference_file = ref_path;
    return p;
}

// Run-wide bounds of the coded results; both start at 0.
struct CodedRange {
    int gdmin = 0, gdmax = 0;
};

// Step 6: every slice of the range, its frames read and its voxels fitted,
// slices side by side on the worker threads; each slice's text and totals
// are taken in slice order.
CodedRange fit_slices(const Args& a, const FrameGeometry& geo, const kinetics::ReferenceRun& ref, Buffers& b)
{
    const std::size_t npix = static_cast<std::size_t>(geo.wid) * static_cast<std::size_t>(geo.hgt);
    CodedRange range;
    kinetics::PlaneTally totals;
    std::vector<kinetics::PlaneTally> tallies(static_cast<std::size_t>(a.nslices()));
    auto coded = [&](int k) { return b.results.data() + static_cast<std::size_t>(k) * npix; };
    run_ordered(
        a.nslices(), static_cast<int>(b.frames.size()),
        [&](int k, int w) {
            const int slice = a.slice1 + k;
            int16_t* frames = b.frames[static_cast<std::size_t>(w)].data();
            auto* frame_bytes = reinterpret_cast<uint8_t*>(frames); // byte_frames: the planes' bytes
            double* scales = b.scales[static_cast<std::size_t>(w)].data();
            for (int f = 1; f <= a.tot_frames; ++f) {
                read_frame_header(a.infile, f, geo);
                const std::size_t at = static_cast<std::size_t>(f - 1) * npix;
                const bool bytes = Ahdr.dime.bitpix == 8;
                const int got = a.byte_frames ? r_anazn(a.infile, slice - 1, f, frame_bytes + at)
                                              : r_anazn(a.infile, slice - 1, f,
                                                        bytes ? PlaneForm::byte : PlaneForm::values, frames + at);
                if (got < 0) stop("r_anazn err");
                // The values form's scale is the header's as its conversion adjusted it.
                scales[f - 1] = bytes ? Ahdr.dime.funused1 : plane_scale;
            }
            int16_t* plane_codes = coded(k);
            float* plane_floats = a.float_map ? b.slopes.data() + static_cast<std::size_t>(k) * npix : nullptr;
            const kinetics::SlopeSink store = [plane_codes, plane_floats](std::size_t p0, const double* slopes,
                                                                          std::size_t n) {
                mapcode::code_slopes(slopes, n, plane_codes + p0);
                if (plane_floats) mapcode::float_slopes(slopes, n, plane_floats + p0);
            };
            tallies[static_cast<std::size_t>(k)] =
                a.byte_frames ? kinetics::fit_plane(ref.curve, ref.window, frame_bytes, scales, npix, store)
                              : kinetics::fit_plane(ref.curve, ref.window, frames, scales, npix, store);
        },
        [&](int k, int) {
            const kinetics::PlaneTally& t = tallies[static_cast<std::size_t>(k)];
            totals.negatives += t.negatives;
            totals.zeros += t.zeros;
            std::printf("\n slice = %d, Sum2 = %f \n", a.slice1 + k, t.sum2);
            int pmin = 0, pmax = 0;
            range_buf(coded(k), static_cast<long>(npix), pmin, pmax);
            if (pmax > range.gdmax) range.gdmax = pmax;
            if (pmin < range.gdmin) range.gdmin = pmin;
            std::printf("min max %d %d GDmin=%d GDmax=%d\n", pmin, pmax, range.gdmin, range.gdmax);
        });
    std::printf("No of negtives = %lld, No of zeros = %lld\n", totals.negatives, totals.zeros);
    return range;
}

// Step 7: the coded slices as bytes over the run's range, into the output;
// slices converted side by side, written in order.
void write_bytes(OutFile& img, const Args& a, std::size_t npix, const Buffers& b, const CodedRange& range)
{
    const double s = mapcode::span_byte_scale(range.gdmin, range.gdmax);
    const std::size_t threads = b.frames.size();
    std::vector<std::vector<int16_t, BigAlloc<int16_t>>> values(threads, std::vector<int16_t, BigAlloc<int16_t>>(npix));
    std::vector<std::vector<uint8_t, BigAlloc<uint8_t>>> bytes(threads, std::vector<uint8_t, BigAlloc<uint8_t>>(npix));
    run_ordered(
        a.nslices(), static_cast<int>(threads),
        [&](int k, int w) {
            int16_t* v = values[static_cast<std::size_t>(w)].data();
            mapcode::byte_values(b.results.data() + static_cast<std::size_t>(k) * npix, npix, range.gdmin, s, v);
            clip_buf(v, bytes[static_cast<std::size_t>(w)].data(), static_cast<long>(npix), 0, 255);
        },
        [&](int, int w) {
            if (std::fwrite(bytes[static_cast<std::size_t>(w)].data(), 1, npix, img.stream()) != npix) {
                sys_err(img.target().c_str()); // the reason: a full disk, a size limit
                stop("error writing to output file");
            }
        });
}

// Step 7 of a float map: the slopes as they are.
void write_floats(OutFile& img, const Buffers& b)
{
    if (std::fwrite(b.slopes.data(), sizeof(float), b.slopes.size(), img.stream()) != b.slopes.size()) {
        sys_err(img.target().c_str());
        stop("error writing to output file");
    }
}

// Step 8: the header, the last frame's header updated with the map's values;
// then the pair is put in place. A float map has scale factor 1 and its
// smallest and largest slope, rounded, as its range.
void write_header(const Args& a, const FrameGeometry& geo, Output& out, const CodedRange& range, const Buffers& b,
                  const Provenance& prov)
{
    mapcode::OutHeader oh = mapcode::out_header(range.gdmin, range.gdmax);
    imhdr.Wid = geo.wid;
    imhdr.Hgt = geo.hgt;
    imhdr.DatSiz = 1;
    if (a.float_map) {
        const auto [lo, hi] = std::minmax_element(b.slopes.begin(), b.slopes.end());
        imhdr.DatSiz = 4;
        oh.scale = 1.0;
        oh.glmax = hi == b.slopes.end() ? 0 : static_cast<int>(std::lround(std::clamp(*hi, -2e9f, 2e9f)));
        oh.glmin = lo == b.slopes.end() ? 0 : static_cast<int>(std::lround(std::clamp(*lo, -2e9f, 2e9f)));
    }
    if (w_headinfo(out.hdr, a.nslices(), oh.scale, oh.glmax, oh.glmin, HdrEcho::dims) < 0) stop("w_headinfo ");
    // A run whose console was lost has failed: the earlier pair stays.
    if (!stdout_ok()) stop("");
    if (a.float_map) {
        const std::string text = provenance_json(prov);
        if (std::fwrite(text.data(), 1, text.size(), out.prov.stream()) != text.size()) {
            sys_err(out.prov.target().c_str());
            stop("error writing to output file");
        }
    }
    if (!(a.float_map ? commit_all({&out.img, &out.hdr, &out.prov}) : commit_all({&out.img, &out.hdr})))
        stop("error writing to output file");
}

int program(int argc, char** argv, const std::vector<bool>&)
{
    // Taken out first, so that the other arguments keep their places.
    const bool textbook = take_flag(argc, argv, textbook_flag);
    const bool float_map = take_flag(argc, argv, float_flag);
    const bool any_nuclide = take_flag(argc, argv, kinetics::ignore_nuclide_flag);

    const int nargs = argc - 1;
    if (nargs >= 1 && nargs < 8 && is_help(argv[1])) {
        prt_lines(kHelp, kHelpLines);
        usage();
        return 0;
    }
    // Missing arguments are a command-line error: no run can be made.
    if (nargs < 8) {
        if (nargs > 0) std::printf("Missing arguments: %d of 8 given\n", nargs);
        refuse_args();
    }
    if (is_help(argv[1])) {
        prt_lines(kHelp, kHelpLines);
        usage();
        return -1;
    }

    Args a = read_args(argv);
    a.textbook = textbook;
    a.float_map = float_map;
    a.any_nuclide = any_nuclide;
    for (int i = 0; i < argc; ++i) std::printf("%s ", argv[i]);
    std::printf("\nIMAGE FUNCTIONALIZATION\n");

    // An unknown tracer would be run with the F-18 preset unnoticed.
    if (a.opt2 != 1 && a.opt2 != 2) {
        std::printf("Invalid Tracer Opt2 %d: 1 = F-18 FDOPA/FPCIT, 2 = C-11 Raclopride\n", a.opt2);
        refuse_args();
    }
    const kinetics::Tracer tracer = kinetics::tracer_preset(a.opt2);
    std::printf("k2 = %.4f \n", tracer.k2);
    if (a.textbook) std::printf("Textbook fits (--textbook): divided by the decay-corrected tissue value\n");
    if (a.float_map) std::printf("Float map (--float): the slopes as 32-bit values, scale factor 1\n");
    check_window(a);

    if (alloc_bufs(131072, 524288) < 0) return -1;
    run_frames = a.tot_frames;

    // Step 2: the reference curve.
    const std::string ref_path = a.infile + ".txt";
    std::printf("Reference File: %s\n", ref_path.c_str());
    const std::vector<kinetics::RefRecord> recs = r_reftac(ref_path, a.tot_frames);
    const kinetics::ReferenceRun ref = reference_run(a, ref_path, recs);

    // Every frame is read plane after plane: each file is opened once.
    const InputHold held;
    const FrameGeometry geo = check_frames(a);
    const std::size_t npix = static_cast<std::size_t>(geo.wid) * static_cast<std::size_t>(geo.hgt);
    Buffers buffers = reserve_buffers(a, npix);
    OutNames names;
    Output out;
    create_output(a, names, out);

    std::printf("\nPROCESSING DATA\r\n");
    std::printf("NoZns = %d, NoFrms = %d\n", geo.planes, a.tot_frames);
    // Both cases take the same least-squares fit; the line names the case.
    std::printf("%s", a.tot_frames > 2 ? "Multipoint Logan Method\n" : "Two Point Logan Method\n");

    const CodedRange range = fit_slices(a, geo, ref, buffers);
    if (a.float_map)
        write_floats(out.img, buffers);
    else
        write_bytes(out.img, a, npix, buffers, range);
    // A map made with --textbook or --float can be told apart later.
    if (a.textbook) mark_text(Ahdr.hist.descrip, "refmap --textbook");
    if (a.float_map) mark_text(Ahdr.hist.descrip, a.ki() ? "refmap Ki --float" : "refmap DVR --float");
    write_header(a, geo, out, range, buffers, ref_provenance(a, ref_path, recs));

    std::printf("\nANALYZE File %s%sF SAVED\n", names.dir.c_str(), names.base.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) { return run_program(argc, argv, {}, program); }
