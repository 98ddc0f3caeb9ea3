// Charts of the plot adapter: tick values, file formats by name, and the
// files Cairo writes.
#include "chart.h"
#include "fileio.h"

#include <gtest/gtest.h>

#include "plot_helpers.h"

#include "scratch_dir.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace plot;

// The axes' ranges are whole steps of their own ticks, covering the data;
// the ticks are numbered from end to end.
TEST(Chart, AxesCoverTheDataInWholeTicks)
{
    struct Case {
        double lo, hi;
        double first, last, step;
    } cases[] = {
        {0.0, 1.0, 0.0, 1.0, 0.2},
        {0.3, 9.7, 0.0, 10.0, 2.0}, // from 0: the data start near it
        {-4.2, 13.0, -5.0, 15.0, 5.0},
        {12.0, 95.0, 0.0, 100.0, 20.0},
        {38.0, 94.0, 20.0, 100.0, 20.0},
        {0.00031, 0.00078, 0.0003, 0.0008, 0.0001},
        {21.1, 31.0, 20.0, 32.0, 2.0},
        {5.0, 5.0, 4.4, 5.6, 0.2}, // flat: widened by a tenth of the value each way
        {0.0, 0.0, -1.0, 1.0, 0.5},
    };
    for (const Case& c : cases) {
        const Axes a = axes_for({points({c.lo, c.hi}, {c.lo, c.hi})}, 0.0, 0.0, 100.0, 100.0);
        EXPECT_NEAR(a.x_low, c.first, 1e-12) << c.lo << " " << c.hi;
        EXPECT_NEAR(a.x_high, c.last, 1e-12) << c.lo << " " << c.hi;
        const Ticks t = a.x_ticks();
        ASSERT_GE(t.values.size(), 2u) << c.lo << " " << c.hi;
        EXPECT_LE(t.values.size(), 7u) << c.lo << " " << c.hi;
        EXPECT_NEAR(t.step, c.step, 1e-12) << c.lo << " " << c.hi;
        EXPECT_NEAR(t.values.front(), a.x_low, 1e-12) << c.lo << " " << c.hi;
        EXPECT_NEAR(t.values.back(), a.x_high, 1e-12) << c.lo << " " << c.hi;
        EXPECT_DOUBLE_EQ(a.y_low, a.x_low);
        EXPECT_DOUBLE_EQ(a.y_high, a.x_high);
    }
    // Frame starts of 1e19 and 1e19 + 2048 min: steps below the values'
    // precision give the two ends, not a count that never ends.
    for (const auto& [lo, hi] : {std::pair{1e19, 10000000000000002048.0}, std::pair{-1e308, 1e308},
                                 std::pair{1e17, 100000000000000016.0}}) {
        const Axes a = axes_for({points({lo, hi}, {1.0, 2.0})}, 0.0, 0.0, 100.0, 100.0);
        EXPECT_EQ(a.x_low, lo);
        EXPECT_EQ(a.x_high, hi);
        const Ticks t = a.x_ticks();
        ASSERT_EQ(t.values.size(), 2u) << lo << " " << hi;
    }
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
    s.label = "region 1 with a long name";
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

// Every text of a chart lies inside its panel, the notes above the legend;
// a panel of many notes makes the chart taller rather than run them into
// the legend and off the area.
TEST(Chart, LayoutKeepsEveryTextInsideItsPanel)
{
    Chart few = sample_chart();
    Chart many = sample_chart();
    for (int i = 0; i < 40; ++i) many.panels[1].notes.push_back("region " + std::to_string(i) + ": slope 0.0125");
    many.panels[1].series[0].label = "plasma";
    const Canvas probe(1, 1);
    for (const Chart* c : {&few, &many}) {
        const ChartLayout l = chart_layout(probe, *c);
        EXPECT_EQ(l.width, c->width);
        const Box page{0.0, 0.0, static_cast<double>(l.width), static_cast<double>(l.height)};
        for (const PanelLayout& p : l.panels) {
            EXPECT_TRUE(inside(p.panel, page));
            for (const Box& b : {p.title, p.labels, p.notes, p.legend}) {
                EXPECT_TRUE(inside(b, p.panel)) << b.x << " " << b.y << " " << b.w << " " << b.h;
                EXPECT_GE(b.x, p.panel.x + 1.0);
                EXPECT_LE(b.bottom(), p.panel.bottom() - 1.0);
            }
            EXPECT_FALSE(overlap(p.title, p.labels));
            EXPECT_TRUE(inside(p.notes, p.axes.area()));
            EXPECT_TRUE(inside(p.legend, p.axes.area()));
            EXPECT_FALSE(overlap(p.notes, p.legend));
        }
    }
    EXPECT_EQ(chart_layout(probe, few).height, few.height);
    EXPECT_GT(chart_layout(probe, many).height, many.height);
}

// The legend goes to the corner the curves leave clear: lower right for a
// rising curve, elsewhere for one that falls through it.
TEST(Chart, LegendTakesTheClearestCorner)
{
    Chart c;
    c.width = 400;
    c.height = 300;
    Curve rising{"rising", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {}, true, false, {0, 0, 0}};
    Curve falling{"falling", {0, 1, 2, 3, 4, 5}, {5, 1, 0.5, 0.3, 0.2, 0.1}, {}, true, false, {0, 0, 0}};
    const Canvas probe(1, 1);
    for (const bool rises : {true, false}) {
        c.panels = {Panel{"", "x", "y", {rises ? rising : falling}, {}}};
        const PanelLayout p = chart_layout(probe, c).panels[0];
        const Box area = p.axes.area();
        const bool right = p.legend.right() > area.x + area.w / 2, low = p.legend.bottom() > area.y + area.h / 2;
        if (rises) {
            EXPECT_TRUE(right && low);
        } else {
            EXPECT_FALSE(low && !right); // the curve's lower left is crowded
            EXPECT_FALSE(right && low);
        }
    }
}
