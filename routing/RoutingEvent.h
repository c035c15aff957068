#pragma once

// One change of the routing, queued by the thread that wants it and applied between two
// routing cycles. Everything slow (building senders, receivers, their buffers and table
// nodes) is done by the poster; the event carries the finished pieces, so applying it only
// moves them into place. Whatever an applied event takes out of the tables leaves with it,
// and the housekeeping thread releases it.
//
// Each kind has its own payload, below; RoutingEvent holds one of them and names its kind.

#include "routing/RoutingTables.h"
#include "routing/SourceStorage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace lumbrel
{

/// A source vanished from the network.
struct SourceLostEvent
{
    std::string lostSourceName;
    int32_t receiverIndex = -1; ///< its receiver
};

/// A source appeared, for the first time or again.
struct SourceFoundEvent
{
    std::string foundSourceName;
    bool reactivated = false;   ///< true for a source seen before (it keeps its receiver)
    int32_t receiverIndex = -1; ///< its receiver: the one it had, or the next new one

    // A new source: its records, runtime instances created.
    std::unique_ptr<SourceReceiver> receiver;
    FrameRingTable::node_type frameRing;
    CapturedFlagTable::node_type capturedSlots;
    /// Set when the source tables have no room for it: storage with more room, which takes
    /// the records over when applied; afterwards the old, empty storage.
    std::unique_ptr<SourceStorage> sourceStorage;

    /// A returning source: its new runtime instances, installed when applied; afterwards
    /// the instances they replaced.
    ReceiverInstances renewedInstances;
};

/// A sender is removed.
struct RemoveSenderEvent
{
    std::string removedSenderName;
    // Filled when applied: the sender taken out of the tables.
    SenderOutputTable::node_type senderOutput;
    SenderMappingTable::node_type channelMappings;
};

/// A sender is added (or, when its name is in use, discarded with its network sender).
struct AddSenderEvent
{
    std::string addedSenderName;
    bool senderCreated = true; ///< false: a loaded sender, created while the load pauses
    SenderOutputTable::node_type senderOutput;
    SenderMappingTable::node_type channelMappings;
};

/// The connection counts are replaced as a whole.
struct ReplaceSourceUseCountsEvent
{
    std::unique_ptr<SourceUseCounts> useCounts; ///< afterwards the replaced table
};

/// One sender channel gets a new source channel (or none).
struct SetChannelMappingEvent
{
    std::string mappingSourceName; ///< "" with -1: unconnected
    std::string mappingSenderName;
    int32_t mappingSourceChannel = -1;
    int32_t mappingSenderChannel = -1;
};

/// Every sender is removed: the start of a mapping-file load.
struct RemoveAllSendersEvent
{
    // Room reserved by the poster; filled when applied.
    std::vector<SenderOutputTable::node_type> removedSenders;
    std::vector<SenderMappingTable::node_type> removedMappings;
};

/// The listener is to hear of the whole sender table (the end of a load).
struct PublishSendersEvent
{
};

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

    /// The payloads, in the order of the kinds.
    using Payload =
        std::variant<SourceLostEvent, SourceFoundEvent, RemoveSenderEvent, AddSenderEvent,
                     ReplaceSourceUseCountsEvent, SetChannelMappingEvent, RemoveAllSendersEvent,
                     PublishSendersEvent>;

    template <typename Change>
    explicit RoutingEvent(Change change)
        : kind(kindOf<Change>()), payload(std::in_place_type<Change>, std::move(change))
    {
    }

    RoutingEvent(const RoutingEvent&) = delete;
    RoutingEvent& operator=(const RoutingEvent&) = delete;

    /// The payload if it is of that kind, else nullptr.
    template <typename Change> Change* as() { return std::get_if<Change>(&payload); }
    template <typename Change> const Change* as() const { return std::get_if<Change>(&payload); }

    /// The kind of a payload type: its place in Payload.
    template <typename Change> static constexpr int32_t kindOf()
    {
        return indexIn<Change>(static_cast<Payload*>(nullptr));
    }

    const int32_t kind;
    Payload payload;

private:
    template <typename Change, typename... Changes>
    static constexpr int32_t indexIn(std::variant<Changes...>*)
    {
        constexpr bool same[] = {std::is_same_v<Change, Changes>...};
        for (int32_t i = 0; i < static_cast<int32_t>(sizeof...(Changes)); ++i)
            if (same[i])
                return i;
        return -1;
    }
};

static_assert(RoutingEvent::kindOf<SourceLostEvent>() == RoutingEvent::SourceLost);
static_assert(RoutingEvent::kindOf<SourceFoundEvent>() == RoutingEvent::SourceFound);
static_assert(RoutingEvent::kindOf<RemoveSenderEvent>() == RoutingEvent::RemoveSender);
static_assert(RoutingEvent::kindOf<AddSenderEvent>() == RoutingEvent::AddSender);
static_assert(RoutingEvent::kindOf<ReplaceSourceUseCountsEvent>() ==
              RoutingEvent::ReplaceSourceUseCounts);
static_assert(RoutingEvent::kindOf<SetChannelMappingEvent>() == RoutingEvent::SetChannelMapping);
static_assert(RoutingEvent::kindOf<RemoveAllSendersEvent>() == RoutingEvent::RemoveAllSenders);
static_assert(RoutingEvent::kindOf<PublishSendersEvent>() == RoutingEvent::PublishSenders);

} // namespace lumbrel
