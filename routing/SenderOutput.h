#pragma once

// One of Lumbrel's senders: its network sender, the settings it was created with and the
// frame it sends, with the planar sample buffer that frame points into.
//
// Built off the audio thread with the device's rate and buffer size of that moment; the
// buffer is allocated once, here, and the routing cycle only fills it. Releasing the
// record does not destroy the network sender: that is always a separate
// NDIlib_send_destroy, made first.

#include "ndi/LevelMeter.h"
#include "ndi/NdiLib.h"

#include <memory>
#include <string>
#include <vector>

namespace lumbrel
{

class LiveSenderNames;

struct SenderOutput
{
    /// liveNames, when given, hears of the network sender's creation and destruction; it
    /// must outlive the record.
    SenderOutput(const std::string& name, int numChannels, int sampleRate, int bufferSize,
                 LiveSenderNames* liveNames = nullptr);

    SenderOutput(const SenderOutput&) = delete;
    SenderOutput& operator=(const SenderOutput&) = delete;

    /// Creates the network sender from createSettings (slow: never on the audio thread).
    void createSender();

    /// Destroys the network sender, if any.
    void destroySender();

    NDIlib_send_instance_t instance = nullptr;
    NDIlib_send_create_t createSettings;
    NDIlib_audio_frame_v2_t audioFrame;
    /// One meter per channel: raised by the send side as it copies, taken by the GUI thread.
    std::unique_ptr<PeakMeter[]> channelPeaks;

private:
    LiveSenderNames* liveNames;
    std::unique_ptr<char[]> nameCopy;
    std::vector<float> samples;
};

} // namespace lumbrel
