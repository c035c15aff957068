// The real routing cycle under growing routings: in-process sources feed the controller's
// receivers, every sender channel carries a source channel, and each benchmark iteration
// is one device callback (a manual clock drives it on the benchmark's thread).
//
// Reported per size (sources x senders x channels per sender, buffer size): the cycle's
// median and p99 time in microseconds and as a share of the buffer period, the bytes the
// cycle copies (captures and sends), the ratio of the cycle to a plain memcpy of those
// bytes measured in the same run, and the allocations and thread starts per cycle (both
// must be 0). Every iteration also runs one cycle whose side and capture tasks are started
// as new asynchronous tasks (std::async per task, every cycle), the naive way to run a
// cycle in parallel: "ours_over_literal" is the median of ours over its median; and one
// with level metering off: "levels_cost_%" is what the meters add to the median. Run on demand,
// inside a network namespace (senders open sockets):
//   unshare -rn sh -c 'ip link set lo up; ip link set lo multicast on;
//       ip route add 224.0.0.0/4 dev lo; build/bench/routing_cycle_bench'

#include "bench/BenchSource.h"
#include "ndi/LocalDirectory.h"
#include "routing/AudioController.h"
#include "tests/support/ManualClockDevice.h"
#include "tests/support/QuietListener.h"
#include "tests/support/RoutingAllocationCounter.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{
namespace
{

struct Size
{
    int sources;
    int senders;
    int channelsPerSender;
    int bufferSize;
};

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

/// What the cycles of one dispatch took and made.
struct CycleFigures
{
    std::vector<double> seconds;
    uint64_t allocations = 0;
    uint64_t threadStarts = 0;
};

/// One device callback, timed, with the allocations and thread starts the cycle made.
double timeCycle(ManualClockDevice& device, CycleFigures& figures, bool trapOnAllocation)
{
    // A pause, as a device's period leaves between two callbacks: every cycle, whichever
    // kind ran before it, starts with the workers asleep.
    std::this_thread::sleep_for(std::chrono::microseconds(200));

    const auto allocationsBefore = routingCycleAllocations();
    const auto startsBefore = routingCycleThreadStarts();
    trapOnRoutingCycleAllocation(trapOnAllocation);
    const auto begin = std::chrono::steady_clock::now();
    device.tick();
    const auto end = std::chrono::steady_clock::now();
    trapOnRoutingCycleAllocation(false);
    figures.allocations += routingCycleAllocations() - allocationsBefore;
    figures.threadStarts += routingCycleThreadStarts() - startsBefore;
    const double seconds = std::chrono::duration<double>(end - begin).count();
    figures.seconds.push_back(seconds);
    return seconds;
}

/// Waits (up to 10 s) until the network lists no source: the sources and senders of the run
/// before are listed for a moment after they are gone, and a controller that found them
/// would keep receivers for them.
void waitForAnEmptyNetwork()
{
    NDIlib_initialize();
    NDIlib_find_create_t settings;
    const auto finder = NDIlib_find_create_v3(&settings);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t count = 1;
    while (count > 0 && std::chrono::steady_clock::now() < deadline)
    {
        NDIlib_find_wait_for_sources(finder, 200);
        NDIlib_find_get_current_sources_v2(finder, &count);
    }
    NDIlib_find_destroy(finder);
    NDIlib_destroy();
}

void routingCycle(benchmark::State& state, Size size)
{
    waitForAnEmptyNetwork();
    QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
    QuietListener listener;
    ManualClockDevice* device = nullptr;
    AudioController controller(
        listener, std::make_unique<ManualClockDeviceType>(48000.0, size.bufferSize, device));

    std::vector<std::unique_ptr<BenchSource>> sources;
    std::vector<std::string> sourceNames;
    for (int i = 0; i < size.sources; ++i)
    {
        const auto stream = "Bench Source " + std::to_string(i);
        sources.push_back(std::make_unique<BenchSource>(stream, size.bufferSize));
        sourceNames.push_back(lumbrel::LocalDirectory::fullNameFor(stream));
    }
    controller.removeSender("LUMB Sender 1");
    controller.removeSender("LUMB Sender 2");
    controller.removeSender("LUMB Sender 3");

    // Every source found and applied before any sender channel names it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (controller.receiverSnapshot().size() < static_cast<size_t>(size.sources) &&
           std::chrono::steady_clock::now() < deadline)
    {
        device->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int s = 0; s < size.senders; ++s)
    {
        // Names of this run only: the senders of the run before may still be listed on the
        // network for a moment, and a source of a sender's own name would be received.
        const auto name = "Bench Out " + std::to_string(size.sources) + "x" +
                          std::to_string(size.bufferSize) + " " + std::to_string(s);
        controller.addSender(name, size.channelsPerSender);
        for (int c = 0; c < size.channelsPerSender; ++c)
        {
            const int route = s * size.channelsPerSender + c;
            controller.addConnection(sourceNames[static_cast<size_t>(route % size.sources)],
                                     route % BenchSource::channels, name, c);
        }
    }
    controller.startSending();
    while (!controller.isSending() && std::chrono::steady_clock::now() < deadline)
    {
        device->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The benchmark's thread stands in for an audio device's thread, which runs at a
    // real-time priority; the routing workers take it at the next cycle. Without the right
    // to it (not root, no rtprio limit) everything runs at normal priority.
    int normalPolicy = SCHED_OTHER;
    sched_param normalParameters{};
    pthread_getschedparam(pthread_self(), &normalPolicy, &normalParameters);
    sched_param realTime{};
    realTime.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    const bool realTimeGranted = std::getenv("LUMBREL_BENCH_NORMAL_PRIORITY") == nullptr &&
                                 pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) == 0;
    controller.refreshWorkerScheduling();

    for (int warmUp = 0; warmUp < 200; ++warmUp)
    {
        for (auto& source : sources)
            source->send();
        device->tick();
    }

    // The bytes one cycle copies: every source captured, every sender channel sent.
    const size_t bytes = static_cast<size_t>(size.sources * BenchSource::channels +
                                             size.senders * size.channelsPerSender) *
                         static_cast<size_t>(size.bufferSize) * sizeof(float);
    std::vector<char> from(bytes, 1);
    std::vector<char> to(bytes, 0);

    // LUMBREL_BENCH_TRAP_ON_ALLOCATION=1 stops at the first allocation a measured cycle
    // makes, so that a debugger shows where it comes from.
    const bool trapRequested = std::getenv("LUMBREL_BENCH_TRAP_ON_ALLOCATION") != nullptr;
    CycleFigures ours;
    CycleFigures literal;
    CycleFigures levelsOff;
    std::vector<double> copies;
    // Every iteration runs our cycle, the same cycle without level metering, and the same
    // cycle with its tasks started anew as a naive cycle would; then the plain copy. Ours
    // and the one without meters swap places every other iteration, so that both follow
    // the copy and the naive cycle (which leave the caches cold) equally often.
    bool oursFirst = true;
    const auto timeOurs = [&]
    {
        for (auto& source : sources)
            source->send();
        state.SetIterationTime(timeCycle(*device, ours, trapRequested));
    };
    const auto timeWithoutMeters = [&]
    {
        for (auto& source : sources)
            source->send();
        controller.setLevelMetering(false);
        timeCycle(*device, levelsOff, false);
        controller.setLevelMetering(true);
    };
    for (auto _ : state)
    {
        if (oursFirst)
        {
            timeOurs();
            timeWithoutMeters();
        }
        else
        {
            timeWithoutMeters();
            timeOurs();
        }
        oursFirst = !oursFirst;

        for (auto& source : sources)
            source->send();
        controller.setCycleDispatch(RoutingWorkerPool::Dispatch::newTaskPerJob);
        timeCycle(*device, literal, false);
        controller.setCycleDispatch(RoutingWorkerPool::Dispatch::persistentThreads);

        const auto copyBegin = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        copies.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - copyBegin).count());
    }

    pthread_setschedparam(pthread_self(), normalPolicy, &normalParameters);

    const double period = static_cast<double>(size.bufferSize) / 48000.0;
    const double median = percentile(ours.seconds, 0.5);
    const double p99 = percentile(ours.seconds, 0.99);
    const double cycles = static_cast<double>(ours.seconds.size());
    state.counters["median_us"] = median * 1e6;
    state.counters["p99_us"] = p99 * 1e6;
    state.counters["p99_of_period_%"] = 100.0 * p99 / period;
    state.counters["bytes_per_cycle"] = static_cast<double>(bytes);
    state.counters["cycle_over_memcpy"] = median / std::max(percentile(copies, 0.5), 1e-9);
    state.counters["allocations_per_cycle"] = static_cast<double>(ours.allocations) / cycles;
    state.counters["thread_starts_per_cycle"] = static_cast<double>(ours.threadStarts) / cycles;
    state.counters["literal_median_us"] = percentile(literal.seconds, 0.5) * 1e6;
    state.counters["literal_p99_us"] = percentile(literal.seconds, 0.99) * 1e6;
    state.counters["literal_thread_starts_per_cycle"] =
        static_cast<double>(literal.threadStarts) / cycles;
    const double medianOff = percentile(levelsOff.seconds, 0.5);
    state.counters["levels_off_median_us"] = medianOff * 1e6;
    state.counters["levels_cost_%"] = 100.0 * (median - medianOff) / medianOff;
    state.counters["real_time_priority"] = realTimeGranted ? 1.0 : 0.0;
    state.counters["ours_over_literal"] = median / percentile(literal.seconds, 0.5);
}

} // namespace
} // namespace lumbrel

int main(int argc, char** argv)
{
    using namespace lumbrel;
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    QCoreApplication application(argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const Size routings[] = {{1, 1, 2, 0}, {8, 8, 8, 0}, {64, 64, 8, 0}, {128, 128, 16, 0}};
    for (const int bufferSize : {64, 128, 512})
        for (auto size : routings)
        {
            size.bufferSize = bufferSize;
            const auto name = "routing_cycle/" + std::to_string(size.sources) + "x" +
                              std::to_string(size.senders) + "x" +
                              std::to_string(size.channelsPerSender) + "/" +
                              std::to_string(bufferSize);
            benchmark::RegisterBenchmark(name.c_str(), routingCycle, size)
                ->UseManualTime()
                ->Iterations(2000)
                ->Unit(benchmark::kMicrosecond);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
