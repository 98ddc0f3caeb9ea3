// blobsieve throughput over a family of arrays: 2-D images, 3-D volumes and
// 4-D series with 1 % to 30 % foreground in boxes 1 to 10 voxels across,
// each box its own value, 0 % to 10 % of their voxels holes, swept with
// diameters 3, 5 and 9. Per case it prints the wall time of the plain
// element-by-element sweep (timed once), of the sweep (best of --runs,
// default 3), their ratio, and whether both results are the same bits.
// Usage: blobsieve_bench [--runs N] [--no-plain] [--case K ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "family.h"
#include "plain_sweep.h"
#include "sieve.h"

namespace {

template <class F> double seconds(F&& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    return dt.count();
}

int usage()
{
    std::fprintf(stderr, "usage: blobsieve_bench [--runs N] [--no-plain] [--case K ...]\n");
    return 2;
}

blobsieve::Geometry shape(int dims)
{
    blobsieve::Geometry g;
    switch (dims) {
    case 2: g.m = 512, g.n = 512; break;
    case 3: g.m = 96, g.n = 96, g.p = 48, g.volume = true; break;
    default: g.m = 64, g.n = 64, g.p = 24, g.volumes = 3, g.volume = true; break;
    }
    return g;
}

struct Mix {
    double foreground;
    int side_min, side_max;
    double holes;
};

// From sparse single boxes to the fragmented case (many small boxes with
// holes) and dense speckle.
constexpr Mix kMixes[] = {
    {0.01, 1, 3, 0.0}, {0.09, 1, 4, 0.05}, {0.09, 5, 10, 0.10}, {0.30, 1, 2, 0.0},
    {0.30, 1, 10, 0.10},
};

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    bool plain = true;
    std::vector<int> only;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = int(std::strtol(argv[++i], &end, 10));
            if (*end || runs < 1)
                return usage();
        } else if (!std::strcmp(argv[i], "--case") && i + 1 < argc) {
            only.push_back(int(std::strtol(argv[++i], &end, 10)));
            if (*end)
                return usage();
        } else if (!std::strcmp(argv[i], "--no-plain")) {
            plain = false;
        } else {
            return usage();
        }
    }

    std::printf("case  shape        fg %%  sides  holes %%  diam  plain s  sweep s   ratio  same bits\n");
    blobsieve::Observer quiet;
    int k = 0;
    bool all_same = true;
    for (int dims : {2, 3, 4})
        for (const Mix& mix : kMixes)
            for (double diameter : {3.0, 5.0, 9.0}) {
                ++k;
                if (!only.empty() && std::find(only.begin(), only.end(), k) == only.end())
                    continue;
                blobsieve::Scene s;
                s.g = shape(dims);
                s.foreground = mix.foreground;
                s.side_min = mix.side_min;
                s.side_max = mix.side_max;
                s.holes = mix.holes;
                std::mt19937 rng{std::uint32_t(k)};
                const std::vector<double> data = blobsieve::scene_data(s, rng);
                const blobsieve::Geometry& g = s.g;
                const int cldiam = blobsieve::cl_diam(diameter);
                std::vector<double> out(data.size()), ref(data.size());
                std::vector<std::uint64_t> masks(blobsieve::mask_size(g));
                double best = 1e30;
                for (int run = 0; run < runs; ++run) {
                    const double t = seconds([&] {
                        blobsieve::sieve(data.data(), out.data(), masks.data(), g,
                                         cldiam, 0.0, quiet);
                    });
                    best = t < best ? t : best;
                }
                char dimtext[96];
                if (g.volumes > 1)
                    std::snprintf(dimtext, sizeof dimtext, "%zux%zux%zux%zu", g.m, g.n, g.p,
                                  g.volumes);
                else if (g.volume)
                    std::snprintf(dimtext, sizeof dimtext, "%zux%zux%zu", g.m, g.n, g.p);
                else
                    std::snprintf(dimtext, sizeof dimtext, "%zux%zu", g.m, g.n);
                std::printf("%4d  %-11s  %4.0f  %2d-%-2d  %7.0f  %4g", k,
                            dimtext, 100 * mix.foreground, mix.side_min, mix.side_max,
                            100 * mix.holes, diameter);
                if (!plain) {
                    std::printf("  %7s  %7.4f  %6s  %9s\n", "-", best, "-", "-");
                    continue;
                }
                const double slow = seconds(
                    [&] { blobsieve::plain_sieve(data.data(), ref.data(), g, cldiam, 0.0); });
                const bool same =
                    std::memcmp(out.data(), ref.data(), out.size() * sizeof(double)) == 0;
                all_same &= same;
                std::printf("  %7.3f  %7.4f  %6.1f  %9s\n", slow, best, slow / best,
                            same ? "yes" : "NO");
                std::fflush(stdout);
            }
    return all_same ? 0 : 1;
}
