/*
 * addCapture() turns each capture into an arrival excess and gathers a segment's excesses; when
 * the segment closes, its median and start time become a point in the atomic ring, and the point
 * counter is published last. offsetPpm() acquires the counter, copies the newest points out oldest
 * first and hands them to robustSlope(). startStream() and a pause both empty the ring by setting
 * the counter to 0.
 */
#include "ndi/ClockOffsetEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumbrel
{

void ClockOffsetEstimator::startStream(int rate)
{
    sourceRate = rate;
    captured = false;
    arrivedAtLastCapture = 0;
    points.store(0, std::memory_order_release);
    pointRate.store(rate, std::memory_order_relaxed);
}

ClockOffsetEstimator::Arrival ClockOffsetEstimator::addCapture(uint64_t arrived,
                                                               size_t capturedFrames,
                                                               int captureRate, size_t largestBlock)
{
    Arrival arrival;
    // More than a quarter second of audio (beyond a block) since the previous capture: the
    // captures paused, or the stream is new. The measurement starts afresh.
    const double sinceLastCapture = static_cast<double>(arrived - arrivedAtLastCapture);
    // At 48 kHz with blocks of 1024 frames, more than 13024 frames since the previous capture
    // start the measurement afresh.
    const double pauseLimit = offsetSegmentSeconds * sourceRate + static_cast<double>(largestBlock);
    if (!captured || sinceLastCapture > pauseLimit)
    {
        points.store(0, std::memory_order_release);
        captureSeconds = 0.0;
        segmentOpen = false;
        captured = true;
        arrival.restarted = true;
    }
    arrivedAtLastCapture = arrived;
    arrival.sinceLastCapture = sinceLastCapture;
    // The excess keeps the origin of the arrived count, not that of the restart, so it begins at
    // arrived; a constant offset does not change the fitted slope.
    const double excess = static_cast<double>(arrived) - captureSeconds * sourceRate;
    if (!segmentOpen)
    {
        segmentOpen = true;
        segmentStart = captureSeconds;
        segmentCount = 0;
    }
    if (segmentCount < segmentCaptures)
        segmentExcess[segmentCount++] = excess;
    captureSeconds += static_cast<double>(capturedFrames) / captureRate;
    if (captureSeconds - segmentStart >= offsetSegmentSeconds)
    {
        // segmentCount is at least 1 here. For an even count the upper of the two middle values is
        // taken, and the reordering does not matter because the next segment refills from index 0.
        const auto middle = segmentExcess.begin() + static_cast<long>(segmentCount / 2);
        std::nth_element(segmentExcess.begin(), middle,
                         segmentExcess.begin() + static_cast<long>(segmentCount));
        const uint64_t point = points.load(std::memory_order_relaxed);
        const size_t at = static_cast<size_t>(point % offsetHistory);
        // Both values are stored before the counter's release store, so a reader that acquires the
        // counter finds them written for every point below it.
        pointTimes[at].store(segmentStart, std::memory_order_relaxed);
        pointLevels[at].store(*middle, std::memory_order_relaxed);
        points.store(point + 1, std::memory_order_release);
        segmentOpen = false;
    }
    arrival.excess = excess;
    return arrival;
}

double ClockOffsetEstimator::offsetPpm() const
{
    const uint64_t count = points.load(std::memory_order_acquire);
    const int rate = pointRate.load(std::memory_order_relaxed);
    // Sixteen points are four seconds of captured time.
    if (count < offsetMinimumPoints || rate <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, offsetHistory));
    std::array<double, offsetHistory> t{};
    std::array<double, offsetHistory> v{};
    for (size_t i = 0; i < n; ++i)
    {
        // Oldest first: with count 200 and n 128, slots 72 to 127 are read, then 0 to 71.
        const size_t at = static_cast<size_t>((count - n + i) % offsetHistory);
        t[i] = pointTimes[at].load(std::memory_order_relaxed);
        v[i] = pointLevels[at].load(std::memory_order_relaxed);
    }
    // The slope is frames of excess per second of capture time: 4.8 frames per second at 48 kHz
    // gives 100 ppm.
    return robustSlope(t.data(), v.data(), n, offsetMinimumPoints / 2) / rate * 1e6;
}

double ClockOffsetEstimator::robustSlope(const double* t, const double* v, size_t n,
                                         size_t minimumUsed)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    n = std::min(n, offsetHistory);
    // A least-squares line, then again without the points far off it.
    std::array<bool, offsetHistory> use{};
    std::fill(use.begin(), use.begin() + static_cast<long>(n), true);
    double slope = 0.0;
    for (int round = 0; round < 2; ++round)
    {
        double st = 0.0, sv = 0.0, used = 0.0;
        for (size_t i = 0; i < n; ++i)
            if (use[i])
            {
                st += t[i];
                sv += v[i];
                used += 1.0;
            }
        if (used < static_cast<double>(minimumUsed))
            return nan;
        const double tMean = st / used;
        const double vMean = sv / used;
        double stt = 0.0, stv = 0.0;
        for (size_t i = 0; i < n; ++i)
            if (use[i])
            {
                stt += (t[i] - tMean) * (t[i] - tMean);
                stv += (t[i] - tMean) * (v[i] - vMean);
            }
        // Equal times, as when only one point is used, leave no spread and so no slope.
        if (stt <= 0.0)
            return nan;
        slope = stv / stt;
        if (round == 1)
            break;
        std::array<double, offsetHistory> residuals{};
        for (size_t i = 0; i < n; ++i)
            residuals[i] = std::abs(v[i] - (vMean + slope * (t[i] - tMean)));
        auto sorted = residuals;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(n / 2),
                         sorted.begin() + static_cast<long>(n));
        // Example: a median residual of 3 frames drops the points more than 12 frames off the
        // first line, and when most residuals are near 0 the floor of 1 still keeps points within
        // a frame.
        const double limit = std::max(4.0 * sorted[n / 2], 1.0);
        for (size_t i = 0; i < n; ++i)
            use[i] = residuals[i] <= limit;
    }
    return slope;
}

} // namespace lumbrel
