// The routing engine alone, timed: from a source frame's arrival at the machine to the
// sender frame that carries its first sample leaving it. Run as the engine of
// bench/end_to_end_latency.py (or on its own, like the engine host of the network tests):
// the controller with its default mapping file, sending at once, until SIGTERM or SIGINT.
//
// The shipped engine is not instrumented: this executable is linked with
// --wrap=SourceHub::deliver, so that every frame that passes a hub comes through the
// wrapper at the end of this file first. Frames from the network reach the hub of their
// source on the receive thread as soon as they are read and decoded: their arrival. A
// sender's frames reach the hub of its full name in NDIlib_send_send_audio_v2, just before
// they go to the network: their departure. The source must send lumbrel-tone's counting
// signal, so that every sample says which it is.
//
// Options: --source "FULL NAME" (the source), --channel C (its channel, from 1, that the
// sender's first channel carries; not 1, whose first sample is 0), --sender NAME, and
// --latency auto|MS as for the engine host. On SIGUSR1 it prints the reserve, mode,
// underruns and dropouts of the source's synchroniser as one JSON line. At exit it prints
// one JSON line: the points matched (arrivals whose first sample left within a second, from
// the first SIGUSR1 to the last when there were two), the median, p99, minimum and maximum
// in milliseconds, and the source's reserve and underruns.

#include "ndi/LocalDirectory.h"
#include "ndi/ReceiveReserve.h"
#include "ndi/RuntimeStats.h"
#include "routing/AudioController.h"
#include "tests/support/QuietListener.h"

#include <QCoreApplication>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{
namespace
{

constexpr int64_t countPeriod = 1048576; // lumbrel-tone's counting signal wraps here

/// When a frame passed a hub, and the first sample of the channel watched there.
struct Stamp
{
    int64_t nanoseconds = 0;
    float value = 0.0f;
};

/// Stamps from one thread (a hub is fed by one thread at a time), kept in storage taken
/// before the run.
class StampLog
{
public:
    explicit StampLog(size_t capacity) : stamps(capacity) {}
    void add(const Stamp& stamp)
    {
        const size_t at = count.load(std::memory_order_relaxed);
        if (at < stamps.size())
        {
            stamps[at] = stamp;
            count.store(at + 1, std::memory_order_release);
        }
    }
    std::vector<Stamp> taken(size_t from = 0, size_t until = SIZE_MAX) const
    {
        const size_t end = std::min(until, count.load());
        return {stamps.begin() + static_cast<long>(std::min(from, end)),
                stamps.begin() + static_cast<long>(end)};
    }
    size_t size() const { return count.load(); }

private:
    std::vector<Stamp> stamps;
    std::atomic<size_t> count{0};
};

struct Watch
{
    std::atomic<SourceHub*> sourceHub{nullptr};
    std::atomic<SourceHub*> senderHub{nullptr};
    int sourceChannel = 2; ///< from 0
    StampLog arrivals{1u << 21};
    StampLog departures{1u << 21};
};

Watch& watch()
{
    static Watch instance;
    return instance;
}

std::atomic<bool> stopRequested{false};
std::atomic<bool> healthRequested{false};

extern "C" void onStop(int)
{
    stopRequested.store(true);
}

extern "C" void onHealthRequest(int)
{
    healthRequested.store(true);
}

void printHealth(const FrameSyncStats& health)
{
    std::printf("{\"reserveMode\":\"%s\",\"reserveMilliseconds\":%.3f,\"underruns\":%llu,"
                "\"dropouts\":%llu,\"droppedSamples\":%llu,\"fillMilliseconds\":%.3f}\n",
                health.reserveMode == ReserveMode::automatic ? "auto" : "fixed",
                health.reserveMilliseconds, static_cast<unsigned long long>(health.underruns),
                static_cast<unsigned long long>(health.dropouts),
                static_cast<unsigned long long>(health.droppedSamples),
                health.fillSeconds * 1000.0);
    std::fflush(stdout);
}

int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

float firstSample(const NDIlib_audio_frame_v2_t& frame, int channel)
{
    if (frame.p_data == nullptr || channel >= frame.no_channels || frame.no_samples <= 0)
        return 0.0f;
    const int stride =
        frame.channel_stride_in_bytes > 0 ? frame.channel_stride_in_bytes / 4 : frame.no_samples;
    return frame.p_data[channel * stride];
}

struct Figures
{
    size_t points = 0;
    double median = 0.0, p99 = 0.0, lowest = 0.0, highest = 0.0; // milliseconds
};

/// Each arrival against the first departure whose frame holds its first sample.
Figures match(const std::vector<Stamp>& arrivals, const std::vector<Stamp>& departures,
              int sourceChannel)
{
    const double base = static_cast<double>(sourceChannel) * countPeriod;
    auto index = [base](float value) { return static_cast<int64_t>(value - base); };
    std::vector<double> latencies;
    size_t from = 0;
    for (const auto& arrival : arrivals)
    {
        if (arrival.value == 0.0f)
            continue;
        const int64_t sample = index(arrival.value);
        while (from < departures.size() && departures[from].nanoseconds < arrival.nanoseconds)
            ++from;
        // A sender frame of 512 holds the sample when it starts at most 511 before it. A
        // sample that never leaves (dropped, or in the first audio, before the routing took
        // the source) is left out: nothing is looked for beyond a second.
        for (size_t d = from; d < departures.size() &&
                              departures[d].nanoseconds - arrival.nanoseconds < 1'000'000'000;
             ++d)
        {
            if (departures[d].value == 0.0f)
                continue;
            const int64_t offset =
                ((sample - index(departures[d].value)) % countPeriod + countPeriod) % countPeriod;
            if (offset < 512)
            {
                latencies.push_back(
                    static_cast<double>(departures[d].nanoseconds - arrival.nanoseconds) / 1e6);
                break;
            }
        }
    }
    Figures figures;
    figures.points = latencies.size();
    if (latencies.empty())
        return figures;
    std::sort(latencies.begin(), latencies.end());
    figures.median = latencies[latencies.size() / 2];
    figures.p99 = latencies[latencies.size() * 99 / 100];
    figures.lowest = latencies.front();
    figures.highest = latencies.back();
    return figures;
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + name)
            return argv[i + 1];
    return fallback;
}

} // namespace
} // namespace lumbrel

extern "C"
{
    // The hub's own deliver(), and the one the linker puts in its place.
    void __real__ZN7lumbrel9SourceHub7deliverERK23NDIlib_audio_frame_v2_t(
        lumbrel::SourceHub* hub, const NDIlib_audio_frame_v2_t& frame);

    void __wrap__ZN7lumbrel9SourceHub7deliverERK23NDIlib_audio_frame_v2_t(
        lumbrel::SourceHub* hub, const NDIlib_audio_frame_v2_t& frame)
    {
        auto& w = lumbrel::watch();
        if (hub == w.sourceHub.load(std::memory_order_relaxed))
            w.arrivals.add(
                {lumbrel::nowNanoseconds(), lumbrel::firstSample(frame, w.sourceChannel)});
        else if (hub == w.senderHub.load(std::memory_order_relaxed))
            w.departures.add({lumbrel::nowNanoseconds(), lumbrel::firstSample(frame, 0)});
        __real__ZN7lumbrel9SourceHub7deliverERK23NDIlib_audio_frame_v2_t(hub, frame);
    }
}

int main(int argc, char** argv)
{
    using namespace lumbrel;
    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    std::signal(SIGUSR1, onHealthRequest);
    const auto reserve = reserveSettingFromText(option(argc, argv, "latency", "auto"));
    const std::string sourceName = option(argc, argv, "source", "");
    const std::string senderName = option(argc, argv, "sender", "");
    const int channel = std::atoi(option(argc, argv, "channel", "3").c_str());
    if (!reserve || sourceName.empty() || senderName.empty() || channel < 2)
    {
        std::fprintf(stderr, "usage: engine_latency_bench --source \"FULL NAME\" --channel C "
                             "--sender NAME [--latency auto|MS]\n");
        return 2;
    }
    setNetworkReserve(*reserve);
    // The hubs outlive the run: the engine's receiver and sender take these same ones.
    const auto sourceHub = LocalDirectory::instance().hubFor(sourceName);
    const auto senderHub =
        LocalDirectory::instance().hubFor(LocalDirectory::fullNameFor(senderName));
    watch().sourceChannel = channel - 1;
    watch().sourceHub.store(sourceHub.get());
    watch().senderHub.store(senderHub.get());

    QCoreApplication application(argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    QuietListener listener;
    FrameSyncStats health;
    std::vector<size_t> marks; ///< arrivals stamped at each SIGUSR1
    {
        AudioController controller(listener);
        controller.startSending();
        std::printf("engine ready\n");
        std::fflush(stdout);
        auto takeHealth = [&]
        {
            for (const auto& source : controller.takeLevels().sources)
                if (source.name == sourceName)
                    health = source.health;
        };
        while (!stopRequested.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (healthRequested.exchange(false))
            {
                marks.push_back(watch().arrivals.size());
                takeHealth();
                printHealth(health);
            }
        }
        takeHealth();
    }
    watch().sourceHub.store(nullptr);
    watch().senderHub.store(nullptr);
    // Between the first and the last SIGUSR1, if there were two; else the whole run.
    const auto arrivals = marks.size() >= 2 ? watch().arrivals.taken(marks.front(), marks.back())
                                            : watch().arrivals.taken();
    const auto figures = match(arrivals, watch().departures.taken(), watch().sourceChannel);
    std::printf("{\"points\":%zu,\"medianMs\":%.3f,\"p99Ms\":%.3f,\"minMs\":%.3f,\"maxMs\":%.3f,"
                "\"reserveMode\":\"%s\",\"reserveMilliseconds\":%.3f,\"underruns\":%llu,"
                "\"dropouts\":%llu}\n",
                figures.points, figures.median, figures.p99, figures.lowest, figures.highest,
                health.reserveMode == ReserveMode::automatic ? "auto" : "fixed",
                health.reserveMilliseconds, static_cast<unsigned long long>(health.underruns),
                static_cast<unsigned long long>(health.dropouts));
    return 0;
}
