// The routing cycle on a real JACK dummy device: how regularly the cycles start, and how
// long the controller's own callback takes, with an idle routing and with a loaded one.
//
// Two probe callbacks bracket the controller's on the device thread: the first records
// when the device called (the cycle start) and feeds the in-process sources one block,
// the second records when the controller's callback returned. Reported per phase: cycles,
// the start-to-start interval (median, p99, max) and its deviation from the period (p99,
// max), starts later than 1.5 periods, the callback's own time (median, p99, max) and the
// xruns the device reported. Run on demand, inside a network namespace:
//   unshare -rn sh -c 'ip link set lo up; ip link set lo multicast on;
//       ip route add 224.0.0.0/4 dev lo; build/bench/jack_cycle_bench [seconds] [buffer]'

#include "bench/BenchSource.h"
#include "ndi/LocalDirectory.h"
#include "routing/AudioController.h"
#include "tests/support/JackServer.h"
#include "tests/support/QuietListener.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{
namespace
{

using Clock = std::chrono::steady_clock;

/// Times of every cycle, kept in storage reserved before the device calls.
struct CycleLog
{
    explicit CycleLog(size_t capacity) : starts(capacity), ends(capacity) {}
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> ends;
    std::atomic<size_t> count{0};
    std::atomic<bool> recording{false};
};

/// Called before the controller: the cycle starts; the sources send their block.
class StartProbe : public juce::AudioIODeviceCallback
{
public:
    StartProbe(CycleLog& cycleLog, std::vector<std::unique_ptr<BenchSource>>& benchSources)
        : log(cycleLog), sources(benchSources)
    {
    }
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                          const juce::AudioIODeviceCallbackContext&) override
    {
        const auto now = Clock::now();
        if (log.recording.load(std::memory_order_acquire))
        {
            const auto index = log.count.load(std::memory_order_relaxed);
            if (index < log.starts.size())
                log.starts[index] = now;
        }
        for (auto& source : sources)
            source->send();
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

private:
    CycleLog& log;
    std::vector<std::unique_ptr<BenchSource>>& sources;
};

/// Called after the controller: its callback has returned.
class EndProbe : public juce::AudioIODeviceCallback
{
public:
    explicit EndProbe(CycleLog& cycleLog) : log(cycleLog) {}
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                          const juce::AudioIODeviceCallbackContext&) override
    {
        const auto now = Clock::now();
        if (!log.recording.load(std::memory_order_acquire))
            return;
        const auto index = log.count.load(std::memory_order_relaxed);
        if (index < log.ends.size())
        {
            log.ends[index] = now;
            log.count.store(index + 1, std::memory_order_release);
        }
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

private:
    CycleLog& log;
};

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

void report(const char* phase, const CycleLog& log, double period, int xruns)
{
    const size_t count = std::min(log.count.load(), log.starts.size());
    std::vector<double> intervals;
    std::vector<double> deviations;
    std::vector<double> callbacks;
    size_t late = 0;
    for (size_t i = 0; i < count; ++i)
    {
        callbacks.push_back(std::chrono::duration<double>(log.ends[i] - log.starts[i]).count());
        if (i == 0)
            continue;
        const double interval =
            std::chrono::duration<double>(log.starts[i] - log.starts[i - 1]).count();
        intervals.push_back(interval);
        deviations.push_back(std::abs(interval - period));
        if (interval > 1.5 * period)
            ++late;
    }
    const auto us = [](double seconds) { return seconds * 1e6; };
    std::printf("%-8s cycles %6zu | start interval us: median %7.1f p99 %7.1f max %8.1f | "
                "deviation from the period us: p99 %7.1f max %8.1f | late starts %zu | "
                "callback us: median %6.1f p99 %7.1f max %8.1f (%.1f %% of the period at p99) "
                "| xruns %d\n",
                phase, count, us(percentile(intervals, 0.5)), us(percentile(intervals, 0.99)),
                us(percentile(intervals, 1.0)), us(percentile(deviations, 0.99)),
                us(percentile(deviations, 1.0)), late, us(percentile(callbacks, 0.5)),
                us(percentile(callbacks, 0.99)), us(percentile(callbacks, 1.0)),
                100.0 * percentile(callbacks, 0.99) / period, xruns);
}

} // namespace
} // namespace lumbrel

int main(int argc, char** argv)
{
    using namespace lumbrel;
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 20.0;
    const int bufferSize = argc > 2 ? std::clamp(std::atoi(argv[2]), 16, 4096) : 128;
    constexpr int sampleRate = 48000;
    const double period = static_cast<double>(bufferSize) / sampleRate;

    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    QCoreApplication application(argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    JackServer jack(sampleRate, bufferSize, true);
    if (!jack.running())
    {
        std::fprintf(stderr, "jackd did not start\n");
        return 1;
    }
    QuietListener listener;
    AudioController controller(listener);
    auto* device = controller.getCurrentAudioDevice();
    if (device == nullptr || device->getTypeName() != juce::String("JACK"))
    {
        std::fprintf(stderr, "the controller did not open the JACK device\n");
        return 1;
    }
    std::printf("JACK dummy device %d Hz, %d samples (period %.1f us), real-time server, "
                "%.0f s per phase\n",
                sampleRate, bufferSize, period * 1e6, seconds);

    // The controller's callback between the two probes.
    std::vector<std::unique_ptr<BenchSource>> sources;
    CycleLog log(static_cast<size_t>(seconds / period * 1.2) + 16);
    StartProbe startProbe(log, sources);
    EndProbe endProbe(log);
    controller.removeAudioCallback(&controller);
    controller.addAudioCallback(&startProbe);
    controller.addAudioCallback(&controller);
    controller.addAudioCallback(&endProbe);

    const auto runPhase = [&](const char* phase)
    {
        log.count = 0;
        const int xrunsBefore = device->getXRunCount();
        log.recording = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        log.recording = false;
        report(phase, log, period, device->getXRunCount() - xrunsBefore);
    };

    controller.startSending();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    runPhase("idle");

    // 16 sources of 8 channels into 16 senders of 8 channels, every channel routed. The
    // sources are created off the device thread; the start probe only sends.
    controller.removeAudioCallback(&startProbe);
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i)
    {
        const auto stream = "Jack Bench Source " + std::to_string(i);
        sources.push_back(std::make_unique<BenchSource>(stream, bufferSize));
        names.push_back(lumbrel::LocalDirectory::fullNameFor(stream));
    }
    controller.removeAudioCallback(&controller);
    controller.removeAudioCallback(&endProbe);
    controller.addAudioCallback(&startProbe);
    controller.addAudioCallback(&controller);
    controller.addAudioCallback(&endProbe);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (controller.receiverSnapshot().size() < names.size() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int s = 0; s < 16; ++s)
    {
        const auto name = "Jack Bench Out " + std::to_string(s);
        controller.addSender(name, 8);
        for (int c = 0; c < 8; ++c)
            controller.addConnection(names[static_cast<size_t>((s + c) % 16)], c, name, c);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    runPhase("16x16x8");

    controller.removeAudioCallback(&startProbe);
    controller.removeAudioCallback(&endProbe);
    QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
    return 0;
}
