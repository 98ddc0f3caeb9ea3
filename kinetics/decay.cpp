#include "decay.h"

#include <cmath>

namespace kinetics {

double lab_frame_decay_factor_min(double lambda_per_min, double start_min, double duration_min)
{
    double df = std::exp(lambda_per_min * start_min);
    if (duration_min == 0.0) return df; // frames under a minute: the limit of the mean as the duration -> 0
    return df * (lambda_per_min * duration_min) / (1.0 - std::exp(-lambda_per_min * duration_min));
}

double frame_decay_correction_s(double start_s, double duration_s, double ref_s, double half_life_s)
{
    const double l = std::log(2.0) / half_life_s;
    const double at_start = std::exp(l * (start_s - ref_s));
    const double ld = l * duration_s;
    // -expm1(-x) keeps the ratio exact for short frames; x / (1 - e^-x) -> 1.
    return ld > 0 ? at_start * ld / -std::expm1(-ld) : at_start;
}

double decay_undo_factor_min(double t_min, double half_life_min)
{
    return std::exp(std::log(2.0) * t_min / half_life_min);
}

} // namespace kinetics
