/*
 * Drives each cycle's capture from the sources' frame synchronisers into their rings. beginCycle()
 * advances a sample-count poll clock and refills the shared task table with eight-receiver slices.
 * Pool threads run captureTask() on their slices, and endCycle() resets the clock after a polling
 * cycle.
 */
#include "routing/NDIRx.h"

#include <algorithm>

namespace lumbrel
{

NDIRx::NDIRx(std::vector<std::unique_ptr<SourceReceiver>>& receiverList,
             std::unique_ptr<SourceUseCounts>& useCounts, std::vector<CaptureTask>& tasks,
             const int32_t& currentRingIndex, int32_t sampleRate, int32_t bufferSize)
    : receivers(receiverList), sourceUseCounts(useCounts), captureTasks(tasks),
      ringIndex(currentRingIndex), deviceSampleRate(sampleRate), deviceBufferSize(bufferSize)
{
}

size_t NDIRx::beginCycle()
{
    polledThisCycle = false;
    if (!isReady())
        return 0;

    // The first ready cycle starts the poll clock: no poll in the 2 s after it.
    if (pollClockStarted)
        samplesSincePoll += deviceBufferSize;
    pollClockStarted = true;
    polledThisCycle =
        samplesSincePoll >= static_cast<int64_t>(pollIntervalSeconds) * deviceSampleRate;

    const auto count = static_cast<int32_t>(receivers.size());
    // Every slot in the table is refilled each cycle. Slots past the receiver count get empty
    // ranges, yet all are returned to run.
    for (size_t i = 0; i < captureTasks.size(); ++i)
        captureTasks[i] = taskRange(i, count);
    return captureTasks.size();
}

CaptureTask NDIRx::taskRange(size_t task, int32_t receiverCount)
{
    // With 20 receivers, task 0 is [0,8), task 1 [8,16), task 2 [16,20) and task 3 [20,20).
    const auto first = static_cast<int32_t>(task) * receiversPerTask;
    return {std::min(first, receiverCount), std::min(first + receiversPerTask, receiverCount)};
}

void NDIRx::captureTask(size_t task)
{
    const auto& range = captureTasks[task];
    captureRange(range.first, range.end, polledThisCycle);
}

void NDIRx::endCycle()
{
    // The clock is reset only here, after all tasks, so every task of a polling cycle sees the
    // same pollAll.
    if (polledThisCycle)
        samplesSincePoll = 0;
}

void NDIRx::captureRange(int32_t first, int32_t end, bool pollAll)
{
    const auto slot = static_cast<size_t>((ringIndex + 1) % frameRingSize);
    const auto& counts = *sourceUseCounts;
    for (int32_t i = first; i < end; ++i)
    {
        auto& receiver = *receivers[static_cast<size_t>(i)];
        // Lost sources, and receivers without a ring or flags, are skipped.
        if (!receiver.active || receiver.ring == nullptr || receiver.capturedSlots == nullptr)
            continue;
        const auto count = counts.find(receiver.name);
        const bool inUse = count != counts.end() && count->second != 0;
        if (!inUse && !pollAll)
            continue;

        auto& frame = receiver.ring->frames[slot];
        NDIlib_framesync_capture_audio(receiver.instances.frameSync, &frame, deviceSampleRate, 0,
                                       deviceBufferSize);
        (*receiver.capturedSlots)[slot] = true;
        if (frame.no_channels != receiver.channelCount.load(std::memory_order_relaxed))
        {
            receiver.channelCount.store(frame.no_channels, std::memory_order_relaxed);
            // The receiver's flag is stored before the global one, both with release. A reader
            // whose acquire sees channelCountsChanged therefore also sees which receivers changed.
            receiver.channelCountReportDue.store(true, std::memory_order_release);
            channelCountsChanged.store(true, std::memory_order_release);
        }
    }
}

} // namespace lumbrel
