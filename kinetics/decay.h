// Radioactive decay: the factors that put an activity back to a reference
// time, of a frame's mean or at one time. Their arithmetics stand side by
// side, each kept as the maps and studies made with it have always been
// computed.
#pragma once

#include "constants.h"

namespace kinetics {

// The decay constant of F-18 in the lab's method (1/min): 0.693 / 109.7,
// computed as the lab has always computed it.
inline double lab_f18_decay_per_min() { return lab::ln2 / lab::f18_half_life_min; }

// The lab's decay factor of a frame (kinmap's Patlak): the reciprocal of the
// mean of exp(-lambda t) over a frame starting at start_min and lasting
// duration_min minutes, lambda in 1/min; for a duration of 0 its limit
// exp(lambda start).
double lab_frame_decay_factor_min(double lambda_per_min, double start_min, double duration_min);

// The decay-correction factor of a frame as a scanner applies it: the
// activity at ref_s over the mean of the decaying activity over the frame,
// exp(l (start - ref)) l d / (1 - exp(-l d)), l = ln 2 / half-life; all in
// seconds, computed without loss for short frames.
double frame_decay_correction_s(double start_s, double duration_s, double ref_s, double half_life_s);

// exp(ln 2 * t / half-life), both in minutes: the factor that undoes the
// decay since scan start (refmap's reference curve).
double decay_undo_factor_min(double t_min, double half_life_min);

} // namespace kinetics
