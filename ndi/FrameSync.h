#pragma once

// The frame synchroniser in front of a receiver. It buffers the audio that arrives from a
// source in whatever block size and at whatever pace the source sends, and hands it out in
// exactly the block size and at the sample rate the caller asks for, at the caller's pace.
//
// Threads
//   push()                      the thread that delivers the source's audio: a network
//                               receive thread, or a local sender's thread in-process.
//                               One such thread at a time.
//   capture(), release()        the routing cycle's threads, one call at a time per
//                               synchroniser. capture() never blocks and never waits for a
//                               lock; in steady state it allocates nothing.
//   droppedSamples(), underrunSamples(), state(), fillSeconds(), correctionPpm(),
//   dropouts(), clockOffsetPpm(), setReserve() and the reserve's readers
//                               any thread.
//
// Between push() and capture() runs a lock-free single-producer/single-consumer ring of
// interleaved samples (SpscRing.h). Everything that allocates happens on the push side: a
// new source format (channel count or rate), or a new capture rate, makes push() build a
// fresh stream (ring, rate converter, resampler, work and output buffers) and hand it over
// through an atomic pointer; capture() swaps it in, and gives the stream it leaves back to
// the push side, which frees it. The only allocation capture() may still make is for a
// block larger than any asked for before the stream was built (and than 4096 samples), or
// with more channels than the source has: it then grows an output buffer once.
//
// This class keeps the hand-over and the states (waiting, priming, running, recovering),
// the overflow and underrun handling, and the path of the samples (straight copy,
// fractional resampler, rate converter). Other parts do the rest, each in its own file:
//   DriftResampler        the windowed-sinc resampler that absorbs drift
//   FillSteering          steers the fill with the resampler; tells drift from steps
//   ClockOffsetEstimator  measures the source's clock against the captures'
//   ReserveKeeper         the reserve, fixed or automatic (ArrivalLateness measures how
//                         late the audio comes, AutomaticReserve chooses from it)
//
// The reserve (the target below) is what the synchroniser holds ahead of its captures:
//   - fixed: Settings::targetLatencySeconds, or what setReserve() sets;
//   - automatic: the smallest reserve that covered the lateness of the last tens of
//     seconds, never less than one source block + one capture block. An underrun breaks
//     once and grows it at once to cover what happened. It comes down only slowly: the
//     steering holds the fill as it would be with every block on time at the reserve, so a
//     lower reserve is reached through the drift resampler, at most 500 ppm faster than the
//     source (0.5 ms per second, under a hundredth of a semitone), never in a jump. The
//     resampler was chosen over cutting whole samples out of digital silence because a
//     programme need never be silent (a tone, an ambience, a music bed): the resampler
//     lowers the reserve in any audio, and it is the path drift already takes. While the
//     reserve holds still the resampler leaves the path and the samples are bit-exact.
//     Priming (at a stream's start, not after an underrun) ends right on the reserve: what
//     its last block brought beyond it goes before the first sample is delivered.
// A change of the setting (setReserve) is taken up at the next capture (ReserveKeeper).
//
// What capture() delivers
//   - Before any audio arrived: 0 channels, 0 samples, p_data null.
//   - Source at the capture's rate, fill inside the dead band: the source's samples,
//     bit-exact, no resampler in the path.
//   - Source at another rate: converted with libsoxr (high quality).
//   - Source clock drifting against the capture's: the fill leaving the dead band around
//     the target engages a fractional resampler whose ratio is steered by the fill (a few
//     hundred ppm at most). Once the fill is back in the band the resampler finishes on a
//     whole-sample position and steps out of the path again: the samples are bit-exact
//     again. Steering needs a target latency; with a target of 0 it stays off.
//   - The capture's clock losing time in a step (its device fell behind: the fill rises far
//     faster than any drift, beyond 2 x maxCorrectionPpm): the surplus is dropped at once,
//     whole samples, in one break (counted in droppedSamples()), with the resampler out of
//     the path. The steering engages only while the fill's floor has moved like a drift over
//     the last two seconds, so a step never gets resampled, and a capture clock slow by far
//     more than a drift gets clean breaks at intervals. The fill falling in a step (the
//     source lost time) is taken as the level to keep once it holds there.
//   - The capture side stalling and then running its missed captures back to back (a
//     clock that catches up), with the buffer's bound not reached: ridden out, every
//     sample unchanged, the reserve too: until the captures have caught up the steering
//     holds still and nothing counts as late.
//   - Missing audio: silence (counted in underrunSamples()). With a target latency the
//     synchroniser then primes again to the target before delivering audio.
//   - Too much audio (more than max(maxBufferSeconds, 4 x target)): the oldest is dropped
//     down to the target (counted in droppedSamples()).
// A change of the source's format or of the capture rate starts a new stream: what was
// buffered for the old one is discarded.

#include "ndi/AutomaticReserve.h"
#include "ndi/ClockOffsetEstimator.h"
#include "ndi/LevelMeter.h"
#include "ndi/NdiLib.h"
#include "ndi/ReceiveReserve.h"
#include "ndi/ReserveKeeper.h"
#include "ndi/SpscRing.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumbrel
{

class FrameSync
{
public:
    struct Settings
    {
        /// How much audio is held before the first delivery and after an underrun, and the
        /// fill the drift steering aims at, in fixed mode. 0: deliver as soon as there is
        /// audio, no pre-roll, no steering (the in-process case). In automatic mode a
        /// positive value is where the reserve starts (0: at its floor).
        double targetLatencySeconds = 0.0;
        ReserveMode reserveMode = ReserveMode::fixed;
        AutomaticReserve::Tuning automaticReserve;
        /// Audio beyond max(maxBufferSeconds, 4 x target) is dropped, oldest first.
        double maxBufferSeconds = 1.0;
        /// Largest fill error the steering leaves alone, as a share of the target (at least
        /// twice the largest block seen either side).
        double deadBandShare = 0.15;
        /// Time constant of the steering: a fill error of E samples beyond the dead band
        /// is corrected at E / (steeringSeconds x rate) ppm.
        double steeringSeconds = 10.0;
        /// Largest correction of the source's rate, in ppm.
        double maxCorrectionPpm = 1000.0;
    };

    /// Where the stream is. Readable from any thread through state().
    enum class State
    {
        waitingForAudio, ///< nothing has arrived yet: captures are empty (0 channels)
        priming,         ///< filling up to the target: captures deliver silence
        running,         ///< captures deliver the source's audio
        recovering,      ///< after an underrun, filling up to the target again: silence
    };

    FrameSync() : FrameSync(Settings{}) {}
    explicit FrameSync(const Settings& settings);
    ~FrameSync();
    FrameSync(const FrameSync&) = delete;
    FrameSync& operator=(const FrameSync&) = delete;

    /// Push side. Appends a block of the source's audio (planar float, channel c at
    /// p_data + c * channel_stride_in_bytes / 4; a stride of 0 means no_samples * 4).
    /// Frames without data, channels, samples or rate are ignored.
    void push(const NDIlib_audio_frame_v2_t& frame);

    /// Capture side. Fills frame with exactly numSamples samples at sampleRate of
    /// numChannels channels (0: the source's count; channels the source lacks are silent).
    /// Before any audio arrived, or with numSamples or sampleRate not positive, the frame
    /// holds 0 channels, 0 samples and no data. Give every frame back with release().
    void capture(NDIlib_audio_frame_v2_t& frame, int sampleRate, int numChannels, int numSamples);

    /// Capture side. Gives back the buffer of a captured frame (a frame without data is
    /// fine). Up to maxOutstandingCaptures frames may be out at once.
    void release(NDIlib_audio_frame_v2_t& frame);

    /// Samples per channel dropped because the buffer overflowed (source rate).
    uint64_t droppedSamples() const;
    /// Samples per channel of silence delivered in place of missing audio (capture rate).
    uint64_t underrunSamples() const;
    State state() const;
    /// The buffered audio at the last capture, in seconds of the source.
    double fillSeconds() const;
    /// The steering's current correction of the source's rate (0 when pass-through).
    double correctionPpm() const;
    /// How often the delivered audio broke: underruns, and audio dropped to bring the fill
    /// back (overflow, or a step of the capture's clock).
    uint64_t dropouts() const;
    /// How much faster the source's clock runs than the capture's, in ppm, measured from
    /// the audio that arrived over the last seconds of captures; NaN until a few seconds of
    /// one stream were seen.
    double clockOffsetPpm() const;

    /// Any thread: the reserve from the next capture on: automatic, or fixed at
    /// fixedSeconds (a change to fixed is made at once, in one break; see ReserveKeeper).
    void setReserve(ReserveMode mode, double fixedSeconds);
    /// The mode in force at the last capture.
    ReserveMode reserveMode() const;
    /// The reserve held at the last capture, in seconds of the source.
    double reserveSeconds() const;
    /// How often the audio ran out (each underrun once, however long it lasted).
    uint64_t underrunCount() const;
    /// Samples per channel (source rate) that changes of the reserve removed from the
    /// stream or added to it (ReserveKeeper).
    uint64_t reserveDroppedSamples() const;
    uint64_t reserveInsertedSamples() const;

    /// Captures of a quarter second each form one point of the clock-offset measurement;
    /// the last offsetHistory points are kept, and at least offsetMinimumPoints are needed.
    static constexpr double offsetSegmentSeconds = ClockOffsetEstimator::offsetSegmentSeconds;
    static constexpr size_t offsetHistory = ClockOffsetEstimator::offsetHistory;
    static constexpr size_t offsetMinimumPoints = ClockOffsetEstimator::offsetMinimumPoints;

    /// Channels whose peaks push() measures; further channels pass unmeasured.
    static constexpr size_t maxMeteredChannels = 64;
    /// Any thread: whether push() measures the peaks of the arriving audio (on at first).
    void setPeakMetering(bool on) { peakMetering.store(on, std::memory_order_relaxed); }
    /// GUI thread (one reader): writes the peak of each channel since the last call into
    /// peaks (up to count channels) and returns how many channels the source has (up to
    /// maxMeteredChannels). blocks, if given, receives the blocks measured so far.
    size_t takePeaks(float* peaks, size_t count, uint64_t* blocks = nullptr);

    static constexpr size_t maxOutstandingCaptures = 8;

private:
    struct Stream;
    struct OutputBuffer
    {
        std::vector<float> samples;
        bool inUse = false;
    };

    // Push side.
    Stream* streamFor(const NDIlib_audio_frame_v2_t& frame);
    void freeRetiredStreams();

    // Capture side.
    void adoptNewStream();
    float* takeOutputBuffer(size_t floats);
    void handleOverflow(double& fill, size_t keepFrames);
    void produce(float* const* planes, size_t count, bool converting);
    size_t produceSource(size_t maxFrames);
    size_t passThrough(float* const* planes, size_t offset, size_t maxFrames);
    void deliverSilenceAfterUnderrun(size_t missingFrames);
    ReserveKeeper::Decision takeUpReserve(double excess, double captureFrames, State& state,
                                          double& fill);
    State changeReserve(const ReserveKeeper::Decision& decision, State state, double& fill);
    State primeOrRun(const ReserveKeeper::Decision& decision, double primeExtra, State state,
                     double& fill);
    void steer(const ReserveKeeper::Decision& decision, double holdExtra, size_t capturedFrames,
               int captureRate);
    void dropSurplus(double frames);
    size_t dropFront(double frames);
    double startOnReserve(double surplus);
    double sizingReserveSeconds() const;

    const Settings settings;

    // Hand-over between the two sides.
    std::atomic<Stream*> pendingStream{nullptr}; ///< built by push, taken by capture
    SpscRing<Stream*> retiredStreams{16};        ///< left by capture, freed by push
    std::atomic<bool> overflowed{false};         ///< push found the ring full
    std::atomic<int> wantedOutputRate{0};        ///< the capture's rate, for push to plan
    std::atomic<size_t> largestPushBlock{0};     ///< samples per channel
    std::atomic<size_t> largestCaptureBlock{0};  ///< samples per channel

    // Push side only.
    Stream* producerStream = nullptr;

    // Capture side only.
    Stream* stream = nullptr;
    std::array<OutputBuffer, maxOutstandingCaptures> outputs;

    // Readable anywhere.
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> underruns{0};
    std::atomic<State> currentState{State::waitingForAudio};
    std::atomic<double> currentFillSeconds{0.0};
    std::atomic<double> currentCorrectionPpm{0.0};
    std::atomic<uint64_t> dropoutCount{0};
    std::atomic<uint64_t> underrunEvents{0};

    // Peaks of the arriving audio: push side writes, the reader takes.
    std::array<PeakMeter, maxMeteredChannels> pushPeaks;
    std::atomic<size_t> pushedChannels{0};
    std::atomic<uint64_t> meteredBlocks{0};
    std::atomic<bool> peakMetering{true};

    // Fed by the capture side, read anywhere.
    ClockOffsetEstimator clockOffset;
    ReserveKeeper reserve; ///< requested anywhere, kept by the capture side
};

} // namespace lumbrel
