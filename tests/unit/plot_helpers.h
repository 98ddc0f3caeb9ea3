// Helpers of the plot tests: curves through given points, and where a
// figure's boxes lie against each other.
#pragma once

#include "plot.h"

#include <utility>
#include <vector>

// A curve through the points (x[i], y[i]).
inline plot::Curve points(std::vector<double> x, std::vector<double> y)
{
    plot::Curve c;
    c.x = std::move(x);
    c.y = std::move(y);
    return c;
}

// Box a lies wholly within box b.
inline bool inside(const plot::Box& a, const plot::Box& b)
{
    return a.x >= b.x && a.y >= b.y && a.right() <= b.right() && a.bottom() <= b.bottom();
}

// Boxes a and b share some area.
inline bool overlap(const plot::Box& a, const plot::Box& b)
{
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}
