// blobsieve's sweeps on small images and volumes: what is removed, what the
// zero border and the box limits keep, NaN, the checks, progress reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "family.h"
#include "plain_sweep.h"
#include "sieve.h"

using namespace blobsieve;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Image {
    Geometry g;
    std::vector<double> v;

    Image(std::size_t m, std::size_t n, std::size_t p = 1, bool volume = false,
          std::size_t volumes = 1, double fill = 0.0)
    {
        g.m = m;
        g.n = n;
        g.p = p;
        g.volume = volume;
        g.volumes = volumes;
        v.assign(m * n * p * volumes, fill);
    }
    static Image volume(std::size_t m, std::size_t n, std::size_t p) { return Image(m, n, p, true); }

    double& at(std::size_t x, std::size_t y, std::size_t z = 0, std::size_t vol = 0)
    {
        return v[x + g.m * (y + g.n * (z + g.p * vol))];
    }
    void block(std::size_t x0, std::size_t y0, std::size_t z0, std::size_t side, double value)
    {
        for (std::size_t z = z0; z < z0 + (g.volume ? side : 1); ++z)
            for (std::size_t y = y0; y < y0 + side; ++y)
                for (std::size_t x = x0; x < x0 + side; ++x)
                    at(x, y, z) = value;
    }
};

class Recorder : public Observer {
public:
    std::vector<double> fractions, percents;
    void progress(double f) override { fractions.push_back(f); }
    void completed(double p) override { percents.push_back(p); }
};

std::vector<double> sieved(const Image& im, double diameter, double background, Observer& obs)
{
    const int cldiam = cl_diam(diameter);
    EXPECT_EQ(check(im.g, cldiam), Check::ok);
    std::vector<double> out(im.v.size(), -1.0);
    std::vector<std::uint64_t> masks(mask_size(im.g), 42);   // the sweep makes its own masks
    sieve(im.v.data(), out.data(), masks.data(), im.g, cldiam, background, obs);
    return out;
}

std::vector<double> sieved(const Image& im, double diameter, double background = 0.0)
{
    Observer quiet;
    return sieved(im, diameter, background, quiet);
}

bool all_equal(const std::vector<double>& v, double value)
{
    for (double x : v)
        if (x != value)
            return false;
    return true;
}

} // namespace

TEST(BlobsieveDiameter, HalfRoundsUpThenTruncates)
{
    const struct {
        double diameter;
        int cldiam;
    } cases[] = {{2.5, 3}, {2.4, 2}, {0.4, 0}, {1.0, 1}, {3.0, 3}, {-0.7, 0}, {-3.0, -2},
                 {1e300, 1 << 30}, {std::numeric_limits<double>::infinity(), 1 << 30},
                 {-std::numeric_limits<double>::infinity(), -(1 << 30)}};
    for (const auto& c : cases)
        EXPECT_EQ(cl_diam(c.diameter), c.cldiam) << c.diameter;
}

TEST(BlobsieveCheck, DimensionLimitsPerCase)
{
    const auto geom = [](std::size_t m, std::size_t n, std::size_t p, bool volume) {
        Geometry g;
        g.m = m, g.n = n, g.p = p, g.volume = volume;
        return g;
    };
    const struct {
        Geometry g;
        int cldiam;
        Check want;
    } cases[] = {
        {geom(5, 6, 1, false), 5, Check::ok},
        {geom(5, 6, 1, false), 6, Check::too_big},
        {geom(6, 5, 1, false), 6, Check::too_big},
        {geom(5, 5, 3, true), 3, Check::ok},
        {geom(5, 5, 3, true), 4, Check::z_too_big},
        {geom(3, 5, 9, true), 4, Check::xy_too_big},
        {geom(5, 3, 9, true), 4, Check::xy_too_big},
        {geom(0, 5, 1, false), 0, Check::empty},
        {geom(5, 5, 0, true), 0, Check::empty},
        {geom(5, 5, 1, false), -2, Check::ok},
        {geom(std::size_t(1) << 40, std::size_t(1) << 40, 1, false), 1, Check::size_overflow},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.g, c.cldiam), c.want)
            << c.g.m << "x" << c.g.n << "x" << c.g.p << " volume " << c.g.volume << " cldiam "
            << c.cldiam;
}

TEST(Blobsieve2D, SingleVoxelGoesWithDiameterOne)
{
    Image im(7, 7);
    im.at(3, 3) = 9.0;
    EXPECT_TRUE(all_equal(sieved(im, 1.0), 0.0));
}

TEST(Blobsieve2D, BlockStaysBelowItsSizeAndGoesAtIt)
{
    Image im(9, 9);
    im.block(3, 3, 0, 3, 4.0);
    EXPECT_EQ(sieved(im, 2.0), im.v);
    EXPECT_TRUE(all_equal(sieved(im, 3.0), 0.0));
    EXPECT_TRUE(all_equal(sieved(im, 2.5), 0.0));   // cldiam 3
}

TEST(Blobsieve3D, CubeStaysBelowItsSizeAndGoesAtIt)
{
    Image im = Image::volume(9, 9, 9);
    im.block(3, 3, 3, 3, 4.0);
    EXPECT_EQ(sieved(im, 2.0), im.v);
    EXPECT_TRUE(all_equal(sieved(im, 3.0), 0.0));
}

// Every position is reached by the sweep: a slab, row or position skipped
// after a clean one would leave the voxel there.
TEST(Blobsieve3D, SingleVoxelGoesWhereverItIs)
{
    for (std::size_t z = 0; z < 5; ++z)
        for (std::size_t y = 0; y < 5; ++y)
            for (std::size_t x = 0; x < 5; ++x) {
                Image im = Image::volume(5, 5, 5);
                im.at(x, y, z) = 9.0;
                EXPECT_TRUE(all_equal(sieved(im, 1.0), 0.0)) << x << "," << y << "," << z;
            }
}

TEST(Blobsieve2D, EdgeClusterGoesOnlyWithBackgroundZero)
{
    // The border added around the data is 0, whatever the background is.
    Image zero(6, 6);
    zero.at(0, 0) = 7.0;
    zero.at(5, 3) = 7.0;
    EXPECT_TRUE(all_equal(sieved(zero, 1.0), 0.0));

    Image five(6, 6, 1, false, 1, 5.0);
    five.at(0, 0) = 7.0;
    five.at(3, 3) = 7.0;   // inside: removed to 5
    Image want = five;
    want.at(3, 3) = 5.0;
    EXPECT_EQ(sieved(five, 1.0, 5.0), want.v);
}

TEST(Blobsieve2D, BackgroundAbsentChangesNothing)
{
    Image im(6, 6);
    im.at(2, 2) = 3.0;
    EXPECT_EQ(sieved(im, 2.0, 5.0), im.v);
}

TEST(Blobsieve2D, DiameterBelowHalfChangesNothing)
{
    Image im(6, 6);
    im.at(2, 2) = 3.0;
    EXPECT_EQ(sieved(im, 0.4), im.v);
}

TEST(BlobsieveSizes, XSizeEqualToCldiamStopsVolumesNotImages)
{
    // 3-D: the x extent limit falls to 1, so even a single voxel stays.
    Image vol = Image::volume(3, 8, 8);
    vol.at(1, 4, 4) = 2.0;
    EXPECT_EQ(sieved(vol, 3.0), vol.v);

    // 2-D: boxes reach the full padded width, so a full-width row goes.
    Image img(3, 9);
    for (std::size_t x = 0; x < 3; ++x)
        img.at(x, 4) = 2.0;
    EXPECT_TRUE(all_equal(sieved(img, 3.0), 0.0));
}

TEST(BlobsieveNaN, InShellBlocksInsideIsRemoved)
{
    Image im(7, 7);
    im.at(3, 3) = 1.0;
    im.at(2, 2) = kNaN;
    const auto kept = sieved(im, 1.0);
    EXPECT_EQ(kept[3 + 7 * 3], 1.0);
    EXPECT_TRUE(std::isnan(kept[2 + 7 * 2]));

    // A larger box has both inside a clean shell.
    EXPECT_TRUE(all_equal(sieved(im, 3.0), 0.0));

    // NaN as background matches nothing.
    EXPECT_EQ(sieved(Image(4, 4, 1, false, 1, 0.0), 2.0, kNaN), Image(4, 4).v);
}

// -0 equals 0: it never blocks a shell, and an inside is written with the
// background's own bits; an element that only ever lies on shells keeps its own.
TEST(BlobsieveSignedZero, InsideTakesTheBackgroundsBits)
{
    for (const double b : {0.0, -0.0}) {
        Image im(7, 7, 1, false, 1, b);
        im.at(2, 2) = -b;
        im.at(3, 3) = -b;
        // Diameter 1: over clean rows the 2 x 2 boxes step by two, so their
        // insides are the even positions and (3, 3) lies on shells only.
        const auto out = sieved(im, 1.0, b);
        EXPECT_EQ(std::signbit(out[2 + 7 * 2]), std::signbit(b)) << b;
        EXPECT_EQ(std::signbit(out[3 + 7 * 3]), !std::signbit(b)) << b;
        EXPECT_EQ(out, std::vector<double>(im.v.size(), b));   // by value, all background
    }
}

TEST(BlobsieveVolumes, ExtraDimensionsAreSweptVolumeByVolume)
{
    // Two volumes of 6 x 6 x 4: the result is each volume swept on its own.
    Image four(6, 6, 4, true, 2);
    // Stacked as one volume of 8 planes these two would be one 2-voxel
    // cluster; each volume's own zero border makes them single voxels.
    four.at(3, 3, 3, 0) = 5.0;
    four.at(3, 3, 0, 1) = 5.0;
    four.at(0, 5, 2, 1) = 1.0;
    Image first = Image::volume(6, 6, 4), second = Image::volume(6, 6, 4);
    const std::size_t half = first.v.size();
    std::copy(four.v.begin(), four.v.begin() + long(half), first.v.begin());
    std::copy(four.v.begin() + long(half), four.v.end(), second.v.begin());

    auto want = sieved(first, 1.0);
    const auto rest = sieved(second, 1.0);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(sieved(four, 1.0), want);
    EXPECT_TRUE(all_equal(want, 0.0));
}

TEST(BlobsieveProgress, FractionsPerExtentAndCompletedLines)
{
    Image one = Image::volume(4, 4, 4);
    Recorder r;
    sieved(one, 1.0, 0.0, r);   // extents up to 2 in each direction
    EXPECT_EQ(r.fractions, (std::vector<double>{0.0, 0.0, 0.25, 0.5, 0.5, 0.75}));
    EXPECT_EQ(r.percents, (std::vector<double>{50.0, 100.0}));

    // Two volumes share the bar; each reports its own Completed lines.
    Image two(4, 4, 4, true, 2);
    Recorder r2;
    sieved(two, 1.0, 0.0, r2);
    EXPECT_EQ(r2.fractions, (std::vector<double>{0.0, 0.0, 0.125, 0.25, 0.25, 0.375, 0.5, 0.5,
                                                 0.625, 0.75, 0.75, 0.875}));
    EXPECT_EQ(r2.percents, (std::vector<double>{50.0, 100.0, 50.0, 100.0}));

    // Images have no bar.
    Recorder r3;
    sieved(Image(5, 5), 2.0, 0.0, r3);
    EXPECT_TRUE(r3.fractions.empty());
    EXPECT_TRUE(r3.percents.empty());
}

// The counted sweep against the plain one, bit for bit, on random arrays:
// 2-D and 3-D, one or two volumes, every diameter the array allows,
// backgrounds 0, -0 (the same value, other bits), 5 and NaN, blocks of
// foreground, NaN, zeros of either sign, and noise dense enough to make many
// removals in one box size.
TEST(BlobsieveCounted, SameBitsAsPlainSweep)
{
    std::mt19937 rng(25);
    const auto below = [&](std::size_t n) { return std::size_t(rng() % n); };
    const double backgrounds[] = {0.0, -0.0, 5.0, kNaN};
    const double values[] = {1.0, 7.0, kNaN, -0.0, 0.0, 5.0, -3.5};
    for (int trial = 0; trial < 600; ++trial) {
        const bool volume = trial % 2 == 1;
        // Every tenth array is large and noisy: removals by the dozen.
        const bool large = trial % 10 < 2;
        const std::size_t m = large ? 20 + below(12) : 1 + below(12);
        const std::size_t n = large ? 20 + below(12) : 1 + below(12);
        const std::size_t p = volume ? (large ? 6 + below(4) : 1 + below(8)) : 1;
        const double b = backgrounds[below(4)];
        Image im(m, n, p, volume, volume && below(4) == 0 ? 2 : 1, b);
        for (std::size_t blocks = below(large ? 30 : 6); blocks > 0; --blocks) {
            const std::size_t side = 1 + below(4);
            const double value = values[below(7)];
            const std::size_t x0 = below(m), y0 = below(n), z0 = below(p), vol = below(im.g.volumes);
            for (std::size_t z = z0; z < std::min(p, z0 + (volume ? side : 1)); ++z)
                for (std::size_t y = y0; y < std::min(n, y0 + side); ++y)
                    for (std::size_t x = x0; x < std::min(m, x0 + side); ++x)
                        im.at(x, y, z, vol) = value;
        }
        const std::size_t noise = large ? 8 : below(4);   // in 100
        for (double& v : im.v)
            if (below(100) < noise)
                v = values[below(7)];

        std::size_t limit = std::min({m, n, volume ? p : m, std::size_t(large ? 4 : 6)});
        const int cldiam = int(below(limit + 2)) - 1;
        const double diameter = cldiam + (below(2) ? 0.3 : -0.2);
        const auto got = sieved(im, diameter, b);
        std::vector<double> want(im.v.size());
        plain_sieve(im.v.data(), want.data(), im.g, cl_diam(diameter), b);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
            << "trial " << trial << ": " << m << "x" << n << "x" << p << " volumes "
            << im.g.volumes << " diameter " << diameter << " background " << b;
    }
}

// The bench's family in small: images, volumes and series of volumes with
// 1 % to 30 % foreground in boxes 1 to 10 across, each its own value or NaN,
// an infinity, the background or its negation, 0 % to 10 % holes, swept at
// diameters 3, 5 and 9 with backgrounds 0, -0, 5 and NaN: the same bits as
// the plain sweep. Rows of more than one mask word, and boxes wider than a
// word, are in the family too.
TEST(BlobsieveCounted, FamilySameBitsAsPlainSweep)
{
    const struct {
        std::size_t m, n, p, volumes;
        bool volume;
    } shapes[] = {{24, 20, 1, 1, false}, {70, 12, 1, 1, false}, {13, 11, 10, 1, true},
                  {67, 10, 9, 1, true}, {10, 12, 9, 2, true}};
    const struct {
        double foreground;
        int side_min, side_max;
        double holes;
    } mixes[] = {{0.01, 1, 3, 0.0}, {0.09, 1, 4, 0.05}, {0.09, 5, 10, 0.10}, {0.30, 1, 2, 0.0},
                 {0.30, 1, 10, 0.10}};
    const double backgrounds[] = {0.0, -0.0, 5.0, kNaN};
    std::mt19937 rng(34);
    int trial = 0;
    for (const auto& shape : shapes)
        for (const auto& mix : mixes)
            for (const double diameter : {3.0, 5.0, 9.0})
                for (const bool specials : {false, true}) {
                    Scene s;
                    s.g.m = shape.m, s.g.n = shape.n, s.g.p = shape.p;
                    s.g.volumes = shape.volumes, s.g.volume = shape.volume;
                    s.foreground = mix.foreground;
                    s.side_min = mix.side_min, s.side_max = mix.side_max;
                    s.holes = mix.holes;
                    s.background = specials ? backgrounds[trial % 4] : 0.0;
                    s.specials = specials;
                    ++trial;
                    Image im(shape.m, shape.n, shape.p, shape.volume, shape.volumes);
                    im.v = scene_data(s, rng);
                    const auto got = sieved(im, diameter, s.background);
                    std::vector<double> want(im.v.size());
                    plain_sieve(im.v.data(), want.data(), im.g, cl_diam(diameter), s.background);
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
                        << shape.m << "x" << shape.n << "x" << shape.p << "x" << shape.volumes
                        << " foreground " << mix.foreground << " sides " << mix.side_min << "-"
                        << mix.side_max << " holes " << mix.holes << " diameter " << diameter
                        << " background " << s.background << " specials " << specials;
                }
    // Boxes wider than a mask word: 2-D up to 66 across on a 70 x 70 image.
    Scene wide;
    wide.g.m = wide.g.n = 70;
    wide.foreground = 0.02;
    wide.side_max = 10;
    for (const double diameter : {63.0, 65.0}) {
        Image im(70, 70);
        im.v = scene_data(wide, rng);
        const auto got = sieved(im, diameter, 0.0);
        std::vector<double> want(im.v.size());
        plain_sieve(im.v.data(), want.data(), im.g, cl_diam(diameter), 0.0);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << diameter;
    }
}
