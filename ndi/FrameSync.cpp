#include "ndi/FrameSync.h"

#include "ndi/DriftResampler.h"
#include "ndi/FillSteering.h"
#include "ndi/SampleLayout.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lumbrel
{

namespace
{

// Frames the drift stage produces per step; the work buffers are sized for it.
constexpr size_t chunkFrames = 512;

// Source frames a rate converter takes in before its first output, with room to spare.
constexpr size_t converterLeadFrames = 1024;

// Output buffers prepared for blocks up to at least this many samples.
constexpr size_t preparedBlockFrames = 4096;

// Hostile or broken frames beyond these are ignored.
constexpr int maxChannels = 1024;
constexpr int maxSampleRate = 768000;

/// Beyond this much audio the oldest is dropped; the ring is sized for it.
size_t maxFillFor(const FrameSync::Settings& settings, double reserveSeconds, int rate)
{
    return static_cast<size_t>(
        std::llround(std::max(settings.maxBufferSeconds, 4.0 * reserveSeconds) * rate));
}

FillSteering::Tuning steeringTuning(const FrameSync::Settings& settings)
{
    FillSteering::Tuning tuning;
    tuning.deadBandShare = settings.deadBandShare;
    tuning.steeringSeconds = settings.steeringSeconds;
    tuning.maxCorrectionPpm = settings.maxCorrectionPpm;
    return tuning;
}

} // namespace

// One stream: a source format (channels, rate) for one capture rate. Built on the push side
// with everything it will need, handed to the capture side, freed on the push side.
struct FrameSync::Stream
{
    Stream(int channelCount, int rate, int captureRate, const Settings& settings,
           double reserveSeconds, size_t largestBlock)
        : channels(static_cast<size_t>(channelCount)), sourceRate(rate), outputRate(captureRate),
          maxFillFrames(maxFillFor(settings, reserveSeconds, rate)),
          ring((maxFillFrames + static_cast<size_t>(rate) / 4 + 2 * chunkFrames) * channels),
          work((chunkFrames + 2) * channels), resampler(channels, chunkFrames),
          steering(rate, steeringTuning(settings)), planePointers(channels), planeCursors(channels)
    {
        if (captureRate > 0 && captureRate != rate)
        {
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_S);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
            soxr_error_t error = nullptr;
            converter = soxr_create(rate, captureRate, static_cast<unsigned>(channelCount), &error,
                                    &io, &quality, &runtime);
            if (error != nullptr && converter != nullptr)
            {
                soxr_delete(converter);
                converter = nullptr;
            }
        }
        const size_t block = std::max(preparedBlockFrames, largestBlock);
        for (auto& output : preparedOutputs)
            output.resize(block * channels);
    }
    ~Stream()
    {
        if (converter != nullptr)
            soxr_delete(converter);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const size_t channels;
    const int sourceRate;
    const int outputRate; ///< the capture rate the converter was built for (0: none known)
    const size_t maxFillFrames;
    /// Built because the reserve outgrew the ring of a stream that fitted otherwise.
    bool forLargerReserve = false;
    uint64_t sizedForRequest = 0; ///< the reserve setting its ring was checked for (push side)
    SpscRing<float> ring;         ///< interleaved frames
    soxr_t converter = nullptr;
    /// Source frames handed to push() for this stream, kept or not (push side writes).
    std::atomic<uint64_t> arrived{0};

    // Capture side from here on.
    std::vector<float> work; ///< interleaved output of the drift stage
    size_t workStart = 0;    ///< frames of work already handed on
    size_t workEnd = 0;
    DriftResampler resampler;
    FillSteering steering;
    bool primingForChange = false; ///< priming to a new fixed reserve: it starts right on it
    std::vector<float*> planePointers;
    std::vector<float*> planeCursors;
    std::array<std::vector<float>, maxOutstandingCaptures> preparedOutputs;
};

FrameSync::FrameSync(const Settings& initialSettings)
    : settings(initialSettings),
      reserve(initialSettings.reserveMode, initialSettings.targetLatencySeconds,
              initialSettings.automaticReserve)
{
    DriftResampler::kernel(); // built here, never first on a capture
}

FrameSync::~FrameSync()
{
    Stream* owned[3] = {stream, pendingStream.load(), producerStream};
    for (int i = 0; i < 3; ++i)
    {
        bool seen = owned[i] == nullptr;
        for (int j = 0; j < i; ++j)
            seen = seen || owned[j] == owned[i];
        if (!seen)
            delete owned[i];
    }
    freeRetiredStreams();
}

// ---------------------------------------------------------------------------------------
// Push side

void FrameSync::freeRetiredStreams()
{
    Stream* retired = nullptr;
    while (retiredStreams.tryPop(retired))
        delete retired;
}

FrameSync::Stream* FrameSync::streamFor(const NDIlib_audio_frame_v2_t& frame)
{
    const int captureRate = wantedOutputRate.load(std::memory_order_relaxed);
    const uint64_t request = reserve.requestCode();
    Stream* current = producerStream;
    const bool formatFits = current != nullptr &&
                            current->channels == static_cast<size_t>(frame.no_channels) &&
                            current->sourceRate == frame.sample_rate &&
                            (captureRate <= 0 || captureRate == frame.sample_rate ||
                             current->outputRate == captureRate);
    // A larger fixed reserve than the ring was built for needs a larger ring (looked at once
    // per new setting).
    bool roomFits = current != nullptr;
    if (roomFits && current->sizedForRequest != request)
    {
        roomFits = current->maxFillFrames >=
                   maxFillFor(settings, sizingReserveSeconds(), frame.sample_rate);
        if (roomFits)
            current->sizedForRequest = request;
    }
    if (formatFits && roomFits)
        return current;

    auto* built =
        new Stream(frame.no_channels, frame.sample_rate, captureRate, settings,
                   sizingReserveSeconds(), largestCaptureBlock.load(std::memory_order_relaxed));
    built->sizedForRequest = request;
    built->forLargerReserve = formatFits;
    producerStream = built;
    // A stream the capture side never took is simply replaced.
    delete pendingStream.exchange(built, std::memory_order_acq_rel);
    return built;
}

double FrameSync::sizingReserveSeconds() const
{
    return reserve.requestedMode() == ReserveMode::fixed ? reserve.requestedFixedSeconds()
                                                         : settings.automaticReserve.maxSeconds;
}

void FrameSync::push(const NDIlib_audio_frame_v2_t& frame)
{
    if (frame.p_data == nullptr || frame.no_channels <= 0 || frame.no_channels > maxChannels ||
        frame.no_samples <= 0 || frame.sample_rate <= 0 || frame.sample_rate > maxSampleRate ||
        frame.channel_stride_in_bytes < 0)
        return;
    const auto count = static_cast<size_t>(frame.no_samples);
    const auto strideFloats =
        frame.channel_stride_in_bytes > 0
            ? static_cast<size_t>(frame.channel_stride_in_bytes) / sizeof(float)
            : count;
    if (strideFloats < count)
        return; // the channels would overlap

    freeRetiredStreams();
    Stream& target = *streamFor(frame);
    target.arrived.fetch_add(count, std::memory_order_release);
    if (peakMetering.load(std::memory_order_relaxed))
    {
        const auto metered = std::min(static_cast<size_t>(frame.no_channels), pushPeaks.size());
        for (size_t c = 0; c < metered; ++c)
            pushPeaks[c].raise(blockPeak(frame.p_data + c * strideFloats, count));
        pushedChannels.store(metered, std::memory_order_relaxed);
        meteredBlocks.fetch_add(1, std::memory_order_release);
    }
    if (count > largestPushBlock.load(std::memory_order_relaxed))
        largestPushBlock.store(count, std::memory_order_relaxed);

    const size_t channels = target.channels;
    const size_t capacityFrames = target.ring.capacity() / channels;
    // Only the newest part of a block larger than the whole ring can be kept.
    const size_t skip = count > capacityFrames ? count - capacityFrames : 0;
    const size_t frames = count - skip;
    if (target.ring.writable() / channels < frames)
    {
        // The capture side has not kept up at all (or does not capture): it throws away
        // what is stale on its next capture; until then new audio is dropped.
        overflowed.store(true, std::memory_order_release);
        dropped.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    dropped.fetch_add(skip, std::memory_order_relaxed);

    const auto region = target.ring.writeRegion(frames * channels);
    size_t frameIndex = 0;
    for (const auto& span : {region.first, region.second})
    {
        const size_t spanFrames = span.size / channels;
        interleaveSamples(frame.p_data + skip + frameIndex, strideFloats, channels, spanFrames,
                          span.data);
        frameIndex += spanFrames;
    }
    target.ring.commitWrite(frames * channels);
}

// ---------------------------------------------------------------------------------------
// Capture side

void FrameSync::adoptNewStream()
{
    Stream* next = pendingStream.exchange(nullptr, std::memory_order_acq_rel);
    if (next == nullptr)
        return;
    // The retired ring cannot fill up: the push side empties it before every hand-over,
    // and there is at most one hand-over pending at a time.
    const bool wasRunning = currentState.load(std::memory_order_relaxed) == State::running;
    double discarded = 0.0;
    if (stream != nullptr)
    {
        discarded = static_cast<double>(stream->ring.readable() / stream->channels);
        retiredStreams.tryPush(stream);
    }
    stream = next;
    currentState.store(State::priming, std::memory_order_relaxed);
    clockOffset.startStream(next->sourceRate);
    reserve.startStream(next->sourceRate);
    if (next->forLargerReserve && wasRunning)
    {
        // A change of the reserve, made in one break: what the old ring held goes, and the
        // new one primes to the reserve.
        dropoutCount.fetch_add(1, std::memory_order_relaxed);
        reserve.countChange(discarded, reserve.requestedFixedSeconds() * next->sourceRate);
    }
}

float* FrameSync::takeOutputBuffer(size_t floats)
{
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        auto& buffer = outputs[i];
        if (buffer.inUse)
            continue;
        if (buffer.samples.size() < floats && stream != nullptr &&
            stream->preparedOutputs[i].size() >= floats)
            buffer.samples.swap(stream->preparedOutputs[i]); // the push side frees the old one
        if (buffer.samples.size() < floats)
            buffer.samples.resize(floats); // a larger block than ever prepared for
        buffer.inUse = true;
        return buffer.samples.data();
    }
    return nullptr;
}

void FrameSync::handleOverflow(double& fill, size_t keepFrames)
{
    Stream& s = *stream;
    const bool overran = overflowed.exchange(false, std::memory_order_acq_rel);
    const size_t ringFrames = s.ring.readable() / s.channels;
    size_t discard = 0;
    if (overran)
        discard = ringFrames; // all of it is stale
    else if (ringFrames > s.maxFillFrames)
        discard = ringFrames - std::max(reserve.targetFrames(), keepFrames); // the newest stay
    if (discard == 0)
        return;
    s.ring.commitRead(discard * s.channels);
    dropped.fetch_add(discard, std::memory_order_relaxed);
    dropoutCount.fetch_add(1, std::memory_order_relaxed);
    s.resampler.bypass();
    s.steering.onBreak();
    s.steering.restart();
    fill -= static_cast<double>(discard);
    if (reserve.holdsReserve())
        currentState.store(State::priming, std::memory_order_relaxed);
}

size_t FrameSync::produceSource(size_t maxFrames)
{
    Stream& s = *stream;
    if (s.resampler.inPath())
        return s.resampler.process(s.ring, s.work.data(), maxFrames);
    const size_t channels = s.channels;
    const size_t frames = std::min(maxFrames, s.ring.readable() / channels);
    float* work = s.work.data();
    const auto region = s.ring.readRegion(0, frames * channels);
    std::memcpy(work, region.first.data, region.first.size * sizeof(float));
    std::memcpy(work + region.first.size, region.second.data, region.second.size * sizeof(float));
    s.resampler.keepHistory(s.ring, frames);
    s.ring.commitRead(frames * channels);
    return frames;
}

size_t FrameSync::passThrough(float* const* planes, size_t offset, size_t maxFrames)
{
    Stream& s = *stream;
    const size_t channels = s.channels;
    const size_t frames = std::min(maxFrames, s.ring.readable() / channels);
    if (frames == 0)
        return 0;
    const auto region = s.ring.readRegion(0, frames * channels);
    const size_t firstFrames = region.first.size / channels;
    deinterleaveSamples(region.first.data, channels, firstFrames, planes, offset);
    deinterleaveSamples(region.second.data, channels, frames - firstFrames, planes,
                        offset + firstFrames);
    s.resampler.keepHistory(s.ring, frames);
    s.ring.commitRead(frames * channels);
    return frames;
}

void FrameSync::deliverSilenceAfterUnderrun(size_t missingFrames)
{
    underruns.fetch_add(missingFrames, std::memory_order_relaxed);
    dropoutCount.fetch_add(1, std::memory_order_relaxed);
    underrunEvents.fetch_add(1, std::memory_order_relaxed);
    Stream& s = *stream;
    s.resampler.bypass();
    s.steering.onBreak();
    if (reserve.holdsReserve())
        currentState.store(State::recovering, std::memory_order_relaxed);
}

void FrameSync::produce(float* const* planes, size_t count, bool converting)
{
    Stream& s = *stream;
    const size_t channels = s.channels;
    bool underran = false;
    size_t produced = 0;
    int idleRounds = 0;
    while (produced < count)
    {
        if (!converting && !s.resampler.inPath() && s.workStart == s.workEnd)
        {
            // Pass-through: straight from the ring into the planes.
            const size_t frames = passThrough(planes, produced, count - produced);
            produced += frames;
            if (frames > 0)
                continue;
        }
        if (s.workStart == s.workEnd)
        {
            s.workStart = 0;
            s.workEnd = 0;
            size_t got = 0;
            if (!underran)
                got = produceSource(converting ? chunkFrames
                                               : std::min(chunkFrames, count - produced));
            if (got == 0)
            {
                const size_t missing = count - produced;
                if (!underran)
                    deliverSilenceAfterUnderrun(missing);
                underran = true;
                if (!converting)
                {
                    for (size_t c = 0; c < channels; ++c)
                        std::fill(planes[c] + produced, planes[c] + count, 0.0f);
                    break;
                }
                // The converter runs on over silence, so that it fades out cleanly.
                got = std::min(chunkFrames,
                               static_cast<size_t>(std::ceil(static_cast<double>(missing) *
                                                             s.sourceRate / s.outputRate)) +
                                   1);
                std::fill(s.work.begin(), s.work.begin() + static_cast<long>(got * channels), 0.0f);
            }
            s.workEnd = got;
        }

        const float* in = s.work.data() + s.workStart * channels;
        const size_t inFrames = s.workEnd - s.workStart;
        if (converting)
        {
            for (size_t c = 0; c < channels; ++c)
                s.planeCursors[c] = planes[c] + produced;
            size_t used = 0;
            size_t made = 0;
            soxr_process(s.converter, in, inFrames, &used, s.planeCursors.data(), count - produced,
                         &made);
            s.workStart += used;
            produced += made;
            idleRounds = used == 0 && made == 0 ? idleRounds + 1 : 0;
            if (idleRounds > 4)
            {
                for (size_t c = 0; c < channels; ++c)
                    std::fill(planes[c] + produced, planes[c] + count, 0.0f);
                break;
            }
        }
        else
        {
            const size_t frames = std::min(inFrames, count - produced);
            deinterleaveSamples(in, channels, frames, planes, produced);
            s.workStart += frames;
            produced += frames;
        }
    }
}

size_t FrameSync::dropFront(double frames)
{
    Stream& s = *stream;
    const size_t ringFrames = s.ring.readable() / s.channels;
    const size_t count = std::min(ringFrames, static_cast<size_t>(std::max(0.0, frames)));
    // The resampler leaves the path first: what it delivered so far used only audio from
    // before the break, and it is not engaged again before its history is all from after.
    s.resampler.bypass();
    if (count == 0)
        return 0;
    s.ring.commitRead(count * s.channels);
    dropped.fetch_add(count, std::memory_order_relaxed);
    dropoutCount.fetch_add(1, std::memory_order_relaxed);
    return count;
}

double FrameSync::startOnReserve(double surplus)
{
    // Blocks arrive whole, so priming ends up to a block (and what was late) above the
    // reserve. Nothing has been delivered since the silence of priming, so the surplus goes
    // now, before the first sample, rather than through the resampler later. (Only where
    // the reserve is chosen anew: the priming of a fixed reserve at a stream's start keeps
    // every sample, as it always did.)
    Stream& s = *stream;
    const size_t count =
        std::min(s.ring.readable() / s.channels, static_cast<size_t>(std::max(0.0, surplus)));
    s.ring.commitRead(count * s.channels);
    return static_cast<double>(count);
}

void FrameSync::dropSurplus(double frames)
{
    const size_t count = dropFront(frames);
    stream->steering.dropped(static_cast<double>(count));
}

ReserveKeeper::Decision FrameSync::takeUpReserve(double excess, double captureFrames, State& state,
                                                 double& fill)
{
    Stream& s = *stream;
    ReserveKeeper::Capture seen;
    seen.excess = excess;
    seen.fill = fill;
    seen.captureFrames = captureFrames;
    // The resampler, should it step in, looks a few frames beyond what a capture takes.
    seen.neededFrames = captureFrames + static_cast<double>(DriftResampler::lookAheadFrames);
    seen.floorFrames =
        static_cast<double>(largestPushBlock.load(std::memory_order_relaxed)) + seen.neededFrames;
    seen.running = state == State::running;
    seen.underrun = state == State::recovering;
    const auto decision = reserve.update(seen);
    if (decision.restartSteering)
        s.steering.restart();
    state = changeReserve(decision, state, fill);
    return decision;
}

FrameSync::State FrameSync::primeOrRun(const ReserveKeeper::Decision& decision, double primeExtra,
                                       State state, double& fill)
{
    if (state != State::priming && state != State::recovering)
        return state;
    Stream& s = *stream;
    const double primeFrames = static_cast<double>(decision.targetFrames) + primeExtra;
    if (fill < primeFrames || fill <= 0.0)
        return state;
    if (state == State::priming && decision.hold)
        fill -= startOnReserve(decision.steeredFill - (decision.hold->reference + primeExtra));
    else if (state == State::priming && s.primingForChange)
        fill -= startOnReserve(fill - primeFrames);
    s.primingForChange = false;
    s.steering.restart();
    return State::running;
}

FrameSync::State FrameSync::changeReserve(const ReserveKeeper::Decision& decision, State state,
                                          double& fill)
{
    if (decision.change == ReserveKeeper::Change::none)
        return state;
    // A new fixed reserve, taken up at once in one clean break.
    Stream& s = *stream;
    s.steering.onBreak();
    s.steering.restart();
    if (decision.change == ReserveKeeper::Change::dropSurplus)
    {
        const size_t count = dropFront(decision.changeFrames);
        fill -= static_cast<double>(count);
        reserve.countChange(static_cast<double>(count), 0.0);
        return state;
    }
    s.resampler.bypass();
    s.primingForChange = true;
    dropoutCount.fetch_add(1, std::memory_order_relaxed);
    reserve.countChange(0.0, decision.changeFrames);
    return State::priming;
}

void FrameSync::steer(const ReserveKeeper::Decision& decision, double holdExtra,
                      size_t capturedFrames, int captureRate)
{
    Stream& s = *stream;
    if (!reserve.holdsReserve())
        return;
    FillSteering::Capture capture;
    capture.fill = decision.steeredFill;
    capture.sourceFrames = static_cast<double>(capturedFrames) * s.sourceRate / captureRate;
    capture.largestPushBlock =
        static_cast<double>(largestPushBlock.load(std::memory_order_relaxed));
    capture.targetFrames = static_cast<double>(decision.targetFrames);
    capture.resampler = s.resampler.mode();
    capture.hold = decision.hold;
    if (capture.hold)
        capture.hold->reference += holdExtra;
    const auto steering = s.steering.update(capture);
    switch (steering.action)
    {
    case FillSteering::Decision::Action::keep:
        break;
    case FillSteering::Decision::Action::resample:
        s.resampler.resample(steering.correction);
        break;
    case FillSteering::Decision::Action::settle:
        s.resampler.settle();
        break;
    case FillSteering::Decision::Action::dropSurplus:
        dropSurplus(steering.frames);
        break;
    }
}

double FrameSync::clockOffsetPpm() const
{
    return clockOffset.offsetPpm();
}

size_t FrameSync::takePeaks(float* peaks, size_t count, uint64_t* blocks)
{
    if (blocks != nullptr)
        *blocks = meteredBlocks.load(std::memory_order_acquire);
    const size_t channels = pushedChannels.load(std::memory_order_relaxed);
    for (size_t c = 0; c < std::min(count, channels); ++c)
        peaks[c] = pushPeaks[c].take();
    return channels;
}

uint64_t FrameSync::dropouts() const
{
    return dropoutCount.load(std::memory_order_relaxed);
}

void FrameSync::capture(NDIlib_audio_frame_v2_t& frame, int requestedRate, int numChannels,
                        int numSamples)
{
    frame = NDIlib_audio_frame_v2_t{};
    frame.no_channels = 0;
    frame.no_samples = 0;
    frame.sample_rate = requestedRate;
    if (numSamples <= 0 || requestedRate <= 0 || requestedRate > maxSampleRate || numChannels < 0 ||
        numChannels > maxChannels)
        return;
    const auto count = static_cast<size_t>(numSamples);
    wantedOutputRate.store(requestedRate, std::memory_order_relaxed);
    if (count > largestCaptureBlock.load(std::memory_order_relaxed))
        largestCaptureBlock.store(count, std::memory_order_relaxed);

    adoptNewStream();
    if (stream == nullptr)
        return;
    Stream& s = *stream;
    const size_t pushBlock = largestPushBlock.load(std::memory_order_relaxed);
    const auto arrival = clockOffset.addCapture(s.arrived.load(std::memory_order_acquire), count,
                                                requestedRate, pushBlock);
    if (arrival.restarted)
    {
        // Paused captures may be catching up on what arrived meanwhile, back to back (on no
        // more than the buffer holds).
        const double ahead = std::min(arrival.sinceLastCapture -
                                          static_cast<double>(count) * s.sourceRate / requestedRate,
                                      static_cast<double>(s.ring.readable() / s.channels));
        const bool running = currentState.load(std::memory_order_relaxed) == State::running;
        reserve.restartMeasurement(running ? ahead : 0.0);
        if (running)
            s.steering.paused(ahead);
    }

    const int channelsOut = numChannels > 0 ? numChannels : static_cast<int>(s.channels);
    const size_t planes = std::max(static_cast<size_t>(channelsOut), s.channels);
    float* out = takeOutputBuffer(planes * count);
    if (out == nullptr)
        return; // every buffer is out: the caller did not release its captures
    for (size_t c = 0; c < s.channels; ++c)
        s.planePointers[c] = out + c * count;

    frame.no_channels = channelsOut;
    frame.no_samples = numSamples;
    frame.p_data = out;
    frame.channel_stride_in_bytes = numSamples * static_cast<int>(sizeof(float));

    const bool sameRate = s.sourceRate == requestedRate;
    const bool usable = sameRate || (s.converter != nullptr && s.outputRate == requestedRate);
    const double captureFrames = static_cast<double>(count) * s.sourceRate / requestedRate;
    double fill = static_cast<double>(s.ring.readable() / s.channels);
    if (usable)
        handleOverflow(fill, static_cast<size_t>(captureFrames));
    fill += static_cast<double>(s.workEnd - s.workStart);
    currentFillSeconds.store(fill / s.sourceRate, std::memory_order_relaxed);

    State state = currentState.load(std::memory_order_relaxed);
    // A converter takes in this much before its first output, on top of the reserve.
    const double primeExtra =
        sameRate ? 0.0 : static_cast<double>(converterLeadFrames) + captureFrames;
    ReserveKeeper::Decision kept;
    kept.targetFrames = reserve.targetFrames();
    kept.steeredFill = fill;
    if (usable && reserve.busy())
        kept = takeUpReserve(arrival.excess, captureFrames, state, fill);
    if (usable)
        state = primeOrRun(kept, primeExtra, state, fill);

    if (!usable || state != State::running)
    {
        // Waiting for a converter for this rate, or priming: silence.
        std::fill(out, out + static_cast<size_t>(channelsOut) * count, 0.0f);
        if (usable && state == State::recovering)
            underruns.fetch_add(count, std::memory_order_relaxed);
        currentState.store(state, std::memory_order_relaxed);
        return;
    }
    currentState.store(state, std::memory_order_relaxed);

    // Once it runs, a converter holds its lead itself and takes its input a chunk at a time.
    steer(kept, sameRate ? 0.0 : static_cast<double>(chunkFrames), count, requestedRate);
    // A converter built for another capture rate is not used at the source's own rate.
    produce(s.planePointers.data(), count, !sameRate);
    if (static_cast<size_t>(channelsOut) > s.channels)
        std::fill(out + s.channels * count, out + static_cast<size_t>(channelsOut) * count, 0.0f);
    currentCorrectionPpm.store(s.resampler.inPath() ? s.resampler.correction() * 1e6 : 0.0,
                               std::memory_order_relaxed);
}

void FrameSync::release(NDIlib_audio_frame_v2_t& frame)
{
    if (frame.p_data == nullptr)
        return;
    for (auto& buffer : outputs)
        if (buffer.inUse && buffer.samples.data() == frame.p_data)
            buffer.inUse = false;
    frame.p_data = nullptr;
}

uint64_t FrameSync::droppedSamples() const
{
    return dropped.load(std::memory_order_relaxed);
}

uint64_t FrameSync::underrunSamples() const
{
    return underruns.load(std::memory_order_relaxed);
}

FrameSync::State FrameSync::state() const
{
    return currentState.load(std::memory_order_relaxed);
}

double FrameSync::fillSeconds() const
{
    return currentFillSeconds.load(std::memory_order_relaxed);
}

double FrameSync::correctionPpm() const
{
    return currentCorrectionPpm.load(std::memory_order_relaxed);
}

void FrameSync::setReserve(ReserveMode mode, double fixedSeconds)
{
    reserve.request(mode, fixedSeconds);
}

ReserveMode FrameSync::reserveMode() const
{
    return reserve.currentMode();
}

double FrameSync::reserveSeconds() const
{
    return reserve.reserveSeconds();
}

uint64_t FrameSync::underrunCount() const
{
    return underrunEvents.load(std::memory_order_relaxed);
}

uint64_t FrameSync::reserveDroppedSamples() const
{
    return reserve.droppedByChanges();
}

uint64_t FrameSync::reserveInsertedSamples() const
{
    return reserve.insertedByChanges();
}

} // namespace lumbrel
