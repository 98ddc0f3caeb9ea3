// blobsieve throughput: a 128 x 128 x 64 volume of background 0 with 400
// scattered cube clusters of 1 to 5 voxels across, swept with diameters 3
// and 5 (or those given). For each diameter it prints the wall time of the
// sweep (best of --runs, default 3) and of the plain element-by-element sweep
// it replaced (timed once), their ratio, the foreground voxels left, and
// whether both results are the same bits.
// Usage: blobsieve_bench [--runs N] [--no-plain] [diameter ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

std::size_t foreground(const std::vector<double>& v)
{
    std::size_t n = 0;
    for (double x : v)
        n += x != 0.0;
    return n;
}

int usage()
{
    std::fprintf(stderr, "usage: blobsieve_bench [--runs N] [--no-plain] [diameter ...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    bool plain = true;
    std::vector<double> diameters;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = int(std::strtol(argv[++i], &end, 10));
            if (*end || runs < 1)
                return usage();
        } else if (!std::strcmp(argv[i], "--no-plain")) {
            plain = false;
        } else {
            diameters.push_back(std::strtod(argv[i], &end));
            if (*end || end == argv[i])
                return usage();
        }
    }
    if (diameters.empty())
        diameters = {3.0, 5.0};

    blobsieve::Geometry g;
    g.m = 128;
    g.n = 128;
    g.p = 64;
    g.volume = true;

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
    std::printf("blobsieve 128x128x64, background 0, %zu foreground voxels\n", foreground(data));
    std::printf("diameter  sweep s  plain s   ratio  foreground left  same bits\n");

    std::vector<double> out(data.size()), ref(data.size()), work(blobsieve::work_size(g));
    std::vector<std::uint64_t> table(blobsieve::table_size(g));
    blobsieve::Observer quiet;
    for (double diameter : diameters) {
        const int cldiam = blobsieve::cl_diam(diameter);
        if (blobsieve::check(g, cldiam) != blobsieve::Check::ok) {
            std::fprintf(stderr, "blobsieve_bench: diameter %g does not fit the volume\n", diameter);
            return 1;
        }
        double best = 1e30;
        for (int run = 0; run < runs; ++run) {
            const double t = seconds([&] {
                blobsieve::sieve(data.data(), out.data(), work.data(), table.data(), g, cldiam,
                                 0.0, quiet);
            });
            best = t < best ? t : best;
        }
        if (!plain) {
            std::printf("%8g  %7.3f  %7s  %6s  %15zu  %9s\n", diameter, best, "-", "-",
                        foreground(out), "-");
            continue;
        }
        const double slow = seconds(
            [&] { blobsieve::plain_sieve(data.data(), ref.data(), g, cldiam, 0.0); });
        const bool same = std::memcmp(out.data(), ref.data(), out.size() * sizeof(double)) == 0;
        std::printf("%8g  %7.3f  %7.3f  %6.1f  %15zu  %9s\n", diameter, best, slow, slow / best,
                    foreground(out), same ? "yes" : "NO");
        if (!same)
            return 1;
    }
    return 0;
}
