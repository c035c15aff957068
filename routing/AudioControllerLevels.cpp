// The levels the routing cycle measures, and the health of the sources' frame
// synchronisers, read for the page on the GUI thread.

#include "ndi/FrameSync.h"
#include "routing/AudioController.h"

namespace lumbrel
{

void AudioController::setLevelMetering(bool on)
{
    levelMeteringOn.store(on, std::memory_order_relaxed);
    // The sides are replaced only under the lock (at a device start).
    const EventLock lock(eventMutex);
    if (sendSide != nullptr)
        sendSide->setLevelMetering(on);
    // Sources are measured as their audio arrives, by their frame synchronisers.
    for (const auto& receiver : receivers)
        lumbrel::setFrameSyncPeakMetering(receiver->instances.frameSync, on);
}

AudioController::LevelReading AudioController::takeLevels()
{
    LevelReading reading;
    const EventLock lock(eventMutex);
    reading.sources.reserve(receivers.size());
    for (const auto& receiver : receivers)
    {
        SourceLevels source;
        source.name = receiver->name;
        source.active = receiver->active;
        const auto uses = sourceUseCounts->find(receiver->name);
        source.inUse = receiver->active && uses != sourceUseCounts->end() && uses->second > 0;
        // The applied synchroniser is destroyed only after an event replaced it, and events
        // are not applied while the lock is held.
        if (receiver->active)
        {
            const auto frameSync = receiver->instances.frameSync;
            source.peaks.resize(lumbrel::FrameSync::maxMeteredChannels);
            source.peaks.resize(lumbrel::takeFrameSyncPeaks(
                frameSync, source.peaks.data(), source.peaks.size(), &source.measuredBlocks));
            source.health = lumbrel::frameSyncStats(frameSync);
        }
        reading.sources.push_back(std::move(source));
    }
    reading.senders.reserve(senderOutputs.size());
    for (const auto& [name, output] : senderOutputs)
    {
        SenderLevels sender;
        sender.name = name;
        const auto channels = static_cast<size_t>(std::max(output->audioFrame.no_channels, 0));
        sender.peaks.reserve(channels);
        for (size_t c = 0; c < channels; ++c)
            sender.peaks.push_back(output->channelPeaks[c].take());
        reading.senders.push_back(std::move(sender));
    }
    return reading;
}

} // namespace lumbrel
