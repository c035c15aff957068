#pragma once

// Keeps a frame synchroniser's fill (the audio it holds ahead of its captures) where it
// belongs while the two clocks drift apart, and tells a drift from a step.
//
// Once per running capture the synchroniser reports the fill it measured and how many
// source frames the capture takes; the steering answers with one decision:
//   - keep: nothing to do (the resampler stays as it is: bypassed, or settling);
//   - resample at a correction: the fill has left the dead band around its reference
//     because the clocks drift; the resampler consumes the source faster (correction > 0)
//     or slower, at most maxCorrectionPpm. The correction follows the fill error with a
//     time constant of steeringSeconds and glides (about 5 s), so the pitch never jumps;
//   - settle: the fill is back in the band: the resampler heads for a whole sample and
//     leaves the path, and the samples are bit-exact again;
//   - drop surplus frames, whole, in one break: the capture's clock lost time in a step
//     (its device fell behind, so the fill rose far faster than any drift), or it runs slow
//     by far more than a drift. A step is never resampled.
// The synchroniser carries out a drop and reports what it removed with dropped(); it
// reports its other breaks (overflow, underrun) with onBreak(), a new start of running
// (after priming) with restart(), and captures that paused with paused().
//
// How a step is told from a drift: the fill's floor (its lowest value at a capture) over
// segments of floorSegmentSeconds is steady while the clocks agree and moves by a few
// samples per segment at most when they drift. A floor that rises much faster is a step:
// its surplus is dropped once a full segment after the one that first rose has measured
// it. Only a floor clearly above the reference holds surplus, and only what lies above the
// reference goes: a floor that late blocks had held down rises back to where the stream
// settled, and that is no step. Nor is a rise of less than three quarters of a capture: a
// capture clock that falls behind loses whole cycles, and a smaller rise is its thread
// waking late for a while. The steering engages only while the floors of the whole
// history (floorHistory segments) move like a drift and no step is in it. A fill that falls
// fast (the source lost time) is taken as the level to keep once it holds there.
//
// Captures that paused (more than a segment of audio came between two of them) tell
// nothing until they have taken that audio: they may be catching up on a stall of their
// own, back to back, and the fill comes down as they do. Until then, and a segment more,
// the average holds, no floor is kept, nothing engages or drops; a capture clock that did
// lose the time shows its step after.
//
// The reference: what the steering holds. Unless its owner chooses one (a reserve that
// changes, Capture::hold), the fill the stream settled at in its first two
// seconds of running (the target, give or take the blocks of both sides and what a
// converter holds). The fill it is given need not be the raw fill: an owner that knows how
// late the audio is may give the fill as it would be on time, which the network's jitter
// does not move.
//
// Owner and threads: one per stream of a frame synchroniser, called only from its capture
// side, one call at a time. Plain arithmetic: nothing allocates, nothing blocks.

#include "ndi/DriftResampler.h"

#include <array>
#include <cstddef>
#include <optional>

namespace lumbrel
{

class FillSteering
{
public:
    struct Tuning
    {
        /// Largest fill error left alone, as a share of the target (at least twice the
        /// largest block seen either side).
        double deadBandShare = 0.15;
        /// A fill error of E frames beyond the dead band is corrected at
        /// E / (steeringSeconds x rate).
        double steeringSeconds = 10.0;
        /// Largest correction of the source's rate, in ppm.
        double maxCorrectionPpm = 1000.0;
        /// Time constant of the glide of the correction towards what the fill asks for.
        double glideSeconds = 5.0;
    };

    /// A reference its owner chooses, with the dead band and time constants that go with it
    /// (they replace the measured reference, deadBandShare, steeringSeconds and
    /// glideSeconds). A reference that moves is followed; it is held once running settled.
    struct Hold
    {
        double reference = 0.0;
        double deadBand = 0.0;
        double steeringSeconds = 10.0;
        double glideSeconds = 5.0;
    };

    /// One capture, as the steering sees it.
    struct Capture
    {
        double fill = 0.0;             ///< source frames held at this capture
        double sourceFrames = 0.0;     ///< source frames this capture takes
        double largestPushBlock = 0.0; ///< the largest block the source delivered
        double targetFrames = 0.0;     ///< the target the synchroniser primes to
        DriftResampler::Mode resampler = DriftResampler::Mode::bypassed;
        std::optional<Hold> hold; ///< none: hold the fill measured after priming
    };

    struct Decision
    {
        enum class Action
        {
            keep,        ///< leave the resampler as it is
            resample,    ///< put the resampler in the path at correction
            settle,      ///< let the resampler head for a whole sample and leave
            dropSurplus, ///< drop frames (whole) from the front of the buffer, one break
        };
        Action action = Action::keep;
        double correction = 0.0; ///< resample
        double frames = 0.0;     ///< dropSurplus
    };

    /// Where the steering is since the last restart.
    enum class Stage
    {
        restarting,         ///< the next capture starts the average afresh
        measuringReference, ///< running less than two seconds: the reference is not known
        holding,            ///< the reference is known: the fill is held there
    };

    static constexpr double floorSegmentSeconds = 0.25;
    static constexpr size_t floorHistory = 8;

    FillSteering(int sourceRate, const Tuning& tuning);

    /// The decision for one running capture. Only for a synchroniser with a target: without
    /// one nothing is steered.
    Decision update(const Capture& capture);

    /// The synchroniser dropped frames (whole) at the steering's request: the measurements
    /// move down with the fill, and the steering waits for a full history before it may
    /// engage again.
    void dropped(double frames);
    /// A break of the audio (underrun, overflow): the correction starts from 0 again.
    void onBreak();
    /// The captures paused while aheadFrames more source frames arrived than the capture
    /// after the pause takes: the steering holds still until the captures have taken them,
    /// and a segment more.
    void paused(double aheadFrames);
    /// Running starts afresh (after priming): the average and the reference are measured
    /// anew.
    void restart();

    Stage stage() const { return currentStage; }
    double fillAverage() const { return average; }
    double reference() const { return heldReference; }
    /// The correction the fill asks for, smoothed (0 while the resampler is out).
    double steering() const { return smoothedCorrection; }

private:
    bool watchSteps(const Capture& capture, double& slope, Decision& decision);

    const int rate;
    const Tuning tuning;

    Stage currentStage = Stage::restarting;
    double smoothedCorrection = 0.0;
    double average = 0.0;
    double runningFrames = 0.0; ///< source frames delivered since the last restart
    double heldReference = -1.0;
    double floorBelowReference = 0.0; ///< how far the settled fill's floor lies under it

    // The floors of the last segments, oldest first, the average at the end of each, and the
    // segment being measured.
    std::array<double, floorHistory> floors{};
    std::array<double, floorHistory> averages{};
    size_t floorsKept = 0;
    double segmentFloor = 0.0;
    double segmentFrames = 0.0;     ///< source frames of the segment being measured
    bool riseSeen = false;          ///< the last floor rose fast: the next one measures the step
    bool fellFast = false;          ///< the floor fell fast: the steering waits until it holds
    double averageBeforeFall = 0.0; ///< the average before the floor fell fast
    size_t segmentsSinceBreak = 0;
    double pauseFrames = 0.0; ///< source frames the captures take before the steering resumes
};

} // namespace lumbrel
