// Cluster removal of blobsieve: every group of voxels that an axis-aligned box
// with a shell of background voxels encloses, at most cldiam voxels across,
// becomes background. Plain data only, so that the sweeps are tested without
// a MATLAB host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blobsieve {

// The box limit: the diameter plus 0.5, truncated toward zero; kept within
// +-2^30 so that the sweep arithmetic stays in range (such boxes never fit).
int cl_diam(double diameter);

// Geometry of a call: the data is M x N x P voxels (column-major, x fastest),
// repeated `volumes` times for data of more than three dimensions. A 2-D
// image has P = 1 and is swept with 2-D boxes; anything of three or more
// dimensions is swept volume by volume with 3-D boxes.
struct Geometry {
    std::size_t m = 0, n = 0, p = 1;
    std::size_t volumes = 1;
    bool volume = false;   // 3-D sweep
};

enum class Check {
    ok,
    empty,             // no voxels
    too_big,           // 2-D: cldiam above M or N
    xy_too_big,        // 3-D: cldiam above M or N
    z_too_big,         // 3-D: cldiam above P
    size_overflow,     // the masks cannot be addressed
};

// The dimension checks, in the order the function makes them.
Check check(const Geometry& g, int cldiam);

// Words of the bit masks a sweep works with: for each element of the
// zero-bordered array, (M+2)(N+2) or (M+2)(N+2)(P+2), seven bits, plus three
// rows; 0 when that overflows.
std::size_t mask_size(const Geometry& g);

// What a volume sweep reports as it goes; the default reports nothing.
class Observer {
public:
    virtual ~Observer() = default;
    // Progress of the whole call, 0..1; the first call opens the display.
    virtual void progress(double /*fraction*/) {}
    // One z extent done: 100 * e / ez of the current volume.
    virtual void completed(double /*percent*/) {}
};

// Removes the clusters: data (all volumes) is copied into out (same size;
// may not alias it) and each volume is swept there with the help of masks
// (mask_size(g) words, any content). check(g, cldiam) must be ok.
void sieve(const double* data, double* out, std::uint64_t* masks, const Geometry& g, int cldiam,
           double background, Observer& obs);

} // namespace blobsieve
