#pragma once

// Stepping a routing controller that runs on a ManualClockDevice.

#include "routing/AudioController.h"
#include "tests/support/ManualClockDevice.h"

#include <chrono>
#include <thread>

namespace lumbrel
{

/// Runs routing cycles until one of them applied every posted event (a cycle that finds
/// the queue locked by another thread leaves the events to the next). True when nothing
/// is left pending.
inline bool drainEvents(AudioController& controller, ManualClockDevice& device)
{
    for (int i = 0; i < 1000 && controller.pendingEventCount() > 0; ++i)
    {
        device.tick();
        if (controller.pendingEventCount() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return controller.pendingEventCount() == 0;
}

} // namespace lumbrel
