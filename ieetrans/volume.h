// ieetrans ANALYZE output: one volume per frame from the intermediate slices,
// all frames on one study-wide scale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Planes an ANALYZE volume takes.
constexpr int VOL_MAX_PLANES = 61;

// Global scale G (stored values per KBq/cc) from the study's extremes:
// 255 / gmax for 8-bit output, else 32766 over the extreme of larger
// magnitude (gmin on a tie). -1 when no valid scale exists (8-bit: gmax not
// positive, after the message "Cannot process 8bit negs.").
int global_scale(float gmin, float gmax, bool bits8, double& g);
// A value v of a slice on the output scale: factor x v rounded half away from
// zero, negative results 0, at most cap.
int rescale_val(double factor, int v, int cap);
// Side of the square a w x h plane is padded to: 0 for none (square planes,
// or planes larger than 512), else 256 or 512.
int pad_side(int w, int h);
// Turns a w x h plane upside down in place: row r becomes row h - 1 - r.
void flip_rows(int16_t* v, int w, int h);

// What the volume writer needs of the study.
struct Volumes {
    std::string base;              // output base name
    bool bits8 = false;
    int frames = 1;                // frames of the study; one is named without a number
    int min_plane = 0, max_plane = 0;
    std::vector<std::string> table; // slice name of each plane
    bool scan_found = false;
    std::string scan_clock;        // hh:mm:ss of the scan start
    float g_fmin = 0, g_fmax = 0;  // study extremes (KBq/cc)
    float thick_mm = 0;            // slice thickness: the spacing of a one-plane study
};

// Builds the ANALYZE pair of file frame f, named with number n, from its
// slices and deletes them. 0, or -1 when the study has no valid scale; other
// failures stop the run with their message.
int write_frame(const Volumes& v, int f, int n);
