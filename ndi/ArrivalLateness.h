#pragma once

// Measures how late a source's audio arrives against the clock that captures it, and the
// fill a frame synchroniser would hold if nothing were late.
//
// At every capture the synchroniser knows the arrival excess: the source frames that have
// arrived less those its capture clock has taken since the measurement began
// (ClockOffsetEstimator gives it). Audio that arrives on time keeps the excess at its top;
// late audio lowers it until the late blocks come; a capture clock that catches up after a
// stall of its own raises it for a moment. The on-time level is therefore the top of the
// excess, taken robustly: the third highest of the highest excess of each of the last
// referenceSegments segments (of segmentSeconds of captures), so that neither a stall of the
// source (low segments) nor the catch-up of the capture (a high one or two) moves it, and
// jitter, which leaves some segments without an on-time block at their best moment, moves
// it little.
//
// The lateness of a capture is how far its excess lies below that level, in source frames.
// It contains the source's block size as well (between two of its blocks the excess falls
// by up to a block), which is what a reserve must cover too. The on-time offset is the
// same difference without the floor at 0: the fill at the capture plus this offset is the
// on-time fill, what the buffer would hold had every block arrived on time. Unlike the
// fill it does not move with the network's jitter, only with drift and with what the
// synchroniser itself does (priming, drops, the resampler).
//
// Owner and threads: one per stream of a frame synchroniser, called only from its capture
// side. Fixed storage: nothing allocates, nothing blocks.

#include <array>
#include <cstddef>

namespace lumbrel
{

class ArrivalLateness
{
public:
    static constexpr double segmentSeconds = 0.25;
    static constexpr size_t referenceSegments = 8;
    /// The on-time level is the topRank-th highest of the segments' tops.
    static constexpr size_t topRank = 3;

    struct Reading
    {
        double lateness = 0.0;     ///< source frames behind the on-time level, at least 0
        double onTimeOffset = 0.0; ///< the on-time level less the excess (may be negative)
    };

    explicit ArrivalLateness(int sourceRate);

    /// The measurement starts afresh: the captures paused, or the arrival excess was
    /// measured from a new origin.
    void restart();

    /// At every capture, before it takes its frames: the arrival excess then, and the source
    /// frames the capture takes.
    Reading update(double excess, double sourceFrames);

    /// The on-time level in use (frames of excess).
    double reference() const { return onTimeLevel; }
    /// Segments whose top is known since the last restart (at most referenceSegments).
    size_t knownSegments() const { return maximaKept; }

private:
    void completeSegment();

    const double segmentFrames;
    std::array<double, referenceSegments> maxima{}; ///< ring of the last segments' tops
    size_t maximaKept = 0;
    size_t nextMaximum = 0;
    double segmentTop = 0.0;
    double segmentTaken = 0.0; ///< source frames captured in the segment being measured
    bool segmentOpen = false;
    double onTimeLevel = 0.0;
};

} // namespace lumbrel
