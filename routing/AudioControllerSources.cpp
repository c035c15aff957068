// Sources: discovery's reaction to a new source list (discovery thread), what applying
// a found or lost source does (between routing cycles), and the channel-count reports
// (housekeeping thread).
//
// Receivers are built on the discovery thread and travel in their SourceFound event;
// a returning source's new runtime instances travel the same way and replace the old
// ones only when the event is applied, between cycles. The audio side never reads the
// discovery registry.

#include "ndi/RuntimeStats.h"
#include "routing/AudioController.h"
#include "routing/RoutingLog.h"

#include <utility>

namespace lumbrel
{

void AudioController::runDiscovery()
{
    sourceFinder->discoveryLoop(discoveryRunning);
}

void AudioController::stopDiscovery()
{
    discoveryRunning.stop();
    if (discoveryThread.joinable())
        discoveryThread.join();
}

void AudioController::sourceListChanged(NDISourceFinder& finder)
{
    const auto& present = finder.currentSources;
    std::vector<std::unique_ptr<RoutingEvent>> events;

    // Lost sources: every absent one, at every change, also those reported before.
    for (auto& [name, entry] : sourceRegistry)
    {
        if (present.count(name) != 0)
            continue;
        listener.sourceRemoved(name);
        auto event = std::make_unique<RoutingEvent>();
        event->kind = RoutingEvent::SourceLost;
        event->lostSourceName = name;
        event->receiverIndex = entry.receiverIndex;
        events.push_back(std::move(event));
        entry.active = false;
    }

    std::vector<std::string> needCounts;
    for (const auto& name : present)
    {
        auto entry = sourceRegistry.find(name);
        if (entry != sourceRegistry.end() && entry->second.active)
        {
            needCounts.push_back(name);
            continue;
        }

        auto event = std::make_unique<RoutingEvent>();
        event->kind = RoutingEvent::SourceFound;
        event->foundSourceName = name;
        int32_t channelCount = 0;
        if (entry != sourceRegistry.end())
        {
            // Returning: same record, index and ring; new runtime instances.
            entry->second.active = true;
            event->reactivated = true;
            event->receiverIndex = entry->second.receiverIndex;
            event->renewedInstances = entry->second.receiver->createInstances();
            lumbrel::setFrameSyncPeakMetering(event->renewedInstances.frameSync, levelMetering());
            channelCount = entry->second.receiver->channelCount.load(std::memory_order_relaxed);
        }
        else
        {
            auto receiver = std::make_unique<SourceReceiver>(name);
            receiver->instances = receiver->createInstances();
            lumbrel::setFrameSyncPeakMetering(receiver->instances.frameSync, levelMetering());
            sourceRegistry.emplace(name,
                                   SourceRegistryEntry{true, nextReceiverIndex, receiver.get()});
            event->receiverIndex = nextReceiverIndex++;
            event->receiver = std::move(receiver);
            if (static_cast<size_t>(nextReceiverIndex) > postedSourceRoom)
            {
                // One source too many for the tables: this event brings them more room.
                postedSourceRoom *= 2;
                event->sourceStorage = std::make_unique<SourceStorage>(postedSourceRoom);
            }

            // Table nodes built here, so that applying the event allocates nothing.
            FrameRingTable rings;
            rings.emplace(name, std::make_unique<SourceFrameRing>());
            event->frameRing = rings.extract(rings.begin());
            CapturedFlagTable flags;
            flags.emplace(name, std::make_unique<CapturedSlots>(CapturedSlots{}));
            event->capturedSlots = flags.extract(flags.begin());
        }
        listener.sourceAdded(name, channelCount);
        events.push_back(std::move(event));
        needCounts.push_back(name);
    }

    const EventLock lock(eventMutex);
    for (auto& event : events)
        postEvent(std::move(event), lock);
    // Every present source has an entry in the count table, 0 until connected. The
    // replacement starts from the last table posted, so no pending change is lost.
    auto counts = latestUseCounts(lock);
    bool countsChanged = false;
    for (const auto& name : needCounts)
        countsChanged |= counts.emplace(name, 0).second;
    if (countsChanged)
        postEvent(makeUseCountsEvent(std::move(counts), lock), lock);
    if (receiveSide != nullptr)
        receiveSide->setReady();
}

void AudioController::releaseCapturedFrames(SourceReceiver& receiver)
{
    if (receiver.ring == nullptr || receiver.capturedSlots == nullptr)
        return;
    for (size_t slot = 0; slot < static_cast<size_t>(frameRingSize); ++slot)
    {
        auto& frame = receiver.ring->frames[slot];
        if ((*receiver.capturedSlots)[slot])
            NDIlib_framesync_free_audio(receiver.instances.frameSync, &frame);
        (*receiver.capturedSlots)[slot] = false;
        frame.no_channels = 0;
        frame.no_samples = 0;
        frame.p_data = nullptr;
    }
}

void AudioController::applySourceLost(RoutingEvent& event)
{
    if (event.receiverIndex < 0 || static_cast<size_t>(event.receiverIndex) >= receivers.size())
        return;
    auto& receiver = *receivers[static_cast<size_t>(event.receiverIndex)];
    if (receiver.ring != nullptr)
        receiver.ring->valid = false;
    // Nothing of the lost source stays captured: its frames go back to its synchroniser
    // now, while it is still the one that produced them.
    releaseCapturedFrames(receiver);
    receiver.channelCount.store(0, std::memory_order_relaxed);
    receiver.channelCountReportDue.store(false, std::memory_order_relaxed);
    receiver.active = false;
}

void AudioController::applySourceFound(RoutingEvent& event)
{
    if (event.reactivated)
    {
        if (event.receiverIndex < 0 || static_cast<size_t>(event.receiverIndex) >= receivers.size())
            return;
        auto& receiver = *receivers[static_cast<size_t>(event.receiverIndex)];
        // A lost receiver holds no captured frame; the old instances leave with the event.
        releaseCapturedFrames(receiver);
        std::swap(receiver.instances, event.renewedInstances);
        receiver.active = true;
        if (receiver.ring != nullptr)
            receiver.ring->valid = true;
    }
    else if (event.receiver != nullptr)
    {
        if (event.sourceStorage != nullptr)
            event.sourceStorage->takeOver(receivers, frameRings, capturedFlags, captureTasks);
        auto ring = frameRings.insert(std::move(event.frameRing));
        if (!ring.inserted)
            event.frameRing = std::move(ring.node);
        auto flags = capturedFlags.insert(std::move(event.capturedSlots));
        if (!flags.inserted)
            event.capturedSlots = std::move(flags.node);
        event.receiver->ring = ring.position->second.get();
        event.receiver->capturedSlots = flags.position->second.get();
        receivers.push_back(std::move(event.receiver)); // within the room
    }
    captureTasks.resize(receivers.size() / static_cast<size_t>(NDIRx::receiversPerTask) + 1);
}

void AudioController::deliverChannelCounts()
{
    if (!channelCountsDue.exchange(false, std::memory_order_acq_rel))
        return;
    std::vector<std::string> changed;
    {
        const EventLock lock(eventMutex);
        for (auto& receiver : receivers)
            if (receiver->channelCountReportDue.exchange(false, std::memory_order_acq_rel))
                changed.push_back(receiver->name);
    }
    if (changed.empty() || sourceFinder == nullptr)
        return;

    // Under the lock of the source notifications, so a count never arrives for a source
    // the listener was already told is gone.
    const std::lock_guard lock(sourceFinder->sourcesMutex);
    for (const auto& name : changed)
    {
        const auto entry = sourceRegistry.find(name);
        if (entry == sourceRegistry.end() || !entry->second.active)
            continue;
        channelCountChanged(name,
                            entry->second.receiver->channelCount.load(std::memory_order_relaxed));
    }
}

void AudioController::channelCountChanged(const std::string& sourceName, int32_t channelCount)
{
    listener.sourceChannelCountChanged(sourceName, channelCount);
}

void AudioController::destroyReceivers()
{
    for (auto& receiver : receivers)
    {
        releaseCapturedFrames(*receiver);
        receiver->instances.destroy();
    }
    for (auto& event : eventQueue)
    {
        if (event->receiver != nullptr)
            event->receiver->instances.destroy();
        event->renewedInstances.destroy();
    }
}

std::vector<AudioController::ReceiverState> AudioController::receiverSnapshot()
{
    const EventLock lock(eventMutex);
    std::vector<ReceiverState> states;
    states.reserve(receivers.size());
    for (const auto& receiver : receivers)
        states.push_back({receiver->name, receiver->active,
                          receiver->channelCount.load(std::memory_order_relaxed), receiver->ring,
                          receiver->instances.frameSync});
    return states;
}

std::vector<CaptureTask> AudioController::captureTaskSnapshot()
{
    const EventLock lock(eventMutex);
    std::vector<CaptureTask> tasks;
    const auto count = static_cast<int32_t>(receivers.size());
    for (size_t i = 0; i < captureTasks.size(); ++i)
        tasks.push_back(NDIRx::taskRange(i, count));
    return tasks;
}

} // namespace lumbrel
