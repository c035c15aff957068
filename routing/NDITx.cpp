/*
 * Sends each sender's audio once per routing cycle from the receivers' frame rings.
 * resolveRouting() flattens the sender and mapping tables into senderPlans, each a slice of
 * channelSources that points straight at a source's ring and captured flags. process() walks those
 * plans and copies each live source channel into the sender's frame, measuring its peak when
 * metering is on. It zeroes the other channels and sends only frames that got some source audio.
 */
#include "routing/NDITx.h"

#include "model/RoutingLimits.h"

#include <algorithm>
#include <cstring>

namespace lumbrel
{

NDITx::NDITx(SenderOutputTable& outputs, FrameRingTable& rings, CapturedFlagTable& flags,
             SenderMappingTable& mappings, const int32_t& currentRingIndex)
    : senderOutputs(outputs), frameRings(rings), capturedFlags(flags), senderMappings(mappings),
      ringIndex(currentRingIndex)
{
    // Room for the largest routing there may be, so that resolving never allocates.
    senderPlans.reserve(maxSenders);
    channelSources.reserve(maxSenders * maxChannelsPerSender);
    resolveRouting();
}

void NDITx::resolveRouting()
{
    senderPlans.clear();
    channelSources.clear();
    // Senders without mappings get no plan, so process() neither fills nor sends them.
    for (auto& [senderName, output] : senderOutputs)
    {
        const auto mappings = senderMappings.find(senderName);
        if (mappings == senderMappings.end() || mappings->second->empty())
            continue;
        // A plan covers the fewer of the frame's channels and the mapped ones. For example, a
        // 4-channel frame with 2 mappings plans 2, and process() leaves channels 2 and 3 silent.
        const auto channels =
            std::min(static_cast<size_t>(std::max(0, output->audioFrame.no_channels)),
                     mappings->second->size());
        SenderPlan plan;
        plan.output = output.get();
        plan.first = channelSources.size();
        plan.count = channels;
        for (size_t channel = 0; channel < channels; ++channel)
        {
            const auto& mapping = (*mappings->second)[channel];
            ChannelSource source;
            source.sourceChannel = mapping.sourceChannel;
            // A negative sourceChannel marks an unmapped channel; it keeps a null ring and reads
            // as silence.
            if (mapping.sourceChannel >= 0)
            {
                const auto ring = frameRings.find(mapping.sourceName);
                const auto captured = capturedFlags.find(mapping.sourceName);
                // Both lookups must succeed. A source lacking either a ring or flags keeps null
                // pointers and is silent.
                if (ring != frameRings.end() && captured != capturedFlags.end())
                {
                    source.ring = ring->second.get();
                    source.captured = captured->second.get();
                }
            }
            channelSources.push_back(source);
        }
        senderPlans.push_back(plan);
    }
}

const NDIlib_audio_frame_v2_t* NDITx::liveFrame(const ChannelSource& source, int pos,
                                                int numSamples)
{
    // The checks run in order: mapped, ring present, ring valid, this slot captured. captured is
    // dereferenced only once ring is non-null, and resolveRouting() sets the two together.
    if (source.sourceChannel < 0 || source.ring == nullptr || !source.ring->valid ||
        !(*source.captured)[static_cast<size_t>(pos)])
        return nullptr;
    const auto& frame = source.ring->frames[static_cast<size_t>(pos)];
    // Never read outside the captured frame: a channel the source does not have, or a
    // frame of another block size (after a device restart), is silence.
    if (frame.no_samples == 0 || frame.p_data == nullptr || frame.no_samples != numSamples ||
        source.sourceChannel >= frame.no_channels)
        return nullptr;
    return &frame;
}

void NDITx::process()
{
    if (!isReady())
        return;

    // ringIndex is read once, so every sender in the cycle reads the same slot.
    const int pos = ringIndex;
    const bool metering = levelMetering.load(std::memory_order_relaxed);
    for (const auto& plan : senderPlans)
    {
        auto& frame = plan.output->audioFrame;
        const int numSamples = frame.no_samples;
        // Channels are planar: channel c starts c × no_samples floats into p_data. With 512
        // samples, for example, channel 2 starts at offset 1024, both in the sender's frame and in
        // the source frame.
        const auto count = static_cast<size_t>(numSamples);
        bool sent = false;
        for (size_t channel = 0; channel < static_cast<size_t>(frame.no_channels); ++channel)
        {
            float* out = frame.p_data + channel * count;
            const auto* source =
                channel < plan.count
                    ? liveFrame(channelSources[plan.first + channel], pos, numSamples)
                    : nullptr;
            if (source != nullptr)
            {
                const auto sourceChannel =
                    static_cast<size_t>(channelSources[plan.first + channel].sourceChannel);
                const float* in = source->p_data + sourceChannel * count;
                if (metering)
                    plan.output->channelPeaks[channel].raise(copyWithPeak(out, in, count));
                else
                    std::memcpy(out, in, count * sizeof(float));
                sent = true;
            }
            else
            {
                // Silence is written explicitly, so a channel whose source drops out does not
                // carry the previous cycle's samples in the reused frame.
                std::fill(out, out + count, 0.0f);
            }
        }
        // A sender whose channels are all silent sends nothing this cycle; one live channel is
        // enough to send the whole frame.
        if (sent && plan.output->instance != nullptr)
            NDIlib_send_send_audio_v2(plan.output->instance, &frame);
    }
}

} // namespace lumbrel
