#include "FrameSync.h"

#include <algorithm>
#include <cstring>

namespace lumbrel::ndi
{

void FrameSync::push(const NDIlib_audio_frame_v2_t& frame)
{
    if (frame.p_data == nullptr || frame.no_channels <= 0 || frame.no_samples <= 0 ||
        frame.sample_rate <= 0)
        return;

    const auto strideFloats =
        frame.channel_stride_in_bytes > 0
            ? static_cast<size_t>(frame.channel_stride_in_bytes) / sizeof(float)
            : static_cast<size_t>(frame.no_samples);
    const auto count = static_cast<size_t>(frame.no_samples);

    std::lock_guard lock(mutex);
    if (frame.no_channels != channels || frame.sample_rate != sampleRate)
    {
        // A new format starts a new stream: what was buffered belongs to the old one.
        channels = frame.no_channels;
        sampleRate = frame.sample_rate;
        capacity = static_cast<size_t>(sampleRate) * bufferSeconds;
        ring.assign(capacity * static_cast<size_t>(channels), 0.0f);
        readPos = 0;
        fill = 0;
    }
    state = State::running;

    // Only the newest `capacity` samples of an oversized block can be kept.
    const size_t skip = count > capacity ? count - capacity : 0;
    const size_t toWrite = count - skip;
    if (fill + toWrite > capacity)
    {
        const size_t overflow = fill + toWrite - capacity;
        readPos = (readPos + overflow) % capacity;
        fill -= overflow;
        dropped += overflow;
    }
    dropped += skip;

    const size_t writePos = (readPos + fill) % capacity;
    const size_t firstPart = std::min(toWrite, capacity - writePos);
    for (int c = 0; c < channels; ++c)
    {
        const float* source = frame.p_data + static_cast<size_t>(c) * strideFloats + skip;
        float* channelRing = ring.data() + static_cast<size_t>(c) * capacity;
        std::memcpy(channelRing + writePos, source, firstPart * sizeof(float));
        std::memcpy(channelRing, source + firstPart, (toWrite - firstPart) * sizeof(float));
    }
    fill += toWrite;
}

void FrameSync::capture(NDIlib_audio_frame_v2_t& frame, int requestedRate, int numChannels,
                        int numSamples)
{
    frame = NDIlib_audio_frame_v2_t{};
    frame.no_channels = 0;
    frame.sample_rate = requestedRate;

    std::lock_guard lock(mutex);
    if (state == State::waitingForAudio || numSamples <= 0)
        return;

    const int outChannels = numChannels > 0 ? numChannels : channels;
    const auto count = static_cast<size_t>(numSamples);
    float* out = takeCaptureBuffer(count * static_cast<size_t>(outChannels));
    if (out == nullptr)
        return; // every buffer is out: the caller did not release its captures

    const size_t available = std::min(fill, count);
    const size_t firstPart = std::min(available, capacity - readPos);
    for (int c = 0; c < outChannels; ++c)
    {
        float* destination = out + static_cast<size_t>(c) * count;
        if (c < channels)
        {
            const float* channelRing = ring.data() + static_cast<size_t>(c) * capacity;
            std::memcpy(destination, channelRing + readPos, firstPart * sizeof(float));
            std::memcpy(destination + firstPart, channelRing,
                        (available - firstPart) * sizeof(float));
            std::fill(destination + available, destination + count, 0.0f);
        }
        else
        {
            std::fill(destination, destination + count, 0.0f);
        }
    }
    readPos = capacity > 0 ? (readPos + available) % capacity : 0;
    fill -= available;
    underruns += count - available;

    frame.sample_rate = sampleRate;
    frame.no_channels = outChannels;
    frame.no_samples = numSamples;
    frame.p_data = out;
    frame.channel_stride_in_bytes = numSamples * static_cast<int>(sizeof(float));
}

void FrameSync::release(NDIlib_audio_frame_v2_t& frame)
{
    if (frame.p_data == nullptr)
        return;
    std::lock_guard lock(mutex);
    for (auto& buffer : captureBuffers)
        if (buffer.inUse && buffer.samples.data() == frame.p_data)
            buffer.inUse = false;
    frame.p_data = nullptr;
}

float* FrameSync::takeCaptureBuffer(size_t floats)
{
    for (auto& buffer : captureBuffers)
    {
        if (buffer.inUse)
            continue;
        if (buffer.samples.size() < floats)
            buffer.samples.resize(floats);
        buffer.inUse = true;
        return buffer.samples.data();
    }
    return nullptr;
}

uint64_t FrameSync::droppedSamples() const
{
    std::lock_guard lock(mutex);
    return dropped;
}

uint64_t FrameSync::underrunSamples() const
{
    std::lock_guard lock(mutex);
    return underruns;
}

} // namespace lumbrel::ndi
