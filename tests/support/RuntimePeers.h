#pragma once

// Peers of the routing engine for its tests, all in this process through the runtime:
// sources of a counting signal (every sample and channel distinct, so that any lost,
// repeated or misrouted sample shows), silent sources without a network sender, and taps
// on Lumbrel's senders.

#include "ndi/LocalDirectory.h"
#include "ndi/NdiLib.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lumbrel
{

inline std::string fullName(const std::string& streamName)
{
    return lumbrel::LocalDirectory::fullNameFor(streamName);
}

constexpr int channelBand = 1048576; // 2^20: samples of one channel stay inside its band

/// Sample n of channel c of a source's counting signal: distinct for every sample and
/// channel, exact in a float, and inside [c * 2^20 + 1, (c + 1) * 2^20].
inline float countingSample(int channel, int64_t n)
{
    return static_cast<float>(channel * channelBand + (n % channelBand) + 1);
}

/// The source channel a counting sample belongs to (-1 for silence).
inline int channelOf(float sample)
{
    if (sample <= 0.0f)
        return -1;
    return static_cast<int>((sample - 1.0f) / static_cast<float>(channelBand));
}

/// A source on the network: a runtime sender of this process.
class CountingSource
{
public:
    explicit CountingSource(const std::string& streamName)
    {
        NDIlib_send_create_t settings;
        settings.p_ndi_name = streamName.c_str();
        instance = NDIlib_send_create(&settings);
    }
    ~CountingSource() { NDIlib_send_destroy(instance); }
    CountingSource(const CountingSource&) = delete;
    CountingSource& operator=(const CountingSource&) = delete;

    /// Sends samples [first, first + count) of the counting signal on every channel.
    void sendBlock(int channels, int count, int64_t first, int sampleRate = 48000)
    {
        block.resize(static_cast<size_t>(channels * count));
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < count; ++i)
                block[static_cast<size_t>(c * count + i)] = countingSample(c, first + i);
        NDIlib_audio_frame_v2_t frame;
        frame.sample_rate = sampleRate;
        frame.no_channels = channels;
        frame.no_samples = count;
        frame.p_data = block.data();
        frame.channel_stride_in_bytes = count * 4;
        NDIlib_send_send_audio_v2(instance, &frame);
    }

    /// Sends count samples per channel; channel c swings between -peaks[c] and +peaks[c].
    void sendPeaks(const std::vector<float>& peaks, int count)
    {
        const auto channels = static_cast<int>(peaks.size());
        block.resize(static_cast<size_t>(channels * count));
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < count; ++i)
                block[static_cast<size_t>(c * count + i)] =
                    peaks[static_cast<size_t>(c)] * (i % 4 == 1 ? -1.0f : 0.5f);
        NDIlib_audio_frame_v2_t frame;
        frame.sample_rate = 48000;
        frame.no_channels = channels;
        frame.no_samples = count;
        frame.p_data = block.data();
        frame.channel_stride_in_bytes = count * 4;
        NDIlib_send_send_audio_v2(instance, &frame);
    }

private:
    NDIlib_send_instance_t instance = nullptr;
    std::vector<float> block;
};

/// A source only this process sees: its full name announced in the process's directory,
/// without a network sender (no socket, no registration), for tests that need a crowd of
/// sources. Its receivers capture silence.
class LocalOnlySource
{
public:
    explicit LocalOnlySource(const std::string& streamName) : name(fullName(streamName))
    {
        LocalDirectory::instance().announce(name);
    }
    ~LocalOnlySource() { LocalDirectory::instance().withdraw(name); }
    LocalOnlySource(const LocalOnlySource&) = delete;
    LocalOnlySource& operator=(const LocalOnlySource&) = delete;

private:
    std::string name;
};

/// Listens to one of Lumbrel's senders.
class SenderTap
{
public:
    explicit SenderTap(const std::string& senderName)
    {
        const auto name = fullName(senderName);
        NDIlib_recv_create_t settings;
        settings.source_to_connect_to.p_ndi_name = name.c_str();
        receiver = NDIlib_recv_create_v2(&settings);
        frameSync = NDIlib_framesync_create(receiver);
    }
    ~SenderTap()
    {
        NDIlib_framesync_destroy(frameSync);
        NDIlib_recv_destroy(receiver);
    }
    SenderTap(const SenderTap&) = delete;
    SenderTap& operator=(const SenderTap&) = delete;

    /// The next block the sender sent (0 channels before it ever sent).
    std::vector<std::vector<float>> next(int numSamples, int sampleRate = 48000)
    {
        NDIlib_audio_frame_v2_t frame;
        NDIlib_framesync_capture_audio(frameSync, &frame, sampleRate, 0, numSamples);
        std::vector<std::vector<float>> channels(static_cast<size_t>(frame.no_channels));
        for (int c = 0; c < frame.no_channels; ++c)
            channels[static_cast<size_t>(c)].assign(frame.p_data + c * frame.no_samples,
                                                    frame.p_data + (c + 1) * frame.no_samples);
        lastRate = frame.sample_rate;
        NDIlib_framesync_free_audio(frameSync, &frame);
        return channels;
    }

    int lastRate = 0;

private:
    NDIlib_recv_instance_t receiver = nullptr;
    NDIlib_framesync_instance_t frameSync = nullptr;
};

} // namespace lumbrel
