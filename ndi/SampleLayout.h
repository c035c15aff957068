#pragma once

// Moving samples between the planar layout of frames (one run of samples per channel) and
// the interleaved layout of the frame synchroniser's ring (one frame after another). Pure
// copies, bit-exact; vectorised for one, two and any multiple of four channels, scalar for
// the rest. Any thread; nothing is allocated.

#include <cstddef>

namespace lumbrel
{

/// Interleaves `frames` frames of `channels` planes: channel c of frame i is read from
/// planar[c * strideFloats + i] and written to interleaved[i * channels + c].
void interleaveSamples(const float* planar, size_t strideFloats, size_t channels, size_t frames,
                       float* interleaved);

/// The reverse: channel c of interleaved frame i is written to planes[c][offset + i].
void deinterleaveSamples(const float* interleaved, size_t channels, size_t frames,
                         float* const* planes, size_t offset);

} // namespace lumbrel
