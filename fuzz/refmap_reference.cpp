// refmap's reference file: a control byte (number of frames and fit window),
// then the file's text. Complete records drive the reference curve and the
// fits of a small plane, as a run would use them.
#include "fuzz_util.h"
#include "logan.h"
#include "mapcode.h"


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
    const std::vector<kinetics::RefRecord> recs = kinetics::scan_reference(in.take(in.left()), frames);
    if (recs.size() > static_cast<std::size_t>(frames)) __builtin_trap();
    if (recs.size() != static_cast<std::size_t>(frames)) return 0;

    const int first = (ctl >> 5) % frames;
    const int nfit = frames - first;
    constexpr std::size_t npix = 4;
    std::vector<int16_t> planes(npix * frames);
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<int16_t>(i % 5 == 0 ? 0 : 17 * i);
    const std::vector<double> scales(frames, 0.01);
    for (bool ki : {false, true}) {
        const kinetics::RefCurve ref = kinetics::prepare_reference(recs, kinetics::tracer_preset(1 + (ctl & 1)), ki);
        for (auto tv : {kinetics::TissueValue::stored, kinetics::TissueValue::decay_corrected}) {
            double slopes[npix];
            int16_t coded[npix];
            const kinetics::FitWindow win = kinetics::fit_window(ref, first, nfit, ki, tv);
            kinetics::fit_plane(ref, win, planes.data(), scales.data(), npix, slopes);
            mapcode::code_slopes(slopes, npix, coded);
        }
    }
    return 0;
}
