#include "routing/SenderOutput.h"

#include <algorithm>
#include <cstring>

namespace lumbrel
{

SenderOutput::SenderOutput(const std::string& name, int numChannels, int sampleRate, int bufferSize)
    : channelPeaks(std::make_unique<PeakMeter[]>(static_cast<size_t>(std::max(numChannels, 0)))),
      nameCopy(std::make_unique<char[]>(name.size() + 1)),
      samples(static_cast<size_t>(numChannels > 0 ? numChannels : 0) *
              static_cast<size_t>(bufferSize > 0 ? bufferSize : 0))
{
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
    audioFrame.channel_stride_in_bytes = bufferSize * static_cast<int>(sizeof(float));
    audioFrame.p_metadata = nullptr;
    audioFrame.timestamp = 0;
}

void SenderOutput::createSender()
{
    if (instance == nullptr)
        instance = NDIlib_send_create(&createSettings);
}

void SenderOutput::destroySender()
{
    if (instance != nullptr)
        NDIlib_send_destroy(instance);
    instance = nullptr;
}

} // namespace lumbrel
