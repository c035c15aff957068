/*
 * The kernel table is built once on first use and shared. process() copies the history and as much
 * of the ring as it may need into window, so the taps of each output lie contiguous. It then walks
 * the position forward by the step, commits only the whole frames passed and saves the last
 * halfTaps of them as the new history. resample(), settle() and bypass() only set mode, correction
 * and phase; settling ends by process() calling bypass() itself.
 */
#include "ndi/DriftResampler.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LUMBREL_RESAMPLER_SSE 1
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lumbrel
{

namespace
{

constexpr double pi = 3.14159265358979323846;

// The power series of I0: the terms are ((x/2)^k / k!)^2, each the previous one times (x/2k)^2,
// stopping once a term falls below 1e-17 of the sum or after 49 terms.
double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 50; ++k)
    {
        const double factor = x / (2.0 * k);
        term *= factor * factor;
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

} // namespace

// There is one row more than tablePhases, because row tablePhases stands for phase 1, so
// interpolating between rows index and index + 1 never reads past the table.
DriftResampler::KernelTable::KernelTable() : coefficients(tablePhases + 1)
{
    const double norm = besselI0(kaiserBeta);
    for (int p = 0; p <= tablePhases; ++p)
    {
        const double phase = static_cast<double>(p) / tablePhases;
        auto& weights = coefficients[static_cast<size_t>(p)];
        for (int j = 0; j < taps; ++j)
        {
            // At phase 0, tap 15 sits at t = 0 and every other tap at a nonzero whole t, where
            // sin(pi t) vanishes, giving the unit impulse. Row tablePhases is that impulse moved
            // to tap 16.
            const double t = static_cast<double>(j - (halfTaps - 1)) - phase;
            const double x = t / halfTaps;
            const double window =
                std::abs(x) >= 1.0 ? 0.0 : besselI0(kaiserBeta * std::sqrt(1.0 - x * x)) / norm;
            const double sinc = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
            weights[static_cast<size_t>(j)] = sinc * window;
        }
    }
}

const DriftResampler::KernelTable& DriftResampler::kernel()
{
    static const KernelTable table;
    return table;
}

// The history starts zero-filled, so the first outputs see silence before the first frame. The
// window has room for halfTaps + 2 * maxChunkFrames frames beyond the history.
DriftResampler::DriftResampler(size_t channelCount, size_t maxChunkFrames)
    : channels(channelCount), window((2 * halfTaps + 2 * maxChunkFrames) * channelCount),
      history(halfTaps * channelCount)
{
}

void DriftResampler::resample(double correction)
{
    currentMode = Mode::resampling;
    currentCorrection = correction;
}

void DriftResampler::settle()
{
    currentMode = Mode::settling;
    // Below 0.5 the step runs slightly under 1 and the phase falls towards 0; otherwise it runs
    // over 1 until the phase wraps. From phase 0.3 this takes 6000 outputs.
    currentCorrection = currentPhase < 0.5 ? -settlingCorrection : settlingCorrection;
}

void DriftResampler::bypass()
{
    currentMode = Mode::bypassed;
    currentPhase = 0.0;
    currentCorrection = 0.0;
}

void DriftResampler::keepHistory(const SpscRing<float>& ring, size_t frames)
{
    // When fewer than halfTaps frames are taken, the older history shifts to the front: with 5
    // frames, the last 11 history frames move down and the 5 new ones fill slots 11 to 15.
    const size_t kept = std::min(frames, static_cast<size_t>(halfTaps));
    if (kept == 0)
        return;
    float* kept0 = history.data();
    if (kept < static_cast<size_t>(halfTaps))
        std::memmove(kept0, kept0 + kept * channels, (halfTaps - kept) * channels * sizeof(float));
    const auto region = ring.readRegion((frames - kept) * channels, kept * channels);
    float* to = kept0 + (halfTaps - kept) * channels;
    std::memcpy(to, region.first.data, region.first.size * sizeof(float));
    std::memcpy(to + region.first.size, region.second.data, region.second.size * sizeof(float));
}

size_t DriftResampler::process(SpscRing<float>& ring, float* out, size_t maxFrames)
{
    // A window of the history and the look-ahead still in the ring.
    const size_t available = ring.readable() / channels;
    const double step = 1.0 + currentCorrection;
    // Example: 480 outputs at step 1.0001 need ceil(480.048) + 18 = 499 frames; peek is cut
    // further to what the ring holds and the window can take.
    const size_t wanted =
        static_cast<size_t>(std::ceil(static_cast<double>(maxFrames) * step)) + halfTaps + 2;
    const size_t peek =
        std::min({available, wanted, window.size() / channels - static_cast<size_t>(halfTaps)});
    float* frames = window.data();
    std::memcpy(frames, history.data(), halfTaps * channels * sizeof(float));
    const auto region = ring.readRegion(0, peek * channels);
    std::memcpy(frames + halfTaps * channels, region.first.data, region.first.size * sizeof(float));
    std::memcpy(frames + halfTaps * channels + region.first.size, region.second.data,
                region.second.size * sizeof(float));
    const size_t windowFrames = halfTaps + peek;

    const auto& table = kernel().coefficients;
    size_t base = halfTaps; // window index of the next frame not yet taken from the ring
    size_t produced = 0;
    std::array<double, taps> weights{};
    // The last tap reads base + halfTaps, so an output is produced only while that index is inside
    // the window.
    while (produced < maxFrames && base + halfTaps < windowFrames && inPath())
    {
        // Phase 0.3 gives scaled 153.6, so rows 153 and 154 are mixed 0.4 to 0.6.
        const double scaled = currentPhase * tablePhases;
        const auto index =
            std::min(static_cast<size_t>(scaled), static_cast<size_t>(tablePhases - 1));
        const double fraction = scaled - static_cast<double>(index);
        const auto& lower = table[index];
        const auto& upper = table[index + 1];
        for (size_t j = 0; j < static_cast<size_t>(taps); ++j)
            weights[j] = lower[j] + fraction * (upper[j] - lower[j]);
        const float* first = frames + (base - (halfTaps - 1)) * channels;
        float* to = out + produced * channels;
        size_t c = 0;
#if LUMBREL_RESAMPLER_SSE
        // Two neighbouring channels at a time, each summing its taps in order, as below.
        for (; c + 2 <= channels; c += 2)
        {
            __m128d sum = _mm_setzero_pd();
            for (size_t j = 0; j < static_cast<size_t>(taps); ++j)
            {
                const __m128 pair = _mm_castsi128_ps(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + j * channels + c)));
                sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(weights[j]), _mm_cvtps_pd(pair)));
            }
            const __m128 result = _mm_cvtpd_ps(sum);
            _mm_store_ss(to + c, result);
            _mm_store_ss(to + c + 1, _mm_shuffle_ps(result, result, 1));
        }
#endif
        for (; c < channels; ++c)
        {
            double sum = 0.0;
            for (size_t j = 0; j < static_cast<size_t>(taps); ++j)
                sum += weights[j] * first[j * channels + c];
            to[c] = static_cast<float>(sum);
        }
        ++produced;

        // The whole part of the new position is how many source frames are passed: phase 0.9 plus
        // step 1.0002 is 1.9002, so base moves by 1 and the phase becomes 0.9002.
        const double before = currentPhase;
        double position = currentPhase + step;
        const double whole = std::floor(position);
        position -= whole;
        base += static_cast<size_t>(whole);
        currentPhase = position;
        // Back on a whole sample: the resampler leaves the path.
        if (currentMode == Mode::settling &&
            ((step < 1.0 && position > before) || (step > 1.0 && position < before)))
        {
            // Leaving just below 1 means the nearest whole sample is the next frame, so base moves
            // on to it; just above 0, base already stands there.
            if (position > 0.5)
                ++base;
            bypass();
        }
    }
    // Only the frames the position passed are committed, so the look-ahead stays in the ring for
    // the next call, and the halfTaps frames before base become the history.
    const size_t taken = base - halfTaps;
    ring.commitRead(taken * channels);
    std::memcpy(history.data(), frames + (base - halfTaps) * channels,
                halfTaps * channels * sizeof(float));
    return produced;
}

} // namespace lumbrel
