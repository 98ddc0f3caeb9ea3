// kinmap: functional PET images (rCMRG, Patlak metabolism or uptake) from a
// dynamic ANALYZE study and its plasma input curve.
#include <cstdio>
#include <string>
#include <vector>

#include "analyze.h"
#include "cmdline.h"
#include "console.h"
#include "driver.h"
#include "error.h"
#include "engine.h"
#include "fileio.h"
#include "listbatch.h"
#include "provenance.h"
#include "setup.h"

namespace {

int program(int argc, char** argv, const std::vector<bool>& flags)
{
    std::printf("\nIMAGE FUNCTIONALIZATION\n");

    KinRun run;
    run.textbook = flags[0];
    run.float_map = flags[1];
    run.header_times = flags[2];
    int status = 0;
    if (!parse_cmdline(argc, argv, run, status)) throw status_error(status);
    if (alloc_bufs(262144, 1048576) < 0) throw status_error(-1);
    if (argc < 2) {
        std::printf("Only Command Line Options are Enabled.\n");
        print_help();
        print_usage();
        fatal("kinmap exited. ");
    }
    if (run.opt == 3) run.nframes = 1;
    run_frames = run.nframes;

    // Every frame is read plane after plane: each file is opened once.
    const InputHold held;
    if (r_headinfo(run.study, run.start, true) < 0) fatal("r_headinfo err ");
    std::printf("Data Type = %d \n", Ahdr.dime.datatype);
    // Every frame's header is read before any work: a frame range beyond the
    // study ends here, before any table is sized for it, and so does a scale
    // factor that is NaN, infinite or negative, which would give a constant map.
    std::vector<kinetics::FrameRecord> frames;
    for (int f = run.start; f <= (run.opt == 7 ? run.stop : run.start); ++f) {
        dsr h;
        if (r_framehdr(run.study, f, h) < 0) fatal("r_headinfo err ");
        frames.push_back(kinetics::frame_record(h, frame_path(run.study, f, "hdr")));
        const std::string fault = kinetics::frame_fault(frames.back(), f, run.opt == 7 && !run.textbook);
        if (!fault.empty()) {
            std::printf("kinmap err: %s\n", fault.c_str());
            fatal("");
        }
    }
    out_names(run.study, run.dir, run.base);

    // The output pair is written beside its names and put in place only when
    // both are complete, image first: a run that fails or is stopped leaves
    // an earlier pair as it was. Names that cannot take a file end the run
    // here, before any work.
    const std::string stem = run.dir + "f" + run.base;
    OutFile img, hdr;
    if (!img.open(stem + ".img")) fatal("");
    if (!hdr.open(stem + ".hdr")) {
        std::printf("unable to write: %s.hdr\n", stem.c_str());
        fatal("w_headinfo ");
    }
    // A float map's record of what made it goes beside it, put in place with the pair.
    OutFile prov;
    if (run.float_map && !prov.open(provenance_path(stem))) fatal("");

    // The run flows one way: its set-up into values, the planes, the output.
    const KinSetup setup = kin_setup(run, frames);
    KinOut out;
    kin_process(run, setup, img, out);

    imhdr.DatSiz = out.datsiz;
    // A map made with --textbook can be told apart later.
    if (run.textbook) mark_text(Ahdr.hist.descrip, "kinmap --textbook");
    // A float map names its method, so that petexport can say what it holds.
    if (run.float_map) {
        const std::string mark = run.opt == 3 ? "kinmap 3 --float" : run.uptake() ? "kinmap 7b --float" : "kinmap 7a --float";
        mark_text(Ahdr.hist.descrip, mark.c_str());
    }
    if (w_headinfo(hdr, out.planes, out.funused1, out.glmax, out.glmin, HdrEcho::range) < 0) fatal("w_headinfo ");
    // A run whose console was lost has failed: the earlier pair stays.
    if (!stdout_ok()) fatal("");
    if (run.float_map) {
        const std::string text = provenance_json(kin_provenance(run));
        if (std::fwrite(text.data(), 1, text.size(), prov.stream()) != text.size()) {
            sys_err(prov.target().c_str());
            fatal("error writing to output file");
        }
    }
    if (!(run.float_map ? commit_all({&img, &hdr, &prov}) : commit_all({&img, &hdr})))
        fatal("error writing to output file");
    std::printf("\nANALYZE File %sf%s SAVED\n", run.dir.c_str(), run.base.c_str());
    return 0;
}

} // namespace

// A list batch runs first and --textbook is taken before --version, as
// kinmap always did.
int main(int argc, char** argv)
{
    return run_program(argc, argv, {.list_first = true, .flags = {textbook_flag, float_flag, header_times_flag}}, program);
}
