// Straight-line least-squares fit of plot points, as the kinetic plots show
// it: the slope in the weighted-sum form the voxel loops use, so that a plot
// and a map computed from the same curve agree to the last bit.
#pragma once

namespace linefit {

// Ordinary least-squares slope of y on x (with intercept) over n points,
// formed as sum over i of ((n x_i - Sx) / Dn) y_i, Dn = n Sxx - Sx^2.
// Non-finite when n = 1 or all x are equal.
inline double slope(const double* x, const double* y, int n)
{
    double sx = 0.0, sxx = 0.0;
    for (int i = 0; i < n; ++i) {
        sx += x[i];
        sxx += x[i] * x[i];
    }
    const double dn = n * sxx - sx * sx;
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += ((n * x[i] - sx) / dn) * y[i];
    return s;
}

struct Line {
    double slope = 0.0;
    double intercept = 0.0;
    double r2 = 0.0; // coefficient of determination; 1 for points on the line
};

// The line through n points with the given slope: intercept mean(y) -
// slope mean(x), and R^2 = 1 - (residual sum of squares) / (total sum of
// squares about the mean of y); 1 when y does not vary and the line meets it.
inline Line line(const double* x, const double* y, int n, double s)
{
    Line l;
    l.slope = s;
    double sx = 0.0, sy = 0.0;
    for (int i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
    }
    l.intercept = (sy - s * sx) / n;
    const double my = sy / n;
    double res = 0.0, tot = 0.0;
    for (int i = 0; i < n; ++i) {
        const double e = y[i] - (l.intercept + s * x[i]);
        res += e * e;
        tot += (y[i] - my) * (y[i] - my);
    }
    l.r2 = tot > 0.0 ? 1.0 - res / tot : (res == 0.0 ? 1.0 : 0.0);
    return l;
}

} // namespace linefit
