// Decay: the lab's factor of a frame in minutes (kinmap's Patlak), the
// scanner's decay correction in seconds (petimport) and the factor that
// undoes the decay at one time (refmap's reference curve).
#include <gtest/gtest.h>

#include <cmath>

#include "constants.h"
#include "decay.h"

using namespace kinetics;

namespace {

const double lambda = 0.693 / 109.7;

} // namespace

TEST(KineticsDecay, LabDecayConstantAsTheLabComputesIt)
{
    // Bit for bit the quotient the maps have always been made with.
    EXPECT_EQ(lab_f18_decay_per_min(), 0.693 / 109.7);
}

TEST(KineticsDecay, LabFactorOfAFrameInMinutes)
{
    EXPECT_NEAR(lab_frame_decay_factor_min(lambda, 0.0, 10.0), 1.0319, 1e-4);
    EXPECT_NEAR(lambda * 10.0, 0.0631723, 1e-7);
    // Frames under a minute: the limit, the decay at the frame start.
    EXPECT_DOUBLE_EQ(lab_frame_decay_factor_min(lambda, 5.0, 0.0), std::exp(lambda * 5.0));
    EXPECT_NEAR(lab_frame_decay_factor_min(lambda, 5.0, 1e-4), std::exp(lambda * 5.0), 1e-6);
}

TEST(KineticsDecay, ScannerFactorIsTheReciprocalOfTheFrameMean)
{
    // The reciprocal of the frame's mean of exp(-l (t - ref)), by a fine sum.
    struct Case {
        double start, duration, ref, half_life;
    } cases[] = {{0, 600, 0, 6586.2}, {3000, 60, 120, 1221.8}, {10, 1e-9, 40, 122.2}, {100, 7200, 0, 6586.2}};
    for (const auto& c : cases) {
        const double l = std::log(2.0) / c.half_life;
        double sum = 0;
        const int n = 200000;
        for (int i = 0; i < n; ++i) sum += std::exp(-l * (c.start + (i + 0.5) * c.duration / n - c.ref));
        EXPECT_NEAR(frame_decay_correction_s(c.start, c.duration, c.ref, c.half_life), n / sum, 1e-9 * n / sum)
            << c.start << " " << c.duration;
    }
    // kinmap's own example: a 10-minute frame from time zero, l = 0.693/109.7.
    EXPECT_NEAR(frame_decay_correction_s(0, 10, 0, 109.7 * std::log(2.0) / 0.693), 1.0319, 5e-5);
}


TEST(KineticsDecay, UndoFactorDoublesPerHalfLife)
{
    EXPECT_EQ(decay_undo_factor_min(0.0, lab::f18_half_life_min), 1.0);
    EXPECT_NEAR(decay_undo_factor_min(lab::c11_half_life_min, lab::c11_half_life_min), 2.0, 1e-12);
    EXPECT_NEAR(decay_undo_factor_min(-2 * 109.7, 109.7), 0.25, 1e-12);
}
