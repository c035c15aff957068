/*
 * Runs housekeeping on its own thread in rounds. Each round sleeps until woken, stopped or 100 ms
 * pass, then takes the engine's handover in one call, releases the retired events, passes on
 * channel counts, reports and mirrors the sender table, and may wait out a load's pause. A single
 * mutex and condition variable serve both waits. stop() sets stopRequested under that mutex, so
 * neither wait misses it.
 */
#include "routing/Housekeeping.h"

#include <utility>

namespace lumbrel
{

Housekeeping::Housekeeping(Engine& routingEngine) : engine(routingEngine) {}

Housekeeping::~Housekeeping()
{
    stop();
}

void Housekeeping::start()
{
    // The thread begins with a wait, so its first round comes at a wake or after lookEvery.
    thread = std::thread([this] { run(); });
}

void Housekeeping::stop()
{
    // There is nothing to join before start() or after an earlier stop(), so the destructor's call
    // then does nothing.
    if (!thread.joinable())
        return;
    {
        // The flag is set under the mutex, so a waiter either sees it in its predicate or is
        // already blocked and receives the notify.
        const std::lock_guard lock(mutex);
        stopRequested = true;
    }
    wakeUp.notify_one();
    thread.join();
}

void Housekeeping::wake()
{
    wakeRequested.store(true, std::memory_order_release);
    wakeUp.notify_one();
}

bool Housekeeping::waitForWork()
{
    std::unique_lock lock(mutex);
    wakeUp.wait_for(lock, lookEvery,
                    [this]
                    { return stopRequested || wakeRequested.load(std::memory_order_acquire); });
    wakeRequested.store(false, std::memory_order_release);
    return stopRequested;
}

bool Housekeeping::pauseForLoad()
{
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns the predicate's value, so this is true only when the full
    // loadPause passed without a stop request.
    return !wakeUp.wait_for(lock, loadPause, [this] { return stopRequested; });
}

void Housekeeping::run()
{
    for (;;)
    {
        // A stopping round still runs in full, so events handed over before stop() are released
        // and the table reported before the thread ends.
        const bool stopping = waitForWork();
        auto handover = engine.takeHandover();
        release(handover.retiredEvents);
        engine.deliverChannelCounts();
        if (handover.senderTable && (handover.senderTableChanged || handover.publishRequested))
            engine.reportSenderTable(*handover.senderTable, handover.senderTableChanged,
                                     handover.publishRequested);
        // The table is reported first and only then moved into the mirror call.
        if (handover.senderTable && handover.defaultFileDue)
            engine.mirrorToDefaultFile(std::move(*handover.senderTable));
        // A stopping round neither waits out the pause nor ends it.
        if (handover.loadPauseActive && !stopping && pauseForLoad())
            engine.endLoadPause();
        if (stopping)
            return;
    }
}

void Housekeeping::release(std::vector<std::unique_ptr<RoutingEvent>>& events)
{
    // Each branch acts only when as<> yields a pointer of its type.
    for (auto& event : events)
    {
        if (auto* added = event->as<AddSenderEvent>(); added && !added->senderOutput.empty())
            added->senderOutput.mapped()->destroySender(); // a name in use: discarded
        if (auto* removed = event->as<RemoveSenderEvent>();
            removed && !removed->senderOutput.empty())
            removed->senderOutput.mapped()->destroySender();
        if (auto* all = event->as<RemoveAllSendersEvent>())
            for (auto& node : all->removedSenders)
                node.mapped()->destroySender();
        if (auto* found = event->as<SourceFoundEvent>())
        {
            if (found->receiver != nullptr) // never installed
                found->receiver->instances.destroy();
            found->renewedInstances.destroy(); // those a returning source replaced
        }
    }
    // Clearing destroys the events themselves, after what they carried.
    events.clear();
}

} // namespace lumbrel
