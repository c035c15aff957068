#pragma once

// Counters that the runtime keeps about its own instances, for diagnostics and tests.
// Read from any thread.

#include "model/TransportLimits.h"
#include "ndi/NdiLib.h"
#include "ndi/ReceiveReserve.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

/// What the network side of one sender did with the connections of its receivers. Counts
/// run from the sender's creation.
struct SenderConnectionStats
{
    std::string fullName;
    uint16_t port = 0;          ///< the TCP port receivers connect to
    int receivers = 0;          ///< connections served now
    int pendingConnections = 0; ///< connections waiting for their Hello now
    /// Refused at once: every receiver place was taken by one that reads.
    uint64_t refusedTooManyReceivers = 0;
    /// Refused at once: too many connections were waiting for their Hello.
    uint64_t refusedTooManyPending = 0;
    /// Closed for saying no Hello in time.
    uint64_t droppedNoHello = 0;
    /// Receivers dropped for not reading (also to make room for a new receiver).
    uint64_t droppedNotReading = 0;
    /// Frames the sending thread could not hand to the network thread (nobody got them).
    uint64_t framesNotHandedOver = 0;
    /// Frames that receivers lost by falling a whole queue behind, summed over receivers.
    uint64_t framesLostByReceivers = 0;
    /// Memory held for the receivers now: the audio waiting for them, and the handoff ring.
    size_t queuedBytes = 0;
    size_t handoffBytes = 0;
    TransportLimits limits; ///< the limits the sender works with
};

/// Any thread: one sender of this process (all zero for none).
SenderConnectionStats senderConnectionStats(NDIlib_send_instance_t sender);

/// Any thread: every network sender open in this process.
std::vector<SenderConnectionStats> senderConnectionStats();

/// What became of one receiver's connections to its source over the network. A reason is
/// the sender's: its name, then its text ("too many receivers: the sender serves 64
/// receivers at most").
struct ReceiverConnectionStats
{
    std::string sourceName; ///< the full name of the source
    bool connected = false;
    uint64_t connections = 0; ///< connections made (each said Hello)
    uint64_t refused = 0;     ///< turned away at once by the sender
    std::string refusedReason;
    uint64_t dropped = 0; ///< ended by the sender with a reason (not reading, ...)
    std::string droppedReason;
    uint64_t lost = 0; ///< ended without one (the sender went away, a reset, silence)
    std::string lostReason;
};

/// Any thread: the network connections of a receiver (all zero for one of a source in this
/// process, which needs none).
ReceiverConnectionStats receiverConnectionStats(NDIlib_recv_instance_t receiver);

/// Any thread: every source this process receives over the network (one record per source,
/// however many receivers share it).
std::vector<ReceiverConnectionStats> receiverConnectionStats();

/// Sets every counter back to 0. Only for tests that check a lifecycle from its start.
void resetRuntimeStats();

} // namespace lumbrel
