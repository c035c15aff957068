#pragma once

// The level meters and source health, as the page shows them: whether peaks are measured
// (by the send side of the routing cycle as it copies, and by the sources' frame
// synchronisers as audio arrives), and the reading of what was measured since the last
// reading. Off, the routing cycle does exactly what it does without meters.
//
// Owned by the routing controller. Both operations run with the controller's eventMutex
// held by the caller, so that no event replaces the sides or a receiver's synchroniser
// meanwhile; isOn() from any thread.

#include "ndi/RuntimeStats.h"
#include "routing/NDITx.h"
#include "routing/RoutingTables.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace lumbrel
{

/// One source as the meters see it.
struct SourceLevels
{
    std::string name;
    bool active = false; ///< present on the network (its loss not applied)
    bool inUse = false;  ///< routed: captured every cycle, so its health means something
    /// Per channel (up to the metered ones), linear: the peak of the audio that arrived
    /// since the last reading. Empty while the source is lost.
    std::vector<float> peaks;
    uint64_t measuredBlocks = 0; ///< blocks metered by its current synchroniser
    FrameSyncStats health;       ///< of its current frame synchroniser
};

struct SenderLevels
{
    std::string name;
    std::vector<float> peaks; ///< per channel, linear, since the last read
};

struct LevelReading
{
    std::vector<SourceLevels> sources; ///< in receiver-index order
    std::vector<SenderLevels> senders; ///< in table order
};

class LevelMeters
{
public:
    /// Any thread: whether peaks are measured (on from the start).
    bool isOn() const { return on.load(std::memory_order_relaxed); }

    /// Switches the measuring of the send side and of every receiver's synchroniser.
    /// eventMutex held.
    void switchTo(bool measure, NDITx* sendSide, const ReceiverList& receivers);

    /// GUI thread, eventMutex held: takes the peaks measured since the last reading, with
    /// each source's health.
    static LevelReading read(const ReceiverList& receivers, const SourceUseCounts& useCounts,
                             const SenderOutputTable& senderOutputs);

private:
    std::atomic<bool> on{true};
};

} // namespace lumbrel
