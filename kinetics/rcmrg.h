// rCMRG by the operational equation of the FDG model with four rate constants.
#pragma once

#include <cstdint>
#include <vector>

#include "constants.h"
#include "mapcode.h"
#include "plasma.h"

namespace kinetics {

// Results are cut at this value before they are rounded and stored.
constexpr double KIN_CUT = 32760.0;

// The methods of a kinmap run.
enum class KinOption { rcmrg, patlak_metabolism, patlak_uptake };

// The tissue activity factor a run applies, chosen here only: the lab's
// 0.887 (constants.h) for the documented rCMRG and Patlak metabolism, which
// take back the lab scanner's calibration; 1 for Patlak uptake and for every
// textbook form, since calibrated data never had it.
double tissue_activity_factor(KinOption opt, bool textbook);

// Coefficients fixed once per run.
struct CmrgCoef {
    double Alpha1 = 0.0, Alpha2 = 0.0;
    double C1 = 0.0; // tissue activity of unmetabolised tracer
    double C2 = 0.0; // carries the lumped constant
};

// How the ramp integral R(a, e) = integral from a to e of t exp(alpha t) dt
// treats small rates.
enum class RampRule {
    floored, // the lab's method: a rate at or below 0.01 is taken as 0.01 inside R
    exact    // textbook (--textbook): the rate itself, down to its limit at 0
};

// R(a, e) under rule. Both rules agree for rates above 0.01 and at 0.
double ramp_int(double alpha, double a, double e, RampRule rule);

// exp(-alpha E) * integral from 0 to E of Cp(t) exp(alpha t) dt, Cp the
// polyline from (0, 0) through the samples in file order. False when no
// sample reaches E.
bool plasma_conv(double alpha, const std::vector<Sample>& curve, double E, double& result,
                 RampRule rule = RampRule::floored);

// Why cmrg could not give the coefficients.
enum class CmrgFault {
    none,
    equal_roots,  // the rate constants give Alpha1 = Alpha2
    time_range,   // the plasma curve does not reach the scan's midpoint
    coefficients  // C1 or C2 not finite, or C2 is 0
};

// Computes C1 and C2 for the scan T1..T2; the caller reports a fault.
CmrgFault cmrg(const double rates[4], double LumpC, const std::vector<Sample>& curve,
         double T1, double T2, CmrgCoef& coef, RampRule rule = RampRule::floored);

// Per-plane inputs of the voxel transform.
struct CmrgPlane {
    double scale = 1.0;     // input scale: physical = stored x scale
    double SEN = 1.0;       // calibration sensitivity of the plane
    double taf = lab::fdg_tissue_activity; // tissue activity factor (tissue_activity_factor)
    double mult = mapcode::rcmrg_mult; // output multiplier
};

// Overwrites n stored tissue values with stored rCMRG values (x 1000).
// False when a value was NaN or infinite before the cut (it is stored as
// the defined conversion gives it): the map would not be finite.
// Where phys is given, it receives the values in the map's units (stored
// value / multiplier before rounding and the cut; negatives 0).
bool rcmrg_plane(int16_t* buf, long n, const CmrgCoef& coef, double CPGLU, double T1, double T2,
                 const CmrgPlane& pl, float* phys = nullptr);

} // namespace kinetics
