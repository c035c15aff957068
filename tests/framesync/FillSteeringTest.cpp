// The fill steering on its own, in a loop with a model of the buffer it steers: each
// capture the fill moves by what the source sent beyond what the capture took, and the
// steering's decisions act on it as the synchroniser carries them out. The source's audio
// may arrive in whole blocks, some of them late, as the captures of a real buffer see it.

#include "ndi/FillSteering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>

namespace lumbrel
{
namespace
{

constexpr int rate = 48000;
constexpr double captureFrames = 512.0;
constexpr double sourceBlock = 480.0;
constexpr double target = 9600.0; // 0.2 s

struct Loop
{
    FillSteering steering{rate, FillSteering::Tuning{}};
    double fill = target;
    DriftResampler::Mode mode = DriftResampler::Mode::bypassed;
    double correction = 0.0;
    int drops = 0;
    double droppedFrames = 0.0;
    int resampledCaptures = 0;
    double largestCorrection = 0.0;
    double lowestFill = 1e9;
    double highestFill = 0.0;
    /// The source's audio arrives in blocks of this size: a capture sees the fill without
    /// the part of a block still on its way (0: the fill moves continuously).
    double arrivalBlock = 0.0;
    /// Whether the block due before capture n comes late: after it, in time for the next.
    std::function<bool(int)> lateBlock;
    double produced = 0.0; ///< source frames the source's clock made so far
    int captures = 0;

    /// One capture: the source delivered captureFrames x (1 + drift) since the last one,
    /// plus extra frames at once.
    void capture(double drift, double extra = 0.0)
    {
        fill += captureFrames * (drift - correction) + extra;
        produced += captureFrames * (1.0 + drift) + extra;
        double seen = fill;
        if (arrivalBlock > 0.0)
        {
            seen -= std::fmod(produced, arrivalBlock);
            if (lateBlock && lateBlock(captures))
                seen -= arrivalBlock;
        }
        ++captures;
        FillSteering::Capture input;
        input.fill = seen;
        input.sourceFrames = captureFrames;
        input.largestPushBlock = arrivalBlock > 0.0 ? arrivalBlock : sourceBlock;
        input.targetFrames = target;
        input.resampler = mode;
        const auto decision = steering.update(input);
        switch (decision.action)
        {
        case FillSteering::Decision::Action::keep:
            break;
        case FillSteering::Decision::Action::resample:
            mode = DriftResampler::Mode::resampling;
            correction = decision.correction;
            break;
        case FillSteering::Decision::Action::settle:
            // The resampler reaches its whole sample within the capture.
            mode = DriftResampler::Mode::bypassed;
            correction = 0.0;
            break;
        case FillSteering::Decision::Action::dropSurplus:
            mode = DriftResampler::Mode::bypassed;
            correction = 0.0;
            fill -= decision.frames;
            steering.dropped(decision.frames);
            ++drops;
            droppedFrames += decision.frames;
            break;
        }
        if (mode != DriftResampler::Mode::bypassed)
            ++resampledCaptures;
        largestCorrection = std::max(largestCorrection, std::abs(correction));
        lowestFill = std::min(lowestFill, fill);
        highestFill = std::max(highestFill, fill);
    }
    void run(double seconds, double drift)
    {
        for (double t = 0.0; t < seconds; t += captureFrames / rate)
            capture(drift);
    }
};

} // namespace

TEST(FillSteering, FollowsADriftWithTheResamplerAndLetsGoWhenItEnds)
{
    for (const double drift : {200e-6, -200e-6, 600e-6})
    {
        SCOPED_TRACE(testing::Message() << drift * 1e6 << " ppm");
        Loop loop;
        loop.run(600.0, drift);
        std::printf("drift %+.0f ppm: correction %+.1f ppm, fill %.0f .. %.0f frames\n",
                    drift * 1e6, loop.correction * 1e6, loop.lowestFill, loop.highestFill);
        EXPECT_EQ(loop.drops, 0) << "a drift is never dropped";
        EXPECT_NEAR(loop.correction, drift, 0.1 * std::abs(drift));
        // The dead band is 15 % of the target; the steering keeps the fill near its edge.
        EXPECT_LT(std::abs(loop.lowestFill - target), 0.25 * target);
        EXPECT_LT(std::abs(loop.highestFill - target), 0.25 * target);

        // The clocks agree again: the fill returns into the band and the resampler leaves.
        loop.run(600.0, 0.0);
        EXPECT_EQ(loop.mode, DriftResampler::Mode::bypassed);
        EXPECT_EQ(loop.correction, 0.0);
        EXPECT_EQ(loop.drops, 0);
    }
}

TEST(FillSteering, DropsAStepWholeAndNeverResamplesIt)
{
    Loop loop;
    loop.run(10.0, 0.0);
    ASSERT_EQ(loop.steering.stage(), FillSteering::Stage::holding);
    // The capture's device loses one cycle: the fill rises by a capture at once.
    loop.capture(0.0, captureFrames);
    for (int i = 0; i < 94 && loop.drops == 0; ++i) // within a second
        loop.capture(0.0);
    EXPECT_EQ(loop.drops, 1);
    EXPECT_EQ(loop.droppedFrames, captureFrames);
    loop.run(20.0, 0.0);
    EXPECT_EQ(loop.drops, 1);
    EXPECT_EQ(loop.resampledCaptures, 0);
    EXPECT_NEAR(loop.fill, target, 1.0);
}

TEST(FillSteering, ARiseWhileTheStreamSettlesIsWhereItSettles)
{
    Loop loop;
    loop.run(1.0, 0.0);
    ASSERT_EQ(loop.steering.stage(), FillSteering::Stage::measuringReference);
    loop.capture(0.0, 2000.0);
    loop.run(20.0, 0.0);
    EXPECT_EQ(loop.drops, 0);
    EXPECT_EQ(loop.resampledCaptures, 0);
    EXPECT_EQ(loop.fill, target + 2000.0) << "kept whole";
    // Taken from the average of the first two seconds, which mostly saw the risen fill.
    EXPECT_GT(loop.steering.reference(), target + 1000.0);
}

TEST(FillSteering, ACaptureClockFarTooSlowGetsCleanDropsNotResampling)
{
    Loop loop;
    loop.run(5.0, 0.0);
    // The capture takes 2 % less than the source sends: far beyond any drift.
    loop.run(60.0, 0.02);
    std::printf("2 %% slow: %d drops, %.0f frames\n", loop.drops, loop.droppedFrames);
    EXPECT_EQ(loop.resampledCaptures, 0);
    EXPECT_GT(loop.drops, 10);
    EXPECT_NEAR(loop.droppedFrames, 0.02 * rate * 60.0, 0.1 * 0.02 * rate * 60.0);
    EXPECT_LT(loop.highestFill, target + 0.5 * target);
}

TEST(FillSteering, ASourceThatLosesTimeIsHeldWhereItIsNow)
{
    Loop loop;
    loop.arrivalBlock = 512.0;
    loop.run(10.0, 0.0);
    ASSERT_EQ(loop.steering.stage(), FillSteering::Stage::holding);
    // The source's clock loses 40 ms: the fill falls by that and stays there.
    loop.capture(0.0, -1920.0);
    loop.run(30.0, 0.0);
    EXPECT_EQ(loop.drops, 0);
    EXPECT_EQ(loop.resampledCaptures, 0);
    EXPECT_NEAR(loop.fill, target - 1920.0, 1.0) << "nothing is added back";
    EXPECT_LT(loop.steering.reference(), target - 1500.0) << "the lower level is kept";
}

// Under load the sender's blocks come late now and then: a capture that finds its block not
// yet there sees the fill a block lower. With one such capture in every quarter second the
// floor of every segment is a block low; when the load calms, the floor comes back up by
// exactly a block, to where the stream settled, with nothing lost by the capture's clock.
// That is no step. A step is the fill rising above where it settled, and it still goes
// whole, in one break, once the floors show it; a drift is still steered.
struct LateArrivals
{
    const char* name;
    double arrivalBlock;
    double lateFrom; ///< seconds: one block in every 20 comes late from here
    double lateUntil;
    double stepAt; ///< seconds: the capture's device loses a cycle (< 0: never)
    double drift;
    int drops;
    double droppedFrames;
};

void PrintTo(const LateArrivals& scenario, std::ostream* out)
{
    *out << scenario.name;
}

class FillSteeringLateArrivals : public testing::TestWithParam<LateArrivals>
{
};

TEST_P(FillSteeringLateArrivals, OnlyAFillAboveWhereTheStreamSettledIsSurplus)
{
    const auto& scenario = GetParam();
    Loop loop;
    loop.arrivalBlock = scenario.arrivalBlock;
    const double capturesPerSecond = rate / captureFrames;
    const int lateFrom = static_cast<int>(scenario.lateFrom * capturesPerSecond);
    const int lateUntil = static_cast<int>(scenario.lateUntil * capturesPerSecond);
    loop.lateBlock = [&](int n) { return n >= lateFrom && n < lateUntil && n % 20 == 7; };
    const int stepAt =
        scenario.stepAt < 0.0 ? -1 : static_cast<int>(scenario.stepAt * capturesPerSecond);
    const double seconds = scenario.drift == 0.0 ? 40.0 : 300.0;
    for (int n = 0; n < static_cast<int>(seconds * capturesPerSecond); ++n)
        loop.capture(scenario.drift, n == stepAt ? captureFrames : 0.0);
    std::printf("%s: %d drops, %.0f frames, reference %.0f, correction %+.1f ppm\n", scenario.name,
                loop.drops, loop.droppedFrames, loop.steering.reference(), loop.correction * 1e6);
    EXPECT_EQ(loop.drops, scenario.drops);
    EXPECT_EQ(loop.droppedFrames, scenario.droppedFrames);
    if (scenario.drift == 0.0)
    {
        EXPECT_EQ(loop.resampledCaptures, 0);
        // What is left is where the stream settled: the target, with every step gone.
        EXPECT_NEAR(loop.fill, target, 1.0);
    }
    else
    {
        EXPECT_NEAR(loop.correction, scenario.drift, 0.1 * std::abs(scenario.drift));
        EXPECT_LT(std::abs(loop.fill - target), 0.25 * target);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillSteeringLateArrivals,
    testing::Values(
        LateArrivals{"late blocks for 5 s, then calm", 512.0, 10.0, 15.0, -1.0, 0.0, 0, 0.0},
        LateArrivals{"late blocks of 480 for 5 s, then calm", 480.0, 10.0, 15.0, -1.0, 0.0, 0, 0.0},
        LateArrivals{"late blocks for 20 s, then calm", 512.0, 5.0, 25.0, -1.0, 0.0, 0, 0.0},
        LateArrivals{"a step as the late blocks end", 512.0, 10.0, 15.0, 15.0, 0.0, 1, 512.0},
        LateArrivals{"a step among late blocks", 512.0, 10.0, 30.0, 20.0, 0.0, 1, 512.0},
        LateArrivals{"a step, blocks on time", 512.0, 0.0, 0.0, 12.0, 0.0, 1, 512.0},
        LateArrivals{"a step, blocks of 480 on time", 480.0, 0.0, 0.0, 12.0, 0.0, 1, 512.0},
        LateArrivals{"a drift with late blocks for 5 s", 480.0, 100.0, 105.0, -1.0, 300e-6, 0, 0.0},
        LateArrivals{"a slow drift with late blocks for 5 s", 480.0, 100.0, 105.0, -1.0, -300e-6, 0,
                     0.0}));

} // namespace lumbrel
