#pragma once

// When the default mapping file is written next, as the routing changes: a burst of changes
// is written once, shortly after it ends; changes that keep coming are written about once a
// second; a write that failed is tried again a while later, even without a new change.
//
// Bookkeeping on time points that its user passes in, with no clock and no thread of its
// own, so that a test can step it through any sequence of changes and writes. Owned by
// DefaultFileSaver, which calls it under its own lock; not thread-safe by itself.

#include <chrono>
#include <optional>

namespace lumbrel
{

/// The schedule's intervals.
struct SaveTiming
{
    using Duration = std::chrono::steady_clock::duration;

    /// A burst has ended once no change came for this long.
    Duration quiet = std::chrono::milliseconds(250);
    /// While changes keep coming, the first change not yet written waits no longer.
    Duration longestWait = std::chrono::seconds(1);
    /// From the end of one write to the start of the next, at least.
    Duration shortestGap = std::chrono::seconds(1);
    /// After a failed write, and no change since, the next attempt.
    Duration retryAfter = std::chrono::seconds(5);
};

class SaveSchedule
{
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    explicit SaveSchedule(SaveTiming intervals = {}) : timing(intervals) {}

    /// The routing changed at now.
    void changed(TimePoint now);
    /// A write starts: it takes every change so far.
    void writeStarted();
    /// The write ended at now. A failed one is owed again.
    void writeEnded(TimePoint now, bool succeeded);

    /// When the next write is due (it may lie in the past), or nullopt while nothing is owed.
    std::optional<TimePoint> nextWrite() const;

private:
    SaveTiming timing;
    std::optional<TimePoint> firstUnwrittenChange;
    TimePoint lastChange{};
    std::optional<TimePoint> lastWriteEnd;
    bool retryOwed = false;
};

} // namespace lumbrel
