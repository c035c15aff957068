/*
 * update() adds each capture to the open segment's peaks. Once a segment's worth of source frames
 * has been taken, completeSegment() moves those peaks into a ring of windowSegments slots and
 * recomputes the window's quantile and underrun peak, from which update() derives the wanted
 * reserve before moving the reserve towards it. start() resets only the reserve and its trend, not
 * the window.
 */
#include "ndi/AutomaticReserve.h"

#include <algorithm>
#include <cmath>

namespace lumbrel
{

// The window is rounded to whole segments within 1 to maxWindowSegments: 30 s gives 120 segments,
// and 100 s would give 400, cut to 240.
AutomaticReserve::AutomaticReserve(int sourceRate, const Tuning& initialTuning)
    : rate(sourceRate), tuning(initialTuning),
      windowSegments(std::clamp<size_t>(
          static_cast<size_t>(std::llround(initialTuning.windowSeconds / segmentSeconds)), 1,
          maxWindowSegments))
{
}

void AutomaticReserve::start(double frames)
{
    reserve = frames;
    started = false;
    currentTrend = Trend::steady;
}

double AutomaticReserve::update(double lateness, double captureFrames, double neededFrames,
                                double floorFrames, bool underrun)
{
    segmentPeak = std::max(segmentPeak, lateness);
    if (underrun)
        segmentUnderrunPeak = std::max(segmentUnderrunPeak, lateness);
    segmentTaken += captureFrames;
    if (segmentTaken >= segmentSeconds * rate)
        completeSegment();

    const double covered = std::max({windowQuantile, windowUnderrunPeak, segmentUnderrunPeak});
    margin = std::max(tuning.marginSeconds * rate, tuning.marginShare * covered);
    // Lateness always holds the source's blocks: until it is measured, the floor is the
    // least to cover.
    wanted = std::max(floorFrames, neededFrames + covered) + margin;
    wanted = std::max(floorFrames, std::min(wanted, tuning.maxSeconds * rate));
    if (!started)
    {
        // The first capture after a start: at least the floor, whatever it started from.
        reserve = std::max(reserve, floorFrames);
        started = true;
    }
    // At 48 kHz with the default tuning the margin is at least 144 frames, so a wanted value
    // within 48 frames of the reserve leaves it alone.
    const double hysteresis = underrun ? 0.0 : margin / 3.0;
    if (wanted > reserve + hysteresis)
    {
        reserve = wanted;
        currentTrend = Trend::steady;
    }
    else if (wanted < reserve - hysteresis)
    {
        currentTrend = Trend::shrinking;
    }
    if (currentTrend == Trend::shrinking)
    {
        // Each capture lowers the reserve by shrinkPpm of its frames: 500 ppm of a 480-frame
        // capture is 0.24 frames, never going below wanted.
        reserve = std::max(wanted, reserve - tuning.shrinkPpm * 1e-6 * captureFrames);
        if (reserve <= wanted)
            currentTrend = Trend::steady;
    }
    return reserve;
}

void AutomaticReserve::completeSegment()
{
    peaks[nextSegment] = segmentPeak;
    underrunPeaks[nextSegment] = segmentUnderrunPeak;
    nextSegment = (nextSegment + 1) % windowSegments;
    segmentsKept = std::min(segmentsKept + 1, windowSegments);
    segmentPeak = 0.0;
    segmentUnderrunPeak = 0.0;
    segmentTaken = 0.0;

    std::array<double, maxWindowSegments> sorted = peaks;
    const size_t n = segmentsKept;
    // Nearest rank: the smallest peak at or above which lie the share (1 - quantile) of
    // the segments.
    const auto rank = static_cast<size_t>(std::ceil(tuning.quantile * static_cast<double>(n)));
    // Example: 0.99 of 120 kept segments is rank ceil(118.8) = 119, which is index 118 in
    // ascending order. Here n is at least 1, since completeSegment() counts the segment just
    // stored.
    const size_t index = std::clamp<size_t>(rank, 1, n) - 1;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(index),
                     sorted.begin() + static_cast<long>(n));
    windowQuantile = sorted[index];
    windowUnderrunPeak =
        *std::max_element(underrunPeaks.begin(), underrunPeaks.begin() + static_cast<long>(n));
}

} // namespace lumbrel
