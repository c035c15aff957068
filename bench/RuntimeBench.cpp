// The network runtime under the load of a large show: 64 senders of 8 channels pushing
// one 512-sample frame each per device period (48000 Hz), each received over loopback TCP
// by a frame synchroniser that the "device" captures from once per period.
//
// Reports: CPU time of the whole process per second of audio, the cost of one send and of
// one capture (median and 99th percentile), and the time a frame takes from send() to
// the point where a capture can deliver it. Run on demand (inside a network namespace:
// the senders open TCP ports), e.g. `bench/runtime_bench 20` for 20 s of audio;
// `bench/runtime_bench 20 200` holds a fixed reserve of 200 ms instead of the automatic one.

#include "ndi/FrameSync.h"
#include "ndi/LocalDirectory.h"
#include "ndi/transport/AudioTransport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace lumbrel
{
namespace
{

using Clock = std::chrono::steady_clock;

// Sums user and system CPU time of the whole process, every thread included, since it started.
// Seconds and microseconds are added separately and then combined. The bench uses only the
// difference between two readings.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Percentiles
{
    double median = 0.0;
    double p99 = 0.0;
};

// Takes the vector by value, so sorting leaves the caller's samples in their order. The median is
// the element at size/2, which is the upper one for even counts. The 99th percentile is at
// size*99/100: 1000 values give indices 500 and 990. An empty vector yields two zeros, not a
// division or an out-of-range read.
Percentiles percentiles(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 99 / 100]};
}

// One sender with its own receiving chain. The feed is opened with the hub, and the frame
// synchroniser is attached to that hub. The hub holds only a raw pointer to frameSync, so it must
// be detached before frameSync is destroyed.
struct Path
{
    std::shared_ptr<AudioSender> sender;
    std::shared_ptr<SourceHub> hub = std::make_shared<SourceHub>();
    std::unique_ptr<FrameSync> frameSync;
    std::shared_ptr<AudioFeed> feed;
};

} // namespace
} // namespace lumbrel

int main(int argc, char** argv)
{
    using namespace lumbrel;
    constexpr int paths = 64;
    constexpr int channels = 8;
    constexpr int block = 512;
    constexpr double rate = 48000.0;
    // The first argument is seconds of audio (default 20). The second is a fixed reserve in ms; if
    // it is absent or 0, the reserve is automatic.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const double fixedMilliseconds = argc > 2 ? std::atof(argv[2]) : 0.0;

    auto& transport = AudioTransport::instance();
    std::vector<Path> all(paths);
    for (int i = 0; i < paths; ++i)
    {
        auto& path = all[static_cast<size_t>(i)];
        path.sender = transport.openSender("BENCH (Path " + std::to_string(i) + ")");
        FrameSync::Settings settings;
        settings.reserveMode =
            fixedMilliseconds > 0.0 ? ReserveMode::fixed : ReserveMode::automatic;
        // In automatic mode this is 0 and the setting is unused. A fixed 200 ms becomes 0.2 s.
        settings.targetLatencySeconds = fixedMilliseconds / 1000.0;
        path.frameSync = std::make_unique<FrameSync>(settings);
        path.hub->attach(path.frameSync.get());
        // The port is captured by value. The resolver ignores the requested name and always
        // answers loopback with this one sender's port, so each feed connects to its own sender.
        const uint16_t port = path.sender->port();
        path.feed = transport.openFeed("BENCH", path.hub,
                                       [port](const std::string&) {
                                           return SourceAddress{"127.0.0.1", port};
                                       });
    }
    // Polls every 10 ms, for at most 10 s, until each sender has exactly one receiver. If the
    // deadline passes, the run goes ahead anyway and reports nothing about it.
    const auto connectDeadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < connectDeadline &&
           !std::all_of(all.begin(), all.end(),
                        [](const Path& p) { return p.sender->connectedReceivers() == 1; }))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // One buffer of 8 × 512 floats at 0.25, reused by every send. The channels are planar, so each
    // channel starts 512 × 4 = 2048 bytes after the previous one.
    std::vector<float> samples(static_cast<size_t>(channels * block), 0.25f);
    NDIlib_audio_frame_v2_t frame;
    frame.sample_rate = static_cast<int>(rate);
    frame.no_channels = channels;
    frame.no_samples = block;
    frame.p_data = samples.data();
    frame.channel_stride_in_bytes = block * 4;

    // Whole periods only: 20 s × 48000 / 512 = 1875. Both cost vectors are reserved for 1875 × 64
    // = 120000 entries, so push_back does not allocate inside the timed loop.
    const auto periods = static_cast<int64_t>(seconds * rate / block);
    std::vector<double> sendCost;
    std::vector<double> captureCost;
    sendCost.reserve(static_cast<size_t>(periods * paths));
    captureCost.reserve(static_cast<size_t>(periods * paths));
    std::vector<double> deliveryLatency;
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    // One device period: 512 / 48000 ≈ 10.667 ms.
    const auto period = std::chrono::duration<double>(block / rate);
    for (int64_t n = 0; n < periods; ++n)
    {
        // Sleeps to an absolute time measured from the start, so a late period does not shift the
        // ones after it. If the loop falls behind, the next sleep returns at once.
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(period * n));
        // Read before any send, so the wait below notices exactly the frame sent in this period.
        const auto receivedBefore = all[0].feed->framesReceived();
        const auto sentAt = Clock::now();
        for (auto& path : all)
        {
            const auto before = Clock::now();
            path.sender->send(frame);
            sendCost.push_back(std::chrono::duration<double>(Clock::now() - before).count());
        }
        // Delivery: how long until the first path's feed has this frame.
        if (n % 50 == 0)
        {
            // Only every 50th period is sampled, which gives 38 samples for 1875 periods. The loop
            // yields until path 0's counter grows, or for 100 ms; a timeout records about 100 ms
            // as the latency.
            while (all[0].feed->framesReceived() <= receivedBefore &&
                   Clock::now() - sentAt < std::chrono::milliseconds(100))
                std::this_thread::yield();
            deliveryLatency.push_back(std::chrono::duration<double>(Clock::now() - sentAt).count());
        }
        for (auto& path : all)
        {
            NDIlib_audio_frame_v2_t captured;
            const auto before = Clock::now();
            // Each path asks for one block of 512 samples at 48 kHz. The timed span also includes
            // the release.
            path.frameSync->capture(captured, static_cast<int>(rate), 0, block);
            path.frameSync->release(captured);
            captureCost.push_back(std::chrono::duration<double>(Clock::now() - before).count());
        }
    }
    // Counts the audio actually pushed: 1875 × 512 / 48000 = 20.0 s.
    const double audioSeconds = static_cast<double>(periods) * block / rate;
    // Includes every thread of the process, including any the transport runs, not only this loop.
    const double cpu = cpuSeconds() - cpuStart;

    uint64_t dropped = 0;
    uint64_t underruns = 0;
    // Starts high so that the first path's reserve replaces it.
    double lowestReserve = 1e9;
    double highestReserve = 0.0;
    for (const auto& path : all)
    {
        dropped += path.sender->droppedFrames();
        underruns += path.frameSync->underrunSamples();
        lowestReserve = std::min(lowestReserve, path.frameSync->reserveSeconds());
        highestReserve = std::max(highestReserve, path.frameSync->reserveSeconds());
    }
    const auto send = percentiles(sendCost);
    const auto capture = percentiles(captureCost);
    const auto delivery = percentiles(deliveryLatency);
    std::printf("paths %d x %d channels, %d samples at %.0f Hz, %.1f s of audio\n", paths, channels,
                block, rate, audioSeconds);
    // For example, 0.05 CPU seconds per audio second prints as 5.0 % of one core.
    std::printf("cpu per second of audio: %.3f s (%.1f %% of one core)\n", cpu / audioSeconds,
                100.0 * cpu / audioSeconds);
    std::printf("send per call: median %.2f us, p99 %.2f us\n", send.median * 1e6, send.p99 * 1e6);
    std::printf("capture per call: median %.2f us, p99 %.2f us\n", capture.median * 1e6,
                capture.p99 * 1e6);
    std::printf("send to feed: median %.3f ms, p99 %.3f ms\n", delivery.median * 1e3,
                delivery.p99 * 1e3);
    std::printf("frames dropped by senders: %llu, underrun samples: %llu\n",
                static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(underruns));
    std::printf("reserve (%s): %.2f .. %.2f ms\n", fixedMilliseconds > 0.0 ? "fixed" : "automatic",
                lowestReserve * 1e3, highestReserve * 1e3);

    // For each path: close the feed, then the sender, then detach the synchroniser from the hub.
    // The synchronisers are destroyed only afterwards, when all goes out of scope.
    for (auto& path : all)
    {
        transport.close(path.feed);
        transport.close(path.sender);
        path.hub->detach(path.frameSync.get());
    }
    return 0;
}
