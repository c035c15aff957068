// The frame synchroniser's reserve, automatic and fixed, on simulated clocks: audio that
// arrives late by known amounts, stalls of either side, drifting clocks.

#include "tests/framesync/FrameSyncSimulation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace lumbrel
{
namespace
{

constexpr double rate = 48000.0;
constexpr double captureSeconds = 512.0 / rate;
constexpr double blockSeconds = 480.0 / rate;
/// What a capture may need beyond its own frames: the drift resampler's look-ahead.
constexpr double lookAheadSeconds = static_cast<double>(DriftResampler::lookAheadFrames) / rate;
/// The least the automatic reserve holds with blocks of 480 and captures of 512: one of
/// each, the look-ahead and the 3 ms margin.
constexpr double floorSeconds = captureSeconds + lookAheadSeconds + blockSeconds + 0.003;

FrameSync::Settings automatic()
{
    FrameSync::Settings settings;
    settings.reserveMode = ReserveMode::automatic;
    return settings;
}

/// Checks, a piece at a time, that the counting signal of one channel goes on one sample at
/// a time: exactly, or (through the resampler) within a fraction of a sample. Silence and
/// the signal's wrap (every 2^20 samples) are allowed.
class Continuity
{
public:
    explicit Continuity(int signalChannel) : channel(signalChannel) {}

    void check(const std::vector<float>& samples)
    {
        for (const float value : samples)
        {
            if (value == 0.0f)
            {
                ++silent;
                previous = -1.0;
                continue;
            }
            const double index = static_cast<double>(value) * (1 << 23) - 1.0 -
                                 channel * static_cast<double>(1 << 21);
            const bool exact = index == std::floor(index);
            exactSamples += exact ? 1 : 0;
            resampledSamples += exact ? 0 : 1;
            const bool nearWrap = index < 64.0 || index > (1 << 20) - 64.0;
            if (previous >= 0.0 && !nearWrap)
            {
                const double step = index - previous;
                if (exact && previousExact)
                    breaks += step == 1.0 ? 0 : 1;
                else if (std::abs(step - 1.0) > 0.3)
                    ++breaks;
            }
            previous = nearWrap ? -1.0 : index;
            previousExact = exact;
        }
    }

    int channel;
    double previous = -1.0;
    bool previousExact = false;
    uint64_t breaks = 0; ///< samples that do not follow the one before
    uint64_t silent = 0;
    uint64_t exactSamples = 0;
    uint64_t resampledSamples = 0;
};

/// Runs a simulation in pieces of a second, checking continuity as it goes; returns the
/// checker.
Continuity runChecked(Simulation& simulation, double from, double until)
{
    Continuity continuity(0);
    for (double t = from; t < until; t += 1.0)
    {
        const auto run = simulation.runUntil(std::min(t + 1.0, until), 0.0, true);
        continuity.check(run.captured[0]);
    }
    return continuity;
}

struct Jitter
{
    std::string name;
    std::function<double(std::mt19937&)> lateness; ///< of one block, seconds
    double highQuantile;                           ///< the lateness it stays under, seconds
    bool bounded;                                  ///< never later than highQuantile
};

class FrameSyncAutomaticReserve : public testing::TestWithParam<Jitter>
{
};

} // namespace

TEST_P(FrameSyncAutomaticReserve, SettlesNearTheHighQuantileOfTheLateness)
{
    const auto& jitter = GetParam();
    FrameSync sync(automatic());
    Clocks clocks;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, counting());
    std::mt19937 random(1234);
    simulation.lateness = [&](int64_t) { return jitter.lateness(random); };
    simulation.runUntil(60.0, 0.0, false);
    const uint64_t underrunsAtSettle = sync.underrunCount();
    double lowest = 1.0;
    double highest = 0.0;
    for (double t = 60.0; t < 120.0; t += 1.0)
    {
        simulation.runUntil(t + 1.0, 0.0, false);
        lowest = std::min(lowest, sync.reserveSeconds());
        highest = std::max(highest, sync.reserveSeconds());
    }
    // What a reserve must hold: a capture (and the look-ahead), a source block and the
    // lateness, with a margin of 3 ms or a quarter of what it covers. Lateness is measured
    // against the earliest arrivals of each quarter second, which a jitter that delays
    // every block delays a little too: the reserve may come out up to 5 ms below.
    const double covered = blockSeconds + jitter.highQuantile;
    const double expected =
        captureSeconds + lookAheadSeconds + covered + std::max(0.003, 0.25 * covered);
    std::printf("%s: reserve %.2f .. %.2f ms (expected %.2f ms), %llu underruns after 60 s\n",
                jitter.name.c_str(), lowest * 1e3, highest * 1e3, expected * 1e3,
                static_cast<unsigned long long>(sync.underrunCount() - underrunsAtSettle));
    EXPECT_GT(lowest, expected - 0.005);
    EXPECT_LT(highest, expected + 0.003);
    if (jitter.bounded)
    {
        EXPECT_EQ(sync.underrunCount(), underrunsAtSettle) << "a bounded lateness is covered";
        EXPECT_LE(sync.underrunCount(), 1u) << "at most one break while it learns";
    }
    EXPECT_EQ(sync.droppedSamples(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Jitter, FrameSyncAutomaticReserve,
    testing::Values(Jitter{"on time", [](std::mt19937&) { return 0.0; }, 0.0, true},
                    Jitter{"uniform 0..5 ms",
                           [](std::mt19937& r)
                           { return std::uniform_real_distribution<double>(0.0, 0.005)(r); },
                           0.005, true},
                    Jitter{"uniform 0..15 ms",
                           [](std::mt19937& r)
                           { return std::uniform_real_distribution<double>(0.0, 0.015)(r); },
                           0.015, true},
                    // One block in a hundred 30 ms late, the rest on time.
                    Jitter{"1 % of blocks 30 ms late",
                           [](std::mt19937& r) {
                               return std::uniform_int_distribution<int>(0, 99)(r) == 0 ? 0.03
                                                                                        : 0.0;
                           },
                           0.03, true},
                    // Exponential, mean 1 ms: its 99.9th percentile is 6.9 ms.
                    Jitter{"exponential, mean 1 ms",
                           [](std::mt19937& r)
                           { return std::exponential_distribution<double>(1000.0)(r); },
                           0.0069, false}),
    [](const testing::TestParamInfo<Jitter>& param)
    {
        std::string name;
        for (const char c : param.param.name)
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
        return name;
    });

TEST(FrameSyncReserve, AnUnderrunBreaksOnceAndTheReserveThenCoversAStallOfItsSize)
{
    FrameSync sync(automatic());
    Clocks clocks;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, counting());
    simulation.runUntil(20.0, 0.0, false);
    ASSERT_EQ(sync.underrunCount(), 0u);
    const double before = sync.reserveSeconds();
    EXPECT_LT(before, 0.03);

    // The source stalls for 120 ms (the machine stalls), then sends its backlog at once.
    auto stalls = [](double t) { return (t >= 21.0 && t < 21.12) || (t >= 35.0 && t < 35.12); };
    auto checked = Continuity(0);
    for (double t = 20.0; t < 50.0; t += 1.0)
        checked.check(simulation.runUntil(t + 1.0, 0.0, true, stalls).captured[0]);
    std::printf("reserve %.1f ms before, %.1f ms after; %llu underruns, %llu breaks\n",
                before * 1e3, sync.reserveSeconds() * 1e3,
                static_cast<unsigned long long>(sync.underrunCount()),
                static_cast<unsigned long long>(checked.breaks));
    EXPECT_EQ(sync.underrunCount(), 1u) << "the second stall of that size is covered";
    EXPECT_EQ(sync.dropouts(), 1u);
    // What covers it: a capture, the stall (and up to a block that was due when it began),
    // and a quarter of that as the margin.
    EXPECT_GT(sync.reserveSeconds(), captureSeconds + 1.25 * 0.12);
    EXPECT_LT(sync.reserveSeconds(), captureSeconds + 1.25 * (0.12 + blockSeconds) + 0.002);
    // One clean break: silence, then the audio goes on where it stopped, nothing lost.
    EXPECT_EQ(checked.breaks, 0u);
    EXPECT_GT(checked.silent, 0u);
    EXPECT_EQ(sync.droppedSamples(), 0u);
}

TEST(FrameSyncReserve, ALongQuietStretchBringsTheReserveDownToItsFloorWithoutABreak)
{
    FrameSync sync(automatic());
    Clocks clocks;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, counting());
    simulation.runUntil(30.0, 0.0, false, [](double t) { return t >= 10.0 && t < 10.12; });
    ASSERT_EQ(sync.underrunCount(), 1u);
    const double high = sync.reserveSeconds();
    ASSERT_GT(high, 0.12);
    const uint64_t droppedBefore = sync.reserveDroppedSamples();

    // Five and a half minutes without a late block: the stall leaves the window after
    // 30 s, and the reserve comes down at 0.5 ms a second through the resampler.
    const auto quiet = runChecked(simulation, 30.0, 360.0);
    const double low = sync.reserveSeconds();
    std::printf("reserve %.2f ms -> %.2f ms (floor %.2f ms); %llu samples resampled, %llu exact, "
                "%llu breaks; %llu samples taken out by the change\n",
                high * 1e3, low * 1e3, floorSeconds * 1e3,
                static_cast<unsigned long long>(quiet.resampledSamples),
                static_cast<unsigned long long>(quiet.exactSamples),
                static_cast<unsigned long long>(quiet.breaks),
                static_cast<unsigned long long>(sync.reserveDroppedSamples() - droppedBefore));
    EXPECT_NEAR(low, floorSeconds, 0.0005);
    EXPECT_EQ(quiet.breaks, 0u) << "no sample skipped or repeated";
    EXPECT_EQ(quiet.silent, 0u);
    EXPECT_EQ(sync.underrunCount(), 1u);
    EXPECT_EQ(sync.dropouts(), 1u);
    EXPECT_EQ(sync.droppedSamples(), 0u);
    EXPECT_GT(quiet.resampledSamples, 0u) << "the change goes through the resampler";
    // What came out of the stream is what the reserve came down by.
    EXPECT_NEAR(static_cast<double>(sync.reserveDroppedSamples() - droppedBefore),
                (high - low) * rate, 2.0);
    // ... and then the samples are the source's again.
    const auto after = runChecked(simulation, 360.0, 420.0);
    EXPECT_EQ(after.resampledSamples, 0u);
    EXPECT_EQ(after.breaks, 0u);
}

TEST(FrameSyncReserve, SteadyStateIsBitExact)
{
    for (const double jitterSeconds : {0.0, 0.002})
    {
        SCOPED_TRACE(testing::Message() << "blocks up to " << jitterSeconds * 1e3 << " ms late");
        FrameSync sync(automatic());
        Clocks clocks;
        clocks.channels = 2;
        Simulation simulation(sync, clocks, counting());
        std::mt19937 random(99);
        std::uniform_real_distribution<double> late(0.0, jitterSeconds);
        simulation.lateness = [&](int64_t) { return late(random); };
        simulation.runUntil(40.0, 0.0, false);
        const auto run = simulation.runUntil(100.0, 0.0, true);
        for (int c = 0; c < clocks.channels; ++c)
        {
            const auto& samples = run.captured[static_cast<size_t>(c)];
            int64_t index = -1;
            for (int64_t i = simulation.sent - 48000 * 61; i < simulation.sent && index < 0; ++i)
                if (countingSample(c, i) == samples[0])
                    index = i;
            ASSERT_GE(index, 0) << "not the source's sample";
            for (size_t i = 0; i < samples.size(); ++i)
                ASSERT_EQ(samples[i], countingSample(c, index + static_cast<int64_t>(i)))
                    << "channel " << c << " sample " << i;
        }
        EXPECT_EQ(run.maxCorrectionPpm, 0.0);
        EXPECT_EQ(run.underrunsAfterSettling, 0u);
    }
}

struct FixedCase
{
    double seconds;
    bool fromTheStart; ///< set in Settings, else by setReserve() while running
};

class FrameSyncFixedReserve : public testing::TestWithParam<FixedCase>
{
};

TEST_P(FrameSyncFixedReserve, HoldsExactlyTheChosenReserve)
{
    const auto& param = GetParam();
    FrameSync::Settings settings = automatic();
    if (param.fromTheStart)
    {
        settings.reserveMode = ReserveMode::fixed;
        settings.targetLatencySeconds = param.seconds;
    }
    FrameSync sync(settings);
    Clocks clocks;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, counting());
    simulation.runUntil(10.0, 0.0, false);
    if (!param.fromTheStart)
    {
        ASSERT_EQ(sync.dropouts(), 0u);
        sync.setReserve(ReserveMode::fixed, param.seconds);
        simulation.runUntil(11.0, 0.0, false);
        EXPECT_EQ(sync.dropouts(), 1u) << "a new fixed reserve is taken up in one break";
        EXPECT_GT(sync.reserveDroppedSamples() + sync.reserveInsertedSamples(), 0u);
    }
    const double exact = static_cast<double>(std::llround(param.seconds * rate)) / rate;
    EXPECT_EQ(sync.reserveMode(), ReserveMode::fixed);
    EXPECT_EQ(sync.reserveSeconds(), exact);

    // On time, the fill at a capture lies between the reserve less a block and the reserve
    // plus a block: it holds the reserve.
    const auto held = simulation.runUntil(30.0, 13.0, false);
    std::printf("fixed %.0f ms: fill %.2f .. %.2f ms\n", param.seconds * 1e3, held.minFill * 1e3,
                held.maxFill * 1e3);
    EXPECT_GT(held.minFill, param.seconds - blockSeconds - captureSeconds);
    EXPECT_LT(held.maxFill, param.seconds + blockSeconds);
    EXPECT_EQ(held.underrunsAfterSettling, 0u);
    EXPECT_EQ(held.maxCorrectionPpm, 0.0);

    // Lateness up to 8 ms on every block and a stall of 60 ms change nothing about it: it
    // rides them out when it is large enough, and breaks when it is not, without growing.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> late(0.0, 0.008);
    simulation.lateness = [&](int64_t) { return late(random); };
    const uint64_t underruns = sync.underrunCount();
    simulation.runUntil(60.0, 0.0, false, [](double t) { return t >= 40.0 && t < 40.06; });
    EXPECT_EQ(sync.reserveSeconds(), exact);
    if (param.seconds >= 0.06 + 0.008 + captureSeconds + blockSeconds)
        EXPECT_EQ(sync.underrunCount(), underruns);
    else
        EXPECT_GT(sync.underrunCount(), underruns);
}

INSTANTIATE_TEST_SUITE_P(Values, FrameSyncFixedReserve,
                         testing::Values(FixedCase{0.03, true}, FixedCase{0.05, true},
                                         FixedCase{0.2, true}, FixedCase{0.03, false},
                                         FixedCase{0.1, false}, FixedCase{0.35, false}));

TEST(FrameSyncReserve, BackToAutomaticGoesOnWithoutABreakAndComesDown)
{
    FrameSync::Settings settings;
    settings.reserveMode = ReserveMode::fixed;
    settings.targetLatencySeconds = 0.1;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, counting());
    simulation.runUntil(10.0, 0.0, false);
    sync.setReserve(ReserveMode::automatic, 0.1);
    const auto changed = runChecked(simulation, 10.0, 250.0);
    EXPECT_EQ(sync.reserveMode(), ReserveMode::automatic);
    EXPECT_EQ(changed.breaks, 0u);
    EXPECT_EQ(changed.silent, 0u);
    EXPECT_EQ(sync.dropouts(), 0u);
    EXPECT_NEAR(sync.reserveSeconds(), floorSeconds, 0.0005);
}

class FrameSyncAutomaticDrift : public testing::TestWithParam<double>
{
};

TEST_P(FrameSyncAutomaticDrift, TenMinutesOfDriftRunWithoutADropout)
{
    const double drift = GetParam();
    FrameSync sync(automatic());
    Clocks clocks;
    clocks.drift = drift;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, sine(1000.0, 48000));
    std::mt19937 random(17);
    std::uniform_real_distribution<double> late(0.0, 0.001);
    simulation.lateness = [&](int64_t) { return late(random); };
    const auto run = simulation.runUntil(540.0, 0.0, false);
    // The correction over the last minute, on average and at its extremes.
    double sum = 0.0;
    double lowest = 1e9;
    double highest = -1e9;
    for (int second = 540; second < 600; ++second)
    {
        simulation.runUntil(second + 1.0, 0.0, false);
        sum += sync.correctionPpm();
        lowest = std::min(lowest, sync.correctionPpm());
        highest = std::max(highest, sync.correctionPpm());
    }
    const double correction = sum / 60.0;
    std::printf("drift %+.0f ppm: reserve %.2f ms, fill %.2f .. %.2f ms, correction %.1f ppm "
                "(%.1f .. %.1f)\n",
                drift * 1e6, sync.reserveSeconds() * 1e3, run.minFill * 1e3, run.maxFill * 1e3,
                correction, lowest, highest);
    EXPECT_EQ(sync.underrunCount(), 0u);
    EXPECT_EQ(sync.dropouts(), 0u);
    EXPECT_EQ(sync.droppedSamples(), 0u);
    EXPECT_LT(sync.reserveSeconds(), floorSeconds + 0.002);
    EXPECT_NEAR(correction, drift * 1e6, 10.0) << "the steering follows the drift";
}

INSTANTIATE_TEST_SUITE_P(Ppm, FrameSyncAutomaticDrift, testing::Values(200e-6, -200e-6));

TEST(FrameSyncReserve, ASourceAtAnotherRateIsStillConverted)
{
    for (const auto& [from, to] : {std::pair{44100, 48000}, std::pair{48000, 44100}})
    {
        SCOPED_TRACE(testing::Message() << from << " -> " << to);
        FrameSync sync(automatic());
        Clocks clocks;
        clocks.sourceRate = from;
        clocks.sourceBlock = from / 100;
        clocks.captureRate = to;
        Simulation simulation(sync, clocks, sine(1000.0, from));
        simulation.runUntil(40.0, 0.0, false);
        const auto run = simulation.runUntil(42.0, 0.0, true);
        EXPECT_EQ(sync.underrunCount(), 0u);
        EXPECT_EQ(sync.droppedSamples(), 0u);
        const auto tone = analyse(run.captured[0].data(), static_cast<size_t>(to), to, 1000.0);
        std::printf("%d -> %d Hz: reserve %.2f ms, %.6f Hz, THD+N %.1f dB\n", from, to,
                    sync.reserveSeconds() * 1e3, tone.frequency, tone.thdnDb);
        EXPECT_NEAR(tone.frequency, 1000.0, 0.1);
        EXPECT_LT(tone.thdnDb, -90.0);
        EXPECT_LT(sync.reserveSeconds(), 0.03);
    }
}

TEST(FrameSyncReserve, ACaptureThatStallsAndCatchesUpIsNotLateness)
{
    // The capture's device stalls, twice, and then runs the missed cycles back to back: the
    // audio waited for it, none was late. Beyond a quarter second the captures count as
    // paused; a catch-up that long used to be measured as lateness (the reserve grew to
    // 250 ms) or, beyond half a second, to break the audio twice.
    for (const double stallSeconds : {0.1, 0.3, 0.7})
    {
        SCOPED_TRACE(stallSeconds);
        FrameSync sync(automatic());
        Clocks clocks;
        clocks.channels = 1;
        Simulation simulation(sync, clocks, counting());
        simulation.runUntil(20.0, 0.0, false);
        const double before = sync.reserveSeconds();
        simulation.captureDelay = [stallSeconds](double t)
        {
            for (const double stall : {21.0, 27.0})
                if (t >= stall && t < stall + stallSeconds)
                    return stall + stallSeconds - t;
            return 0.0;
        };
        const auto run = runChecked(simulation, 20.0, 40.0);
        EXPECT_EQ(sync.underrunCount(), 0u);
        EXPECT_EQ(sync.dropouts(), 0u);
        EXPECT_EQ(run.breaks, 0u);
        EXPECT_EQ(run.resampledSamples, 0u);
        EXPECT_NEAR(sync.reserveSeconds(), before, 0.0005);
    }
}

TEST(FrameSyncReserve, SettingFromAnotherThreadWhileCapturing)
{
    // A real producer and a real consumer, while a third thread changes the setting: the
    // changes are taken up by the captures, never waited for.
    FrameSync sync(automatic());
    std::atomic<bool> done{false};
    std::thread producer(
        [&]
        {
            for (int64_t block = 0; block < 3000; ++block)
            {
                pushBlock(sync, counting(), 2, 64, block * 64, 48000);
                if (block % 16 == 0)
                    std::this_thread::yield();
            }
            done = true;
        });
    std::thread setter(
        [&]
        {
            for (int i = 0; !done; ++i)
            {
                sync.setReserve(i % 2 == 0 ? ReserveMode::fixed : ReserveMode::automatic,
                                0.001 * (i % 50));
                std::this_thread::yield();
            }
            sync.setReserve(ReserveMode::fixed, 0.04);
        });
    while (!done)
    {
        NDIlib_audio_frame_v2_t frame;
        sync.capture(frame, 48000, 0, 100);
        sync.release(frame);
    }
    producer.join();
    setter.join();
    pushBlock(sync, counting(), 2, 64, 3000 * 64, 48000);
    NDIlib_audio_frame_v2_t frame;
    sync.capture(frame, 48000, 0, 100);
    sync.release(frame);
    EXPECT_EQ(sync.reserveMode(), ReserveMode::fixed);
    EXPECT_EQ(sync.reserveSeconds(), 0.04);
}

} // namespace lumbrel
