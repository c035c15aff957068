#pragma once

// Counters that the runtime keeps about its own instances, for diagnostics and tests.
// Read from any thread.

#include "ndi/NdiLib.h"
#include "ndi/ReceiveReserve.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel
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

/// What a frame synchroniser had to mend since it was created, and the reserve it holds
/// (ReceiveReserve.h).
struct FrameSyncStats
{
    uint64_t underrunSamples = 0; ///< samples filled with silence once audio had arrived
    uint64_t droppedSamples = 0;  ///< samples dropped because the buffer was full
    uint64_t dropouts = 0;        ///< breaks in the delivered audio (underruns and drops)
    double fillSeconds = 0.0;     ///< audio buffered at the last capture
    double clockOffsetPpm = 0.0;  ///< source clock against the captures' (NaN: not known yet)
    uint64_t underruns = 0;       ///< times the audio ran out (each underrun once)
    ReserveMode reserveMode = ReserveMode::fixed; ///< as at the last capture
    /// The reserve held at the last capture (0 for a source of this process, which holds
    /// none).
    double reserveMilliseconds = 0.0;
    /// Samples per channel (source rate) that changes of the reserve took out of the stream
    /// or added to it: through the resampler in automatic mode, whole at a change to fixed.
    uint64_t reserveDroppedSamples = 0;
    uint64_t reserveInsertedSamples = 0;
};

FrameSyncStats frameSyncStats(NDIlib_framesync_instance_t frameSync);

/// GUI thread (one reader per synchroniser): the peak of each channel of the audio that
/// arrived since the last call, into peaks (up to count); returns the source's channel count
/// (up to FrameSync::maxMeteredChannels, 0 before any audio). blocks, if given, receives
/// how many blocks were measured since the synchroniser was created.
size_t takeFrameSyncPeaks(NDIlib_framesync_instance_t frameSync, float* peaks, size_t count,
                          uint64_t* blocks = nullptr);

/// Any thread: whether the synchroniser measures peaks as audio arrives.
void setFrameSyncPeakMetering(NDIlib_framesync_instance_t frameSync, bool on);

/// Sets every counter back to 0. Only for tests that check a lifecycle from its start.
void resetRuntimeStats();

} // namespace lumbrel
