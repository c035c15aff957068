#pragma once

// One change of the routing, queued by the thread that wants it and applied between two
// routing cycles. Everything slow (building senders, their buffers and tables) is done
// by the poster; the event carries the finished pieces as table nodes, so applying it only
// moves them into place.

#include "routing/RoutingTables.h"
#include "routing/SourceStorage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumbrel
{

struct RoutingEvent
{
    enum Kind : int32_t
    {
        SourceLost = 0,
        SourceFound = 1,
        RemoveSender = 2,
        AddSender = 3,
        ReplaceSourceUseCounts = 4,
        SetChannelMapping = 5,
        RemoveAllSenders = 6,
        PublishSenders = 7,
    };

    int32_t kind = AddSender;

    std::string lostSourceName;    // SourceLost
    std::string removedSenderName; // RemoveSender
    std::string foundSourceName;   // SourceFound
    bool reactivated = false;      // SourceFound
    int32_t receiverIndex = -1;    // SourceLost, SourceFound: the source's receiver

    std::unique_ptr<SourceReceiver> receiver;   // SourceFound (new source), instances created
    FrameRingTable::node_type frameRing;        // SourceFound (new source)
    CapturedFlagTable::node_type capturedSlots; // SourceFound (new source)
    /// SourceFound (returning source): its new runtime instances, installed when applied;
    /// afterwards the replaced ones, to be destroyed off the audio thread.
    ReceiverInstances renewedInstances;
    /// SourceFound (a new source that would not fit): source tables with more room, which
    /// take the records over when applied; afterwards the old, empty storage.
    std::unique_ptr<SourceStorage> sourceStorage;

    std::string addedSenderName; // AddSender
    bool senderCreated = true;   // AddSender: false = create the network sender when applied
    SenderOutputTable::node_type senderOutput;     // AddSender; also carries removed senders away
    SenderMappingTable::node_type channelMappings; // AddSender; also carries removed mappings away

    std::unique_ptr<SourceUseCounts>
        useCounts; // ReplaceSourceUseCounts; carries the old table away

    std::string mappingSourceName;     // SetChannelMapping
    std::string mappingSenderName;     // SetChannelMapping
    int32_t mappingSourceChannel = -1; // SetChannelMapping
    int32_t mappingSenderChannel = -1; // SetChannelMapping

    /// Senders taken out of the tables by this event, to be destroyed off the audio thread.
    std::vector<SenderOutputTable::node_type> removedSenders;
    std::vector<SenderMappingTable::node_type> removedMappings;
};

} // namespace lumbrel
