// refmap's reference file: a control byte (number of frames and fit window),
// then the file's text. Complete records drive the reference curve and the
// fits of a small plane, as a run would use them.
#include "fuzz_util.h"
#include "logan.h"
#include "reftac.h"

#include <sstream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t ctl = in.byte();
    const int frames = 1 + ctl % 24;
    std::istringstream text(std::string(in.take(in.left())));
    const std::vector<refmap::RefRecord> recs = refmap::scan_reftac(text, frames);
    if (recs.size() > static_cast<std::size_t>(frames)) __builtin_trap();
    if (recs.size() != static_cast<std::size_t>(frames)) return 0;

    const int first = (ctl >> 5) % frames;
    const int nfit = frames - first;
    constexpr std::size_t npix = 4;
    std::vector<int16_t> planes(npix * frames);
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<int16_t>(i % 5 == 0 ? 0 : 17 * i);
    const std::vector<double> scales(frames, 0.01);
    for (bool ki : {false, true}) {
        const refmap::RefCurve ref = refmap::prepare_reference(recs, refmap::tracer_preset(1 + (ctl & 1)), ki);
        for (auto tv : {refmap::TissueValue::stored, refmap::TissueValue::decay_corrected}) {
            int16_t coded[npix];
            const refmap::FitWindow win = refmap::fit_window(ref, first, nfit, ki, tv);
            refmap::fit_plane(ref, win, planes.data(), scales.data(), npix, coded);
        }
    }
    return 0;
}
