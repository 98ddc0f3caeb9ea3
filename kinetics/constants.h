// The physical constants of the kinetic methods, in one table. Two kinds
// stand side by side and are never mixed:
// - the lab's method: the values the old programs have always computed with,
//   kept so that their maps stay as they were (rounded half-lives, the
//   scanner's calibration);
// - evaluated values (ENSDF/NUBASE half-lives), used wherever a time axis
//   of today's data is decay-corrected or undone.
#pragma once

namespace kinetics {

// The lab's method.
namespace lab {
inline constexpr double f18_half_life_min = 109.7;  // kinmap's FDG and refmap's F-18 preset
inline constexpr double c11_half_life_min = 20.3;   // refmap's C-11 preset
inline constexpr double ln2 = 0.693;                // as the lab's decay constant is computed
// refmap's reference efflux constants k2 (1/min).
inline constexpr double raclopride_k2_per_min = 0.163;      // C-11 raclopride
inline constexpr double fdopa_occipital_k2_per_min = 0.037; // F-18 FDOPA / FPCIT, occipital cortex
// The lab's scanner images read 1/0.887 of the tissue's activity; its FDG
// methods multiply the image by this factor (--textbook leaves it out).
inline constexpr double fdg_tissue_activity = 0.887;
} // namespace lab

// Whole blood to plasma, g/mL: blood files hold activity per gram.
inline constexpr double plasma_density_g_per_ml = 1.0251;
// Brain tissue, g/mL.
inline constexpr double tissue_density_g_per_ml = 1.03;

// Evaluated half-lives (ENSDF/NUBASE), minutes.
namespace evaluated {
inline constexpr double f18_half_life_min = 109.77;
inline constexpr double c11_half_life_min = 20.364;
inline constexpr double o15_half_life_min = 2.037;
inline constexpr double n13_half_life_min = 9.965;
inline constexpr double ga68_half_life_min = 67.71;
inline constexpr double cu64_half_life_min = 12.701 * 60;
inline constexpr double zr89_half_life_min = 78.41 * 60;
inline constexpr double rb82_half_life_min = 1.2575;
inline constexpr double i124_half_life_min = 4.176 * 24 * 60;
} // namespace evaluated

} // namespace kinetics
