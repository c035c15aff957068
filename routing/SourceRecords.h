#pragma once

// Per-source records: the receiver of a source, its entry in the discovery registry, and
// the audio ring that the two sides of the routing cycle share.
//
// All are created off the audio thread (by discovery) and reach the routing tables
// through a SourceFound event. A record, once installed, lives as long as the controller,
// so pointers between records stay valid.

#include "ndi/NdiLib.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace lumbrel
{

constexpr int frameRingSize = 6;

/// The six-slot audio ring of one source. With ring index k, the receive side captures
/// into slot (k + 1) mod 6, the send side reads slot k, and the cycle releases slot k.
struct SourceFrameRing
{
    SourceFrameRing()
    {
        for (auto& frame : frames)
        {
            frame.sample_rate = 48000;
            frame.no_channels = 0;
            frame.no_samples = 0;
        }
    }

    /// False while the source is lost: the send side then ignores its audio.
    bool valid = true;
    std::array<NDIlib_audio_frame_v2_t, frameRingSize> frames;
};

/// Which ring slots of a source hold captured audio not yet released.
using CapturedSlots = std::array<bool, frameRingSize>;

/// A runtime receiver and the frame synchroniser in front of it. Plain handles: whoever
/// holds them last calls destroy() (slow; never on the audio thread).
struct ReceiverInstances
{
    NDIlib_recv_instance_t instance = nullptr;
    NDIlib_framesync_instance_t frameSync = nullptr;

    void destroy();
};

/// The receiver of one source, audio only. One per source ever seen; a source that
/// leaves and returns keeps its record and gets new runtime instances.
struct SourceReceiver
{
    /// Builds the settings only; createInstances() connects.
    explicit SourceReceiver(const std::string& fullName);

    SourceReceiver(const SourceReceiver&) = delete;
    SourceReceiver& operator=(const SourceReceiver&) = delete;

    /// A new receiver and frame synchroniser from createSettings (slow).
    ReceiverInstances createInstances() const;

    /// The source's full name, also the key of its ring and flags.
    const std::string name;
    NDIlib_recv_create_t createSettings;
    ReceiverInstances instances;

    // Applied state: written only while events are applied, read by the routing cycle.
    bool active = true;                     ///< captures happen only when true
    SourceFrameRing* ring = nullptr;        ///< the source's ring, once installed
    CapturedSlots* capturedSlots = nullptr; ///< the source's flags, once installed

    /// Channel count of the latest capture (0 at creation and after a loss). Written by the
    /// routing cycle, read by discovery and the notifier.
    std::atomic<int32_t> channelCount{0};
    /// Set by the routing cycle when the count changed and the page has not heard yet.
    std::atomic<bool> channelCountReportDue{false};

private:
    std::unique_ptr<char[]> nameCopy;
};

/// Discovery's view of a source (discovery thread only).
struct SourceRegistryEntry
{
    bool active = true;                 ///< in the latest reported list
    int32_t receiverIndex = 0;          ///< position of its receiver in the controller's list
    SourceReceiver* receiver = nullptr; ///< the record, also before its SourceFound is applied
};

} // namespace lumbrel
