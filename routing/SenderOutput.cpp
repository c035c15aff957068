/*
 * Sets up one sender's record: the constructor sizes a planar float buffer of channels times
 * samples, keeps its own copy of the name for the creation settings, and points the audio frame
 * into that buffer. createSender and destroySender each return early when the network sender
 * already exists or is already gone, and keep the live-name list matching whether one exists.
 */
#include "routing/SenderOutput.h"

#include "routing/LiveSenderNames.h"

#include <algorithm>
#include <cstring>

namespace lumbrel
{

// A negative channel count or buffer size gives no meters and an empty buffer; 2 channels of 256
// samples give 512 floats.
SenderOutput::SenderOutput(const std::string& name, int numChannels, int sampleRate, int bufferSize,
                           LiveSenderNames* names)
    : channelPeaks(std::make_unique<PeakMeter[]>(static_cast<size_t>(std::max(numChannels, 0)))),
      liveNames(names), nameCopy(std::make_unique<char[]>(name.size() + 1)),
      samples(static_cast<size_t>(numChannels > 0 ? numChannels : 0) *
              static_cast<size_t>(bufferSize > 0 ? bufferSize : 0))
{
    // The terminator is copied too, so p_ndi_name outlives the caller's string.
    std::memcpy(nameCopy.get(), name.c_str(), name.size() + 1);
    createSettings.p_ndi_name = nameCopy.get();
    createSettings.p_groups = nullptr;
    createSettings.clock_video = false;
    createSettings.clock_audio = false;

    audioFrame.sample_rate = sampleRate;
    audioFrame.no_channels = numChannels;
    audioFrame.no_samples = bufferSize;
    audioFrame.timecode = NDIlib_send_timecode_synthesize;
    audioFrame.p_data = samples.data();
    // Planar layout: channel c starts c times bufferSize floats in, so 256 samples give a
    // 1024-byte stride.
    audioFrame.channel_stride_in_bytes = bufferSize * static_cast<int>(sizeof(float));
    audioFrame.p_metadata = nullptr;
    audioFrame.timestamp = 0;
}

void SenderOutput::createSender()
{
    if (instance != nullptr)
        return;
    // Named as live first: discovery may see the new sender as soon as it exists.
    if (liveNames != nullptr)
        liveNames->add(createSettings.p_ndi_name);
    instance = NDIlib_send_create(&createSettings);
    // Undoes the add above, so a name is listed only while its sender exists.
    if (instance == nullptr && liveNames != nullptr)
        liveNames->remove(createSettings.p_ndi_name);
}

void SenderOutput::destroySender()
{
    if (instance == nullptr)
        return;
    NDIlib_send_destroy(instance);
    instance = nullptr;
    if (liveNames != nullptr)
        liveNames->remove(createSettings.p_ndi_name);
}

} // namespace lumbrel
