// The plane-by-plane engine of a kinmap run: every plane of every frame is
// read, transformed and the result planes gathered in memory, then
// scaled into the output data file.
#pragma once

#include <cstdint>

#include "kinrun.h"

// What imf_ext2 needs to know about the plane in the buffer.
struct PlaneCtx {
    int plane = 0;
    int frame = 1;      // 1..number of frames
    int Wid = 1;
    double scale = 1.0; // input scale
    double SEN = 1.0;
    int ScnTim = 0;     // frame duration, s
    bool store = true;  // the plane's result is used (Patlak: after the last frame only)
    float* phys = nullptr; // --float: receives the stored result's values in the map's units
};

// Transforms n stored tissue values in place into stored output values with
// the run's method; mult receives the output multiplier. 0, or -1.
int imf_ext2(KinRun& run, int16_t* buf, long n, const PlaneCtx& pc, double& mult);

class OutFile;
struct KinSetup;

// Runs every plane and frame of the study with the run set up (its set-up's
// report printed with the first plane, where the console has always shown
// it, and a refused run ended there) and writes the output data into img
// (opened by the caller, who commits it with the header); fills out for the
// header. Returns only on success: failures end the run.
void kin_process(KinRun& run, const KinSetup& setup, OutFile& img, KinOut& out);
