// The controller as the housekeeping thread sees it (Housekeeping::Engine): what applied
// events leave behind is taken over, a load's pause is ended, the listener hears of the
// sender table and of new channel counts, and the default file's writer gets the sender
// table. Housekeeping thread.

#include "routing/AudioController.h"

namespace lumbrel
{

Housekeeping::Handover AudioController::takeHandover()
{
    Housekeeping::Handover handover;
    const EventLock lock(eventMutex);
    auto& tasks = housekeepingTasks;
    handover.retiredEvents.reserve(tasks.retiredEvents.size());
    for (auto& event : tasks.retiredEvents)
        handover.retiredEvents.push_back(std::move(event));
    tasks.retiredEvents.clear(); // keeps its room for the audio thread
    handover.publishRequested = std::exchange(tasks.publishRequested, false);
    handover.senderTableChanged = std::exchange(tasks.senderTableChanged, false);
    // The default file gets whole routings only: while a load is half applied (its old
    // senders gone, its own not yet there) the change waits for the rest of the load.
    tasks.defaultFileBehind = tasks.defaultFileBehind || handover.senderTableChanged;
    handover.defaultFileDue = tasks.defaultFileBehind && !tasks.loadHalfApplied;
    if (handover.defaultFileDue)
        tasks.defaultFileBehind = false;
    if (handover.publishRequested || handover.senderTableChanged || handover.defaultFileDue)
        handover.senderTable = copySenderTable(lock);
    handover.loadPauseActive = tasks.loadPauseActive;
    if (tasks.sendingStartsAt && std::chrono::steady_clock::now() >= *tasks.sendingStartsAt &&
        sendSide != nullptr)
    {
        sendSide->setReady();
        tasks.sendingStartsAt.reset();
    }
    return handover;
}

void AudioController::endLoadPause()
{
    // The old senders are gone from the network and a second has passed: the loaded
    // senders appear, and the drain goes on to them.
    const EventLock lock(eventMutex);
    for (auto& event : eventQueue)
        if (auto* added = event->as<AddSenderEvent>();
            added != nullptr && !added->senderCreated && !added->senderOutput.empty())
        {
            added->senderOutput.mapped()->createSender();
            added->senderCreated = true;
        }
    housekeepingTasks.loadPauseActive = false;
}

void AudioController::reportSenderTable(const SenderMappingsSnapshot& table, bool changed,
                                        bool publish)
{
    if (changed)
        listener.senderTableApplied(table);
    if (publish)
        listener.sendersChanged(table);
}

void AudioController::mirrorToDefaultFile(SenderMappingsSnapshot table)
{
    defaultFileSaver.routingChanged(std::move(table));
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

} // namespace lumbrel
