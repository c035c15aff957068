// The clock-offset estimator on its own: synthetic points, and synthetic arrivals.

#include "ndi/ClockOffsetEstimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace lumbrel
{
namespace
{

/// The plain least-squares slope, for comparison.
double plainSlope(const std::vector<double>& t, const std::vector<double>& v)
{
    double tm = 0.0, vm = 0.0;
    for (size_t i = 0; i < t.size(); ++i)
    {
        tm += t[i];
        vm += v[i];
    }
    tm /= static_cast<double>(t.size());
    vm /= static_cast<double>(t.size());
    double stt = 0.0, stv = 0.0;
    for (size_t i = 0; i < t.size(); ++i)
    {
        stt += (t[i] - tm) * (t[i] - tm);
        stv += (t[i] - tm) * (v[i] - vm);
    }
    return stv / stt;
}

} // namespace

TEST(ClockOffsetEstimator, FitsAKnownSlopeAndRejectsAnOutlier)
{
    // 64 points a quarter second apart: 250 ppm of 48 kHz is 12 frames per second, with a
    // few frames of noise, and one point 3000 frames off (a stall).
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-3.0, 3.0);
    std::vector<double> t, v;
    for (int i = 0; i < 64; ++i)
    {
        t.push_back(0.25 * i);
        v.push_back(1000.0 + 12.0 * t.back() + noise(random));
    }
    const double clean = ClockOffsetEstimator::robustSlope(t.data(), v.data(), t.size(), 8);
    EXPECT_NEAR(clean, 12.0, 0.1);
    v[50] -= 3000.0;
    const double plain = plainSlope(t, v);
    const double robust = ClockOffsetEstimator::robustSlope(t.data(), v.data(), t.size(), 8);
    EXPECT_GT(std::abs(plain - 12.0), 2.0) << "the outlier matters to a plain fit";
    EXPECT_NEAR(robust, 12.0, 0.1);
}

TEST(ClockOffsetEstimator, NeedsPointsWithSpread)
{
    const std::vector<double> t(20, 3.0);
    const std::vector<double> v(20, 5.0);
    EXPECT_TRUE(std::isnan(ClockOffsetEstimator::robustSlope(t.data(), v.data(), t.size(), 8)));
    const double few[] = {0.0, 1.0, 2.0};
    EXPECT_TRUE(std::isnan(ClockOffsetEstimator::robustSlope(few, few, 3, 8)));
}

struct Arrivals
{
    double ppm;
    int sourceRate;
    int sourceBlock;
};

class ClockOffsetArrivals : public testing::TestWithParam<Arrivals>
{
};

TEST_P(ClockOffsetArrivals, RecoversTheSourceClockFromArrivalsAtCaptures)
{
    const auto& param = GetParam();
    ClockOffsetEstimator estimator;
    estimator.startStream(param.sourceRate);
    // The source sends blocks at its rate x (1 + ppm); a capture of 512 at 48 kHz comes
    // every 10.67 ms and sees what has arrived by then. Blocks arrive up to 0.3 ms late,
    // and the network holds them for 100 ms at 10 s (they all arrive at once at its end).
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(0.0, 0.0003);
    auto lateness = [&](double sent)
    {
        const double held = sent >= 10.0 && sent < 10.1 ? 10.1 - sent : 0.0;
        return held + uniform(random);
    };
    const double blockSeconds = param.sourceBlock / (param.sourceRate * (1.0 + param.ppm * 1e-6));
    uint64_t arrived = 0;
    double nextBlock = 0.0;
    double nextArrival = lateness(0.0);
    for (int capture = 0; capture < 48000 / 512 * 40; ++capture)
    {
        const double now = capture * 512.0 / 48000.0;
        while (nextArrival <= now)
        {
            arrived += static_cast<uint64_t>(param.sourceBlock);
            nextBlock += blockSeconds;
            nextArrival = nextBlock + lateness(nextBlock);
        }
        estimator.addCapture(arrived, 512, 48000, static_cast<size_t>(param.sourceBlock));
        if (capture == 48000 / 512 * 2)
        {
            EXPECT_TRUE(std::isnan(estimator.offsetPpm())) << "too early to tell";
        }
    }
    EXPECT_NEAR(estimator.offsetPpm(), param.ppm, 20.0);

    // The captures pause for two seconds (the source is no longer routed): the measurement
    // starts again.
    arrived += static_cast<uint64_t>(2 * param.sourceRate);
    estimator.addCapture(arrived, 512, 48000, static_cast<size_t>(param.sourceBlock));
    EXPECT_TRUE(std::isnan(estimator.offsetPpm()));
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockOffsetArrivals,
                         testing::Values(Arrivals{150.0, 48000, 480}, Arrivals{-250.0, 48000, 480},
                                         Arrivals{0.0, 48000, 441}, Arrivals{100.0, 44100, 441}));

// A busy machine, as the virtual machines the tests run on: every block of the source
// arrives up to 3 ms late and one in fifty up to 120 ms late (holding up those behind it),
// every capture runs up to 2 ms late and one in fifty up to 60 ms late (those behind it then
// run back to back, as the software clock catches up). Some of it happens in most quarter
// seconds. The lowest excess of each segment over 16 s, measured before, was up to 1600 to
// 2900 ppm off here; the medians keep the offset shown within 40 ppm once the line is full.
TEST(ClockOffsetEstimator, HoldsTheOffsetWhileBothSidesAreOftenLate)
{
    for (const double ppm : {200.0, -150.0, 0.0})
    {
        ClockOffsetEstimator estimator;
        estimator.startStream(48000);
        std::mt19937 random(5);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        auto late = [&](double usual, double rare)
        { return uniform(random) < 0.02 ? rare * uniform(random) : usual * uniform(random); };
        const double blockSeconds = 480.0 / (48000.0 * (1.0 + ppm * 1e-6));
        uint64_t arrived = 0;
        double nextBlock = 0.0;
        double nextArrival = late(0.003, 0.120);
        double captureWall = 0.0;
        std::vector<double> shown;
        for (int capture = 0; capture < 48000 / 512 * 60; ++capture)
        {
            captureWall = std::max(captureWall, capture * 512.0 / 48000.0 + late(0.002, 0.060));
            while (nextArrival <= captureWall)
            {
                arrived += 480;
                nextBlock += blockSeconds;
                nextArrival = std::max(nextArrival, nextBlock + late(0.003, 0.120));
            }
            estimator.addCapture(arrived, 512, 48000, 480);
            if (capture >= 48000 / 512 * 40 && capture % (48000 / 512) == 0)
                shown.push_back(estimator.offsetPpm());
        }
        ASSERT_FALSE(shown.empty());
        for (const double offset : shown)
            EXPECT_NEAR(offset, ppm, 40.0) << "a source " << ppm << " ppm off";
    }
}

} // namespace lumbrel
