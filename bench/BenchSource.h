#pragma once

// An in-process source for the benchmarks: eight channels of a constant level, one block
// of the routing's buffer size per send().

#include "ndi/NdiLib.h"

#include <string>
#include <vector>

namespace lumbrel
{

class BenchSource
{
public:
    static constexpr int channels = 8;

    BenchSource(const std::string& name, int bufferSize)
        : samples(static_cast<size_t>(channels * bufferSize), 0.25f)
    {
        NDIlib_send_create_t settings;
        settings.p_ndi_name = name.c_str();
        instance = NDIlib_send_create(&settings);
        frame.no_channels = channels;
        frame.no_samples = bufferSize;
        frame.p_data = samples.data();
        frame.channel_stride_in_bytes = bufferSize * 4;
    }
    ~BenchSource() { NDIlib_send_destroy(instance); }
    BenchSource(const BenchSource&) = delete;
    BenchSource& operator=(const BenchSource&) = delete;

    /// Sends one block.
    void send() { NDIlib_send_send_audio_v2(instance, &frame); }

private:
    std::vector<float> samples;
    NDIlib_audio_frame_v2_t frame;
    NDIlib_send_instance_t instance = nullptr;
};

} // namespace lumbrel
