#include "NDITx.h"

#include <algorithm>
#include <cstring>

NDITx::NDITx(SenderOutputTable& outputs, FrameRingTable& rings, CapturedFlagTable& flags,
             SenderMappingTable& mappings, const int32_t& currentRingIndex)
    : senderOutputs(outputs), frameRings(rings), capturedFlags(flags), senderMappings(mappings),
      ringIndex(currentRingIndex)
{
}

const NDIlib_audio_frame_v2_t* NDITx::liveFrame(const SenderChannelMapping& mapping, int pos,
                                                int numSamples) const
{
    if (mapping.sourceChannel < 0)
        return nullptr;
    const auto ring = frameRings.find(mapping.sourceName);
    if (ring == frameRings.end() || !ring->second->valid)
        return nullptr;
    const auto flags = capturedFlags.find(mapping.sourceName);
    if (flags == capturedFlags.end() || !(*flags->second)[static_cast<size_t>(pos)])
        return nullptr;
    const auto& frame = ring->second->frames[static_cast<size_t>(pos)];
    // Never read outside the captured frame: a channel the source does not have, or a
    // frame of another block size (after a device restart), is silence.
    if (frame.no_samples == 0 || frame.p_data == nullptr || frame.no_samples != numSamples ||
        mapping.sourceChannel >= frame.no_channels)
        return nullptr;
    return &frame;
}

void NDITx::process()
{
    if (!isReady())
        return;

    const int pos = ringIndex;
    const bool metering = levelMetering.load(std::memory_order_relaxed);
    for (auto& [senderName, output] : senderOutputs)
    {
        const auto mappings = senderMappings.find(senderName);
        if (mappings == senderMappings.end() || mappings->second->empty())
            continue;

        auto& frame = output->audioFrame;
        const int numSamples = frame.no_samples;
        const auto count = static_cast<size_t>(numSamples);
        const auto numChannels =
            std::min(static_cast<size_t>(frame.no_channels), mappings->second->size());
        bool sent = false;
        for (size_t channel = 0; channel < static_cast<size_t>(frame.no_channels); ++channel)
        {
            float* out = frame.p_data + channel * count;
            const auto* source = channel < numChannels
                                     ? liveFrame((*mappings->second)[channel], pos, numSamples)
                                     : nullptr;
            if (source != nullptr)
            {
                const auto sourceChannel =
                    static_cast<size_t>((*mappings->second)[channel].sourceChannel);
                const float* in = source->p_data + sourceChannel * count;
                if (metering)
                    output->channelPeaks[channel].raise(copyWithPeak(out, in, count));
                else
                    std::memcpy(out, in, count * sizeof(float));
                sent = true;
            }
            else
            {
                std::fill(out, out + count, 0.0f);
            }
        }
        if (sent && output->instance != nullptr)
            NDIlib_send_send_audio_v2(output->instance, &frame);
    }
}
