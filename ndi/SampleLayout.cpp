/*
 * Converts audio between planar runs, one per channel, and interleaved frames, in both directions.
 * Each function copies one channel with a single memcpy. When SSE2 is available, two channels go
 * through unpack or shuffle steps and any multiple of four channels through 4 x 4 transposes. A
 * scalar loop then finishes the frames the vector loop left, starting from where it stopped, and
 * does all the work for other channel counts.
 */
#include "ndi/SampleLayout.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// Defined only when the compiler targets SSE2 or x64; otherwise the #if blocks drop out and only
// the scalar loops run.
#define LUMBREL_SAMPLE_LAYOUT_SSE 1
#endif

namespace lumbrel
{

void interleaveSamples(const float* planar, size_t strideFloats, size_t channels, size_t frames,
                       float* interleaved)
{
    // With one channel both layouts are the same run of samples, so the stride plays no part and
    // one copy serves.
    if (channels == 1)
    {
        std::memcpy(interleaved, planar, frames * sizeof(float));
        return;
    }
    // i counts frames already written. The vector loops leave it at the largest multiple of four
    // not above frames: 10 frames stop at 8, and the scalar loop writes frames 8 and 9.
    size_t i = 0;
#if LUMBREL_SAMPLE_LAYOUT_SSE
    if (channels == 2)
    {
        const float* left = planar;
        const float* right = planar + strideFloats;
        for (; i + 4 <= frames; i += 4)
        {
            const __m128 l = _mm_loadu_ps(left + i);
            const __m128 r = _mm_loadu_ps(right + i);
            // unpacklo gives l0 r0 l1 r1 and unpackhi gives l2 r2 l3 r3, so the eight stored
            // floats are frames i to i+3 in order.
            _mm_storeu_ps(interleaved + 2 * i, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(interleaved + 2 * i + 4, _mm_unpackhi_ps(l, r));
        }
    }
    else if (channels % 4 == 0)
    {
        // Four frames of four channels at a time: a 4 x 4 transpose.
        for (; i + 4 <= frames; i += 4)
        {
            float* out = interleaved + i * channels;
            for (size_t c = 0; c < channels; c += 4)
            {
                __m128 a = _mm_loadu_ps(planar + c * strideFloats + i);
                __m128 b = _mm_loadu_ps(planar + (c + 1) * strideFloats + i);
                __m128 d = _mm_loadu_ps(planar + (c + 2) * strideFloats + i);
                __m128 e = _mm_loadu_ps(planar + (c + 3) * strideFloats + i);
                // After the transpose, a holds channels c to c+3 of frame i, b those of frame i+1,
                // and so on, so each vector is stored in its own frame's row of the output.
                _MM_TRANSPOSE4_PS(a, b, d, e);
                _mm_storeu_ps(out + c, a);
                _mm_storeu_ps(out + channels + c, b);
                _mm_storeu_ps(out + 2 * channels + c, d);
                _mm_storeu_ps(out + 3 * channels + c, e);
            }
        }
    }
#endif
    for (; i < frames; ++i)
        for (size_t c = 0; c < channels; ++c)
            interleaved[i * channels + c] = planar[c * strideFloats + i];
}

void deinterleaveSamples(const float* interleaved, size_t channels, size_t frames,
                         float* const* planes, size_t offset)
{
    if (channels == 1)
    {
        std::memcpy(planes[0] + offset, interleaved, frames * sizeof(float));
        return;
    }
    // As in interleaveSamples, the vector paths leave i at the last multiple of four and the loop
    // below takes the remainder.
    size_t i = 0;
#if LUMBREL_SAMPLE_LAYOUT_SSE
    if (channels == 2)
    {
        float* left = planes[0] + offset;
        float* right = planes[1] + offset;
        for (; i + 4 <= frames; i += 4)
        {
            const __m128 first = _mm_loadu_ps(interleaved + 2 * i);
            const __m128 second = _mm_loadu_ps(interleaved + 2 * i + 4);
            // Selector 2,0,2,0 takes elements 0 and 2 of each input, which are the left samples of
            // four frames; 3,1,3,1 takes the right ones.
            _mm_storeu_ps(left + i, _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(right + i, _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
    else if (channels % 4 == 0)
    {
        for (; i + 4 <= frames; i += 4)
        {
            const float* in = interleaved + i * channels;
            for (size_t c = 0; c < channels; c += 4)
            {
                __m128 a = _mm_loadu_ps(in + c);
                __m128 b = _mm_loadu_ps(in + channels + c);
                __m128 d = _mm_loadu_ps(in + 2 * channels + c);
                __m128 e = _mm_loadu_ps(in + 3 * channels + c);
                _MM_TRANSPOSE4_PS(a, b, d, e);
                _mm_storeu_ps(planes[c] + offset + i, a);
                _mm_storeu_ps(planes[c + 1] + offset + i, b);
                _mm_storeu_ps(planes[c + 2] + offset + i, d);
                _mm_storeu_ps(planes[c + 3] + offset + i, e);
            }
        }
    }
#endif
    // Walks each channel from frame i with a stride of channels through the input; when no vector
    // path applies, i is still 0 and this loop copies everything.
    for (size_t c = 0; c < channels; ++c)
    {
        float* out = planes[c] + offset;
        const float* source = interleaved + i * channels + c;
        for (size_t k = i; k < frames; ++k, source += channels)
            out[k] = *source;
    }
}

} // namespace lumbrel
