#pragma once

// What the frame-synchroniser tests share: test signals whose samples say where they came
// from, a simulation of a source's clock and a capture's clock that alternates pushes and
// captures in the order the clocks dictate (far faster than real time), and a sine fit.

#include "ndi/FrameSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace lumbrel
{
constexpr double pi = 3.14159265358979323846;

/// A sample that says where it came from: never 0, distinct over 2^20 samples per channel.
inline float countingSample(int channel, int64_t index)
{
    return static_cast<float>((index % (1 << 20)) + 1 + channel * (1 << 21)) / (1 << 23);
}

using Signal = std::function<float(int channel, int64_t index)>;

inline Signal counting()
{
    return [](int channel, int64_t index) { return countingSample(channel, index); };
}

inline Signal sine(double frequency, double rate)
{
    return [frequency, rate](int channel, int64_t index)
    {
        const double t = static_cast<double>(index % static_cast<int64_t>(rate * 1000)) / rate;
        return static_cast<float>((0.5 - 0.1 * channel) * std::sin(2.0 * pi * frequency * t));
    };
}

inline void pushBlock(FrameSync& sync, const Signal& signal, int channels, int samples,
                      int64_t first, int rate)
{
    std::vector<float> data(static_cast<size_t>(channels * samples));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            data[static_cast<size_t>(c * samples + i)] = signal(c, first + i);
    NDIlib_audio_frame_v2_t frame;
    frame.sample_rate = rate;
    frame.no_channels = channels;
    frame.no_samples = samples;
    frame.p_data = data.data();
    frame.channel_stride_in_bytes = samples * 4;
    sync.push(frame);
}

/// Two clocks: the source sends blocks of sourceBlock at sourceRate x (1 + drift), the
/// capture asks for captureBlock at captureRate.
struct Clocks
{
    int sourceRate = 48000;
    int sourceBlock = 480;
    double drift = 0.0;
    int captureRate = 48000;
    int captureBlock = 512;
    int channels = 2;
    double sourceLead = 0.0;   ///< seconds the source starts before the capture
    double captureDrift = 0.0; ///< the capture's clock runs at captureRate x (1 + this)
};

struct Run
{
    std::vector<std::vector<float>> captured; ///< per channel, when kept
    double minFill = 1e9;
    double maxFill = 0.0;
    double maxCorrectionPpm = 0.0;
    uint64_t underrunsAfterSettling = 0;
    uint64_t dropsAfterSettling = 0;
    int lostCycles = 0;
};

/// Both clocks, running on from call to call (the clocks may change in between).
class Simulation
{
public:
    Simulation(FrameSync& frameSync, const Clocks& initialClocks, Signal generator)
        : sync(frameSync), clocks(initialClocks), signal(std::move(generator)),
          nextPush(-initialClocks.sourceLead)
    {
    }

    /// Runs until the given simulated time. held(t) holds the source back (it delivers its
    /// backlog at once afterwards, as a network does after a stall). Counters and fill are
    /// watched from settleSeconds on.
    Run runUntil(double seconds, double settleSeconds, bool keep,
                 const std::function<bool(double)>& held = {})
    {
        Run run;
        if (keep)
            run.captured.resize(static_cast<size_t>(clocks.channels));
        uint64_t underrunsAtSettle = sync.underrunSamples();
        uint64_t dropsAtSettle = sync.droppedSamples();
        bool settled = false;
        const double capturePeriod = static_cast<double>(clocks.captureBlock) /
                                     (clocks.captureRate * (1.0 + clocks.captureDrift));
        while (nextCapture < seconds)
        {
            // The block due at nextPush arrives lateness() later, never before the one sent
            // before it; the capture due at nextCapture happens captureDelay() later.
            if (!arrivalKnown)
            {
                const double late =
                    lateness ? lateness(sent / std::max(clocks.sourceBlock, 1)) : 0.0;
                nextArrival = std::max(lastArrival, nextPush + late);
                arrivalKnown = true;
            }
            const double captureAt = nextCapture + (captureDelay ? captureDelay(nextCapture) : 0.0);
            if (nextArrival <= captureAt && !(held && held(nextCapture)))
            {
                pushBlock(sync, signal, clocks.channels, clocks.sourceBlock, sent,
                          clocks.sourceRate);
                sent += clocks.sourceBlock;
                nextPush += clocks.sourceBlock / (clocks.sourceRate * (1.0 + clocks.drift));
                lastArrival = nextArrival;
                arrivalKnown = false;
                continue;
            }
            if (!settled && nextCapture >= settleSeconds)
            {
                settled = true;
                underrunsAtSettle = sync.underrunSamples();
                dropsAtSettle = sync.droppedSamples();
            }
            if (lostCycle && lostCycle(nextCapture))
            {
                // The capture's device loses the cycle: its clock falls behind real time.
                nextCapture += capturePeriod;
                ++run.lostCycles;
                continue;
            }
            NDIlib_audio_frame_v2_t frame;
            sync.capture(frame, clocks.captureRate, 0, clocks.captureBlock);
            if (keep && frame.p_data != nullptr)
                for (int c = 0; c < clocks.channels; ++c)
                    run.captured[static_cast<size_t>(c)].insert(
                        run.captured[static_cast<size_t>(c)].end(),
                        frame.p_data + c * frame.no_samples,
                        frame.p_data + (c + 1) * frame.no_samples);
            sync.release(frame);
            nextCapture += capturePeriod;
            if (settled)
            {
                run.minFill = std::min(run.minFill, sync.fillSeconds());
                run.maxFill = std::max(run.maxFill, sync.fillSeconds());
                run.maxCorrectionPpm =
                    std::max(run.maxCorrectionPpm, std::abs(sync.correctionPpm()));
            }
        }
        run.underrunsAfterSettling = settled ? sync.underrunSamples() - underrunsAtSettle : 0;
        run.dropsAfterSettling = settled ? sync.droppedSamples() - dropsAtSettle : 0;
        return run;
    }

    FrameSync& sync;
    Clocks clocks;
    Signal signal;
    std::function<bool(double)> lostCycle; ///< whether the capture's cycle at t is lost
    /// Seconds by which the source's block n arrives late (none: on time).
    std::function<double(int64_t block)> lateness;
    /// Seconds by which the capture due at t happens late: its device stalled, and then
    /// runs the missed cycles back to back (none: on time).
    std::function<double(double t)> captureDelay;
    int64_t sent = 0;
    double nextPush = 0.0;
    double nextCapture = 0.0;
    double nextArrival = 0.0;
    double lastArrival = -1e9;
    bool arrivalKnown = false;
};

inline Run simulate(FrameSync& sync, const Clocks& clocks, const Signal& signal, double seconds,
                    double settleSeconds, bool keep, const std::function<bool(double)>& held = {})
{
    Simulation simulation(sync, clocks, signal);
    return simulation.runUntil(seconds, settleSeconds, keep, held);
}

/// Index of the first captured sample that is audio (not the priming silence).
inline size_t firstAudio(const std::vector<float>& samples)
{
    size_t i = 0;
    while (i < samples.size() && samples[i] == 0.0f)
        ++i;
    return i;
}

/// Checks that samples, from their first audio on, are channel 0's counting signal sample
/// for sample (add context with SCOPED_TRACE).
inline void expectCountingFromFirstAudio(const std::vector<float>& samples)
{
    const size_t start = firstAudio(samples);
    for (size_t i = start; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], countingSample(0, static_cast<int64_t>(i - start))) << i;
}

struct Order
{
    size_t samples = 0; ///< audio samples looked at (silence is skipped)
    size_t wrong = 0;   ///< not one of the channel's own samples, repeated or backwards
    size_t breaks = 0;  ///< forward jumps
};

/// Checks that samples hold only the counting signal's samples of that channel, in order.
inline Order orderOf(const std::vector<float>& samples, size_t from, int channel)
{
    constexpr int64_t period = 1 << 20;
    Order order;
    int64_t previous = -1;
    for (size_t i = from; i < samples.size(); ++i)
    {
        if (samples[i] == 0.0f)
            continue;
        ++order.samples;
        const double scaled = static_cast<double>(samples[i]) * (1 << 23);
        const auto index = static_cast<int64_t>(std::floor(scaled)) - 1 - channel * (1 << 21);
        if (scaled != std::floor(scaled) || index < 0 || index >= period)
        {
            ++order.wrong;
            continue;
        }
        if (previous >= 0)
        {
            const int64_t step = (index - previous + period) % period;
            if (step == 0 || step > period / 2)
                ++order.wrong;
            else if (step != 1)
                ++order.breaks;
        }
        previous = index;
    }
    return order;
}

/// Solves a 4x4 system in place (Gaussian elimination with pivoting).
inline std::array<double, 4> solve(std::array<std::array<double, 5>, 4> m)
{
    for (size_t col = 0; col < 4; ++col)
    {
        size_t pivot = col;
        for (size_t row = col + 1; row < 4; ++row)
            if (std::abs(m[row][col]) > std::abs(m[pivot][col]))
                pivot = row;
        std::swap(m[col], m[pivot]);
        for (size_t row = 0; row < 4; ++row)
        {
            if (row == col || m[col][col] == 0.0)
                continue;
            const double factor = m[row][col] / m[col][col];
            for (size_t k = col; k < 5; ++k)
                m[row][k] -= factor * m[col][k];
        }
    }
    std::array<double, 4> x{};
    for (size_t i = 0; i < 4; ++i)
        x[i] = m[i][4] / m[i][i];
    return x;
}

struct Tone
{
    double frequency = 0.0;
    double thdnDb = 0.0;
};

/// Fits a sine (amplitude, phase, offset and frequency, least squares) to the samples and
/// gives its frequency and the power of everything else relative to it.
inline Tone analyse(const float* x, size_t n, double rate, double guess)
{
    double omega = 2.0 * pi * guess / rate;
    double a = 0.0;
    double b = 0.0;
    double d = 0.0;
    for (int iteration = 0; iteration < 8; ++iteration)
    {
        std::array<std::array<double, 5>, 4> m{};
        for (size_t i = 0; i < n; ++i)
        {
            const double t = static_cast<double>(i) - static_cast<double>(n) / 2.0;
            const double c = std::cos(omega * t);
            const double s = std::sin(omega * t);
            const double basis[4] = {c, s, 1.0, t * (-a * s + b * c)};
            const double residual =
                iteration == 0 ? static_cast<double>(x[i]) : x[i] - (a * c + b * s + d);
            const int used = iteration == 0 ? 3 : 4;
            for (int r = 0; r < used; ++r)
            {
                for (int k = 0; k < used; ++k)
                    m[static_cast<size_t>(r)][static_cast<size_t>(k)] += basis[r] * basis[k];
                m[static_cast<size_t>(r)][4] += basis[r] * residual;
            }
        }
        if (iteration == 0)
        {
            m[3][3] = 1.0;
            const auto p = solve(m);
            a = p[0];
            b = p[1];
            d = p[2];
        }
        else
        {
            const auto p = solve(m);
            a += p[0];
            b += p[1];
            d += p[2];
            omega += p[3];
        }
    }
    double signal = 0.0;
    double rest = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) - static_cast<double>(n) / 2.0;
        const double fit = a * std::cos(omega * t) + b * std::sin(omega * t);
        signal += fit * fit;
        const double e = x[i] - fit - d;
        rest += e * e;
    }
    return {omega * rate / (2.0 * pi), 10.0 * std::log10(rest / signal)};
}

} // namespace lumbrel
