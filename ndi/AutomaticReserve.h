#pragma once

// Chooses the reserve of a frame synchroniser in automatic mode: the smallest amount of
// audio to hold ahead of the captures that covered the lateness seen in the last
// windowSeconds.
//
// Input, once per capture: the capture's lateness (ArrivalLateness), the source frames it
// takes, the floor (one source block + one capture block, in source frames) and whether it
// falls in an underrun. The lateness of each segment of segmentSeconds is reduced to its
// peak, so that a stall counts as one event of its full height. The reserve wanted is
//     max(floor, what a capture needs + Q) + margin, at most maxSeconds (but not below the
//     floor),
// where Q is the larger of
//   - the quantile (by nearest rank) of the segment peaks of the window: with the default
//     0.99 and a window of 120 segments, the second highest, so that one isolated spike
//     that did no harm does not hold the reserve up for the whole window; and
//   - the highest lateness seen during an underrun within the window, including the one
//     going on: what made a break is covered at once, and for the whole window;
// and the margin is marginSeconds or marginShare of Q, whichever is larger.
//
// The reserve follows: up at once to what is wanted, down no faster than shrinkPpm of the
// time that passes (0.5 ms per second by default), which the drift resampler carries out
// as a change of rate too small to hear. Changes smaller than a third of the margin are
// left alone (unless an underrun asks for them), so that a lateness that wanders a little
// does not keep the resampler busy: while the reserve holds still, the samples pass
// bit-exact.
//
// The margin is what covers the rest: the steering's dead band (a third of it), the fill
// it lags by while it follows a drift of a few hundred ppm, the hysteresis above, and
// lateness a little beyond what was seen.
//
// Owner and threads: one per stream of a frame synchroniser in automatic mode, called only
// from its capture side. Fixed storage: nothing allocates, nothing blocks.

#include <array>
#include <cstddef>

namespace lumbrel
{

class AutomaticReserve
{
public:
    struct Tuning
    {
        double windowSeconds = 30.0; ///< how long a lateness peak is remembered
        double quantile = 0.99;      ///< of the segment peaks in the window
        double marginSeconds = 0.003;
        double marginShare = 0.25; ///< of the lateness covered
        double shrinkPpm = 500.0;  ///< fastest descent, as a share of the time passing
        double maxSeconds = 0.25;  ///< the largest reserve chosen
        /// How the fill steering follows the reserve (FillSteering::Hold); its dead band
        /// is a third of the margin.
        double steeringSeconds = 5.0;
        double glideSeconds = 2.5;
    };

    static constexpr double segmentSeconds = 0.25;
    /// The longest window the segment storage holds (windowSeconds beyond it is cut).
    static constexpr size_t maxWindowSegments = 240;

    /// Where the reserve is going.
    enum class Trend
    {
        steady,    ///< holding still, close enough to what is wanted
        shrinking, ///< above what is wanted, coming down slowly
    };

    AutomaticReserve(int sourceRate, const Tuning& tuning);

    /// Starts at this reserve (source frames), or at the floor when it is lower; the
    /// lateness seen so far is kept.
    void start(double frames);

    /// One capture: its lateness, the source frames it takes, the most it may need of them
    /// (with a resampler's look-ahead), the floor, and whether it falls in an underrun.
    /// Returns the reserve to hold (source frames).
    double update(double lateness, double captureFrames, double neededFrames, double floorFrames,
                  bool underrun);

    double reserveFrames() const { return reserve; }
    /// What the lateness of the window asks for (source frames).
    double wantedFrames() const { return wanted; }
    /// The margin above the lateness covered (source frames).
    double marginFrames() const { return margin; }
    Trend trend() const { return currentTrend; }

private:
    void completeSegment();

    const double rate;
    const Tuning tuning;
    const size_t windowSegments;

    std::array<double, maxWindowSegments> peaks{};         ///< ring of segment peaks
    std::array<double, maxWindowSegments> underrunPeaks{}; ///< ... during underruns (or 0)
    size_t segmentsKept = 0;
    size_t nextSegment = 0;
    double segmentPeak = 0.0;
    double segmentUnderrunPeak = 0.0;
    double segmentTaken = 0.0;

    double windowQuantile = 0.0;     ///< of the completed segments' peaks
    double windowUnderrunPeak = 0.0; ///< highest of the completed segments
    double reserve = 0.0;
    bool started = false;
    Trend currentTrend = Trend::steady;
    double wanted = 0.0;
    double margin = 0.0;
};

} // namespace lumbrel
