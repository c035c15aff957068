#pragma once

// The routing tables the controller owns. All are keyed by the exact name (byte-wise,
// case-sensitive). They change only while the controller applies its events.

#include "model/SenderChannelMapping.h"
#include "routing/SenderOutput.h"
#include "routing/SourceRecords.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumbrel
{

/// Sender name -> the source of each of its channels.
using SenderMappingTable = std::unordered_map<std::string, std::unique_ptr<SenderChannelMappings>>;

/// Sender name -> its sender.
using SenderOutputTable = std::unordered_map<std::string, std::unique_ptr<SenderOutput>>;

/// Source name -> number of connections from it.
using SourceUseCounts = std::unordered_map<std::string, int32_t>;

/// Source name -> its audio ring.
using FrameRingTable = std::unordered_map<std::string, std::unique_ptr<SourceFrameRing>>;

/// Source name -> which of its ring slots hold captured audio.
using CapturedFlagTable = std::unordered_map<std::string, std::unique_ptr<CapturedSlots>>;

/// Every source's receiver ever seen; a receiver's position is its receiver index.
using ReceiverList = std::vector<std::unique_ptr<SourceReceiver>>;

/// Full name -> discovery's view of the source.
using SourceRegistry = std::unordered_map<std::string, SourceRegistryEntry>;

} // namespace lumbrel
