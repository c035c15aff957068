// The fractional resampler on its own: frames in a ring, frames out.

#include "ndi/DriftResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace lumbrel
{
namespace
{

constexpr double pi = 3.14159265358979323846;
constexpr size_t chunk = 512;

/// A sample that says where it came from: never 0, distinct over 2^20 samples.
float countingSample(size_t channel, int64_t index)
{
    return static_cast<float>((index % (1 << 20)) + 1 + static_cast<int64_t>(channel) * (1 << 21)) /
           (1 << 23);
}

/// Interleaved frames written into a ring as a source would deliver them.
class Feed
{
public:
    Feed(size_t channelCount, std::function<float(size_t, int64_t)> generator)
        : channels(channelCount), signal(std::move(generator)), ring(channelCount << 15)
    {
    }
    /// Tops the ring up to frames frames.
    void fill(size_t frames)
    {
        while (ring.readable() / channels < frames)
        {
            const auto region = ring.writeRegion(channels);
            for (size_t c = 0; c < channels; ++c)
                (c < region.first.size ? region.first.data[c]
                                       : region.second.data[c - region.first.size]) =
                    signal(c, written);
            ring.commitWrite(channels);
            ++written;
        }
    }
    size_t channels;
    std::function<float(size_t, int64_t)> signal;
    SpscRing<float> ring;
    int64_t written = 0;
};

/// Takes frames straight from the ring as a bypassed resampler's owner does.
void copyThrough(Feed& feed, DriftResampler& resampler, size_t frames)
{
    resampler.keepHistory(feed.ring, frames);
    feed.ring.commitRead(frames * feed.channels);
}

} // namespace

TEST(DriftResampler, AtRatioOneOnAWholeSampleItIsTheIdentity)
{
    const size_t channels = 3;
    Feed feed(channels, countingSample);
    DriftResampler resampler(channels, chunk);
    feed.fill(4096);
    copyThrough(feed, resampler, 100); // its history: frames 84 to 99
    resampler.resample(0.0);
    std::vector<float> out(chunk * channels);
    int64_t next = 100;
    for (int round = 0; round < 8; ++round)
    {
        feed.fill(4096);
        const size_t produced = resampler.process(feed.ring, out.data(), chunk);
        ASSERT_EQ(produced, chunk);
        for (size_t i = 0; i < produced; ++i, ++next)
            for (size_t c = 0; c < channels; ++c)
                ASSERT_EQ(out[i * channels + c], countingSample(c, next))
                    << "frame " << next << " channel " << c;
    }
    EXPECT_EQ(feed.written - static_cast<int64_t>(feed.ring.readable() / channels), next)
        << "it took exactly the frames it produced";
    EXPECT_EQ(resampler.phase(), 0.0);
}

TEST(DriftResampler, ARampInTheMillionsStaysOnItsLine)
{
    // A slow ramp at values near 4 million, where a float's last bit is a quarter: between
    // two samples the output must step by the ratio, give or take the float's rounding of
    // each and the kernel's gain ripple across phases (up to 2e-5 of the level, which
    // changes by a few hundredths of a count from sample to sample). With its weights
    // rounded to float the kernel added noise of half a count here, and two resamplers in a
    // row (an engine's and a receiver's) made steps of 0 and 2.
    const size_t channels = 2;
    Feed feed(channels, [](size_t c, int64_t n)
              { return static_cast<float>(3145728 + static_cast<int64_t>(c) * 262144 + n); });
    DriftResampler resampler(channels, chunk);
    feed.fill(4096);
    copyThrough(feed, resampler, 100);
    const double correction = 300e-6;
    resampler.resample(correction);
    std::vector<float> out(chunk * channels);
    std::vector<float> previous(channels, 0.0f);
    double worst = 0.0;
    for (int round = 0; round < 200; ++round)
    {
        feed.fill(4096);
        const size_t produced = resampler.process(feed.ring, out.data(), chunk);
        ASSERT_EQ(produced, chunk);
        for (size_t i = 0; i < produced; ++i)
            for (size_t c = 0; c < channels; ++c)
            {
                const float value = out[i * channels + c];
                if (previous[c] != 0.0f)
                    worst = std::max(worst, std::abs(static_cast<double>(value - previous[c]) -
                                                     (1.0 + correction)));
                previous[c] = value;
            }
    }
    std::printf("a ramp near 4 million at +300 ppm: steps off the ratio by %.3f at most\n", worst);
    EXPECT_LT(worst, 0.4);
}

struct Ratio
{
    double correction;
    double frequency; ///< of the test sine, Hz at 48 kHz
};

class DriftResamplerRatio : public testing::TestWithParam<Ratio>
{
};

TEST_P(DriftResamplerRatio, TakesTheExpectedFramesAndKeepsABandLimitedSine)
{
    const auto ratio = GetParam();
    const double rate = 48000.0;
    auto sine = [&](size_t, int64_t index)
    { return static_cast<float>(0.5 * std::sin(2.0 * pi * ratio.frequency * index / rate)); };
    Feed feed(1, sine);
    DriftResampler resampler(1, chunk);
    feed.fill(4096);
    copyThrough(feed, resampler, 64);
    resampler.resample(ratio.correction);
    ASSERT_EQ(resampler.mode(), DriftResampler::Mode::resampling);

    // Output frame n sits at source position 64 + n x (1 + correction).
    const size_t total = 96 * chunk;
    std::vector<float> out(chunk);
    double worst = 0.0;
    size_t produced = 0;
    while (produced < total)
    {
        feed.fill(4096);
        const size_t made = resampler.process(feed.ring, out.data(), chunk);
        ASSERT_GT(made, 0u);
        for (size_t i = 0; i < made; ++i)
        {
            const double position =
                64.0 + static_cast<double>(produced + i) * (1.0 + ratio.correction);
            const double expected = 0.5 * std::sin(2.0 * pi * ratio.frequency * position / rate);
            worst = std::max(worst, std::abs(out[i] - expected));
        }
        produced += made;
    }
    const int64_t taken = feed.written - static_cast<int64_t>(feed.ring.readable());
    const double expectedTaken = 64.0 + static_cast<double>(total) * (1.0 + ratio.correction);
    std::printf("correction %+.0f ppm, %.0f Hz: took %lld frames for %zu (expected %.1f), "
                "largest error %.2e (%.1f dB below the sine)\n",
                ratio.correction * 1e6, ratio.frequency, static_cast<long long>(taken), total,
                expectedTaken, worst, 20.0 * std::log10(0.5 / worst));
    EXPECT_NEAR(static_cast<double>(taken), expectedTaken, 1.0);
    // Linear interpolation between 512 phases of a 32-tap filter: at least 80 dB below the
    // sine in the band the resampler is built for.
    EXPECT_LT(worst, 0.5e-4);
}

INSTANTIATE_TEST_SUITE_P(Ratios, DriftResamplerRatio,
                         testing::Values(Ratio{200e-6, 1000.0}, Ratio{-200e-6, 1000.0},
                                         Ratio{1000e-6, 997.0}, Ratio{-1000e-6, 5000.0},
                                         Ratio{350e-6, 15000.0}));

TEST(DriftResampler, SettlesOnAWholeSampleAndLeavesThePath)
{
    for (const double correction : {300e-6, -300e-6})
    {
        SCOPED_TRACE(testing::Message() << correction * 1e6 << " ppm");
        Feed feed(2, countingSample);
        DriftResampler resampler(2, chunk);
        feed.fill(8192);
        copyThrough(feed, resampler, 64);
        resampler.resample(correction);
        std::vector<float> out(chunk * 2);
        for (int round = 0; round < 10; ++round)
        {
            feed.fill(8192);
            resampler.process(feed.ring, out.data(), chunk);
        }
        ASSERT_GT(resampler.phase(), 0.0);
        resampler.settle();
        ASSERT_EQ(resampler.mode(), DriftResampler::Mode::settling);
        EXPECT_EQ(std::abs(resampler.correction()), DriftResampler::settlingCorrection);
        // At 50 ppm off 1 the phase reaches a whole sample within 10^4 frames.
        size_t rounds = 0;
        while (resampler.inPath() && rounds < 40)
        {
            feed.fill(8192);
            resampler.process(feed.ring, out.data(), chunk);
            ++rounds;
        }
        ASSERT_FALSE(resampler.inPath()) << "never reached a whole sample";
        EXPECT_EQ(resampler.phase(), 0.0);
        EXPECT_EQ(resampler.correction(), 0.0);

        // The frames that follow are copied: entering again at 0 is the identity from
        // exactly the next frame in the ring.
        const int64_t next = feed.written - static_cast<int64_t>(feed.ring.readable() / 2);
        resampler.resample(0.0);
        feed.fill(8192);
        ASSERT_EQ(resampler.process(feed.ring, out.data(), chunk), chunk);
        for (size_t i = 0; i < chunk; ++i)
            ASSERT_EQ(out[i * 2 + 1], countingSample(1, next + static_cast<int64_t>(i))) << i;
    }
}

TEST(DriftResampler, StopsShortWithoutLookAhead)
{
    Feed feed(1, countingSample);
    DriftResampler resampler(1, chunk);
    feed.fill(100);
    copyThrough(feed, resampler, 20);
    resampler.resample(100e-6);
    std::vector<float> out(chunk);
    // 80 frames left: the filter needs halfTaps of look-ahead beyond what it produces.
    const size_t made = resampler.process(feed.ring, out.data(), chunk);
    EXPECT_LT(made, 80u - DriftResampler::halfTaps + 1);
    EXPECT_GT(made, 0u);
    EXPECT_GE(feed.ring.readable(), static_cast<size_t>(DriftResampler::halfTaps));
    resampler.bypass();
    EXPECT_EQ(resampler.mode(), DriftResampler::Mode::bypassed);
    EXPECT_EQ(resampler.phase(), 0.0);
}

} // namespace lumbrel
