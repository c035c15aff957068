#pragma once

// Counters that the runtime keeps about its own instances, for diagnostics and tests.
// Read from any thread.

#include "NdiLib.h"

#include <cstdint>

namespace lumbrel::ndi
{

struct RuntimeStats
{
    int initializeCalls = 0;
    int destroyCalls = 0;
    int liveFinders = 0;
    int liveReceivers = 0;
    int liveFrameSyncs = 0;
    int liveSenders = 0;
    /// Audio frames handed to NDIlib_send_send_audio_v2 since the process started.
    long long audioFramesSent = 0;
    /// Receivers and senders still alive when NDIlib_destroy was last called (should be 0).
    int receiversAliveAtDestroy = 0;
    int sendersAliveAtDestroy = 0;
    /// Calls on the runtime made after NDIlib_destroy (should be 0).
    int callsAfterDestroy = 0;
};

RuntimeStats runtimeStats();

/// What a frame synchroniser had to mend since it was created.
struct FrameSyncStats
{
    uint64_t underrunSamples = 0; ///< samples filled with silence once audio had arrived
    uint64_t droppedSamples = 0;  ///< samples dropped because the buffer was full
};

FrameSyncStats frameSyncStats(NDIlib_framesync_instance_t frameSync);

/// Sets every counter back to 0. Only for tests that check a lifecycle from its start.
void resetRuntimeStats();

} // namespace lumbrel::ndi
