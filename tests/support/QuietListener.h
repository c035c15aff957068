#pragma once

#include "routing/AudioController.h"

namespace lumbrel
{

/// A controller listener for tests that do not look at notifications.
struct QuietListener final : AudioController::Listener
{
    void sendersChanged(const SenderMappingsSnapshot&) override {}
    void sourceAdded(const std::string&, int32_t) override {}
    void sourceRemoved(const std::string&) override {}
    void sourceChannelCountChanged(const std::string&, int32_t) override {}
    void senderTableApplied(const SenderMappingsSnapshot&) override {}
    void defaultFileWriteFailed(const std::string&) override {}
};

} // namespace lumbrel
