#include "routing/SaveSchedule.h"

#include <algorithm>

namespace lumbrel
{

void SaveSchedule::changed(TimePoint now)
{
    if (!firstUnwrittenChange)
        firstUnwrittenChange = now;
    lastChange = now;
}

void SaveSchedule::writeStarted()
{
    // Changes that arrive while the write runs are owed to the next one.
    firstUnwrittenChange.reset();
    retryOwed = false;
}

void SaveSchedule::writeEnded(TimePoint now, bool succeeded)
{
    lastWriteEnd = now;
    retryOwed = !succeeded;
}

std::optional<SaveSchedule::TimePoint> SaveSchedule::nextWrite() const
{
    if (firstUnwrittenChange)
    {
        // The end of the burst, or the longest wait when the burst goes on; never sooner
        // than the gap after the previous write.
        auto due = std::min(lastChange + timing.quiet, *firstUnwrittenChange + timing.longestWait);
        if (lastWriteEnd)
            due = std::max(due, *lastWriteEnd + timing.shortestGap);
        return due;
    }
    if (retryOwed && lastWriteEnd)
        return *lastWriteEnd + timing.retryAfter;
    return std::nullopt;
}

} // namespace lumbrel
