// blobsieve throughput: a 128 x 128 x 64 volume of background 0 with 400
// scattered cube clusters of 1 to 5 voxels across, swept with diameter 3.
// Prints the sweep's wall time (best of three) and how many voxels it cleared.
// Usage: blobsieve_bench
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "sieve.h"

int main()
{
    blobsieve::Geometry g;
    g.m = 128;
    g.n = 128;
    g.p = 64;
    g.volume = true;
    const int cldiam = blobsieve::cl_diam(3.0);

    std::vector<double> data(g.m * g.n * g.p, 0.0);
    std::mt19937 rng(13);
    for (int c = 0; c < 400; ++c) {
        const std::size_t side = 1 + rng() % 5;
        const std::size_t x0 = rng() % (g.m - side), y0 = rng() % (g.n - side),
                          z0 = rng() % (g.p - side);
        const double value = 1.0 + double(rng() % 100);
        for (std::size_t z = z0; z < z0 + side; ++z)
            for (std::size_t y = y0; y < y0 + side; ++y)
                for (std::size_t x = x0; x < x0 + side; ++x)
                    data[x + g.m * (y + g.n * z)] = value;
    }

    std::vector<double> out(data.size()), work(blobsieve::work_size(g));
    blobsieve::Observer quiet;
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        blobsieve::sieve(data.data(), out.data(), work.data(), g, cldiam, 0.0, quiet);
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        best = dt.count() < best ? dt.count() : best;
    }
    std::size_t before = 0, after = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        before += data[i] != 0.0;
        after += out[i] != 0.0;
    }
    std::printf("blobsieve 128x128x64, diameter 3: %.3f s (foreground voxels %zu -> %zu)\n", best,
                before, after);
    return 0;
}
