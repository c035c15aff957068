#pragma once

// Measures how much faster a source's clock runs than the clock that captures it, in ppm,
// from nothing but how much audio has arrived at each capture.
//
// The source frames that have arrived, less those the capture's clock expected by then (the
// arrival excess), rise at the offset between the two clocks. Arrivals come in blocks and
// at the network's pace, and either side's thread may be late: a late block lowers the
// excess until it arrives, a late capture raises it until the captures catch up, and on a
// busy machine some of either happens in most quarter seconds. So each segment of
// offsetSegmentSeconds of captures keeps the median excess it saw, which does not move
// while most of its captures are on time. offsetPpm() fits a line to the last
// offsetHistory points (32 s: on a busy machine the medians still wander by tens of
// frames, which a shorter line turns into tens of ppm), once more without the points far
// off the first fit (a stall of either side that lasts most of a segment leaves one or two
// such points).
//
// Captures that pause (more than a segment of audio arrived since the previous one, beyond
// a block: a source captured only now and then says nothing about the clocks) start the
// measurement afresh, as does a new stream.
//
// Owner and threads: a frame synchroniser owns one. startStream() and addCapture() run on
// its capture side, one call at a time, and neither allocates nor blocks; offsetPpm() on
// any thread (the points reach it through atomics).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumbrel
{

class ClockOffsetEstimator
{
public:
    static constexpr double offsetSegmentSeconds = 0.25;
    static constexpr size_t offsetHistory = 128;
    static constexpr size_t offsetMinimumPoints = 16;
    /// The captures of a segment whose excess is kept for its median: at 48 kHz every capture
    /// of 24 frames or more; of smaller ones, the first this many of the segment.
    static constexpr size_t segmentCaptures = 512;

    ClockOffsetEstimator() = default;
    ClockOffsetEstimator(const ClockOffsetEstimator&) = delete;
    ClockOffsetEstimator& operator=(const ClockOffsetEstimator&) = delete;

    /// Capture side: a new stream of audio at sourceRate; what was measured is forgotten.
    void startStream(int sourceRate);

    /// What one capture saw.
    struct Arrival
    {
        /// Source frames arrived less those the capture's clock expected by this capture,
        /// since the measurement began.
        double excess = 0.0;
        bool restarted = false; ///< the measurement began afresh at this capture
        /// Source frames that arrived since the previous capture of the stream.
        double sinceLastCapture = 0.0;
    };

    /// Capture side, at every capture before it takes its frames: arrived is every source
    /// frame handed to the stream so far, capturedFrames what this capture takes at
    /// captureRate, largestBlock the largest block the source delivered.
    Arrival addCapture(uint64_t arrived, size_t capturedFrames, int captureRate,
                       size_t largestBlock);

    /// Any thread: the source's clock against the capture's, in ppm; NaN until
    /// offsetMinimumPoints points of one stream were measured.
    double offsetPpm() const;

    /// The slope of a least-squares line through n points (t, v), fitted once more without
    /// the points whose residual exceeds four times the median residual (and 1). NaN when
    /// fewer than minimumUsed points are left or t has no spread. Takes at most
    /// offsetHistory points.
    static double robustSlope(const double* t, const double* v, size_t n, size_t minimumUsed);

private:
    // Capture side only.
    int sourceRate = 0;
    bool captured = false;             ///< the stream was captured before
    uint64_t arrivedAtLastCapture = 0; ///< arrived, as the previous capture saw it
    double captureSeconds = 0.0;       ///< captured time since the measurement began
    double segmentStart = 0.0;         ///< captureSeconds when the point being measured began
    std::array<double, segmentCaptures> segmentExcess{}; ///< the excesses of that point
    size_t segmentCount = 0;
    bool segmentOpen = false;

    // From the capture side to any reader: point i (counted since the stream began) is
    // kept at i mod offsetHistory.
    std::array<std::atomic<double>, offsetHistory> pointTimes{};
    std::array<std::atomic<double>, offsetHistory> pointLevels{};
    std::atomic<uint64_t> points{0};
    std::atomic<int> pointRate{0};
};

} // namespace lumbrel
