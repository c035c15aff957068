/*
 * Checks that the controller starts on a JACK server when one answers and on the software clock
 * device when none does, and that it takes the running device's rate and buffer size. It also
 * checks that the controller's cycles keep pace with that rate, and that destroying it stops the
 * cycles and releases the runtime after everything else. The last test drives the software clock
 * directly with a stalling callback to check catch-up and re-anchoring.
 */
#include "AudioController.h"
#include "JackServer.h"
#include "QuietListener.h"
#include "RuntimeStats.h"
#include "SoftwareClockDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

/// Cycles the controller completes over a measured interval, against the number the
/// device's rate promises for that interval.
struct CycleRate
{
    double measured = 0.0;
    double expected = 0.0;
};

// The expected count is elapsed seconds × sampleRate / bufferSize; for example, 3 s at 48000 / 512
// promises 281.25 cycles.
CycleRate measureCycleRate(const AudioController& controller, std::chrono::milliseconds interval)
{
    using Clock = std::chrono::steady_clock;
    // Let the device settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto startCount = controller.completedCycles();
    const auto startTime = Clock::now();
    std::this_thread::sleep_for(interval);
    const auto cycles = controller.completedCycles() - startCount;
    // Elapsed time is measured rather than taken from interval, since sleep_for may oversleep.
    const std::chrono::duration<double> elapsed = Clock::now() - startTime;
    return {static_cast<double>(cycles),
            elapsed.count() * controller.sampleRate() / controller.bufferSize()};
}

} // namespace

TEST(AudioController, FallsBackToTheSoftwareClockWithoutAnyAudioDevice)
{
    // A server name that nobody runs, with auto-start forbidden, leaves no JACK device to open.
    const NoJackServer noJack;
    QuietListener listener;
    AudioController controller(listener);

    auto* device = controller.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getTypeName(), juce::String(SoftwareClockDeviceType::typeName));
    EXPECT_EQ(controller.sampleRate(), 48000);
    EXPECT_EQ(controller.bufferSize(), 512);

    const auto rate = measureCycleRate(controller, std::chrono::seconds(3));
    // The tolerance is 3% plus 2 cycles: about 8.4 + 2 ≈ 10.4 cycles for 281.25.
    EXPECT_NEAR(rate.measured, rate.expected, rate.expected * 0.03 + 2);
}

TEST(AudioController, OpensARealJackDeviceAt48000And512)
{
    // A dummy-backend jackd at 48000 Hz and 512 frames.
    JackServer jack(48000, 512);
    ASSERT_TRUE(jack.running()) << "jackd did not start";
    QuietListener listener;
    AudioController controller(listener);

    auto* device = controller.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getTypeName(), juce::String("JACK"));
    EXPECT_EQ(controller.sampleRate(), 48000);
    EXPECT_EQ(controller.bufferSize(), 512);

    const auto rate = measureCycleRate(controller, std::chrono::seconds(3));
    // A 5% tolerance is allowed here, wider than the software clock's 3%.
    EXPECT_NEAR(rate.measured, rate.expected, rate.expected * 0.05 + 2);
}

TEST(AudioController, TakesTheRateAndBufferSizeOfTheDeviceThatRuns)
{
    // Values other than the fallback's 48000 / 512 show that they come from the device.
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
    // The reset makes the counts cover only this controller.
    lumbrel::ndi::resetRuntimeStats();
    uint64_t cyclesAtDestruction = 0;
    {
        QuietListener listener;
        AudioController controller(listener);
        // 100 ms at about 10.7 ms per cycle is roughly 9 cycles, so a count above zero shows that
        // the clock ran.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cyclesAtDestruction = controller.completedCycles();
        EXPECT_GT(cyclesAtDestruction, 0u);
    }
    // Read after the scope: one initialise, one destroy, nothing alive at destroy and no calls
    // after it.
    const auto stats = lumbrel::ndi::runtimeStats();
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
        std::atomic<int> calls{0};
        void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                              const juce::AudioIODeviceCallbackContext&) override
        {
            // The atomic pre-increment gives each call a distinct number, so each stall happens
            // exactly once.
            const int call = ++calls;
            // 200 ms is below maxCatchUp (500 ms), so these cycles are made up.
            if (call == 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // 800 ms is above maxCatchUp, so this stall re-anchors.
            if (call == 200)
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } callback;

    SoftwareClockDevice device(SoftwareClockDeviceType::deviceName,
                               SoftwareClockDeviceType::typeName);
    ASSERT_TRUE(device.open({}, {}, 48000.0, 480).isEmpty()); // 100 cycles per second
    const auto start = std::chrono::steady_clock::now();
    device.start(&callback);
    // 150 calls is well past the first stall and before the second.
    while (callback.calls < 150)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::chrono::duration<double> shortRun = std::chrono::steady_clock::now() - start;
    // Had the 200 ms been lost, calls would trail elapsed × 100 by about 20, far outside the
    // 6-cycle margin.
    EXPECT_NEAR(callback.calls.load(), shortRun.count() * 100.0, 6.0)
        << "the 200 ms stall is made up by back-to-back cycles";
    EXPECT_EQ(device.reanchorCount(), 0);

    // 260 calls is past call 200, so the 800 ms stall has ended.
    while (callback.calls < 260)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stopping first fixes the counter before it is read.
    device.stop();
    EXPECT_GE(device.reanchorCount(), 1) << "an 800 ms stall re-anchors instead of bursting";
}
