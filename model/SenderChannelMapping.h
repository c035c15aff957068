#pragma once

// The source of each sender channel: the record the routing engine keeps per sender
// channel, that the mapping file stores and that the page sees as connections. A plain
// value; any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumbrel
{

/// The source of one sender channel. Channels count from 0; -1 and an empty name mean
/// the sender channel is unconnected.
struct SenderChannelMapping
{
    int32_t sourceChannel = -1;
    std::string sourceName;

    bool operator==(const SenderChannelMapping& other) const
    {
        return sourceChannel == other.sourceChannel && sourceName == other.sourceName;
    }
};

/// One entry per sender channel, entry i describing sender channel i.
using SenderChannelMappings = std::vector<SenderChannelMapping>;

/// A copy of the sender table for readers outside the routing engine: every sender name
/// with its channel mappings, in the order in which the controller enumerates its senders.
using SenderMappingsSnapshot = std::vector<std::pair<std::string, SenderChannelMappings>>;

} // namespace lumbrel
