#include "cmdline.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "textutil.h"

namespace {

const char* const help_lines[] = {
    "Voxel based functionalization of PET image files",
    "in accordance with one of the following menu options :",
    " ",
    "Steady State Methods",
    "  3--rCMRG   (mg/100g/min)   Regional Cerebral Metabolic",
    "                             Glucose Rate - (FDG)",
    "Dynamic Methods",
    "  7a--Patlak (mg/100g/min)   Patlak Approach Metabolism (FDG)",
    "  7b--Patlak (micro liters/g/min) Patlak Approach (FDOPA uptake)",
    " ",
    "An ANALYZE format image is output. Negative values are zeroed in",
    "rCMRG maps (Opt 3) and in 8-bit Patlak maps; 16-bit Patlak maps",
    "(Opt 7a, 7b) keep them.",
    "File values are multiplied by a scale factor and converted",
    "8bits for Analyze images. The 'real' functional range is saved",
    "in the header. For command line options the image file must",
    "be in ANALYZE format. Multiple ANALYZE names can be entered",
    "in a file having a  '.lst' suffix. Correponding blood files",
    "should have the same name with a '.blf' suffix and be in the",
    "image directory which also serves as the ouput directory.",
    " ",
    "For Regional Cerebral Metabolic Glucose Rates (rCMRG Opt 3), the",
    "blood file first line contains the plasma glucose concentration",
    "start-stop times (min) and an arbitrary comment followed by",
    "sequential blood curve data Tn,Cn. Functional output images are",
    "assigned an 'f' prefix. Lump and Rate constant defaults can be",
    "redifined in the command line.",
    " ",
    "For Patlak Opt 7a or 7b, there are two options for blood file data.",
    "Option 1 refers to a file containing the start time TP for each",
    "frame and externally fitted values for CP and INTEGRAL CP at",
    "midpoint of each scan separated by space or commas. The first",
    "line of the file is as for Opt 3 where the start time refers to",
    "the first frame for processing. The start and stop frames for",
    "processing are entered in the command line. Option 2 is a file",
    "containing original blood curve data Tn, Cn and can be used only",
    "with contiguous scans. CP and integral CP values at scan midpoints",
    "are derived by the program using linear interpolation and numerical",
    "integration. Start times for each frame are calculated from the",
    "value for the start frame in the blood file and the scan durations",
    "stored in the Analyze headers.",
    " ",
    "   Plasma Blood file : (Option 1) START TIMES,CP,INTEGRAL CP",
    "   (Name.blf)      or: (Option 2) Tn,Cn",
    " ",
    "For Patlak uptake(7b), background subtraction values for each frame",
    "can be read from a file (Name.bak).",
    " ",
    "--textbook anywhere after the program name selects the textbook rCMRG:",
    "the ramp integral of the plasma convolution uses Alpha itself, also",
    "at or below 0.01 where the lab's method takes 0.01 (Patlak: the decay",
    "factor counts the frame's seconds, not whole minutes). The run says so",
    "and marks the output header's description. For rCMRG and 7a it also",
    "leaves out the tissue activity factor 0.887 of the lab's scanner",
    "calibration: MRGlu = Glc Ki / (LC 1.03), the form for calibrated data.",
    "--float writes the map as 32-bit floats in its units (scale factor 1).",
    "--header-times takes each frame's start and duration from its header.",
    " ",
};

double parse_real(const char* s) { return std::strtod(s, nullptr); }

// 3, 7a and 7b, and 7 alone for metabolism.
bool valid_option_text(const char* opt)
{
    for (const char* ok : {"3", "7", "7a", "7b"})
        if (std::strcmp(opt, ok) == 0) return true;
    return false;
}

// NaN or infinity in a constant, a lumped constant of 0 or below and a
// negative rate constant would give a constant map; refused with the
// argument, the usage text and status -5.
enum class Least { zero, above_zero };

bool constant_arg(double v, Least least, const char* what, const char* arg, int& status)
{
    if (std::isfinite(v) && (least == Least::zero ? v >= 0.0 : v > 0.0)) return true;
    std::printf("Invalid %s: %s\n", what, arg);
    print_usage();
    status = -5;
    return false;
}

} // namespace

void print_help()
{
    prt_lines(help_lines, static_cast<int>(sizeof help_lines / sizeof help_lines[0]));
}

void print_usage()
{
    std::printf("%s", "\nUsage: kinmap Name[.img | .lst]  Opt[3|7a|7b] <3=rCMRG>]\n");
    std::printf("%s", "\t\t[Start Stop] (Frame nos. for Option 7)\n");
    std::printf("%s", "\t\t[Optional    LumpC<.42> Rates<.1112 .1649 .1122 .0068> ] \n\n");
    std::printf("%s", "Opt=3,  CMRG metabolism (FDG)\n");
    std::printf("%s", "Opt=7a, PATLAK metabolism (FDG)\n");
    std::printf("%s", "Opt=7b, PATLAK uptake (FDOPA)\n");
}

bool parse_cmdline(int argc, char** argv, KinRun& run, int& status)
{
    status = 0;
    if (argc < 2) return true;
    if (is_help(argv[1])) {
        print_help();
        print_usage();
        return false;
    }
    run.study = cut_ext(argv[1]);

    if (argc > 2) run.opt = static_cast<unsigned char>(argv[2][0]) - '0';
    std::printf("OPTION %d\n", run.opt);
    if (run.opt < 1 || run.opt > 7) {
        std::printf("Invalid Option %d\n", run.opt);
        status = -3;
        return false;
    }
    if (run.opt != 3 && run.opt != 7) {
        std::printf("SORRY, OPT %d HAS NOT BEEN ENABLED FOR ANALYZE IMAGES\n", run.opt);
        status = -4;
        return false;
    }
    // Only the option texts the usage names: a typo such as 7c or 3x would
    // run another method than the one meant.
    if (argc > 2 && !valid_option_text(argv[2])) {
        std::printf("Invalid Option %s\n", argv[2]);
        print_usage();
        status = -3;
        return false;
    }
    if (run.opt == 7) {
        run.variant = argv[2][1] == 'b' ? 'b' : 'a';
        std::printf("Patlak Option %c\n", run.variant);
        if (argc < 4) {
            std::printf("Enter Start Frame in command line.\n");
            print_usage();
            status = -4;
            return false;
        }
        run.start = dec_int(argv[3]);
        if (argc < 5) {
            std::printf("Enter Stop Frame in command line.\n");
            print_usage();
            status = -4;
            return false;
        }
        run.stop = dec_int(argv[4]);
        long long nf = static_cast<long long>(run.stop) - run.start + 1;
        run.nframes = nf > INT_MAX ? INT_MAX : nf < INT_MIN ? INT_MIN : static_cast<int>(nf);
        if (run.nframes < 2) {
            std::printf("Invalid No. of Frames: %d\n", run.nframes);
            print_usage();
            status = -5;
            return false;
        }
        if (argc > 5) {
            run.LumpC = parse_real(argv[5]);
            if (!constant_arg(run.LumpC, Least::above_zero, "Lumped Constant", argv[5], status)) return false;
        }
    } else {
        run.nframes = 1;
        if (argc > 3) run.LumpC = parse_real(argv[3]);
        if (argc >= 5 && argc != 8) {
            std::printf("Invalid no. of args. for command line specifications\n");
            print_usage();
            status = -4;
            return false;
        }
        if (argc > 3 && !constant_arg(run.LumpC, Least::above_zero, "Lumped Constant", argv[3], status))
            return false;
        if (argc == 8)
            for (int i = 0; i < 4; ++i) {
                static const char* const names[] = {"Rate Constant k1", "Rate Constant k2", "Rate Constant k3",
                                                    "Rate Constant k4"};
                run.rates[i] = parse_real(argv[4 + i]);
                if (!constant_arg(run.rates[i], Least::zero, names[i], argv[4 + i], status)) return false;
            }
    }
    run.blf = run.study + ".blf";
    std::printf("Blood File: %s\n", run.blf.c_str());
    if (run.textbook)
        std::printf("%s\n", run.opt == 3 ? "Textbook rCMRG (--textbook): ramp integral with Alpha itself, not 0.01"
                                          : "Textbook Patlak (--textbook): decay factor over the frame's duration in seconds");
    if (run.textbook && !run.uptake())
        std::printf("Textbook tissue activity factor (--textbook): 1, not the lab calibration's 0.887\n");
    if (run.float_map) std::printf("Float map (--float): 32-bit values in the map's units, scale factor 1\n");
    if (run.header_times && run.opt == 7)
        std::printf("Frame times from the frame headers (--header-times)\n");
    return true;
}

void out_names(const std::string& study, std::string& dir, std::string& base)
{
    std::size_t sep = study.find_last_of("/\\");
    std::string last = study;
    dir.clear();
    if (sep != std::string::npos) {
        dir = study.substr(0, sep + 1);
        last = study.substr(sep + 1);
    }
    std::string d, sfx;
    split_path(last, d, base, sfx);
}
