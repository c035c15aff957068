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

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LUMBREL_LEVEL_METER_SSE 1
#endif

namespace lumbrel
{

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

/// Copies count samples when Copy, and returns their peak: eight lanes of maxima in two
/// vector registers, and the sign cleared by a mask. max(|x|, largest) keeps largest when
/// x is NaN, so a NaN counts as nothing.
template <bool Copy> inline float copyAndPeakNarrow(float* out, const float* in, size_t count)
{
    size_t i = 0;
    float largest = 0.0f;
#if LUMBREL_LEVEL_METER_SSE
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 low = _mm_setzero_ps();
    __m128 high = _mm_setzero_ps();
    for (; i + 8 <= count; i += 8)
    {
        const __m128 a = _mm_loadu_ps(in + i);
        const __m128 b = _mm_loadu_ps(in + i + 4);
        if constexpr (Copy)
        {
            _mm_storeu_ps(out + i, a);
            _mm_storeu_ps(out + i + 4, b);
        }
        low = _mm_max_ps(_mm_and_ps(a, magnitude), low);
        high = _mm_max_ps(_mm_and_ps(b, magnitude), high);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(low, high));
    largest = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
#endif
    for (; i < count; ++i)
    {
        if constexpr (Copy)
            out[i] = in[i];
        const float value = std::fabs(in[i]);
        if (value > largest) // false for NaN
            largest = value;
    }
    return largest;
}
/// The largest absolute value of count samples (NaN counts as nothing).
inline float blockPeak(const float* samples, size_t count)
{
    return copyAndPeakNarrow<false>(nullptr, samples, count);
}

} // namespace lumbrel

// 256-bit registers, for processors that have them (chosen at run time). GCC and Clang
// compile one function for AVX through its target attribute; MSVC compiles the intrinsics
// of any instruction set in any function.
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define LUMBREL_LEVEL_METER_WIDE 1
#include <immintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#if defined(__GNUC__) || defined(__clang__)
#define LUMBREL_LEVEL_METER_TARGET(features) __attribute__((target(features)))
#else
#define LUMBREL_LEVEL_METER_TARGET(features)
#endif
namespace lumbrel
{
/// The same as copyAndPeakNarrow<true> with 256-bit registers.
LUMBREL_LEVEL_METER_TARGET("avx")
inline float copyAndPeakWide(float* out, const float* in, size_t count)
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 low = _mm256_setzero_ps();
    __m256 high = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
    {
        const __m256 a = _mm256_loadu_ps(in + i);
        const __m256 b = _mm256_loadu_ps(in + i + 8);
        _mm256_storeu_ps(out + i, a);
        _mm256_storeu_ps(out + i + 8, b);
        low = _mm256_max_ps(_mm256_and_ps(a, magnitude), low);
        high = _mm256_max_ps(_mm256_and_ps(b, magnitude), high);
    }
    const __m256 both = _mm256_max_ps(low, high);
    const __m128 four = _mm_max_ps(_mm256_castps256_ps128(both), _mm256_extractf128_ps(both, 1));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, four);
    const float largest = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
    return std::max(largest, copyAndPeakNarrow<true>(out + i, in + i, count - i));
}

/// Whether the processor has AVX and the system saves its registers on a thread switch.
#if defined(_MSC_VER)
LUMBREL_LEVEL_METER_TARGET("xsave") inline bool detectWideRegisters()
{
    int registers[4] = {};
    __cpuid(registers, 1);
    const bool avx = (registers[2] & (1 << 28)) != 0;
    const bool systemSavesRegisters = (registers[2] & (1 << 27)) != 0; // OSXSAVE
    // XCR0 bits 1 and 2: the SSE and the AVX state are saved.
    return avx && systemSavesRegisters && (_xgetbv(0) & 0x6) == 0x6;
}
#else
inline bool detectWideRegisters()
{
    return __builtin_cpu_supports("avx");
}
#endif

inline bool hasWideRegisters()
{
    static const bool has = detectWideRegisters();
    return has;
}
} // namespace lumbrel
#undef LUMBREL_LEVEL_METER_TARGET
#endif

namespace lumbrel
{

/// Copies count samples and returns their peak, in one pass.
inline float copyWithPeak(float* out, const float* in, size_t count)
{
#if LUMBREL_LEVEL_METER_WIDE
    if (hasWideRegisters())
        return copyAndPeakWide(out, in, count);
#endif
    return copyAndPeakNarrow<true>(out, in, count);
}

} // namespace lumbrel
