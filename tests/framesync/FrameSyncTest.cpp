// The frame synchroniser with both clocks simulated: pushes and captures alternate in the
// order their clocks dictate, far faster than real time.

#include "tests/framesync/FrameSyncSimulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace lumbrel
{

TEST(FrameSync, CaptureBeforeAnyAudioIsEmpty)
{
    FrameSync sync;
    NDIlib_audio_frame_v2_t frame;
    sync.capture(frame, 48000, 0, 512);
    EXPECT_EQ(frame.no_channels, 0);
    EXPECT_EQ(frame.no_samples, 0);
    EXPECT_EQ(frame.p_data, nullptr);
    EXPECT_EQ(sync.state(), FrameSync::State::waitingForAudio);
    sync.release(frame);
    sync.capture(frame, 48000, 4, 512);
    EXPECT_EQ(frame.no_channels, 0);
    sync.release(frame);
}

TEST(FrameSync, HostileFramesAreIgnored)
{
    FrameSync sync;
    std::vector<float> data(4096, 1.0f);
    auto frame = [&](int channels, int samples, float* p, int stride, int rate)
    {
        NDIlib_audio_frame_v2_t f;
        f.no_channels = channels;
        f.no_samples = samples;
        f.p_data = p;
        f.channel_stride_in_bytes = stride;
        f.sample_rate = rate;
        return f;
    };
    sync.push(frame(2, 100, nullptr, 400, 48000));
    sync.push(frame(0, 100, data.data(), 400, 48000));
    sync.push(frame(-3, 100, data.data(), 400, 48000));
    sync.push(frame(2, 0, data.data(), 400, 48000));
    sync.push(frame(2, -100, data.data(), 400, 48000));
    sync.push(frame(2, 100, data.data(), -400, 48000));
    sync.push(frame(2, 100, data.data(), 200, 48000)); // channels would overlap
    sync.push(frame(2, 100, data.data(), 400, 0));
    sync.push(frame(2, 100, data.data(), 400, -48000));
    sync.push(frame(1 << 20, 1, data.data(), 4, 48000));

    NDIlib_audio_frame_v2_t captured;
    sync.capture(captured, 48000, 0, 256);
    EXPECT_EQ(captured.no_channels, 0);
    EXPECT_EQ(captured.p_data, nullptr);
    sync.release(captured);
    // Hostile captures too.
    sync.capture(captured, 48000, 0, 0);
    EXPECT_EQ(captured.p_data, nullptr);
    sync.capture(captured, 48000, 0, -5);
    EXPECT_EQ(captured.p_data, nullptr);
    sync.capture(captured, 0, 0, 64);
    EXPECT_EQ(captured.p_data, nullptr);
    sync.capture(captured, 48000, -2, 64);
    EXPECT_EQ(captured.p_data, nullptr);
    NDIlib_audio_frame_v2_t never;
    sync.release(never);

    // A good stream afterwards is untouched by all of it.
    pushBlock(sync, counting(), 2, 256, 0, 48000);
    sync.capture(captured, 48000, 0, 256);
    ASSERT_EQ(captured.no_channels, 2);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(captured.p_data[256 + i], countingSample(1, i));
    sync.release(captured);
    EXPECT_EQ(sync.underrunSamples(), 0u);
    EXPECT_EQ(sync.droppedSamples(), 0u);
}

struct BlockSizes
{
    int in;
    int out;
    double targetSeconds;
};

class FrameSyncBitExact : public testing::TestWithParam<BlockSizes>
{
};

TEST_P(FrameSyncBitExact, EqualRatesPassEverySampleUnchanged)
{
    const auto sizes = GetParam();
    FrameSync::Settings settings;
    settings.targetLatencySeconds = sizes.targetSeconds;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.sourceBlock = sizes.in;
    clocks.captureBlock = sizes.out;
    clocks.channels = 3;
    // Without a target the capture only gets whole blocks if the source is a block ahead.
    if (sizes.targetSeconds == 0.0)
        clocks.sourceLead = static_cast<double>(sizes.in + sizes.out) / 48000.0;
    const auto run = simulate(sync, clocks, counting(), 20.0, 0.0, true);

    const auto& first = run.captured[0];
    const size_t start = firstAudio(first);
    // Priming delivers silence up to the first capture that finds the target buffered.
    const double primed = sizes.targetSeconds + static_cast<double>(sizes.out) / 48000.0;
    EXPECT_LE(static_cast<double>(start) / 48000.0, primed);
    EXPECT_GE(static_cast<double>(start) / 48000.0, sizes.targetSeconds - 0.05);
    for (int c = 0; c < clocks.channels; ++c)
    {
        const auto& samples = run.captured[static_cast<size_t>(c)];
        for (size_t i = start; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], countingSample(c, static_cast<int64_t>(i - start)))
                << "channel " << c << " sample " << i;
    }
    EXPECT_EQ(run.underrunsAfterSettling, 0u);
    EXPECT_EQ(sync.droppedSamples(), 0u);
    EXPECT_EQ(run.maxCorrectionPpm, 0.0);
    EXPECT_EQ(sync.state(), FrameSync::State::running);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, FrameSyncBitExact,
                         testing::Values(BlockSizes{480, 512, 0.0}, BlockSizes{64, 1024, 0.0},
                                         BlockSizes{1024, 64, 0.0}, BlockSizes{441, 128, 0.0},
                                         BlockSizes{480, 512, 0.2}, BlockSizes{64, 1024, 0.2},
                                         BlockSizes{1920, 256, 0.2}, BlockSizes{100, 37, 0.05}));

TEST(FrameSync, EveryChannelCountPassesBitExact)
{
    // The copies in and out of the ring take other paths for one, two and multiples of
    // four channels than for the rest.
    for (const int channels : {1, 2, 3, 4, 6, 8, 16})
    {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        FrameSync sync;
        Clocks clocks;
        clocks.sourceBlock = 441;
        clocks.captureBlock = 128;
        clocks.channels = channels;
        clocks.sourceLead = static_cast<double>(441 + 128) / 48000.0;
        const auto run = simulate(sync, clocks, counting(), 3.0, 0.0, true);
        const size_t start = firstAudio(run.captured[0]);
        for (int c = 0; c < channels; ++c)
        {
            const auto& samples = run.captured[static_cast<size_t>(c)];
            for (size_t i = start; i < samples.size(); ++i)
                ASSERT_EQ(samples[i], countingSample(c, static_cast<int64_t>(i - start)))
                    << "channel " << c << " sample " << i;
        }
        EXPECT_GT(run.captured[0].size() - start, 100000u);
        EXPECT_EQ(sync.droppedSamples(), 0u);
        EXPECT_EQ(run.underrunsAfterSettling, 0u);
    }
}

TEST(FrameSync, JitteryArrivalAtAgreeingClocksStaysBitExact)
{
    // The network delivers in bursts: sometimes 100 ms late, then all at once.
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.channels = 1;
    const auto run = simulate(sync, clocks, counting(), 60.0, 0.5, true,
                              [](double t) { return std::fmod(t, 1.7) < 0.1; });
    const auto& samples = run.captured[0];
    expectCountingFromFirstAudio(samples);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(run.underrunsAfterSettling, 0u);
    EXPECT_EQ(run.maxCorrectionPpm, 0.0);
}

TEST(FrameSync, LateBlocksInEverySegmentAreNoStepWhenTheLoadCalms)
{
    // The sender's blocks are the captures' size, and under load one in every 20 comes a
    // few milliseconds late (after the capture it was due for) for 10 s: every quarter
    // second's floor of the fill is a block low. When the load calms the fill is back where
    // it settled, and nothing is dropped.
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.sourceBlock = 512;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, counting());
    simulation.lateness = [](int64_t block)
    {
        const double t = static_cast<double>(block) * 512.0 / 48000.0;
        return t >= 10.0 && t < 20.0 && block % 20 == 7 ? 0.005 : 0.0;
    };
    const auto run = simulation.runUntil(40.0, 3.0, true);
    const auto& samples = run.captured[0];
    expectCountingFromFirstAudio(samples);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(sync.droppedSamples(), 0u);
    EXPECT_EQ(sync.dropouts(), 0u);
    EXPECT_EQ(run.underrunsAfterSettling, 0u);
    EXPECT_EQ(run.maxCorrectionPpm, 0.0);
}

struct Conversion
{
    int from;
    int to;
    double targetSeconds;
};

class FrameSyncConversion : public testing::TestWithParam<Conversion>
{
};

TEST_P(FrameSyncConversion, ASineKeepsItsFrequencyAndPurity)
{
    const auto conversion = GetParam();
    FrameSync::Settings settings;
    settings.targetLatencySeconds = conversion.targetSeconds;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.sourceRate = conversion.from;
    clocks.sourceBlock = conversion.from / 100;
    clocks.captureRate = conversion.to;
    clocks.captureBlock = 512;
    const auto run = simulate(sync, clocks, sine(1000.0, conversion.from), 4.0, 1.0, true);
    EXPECT_EQ(run.underrunsAfterSettling, 0u);
    EXPECT_EQ(sync.droppedSamples(), 0u);
    for (int c = 0; c < 2; ++c)
    {
        const auto& samples = run.captured[static_cast<size_t>(c)];
        const auto window = static_cast<size_t>(conversion.to);
        ASSERT_GE(samples.size(), 3 * window);
        const auto tone = analyse(samples.data() + 2 * window, window, conversion.to, 1000.0);
        std::printf("%d -> %d Hz, channel %d: %.6f Hz, THD+N %.1f dB\n", conversion.from,
                    conversion.to, c, tone.frequency, tone.thdnDb);
        EXPECT_NEAR(tone.frequency, 1000.0, 0.1);
        EXPECT_LT(tone.thdnDb, -90.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, FrameSyncConversion,
                         testing::Values(Conversion{44100, 48000, 0.0},
                                         Conversion{48000, 44100, 0.0},
                                         Conversion{44100, 48000, 0.2},
                                         Conversion{48000, 44100, 0.2}));

class FrameSyncDrift : public testing::TestWithParam<double>
{
};

TEST_P(FrameSyncDrift, TenMinutesOfDriftRunWithoutGapsNearTheTarget)
{
    const double drift = GetParam();
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.drift = drift;
    clocks.channels = 1;
    // Ten minutes, then one more second kept to look at the sound.
    auto run = simulate(sync, clocks, sine(1000.0, 48000), 600.0, 1.0, false);
    std::printf("drift %+.0f ppm: fill %.4f .. %.4f s, correction up to %.1f ppm\n", drift * 1e6,
                run.minFill, run.maxFill, run.maxCorrectionPpm);
    EXPECT_EQ(run.underrunsAfterSettling, 0u);
    EXPECT_EQ(run.dropsAfterSettling, 0u);
    EXPECT_GT(run.minFill, 0.2 - 0.08);
    EXPECT_LT(run.maxFill, 0.2 + 0.08);
    EXPECT_NEAR(std::abs(sync.correctionPpm()), 200.0, 20.0) << "the steering follows the drift";
}

TEST_P(FrameSyncDrift, TheResamplerIsCleanAndStepsOutWhenTheDriftEnds)
{
    const double drift = GetParam();
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.drift = drift;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, sine(1000.0, 48000));

    // Drift until the resampler is in the path, then listen to it.
    double seconds = 0.0;
    while (sync.correctionPpm() == 0.0 && seconds < 600.0)
        simulation.runUntil(seconds += 5.0, 0.0, false);
    ASSERT_NE(sync.correctionPpm(), 0.0) << "the drift never engaged the resampler";
    simulation.runUntil(seconds += 120.0, 0.0, false); // the steering settles
    const auto listened = simulation.runUntil(seconds += 1.0, 0.0, true);
    const auto tone = analyse(listened.captured[0].data(), listened.captured[0].size(), 48000,
                              1000.0 * (1.0 + drift));
    std::printf("drift %+.0f ppm, resampling at %.1f ppm: %.4f Hz, THD+N %.1f dB\n", drift * 1e6,
                sync.correctionPpm(), tone.frequency, tone.thdnDb);
    EXPECT_NEAR(tone.frequency, 1000.0 * (1.0 + drift), 0.05);
    // Against a sine of one fixed frequency: what is left is mostly the ratio's slow glide
    // (the steering still moves by about a ppm), not distortion.
    EXPECT_LT(tone.thdnDb, -70.0);
    EXPECT_EQ(listened.underrunsAfterSettling, 0u);

    // The clocks agree again: the fill is steered back into the dead band, the resampler
    // finishes on a whole sample and leaves; the samples are the source's again.
    simulation.clocks.drift = 0.0;
    simulation.signal = counting();
    while (sync.correctionPpm() != 0.0 && seconds < 1800.0)
        simulation.runUntil(seconds += 5.0, 0.0, false);
    ASSERT_EQ(sync.correctionPpm(), 0.0) << "the resampler never stepped out";
    const auto exact = simulation.runUntil(seconds += 2.0, 0.0, true);
    const auto& samples = exact.captured[0];
    // Find where the capture is in the source's count, then every sample follows in order.
    int64_t index = -1;
    for (int64_t i = simulation.sent - 48000 * 3; i < simulation.sent && index < 0; ++i)
        if (countingSample(0, i) == samples[0])
            index = i;
    ASSERT_GE(index, 0) << "the first sample is not one of the source's";
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], countingSample(0, index + static_cast<int64_t>(i))) << i;
    EXPECT_EQ(exact.underrunsAfterSettling, 0u);
}

TEST(FrameSync, ACaptureClockThatLosesCyclesBreaksCleanlyOncePerStep)
{
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    Clocks clocks;
    Simulation simulation(sync, clocks, counting());
    // The device loses a whole cycle (512 samples) at random moments, about every 1.5 s,
    // sometimes twice in a row.
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> oneIn(0, 140);
    simulation.lostCycle = [&](double t) { return t > 3.0 && oneIn(random) == 0; };
    const auto run = simulation.runUntil(90.0, 3.0, true);
    std::printf("%d cycles lost, %llu samples dropped, correction up to %.1f ppm\n", run.lostCycles,
                static_cast<unsigned long long>(run.dropsAfterSettling), run.maxCorrectionPpm);
    ASSERT_GT(run.lostCycles, 30);
    EXPECT_EQ(run.maxCorrectionPpm, 0.0) << "a step never engages the resampler";
    EXPECT_EQ(run.underrunsAfterSettling, 0u);
    EXPECT_NEAR(static_cast<double>(run.dropsAfterSettling), run.lostCycles * 512.0,
                run.lostCycles * 64.0);
    for (int c = 0; c < clocks.channels; ++c)
    {
        const auto& samples = run.captured[static_cast<size_t>(c)];
        const auto order = orderOf(samples, firstAudio(samples), c);
        std::printf("channel %d: %zu samples, %zu wrong, %zu breaks\n", c, order.samples,
                    order.wrong, order.breaks);
        EXPECT_EQ(order.wrong, 0u);
        EXPECT_GT(order.breaks, 0u);
        EXPECT_LE(order.breaks, static_cast<size_t>(run.lostCycles));
    }
}

TEST(FrameSync, ACaptureClockTwoPercentSlowGetsCleanDropsNotResampling)
{
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.captureDrift = -0.02;
    const auto run = simulate(sync, clocks, counting(), 60.0, 3.0, true);
    std::printf("2 %% slow: %llu samples dropped, fill %.4f .. %.4f s, correction up to %.1f "
                "ppm\n",
                static_cast<unsigned long long>(run.dropsAfterSettling), run.minFill, run.maxFill,
                run.maxCorrectionPpm);
    EXPECT_EQ(run.maxCorrectionPpm, 0.0);
    EXPECT_EQ(run.underrunsAfterSettling, 0u);
    // What the source sent beyond what the capture took: about 2 % of 57 s.
    EXPECT_NEAR(static_cast<double>(run.dropsAfterSettling), 0.02 * 48000 * 57, 0.002 * 48000 * 57);
    EXPECT_LT(run.maxFill, 0.2 + 0.08);
    for (int c = 0; c < clocks.channels; ++c)
    {
        const auto& samples = run.captured[static_cast<size_t>(c)];
        const auto order = orderOf(samples, firstAudio(samples), c);
        std::printf("channel %d: %zu samples, %zu wrong, %zu breaks\n", c, order.samples,
                    order.wrong, order.breaks);
        EXPECT_EQ(order.wrong, 0u) << "only the source's own samples";
        EXPECT_GT(order.breaks, 20u) << "drops at intervals";
        EXPECT_LT(order.breaks, 300u);
    }
}

TEST(FrameSync, AStepWhileResamplingLeavesTheResamplerCleanly)
{
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.drift = 300e-6;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, counting());
    double seconds = 0.0;
    while (sync.correctionPpm() == 0.0 && seconds < 600.0)
        simulation.runUntil(seconds += 5.0, 0.0, false);
    ASSERT_NE(sync.correctionPpm(), 0.0) << "the drift never engaged the resampler";
    simulation.runUntil(seconds += 5.0, 0.0, false);
    ASSERT_NE(sync.correctionPpm(), 0.0);

    // One lost cycle while the resampler is in the path.
    const double lostAt = seconds + 0.1;
    simulation.lostCycle = [lostAt](double t) { return t >= lostAt && t < lostAt + 0.005; };
    const uint64_t droppedBefore = sync.droppedSamples();
    const auto run = simulation.runUntil(seconds += 1.8, 0.0, true);
    ASSERT_EQ(run.lostCycles, 1);
    EXPECT_NEAR(static_cast<double>(sync.droppedSamples() - droppedBefore), 512.0, 64.0);
    const auto& samples = run.captured[0];

    // Resampled audio up to the break, then the source's samples, exact, in order, with the
    // resampler out of the path.
    size_t lastResampled = samples.size();
    for (size_t i = 0; i < samples.size(); ++i)
    {
        const double scaled = static_cast<double>(samples[i]) * (1 << 23);
        if (scaled != std::floor(scaled))
            lastResampled = i;
    }
    ASSERT_LT(lastResampled, samples.size()) << "the resampler was never in the path";
    ASSERT_GT(lastResampled, 0u);
    const size_t exactFrom = lastResampled + 1;
    ASSERT_GT(samples.size() - exactFrom, static_cast<size_t>(48000))
        << "under a second of exact samples after the break";
    const auto order = orderOf(samples, exactFrom, 0);
    EXPECT_EQ(order.wrong, 0u);
    EXPECT_EQ(order.breaks, 0u);
    // Nothing of the filter reaches across the break: the last resampled samples rise in
    // order and stay well short of the first sample after it.
    const double first = static_cast<double>(samples[exactFrom]) * (1 << 23);
    for (size_t i = lastResampled - std::min<size_t>(lastResampled, 64); i < lastResampled; ++i)
    {
        const double here = static_cast<double>(samples[i]) * (1 << 23);
        const double next = static_cast<double>(samples[i + 1]) * (1 << 23);
        EXPECT_NEAR(next - here, 1.0, 0.01) << i;
    }
    EXPECT_LT(static_cast<double>(samples[lastResampled]) * (1 << 23), first - 256.0);
}

TEST(FrameSync, AnUnderrunGivesSilenceAndRecovers)
{
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.1;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, counting());
    simulation.runUntil(2.0, 0.0, false);
    EXPECT_EQ(sync.underrunSamples(), 0u);
    // The source stops for 300 ms and then delivers on from where it stopped.
    const auto run =
        simulation.runUntil(4.0, 0.0, true, [](double t) { return t >= 2.5 && t < 2.8; });
    EXPECT_GT(sync.underrunSamples(), 0u);
    EXPECT_EQ(sync.state(), FrameSync::State::running);
    const auto& samples = run.captured[0];
    // Audio, then a stretch of silence, then audio again in order, with nothing missing
    // that was sent.
    size_t silenceStart = 0;
    while (silenceStart < samples.size() && samples[silenceStart] != 0.0f)
        ++silenceStart;
    ASSERT_LT(silenceStart, samples.size());
    size_t silenceEnd = silenceStart;
    while (silenceEnd < samples.size() && samples[silenceEnd] == 0.0f)
        ++silenceEnd;
    ASSERT_LT(silenceEnd, samples.size());
    EXPECT_EQ(sync.underrunSamples(), silenceEnd - silenceStart);
    ASSERT_GT(silenceStart, 0u);
    int64_t before = 0;
    while (countingSample(0, before) != samples[silenceStart - 1])
        ++before;
    EXPECT_EQ(samples[silenceEnd], countingSample(0, before + 1))
        << "the audio after the gap goes on where it stopped";
    for (size_t i = silenceEnd + 1; i < samples.size(); ++i)
        ASSERT_NE(samples[i], 0.0f);
}

TEST(FrameSync, StallsOfEitherSideShorterThanTheirBoundsAreRiddenOut)
{
    // The source stalls for less than the target (its backlog comes at once afterwards);
    // the capture side stalls for less than the buffer's bound beyond the target, and then
    // runs the missed captures back to back, as a clock that catches up does. Every sample
    // comes through, in order and unchanged: a catch-up of more than two quarter seconds
    // used to read as a step of the capture's clock (a drop, then an underrun as the
    // captures went on catching up), a shorter one as a drift (the resampler stepped in).
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, counting());
    simulation.captureDelay = [](double t)
    {
        for (const double stall : {0.12, 0.45, 0.7})
        {
            const double at = stall * 20.0;
            if (t >= at && t < at + stall)
                return at + stall - t;
        }
        return 0.0;
    };
    const auto run = simulation.runUntil(
        20.0, 0.0, true, [](double t) { return (t >= 2.5 && t < 2.62) || (t >= 5.0 && t < 5.15); });
    const auto& samples = run.captured[0];
    {
        SCOPED_TRACE(testing::Message() << "dropped " << sync.droppedSamples() << ", underrun "
                                        << sync.underrunSamples());
        expectCountingFromFirstAudio(samples);
    }
    if (HasFatalFailure())
        return;
    EXPECT_GT(samples.size() - firstAudio(samples), 19u * 48000u);
    EXPECT_EQ(sync.underrunSamples(), 0u);
    EXPECT_EQ(sync.droppedSamples(), 0u);
    EXPECT_EQ(sync.dropouts(), 0u);
}

TEST(FrameSync, CapturesThatRunLateForAWhileAreNoStep)
{
    // Under load the capture's thread wakes a few milliseconds late, for seconds on end: every
    // capture finds that much more audio waiting, and the floor of the fill rises by it. Its
    // clock lost nothing (a device that falls behind loses whole cycles), so nothing may be
    // dropped. 8 ms used to read as a step: 352 samples were dropped.
    for (const double late : {0.004, 0.008})
    {
        SCOPED_TRACE(late);
        FrameSync::Settings settings;
        settings.targetLatencySeconds = 0.2;
        FrameSync sync(settings);
        Clocks clocks;
        clocks.channels = 1;
        Simulation simulation(sync, clocks, counting());
        simulation.captureDelay = [late](double t) { return t >= 10.0 && t < 20.0 ? late : 0.0; };
        const auto run = simulation.runUntil(30.0, 0.0, true);
        const auto& samples = run.captured[0];
        expectCountingFromFirstAudio(samples);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(sync.droppedSamples(), 0u);
        EXPECT_EQ(sync.dropouts(), 0u);
    }
}

TEST(FrameSync, TooMuchAudioDropsTheOldest)
{
    FrameSync sync;
    // Three seconds without a capture: the buffer keeps about one.
    for (int64_t block = 0; block < 300; ++block)
        pushBlock(sync, counting(), 1, 480, block * 480, 48000);
    EXPECT_GT(sync.droppedSamples(), 0u);
    NDIlib_audio_frame_v2_t frame;
    sync.capture(frame, 48000, 0, 480);
    EXPECT_EQ(frame.p_data[0], 0.0f);
    sync.release(frame);
    // The stale audio is all gone; what comes next is current.
    pushBlock(sync, counting(), 1, 480, 300 * 480, 48000);
    sync.capture(frame, 48000, 0, 480);
    ASSERT_EQ(frame.no_samples, 480);
    EXPECT_EQ(frame.p_data[0], countingSample(0, 300 * 480));
    sync.release(frame);
    EXPECT_EQ(sync.droppedSamples(), 300u * 480u);

    // A capture side that keeps capturing but falls behind loses the oldest down to the
    // target.
    const uint64_t before = sync.droppedSamples();
    for (int64_t block = 301; block <= 420; ++block)
        pushBlock(sync, counting(), 1, 480, block * 480, 48000);
    sync.capture(frame, 48000, 0, 480);
    ASSERT_EQ(frame.no_samples, 480);
    EXPECT_EQ(frame.p_data[0], countingSample(0, 420 * 480));
    sync.release(frame);
    EXPECT_EQ(sync.droppedSamples() - before, 119u * 480u);
}

TEST(FrameSync, AFormatChangeStartsANewStream)
{
    FrameSync sync;
    pushBlock(sync, counting(), 2, 512, 0, 48000);
    NDIlib_audio_frame_v2_t frame;
    sync.capture(frame, 48000, 0, 512);
    ASSERT_EQ(frame.no_channels, 2);
    sync.release(frame);

    // Four channels now.
    pushBlock(sync, counting(), 4, 512, 1000, 48000);
    sync.capture(frame, 48000, 0, 512);
    ASSERT_EQ(frame.no_channels, 4);
    ASSERT_EQ(frame.no_samples, 512);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(frame.p_data[c * 512 + i], countingSample(c, 1000 + i));
    sync.release(frame);

    // Asked for more channels than the source has: the extra ones are silent; fewer: the
    // first ones.
    pushBlock(sync, counting(), 4, 512, 2000, 48000);
    sync.capture(frame, 48000, 6, 512);
    ASSERT_EQ(frame.no_channels, 6);
    EXPECT_EQ(frame.p_data[3 * 512 + 7], countingSample(3, 2007));
    EXPECT_EQ(frame.p_data[5 * 512 + 7], 0.0f);
    sync.release(frame);
    pushBlock(sync, counting(), 4, 512, 3000, 48000);
    sync.capture(frame, 48000, 1, 512);
    ASSERT_EQ(frame.no_channels, 1);
    EXPECT_EQ(frame.p_data[7], countingSample(0, 3007));
    sync.release(frame);

    // Another rate: converted to the capture's.
    Clocks clocks;
    clocks.sourceRate = 44100;
    clocks.sourceBlock = 441;
    Simulation simulation(sync, clocks, sine(1000.0, 44100));
    const auto run = simulation.runUntil(3.0, 1.0, true);
    EXPECT_EQ(run.underrunsAfterSettling, 0u);
    const auto tone = analyse(run.captured[0].data() + 96000, 48000, 48000, 1000.0);
    EXPECT_NEAR(tone.frequency, 1000.0, 0.1);
    EXPECT_LT(tone.thdnDb, -90.0);
}

TEST(FrameSync, CapturedFramesStayValidUntilReleased)
{
    FrameSync sync;
    std::array<NDIlib_audio_frame_v2_t, FrameSync::maxOutstandingCaptures> held;
    for (size_t k = 0; k < held.size(); ++k)
    {
        pushBlock(sync, counting(), 1, 64, static_cast<int64_t>(k) * 64, 48000);
        sync.capture(held[k], 48000, 0, 64);
        ASSERT_NE(held[k].p_data, nullptr);
    }
    for (size_t k = 0; k < held.size(); ++k)
        EXPECT_EQ(held[k].p_data[5], countingSample(0, static_cast<int64_t>(k) * 64 + 5));
    // Every buffer is out: the next capture is empty rather than overwriting one.
    NDIlib_audio_frame_v2_t extra;
    sync.capture(extra, 48000, 0, 64);
    EXPECT_EQ(extra.p_data, nullptr);
    for (auto& frame : held)
        sync.release(frame);
    sync.capture(extra, 48000, 0, 64);
    EXPECT_NE(extra.p_data, nullptr);
    sync.release(extra);
}

TEST(FrameSync, RealThreadsHandOverEverySampleInOrder)
{
    // A real producer thread against a real consumer: every delivered sample is the next
    // one of the source or silence, never anything else.
    FrameSync sync;
    std::atomic<bool> done{false};
    constexpr int64_t blocks = 4000;
    std::thread producer(
        [&]
        {
            for (int64_t block = 0; block < blocks; ++block)
            {
                pushBlock(sync, counting(), 2, 64, block * 64, 48000);
                if (block % 16 == 0)
                    std::this_thread::yield();
            }
            done = true;
        });
    int64_t expected = 0;
    bool ok = true;
    while (ok)
    {
        NDIlib_audio_frame_v2_t frame;
        sync.capture(frame, 48000, 0, 100);
        bool endsSilent = frame.no_samples == 0;
        for (int i = 0; i < frame.no_samples && ok; ++i)
        {
            const float value = frame.p_data[frame.no_samples + i];
            endsSilent = value == 0.0f;
            if (value == 0.0f)
                continue;
            // Overflow may skip ahead, never back.
            while (expected < blocks * 64 && countingSample(1, expected) != value)
                ++expected;
            ok = expected < blocks * 64;
            ++expected;
        }
        sync.release(frame);
        if (done && endsSilent)
            break;
    }
    producer.join();
    EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Ppm, FrameSyncDrift, testing::Values(200e-6, -200e-6));

struct ClockOffsetCase
{
    double driftPpm;
    int sourceRate;
    int sourceBlock;
    double targetLatency;
};

class FrameSyncClockOffset : public testing::TestWithParam<ClockOffsetCase>
{
};

TEST_P(FrameSyncClockOffset, MeasuresTheSourceClockAgainstTheCaptures)
{
    const auto& param = GetParam();
    FrameSync::Settings settings;
    settings.targetLatencySeconds = param.targetLatency;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.drift = param.driftPpm * 1e-6;
    clocks.sourceRate = param.sourceRate;
    clocks.sourceBlock = param.sourceBlock;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, sine(1000.0, param.sourceRate));

    simulation.runUntil(2.0, 0.0, false);
    EXPECT_TRUE(std::isnan(sync.clockOffsetPpm())) << "two seconds are too few to tell";

    // Measured over the last 32 s, and followed as it goes on.
    for (const double until : {20.0, 40.0})
    {
        simulation.runUntil(until, 0.0, false);
        const double offset = sync.clockOffsetPpm();
        std::printf("source %+.0f ppm at %d Hz in blocks of %d: measured %+.2f ppm at %.0f s\n",
                    param.driftPpm, param.sourceRate, param.sourceBlock, offset, until);
        EXPECT_NEAR(offset, param.driftPpm, 20.0);
    }
}

// Blocks of the source that are not in step with the captures' 512: counting arrivals
// resolves the offset as the two block grids slide past each other (a source in exact step
// with the captures, without network jitter, takes minutes to show it).
INSTANTIATE_TEST_SUITE_P(Clocks, FrameSyncClockOffset,
                         testing::Values(ClockOffsetCase{200.0, 48000, 480, 0.2},
                                         ClockOffsetCase{-200.0, 48000, 480, 0.2},
                                         ClockOffsetCase{0.0, 48000, 512, 0.2},
                                         ClockOffsetCase{200.0, 44100, 441, 0.2},
                                         ClockOffsetCase{100.0, 48000, 441, 0.0},
                                         ClockOffsetCase{-300.0, 48000, 300, 0.2}));

TEST(FrameSync, ClockOffsetIgnoresABurstAfterTheNetworkHeldTheSource)
{
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    Clocks clocks;
    clocks.drift = 200e-6;
    clocks.channels = 1;
    Simulation simulation(sync, clocks, sine(1000.0, 48000));
    // 100 ms held back at 10 s, delivered at once afterwards.
    simulation.runUntil(24.0, 0.0, false, [](double t) { return t >= 10.0 && t < 10.1; });
    EXPECT_NEAR(sync.clockOffsetPpm(), 200.0, 20.0);
}

TEST(FrameSync, ClockOffsetIsUnknownForASourceCapturedOnlyNowAndThen)
{
    FrameSync::Settings settings;
    settings.targetLatencySeconds = 0.2;
    FrameSync sync(settings);
    int64_t sent = 0;
    // One capture every 2 s, as for a source that is not routed: 30 s of it.
    for (int poll = 0; poll < 15; ++poll)
    {
        for (int block = 0; block < 200; ++block, sent += 480)
            pushBlock(sync, sine(1000.0, 48000), 1, 480, sent, 48000);
        NDIlib_audio_frame_v2_t frame;
        sync.capture(frame, 48000, 0, 512);
        sync.release(frame);
    }
    EXPECT_TRUE(std::isnan(sync.clockOffsetPpm()));
}

} // namespace lumbrel
