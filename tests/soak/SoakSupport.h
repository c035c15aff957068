#pragma once

// Parts shared by the long-running engine tests: in-process sources of a counting signal,
// taps on Lumbrel's senders, and the checks of what a tap heard.

#include "LocalDirectory.h"
#include "NdiLib.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace soak
{

constexpr int channelBand = 1048576; // 2^20: samples of one channel stay inside its band

inline std::string fullName(const std::string& streamName)
{
    return lumbrel::ndi::LocalDirectory::fullNameFor(streamName);
}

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

/// A source on the network: a runtime sender of this process. Any thread, one at a time.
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
    void sendBlock(int channels, int count, int64_t first)
    {
        block.resize(static_cast<size_t>(channels * count));
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < count; ++i)
                block[static_cast<size_t>(c * count + i)] = countingSample(c, first + i);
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

/// Listens to one of Lumbrel's senders, as any receiver on the network would.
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

    /// The next block of the sender, one vector per channel (none before it ever sent).
    std::vector<std::vector<float>> next(int numSamples)
    {
        NDIlib_audio_frame_v2_t frame;
        NDIlib_framesync_capture_audio(frameSync, &frame, 48000, 0, numSamples);
        std::vector<std::vector<float>> channels(static_cast<size_t>(frame.no_channels));
        for (int c = 0; c < frame.no_channels; ++c)
            channels[static_cast<size_t>(c)].assign(frame.p_data + c * frame.no_samples,
                                                    frame.p_data + (c + 1) * frame.no_samples);
        NDIlib_framesync_free_audio(frameSync, &frame);
        return channels;
    }

private:
    NDIlib_recv_instance_t receiver = nullptr;
    NDIlib_framesync_instance_t frameSync = nullptr;
};

/// What a run of blocks heard on one sender channel routed from one source channel, when
/// the clocks of source and routing are not locked together: the samples that carry audio
/// must all come from the routed channel, in the order sent (gaps and dropped stretches are
/// allowed: the clocks drift), and the other channels must be silent.
struct ChannelCheck
{
    long long samplesHeard = 0;
    long long wrongChannel = 0; ///< audio from another source channel
    long long backwards = 0;    ///< a sample older than or equal to the one before it
    long long inStep = 0;       ///< a sample exactly one after the one before it
    long long noiseOnSilentChannels = 0;

    void add(const std::vector<std::vector<float>>& block, size_t routedChannel, int sourceChannel)
    {
        for (size_t c = 0; c < block.size(); ++c)
        {
            if (c != routedChannel)
            {
                for (float sample : block[c])
                    noiseOnSilentChannels += sample != 0.0f ? 1 : 0;
                continue;
            }
            for (float sample : block[c])
            {
                if (sample == 0.0f)
                    continue;
                ++samplesHeard;
                if (channelOf(sample) != sourceChannel)
                    ++wrongChannel;
                else if (previous > 0.0f && sample <= previous &&
                         previous - sample < static_cast<float>(channelBand / 2))
                    ++backwards; // (a fall by more than half the band is the count wrapping)
                else if (previous > 0.0f && sample == previous + 1.0f)
                    ++inStep;
                previous = sample;
            }
        }
    }

    bool clean() const { return wrongChannel == 0 && backwards == 0 && noiseOnSilentChannels == 0; }

private:
    float previous = 0.0f;
};

} // namespace soak
