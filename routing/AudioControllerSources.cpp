// Sources: discovery's reaction to a new source list (discovery thread), and the
// readings of the applied receivers (any thread).
//
// Receivers are built on the discovery thread and travel in their SourceFound event;
// a returning source's new runtime instances travel the same way and replace the old
// ones only when the event is applied, between cycles. The audio side never reads the
// discovery registry.

#include "ndi/RuntimeStats.h"
#include "routing/AudioController.h"

#include <utility>

namespace lumbrel
{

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
        events.push_back(
            std::make_unique<RoutingEvent>(SourceLostEvent{name, entry.receiverIndex}));
        entry.active = false;
    }

    std::vector<std::string> needCounts;
    for (const auto& name : present)
    {
        auto entry = sourceRegistry.find(name);
        if (entry == sourceRegistry.end() || !entry->second.active)
        {
            int32_t channelCount = 0;
            auto found =
                entry == sourceRegistry.end() ? newSource(name) : returningSource(entry->second);
            if (found.reactivated)
                channelCount = entry->second.receiver->channelCount.load(std::memory_order_relaxed);
            listener.sourceAdded(name, channelCount);
            events.push_back(std::make_unique<RoutingEvent>(std::move(found)));
        }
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

SourceFoundEvent AudioController::newSource(const std::string& name)
{
    SourceFoundEvent found;
    found.foundSourceName = name;
    auto receiver = std::make_unique<SourceReceiver>(name);
    receiver->instances = receiver->createInstances();
    setFrameSyncPeakMetering(receiver->instances.frameSync, levelMetering());
    sourceRegistry.emplace(name, SourceRegistryEntry{true, nextReceiverIndex, receiver.get()});
    found.receiverIndex = nextReceiverIndex++;
    found.receiver = std::move(receiver);
    if (static_cast<size_t>(nextReceiverIndex) > postedSourceRoom)
    {
        // One source too many for the tables: this event brings them more room.
        postedSourceRoom *= 2;
        found.sourceStorage = std::make_unique<SourceStorage>(postedSourceRoom);
    }

    // Table nodes built here, so that applying the event allocates nothing.
    FrameRingTable rings;
    rings.emplace(name, std::make_unique<SourceFrameRing>());
    found.frameRing = rings.extract(rings.begin());
    CapturedFlagTable flags;
    flags.emplace(name, std::make_unique<CapturedSlots>(CapturedSlots{}));
    found.capturedSlots = flags.extract(flags.begin());
    return found;
}

SourceFoundEvent AudioController::returningSource(SourceRegistryEntry& entry)
{
    // Same record, index and ring; new runtime instances.
    SourceFoundEvent found;
    found.foundSourceName = entry.receiver->name;
    entry.active = true;
    found.reactivated = true;
    found.receiverIndex = entry.receiverIndex;
    found.renewedInstances = entry.receiver->createInstances();
    setFrameSyncPeakMetering(found.renewedInstances.frameSync, levelMetering());
    return found;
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
