// The fill steering on its own, in a loop with a model of the buffer it steers: each
// capture the fill moves by what the source sent beyond what the capture took, and the
// steering's decisions act on it as the synchroniser carries them out.

#include "ndi/FillSteering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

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

    /// One capture: the source delivered captureFrames x (1 + drift) since the last one,
    /// plus extra frames at once.
    void capture(double drift, double extra = 0.0)
    {
        fill += captureFrames * (drift - correction) + extra;
        FillSteering::Capture input;
        input.fill = fill;
        input.sourceFrames = captureFrames;
        input.largestPushBlock = sourceBlock;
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

} // namespace lumbrel
