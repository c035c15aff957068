#include "ndi/ArrivalLateness.h"

#include <algorithm>

namespace lumbrel
{

ArrivalLateness::ArrivalLateness(int sourceRate) : segmentFrames(segmentSeconds * sourceRate) {}

void ArrivalLateness::restart()
{
    maximaKept = 0;
    nextMaximum = 0;
    segmentOpen = false;
    segmentTaken = 0.0;
}

ArrivalLateness::Reading ArrivalLateness::update(double excess, double sourceFrames)
{
    if (!segmentOpen)
    {
        segmentOpen = true;
        segmentTop = excess;
        segmentTaken = 0.0;
    }
    segmentTop = std::max(segmentTop, excess);
    // Until a segment is complete, the top seen so far is the best guess.
    if (maximaKept == 0)
        onTimeLevel = segmentTop;
    Reading reading;
    reading.onTimeOffset = onTimeLevel - excess;
    reading.lateness = std::max(0.0, reading.onTimeOffset);
    segmentTaken += sourceFrames;
    if (segmentTaken >= segmentFrames)
        completeSegment();
    return reading;
}

void ArrivalLateness::completeSegment()
{
    maxima[nextMaximum] = segmentTop;
    nextMaximum = (nextMaximum + 1) % referenceSegments;
    maximaKept = std::min(maximaKept + 1, referenceSegments);
    segmentOpen = false;
    // The third highest: two segments raised by a capture that caught up, or up to five
    // lowered by a stall, do not move it, and it stays near the top that jitter lowers.
    std::array<double, referenceSegments> sorted = maxima;
    const size_t fromTop = std::min<size_t>(topRank, maximaKept);
    const auto end = sorted.begin() + static_cast<long>(maximaKept);
    const auto chosen = sorted.begin() + static_cast<long>(maximaKept - fromTop);
    std::nth_element(sorted.begin(), chosen, end);
    onTimeLevel = *chosen;
}

} // namespace lumbrel
