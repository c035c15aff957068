#pragma once

// Parts shared by the long-running engine tests: in-process sources of a counting signal,
// taps on Lumbrel's senders, and the checks of what a tap heard.

#include "tests/support/RuntimePeers.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace lumbrel
{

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

} // namespace lumbrel
