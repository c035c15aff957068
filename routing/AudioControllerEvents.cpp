// Applying the queued routing events. In a routing cycle this runs on the audio thread:
// it never waits for eventMutex (a cycle whose poster holds the lock applies next
// cycle), allocates nothing (events carry ready-made table nodes; the tables have room
// reserved) and frees nothing (applied events, with whatever they carry away, go to the
// housekeeping thread). Slow work is left to that thread as well.

#include "routing/AudioController.h"

#include <thread>

namespace lumbrel
{

void AudioController::applyPendingEvents(ApplyMode mode)
{
    EventLock lock(eventMutex, std::defer_lock);
    if (mode == ApplyMode::routingCycle)
    {
        if (!lock.try_lock())
            return;
    }
    else
    {
        lock.lock();
        while (loadPauseActive) // a load under way finishes first
        {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
    }
    if (loadPauseActive || eventQueue.empty())
        return;

    const size_t queued = eventQueue.size();
    size_t applied = 0;
    while (applied < queued)
    {
        const bool goOn = applyEvent(*eventQueue[applied], mode);
        ++applied;
        if (!goOn)
            break;
    }
    appliedEventCount.fetch_add(applied, std::memory_order_relaxed);
    // The send side finds its sources anew before the next cycle.
    if (sendSide != nullptr)
        sendSide->resolveRouting();
    for (size_t i = 0; i < applied; ++i)
        retire(std::move(eventQueue[i]));
    eventQueue.erase(eventQueue.begin(), eventQueue.begin() + static_cast<std::ptrdiff_t>(applied));
    lock.unlock();
    wakeHousekeeping();
}

void AudioController::retire(std::unique_ptr<RoutingEvent> event)
{
    retiredEvents.push_back(std::move(event));
}

bool AudioController::applyEvent(RoutingEvent& event, ApplyMode mode)
{
    switch (event.kind)
    {
    case RoutingEvent::SourceLost:
        applySourceLost(event);
        return true;
    case RoutingEvent::SourceFound:
        applySourceFound(event);
        return true;
    case RoutingEvent::RemoveSender:
        applyRemoveSender(event, mode);
        return true;
    case RoutingEvent::AddSender:
        applyAddSender(event, mode);
        return true;
    case RoutingEvent::ReplaceSourceUseCounts:
        if (event.useCounts != nullptr)
            std::swap(sourceUseCounts, event.useCounts); // the old table leaves with the event
        return true;
    case RoutingEvent::SetChannelMapping:
        applySetChannelMapping(event);
        return true;
    case RoutingEvent::RemoveAllSenders:
        return applyRemoveAllSenders(event, mode);
    case RoutingEvent::PublishSenders:
        publishRequested = true;
        return true;
    default:
        return true;
    }
}

void AudioController::applyRemoveSender(RoutingEvent& event, ApplyMode mode)
{
    auto output = senderOutputs.extract(event.removedSenderName);
    auto mappings = senderMappings.extract(event.removedSenderName);
    if (output.empty() && mappings.empty())
        return; // no sender of that name: nothing to touch
    if (mode == ApplyMode::blocking && !output.empty())
        output.mapped()->destroySender();
    // The housekeeping thread destroys the network sender and releases the record.
    event.senderOutput = std::move(output);
    event.channelMappings = std::move(mappings);
    senderTableChanged = true;
}

void AudioController::applyAddSender(RoutingEvent& event, ApplyMode)
{
    if (event.senderOutput.empty() || event.channelMappings.empty())
        return;
    if (senderOutputs.count(event.addedSenderName) != 0 ||
        senderMappings.count(event.addedSenderName) != 0)
        return; // the existing sender stays; this one leaves with the event and is destroyed
    if (!event.senderCreated)
    {
        // Only a load's senders arrive uncreated, and they are created while the load
        // pauses (or here, at device start, before any cycle runs).
        event.senderOutput.mapped()->createSender();
        event.senderCreated = true;
    }
    senderOutputs.insert(std::move(event.senderOutput));
    senderMappings.insert(std::move(event.channelMappings));
    senderTableChanged = true;
}

void AudioController::applySetChannelMapping(RoutingEvent& event)
{
    const auto sender = senderMappings.find(event.mappingSenderName);
    if (sender == senderMappings.end())
        return;
    auto& mappings = *sender->second;
    if (event.mappingSenderChannel < 0 ||
        static_cast<size_t>(event.mappingSenderChannel) >= mappings.size())
        return;
    auto& mapping = mappings[static_cast<size_t>(event.mappingSenderChannel)];
    mapping.sourceChannel = event.mappingSourceChannel;
    std::swap(mapping.sourceName, event.mappingSourceName); // no allocation here
    senderTableChanged = true;
}

bool AudioController::applyRemoveAllSenders(RoutingEvent& event, ApplyMode mode)
{
    for (auto it = senderOutputs.begin(); it != senderOutputs.end();)
        event.removedSenders.push_back(senderOutputs.extract(it++));
    for (auto it = senderMappings.begin(); it != senderMappings.end();)
        event.removedMappings.push_back(senderMappings.extract(it++));
    senderTableChanged = true;

    if (mode == ApplyMode::blocking)
    {
        for (auto& node : event.removedSenders)
            node.mapped()->destroySender();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return true;
    }

    // The old senders leave the network first; the drain resumes once the housekeeping
    // thread has destroyed them, waited a second and created the loaded senders.
    loadPauseActive = true;
    return false;
}

} // namespace lumbrel
