#pragma once

// The frame synchroniser in front of a receiver: it buffers the audio that arrives from
// a source in whatever block size the source sends, and hands it out in exactly the
// block size the caller asks for, at the caller's pace.
//
// push() runs on the thread that delivers the source's audio (a local sender's thread);
// capture() and release() run on the capturing thread. The two sides share a short
// critical section that only copies samples. Memory is allocated only when the source's
// format (channel count or rate) changes, or when a caller asks for a larger block than
// before; a steady stream allocates nothing.
//
// This in-process synchroniser does no rate conversion: audio at another rate than the
// requested one passes through at its own rate.

#include "NdiLib.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace lumbrel::ndi
{

class FrameSync
{
public:
    FrameSync() = default;
    FrameSync(const FrameSync&) = delete;
    FrameSync& operator=(const FrameSync&) = delete;

    /// Appends a block of the source's audio. When the buffer is full the oldest samples
    /// are dropped (counted in droppedSamples()).
    void push(const NDIlib_audio_frame_v2_t& frame);

    /// Fills frame with exactly numSamples samples of numChannels channels (0: the
    /// source's count). Missing audio is silence (counted in underrunSamples()). Before
    /// any audio arrived the frame holds 0 channels and 0 samples.
    void capture(NDIlib_audio_frame_v2_t& frame, int sampleRate, int numChannels, int numSamples);

    /// Gives back the buffer of a captured frame.
    void release(NDIlib_audio_frame_v2_t& frame);

    uint64_t droppedSamples() const;
    uint64_t underrunSamples() const;

private:
    enum class State
    {
        waitingForAudio, ///< nothing has arrived yet: captures are empty
        running,         ///< audio has arrived: captures always deliver full blocks
    };

    static constexpr int bufferSeconds = 1;
    static constexpr size_t maxOutstandingCaptures = 8;

    struct CaptureBuffer
    {
        std::vector<float> samples;
        bool inUse = false;
    };

    float* takeCaptureBuffer(size_t floats);

    mutable std::mutex mutex;
    State state = State::waitingForAudio;
    int channels = 0;
    int sampleRate = 0;
    size_t capacity = 0; // samples per channel
    size_t readPos = 0;
    size_t fill = 0;
    std::vector<float> ring; // planar: channel c at c * capacity
    uint64_t dropped = 0;
    uint64_t underruns = 0;
    std::array<CaptureBuffer, maxOutstandingCaptures> captureBuffers;
};

} // namespace lumbrel::ndi
