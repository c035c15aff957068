#pragma once

// The fractional resampler that absorbs the small rate differences between a source's clock
// and the clock that captures it (a few hundred ppm), and through which a frame synchroniser
// changes how much audio it holds without a click.
//
// It is a Kaiser-windowed sinc of 2 x halfTaps taps, tabulated at tablePhases phases and
// interpolated linearly between them. At phase 0 it is an exact unit impulse, so it steps in
// and out of the path on whole-sample positions seamlessly: while it is bypassed the caller
// copies samples straight through (bit-exact) and only tells it which frames went by
// (keepHistory), so that it has the last halfTaps frames at hand should it step in.
//
// Use
//   - bypassed: the caller copies frames itself and calls keepHistory() before it commits
//     their read from the ring.
//   - resample(c): in the path at the step 1 + c source frames per output frame (c > 0
//     consumes the source faster); process() produces output from the ring.
//   - settle(): on the way out: the step stays a little off 1 (settlingCorrection) until the
//     phase reaches a whole sample, then the resampler leaves the path by itself and
//     process() returns early; the caller goes on copying.
//   - bypass(): leaves at once (after a break in the audio, when nothing must reach across).
//
// Owner and threads: a frame synchroniser's stream owns one; only the capture side calls it,
// one call at a time. Nothing allocates after construction. kernel() builds the shared table
// on its first call; call it once off the audio thread (FrameSync's constructor does).

#include "ndi/SpscRing.h"

#include <array>
#include <cstddef>
#include <vector>

namespace lumbrel
{

class DriftResampler
{
public:
    static constexpr int halfTaps = 16;
    static constexpr int taps = 2 * halfTaps;
    static constexpr int tablePhases = 512;
    static constexpr double kaiserBeta = 8.5;
    /// The offset from a step of 1 at which the resampler runs to its next whole sample when
    /// it settles.
    static constexpr double settlingCorrection = 50e-6;
    /// Source frames beyond those it takes that must be in the ring for it to produce.
    static constexpr size_t lookAheadFrames = halfTaps + 2;

    enum class Mode
    {
        bypassed,   ///< out of the path: the caller copies samples unchanged
        resampling, ///< in the path at 1 + correction()
        settling,   ///< in the path, heading for a whole sample to leave it
    };

    /// The tabulated kernel: coefficients[p][j] weighs the sample at position
    /// floor(pos) - (halfTaps - 1) + j for a fractional position p / tablePhases. Kept in
    /// double: weights rounded to float would add their own noise, about 1e-7 of the
    /// signal, which is a whole step of a slow ramp at values in the millions.
    struct KernelTable
    {
        KernelTable();
        std::vector<std::array<double, taps>> coefficients;
    };
    static const KernelTable& kernel();

    /// channels: interleaved frames in the ring; maxChunkFrames: the most process() is asked
    /// for at once.
    DriftResampler(size_t channels, size_t maxChunkFrames);
    DriftResampler(const DriftResampler&) = delete;
    DriftResampler& operator=(const DriftResampler&) = delete;

    Mode mode() const { return currentMode; }
    bool inPath() const { return currentMode != Mode::bypassed; }
    /// The step is 1 + correction() source frames per output frame (0 while bypassed).
    double correction() const { return currentCorrection; }
    /// Where it stands between the last source frame taken and the next, in [0, 1).
    double phase() const { return currentPhase; }

    /// Enters the path, or stays in it, at the step 1 + correction.
    void resample(double correction);
    /// Heads for the nearest whole sample (the shorter way round) and then leaves the path.
    void settle();
    /// Leaves the path at once, phase 0.
    void bypass();

    /// While bypassed: the caller is about to take frames from the front of the ring; the
    /// last halfTaps of them are kept as the filter's history.
    void keepHistory(const SpscRing<float>& ring, size_t frames);

    /// While in the path: produces up to maxFrames interleaved frames into out from the
    /// ring, takes (commits the read of) the source frames it used, and returns how many it
    /// produced. Fewer when the ring runs short of look-ahead or when it left the path.
    size_t process(SpscRing<float>& ring, float* out, size_t maxFrames);

private:
    const size_t channels;
    std::vector<float> window;  ///< interleaved history and look-ahead
    std::vector<float> history; ///< the last halfTaps frames taken from the ring
    Mode currentMode = Mode::bypassed;
    double currentPhase = 0.0;
    double currentCorrection = 0.0;
};

} // namespace lumbrel
