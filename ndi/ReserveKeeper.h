#pragma once

// Keeps a frame synchroniser's reserve: the audio it holds ahead of its captures, in fixed
// or automatic mode (ReceiveReserve.h), and the changes between them.
//
// Once per capture the synchroniser tells it the arrival excess (ClockOffsetEstimator), the
// fill, the capture's size and the floor (one source block + one capture block), and
// whether the stream runs or is in an underrun; the keeper answers with the target the
// synchroniser primes to and drops down to, and with what the fill steering holds:
//   fixed      the target is the fixed reserve; the steering holds the fill the stream
//              settled at after priming, with its own dead band: exactly the synchroniser's
//              behaviour before there were modes.
//   automatic  the target is what AutomaticReserve chooses from the lateness that
//              ArrivalLateness measures; the steering is given the on-time fill (the fill
//              as it would be with every block on time, which jitter does not move) and
//              holds it at the target, with a third of the margin as its dead band. A target
//              that comes down is thus reached through the drift resampler, slowly and
//              without a click; while it holds still, the resampler leaves the path and the
//              samples are bit-exact.
// A change of the setting takes effect at the next capture. To automatic: the reserve goes
// on from where it is, without a break. To fixed (or to another fixed value): at once, in
// one clean break: the surplus is dropped whole, or the synchroniser primes again (silence)
// up to the new reserve. The samples dropped or inserted by changes of the reserve are
// counted: whole samples at a change to fixed, and in automatic mode the net amount the
// steering removes or adds to follow the target.
//
// Threads: request() and the readers marked "any thread" may run anywhere and never wait;
// everything else runs on the synchroniser's capture side, one call at a time, and neither
// allocates nor blocks.

#include "ndi/ArrivalLateness.h"
#include "ndi/AutomaticReserve.h"
#include "ndi/FillSteering.h"
#include "ndi/ReceiveReserve.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumbrel
{

class ReserveKeeper
{
public:
    /// initial: the mode, and in fixed mode its reserve in seconds (0: none, the audio is
    /// delivered as soon as it is there); in automatic mode a positive fixed value is where
    /// the reserve starts.
    ReserveKeeper(ReserveMode mode, double fixedSeconds, const AutomaticReserve::Tuning& tuning);
    ReserveKeeper(const ReserveKeeper&) = delete;
    ReserveKeeper& operator=(const ReserveKeeper&) = delete;

    /// Any thread: the setting to take up at the next capture (a fixed value in seconds).
    void request(ReserveMode mode, double fixedSeconds);
    /// Any thread: the mode and fixed value last requested (or given at construction).
    ReserveMode requestedMode() const;
    double requestedFixedSeconds() const;
    /// Any thread: the setting last requested as one word that changes with it.
    uint64_t requestCode() const { return requested.load(std::memory_order_acquire); }

    /// A new stream at sourceRate: the lateness is measured afresh; the reserve carries on.
    void startStream(int sourceRate);
    /// The captures paused while aheadFrames more source frames arrived than the capture
    /// after the pause takes: the lateness is measured afresh once the captures have taken
    /// them (and a segment more), as they may be catching up on them back to back; until
    /// then nothing counts as late.
    void restartMeasurement(double aheadFrames = 0.0);

    /// Whether there is a reserve at all: false for a fixed reserve of 0.
    bool holdsReserve() const { return mode == ReserveMode::automatic || fixedSeconds > 0.0; }
    /// Whether update() has anything to do: a reserve to keep, or a new setting to take up.
    /// (A synchroniser without a reserve, in-process, skips it.)
    bool busy() const
    {
        return holdsReserve() || requested.load(std::memory_order_relaxed) != applied;
    }
    /// The target of the current stream, in source frames.
    size_t targetFrames() const { return target; }

    struct Capture
    {
        double excess = 0.0;        ///< arrival excess (ClockOffsetEstimator)
        double fill = 0.0;          ///< source frames held at this capture
        double captureFrames = 0.0; ///< source frames this capture takes
        double neededFrames = 0.0;  ///< the most it may need (with a resampler's look-ahead)
        double floorFrames = 0.0;   ///< one source block + what a capture needs
        bool running = false;       ///< the stream delivers audio (not priming, recovering)
        bool underrun = false;      ///< the capture falls in an underrun
    };

    /// A change of the reserve that the synchroniser carries out at once, whole samples.
    enum class Change
    {
        none,
        dropSurplus, ///< drop frames from the front of the buffer, one break
        primeAgain,  ///< deliver silence until the fill reaches the target
    };

    struct Decision
    {
        size_t targetFrames = 0;
        double steeredFill = 0.0; ///< the fill the steering is given
        /// What the steering holds in automatic mode (none: the fill measured after priming)
        std::optional<FillSteering::Hold> hold;
        Change change = Change::none;
        double changeFrames = 0.0; ///< dropSurplus: how many
        /// What the steering is given changed its meaning (the mode changed, or the on-time
        /// level became known): it starts measuring afresh.
        bool restartSteering = false;
    };

    Decision update(const Capture& capture);

    /// The synchroniser dropped or inserted (silence) whole samples for a change.
    void countChange(double droppedFrames, double insertedFrames);

    // Any thread.
    ReserveMode currentMode() const { return appliedMode.load(std::memory_order_relaxed); }
    double reserveSeconds() const { return currentSeconds.load(std::memory_order_relaxed); }
    uint64_t droppedByChanges() const { return droppedFrames.load(std::memory_order_relaxed); }
    uint64_t insertedByChanges() const { return insertedFrames.load(std::memory_order_relaxed); }

private:
    static uint64_t encode(ReserveMode mode, double fixedSeconds);
    Decision applyRequest(uint64_t code, const Capture& capture);
    void followLateness(const Capture& capture, Decision& decision);
    void publish();

    const AutomaticReserve::Tuning tuning;
    std::atomic<uint64_t> requested;

    // Capture side only.
    uint64_t applied;
    ReserveMode mode;
    double fixedSeconds;
    int rate = 0;
    double reserve = 0.0; ///< source frames (0 until a stream started)
    double carriedSeconds = 0.0;
    size_t target = 0;
    std::optional<ArrivalLateness> lateness;
    std::optional<AutomaticReserve> automatic;
    double countedFractions = 0.0; ///< steering changes not yet counted as whole samples
    bool levelKnown = false;       ///< the on-time level has its full history
    double catchUpFrames = 0.0;    ///< source frames captured before lateness counts again

    // Readable anywhere.
    std::atomic<ReserveMode> appliedMode;
    std::atomic<double> currentSeconds{0.0};
    std::atomic<uint64_t> droppedFrames{0};
    std::atomic<uint64_t> insertedFrames{0};
};

} // namespace lumbrel
