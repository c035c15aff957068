#pragma once

// The send side of the routing cycle: once per cycle it builds one frame per sender from
// the source audio captured in the previous cycle and sends it.
//
// Each sender channel is a plain copy of one source channel: no gain, no mixing. A
// channel whose source is not live in the ring slot being sent (unconnected, source lost
// or not captured, channel or block size outside the captured frame) is silent. A sender
// with no live channel sends nothing.
//
// Owned by the controller; reads the controller's tables by reference. process() runs
// once per cycle on a routing thread, while the tables are stable (they change only
// between cycles). It allocates nothing, takes no lock and looks no name up: which ring
// feeds each sender channel is resolved from the tables when they change (resolveRouting).
// While metering is on, each copy also raises its sender channel's peak meter.

#include "routing/RoutingTables.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumbrel
{

class NDITx
{
public:
    NDITx(SenderOutputTable& senderOutputs, FrameRingTable& frameRings,
          CapturedFlagTable& capturedFlags, SenderMappingTable& senderMappings,
          const int32_t& ringIndex);

    NDITx(const NDITx&) = delete;
    NDITx& operator=(const NDITx&) = delete;

    /// Routing thread: fills and sends every sender's frame from ring slot ringIndex.
    void process();

    /// Between cycles, on the thread that changes the tables, after every change (and at
    /// construction): finds the ring and the captured flags of every sender channel's
    /// source. A source not known yet is silence until a change brings it. Never allocates
    /// for a routing within model/RoutingLimits.h: room for the largest is reserved at
    /// construction.
    void resolveRouting();

    /// Any thread: from now on process() sends. Never cleared.
    void setReady() { ready.store(true, std::memory_order_release); }
    bool isReady() const { return ready.load(std::memory_order_acquire); }

    /// Any thread: whether the copies measure their peaks (on by default).
    void setLevelMetering(bool on) { levelMetering.store(on, std::memory_order_relaxed); }

private:
    /// Where one sender channel's audio comes from.
    struct ChannelSource
    {
        const SourceFrameRing* ring = nullptr; ///< null: unconnected or source unknown
        const CapturedSlots* captured = nullptr;
        int32_t sourceChannel = -1;
    };
    /// One sender and its channels' sources, channels[first, first + count).
    struct SenderPlan
    {
        SenderOutput* output = nullptr;
        size_t first = 0;
        size_t count = 0;
    };

    /// The captured frame that feeds a channel in slot pos, or nullptr when not live.
    static const NDIlib_audio_frame_v2_t* liveFrame(const ChannelSource& source, int pos,
                                                    int numSamples);

    SenderOutputTable& senderOutputs;
    FrameRingTable& frameRings;
    CapturedFlagTable& capturedFlags;
    SenderMappingTable& senderMappings;
    const int32_t& ringIndex;
    std::atomic<bool> ready{false};
    std::atomic<bool> levelMetering{true};
    std::vector<SenderPlan> senderPlans;
    std::vector<ChannelSource> channelSources;
};

} // namespace lumbrel
