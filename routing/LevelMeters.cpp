/*
 * Switches peak measuring across the send side and every receiver's frame synchroniser, and builds
 * a level reading from what was measured since the last one. read() walks the receivers and then
 * the sender outputs, so the reading keeps the order of each table.
 */
#include "routing/LevelMeters.h"

#include "ndi/FrameSync.h"

#include <algorithm>

namespace lumbrel
{

void LevelMeters::switchTo(bool measure, NDITx* sendSide, const ReceiverList& receivers)
{
    // Relaxed is enough here: isOn() reads only this switch, and each side gets its own setting
    // below.
    on.store(measure, std::memory_order_relaxed);
    if (sendSide != nullptr)
        sendSide->setLevelMetering(measure);
    // Sources are measured as their audio arrives, by their frame synchronisers.
    for (const auto& receiver : receivers)
        setFrameSyncPeakMetering(receiver->instances.frameSync, measure);
}

LevelReading LevelMeters::read(const ReceiverList& receivers, const SourceUseCounts& useCounts,
                               const SenderOutputTable& senderOutputs)
{
    LevelReading reading;
    reading.sources.reserve(receivers.size());
    for (const auto& receiver : receivers)
    {
        SourceLevels source;
        source.name = receiver->name;
        source.active = receiver->active;
        const auto uses = useCounts.find(receiver->name);
        // A missing use-count entry means unrouted. A lost source is never in use, whatever its
        // count.
        source.inUse = receiver->active && uses != useCounts.end() && uses->second > 0;
        // The applied synchroniser is destroyed only after an event replaced it, and events
        // are not applied while the lock is held.
        if (receiver->active)
        {
            const auto frameSync = receiver->instances.frameSync;
            // The buffer is sized to the most channels a synchroniser meters, then shrunk to the
            // count takeFrameSyncPeaks returns.
            source.peaks.resize(FrameSync::maxMeteredChannels);
            source.peaks.resize(takeFrameSyncPeaks(frameSync, source.peaks.data(),
                                                   source.peaks.size(), &source.measuredBlocks));
            source.health = frameSyncStats(frameSync);
        }
        reading.sources.push_back(std::move(source));
    }
    reading.senders.reserve(senderOutputs.size());
    for (const auto& [name, output] : senderOutputs)
    {
        SenderLevels sender;
        sender.name = name;
        // A negative channel count is clamped to zero, which gives an empty peak list rather than
        // a huge size_t.
        const auto channels = static_cast<size_t>(std::max(output->audioFrame.no_channels, 0));
        sender.peaks.reserve(channels);
        for (size_t c = 0; c < channels; ++c)
            sender.peaks.push_back(output->channelPeaks[c].take());
        reading.senders.push_back(std::move(sender));
    }
    return reading;
}

} // namespace lumbrel
