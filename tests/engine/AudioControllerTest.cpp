/*
 * Tests AudioController with a software clock when no JACK server runs, and with a real JACK
 * server at chosen rates. They check the device it picks, its rate and buffer size, and whether
 * its cycles keep pace with the device. They check that teardown releases the runtime last, that a
 * load replaces the senders without stopping the callbacks, and that a save includes a change only
 * just posted. One test drives SoftwareClockDevice directly with a callback that stalls.
 * NoJackServer or JackServer, held for the whole test, decides which device the controller can
 * find.
 */
#include "routing/AudioController.h"
#include "ndi/RuntimeStats.h"
#include "persistence/MappingFile.h"
#include "routing/SoftwareClockDevice.h"
#include "tests/support/JackServer.h"
#include "tests/support/QuietListener.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace lumbrel
{

namespace
{

/// Cycles the controller completes over a measured interval, against the number the
/// device's rate promises for that interval.
struct CycleRate
{
    double measured = 0.0;
    // Elapsed seconds × sampleRate / bufferSize. For example, 3 s at 48000 Hz and 512 frames gives
    // 281.25 cycles.
    double expected = 0.0;
};

CycleRate measureCycleRate(const AudioController& controller, std::chrono::milliseconds interval)
{
    using Clock = std::chrono::steady_clock;
    // Let the device settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The real elapsed time is measured rather than the interval asked for. An oversleep then
    // raises the expected count along with the measured one.
    const auto startCount = controller.completedCycles();
    const auto startTime = Clock::now();
    std::this_thread::sleep_for(interval);
    const auto cycles = controller.completedCycles() - startCount;
    const std::chrono::duration<double> elapsed = Clock::now() - startTime;
    return {static_cast<double>(cycles),
            elapsed.count() * controller.sampleRate() / controller.bufferSize()};
}

} // namespace

TEST(AudioController, FallsBackToTheSoftwareClockWithoutAnyAudioDevice)
{
    // Held for the whole test, so that the controller finds no JACK device and falls back.
    const NoJackServer noJack;
    QuietListener listener;
    AudioController controller(listener);

    auto* device = controller.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getTypeName(), juce::String(SoftwareClockDeviceType::typeName));
    EXPECT_EQ(controller.sampleRate(), 48000);
    EXPECT_EQ(controller.bufferSize(), 512);

    const auto rate = measureCycleRate(controller, std::chrono::seconds(3));
    // The machine's stalls can only delay cycles; a clock that runs fast is wrong.
    EXPECT_LE(rate.measured, rate.expected * 1.03 + 2);
    // For about 3 s at 48000/512, expected is about 281.25. The upper bound is then about 291.7
    // cycles and the lower about 140.6. The lower bound catches only a clock that hardly runs.
    EXPECT_GE(rate.measured, rate.expected * 0.5);
}

TEST(AudioController, OpensARealJackDeviceAt48000And512)
{
    JackServer jack(48000, 512);
    // Without a running server the controller would fall back, and the checks below would test the
    // wrong device, so the test stops here.
    ASSERT_TRUE(jack.running()) << "jackd did not start";
    QuietListener listener;
    AudioController controller(listener);

    auto* device = controller.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getTypeName(), juce::String("JACK"));
    EXPECT_EQ(controller.sampleRate(), 48000);
    EXPECT_EQ(controller.bufferSize(), 512);

    const auto rate = measureCycleRate(controller, std::chrono::seconds(3));
    // The dummy backend does not catch up after the machine's stalls, so only a clock
    // that runs fast, or far too slow, is wrong.
    EXPECT_LE(rate.measured, rate.expected * 1.05 + 2);
    EXPECT_GE(rate.measured, rate.expected * 0.5);
}

TEST(AudioController, TakesTheRateAndBufferSizeOfTheDeviceThatRuns)
{
    // These values differ from the fallback's 48000 and 512, so matching them shows they come from
    // the running JACK device.
    JackServer jack(44100, 256);
    ASSERT_TRUE(jack.running()) << "jackd did not start";
    QuietListener listener;
    AudioController controller(listener);
    EXPECT_EQ(controller.sampleRate(), 44100);
    EXPECT_EQ(controller.bufferSize(), 256);
}

TEST(AudioController, DestructionStopsTheCyclesAndReleasesTheRuntimeLast)
{
    const NoJackServer noJack;
    // Resets the counters, so the counts below come only from this controller.
    lumbrel::resetRuntimeStats();
    uint64_t cyclesAtDestruction = 0;
    {
        QuietListener listener;
        AudioController controller(listener);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cyclesAtDestruction = controller.completedCycles();
        // At least one cycle must have run, so the teardown checked below happens on a running
        // device.
        EXPECT_GT(cyclesAtDestruction, 0u);
    }
    const auto stats = lumbrel::runtimeStats();
    // The controller was destroyed when the block ended. The runtime must have been set up and
    // torn down exactly once, with no sender, receiver or frame sync alive, then or at the
    // teardown.
    EXPECT_EQ(stats.initializeCalls, 1);
    EXPECT_EQ(stats.destroyCalls, 1);
    EXPECT_EQ(stats.liveSenders, 0);
    EXPECT_EQ(stats.liveReceivers, 0);
    EXPECT_EQ(stats.liveFrameSyncs, 0);
    EXPECT_EQ(stats.sendersAliveAtDestroy, 0);
    EXPECT_EQ(stats.receiversAliveAtDestroy, 0);
    EXPECT_EQ(stats.callsAfterDestroy, 0) << "the runtime must be released last";
}

TEST(SoftwareClockDevice, CatchesUpAfterAShortStallAndReanchorsAfterALongOne)
{
    // A callback that stalls the clock thread once for 200 ms and once for 800 ms: the
    // first stall's cycles are made up, the second's are skipped.
    struct StallingCallback final : juce::AudioIODeviceCallback
    {
        // Atomic because the clock thread increments it while the test thread polls it.
        std::atomic<int> calls{0};
        void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                              const juce::AudioIODeviceCallbackContext&) override
        {
            const int call = ++calls;
            // At 100 cycles per second, call 20 comes about 0.2 s in and call 200 about 2 s in.
            if (call == 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (call == 200)
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } callback;

    SoftwareClockDevice device(SoftwareClockDeviceType::deviceName,
                               SoftwareClockDeviceType::typeName);
    // open reports an error as text, and an empty string means it opened.
    ASSERT_TRUE(device.open({}, {}, 48000.0, 480).isEmpty()); // 100 cycles per second
    const auto start = std::chrono::steady_clock::now();
    device.start(&callback);
    // Call 150 comes after the 200 ms stall. If the stall's cycles were made up, the count matches
    // elapsed × 100 within 6.
    while (callback.calls < 150)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::chrono::duration<double> shortRun = std::chrono::steady_clock::now() - start;
    EXPECT_NEAR(callback.calls.load(), shortRun.count() * 100.0, 6.0)
        << "the 200 ms stall is made up by back-to-back cycles";
    // No re-anchor yet shows that the 200 ms stall was caught up rather than skipped.
    EXPECT_EQ(device.reanchorCount(), 0);

    // Waits to call 260, past the 800 ms stall at call 200, before stopping the device.
    while (callback.calls < 260)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    device.stop();
    EXPECT_GE(device.reanchorCount(), 1) << "an 800 ms stall re-anchors instead of bursting";
}

TEST(AudioController, ALoadOnARunningJackDeviceReplacesTheSendersWithoutStoppingTheCycles)
{
    JackServer jack(48000, 512);
    ASSERT_TRUE(jack.running()) << "jackd did not start";
    // Without a default file, the controller starts with its three default senders, which the
    // assertion below relies on.
    QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
    QuietListener listener;
    AudioController controller(listener);
    ASSERT_EQ(controller.getCurrentAudioDevice()->getTypeName(), juce::String("JACK"));
    ASSERT_EQ(controller.senderTableSnapshot().size(), 3u);

    QTemporaryDir folder;
    const auto path = folder.filePath(QStringLiteral("show.lumbc")).toStdString();
    // Stage has two channels: the first from channel 1 of HOST (A), the second unmapped (-1 and an
    // empty name). Booth has one channel, from channel 0 of HOST (B).
    const SenderMappingsSnapshot file = {{"Stage", {{1, "HOST (A)"}, {-1, ""}}},
                                         {"Booth", {{0, "HOST (B)"}}}};
    std::string error;
    ASSERT_TRUE(saveFileAtomically(path, writeMappingFile(file), error)) << error;

    using Clock = std::chrono::steady_clock;
    // True once there are exactly two outputs and the flag paired with each one is set.
    const auto loadedAndCreated = [&controller]
    {
        const auto outputs = controller.senderOutputsSnapshot();
        return outputs.size() == 2 &&
               std::all_of(outputs.begin(), outputs.end(), [](auto& o) { return o.second; });
    };
    // An empty result means the load was accepted. It then goes on while the device keeps cycling,
    // and the loop below watches it.
    ASSERT_FALSE(controller.loadChannelMappings(path).has_value());

    // Watch the cycle count through the load: the longest time it stood still is the
    // longest gap between device callbacks.
    const auto start = Clock::now();
    auto lastChange = start;
    auto lastCount = controller.completedCycles();
    double longestGap = 0.0;
    // Gives up after 10 s; the assertion after the loop then reports the load as unfinished.
    while (!loadedAndCreated() && Clock::now() - start < std::chrono::seconds(10))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto count = controller.completedCycles();
        const auto now = Clock::now();
        // A gap is recorded only when the count moves, as the time since the previous move. A
        // stall still going on when the loop ends is not counted.
        if (count != lastCount)
        {
            longestGap =
                std::max(longestGap, std::chrono::duration<double>(now - lastChange).count());
            lastChange = now;
            lastCount = count;
        }
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    ASSERT_TRUE(loadedAndCreated()) << "the loaded senders are not all on the network";
    // The one-second lower bound shows that the new senders came after the pause between the old
    // ones and them.
    EXPECT_GE(took.count(), 1.0) << "the new senders follow the old ones after a pause";
    // A period is 10.7 ms; the machine's own stalls reach about 120 ms, the pause is 1 s.
    EXPECT_LT(longestGap, 0.5) << "the device callbacks stopped during the load";

    const auto table = controller.senderTableSnapshot();
    using ByName = std::map<std::string, SenderChannelMappings>;
    // Both sides become maps by name, so the comparison does not depend on the order of the table
    // or the file.
    EXPECT_EQ(ByName(table.begin(), table.end()), ByName(file.begin(), file.end()));
    const auto counts = controller.sourceUseCountsSnapshot();
    // Each source is named by one mapping. Stage's unmapped channel adds no count.
    EXPECT_EQ(counts.at("HOST (A)"), 1);
    EXPECT_EQ(counts.at("HOST (B)"), 1);
    // Only the two senders from the file remain alive in the runtime.
    EXPECT_EQ(lumbrel::runtimeStats().liveSenders, 2) << "the default senders are gone";
}

TEST(AudioController, ASaveRightAfterAChangeHoldsTheChange)
{
    const NoJackServer noJack;
    // Removed first, so that the file read at the end can only be the controller's exit save.
    QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
    QuietListener listener;
    QTemporaryDir folder;
    const auto path = folder.filePath(QStringLiteral("now.lumbc")).toStdString();
    {
        AudioController controller(listener);
        // Posted, and saved before any cycle could apply it.
        controller.addSender("Just Added", 1);
        // An empty result means the save succeeded. The check below finds the sender that was only
        // just posted.
        ASSERT_FALSE(controller.saveChannelMappings(path).has_value());
        std::string error;
        const auto saved = loadMappingFileText(path, error);
        ASSERT_TRUE(saved.has_value()) << error;
        EXPECT_NE(saved->find("\"Just Added\""), std::string::npos);

        // The same at exit: a change posted right before the end is in the default file.
        controller.addSender("At Exit", 2);
    }
    std::string error;
    // Read after the controller was destroyed: its exit save must hold the sender added just
    // before.
    const auto atExit = loadMappingFileText(AudioController::defaultConfigPath(), error);
    ASSERT_TRUE(atExit.has_value()) << error;
    EXPECT_NE(atExit->find("\"At Exit\""), std::string::npos);
}

} // namespace lumbrel
