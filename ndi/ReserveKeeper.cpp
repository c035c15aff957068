/*
 * Keeps one frame synchroniser's reserve across fixed and automatic modes. A setting crosses
 * threads as one atomic word; on each capture update() compares it with the last word applied and
 * takes it up once through applyRequest(). In automatic mode, followLateness() feeds
 * ArrivalLateness readings to AutomaticReserve and hands the fill steering a hold. Until
 * startStream() supplies a rate, the reserve lives only as seconds. publish() refreshes the
 * seconds readable from any thread after each step.
 */
#include "ndi/ReserveKeeper.h"

#include <algorithm>
#include <cmath>

namespace lumbrel
{

namespace
{

// A requested setting travels as one 64-bit word: the top bit says automatic, the rest is
// the fixed reserve in microseconds.
constexpr uint64_t automaticBit = uint64_t{1} << 63;

// Rounds to the nearest frame and clamps negatives to 0: 959.6 gives 960, and -3 gives 0.
size_t wholeFrames(double frames)
{
    return static_cast<size_t>(std::llround(std::max(0.0, frames)));
}

} // namespace

// requested and applied start equal, so the first update() does not apply the initial setting a
// second time; publish() makes reserveSeconds() meaningful before any stream.
ReserveKeeper::ReserveKeeper(ReserveMode initialMode, double initialFixedSeconds,
                             const AutomaticReserve::Tuning& automaticTuning)
    : tuning(automaticTuning), requested(encode(initialMode, initialFixedSeconds)),
      applied(encode(initialMode, initialFixedSeconds)), mode(initialMode),
      fixedSeconds(std::max(0.0, initialFixedSeconds)),
      carriedSeconds(initialMode == ReserveMode::automatic ? fixedSeconds : 0.0),
      appliedMode(initialMode)
{
    publish();
}

uint64_t ReserveKeeper::encode(ReserveMode mode, double seconds)
{
    // Clamping to 1e6 s keeps the microseconds far below the top bit: a fixed 0.0125 s encodes as
    // 12500, and automatic with 0.02 s as the top bit | 20000. Requests that round to the same
    // microsecond give the same word, so they count as no change.
    const auto micros = static_cast<uint64_t>(std::llround(std::clamp(seconds, 0.0, 1e6) * 1e6));
    return (mode == ReserveMode::automatic ? automaticBit : 0) | micros;
}

void ReserveKeeper::request(ReserveMode newMode, double seconds)
{
    // The release store pairs with the acquire load in update(), so the capture side sees the
    // whole word.
    requested.store(encode(newMode, seconds), std::memory_order_release);
}

ReserveMode ReserveKeeper::requestedMode() const
{
    return (requested.load(std::memory_order_acquire) & automaticBit) != 0 ? ReserveMode::automatic
                                                                           : ReserveMode::fixed;
}

double ReserveKeeper::requestedFixedSeconds() const
{
    return static_cast<double>(requested.load(std::memory_order_acquire) & ~automaticBit) / 1e6;
}

// The previous stream's reserve is carried as seconds so that it survives a change of rate: 960
// frames at 48000 Hz is 0.02 s, which becomes 882 frames at 44100 Hz.
void ReserveKeeper::startStream(int sourceRate)
{
    if (rate > 0)
        carriedSeconds = reserve / rate;
    rate = sourceRate;
    lateness.emplace(sourceRate);
    levelKnown = false;
    catchUpFrames = 0.0;
    if (mode == ReserveMode::fixed)
    {
        target = wholeFrames(fixedSeconds * sourceRate);
        reserve = static_cast<double>(target);
    }
    else
    {
        reserve = carriedSeconds * sourceRate;
        automatic.emplace(sourceRate, tuning);
        automatic->start(reserve);
        target = wholeFrames(reserve);
    }
    publish();
}

void ReserveKeeper::restartMeasurement(double aheadFrames)
{
    if (lateness)
        lateness->restart();
    levelKnown = false;
    // Nonzero only when frames piled up during the pause and a stream is running; otherwise
    // lateness counts again from the next capture.
    catchUpFrames =
        aheadFrames > 0.0 && rate > 0 ? aheadFrames + ArrivalLateness::segmentSeconds * rate : 0.0;
}

ReserveKeeper::Decision ReserveKeeper::applyRequest(uint64_t code, const Capture& capture)
{
    Decision decision;
    // applied is set before any early return, so a request taken before a stream exists is not
    // applied again; startStream() then acts on mode and fixedSeconds.
    applied = code;
    const double seconds = static_cast<double>(code & ~automaticBit) / 1e6;
    if ((code & automaticBit) != 0)
    {
        // Automatic from where the reserve is now: no break.
        const bool wasAutomatic = mode == ReserveMode::automatic;
        mode = ReserveMode::automatic;
        fixedSeconds = seconds;
        // rate > 0 means startStream() has run, so lateness exists here; switching from automatic
        // to automatic only updates fixedSeconds and leaves the reserve alone.
        if (rate > 0 && !wasAutomatic)
        {
            // Lateness is measured in automatic mode only: from scratch.
            lateness->restart();
            levelKnown = false;
            catchUpFrames = 0.0;
            automatic.emplace(rate, tuning);
            automatic->start(reserve);
            decision.restartSteering = true;
        }
        return decision;
    }
    mode = ReserveMode::fixed;
    fixedSeconds = seconds;
    if (rate <= 0)
        return decision;
    target = wholeFrames(seconds * rate);
    reserve = static_cast<double>(target);
    // While priming or recovering, the synchroniser reaches the new target on its own, so no break
    // is ordered.
    if (!capture.running || target == 0)
        return decision;
    // At once, in one clean break.
    const double targetFill = static_cast<double>(target);
    // A surplus must exceed one capture's worth: with target 960 and captureFrames 256, fill 1300
    // drops floor(340) = 340, fill 1100 changes nothing, and fill 700 primes 260 frames again.
    if (capture.fill > targetFill + capture.captureFrames)
    {
        decision.change = Change::dropSurplus;
        decision.changeFrames = std::floor(capture.fill - targetFill);
    }
    else if (capture.fill < targetFill)
    {
        decision.change = Change::primeAgain;
        decision.changeFrames = targetFill - capture.fill;
    }
    return decision;
}

ReserveKeeper::Decision ReserveKeeper::update(const Capture& capture)
{
    Decision decision;
    const uint64_t code = requested.load(std::memory_order_acquire);
    if (code != applied)
        decision = applyRequest(code, capture);
    appliedMode.store(mode, std::memory_order_relaxed);
    decision.steeredFill = capture.fill;
    // Before a stream, lateness is empty; a fixed reserve of 0 holds nothing. Either way no
    // steering hold is given.
    if (!holdsReserve() || !lateness)
    {
        decision.targetFrames = target;
        publish();
        return decision;
    }
    // Fixed mode leaves hold empty, so the steering holds the fill measured after priming.
    if (mode == ReserveMode::automatic)
        followLateness(capture, decision);
    decision.targetFrames = target;
    publish();
    return decision;
}

void ReserveKeeper::followLateness(const Capture& capture, Decision& decision)
{
    ArrivalLateness::Reading reading;
    if (catchUpFrames > 0.0)
    {
        // The captures may be catching up on a pause: what they see is no lateness (an
        // underrun still counts), and the measurement starts afresh once they caught up.
        catchUpFrames -= capture.captureFrames;
        if (catchUpFrames <= 0.0)
            lateness->restart();
    }
    else
    {
        reading = lateness->update(capture.excess, capture.captureFrames);
    }
    // Until the on-time level has its full history, it still moves as it learns: what the
    // steering measured on it before is not to be held.
    const bool known = lateness->knownSegments() == ArrivalLateness::referenceSegments;
    // restartSteering is raised once, on the capture at which the history becomes full.
    if (known && !levelKnown)
        decision.restartSteering = true;
    levelKnown = known;
    const double before = reserve;
    reserve = automatic->update(reading.lateness, capture.captureFrames, capture.neededFrames,
                                capture.floorFrames, capture.underrun);
    if (capture.running && !capture.underrun)
    {
        // The steering carries a change of the target out on the running stream.
        countedFractions += reserve - before;
        const double whole = std::trunc(countedFractions);
        countedFractions -= whole;
        if (whole < 0.0)
            droppedFrames.fetch_add(static_cast<uint64_t>(-whole), std::memory_order_relaxed);
        else if (whole > 0.0)
            insertedFrames.fetch_add(static_cast<uint64_t>(whole), std::memory_order_relaxed);
    }
    target = wholeFrames(reserve);
    decision.steeredFill = capture.fill + reading.onTimeOffset;
    FillSteering::Hold hold;
    hold.reference = reserve;
    hold.deadBand = automatic->marginFrames() / 3.0;
    hold.steeringSeconds = tuning.steeringSeconds;
    hold.glideSeconds = tuning.glideSeconds;
    decision.hold = hold;
}

void ReserveKeeper::countChange(double dropped, double inserted)
{
    // Rounded to whole frames; negative amounts count as 0.
    droppedFrames.fetch_add(wholeFrames(dropped), std::memory_order_relaxed);
    insertedFrames.fetch_add(wholeFrames(inserted), std::memory_order_relaxed);
}

void ReserveKeeper::publish()
{
    // Without a stream, a fixed mode reports its set value, and automatic mode reports the seconds
    // it will start the next stream from.
    double seconds = 0.0;
    if (rate > 0)
        seconds = reserve / rate;
    else
        seconds = mode == ReserveMode::fixed ? fixedSeconds : carriedSeconds;
    currentSeconds.store(seconds, std::memory_order_relaxed);
}

} // namespace lumbrel
