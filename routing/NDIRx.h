#pragma once

// The receive side of the routing cycle: once per cycle it captures one device buffer
// from every source in use into the source's ring, in parallel tasks of eight receivers.
// Every 2 s of device time it captures every active source, so that channel counts stay
// known while nothing is routed from a source.
//
// Owned by the controller and replaced at every device start; reads the controller's
// tables by reference. A cycle calls beginCycle(), then captureTask() for each task (in
// parallel, on the worker pool), then endCycle(). The tables do not change meanwhile.
// Nothing here allocates, blocks or takes a lock beyond the runtime's capture call.

#include "routing/RoutingTables.h"
#include "routing/SourceRecords.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumbrel
{

/// The receivers of one capture task: indices [first, end).
struct CaptureTask
{
    int32_t first = 0;
    int32_t end = 0;
};

class NDIRx
{
public:
    static constexpr int32_t receiversPerTask = 8;
    static constexpr int32_t pollIntervalSeconds = 2;

    /// Each receiver reaches its ring and flags through its own record.
    NDIRx(std::vector<std::unique_ptr<SourceReceiver>>& receivers,
          std::unique_ptr<SourceUseCounts>& sourceUseCounts, std::vector<CaptureTask>& captureTasks,
          const int32_t& ringIndex, int32_t deviceSampleRate, int32_t deviceBufferSize);

    NDIRx(const NDIRx&) = delete;
    NDIRx& operator=(const NDIRx&) = delete;

    /// Routing thread: prepares this cycle's tasks and returns how many to run (0 before
    /// the first source list).
    size_t beginCycle();
    /// A pool thread: runs task i of this cycle.
    void captureTask(size_t task);
    /// Routing thread, after every task has finished.
    void endCycle();

    /// The receivers of capture task i when there are receiverCount receivers: eight per
    /// task; the last task may be empty.
    static CaptureTask taskRange(size_t task, int32_t receiverCount);

    /// Captures receivers [first, end): those with connections, or all active ones when
    /// pollAll is set.
    void captureRange(int32_t first, int32_t end, bool pollAll);

    /// Any thread: from now on cycles capture. Never cleared.
    void setReady() { ready.store(true, std::memory_order_release); }
    bool isReady() const { return ready.load(std::memory_order_acquire); }

    /// Routing thread: true once after any capture saw a new channel count (the receivers
    /// that changed carry channelCountReportDue).
    bool takeChannelCountChanges()
    {
        return channelCountsChanged.exchange(false, std::memory_order_acq_rel);
    }

    int32_t sampleRate() const { return deviceSampleRate; }
    int32_t bufferSize() const { return deviceBufferSize; }

private:
    std::vector<std::unique_ptr<SourceReceiver>>& receivers;
    std::unique_ptr<SourceUseCounts>& sourceUseCounts;
    std::vector<CaptureTask>& captureTasks;
    const int32_t& ringIndex;
    const int32_t deviceSampleRate;
    const int32_t deviceBufferSize;

    std::atomic<bool> ready{false};
    std::atomic<bool> channelCountsChanged{false};

    // Polling, on the device clock: samples since the last poll (or since the first ready
    // cycle). Routing thread only.
    bool polledThisCycle = false;
    bool pollClockStarted = false;
    int64_t samplesSincePoll = 0;
};

} // namespace lumbrel
