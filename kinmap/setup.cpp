#include "setup.h"

#include <cstdio>

#include "plasma_setup.h"
#include "textutil.h"

KinSetup kin_setup(KinRun& run, const std::vector<kinetics::FrameRecord>& frames)
{
    run.blf = run.study + ".blf";
    KinSetup out;
    if (run.opt == 3) {
        kinetics::RcmrgInput in;
        in.blood_file = run.blf;
        for (int i = 0; i < 4; ++i) in.rates[i] = run.rates[i];
        in.lumped_constant = run.LumpC;
        in.ramp = run.ramp();
        kinetics::Setup<kinetics::RcmrgSetup> s = kinetics::setup_rcmrg(in);
        out.report = std::move(s.report);
        // rCMRG refusals end the run with the step that refused.
        if (!s.values) {
            out.refusal = s.values.error().message;
            return out;
        }
        run.par = s.values->par;
        run.curve = std::move(s.values->curve);
        run.coef = s.values->coef;
        return out;
    }
    kinetics::PatlakInput in;
    in.blood_file = run.blf;
    in.background_file = cut_ext(run.blf) + ".bak";
    in.uptake = run.uptake();
    in.textbook = run.textbook;
    in.header_times = run.header_times;
    in.lumped_constant = run.LumpC;
    in.first = run.start;
    in.last = run.stop;
    in.frames = frames;
    kinetics::Setup<kinetics::PatlakSetup> s = kinetics::setup_patlak(in);
    out.report = std::move(s.report);
    // Patlak refusals end the run with an empty line.
    if (!s.values) {
        out.refusal = "";
        return out;
    }
    run.par = s.values->par;
    run.LumpC = s.values->lumped_constant;
    run.curve = std::move(s.values->curve);
    run.pat = std::move(s.values->pat);
    run.frame_ends = std::move(s.values->frame_ends);
    return out;
}

Provenance kin_provenance(const KinRun& run)
{
    Provenance p;
    p.program = "kinmap";
    p.option = run.opt == 3 ? "3" : run.uptake() ? "7b" : "7a";
    p.form = run.textbook ? "textbook" : "documented";
    if (run.opt == 3) {
        p.fit_minutes = {run.par.T1, run.par.T2};
        p.rate_constants = {run.rates[0], run.rates[1], run.rates[2], run.rates[3]};
    } else {
        p.fit_frames = {run.start, run.stop};
        // Fitted blood values give each frame's start but not its end.
        if (!run.pat.tp.empty() && !run.frame_ends.empty()) p.fit_minutes = {run.pat.tp.front(), run.frame_ends.back()};
        p.header_times = run.header_times;
    }
    if (!run.uptake()) {
        p.lumped_constant = run.LumpC;
        p.glucose = run.par.CPGLU;
        p.tissue_activity_factor = run.taf();
    }
    p.plasma_file = run.blf;
    return p;
}
