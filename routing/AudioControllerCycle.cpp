// The routing cycle and the application of routing events: the audio thread's code (and,
// before a device's first cycle, the device start thread's, which drains the queue the
// same way).
//
// Nothing here allocates, blocks, waits for a lock or starts a thread. Events carry
// ready-made records and table nodes; the tables and the list of retired events have room
// reserved by the threads that post; eventMutex is only tried (a cycle whose poster holds
// it applies next cycle); applied events, with whatever they carry away, go to the
// housekeeping thread, which releases them and does the slow work they leave.

#include "routing/AudioController.h"

#include "ndi/NdiLib.h"
#include "routing/RoutingThread.h"

#include <algorithm>
#include <utility>

namespace lumbrel
{

void AudioController::audioDeviceIOCallbackWithContext(const float* const*, int,
                                                       float* const* outputChannelData,
                                                       int numOutputChannels, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext&)
{
    const RoutingThreadScope routingWork;

    // The first cycle on a newly started device: the workers take this thread's priority.
    if (workerSchedulingDue.exchange(false, std::memory_order_acq_rel))
        workerPool->adoptCallerScheduling();

    // The device is only a clock: its outputs carry silence.
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (outputChannelData[channel] != nullptr)
            std::fill_n(outputChannelData[channel], numSamples, 0.0f);

    if (receiveSide != nullptr && sendSide != nullptr)
    {
        // The send side and the capture tasks run in parallel; the tables and ringIndex
        // stay as they are until all have finished.
        const size_t captureJobs = receiveSide->beginCycle();
        CycleJobs jobs{*this};
        workerPool->run(1 + captureJobs, jobs);
        receiveSide->endCycle();
        releaseSentSlot();
        if (receiveSide->takeChannelCountChanges())
        {
            channelCountsDue.store(true, std::memory_order_release);
            housekeeping.wake();
        }
    }
    applyPendingEvents();
    ringIndex = (ringIndex + 1) % frameRingSize;

    cycleCount.fetch_add(1, std::memory_order_relaxed);
}

void AudioController::CycleJobs::operator()(size_t job)
{
    if (job == 0)
        controller.sendSide->process();
    else
        controller.receiveSide->captureTask(job - 1);
}

void AudioController::releaseSentSlot()
{
    // The slot just sent is released: its audio has left on the senders.
    const auto slot = static_cast<size_t>(ringIndex);
    for (auto& receiver : receivers)
    {
        if (!receiver->active || receiver->capturedSlots == nullptr ||
            !(*receiver->capturedSlots)[slot])
            continue;
        NDIlib_framesync_free_audio(receiver->instances.frameSync, &receiver->ring->frames[slot]);
        (*receiver->capturedSlots)[slot] = false;
    }
}

void AudioController::applyPendingEvents()
{
    EventLock lock(eventMutex, std::try_to_lock);
    if (!lock.owns_lock() || housekeepingTasks.loadPauseActive || eventQueue.empty())
        return;

    // A load's removal of every sender stopped the last drain that ran; this one applies
    // the rest of that load.
    housekeepingTasks.loadHalfApplied = false;
    const size_t queued = eventQueue.size();
    size_t applied = 0;
    while (applied < queued)
    {
        const bool goOn = applyEvent(*eventQueue[applied]);
        ++applied;
        if (!goOn)
            break;
    }
    appliedEventCount.fetch_add(applied, std::memory_order_relaxed);
    // The send side finds its sources anew before the next cycle.
    if (sendSide != nullptr)
        sendSide->resolveRouting();
    // Within the room the posters keep.
    for (size_t i = 0; i < applied; ++i)
        housekeepingTasks.retiredEvents.push_back(std::move(eventQueue[i]));
    eventQueue.erase(eventQueue.begin(), eventQueue.begin() + static_cast<std::ptrdiff_t>(applied));
    lock.unlock();
    housekeeping.wake();
}

bool AudioController::applyEvent(RoutingEvent& event)
{
    std::visit([this](auto& change) { apply(change); }, event.payload);
    // A removal of every sender starts a load: the drain waits for its pause.
    return !housekeepingTasks.loadPauseActive;
}

void AudioController::apply(SourceLostEvent& change)
{
    if (change.receiverIndex < 0 || static_cast<size_t>(change.receiverIndex) >= receivers.size())
        return;
    auto& receiver = *receivers[static_cast<size_t>(change.receiverIndex)];
    if (receiver.ring != nullptr)
        receiver.ring->valid = false;
    // Nothing of the lost source stays captured: its frames go back to its synchroniser
    // now, while it is still the one that produced them.
    releaseCapturedFrames(receiver);
    receiver.channelCount.store(0, std::memory_order_relaxed);
    receiver.channelCountReportDue.store(false, std::memory_order_relaxed);
    receiver.active = false;
}

void AudioController::apply(SourceFoundEvent& change)
{
    if (change.reactivated)
    {
        if (change.receiverIndex < 0 ||
            static_cast<size_t>(change.receiverIndex) >= receivers.size())
            return;
        auto& receiver = *receivers[static_cast<size_t>(change.receiverIndex)];
        // A lost receiver holds no captured frame; the old instances leave with the event.
        releaseCapturedFrames(receiver);
        std::swap(receiver.instances, change.renewedInstances);
        receiver.active = true;
        if (receiver.ring != nullptr)
            receiver.ring->valid = true;
    }
    else if (change.receiver != nullptr)
    {
        if (change.sourceStorage != nullptr)
            change.sourceStorage->takeOver(receivers, frameRings, capturedFlags, captureTasks);
        auto ring = frameRings.insert(std::move(change.frameRing));
        if (!ring.inserted)
            change.frameRing = std::move(ring.node);
        auto flags = capturedFlags.insert(std::move(change.capturedSlots));
        if (!flags.inserted)
            change.capturedSlots = std::move(flags.node);
        change.receiver->ring = ring.position->second.get();
        change.receiver->capturedSlots = flags.position->second.get();
        receivers.push_back(std::move(change.receiver)); // within the room
    }
    captureTasks.resize(receivers.size() / static_cast<size_t>(NDIRx::receiversPerTask) + 1);
}

void AudioController::apply(RemoveSenderEvent& change)
{
    auto output = senderOutputs.extract(change.removedSenderName);
    auto mappings = senderMappings.extract(change.removedSenderName);
    if (output.empty() && mappings.empty())
        return; // no sender of that name: nothing to touch
    // Housekeeping destroys the network sender and releases the record.
    change.senderOutput = std::move(output);
    change.channelMappings = std::move(mappings);
    housekeepingTasks.senderTableChanged = true;
}

void AudioController::apply(AddSenderEvent& change)
{
    // A loaded sender's network sender was created during its load's pause (endLoadPause),
    // before the drain went on to it; no event reaches this point uncreated.
    if (change.senderOutput.empty() || change.channelMappings.empty())
        return;
    if (senderOutputs.count(change.addedSenderName) != 0 ||
        senderMappings.count(change.addedSenderName) != 0)
        return; // the existing sender stays; this one leaves with the event and is destroyed
    senderOutputs.insert(std::move(change.senderOutput));
    senderMappings.insert(std::move(change.channelMappings));
    housekeepingTasks.senderTableChanged = true;
}

void AudioController::apply(ReplaceSourceUseCountsEvent& change)
{
    if (change.useCounts != nullptr)
        std::swap(sourceUseCounts, change.useCounts); // the old table leaves with the event
}

void AudioController::apply(SetChannelMappingEvent& change)
{
    const auto sender = senderMappings.find(change.mappingSenderName);
    if (sender == senderMappings.end())
        return;
    auto& mappings = *sender->second;
    if (change.mappingSenderChannel < 0 ||
        static_cast<size_t>(change.mappingSenderChannel) >= mappings.size())
        return;
    auto& mapping = mappings[static_cast<size_t>(change.mappingSenderChannel)];
    mapping.sourceChannel = change.mappingSourceChannel;
    std::swap(mapping.sourceName, change.mappingSourceName); // no allocation here
    housekeepingTasks.senderTableChanged = true;
}

void AudioController::apply(RemoveAllSendersEvent& change)
{
    // Room for every sender was reserved by the load.
    for (auto it = senderOutputs.begin(); it != senderOutputs.end();)
        change.removedSenders.push_back(senderOutputs.extract(it++));
    for (auto it = senderMappings.begin(); it != senderMappings.end();)
        change.removedMappings.push_back(senderMappings.extract(it++));
    housekeepingTasks.senderTableChanged = true;
    // The old senders leave the network first; the drain resumes once housekeeping has
    // destroyed them, waited a second and created the loaded senders.
    housekeepingTasks.loadPauseActive = true;
    housekeepingTasks.loadHalfApplied = true;
}

void AudioController::apply(PublishSendersEvent&)
{
    housekeepingTasks.publishRequested = true;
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

} // namespace lumbrel
