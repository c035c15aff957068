// The two parts of the automatic reserve on their own: the lateness measured from arrivals
// at captures, and the reserve chosen from it.

#include "ndi/ArrivalLateness.h"
#include "ndi/AutomaticReserve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace lumbrel
{
namespace
{

constexpr int rate = 48000;
constexpr double capture = 512.0;
constexpr double block = 480.0;

/// Captures of 512 against blocks of 480 that arrive lateness(t) seconds after they are
/// due; each capture's arrival excess goes to the meter. Returns the highest lateness seen
/// from `from` seconds on.
double measure(ArrivalLateness& meter, double seconds, const std::function<double(double)>& late,
               double from = 2.0, const std::function<bool(double)>& captureHeld = {})
{
    double highest = 0.0;
    double arrived = 0.0;
    double captured = 0.0;
    double nextBlock = 0.0;
    for (double t = 0.0; t < seconds; t += capture / rate)
    {
        // Captures held back run later, all at once: the blocks of the meantime are in.
        double now = t;
        while (captureHeld && captureHeld(now))
            now += 0.001;
        while (nextBlock + late(nextBlock) <= now)
        {
            arrived += block;
            nextBlock += block / rate;
        }
        const auto reading = meter.update(arrived - captured, capture);
        captured += capture;
        if (t >= from)
            highest = std::max(highest, reading.lateness);
    }
    return highest;
}

} // namespace

TEST(ArrivalLateness, OnTimeBlocksShowOnlyTheirOwnSize)
{
    ArrivalLateness meter(rate);
    const double highest = measure(meter, 20.0, [](double) { return 0.0; });
    // Between two blocks of 480 the excess falls by up to a block.
    EXPECT_GE(highest, block - 32.0);
    EXPECT_LE(highest, block);
    EXPECT_EQ(meter.knownSegments(), ArrivalLateness::referenceSegments);
}

TEST(ArrivalLateness, AStallOfTheSourceIsItsLength)
{
    ArrivalLateness meter(rate);
    const double highest =
        measure(meter, 20.0, [](double t) { return t >= 10.0 && t < 10.1 ? 10.1 - t : 0.0; });
    // 100 ms is 4800 frames, give or take a capture and a block.
    EXPECT_NEAR(highest, 4800.0, capture + block);
    EXPECT_GT(highest, 4800.0 - capture);
}

TEST(ArrivalLateness, ACaptureThatCatchesUpIsNotLate)
{
    ArrivalLateness meter(rate);
    const double highest = measure(
        meter, 20.0, [](double) { return 0.0; }, 2.0,
        [](double t) { return (t >= 8.0 && t < 8.1) || (t >= 14.0 && t < 14.1); });
    EXPECT_LE(highest, block);
}

TEST(ArrivalLateness, ARestartForgetsTheLevel)
{
    ArrivalLateness meter(rate);
    measure(meter, 5.0, [](double) { return 0.0; });
    meter.restart();
    EXPECT_EQ(meter.knownSegments(), 0u);
    // A new origin far below the old level: measured from itself, nothing is late.
    const auto reading = meter.update(-1e6, capture);
    EXPECT_EQ(reading.lateness, 0.0);
}

namespace
{

struct Chooser
{
    AutomaticReserve reserve{rate, AutomaticReserve::Tuning{}};
    double need = capture + 18.0;
    double floor = block + capture + 18.0;

    /// Seconds of captures, each with the lateness late(t).
    double run(double from, double until, const std::function<double(double)>& late,
               bool underrun = false)
    {
        double held = 0.0;
        for (double t = from; t < until; t += capture / rate)
            held = reserve.update(late(t), capture, need, floor, underrun);
        return held;
    }
};

} // namespace

TEST(AutomaticReserve, CoversTheLatenessWithAMargin)
{
    struct Case
    {
        double lateness; ///< frames, every capture
        double expected; ///< the reserve, frames
    };
    // margin: 3 ms (144 frames) or a quarter of what is covered.
    const Case cases[] = {
        {0.0, block + capture + 18.0 + 144.0},
        {448.0, capture + 18.0 + 480.0 + 144.0}, // below a block: the floor holds
        {1000.0, capture + 18.0 + 1000.0 + 250.0},
        {4800.0, capture + 18.0 + 4800.0 + 1200.0},
    };
    for (const auto& c : cases)
    {
        Chooser chooser;
        const double held = chooser.run(0.0, 40.0, [&](double) { return c.lateness; });
        EXPECT_NEAR(held, c.expected, 1e-6) << c.lateness;
        EXPECT_EQ(chooser.reserve.trend(), AutomaticReserve::Trend::steady);
    }
}

TEST(AutomaticReserve, OneSpikeIsLeftAloneTwoAreCovered)
{
    // A full window (120 segments): the 0.99 quantile is the second highest peak. (Over
    // fewer than 100 segments it is the highest.)
    Chooser chooser;
    const double base = chooser.run(0.0, 30.0, [](double) { return 448.0; });
    // One capture 40 ms late, once in the window: held as it was.
    EXPECT_EQ(chooser.run(30.0, 32.0, [](double t) { return t < 30.01 ? 1920.0 : 448.0; }), base);
    // A second one: now the second highest peak is a spike, and it is covered.
    const double covered =
        chooser.run(32.0, 34.0, [](double t) { return t < 32.01 ? 1920.0 : 448.0; });
    EXPECT_NEAR(covered, capture + 18.0 + 1920.0 + 480.0, 1e-6);
}

TEST(AutomaticReserve, AnUnderrunIsCoveredAtOnceAndForTheWholeWindow)
{
    Chooser chooser;
    chooser.run(0.0, 10.0, [](double) { return 448.0; });
    // The lateness of an underrun counts at the capture it is seen, however isolated.
    const double grown = chooser.reserve.update(3000.0, capture, chooser.need, chooser.floor, true);
    EXPECT_NEAR(grown, capture + 18.0 + 3000.0 + 750.0, 1e-6);
    // ... and holds for the window (30 s), then comes down at 0.5 ms a second.
    EXPECT_EQ(chooser.run(10.0, 39.5, [](double) { return 448.0; }), grown);
    const double later = chooser.run(39.5, 45.5, [](double) { return 448.0; });
    EXPECT_EQ(chooser.reserve.trend(), AutomaticReserve::Trend::shrinking);
    EXPECT_NEAR(grown - later, 0.0005 * rate * 5.0, 0.0005 * rate * 1.0);
    const double low = chooser.run(45.5, 200.0, [](double) { return 448.0; });
    EXPECT_NEAR(low, capture + 18.0 + 480.0 + 144.0, 1e-6);
    EXPECT_EQ(chooser.reserve.trend(), AutomaticReserve::Trend::steady);
}

TEST(AutomaticReserve, SmallChangesOfTheLatenessAreLeftAlone)
{
    Chooser chooser;
    const double base = chooser.run(0.0, 10.0, [](double) { return 1000.0; });
    // Up by less than a third of the margin: held.
    EXPECT_EQ(chooser.run(10.0, 20.0, [](double) { return 1040.0; }), base);
    // Up by more: at once.
    EXPECT_GT(chooser.run(20.0, 21.0, [](double) { return 1100.0; }), base + 90.0);
}

TEST(AutomaticReserve, NeverAboveItsLargestNorBelowTheFloor)
{
    Chooser chooser;
    EXPECT_NEAR(chooser.run(
                    0.0, 5.0, [](double) { return 48000.0; }, true),
                0.25 * rate, 1e-6);
    Chooser huge;
    huge.floor = 0.3 * rate; // a source that sends blocks of 300 ms
    EXPECT_NEAR(huge.run(0.0, 5.0, [](double) { return 0.0; }), 0.3 * rate, 1e-6);
}

} // namespace lumbrel
