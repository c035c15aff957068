// The soak: the routing engine on a real JACK clock while everything around it changes at
// random, then a bit-exact check of the routing it ends up with.
//
//   1. Idle: a JACK dummy server with one idle client; its xruns are the baseline.
//   2. Churn: the engine runs on the same server (the idle client stays as the observer).
//      In-process sources appear and vanish at random and send audio in real time; another
//      thread adds and removes senders and connections, saves, and loads a mapping file
//      every few seconds. Measured: the routing callback's time, xruns, resident memory.
//   3. Check: the test takes the clock over (manual ticks), loads a known routing and checks
//      every sample of two senders against the source that feeds them.
//
// Length: LUMBREL_SOAK_SECONDS (60 by default; ctest's soak_short); LUMBREL_SOAK_SEED
// repeats a run's random choices. The figures of the run are printed at the end.

#include "persistence/MappingFile.h"
#include "routing/AudioController.h"
#include "tests/soak/SoakSupport.h"
#include "tests/soak/TimedJackDevice.h"
#include "tests/support/JackServer.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

namespace lumbrel
{

// Under a sanitizer the figures of time and memory are the sanitizer's, not the engine's:
// they are printed but not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMBREL_SOAK_SANITIZED 1
#endif

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int blockSize = 512;
constexpr int sampleRate = 48000;
constexpr double periodSeconds = static_cast<double>(blockSize) / sampleRate;
constexpr int sourcePoolSize = 10;
constexpr int senderPoolSize = 8;

long long environmentNumber(const char* name, long long fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoll(text) : fallback;
}

long long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    long long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

/// Runs body every interval on a thread of its own until stop() or destruction.
class Ticker
{
public:
    Ticker(std::chrono::milliseconds interval, std::function<void()> body)
        : thread(
              [this, interval, work = std::move(body)]
              {
                  auto next = Clock::now();
                  while (!stopping.load())
                  {
                      work();
                      next += interval;
                      std::this_thread::sleep_until(next);
                  }
              })
    {
    }
    ~Ticker() { stop(); }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

/// A JACK client that does nothing in its callback: the reference for the server's xruns.
class IdleJackClient
{
public:
    IdleJackClient() : type(juce::AudioIODeviceType::createAudioIODeviceType_JACK())
    {
        type->scanForDevices();
        const auto outputs = type->getDeviceNames(false);
        const auto inputs = type->getDeviceNames(true);
        if (outputs.isEmpty() || inputs.isEmpty())
            return;
        device.reset(type->createDevice(outputs[0], inputs[0]));
        if (device == nullptr)
            return;
        juce::BigInteger channels;
        channels.setRange(0, 2, true);
        if (device->open(channels, channels, sampleRate, blockSize).isEmpty())
            device->start(&callback);
    }
    ~IdleJackClient()
    {
        if (device != nullptr)
            device->close();
    }
    IdleJackClient(const IdleJackClient&) = delete;
    IdleJackClient& operator=(const IdleJackClient&) = delete;

    bool running() const { return device != nullptr && device->isPlaying(); }
    int xruns() const { return device != nullptr ? device->getXRunCount() : 0; }

private:
    struct Nothing final : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                              int numOutputs, int numSamples,
                                              const juce::AudioIODeviceCallbackContext&) override
        {
            for (int c = 0; c < numOutputs; ++c)
                if (outputs[c] != nullptr)
                    std::fill_n(outputs[c], numSamples, 0.0f);
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } callback;
    std::unique_ptr<juce::AudioIODeviceType> type;
    std::unique_ptr<juce::AudioIODevice> device;
};

/// Counts the controller's notifications, from whatever thread they come.
struct CountingListener final : AudioController::Listener
{
    void sendersChanged(const SenderMappingsSnapshot&) override { ++notes; }
    void sourceAdded(const std::string&, int32_t) override { ++notes; }
    void sourceRemoved(const std::string&) override { ++notes; }
    void sourceChannelCountChanged(const std::string&, int32_t) override { ++notes; }
    void senderTableApplied(const SenderMappingsSnapshot&) override { ++notes; }
    void defaultFileWriteFailed(const std::string&) override { ++notes; }
    std::atomic<long long> notes{0};
};

std::string poolSourceStream(int index)
{
    return "Soak Source " + std::to_string(index);
}

std::string poolSenderName(int index)
{
    return "Soak Sender " + std::to_string(index);
}

/// The sources of the churn: a pool of names, each appearing and vanishing at random and
/// sending its counting signal in real time while it exists. One thread.
class SourceChurn
{
public:
    explicit SourceChurn(unsigned seed) : random(seed) {}

    /// One period of the churn thread: maybe a source appears or vanishes, then every
    /// present source sends a block.
    void step()
    {
        if (std::uniform_int_distribution<int>(0, 14)(random) == 0) // about every 160 ms
        {
            auto& entry = pool[static_cast<size_t>(
                std::uniform_int_distribution<int>(0, sourcePoolSize - 1)(random))];
            if (entry.source != nullptr)
                entry.source.reset();
            else
            {
                entry.source = std::make_unique<CountingSource>(entry.stream);
                ++appearances;
            }
        }
        for (auto& entry : pool)
            if (entry.source != nullptr)
            {
                entry.source->sendBlock(entry.channels, blockSize, entry.sample);
                entry.sample += blockSize;
            }
    }

    /// Every source of the pool present (the churn starts from a full network).
    void all()
    {
        for (auto& entry : pool)
            if (entry.source == nullptr)
            {
                entry.source = std::make_unique<CountingSource>(entry.stream);
                ++appearances;
            }
    }
    void none()
    {
        for (auto& entry : pool)
            entry.source.reset();
    }

    std::atomic<long long> appearances{0};

private:
    struct Entry
    {
        std::string stream;
        int channels;
        std::unique_ptr<CountingSource> source;
        int64_t sample = 0;
    };
    static std::vector<Entry> makePool()
    {
        std::vector<Entry> entries;
        for (int i = 0; i < sourcePoolSize; ++i)
            entries.push_back({poolSourceStream(i), 1 + i % 6, nullptr, 0});
        return entries;
    }

    std::mt19937 random;
    std::vector<Entry> pool = makePool();
};

/// The user's side of the churn: senders, connections, saves and loads, from one thread.
class RoutingChurn
{
public:
    RoutingChurn(AudioController& routing, unsigned seed, std::vector<std::string> files,
                 std::string saveTo)
        : controller(routing), random(seed), mappingFiles(std::move(files)),
          savePath(std::move(saveTo))
    {
    }

    void step()
    {
        const auto now = Clock::now();
        if (now >= nextLoad)
        {
            nextLoad = now + 3s;
            const auto& file = mappingFiles[static_cast<size_t>(loads) % mappingFiles.size()];
            if (controller.loadChannelMappings(file).has_value())
                ++failures;
            ++loads;
            return;
        }
        if (now >= nextSave)
        {
            nextSave = now + 7s;
            if (controller.saveChannelMappings(savePath).has_value())
                ++failures;
            ++saves;
            return;
        }
        const auto source = fullName(poolSourceStream(pick(sourcePoolSize)));
        const auto sender = poolSenderName(pick(senderPoolSize));
        switch (pick(10))
        {
        case 0:
        case 1:
        case 2:
        case 3:
            controller.addConnection(source, pick(6), sender, pick(8));
            break;
        case 4:
        case 5:
            controller.removeConnection(source, sender, pick(8));
            break;
        case 6:
            controller.addSender(sender, 1 + pick(8));
            break;
        case 7:
            controller.removeSender(sender);
            break;
        default:
            // What the page reads when it redraws.
            reads += static_cast<long long>(controller.senderTableSnapshot().size() +
                                            controller.sourceUseCountsSnapshot().size() +
                                            controller.receiverSnapshot().size());
            break;
        }
        ++operations;
    }

    long long operations = 0;
    long long loads = 0;
    long long saves = 0;
    long long failures = 0;
    long long reads = 0;

private:
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); }

    AudioController& controller;
    std::mt19937 random;
    std::vector<std::string> mappingFiles;
    std::string savePath;
    Clock::time_point nextLoad = Clock::now() + 3s;
    Clock::time_point nextSave = Clock::now() + 5s;
};

/// Random routings for the churn's loads: a few of the pool's senders, fed by the pool's
/// sources, and sometimes none at all.
std::vector<std::string> writeMappingFiles(const QTemporaryDir& folder, std::mt19937& random)
{
    std::vector<std::string> paths;
    for (int f = 0; f < 4; ++f)
    {
        SenderMappingsSnapshot senders;
        const int senderCount = f == 3 ? 0 : 1 + f * 2;
        for (int s = 0; s < senderCount; ++s)
        {
            SenderChannelMappings mappings;
            const int channels = 1 + static_cast<int>(random() % 8);
            for (int c = 0; c < channels; ++c)
            {
                if (random() % 3 == 0)
                    mappings.push_back({-1, ""});
                else
                    mappings.push_back(
                        {static_cast<int32_t>(random() % 6),
                         fullName(poolSourceStream(static_cast<int>(random() % sourcePoolSize)))});
            }
            senders.emplace_back(poolSenderName(s), std::move(mappings));
        }
        const auto path = folder.filePath(QStringLiteral("churn-%1.lumbc").arg(f)).toStdString();
        std::string error;
        if (saveFileAtomically(path, writeMappingFile(senders), error))
            paths.push_back(path);
    }
    return paths;
}

/// Memory samples of the churn phase.
struct MemoryTrace
{
    std::mutex mutex;
    std::vector<std::pair<double, long long>> samples; // seconds since the churn began, bytes
};

} // namespace

TEST(Soak, TheRoutingSurvivesChurnOnAJackClockAndRoutesBitExactAfterwards)
{
    const auto totalSeconds =
        std::max<long long>(30, environmentNumber("LUMBREL_SOAK_SECONDS", 60));
    const auto seed = static_cast<unsigned>(
        environmentNumber("LUMBREL_SOAK_SEED", static_cast<long long>(std::random_device{}())));
    const auto idleSeconds = std::clamp<long long>(totalSeconds / 6, 8, 120);
    const auto churnSeconds = totalSeconds - idleSeconds - 5;
    std::printf("soak: %lld s (idle %lld s, churn %lld s), seed %u\n", totalSeconds, idleSeconds,
                churnSeconds, seed);
    std::fflush(stdout);
    std::mt19937 random(seed);

    JackServer jack(sampleRate, blockSize);
    ASSERT_TRUE(jack.running()) << "jackd did not start";
    QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));

    // 1. The server's xruns with an idle client only.
    IdleJackClient observer;
    ASSERT_TRUE(observer.running()) << "the idle JACK client did not start";
    std::this_thread::sleep_for(1s);
    const int idleXrunsBefore = observer.xruns();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const int idleXruns = observer.xruns() - idleXrunsBefore;

    // 2. The churn.
    CountingListener listener;
    TimedJackDevice* device = nullptr;
    AudioController controller(listener, std::make_unique<TimedJackDeviceType>(device));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(controller.runningDeviceType(), "JACK");
    ASSERT_EQ(controller.sampleRate(), sampleRate);
    ASSERT_EQ(controller.bufferSize(), blockSize);
    controller.startSending();

    QTemporaryDir folder;
    const auto files = writeMappingFiles(folder, random);
    ASSERT_EQ(files.size(), 4u);
    SourceChurn sources(static_cast<unsigned>(random()));
    RoutingChurn routing(controller, static_cast<unsigned>(random()), files,
                         folder.filePath(QStringLiteral("saved.lumbc")).toStdString());
    MemoryTrace memory;

    const auto churnStart = Clock::now();
    device->times().reset();
    const int churnXrunsBefore = observer.xruns();
    const int deviceXrunsBefore = device->getXRunCount();
    const auto cyclesBefore = controller.completedCycles();
    const auto eventsBefore = controller.appliedEvents();
    sources.all();
    {
        Ticker sourceThread(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::duration<double>(periodSeconds)),
                            [&] { sources.step(); });
        Ticker routingThread(15ms, [&] { routing.step(); });
        Ticker memoryThread(250ms,
                            [&]
                            {
                                const std::chrono::duration<double> at = Clock::now() - churnStart;
                                const std::lock_guard lock(memory.mutex);
                                memory.samples.emplace_back(at.count(), residentBytes());
                            });
        std::this_thread::sleep_for(std::chrono::seconds(churnSeconds));
        routingThread.stop();
        sourceThread.stop();
        memoryThread.stop();
    }
    const std::chrono::duration<double> churnTook = Clock::now() - churnStart;
    const int churnXruns = observer.xruns() - churnXrunsBefore;
    const int deviceXruns = device->getXRunCount() - deviceXrunsBefore;
    const auto churnCycles = controller.completedCycles() - cyclesBefore;
    const auto churnEvents = controller.appliedEvents() - eventsBefore;
    const auto& times = device->times();
    const auto callbacks = times.count();
    const auto p50 = times.percentileMicros(0.50);
    const auto p99 = times.percentileMicros(0.99);
    const auto longest = times.longestMicros();
    const auto overPeriod =
        times.countOver(std::chrono::microseconds(static_cast<long long>(periodSeconds * 1e6)));

    // 3. The routing after the churn, on the test's own clock.
    device->takeClock();
    sources.none();
    const auto drain = [&](const std::function<bool()>& done)
    {
        const auto deadline = Clock::now() + 20s;
        while (!(done() && controller.pendingEventCount() == 0) && Clock::now() < deadline)
        {
            device->tick();
            std::this_thread::sleep_for(2ms);
        }
        return done() && controller.pendingEventCount() == 0;
    };
    const auto stream = poolSourceStream(3); // present at the start of the churn
    const auto source = fullName(stream);
    const auto receiverActive = [&](bool active)
    {
        for (const auto& receiver : controller.receiverSnapshot())
            if (receiver.sourceName == source)
                return receiver.active == active;
        return false;
    };
    ASSERT_TRUE(drain([&] { return receiverActive(false); })) << "the source did not leave";

    const SenderMappingsSnapshot finalFile = {
        {"Final A", {{2, source}, {-1, ""}, {0, source}, {-1, ""}}},
        {"Final B", {{3, source}, {3, source}}}};
    const auto finalPath = folder.filePath(QStringLiteral("final.lumbc")).toStdString();
    std::string error;
    ASSERT_TRUE(saveFileAtomically(finalPath, writeMappingFile(finalFile), error)) << error;
    ASSERT_FALSE(controller.loadChannelMappings(finalPath).has_value());
    ASSERT_TRUE(drain([&] { return controller.senderOutputsSnapshot().size() == 2; }));
    controller.addConnection(source, 1, "Final A", 3);

    CountingSource counting(stream);
    ASSERT_TRUE(drain([&] { return receiverActive(true); })) << "the source did not return";
    const std::map<std::string, std::vector<int>> expected = {{"Final A", {2, -1, 0, 1}},
                                                              {"Final B", {3, 3}}};
    const auto table = controller.senderTableSnapshot();
    ASSERT_EQ(table.size(), 2u);
    for (const auto& [name, mappings] : table)
    {
        std::vector<int> channels;
        for (const auto& mapping : mappings)
            channels.push_back(mapping.sourceChannel);
        EXPECT_EQ(channels, expected.at(name)) << name;
    }
    EXPECT_EQ(controller.sourceUseCountsSnapshot().at(source), 5);
    for (int i = 0; i < sourcePoolSize; ++i)
        if (i != 3)
        {
            const auto counts = controller.sourceUseCountsSnapshot();
            const auto other = counts.find(fullName(poolSourceStream(i)));
            EXPECT_TRUE(other == counts.end() || other->second == 0) << poolSourceStream(i);
        }

    SenderTap tapA("Final A");
    SenderTap tapB("Final B");
    constexpr int checkCycles = 400;
    for (int t = 0; t < checkCycles; ++t)
    {
        counting.sendBlock(4, blockSize, static_cast<int64_t>(t) * blockSize);
        device->tick();
        for (auto* tap : {&tapA, &tapB})
        {
            const auto& channels = expected.at(tap == &tapA ? "Final A" : "Final B");
            const auto block = tap->next(blockSize);
            if (t == 0)
            {
                ASSERT_TRUE(block.empty()) << "sent before anything was captured";
                continue;
            }
            ASSERT_EQ(block.size(), channels.size()) << "cycle " << t;
            const int64_t first = static_cast<int64_t>(t - 1) * blockSize; // one cycle late
            for (size_t c = 0; c < channels.size(); ++c)
                for (int i = 0; i < blockSize; ++i)
                    ASSERT_EQ(block[c][static_cast<size_t>(i)],
                              channels[c] < 0 ? 0.0f : countingSample(channels[c], first + i))
                        << "cycle " << t << " channel " << c << " sample " << i;
        }
    }

    // The figures. Memory: the peaks show the bursts (a load, every source present at
    // once); a leak shows as a rising floor, the lowest value of each later third.
    long long warmPeak = 0;
    long long overallPeak = 0;
    long long lastResident = 0;
    long long middleFloor = std::numeric_limits<long long>::max();
    long long lastFloor = std::numeric_limits<long long>::max();
    const double third = static_cast<double>(churnSeconds) / 3.0;
    {
        const std::lock_guard lock(memory.mutex);
        for (const auto& [at, bytes] : memory.samples)
        {
            if (at < third)
                warmPeak = std::max(warmPeak, bytes);
            else if (at < 2 * third)
                middleFloor = std::min(middleFloor, bytes);
            else
                lastFloor = std::min(lastFloor, bytes);
            overallPeak = std::max(overallPeak, bytes);
            lastResident = bytes;
        }
    }
    const double idleRate = idleXruns * 60.0 / static_cast<double>(idleSeconds);
    const double churnRate = churnXruns * 60.0 / churnTook.count();
    constexpr double mb = 1024.0 * 1024.0;
    std::string figures(4096, '\0');
    figures.resize(static_cast<size_t>(std::snprintf(
        figures.data(), figures.size(),
        "soak figures:\n"
        "  duration          %.0f s churn (+ %lld s idle), seed %u\n"
        "  cycles            %llu on JACK, %llu callbacks timed\n"
        "  events applied    %llu (operations %lld, loads %lld, saves %lld, failed %lld,"
        " source appearances %lld, notifications %lld)\n"
        "  callback time     p50 %lld us, p99 %lld us, max %lld us (period %.0f us)\n"
        "  xruns             idle %d in %lld s (%.1f/min); churn %d in %.0f s (%.1f/min);"
        " engine's client %d\n"
        "  resident memory   warm-up peak %.1f MB, peak %.1f MB, floor of the middle third"
        " %.1f MB, of the last third %.1f MB, at the end %.1f MB\n"
        "  long callbacks    %llu of %llu over one period\n",
        churnTook.count(), idleSeconds, seed, static_cast<unsigned long long>(churnCycles),
        static_cast<unsigned long long>(callbacks), static_cast<unsigned long long>(churnEvents),
        routing.operations, routing.loads, routing.saves, routing.failures,
        sources.appearances.load(), listener.notes.load(), p50, p99, longest, periodSeconds * 1e6,
        idleXruns, idleSeconds, idleRate, churnXruns, churnTook.count(), churnRate, deviceXruns,
        warmPeak / mb, overallPeak / mb, middleFloor / mb, lastFloor / mb, lastResident / mb,
        static_cast<unsigned long long>(overPeriod), static_cast<unsigned long long>(callbacks))));
    {
        // The course of the resident memory, one value per tenth of the churn.
        const std::lock_guard lock(memory.mutex);
        figures += "  memory course    ";
        const auto& samples = memory.samples;
        for (int tenth = 1; tenth <= 10 && !samples.empty(); ++tenth)
        {
            const auto bytes =
                samples[std::min(samples.size() - 1, samples.size() * tenth / 10)].second;
            char value[32];
            std::snprintf(value, sizeof value, " %.1f", static_cast<double>(bytes) / mb);
            figures += value;
        }
        figures += " MB\n";
    }
    std::fputs(figures.c_str(), stdout);
    std::fflush(stdout);
    // For the test command's log (ctest shows the output of failed tests only).
    if (const char* path = std::getenv("LUMBREL_SOAK_FIGURES"))
        std::ofstream(path, std::ios::app) << figures;

    EXPECT_EQ(routing.failures, 0) << "a save or load of the churn failed";
    // A load every 3 s, later by the saves' and loads' own waits.
    EXPECT_GE(routing.loads, static_cast<long long>(churnSeconds) / 4);
    EXPECT_GT(churnCycles, static_cast<uint64_t>(churnSeconds * sampleRate / blockSize / 2))
        << "the JACK clock stalled";
    EXPECT_GT(churnEvents, static_cast<uint64_t>(routing.operations / 2));
#if !defined(LUMBREL_SOAK_SANITIZED)
    // Sanity bounds, not real-time promises: the cycle's own work is far below a period,
    // and a callback over a period (which is what makes the engine's client miss the
    // server's deadline) is rare, the machine's stalls included.
    EXPECT_LT(p99, static_cast<long long>(periodSeconds * 1e6)) << "callback p99";
    EXPECT_LE(overPeriod, callbacks / 200 + 1) << "callbacks longer than a period";
    // The server's xruns with the engine against an idle client alone, with a wide margin:
    // the dummy backend runs without real-time priority on a shared machine, so the CPU
    // the churn itself takes costs xruns as well. What this catches is a storm of them.
    EXPECT_LE(churnRate, 4.0 * idleRate + 60.0) << "xruns per minute";
    // Flat after warm-up: the floor does not rise.
    EXPECT_LT(lastFloor - middleFloor, std::max<long long>(16 * 1024 * 1024, middleFloor / 10))
        << "resident memory grew after warm-up";
#endif
}

} // namespace lumbrel
