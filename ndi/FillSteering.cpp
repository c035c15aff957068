#include "ndi/FillSteering.h"

#include <algorithm>
#include <cmath>

namespace lumbrel
{

FillSteering::FillSteering(int sourceRate, const Tuning& initialTuning)
    : rate(sourceRate), tuning(initialTuning)
{
}

FillSteering::Decision FillSteering::update(const Capture& capture)
{
    using Action = Decision::Action;
    const double sourceRate = rate;
    const double fill = capture.fill;
    const double sourceFrames = capture.sourceFrames;
    if (currentStage == Stage::restarting)
    {
        average = fill;
        currentStage = Stage::measuringReference;
        runningFrames = 0.0;
        heldReference = -1.0;
        floorsKept = 0;
        floorBelowReference = 0.0;
        segmentFrames = 0.0;
        riseSeen = false;
        fellFast = false;
        segmentsSinceBreak = 0;
    }
    else if (pauseFrames > 0.0)
    {
        // Catching up after a pause, perhaps: the resampler stays as it is, and the
        // measurements start on a new segment once the pause is taken up.
        pauseFrames -= sourceFrames;
        if (pauseFrames <= 0.0)
        {
            segmentFrames = 0.0;
            riseSeen = false;
            segmentsSinceBreak = 0;
        }
        if (capture.resampler == DriftResampler::Mode::resampling)
            return {Decision::Action::resample, smoothedCorrection, 0.0};
        return {};
    }
    else
    {
        // About a second of averaging smooths out the blocks of both sides.
        const double alpha = std::min(1.0, sourceFrames / sourceRate);
        average += alpha * (fill - average);
    }
    const double largestBlock = std::max(capture.largestPushBlock, sourceFrames);
    const double deadBand =
        capture.hold ? capture.hold->deadBand
                     : std::max(tuning.deadBandShare * capture.targetFrames, 2.0 * largestBlock);
    const double steeringSeconds =
        capture.hold ? capture.hold->steeringSeconds : tuning.steeringSeconds;
    const double glideSeconds = capture.hold ? capture.hold->glideSeconds : tuning.glideSeconds;
    double slope = 0.0;
    Decision stepDrop;
    const bool driftLike = watchSteps(capture, slope, stepDrop);
    const double driftLimit = 2.0 * tuning.maxCorrectionPpm * 1e-6 * sourceRate;
    runningFrames += sourceFrames;
    if (stepDrop.action == Action::dropSurplus)
        return stepDrop;
    // The fill the stream settles at after priming (the target, give or take the blocks of
    // both sides and what a converter holds) is what the steering keeps: it is taken from
    // the first two seconds of running.
    if (currentStage == Stage::measuringReference)
    {
        if (runningFrames < 2.0 * sourceRate)
            return {};
        heldReference = average;
        currentStage = Stage::holding;
        // How far the floor sits below the average where the stream settled: the part of a
        // block still on its way at a capture, up to a whole block.
        if (floorsKept > 0)
        {
            const double highest =
                *std::max_element(floors.begin(), floors.begin() + static_cast<long>(floorsKept));
            floorBelowReference = std::clamp(average - highest, 0.0, largestBlock);
        }
    }
    if (capture.hold)
        heldReference = capture.hold->reference;
    const bool engaged = capture.resampler != DriftResampler::Mode::bypassed;
    const bool settling = capture.resampler == DriftResampler::Mode::settling;
    const double error = average - heldReference;
    if (!engaged && error > deadBand && slope > driftLimit)
    {
        // The capture's clock runs slow by far more than a drift, in steps too small to
        // tell apart: the surplus goes in one break, the resampler stays out.
        return {Action::dropSurplus, 0.0, std::floor(error)};
    }
    double wanted = 0.0;
    if (std::abs(error) > deadBand)
    {
        const double excess = error > 0.0 ? error - deadBand : error + deadBand;
        const double limit = tuning.maxCorrectionPpm * 1e-6;
        wanted = std::clamp(excess / (steeringSeconds * sourceRate), -limit, limit);
    }
    // The correction itself is smoothed too (about 5 s): the ratio glides, and what is
    // left of the blocks' beat in the average does not modulate the pitch.
    const double glide = std::min(1.0, sourceFrames / (glideSeconds * sourceRate));
    if ((wanted != 0.0 && (engaged || driftLike)) ||
        (engaged && !settling && std::abs(smoothedCorrection) >= 1e-6))
    {
        if (!engaged)
            smoothedCorrection = 0.0;
        smoothedCorrection += glide * (wanted - smoothedCorrection);
        return {Action::resample, smoothedCorrection, 0.0};
    }
    if (engaged && !settling)
    {
        smoothedCorrection = 0.0;
        return {Action::settle, 0.0, 0.0};
    }
    return {};
}

// The floor of the fill over segments of a quarter second is steady while both clocks
// agree, and moves by a few samples per segment at most when they drift. A floor that rises
// much faster is a step: the capture's clock lost time (the audio device fell behind). Its
// surplus is dropped whole, in one break, once a full segment after the one that first rose
// has measured it. Returns whether the steering may engage: the floors of the whole history
// move no faster than a drift could, and no step is in it.
//
// A floor is the lowest fill of its segment, so one block that comes late (the sender or the
// network held it) lowers it by a block; under load every segment of the history may hold
// one. When the load calms the floor comes back up to where the stream settled, with nothing
// lost by the capture's clock: a rise, but no surplus. Only a floor clearly above the held
// reference (which is an average, and which late blocks barely move) holds surplus, and only
// what lies above the reference goes. Likewise a floor held low by late blocks does not
// lower the reference, and floors that come back up do not make a fill that rises too fast:
// the average, which late blocks barely move, has to show the fall or the rise as well.
bool FillSteering::watchSteps(const Capture& capture, double& slope, Decision& decision)
{
    const double sourceRate = rate;
    const double fill = capture.fill;
    const double largestBlock = std::max(capture.largestPushBlock, capture.sourceFrames);
    const double driftLimit = 2.0 * tuning.maxCorrectionPpm * 1e-6 * sourceRate; // frames/s
    segmentFloor = segmentFrames > 0.0 ? std::min(segmentFloor, fill) : fill;
    segmentFrames += capture.sourceFrames;
    slope = 0.0;
    if (segmentFrames >= floorSegmentSeconds * sourceRate)
    {
        const double floor = segmentFloor;
        segmentFrames = 0.0;
        const double threshold = std::max({2.0 * driftLimit * floorSegmentSeconds,
                                           0.25 * largestBlock, 64.0 * sourceRate / 48000.0});
        if (floorsKept > 0)
        {
            // The floor that first rose may hold only part of the step: it is left out.
            const size_t compared = riseSeen && floorsKept > 1 ? floorsKept - 1 : floorsKept;
            const auto first = floors.begin();
            const double highest = *std::max_element(first, first + static_cast<long>(compared));
            const double lowest = *std::min_element(first, first + static_cast<long>(floorsKept));
            const double rise = floor - highest;
            // Until the stream has settled (the reference is taken) a rise is part of where
            // it settles. After, the settled stream's floor lies up to floorBelowReference
            // under the reference: a floor not clearly above the reference holds no surplus.
            const double aboveReference = floor - heldReference;
            // A capture clock that falls behind loses whole cycles: a rise of less than most
            // of a capture is its thread waking late for a while, with no time lost.
            const double stepRise = std::max(threshold, 0.75 * capture.sourceFrames);
            if (rise > stepRise && riseSeen && currentStage == Stage::holding &&
                aboveReference > threshold)
            {
                const double surplus = std::min(rise, aboveReference + floorBelowReference);
                decision = {Decision::Action::dropSurplus, 0.0, std::floor(surplus)};
                floors[0] = segmentFloor;
                averages[0] = average;
                floorsKept = 1;
                return false;
            }
            riseSeen = rise > threshold;
            if (floor < lowest - threshold && !fellFast)
            {
                fellFast = true;
                averageBeforeFall = averages[floorsKept - 1];
            }
        }
        if (floorsKept == floorHistory)
        {
            std::copy(floors.begin() + 1, floors.end(), floors.begin());
            std::copy(averages.begin() + 1, averages.end(), averages.begin());
        }
        else
        {
            ++floorsKept;
        }
        floors[floorsKept - 1] = floor;
        averages[floorsKept - 1] = average;
        ++segmentsSinceBreak;
        if (fellFast && floorsKept == floorHistory)
        {
            const auto [low, high] = std::minmax_element(floors.begin(), floors.end());
            if (*high - *low <= threshold)
            {
                // The source lost time and the fill holds at its lower level since: that is
                // where the stream is now, not a drift to steer back.
                if (currentStage == Stage::holding && average < averageBeforeFall - threshold)
                    heldReference = std::min(heldReference, average);
                fellFast = false;
            }
        }
    }
    if (floorsKept < floorHistory)
        return false;
    const double span = static_cast<double>(floorHistory - 1) * floorSegmentSeconds;
    const double floorSlope = (floors[floorHistory - 1] - floors[0]) / span;
    // A fill that truly rises (a capture clock far too slow) lifts its average as fast as
    // its floor; floors coming back up from late blocks leave the average where it was.
    slope = std::min(floorSlope, (averages[floorHistory - 1] - averages[0]) / span);
    return !fellFast && !riseSeen && segmentsSinceBreak >= floorHistory &&
           std::abs(floorSlope) <= driftLimit;
}

void FillSteering::dropped(double frames)
{
    smoothedCorrection = 0.0;
    segmentsSinceBreak = 0;
    riseSeen = false;
    if (frames <= 0.0)
        return;
    average -= frames;
    for (size_t i = 0; i < floorsKept; ++i)
    {
        floors[i] -= frames;
        averages[i] -= frames;
    }
    segmentFloor -= frames;
}

void FillSteering::onBreak()
{
    smoothedCorrection = 0.0;
}

void FillSteering::paused(double aheadFrames)
{
    if (aheadFrames > 0.0)
        pauseFrames = std::max(pauseFrames, aheadFrames + floorSegmentSeconds * rate);
}

void FillSteering::restart()
{
    currentStage = Stage::restarting;
    pauseFrames = 0.0;
}

} // namespace lumbrel
