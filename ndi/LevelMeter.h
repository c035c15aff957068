#pragma once

// Peak levels of the audio that sources deliver and senders carry, for the page's meters.
//
// A PeakMeter carries the largest absolute sample of one channel from the thread that
// measures it (a frame synchroniser's push side as a source's audio arrives, or the send
// side of the routing cycle as it copies a sender channel) to the GUI thread that reads
// it. The writer raises the value; the reader takes it and leaves 0 behind, so each
// reading covers the audio since the previous one. Both sides are lock-free and allocate
// nothing.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

class PeakMeter
{
public:
    /// The measuring thread (the one writer): raises the peak to at least value.
    void raise(float value)
    {
        float current = peak.load(std::memory_order_relaxed);
        while (value > current &&
               !peak.compare_exchange_weak(current, value, std::memory_order_relaxed))
        {
        }
    }

    /// GUI thread: the peak since the last take, and a fresh start.
    float take() { return peak.exchange(0.0f, std::memory_order_relaxed); }

private:
    std::atomic<float> peak{0.0f};
};

/// The largest absolute value of count samples (NaN counts as nothing). Eight running
/// maxima side by side, so that the loop is not one long chain of dependent comparisons
/// (and the compiler can use vector registers for it).
inline float blockPeak(const float* samples, size_t count)
{
    constexpr size_t lanes = 8;
    std::array<float, lanes> largest{};
    size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (size_t lane = 0; lane < lanes; ++lane)
            largest[lane] = std::max(largest[lane], std::fabs(samples[i + lane]));
    for (; i < count; ++i)
        largest[0] = std::max(largest[0], std::fabs(samples[i]));
    return *std::max_element(largest.begin(), largest.end());
}

/// Copies count samples and returns their peak, in one pass.
inline float copyWithPeak(float* out, const float* in, size_t count)
{
    float largest = 0.0f;
    for (size_t i = 0; i < count; ++i)
    {
        out[i] = in[i];
        largest = std::max(largest, std::fabs(in[i]));
    }
    return largest;
}
