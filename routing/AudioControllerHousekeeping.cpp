// The housekeeping thread: the slow work that applied events leave behind, off the audio
// thread. It destroys removed network senders and replaced receivers and releases applied
// events, carries out the pause of a mapping-file load, tells the listener about the
// sender table and about new channel counts, and lets the send side start.

#include "routing/AudioController.h"

namespace lumbrel
{

void AudioController::wakeHousekeeping()
{
    {
        const std::lock_guard lock(housekeepingMutex);
        housekeepingWakeRequested = true;
    }
    housekeepingWake.notify_one();
}

void AudioController::stopHousekeeping()
{
    if (!housekeepingThread.joinable())
        return;
    {
        const std::lock_guard lock(housekeepingMutex);
        housekeepingStop = true;
    }
    housekeepingWake.notify_one();
    housekeepingThread.join();
}

void AudioController::runHousekeeping()
{
    using Clock = std::chrono::steady_clock;
    for (;;)
    {
        bool stopping = false;
        {
            std::unique_lock lock(housekeepingMutex);
            // Wakes for work, and every 100 ms to check the send side's start time.
            housekeepingWake.wait_for(lock, std::chrono::milliseconds(100),
                                      [this]
                                      { return housekeepingWakeRequested || housekeepingStop; });
            housekeepingWakeRequested = false;
            stopping = housekeepingStop;
        }

        std::vector<std::unique_ptr<RoutingEvent>> retired;
        std::optional<SenderMappingsSnapshot> table;
        bool publish = false;
        bool tableChanged = false;
        bool pause = false;
        {
            const EventLock lock(eventMutex);
            retired.reserve(retiredEvents.size());
            for (auto& event : retiredEvents)
                retired.push_back(std::move(event));
            retiredEvents.clear(); // keeps its capacity for the audio thread
            publish = std::exchange(publishRequested, false);
            tableChanged = std::exchange(senderTableChanged, false);
            if (publish || tableChanged)
                table = copySenderTable(lock);
            pause = loadPauseActive;
            if (sendingStartsAt && Clock::now() >= *sendingStartsAt && sendSide != nullptr)
            {
                sendSide->setReady();
                sendingStartsAt.reset();
            }
        }

        for (auto& event : retired)
        {
            if (!event->senderOutput.empty())
                event->senderOutput.mapped()->destroySender();
            for (auto& node : event->removedSenders)
                node.mapped()->destroySender();
            if (event->receiver != nullptr) // a receiver that was never installed
                event->receiver->instances.destroy();
            event->renewedInstances.destroy(); // the instances a returning source replaced
        }
        retired.clear();

        deliverChannelCounts();
        if (tableChanged)
            listener.senderTableApplied(*table);
        if (publish)
            listener.sendersChanged(*table);
        if (pause && !stopping)
            finishLoadPause();
        if (stopping)
            return;
    }
}

void AudioController::finishLoadPause()
{
    // The old senders are gone from the network: give receivers a second to notice before
    // senders of the same names appear again.
    {
        std::unique_lock lock(housekeepingMutex);
        if (housekeepingWake.wait_for(lock, std::chrono::seconds(1),
                                      [this] { return housekeepingStop; }))
            return;
    }
    const EventLock lock(eventMutex);
    for (auto& event : eventQueue)
        if (event->kind == RoutingEvent::AddSender && !event->senderCreated &&
            !event->senderOutput.empty())
        {
            event->senderOutput.mapped()->createSender();
            event->senderCreated = true;
        }
    loadPauseActive = false;
}

} // namespace lumbrel
