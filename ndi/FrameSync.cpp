#include "ndi/FrameSync.h"

#include "ndi/SampleLayout.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace lumbrel
{

namespace
{

// The fractional resampler that absorbs clock drift: a Kaiser-windowed sinc of
// 2 * halfTaps taps, tabulated at tablePhases phases and interpolated linearly between
// them. At phase 0 it is an exact unit impulse, so stepping in and out on whole-sample
// positions is seamless.
constexpr int halfTaps = 16;
constexpr int taps = 2 * halfTaps;
constexpr int tablePhases = 512;
constexpr double kaiserBeta = 8.5;

// While the fill is back inside the dead band, the resampler runs at this offset from 1
// until its phase reaches a whole sample, and then leaves the path.
constexpr double settlingCorrection = 50e-6;

// The fill's floor (its lowest value at a capture) is taken over segments of this length;
// comparing the floors tells a step of the capture's clock from drift.
constexpr double floorSegmentSeconds = 0.25;

// Frames the drift stage produces per step; the work buffers are sized for it.
constexpr size_t chunkFrames = 512;

// Source frames a rate converter takes in before its first output, with room to spare.
constexpr size_t converterLeadFrames = 1024;

// Output buffers prepared for blocks up to at least this many samples.
constexpr size_t preparedBlockFrames = 4096;

// Hostile or broken frames beyond these are ignored.
constexpr int maxChannels = 1024;
constexpr int maxSampleRate = 768000;

constexpr double pi = 3.14159265358979323846;

double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 50; ++k)
    {
        const double factor = x / (2.0 * k);
        term *= factor * factor;
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

struct KernelTable
{
    // coefficients[p][j] weighs the sample at position floor(pos) - (halfTaps - 1) + j
    // for a fractional position p / tablePhases.
    std::vector<std::array<float, taps>> coefficients;

    KernelTable() : coefficients(tablePhases + 1)
    {
        const double norm = besselI0(kaiserBeta);
        for (int p = 0; p <= tablePhases; ++p)
        {
            const double phase = static_cast<double>(p) / tablePhases;
            for (int j = 0; j < taps; ++j)
            {
                const double t = static_cast<double>(j - (halfTaps - 1)) - phase;
                const double x = t / halfTaps;
                const double window =
                    std::abs(x) >= 1.0 ? 0.0 : besselI0(kaiserBeta * std::sqrt(1.0 - x * x)) / norm;
                const double sinc = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
                coefficients[static_cast<size_t>(p)][static_cast<size_t>(j)] =
                    static_cast<float>(sinc * window);
            }
        }
    }
};

const KernelTable& kernel()
{
    static const KernelTable table;
    return table;
}

} // namespace

// One stream: a source format (channels, rate) for one capture rate. Built on the push side
// with everything it will need, handed to the capture side, freed on the push side.
struct FrameSync::Stream
{
    Stream(int channelCount, int rate, int captureRate, const Settings& settings,
           size_t largestBlock)
        : channels(static_cast<size_t>(channelCount)), sourceRate(rate), outputRate(captureRate),
          targetFrames(static_cast<size_t>(std::llround(settings.targetLatencySeconds * rate))),
          maxFillFrames(static_cast<size_t>(std::llround(
              std::max(settings.maxBufferSeconds, 4.0 * settings.targetLatencySeconds) * rate))),
          ring((maxFillFrames + static_cast<size_t>(rate) / 4 + 2 * chunkFrames) * channels),
          work((chunkFrames + 2) * channels), window((2 * halfTaps + 2 * chunkFrames) * channels),
          history(halfTaps * channels), planePointers(channels), planeCursors(channels)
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
    const size_t targetFrames;
    const size_t maxFillFrames;
    SpscRing<float> ring; ///< interleaved frames
    soxr_t converter = nullptr;
    /// Source frames handed to push() for this stream, kept or not (push side writes).
    std::atomic<uint64_t> arrived{0};

    // Capture side from here on.
    std::vector<float> work; ///< interleaved output of the drift stage
    size_t workStart = 0;    ///< frames of work already handed on
    size_t workEnd = 0;
    std::vector<float> window;  ///< interleaved history and look-ahead for the resampler
    std::vector<float> history; ///< the last halfTaps frames taken from the ring
    std::vector<float*> planePointers;
    std::vector<float*> planeCursors;
    std::array<std::vector<float>, maxOutstandingCaptures> preparedOutputs;

    bool engaged = false;    ///< the fractional resampler is in the path
    bool settling = false;   ///< ... and on its way back to a whole-sample position
    double phase = 0.0;      ///< fractional position between the last taken frame and the next
    double correction = 0.0; ///< the resampler's step is 1 + correction
    double steering = 0.0;   ///< the correction the fill asks for, smoothed
    double fillAverage = 0.0;
    bool averageValid = false;
    double runningFrames = 0.0; ///< source frames delivered since the last priming
    double reference = -1.0;    ///< the fill the stream settled at after priming

    // The floors of the last segments, oldest first, and the segment being measured.
    std::array<double, floorHistory> floors{};
    size_t floorsKept = 0;
    double segmentFloor = 0.0;
    double segmentFrames = 0.0; ///< source frames of the segment being measured
    bool riseSeen = false;      ///< the last floor rose fast: the next one measures the step
    bool fellFast = false;      ///< the floor fell fast: the steering waits until it holds
    size_t segmentsSinceBreak = 0;

    // Clock-offset measurement (capture side).
    double captureSeconds = 0.0;     ///< captured time since the stream was adopted
    double offsetSegmentStart = 0.0; ///< captureSeconds when the point being measured began
    double offsetFloor = 0.0;        ///< lowest arrival excess of the point being measured
    bool offsetSegmentOpen = false;
    bool captured = false;             ///< the stream was captured before
    uint64_t arrivedAtLastCapture = 0; ///< arrived, as the previous capture saw it
};

FrameSync::FrameSync(const Settings& initialSettings) : settings(initialSettings)
{
    kernel(); // built here, never first on a capture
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
    Stream* current = producerStream;
    const bool fits = current != nullptr &&
                      current->channels == static_cast<size_t>(frame.no_channels) &&
                      current->sourceRate == frame.sample_rate &&
                      (captureRate <= 0 || captureRate == frame.sample_rate ||
                       current->outputRate == captureRate);
    if (fits)
        return current;

    auto* built = new Stream(frame.no_channels, frame.sample_rate, captureRate, settings,
                             largestCaptureBlock.load(std::memory_order_relaxed));
    producerStream = built;
    // A stream the capture side never took is simply replaced.
    delete pendingStream.exchange(built, std::memory_order_acq_rel);
    return built;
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
    if (stream != nullptr)
        retiredStreams.tryPush(stream);
    stream = next;
    currentState.store(State::priming, std::memory_order_relaxed);
    offsetPoints.store(0, std::memory_order_release);
    offsetSourceRate.store(next->sourceRate, std::memory_order_relaxed);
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
        discard = ringFrames - std::max(s.targetFrames, keepFrames); // the newest stay
    if (discard == 0)
        return;
    s.ring.commitRead(discard * s.channels);
    dropped.fetch_add(discard, std::memory_order_relaxed);
    dropoutCount.fetch_add(1, std::memory_order_relaxed);
    s.engaged = false;
    s.settling = false;
    s.phase = 0.0;
    s.correction = 0.0;
    s.steering = 0.0;
    s.averageValid = false;
    fill -= static_cast<double>(discard);
    if (settings.targetLatencySeconds > 0.0)
        currentState.store(State::priming, std::memory_order_relaxed);
}

size_t FrameSync::produceSource(size_t maxFrames)
{
    Stream& s = *stream;
    const size_t channels = s.channels;
    const size_t available = s.ring.readable() / channels;
    float* work = s.work.data();

    if (!s.engaged)
    {
        const size_t frames = std::min(maxFrames, available);
        const auto region = s.ring.readRegion(0, frames * channels);
        std::memcpy(work, region.first.data, region.first.size * sizeof(float));
        std::memcpy(work + region.first.size, region.second.data,
                    region.second.size * sizeof(float));
        keepHistory(frames);
        s.ring.commitRead(frames * channels);
        return frames;
    }

    // The resampler: a window of the history and the look-ahead still in the ring.
    const double step = 1.0 + s.correction;
    const size_t wanted =
        static_cast<size_t>(std::ceil(static_cast<double>(maxFrames) * step)) + halfTaps + 2;
    const size_t peek =
        std::min({available, wanted, s.window.size() / channels - static_cast<size_t>(halfTaps)});
    float* window = s.window.data();
    std::memcpy(window, s.history.data(), halfTaps * channels * sizeof(float));
    const auto region = s.ring.readRegion(0, peek * channels);
    std::memcpy(window + halfTaps * channels, region.first.data, region.first.size * sizeof(float));
    std::memcpy(window + halfTaps * channels + region.first.size, region.second.data,
                region.second.size * sizeof(float));
    const size_t windowFrames = halfTaps + peek;

    const auto& table = kernel().coefficients;
    size_t base = halfTaps; // window index of the next frame not yet taken from the ring
    size_t produced = 0;
    std::array<float, taps> weights{};
    while (produced < maxFrames && base + halfTaps < windowFrames && s.engaged)
    {
        const double scaled = s.phase * tablePhases;
        const auto index =
            std::min(static_cast<size_t>(scaled), static_cast<size_t>(tablePhases - 1));
        const auto fraction = static_cast<float>(scaled - static_cast<double>(index));
        const auto& lower = table[index];
        const auto& upper = table[index + 1];
        for (size_t j = 0; j < static_cast<size_t>(taps); ++j)
            weights[j] = lower[j] + fraction * (upper[j] - lower[j]);
        const float* first = window + (base - (halfTaps - 1)) * channels;
        float* out = work + produced * channels;
        for (size_t c = 0; c < channels; ++c)
        {
            double sum = 0.0;
            for (size_t j = 0; j < static_cast<size_t>(taps); ++j)
                sum += static_cast<double>(weights[j]) * first[j * channels + c];
            out[c] = static_cast<float>(sum);
        }
        ++produced;

        const double before = s.phase;
        double position = s.phase + step;
        const double whole = std::floor(position);
        position -= whole;
        base += static_cast<size_t>(whole);
        s.phase = position;
        // Back on a whole sample: the resampler leaves the path.
        if (s.settling && ((step < 1.0 && position > before) || (step > 1.0 && position < before)))
        {
            if (position > 0.5)
                ++base;
            s.phase = 0.0;
            s.engaged = false;
            s.settling = false;
            s.correction = 0.0;
        }
    }
    const size_t taken = base - halfTaps;
    s.ring.commitRead(taken * channels);
    std::memcpy(s.history.data(), window + (base - halfTaps) * channels,
                halfTaps * channels * sizeof(float));
    return produced;
}

void FrameSync::keepHistory(size_t frames)
{
    // The last halfTaps of the frames about to be taken from the ring, for the resampler,
    // should it step in.
    Stream& s = *stream;
    const size_t channels = s.channels;
    const size_t kept = std::min(frames, static_cast<size_t>(halfTaps));
    if (kept == 0)
        return;
    float* history = s.history.data();
    if (kept < static_cast<size_t>(halfTaps))
        std::memmove(history, history + kept * channels,
                     (halfTaps - kept) * channels * sizeof(float));
    const auto region = s.ring.readRegion((frames - kept) * channels, kept * channels);
    float* to = history + (halfTaps - kept) * channels;
    std::memcpy(to, region.first.data, region.first.size * sizeof(float));
    std::memcpy(to + region.first.size, region.second.data, region.second.size * sizeof(float));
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
    keepHistory(frames);
    s.ring.commitRead(frames * channels);
    return frames;
}

void FrameSync::deliverSilenceAfterUnderrun(size_t missingFrames)
{
    underruns.fetch_add(missingFrames, std::memory_order_relaxed);
    dropoutCount.fetch_add(1, std::memory_order_relaxed);
    Stream& s = *stream;
    s.engaged = false;
    s.settling = false;
    s.phase = 0.0;
    s.correction = 0.0;
    s.steering = 0.0;
    if (settings.targetLatencySeconds > 0.0)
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
        if (!converting && !s.engaged && s.workStart == s.workEnd)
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

void FrameSync::dropSurplus(double frames)
{
    Stream& s = *stream;
    const size_t ringFrames = s.ring.readable() / s.channels;
    const size_t count = std::min(ringFrames, static_cast<size_t>(std::max(0.0, frames)));
    // The resampler leaves the path first: what it delivered so far used only audio from
    // before the break, and it is not engaged again before its history is all from after.
    s.engaged = false;
    s.settling = false;
    s.phase = 0.0;
    s.correction = 0.0;
    s.steering = 0.0;
    s.segmentsSinceBreak = 0;
    s.riseSeen = false;
    if (count == 0)
        return;
    s.ring.commitRead(count * s.channels);
    dropped.fetch_add(count, std::memory_order_relaxed);
    dropoutCount.fetch_add(1, std::memory_order_relaxed);
    const auto removed = static_cast<double>(count);
    s.fillAverage -= removed;
    for (size_t i = 0; i < s.floorsKept; ++i)
        s.floors[i] -= removed;
    s.segmentFloor -= removed;
}

// The floor of the fill over segments of a quarter second is steady while both clocks
// agree, and moves by a few samples per segment at most when they drift. A floor that rises
// much faster is a step: the capture's clock lost time (the audio device fell behind). Its
// surplus is dropped whole, in one break, once a full segment after the one that first rose
// has measured it. Returns whether the steering may engage: the floors of the whole history
// move no faster than a drift could, and no step is in it.
bool FrameSync::watchSteps(double fill, double sourceFrames, double largestBlock, double& slope)
{
    Stream& s = *stream;
    const double rate = s.sourceRate;
    const double driftLimit = 2.0 * settings.maxCorrectionPpm * 1e-6 * rate; // frames per s
    s.segmentFloor = s.segmentFrames > 0.0 ? std::min(s.segmentFloor, fill) : fill;
    s.segmentFrames += sourceFrames;
    slope = 0.0;
    if (s.segmentFrames >= floorSegmentSeconds * rate)
    {
        const double floor = s.segmentFloor;
        s.segmentFrames = 0.0;
        const double threshold = std::max(
            {2.0 * driftLimit * floorSegmentSeconds, 0.25 * largestBlock, 64.0 * rate / 48000.0});
        if (s.floorsKept > 0)
        {
            // The floor that first rose may hold only part of the step: it is left out.
            const size_t compared =
                s.riseSeen && s.floorsKept > 1 ? s.floorsKept - 1 : s.floorsKept;
            const auto first = s.floors.begin();
            const double highest = *std::max_element(first, first + static_cast<long>(compared));
            const double lowest = *std::min_element(first, first + static_cast<long>(s.floorsKept));
            const double rise = floor - highest;
            // Until the stream has settled (the reference is taken) a rise is part of where
            // it settles.
            if (rise > threshold && s.riseSeen && s.reference >= 0.0)
            {
                dropSurplus(std::floor(rise));
                s.floors[0] = s.segmentFloor;
                s.floorsKept = 1;
                return false;
            }
            s.riseSeen = rise > threshold;
            if (floor < lowest - threshold)
                s.fellFast = true;
        }
        if (s.floorsKept == floorHistory)
            std::copy(s.floors.begin() + 1, s.floors.end(), s.floors.begin());
        else
            ++s.floorsKept;
        s.floors[s.floorsKept - 1] = floor;
        ++s.segmentsSinceBreak;
        if (s.fellFast && s.floorsKept == floorHistory)
        {
            const auto [low, high] = std::minmax_element(s.floors.begin(), s.floors.end());
            if (*high - *low <= threshold)
            {
                // The source lost time and the fill holds at its lower level since: that is
                // where the stream is now, not a drift to steer back.
                if (s.reference >= 0.0)
                    s.reference = std::min(s.reference, s.fillAverage);
                s.fellFast = false;
            }
        }
    }
    if (s.floorsKept < floorHistory)
        return false;
    slope = (s.floors[floorHistory - 1] - s.floors[0]) /
            (static_cast<double>(floorHistory - 1) * floorSegmentSeconds);
    return !s.fellFast && !s.riseSeen && s.segmentsSinceBreak >= floorHistory &&
           std::abs(slope) <= driftLimit;
}

void FrameSync::steer(double fill, size_t capturedFrames, int captureRate)
{
    Stream& s = *stream;
    if (settings.targetLatencySeconds <= 0.0)
        return;
    const double rate = s.sourceRate;
    const double sourceFrames = static_cast<double>(capturedFrames) * rate / captureRate;
    if (!s.averageValid)
    {
        s.fillAverage = fill;
        s.averageValid = true;
        s.runningFrames = 0.0;
        s.reference = -1.0;
        s.floorsKept = 0;
        s.segmentFrames = 0.0;
        s.riseSeen = false;
        s.fellFast = false;
        s.segmentsSinceBreak = 0;
    }
    else
    {
        // About a second of averaging smooths out the blocks of both sides.
        const double alpha = std::min(1.0, sourceFrames / rate);
        s.fillAverage += alpha * (fill - s.fillAverage);
    }
    const double largestBlock = std::max(
        static_cast<double>(largestPushBlock.load(std::memory_order_relaxed)), sourceFrames);
    const double deadBand =
        std::max(settings.deadBandShare * static_cast<double>(s.targetFrames), 2.0 * largestBlock);
    double slope = 0.0;
    const bool driftLike = watchSteps(fill, sourceFrames, largestBlock, slope);
    const double driftLimit = 2.0 * settings.maxCorrectionPpm * 1e-6 * rate;
    // The fill the stream settles at after priming (the target, give or take the blocks of
    // both sides and what a converter holds) is what the steering keeps: it is taken from
    // the first two seconds of running.
    s.runningFrames += sourceFrames;
    if (s.reference < 0.0)
    {
        if (s.runningFrames < 2.0 * rate)
            return;
        s.reference = s.fillAverage;
    }
    const double error = s.fillAverage - s.reference;
    if (!s.engaged && error > deadBand && slope > driftLimit)
    {
        // The capture's clock runs slow by far more than a drift, in steps too small to
        // tell apart: the surplus goes in one break, the resampler stays out.
        dropSurplus(std::floor(error));
        return;
    }
    double wanted = 0.0;
    if (std::abs(error) > deadBand)
    {
        const double excess = error > 0.0 ? error - deadBand : error + deadBand;
        const double limit = settings.maxCorrectionPpm * 1e-6;
        wanted = std::clamp(excess / (settings.steeringSeconds * rate), -limit, limit);
    }
    // The correction itself is smoothed too (about 5 s): the ratio glides, and what is
    // left of the blocks' beat in the average does not modulate the pitch.
    const double glide = std::min(1.0, sourceFrames / (5.0 * rate));
    if ((wanted != 0.0 && (s.engaged || driftLike)) ||
        (s.engaged && !s.settling && std::abs(s.steering) >= 1e-6))
    {
        if (!s.engaged)
            s.steering = 0.0;
        s.engaged = true;
        s.settling = false;
        s.steering += glide * (wanted - s.steering);
        s.correction = s.steering;
    }
    else if (s.engaged && !s.settling)
    {
        s.settling = true;
        s.steering = 0.0;
        s.correction = s.phase < 0.5 ? -settlingCorrection : settlingCorrection;
    }
}

// The source frames that have arrived, less those the capture's clock expected by now,
// rise at the offset between the two clocks. Arrivals come in blocks and at the network's
// pace, so each quarter second of captures keeps only its lowest value: the lower envelope
// of that excess, which a late block or a burst does not lift. clockOffsetPpm() fits a line
// to the last points.
void FrameSync::trackArrivals(size_t capturedFrames, int captureRate)
{
    Stream& s = *stream;
    const uint64_t arrived = s.arrived.load(std::memory_order_acquire);
    // More than a quarter second of audio (beyond a block) since the previous capture: the
    // captures paused (a source that is captured only now and then says nothing about the
    // clocks), or the stream is new. The measurement starts afresh.
    const double sinceLastCapture = static_cast<double>(arrived - s.arrivedAtLastCapture);
    const double pauseLimit = offsetSegmentSeconds * s.sourceRate +
                              static_cast<double>(largestPushBlock.load(std::memory_order_relaxed));
    if (!s.captured || sinceLastCapture > pauseLimit)
    {
        offsetPoints.store(0, std::memory_order_release);
        s.captureSeconds = 0.0;
        s.offsetSegmentOpen = false;
        s.captured = true;
    }
    s.arrivedAtLastCapture = arrived;
    const double excess = static_cast<double>(arrived) - s.captureSeconds * s.sourceRate;
    if (!s.offsetSegmentOpen)
    {
        s.offsetSegmentOpen = true;
        s.offsetSegmentStart = s.captureSeconds;
        s.offsetFloor = excess;
    }
    s.offsetFloor = std::min(s.offsetFloor, excess);
    s.captureSeconds += static_cast<double>(capturedFrames) / captureRate;
    if (s.captureSeconds - s.offsetSegmentStart >= offsetSegmentSeconds)
    {
        const uint64_t point = offsetPoints.load(std::memory_order_relaxed);
        const size_t at = static_cast<size_t>(point % offsetHistory);
        offsetPointTimes[at].store(s.offsetSegmentStart, std::memory_order_relaxed);
        offsetPointFloors[at].store(s.offsetFloor, std::memory_order_relaxed);
        offsetPoints.store(point + 1, std::memory_order_release);
        s.offsetSegmentOpen = false;
    }
}

double FrameSync::clockOffsetPpm() const
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const uint64_t points = offsetPoints.load(std::memory_order_acquire);
    const int rate = offsetSourceRate.load(std::memory_order_relaxed);
    if (points < offsetMinimumPoints || rate <= 0)
        return nan;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(points, offsetHistory));
    std::array<double, offsetHistory> t{};
    std::array<double, offsetHistory> v{};
    for (size_t i = 0; i < n; ++i)
    {
        const size_t at = static_cast<size_t>((points - n + i) % offsetHistory);
        t[i] = offsetPointTimes[at].load(std::memory_order_relaxed);
        v[i] = offsetPointFloors[at].load(std::memory_order_relaxed);
    }
    // A least-squares line, then again without the points far off it (a stall of either
    // side leaves a point or two well away from the envelope).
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
        if (used < static_cast<double>(offsetMinimumPoints) / 2)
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
        const double limit = std::max(4.0 * sorted[n / 2], 1.0);
        for (size_t i = 0; i < n; ++i)
            use[i] = residuals[i] <= limit;
    }
    return slope / rate * 1e6;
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
    trackArrivals(count, requestedRate);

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
    double fill = static_cast<double>(s.ring.readable() / s.channels);
    if (usable)
        handleOverflow(
            fill, static_cast<size_t>(static_cast<double>(count) * s.sourceRate / requestedRate));
    fill += static_cast<double>(s.workEnd - s.workStart);
    currentFillSeconds.store(fill / s.sourceRate, std::memory_order_relaxed);

    State state = currentState.load(std::memory_order_relaxed);
    if (usable && (state == State::priming || state == State::recovering))
    {
        double primeFrames = static_cast<double>(s.targetFrames);
        if (!sameRate)
            primeFrames += static_cast<double>(converterLeadFrames) +
                           static_cast<double>(count) * s.sourceRate / requestedRate;
        if (fill >= primeFrames && fill > 0.0)
        {
            state = State::running;
            s.averageValid = false;
        }
    }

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

    steer(fill, count, requestedRate);
    // A converter built for another capture rate is not used at the source's own rate.
    produce(s.planePointers.data(), count, !sameRate);
    if (static_cast<size_t>(channelsOut) > s.channels)
        std::fill(out + s.channels * count, out + static_cast<size_t>(channelsOut) * count, 0.0f);
    currentCorrectionPpm.store(s.engaged ? s.correction * 1e6 : 0.0, std::memory_order_relaxed);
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

} // namespace lumbrel
