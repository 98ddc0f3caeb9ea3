// petimport: a BIDS-PET NIfTI study into the suite's frame pairs, blood file
// and reference file, so that kinmap and refmap read it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analyze.h"
#include "console.h"
#include "driver.h"
#include "fileio.h"
#include "import.h"
#include "textutil.h"

namespace {

// Prints the accepted command line to standard output; bad_args and the help path both call it.
void usage()
{
    std::printf("Usage: petimport <image.nii | image.nii.gz> [--out BASE] [--blood FILE.tsv ...] [--glucose MG_PER_DL]\n"
                "                 [--ref-mask MASK.nii[.gz] [--ref-label N | --ref-all-labels]] [--bits 8|16]\n"
                "                 [--decay-corrected yes|no] [--injection-start SECONDS]\n"
                "                 [--blood-model hill|exponential|linear|none] [--no-parent-fraction]\n"
                "                 [--accept-glucose] [--accept-tissue-ratio]\n");
}

// A command-line error: its line, the usage, status 251.
int bad_args(const char* what, const char* arg)
{
    std::printf("petimport: %s %s\n", what, arg);
    usage();
    return 251;
}

// Parses the arguments into petimport::Options, checks how the switches combine, then runs
// prepare, prints its summary and warnings, and only then calls write. It returns 251 for a
// command-line error, 255 when prepare or write refuses, and 0 on success.
int program(int argc, char** argv, const std::vector<bool>&)
{
    if (argc < 2 || is_help(argv[1])) {
        usage();
        // No arguments at all is an error (251), while asking for help is a normal exit (0).
        return argc < 2 ? 251 : 0;
    }

    petimport::Options opt;
    bool no_parent = false;
    std::optional<bidspet::ParentModel> blood_model;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Any argument that does not begin with "--" is taken as the image, and only one may be
        // given.
        if (a.rfind("--", 0) != 0) {
            if (!opt.image.empty()) return bad_args("a second image:", argv[i]);
            opt.image = a;
            continue;
        }
        // Switches without a value.
        if (a == "--no-parent-fraction") {
            no_parent = true;
            continue;
        }
        if (a == "--accept-glucose" || a == "--accept-tissue-ratio" || a == "--ref-all-labels") {
            if (a == "--accept-glucose") opt.accept_glucose = true;
            if (a == "--accept-tissue-ratio") opt.accept_tissue_ratio = true;
            if (a == "--ref-all-labels") opt.ref_all_labels = true;
            continue;
        }
        // Every switch not handled above takes a value, so i is advanced past that value here, and
        // a switch at the very end is refused.
        if (i + 1 >= argc) return bad_args("no value after", argv[i]);
        const char* v = argv[++i];
        double x = 0;
        if (a == "--out") {
            opt.base = v;
        } else if (a == "--blood") {
            // Every recording of the scan (autosampler, manual), combined.
            if (std::find(opt.blood.begin(), opt.blood.end(), v) != opt.blood.end())
                return bad_args("the same --blood twice:", v);
            opt.blood.push_back(v);
        } else if (a == "--blood-model") {
            blood_model = bidspet::parent_model_from_name(v);
            if (!blood_model) return bad_args("--blood-model takes hill, exponential, linear or none, not", v);
        } else if (a == "--injection-start") {
            // Negative times are accepted; only the magnitude is bounded by max_time_s.
            if (!parse_number(v, x) || std::fabs(x) > petimport::max_time_s)
                return bad_args("--injection-start takes seconds from TimeZero (within 100 hours), not", v);
            opt.injection_s = x;
        } else if (a == "--ref-mask") {
            opt.ref_mask = v;
        } else if (a == "--glucose") {
            // !(x > 0) also refuses a NaN, which would pass a plain x <= 0 test.
            if (!parse_number(v, x) || !(x > 0) || x > 1e4) return bad_args("--glucose takes mg/dL above 0, not", v);
            opt.glucose = x;
        } else if (a == "--ref-label") {
            // The range first: a number beyond int cannot be converted to one.
            if (!parse_number(v, x) || std::fabs(x) > INT_MAX || x != std::floor(x) || x == 0)
                return bad_args("--ref-label takes a whole number other than 0, not", v);
            // The checks above make the cast exact: for example, 7 is kept, while 2.5 and 0 were
            // refused.
            opt.ref_label = static_cast<int>(x);
        } else if (a == "--bits") {
            if (std::strcmp(v, "8") != 0 && std::strcmp(v, "16") != 0) return bad_args("--bits takes 8 or 16, not", v);
            opt.bits8 = std::strcmp(v, "8") == 0;
        } else if (a == "--decay-corrected") {
            const auto decay = bidspet::decay_option_from_name(v);
            if (!decay) return bad_args("--decay-corrected takes yes or no, not", v);
            opt.decay = *decay;
        } else {
            return bad_args("unknown option", argv[i]);
        }
    }
    if (opt.image.empty()) return bad_args("no image given", "");
    // The two switches conflict only when a model other than none is named, so
    // "--no-parent-fraction --blood-model none" is accepted.
    if (no_parent && blood_model && *blood_model != bidspet::ParentModel::none)
        return bad_args("--no-parent-fraction and --blood-model exclude each other:", bidspet::parent_model_name(*blood_model));
    if (no_parent) opt.blood_model = bidspet::ParentModel::none;
    // When both switches are set, the check above leaves none as the only possible model, so
    // applying the explicit model last gives the same result.
    if (blood_model) opt.blood_model = *blood_model;
    if (opt.ref_label && opt.ref_mask.empty()) return bad_args("--ref-label needs", "--ref-mask");
    if (opt.ref_all_labels && opt.ref_mask.empty()) return bad_args("--ref-all-labels needs", "--ref-mask");
    if (opt.ref_all_labels && opt.ref_label) return bad_args("--ref-all-labels and --ref-label exclude each other", "");

    auto study = petimport::prepare(opt);
    if (!study) {
        std::printf("%s\n", study.error().message.c_str());
        return 255;
    }
    const petimport::Study& s = study.value();
    const ImageInfo& info = s.image.info;
    const petimport::Timing& t = s.timing;
    std::printf("%s: %d frames of %d x %d x %d, %s, %s\n", opt.image.c_str(), info.dim[3], info.dim[0], info.dim[1],
                info.dim[2], t.units.c_str(), t.nuclide ? t.nuclide->name.c_str() : "radionuclide not named");
    std::printf("Times from the injection: %g s from TimeZero (%s)\n", t.injection.s, t.injection.source.c_str());
    // Three cases are reported: the scanner's own factors undone, correction undone from the
    // half-life, or no correction at all.
    if (t.corrected && !t.factor_source.empty())
        std::printf("Decay correction undone (%s, the scanner's factors in %s)\n", t.decay_source.c_str(),
                    t.factor_source.c_str());
    else if (t.corrected)
        std::printf("Decay correction undone (%s, half-life %g s)\n", t.decay_source.c_str(), *t.half_life_s);
    else
        std::printf("Frames not decay-corrected (%s)\n", t.decay_source.c_str());
    if (s.blood && s.blood->recordings.size() > 1) std::printf("Plasma: %s\n", s.blood->merge.c_str());
    if (s.blood && s.blood->plasma_ratio) std::printf("Plasma: %s\n", s.blood->plasma_text.c_str());
    if (s.blood && s.blood->parent)
        std::printf("Plasma: %s\n", s.blood->parent_text.c_str());
    else if (s.blood && opt.blood_model == bidspet::ParentModel::none)
        std::printf("Plasma: the total plasma curve (%s)\n", no_parent ? "--no-parent-fraction" : "--blood-model none");
    if (s.blood && s.blood->before_injection > 0)
        std::printf("Plasma: %d samples of 0 before the injection left out\n", s.blood->before_injection);
    for (const std::string& w : s.warnings) std::printf("%s\n", w.c_str());

    // Writing starts only after the whole summary has been printed, so a refusal from write is the
    // last line of output.
    const Status done = petimport::write(s);
    if (!done) {
        std::printf("%s\n", done.error().message.c_str());
        return 255;
    }
    const int frames = info.dim[3];
    // scale is stored units per KBq/cc, so its inverse is printed; for example, a scale of 200
    // prints 0.005000.
    std::printf("Scale factor %f KBq/cc per stored unit, %d bits\n", 1.0 / s.scale, opt.bits8 ? 8 : 16);
    for (int n = 1; n <= frames; ++n) {
        // t.order maps the 1-based file number in time order to the frame's index in the image, so
        // file n shows the start and duration of the nth frame in time.
        const int k = t.order[n - 1];
        std::printf("%s: start %.1f s, duration %.1f s\n",
                    frame_path(petimport::study_base(s.opt.base), n, frames, "hdr").c_str(), t.start_s[k],
                    t.duration_s[k]);
    }
    // The .blf and .txt files take the same "<base>F" stem as the frame pairs.
    const std::string side = petimport::study_base(s.opt.base);
    if (s.blood) std::printf("%s.blf: %zu plasma samples\n", side.c_str(), s.blood->t_min.size());
    if (!s.reference.empty()) std::printf("%s.txt: reference of %d voxels\n", side.c_str(), s.mask_voxels);
    return 0;
}

} // namespace

int main(int argc, char** argv) { return run_program(argc, argv, {}, program); }
