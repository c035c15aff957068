#pragma once

// The storage of the source tables (receivers, frame rings, captured flags and capture
// tasks) with room for a number of sources, so that applying a new source never allocates
// on the audio thread. The controller's tables start with room for initialSourceRoom
// sources. Discovery, which knows how many sources have been posted, builds storage of
// twice the room whenever one more source would not fit, and sends it with that source's
// SourceFound event; applying the event moves every record into it (node by node, without
// allocating) and the emptied old storage leaves with the event, to be released by the
// housekeeping thread.

#include "routing/NDIRx.h"
#include "routing/RoutingTables.h"

#include <cstddef>
#include <vector>

namespace lumbrel
{

/// Room for sources that the controller's tables start with.
inline constexpr std::size_t initialSourceRoom = 1024;

/// Empty source tables with room for room sources.
struct SourceStorage
{
    explicit SourceStorage(std::size_t sourceRoom) : room(sourceRoom)
    {
        reserve(room, receivers, frameRings, capturedFlags, captureTasks);
    }

    /// Gives the tables room for room sources: no push, insertion or resize up to that
    /// many allocates.
    static void reserve(std::size_t room, ReceiverList& receivers, FrameRingTable& frameRings,
                        CapturedFlagTable& capturedFlags, std::vector<CaptureTask>& captureTasks)
    {
        receivers.reserve(room);
        frameRings.reserve(room);
        capturedFlags.reserve(room);
        captureTasks.reserve(room / static_cast<std::size_t>(NDIRx::receiversPerTask) + 1);
    }

    /// Moves every record of the given tables into this storage and exchanges the two, so
    /// that the tables have this storage's room and this holds their old, empty storage.
    /// Allocates nothing: records move as pointers and table nodes. Between cycles.
    void takeOver(ReceiverList& liveReceivers, FrameRingTable& liveFrameRings,
                  CapturedFlagTable& liveCapturedFlags, std::vector<CaptureTask>& liveCaptureTasks)
    {
        for (auto& receiver : liveReceivers)
            receivers.push_back(std::move(receiver));
        frameRings.merge(liveFrameRings);
        capturedFlags.merge(liveCapturedFlags);
        captureTasks.assign(liveCaptureTasks.begin(), liveCaptureTasks.end());
        liveReceivers.clear();
        liveReceivers.swap(receivers);
        liveFrameRings.swap(frameRings);
        liveCapturedFlags.swap(capturedFlags);
        liveCaptureTasks.swap(captureTasks);
    }

    std::size_t room;
    ReceiverList receivers;
    FrameRingTable frameRings;
    CapturedFlagTable capturedFlags;
    std::vector<CaptureTask> captureTasks;
};

} // namespace lumbrel
