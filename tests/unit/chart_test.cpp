// Charts of the plot adapter: tick values, file formats by name, and the
// files Cairo writes.
#include "chart.h"
#include "fileio.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace plot;

TEST(Chart, TicksAreRoundAndCoverTheRange)
{
    struct Case {
        double lo, hi;
        int count;
        double first, last, step;
    } cases[] = {
        {0.0, 1.0, 5, 0.0, 1.0, 0.2},
        {0.3, 9.7, 6, 0.0, 10.0, 2.0},
        {-4.2, 13.0, 6, -5.0, 15.0, 5.0},
        {12.0, 95.0, 6, 0.0, 100.0, 20.0},
        {38.0, 94.0, 6, 30.0, 100.0, 10.0},
        {0.00031, 0.00078, 5, 0.0003, 0.0008, 0.0001},
        {5.0, 5.0, 4, 4.5, 5.5, 0.5}, // flat: widened by a tenth of the value each way
        {0.0, 0.0, 4, -1.0, 1.0, 0.5},
    };
    for (const Case& c : cases) {
        const std::vector<double> t = chart_ticks(c.lo, c.hi, c.count);
        ASSERT_GE(t.size(), 2u) << c.lo << " " << c.hi;
        EXPECT_NEAR(t.front(), c.first, 1e-12) << c.lo << " " << c.hi;
        EXPECT_NEAR(t.back(), c.last, 1e-12) << c.lo << " " << c.hi;
        EXPECT_NEAR(t[1] - t[0], c.step, 1e-12) << c.lo << " " << c.hi;
        EXPECT_LE(t.front(), c.lo);
        EXPECT_GE(t.back(), c.hi);
    }
    // Frame starts of 1e19 and 1e19 + 2048 min: steps below the values'
    // precision give the two ends, not a count that never ends.
    for (const auto& [lo, hi] : {std::pair{1e19, 10000000000000002048.0}, std::pair{-1e308, 1e308},
                                 std::pair{1e17, 100000000000000016.0}}) {
        const std::vector<double> t = chart_ticks(lo, hi, 6);
        ASSERT_EQ(t.size(), 2u) << lo << " " << hi;
        EXPECT_EQ(t.front(), lo);
        EXPECT_EQ(t.back(), hi);
    }
    EXPECT_LE(static_cast<long long>(chart_ticks(0.0, 1.0, 1 << 30).size()), kMostTicks + 2);
}

TEST(Chart, FormatFollowsTheName)
{
    EXPECT_EQ(picture_format("a/b.png"), PictureFormat::png);
    EXPECT_EQ(picture_format("B.SVG"), PictureFormat::svg);
    EXPECT_EQ(picture_format("x.y.Pdf"), PictureFormat::pdf);
    EXPECT_EQ(picture_format("plot.jpg"), std::nullopt);
    EXPECT_EQ(picture_format("png"), std::nullopt);
    EXPECT_EQ(picture_format("dir.png/plot"), std::nullopt);
}

namespace {

class ChartFiles : public ScratchDirTest {
protected:
    std::string write(const std::string& name, const Chart& c)
    {
        const std::string path = (dir_ / name).string();
        OutFile out;
        EXPECT_TRUE(out.open(path));
        const Status st = write_chart(out, c, *picture_format(path));
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
        EXPECT_TRUE(out.commit());
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// Two panels, one with a point that is not finite and a flat series.
Chart sample_chart()
{
    Chart c;
    c.width = 640;
    c.height = 300;
    Panel a;
    a.title = "curves";
    a.x_label = "t (min)";
    a.y_label = "activity";
    Curve s;
    s.label = "region 1";
    s.x = {1, 2, 3, NAN, 5};
    s.y = {2, 4, 3, 1, INFINITY};
    s.marks = {Marker::filled, Marker::hollow, Marker::filled, Marker::filled, Marker::hollow};
    a.series.push_back(s);
    a.notes = {"slope 1.5"};
    Panel b;
    Curve flat;
    flat.x = {0, 1};
    flat.y = {7, 7};
    flat.dashed = true;
    b.series.push_back(flat);
    c.panels = {a, b};
    return c;
}

uint32_t be32(const std::string& b, std::size_t at)
{
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

} // namespace

TEST_F(ChartFiles, EachFormatIsWrittenAtTheChartsSize)
{
    const Chart c = sample_chart();
    const std::string png = write("c.png", c);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), 640u);
    EXPECT_EQ(be32(png, 20), 300u);

    const std::string svg = write("c.svg", c);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("width=\"640pt\" height=\"300pt\""), std::string::npos);

    const std::string pdf = write("c.pdf", c);
    EXPECT_EQ(pdf.rfind("%PDF", 0), 0u);
    EXPECT_NE(pdf.find("/MediaBox [ 0 0 640 300 ]"), std::string::npos);
}
