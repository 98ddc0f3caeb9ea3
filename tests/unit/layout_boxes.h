// Checks of a figure's layout: where its boxes lie against each other.
#pragma once

#include "plot.h"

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
