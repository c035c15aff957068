// The audio server dies under a running engine and comes back: a real `jackd -d dummy`
// killed with SIGKILL and started again under the same name, while a source is routed to a
// sender and a tap listens to that sender.

#include "ndi/RuntimeStats.h"
#include "routing/AudioController.h"
#include "routing/SoftwareClockDevice.h"
#include "tests/soak/SoakSupport.h"
#include "tests/support/JackServer.h"
#include "tests/support/QuietListener.h"

#include <QFile>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace lumbrel
{

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int blockSize = 512;

/// A source that sends its counting signal in real time, 512 samples per block at
/// 48 kHz, from a thread of its own, whatever clock the routing runs on.
class RealTimeSource
{
public:
    RealTimeSource(const std::string& streamName, int channelCount)
        : source(streamName), channels(channelCount), thread([this] { run(); })
    {
    }
    ~RealTimeSource()
    {
        stopping = true;
        thread.join();
    }
    RealTimeSource(const RealTimeSource&) = delete;
    RealTimeSource& operator=(const RealTimeSource&) = delete;

private:
    void run()
    {
        const std::chrono::duration<double> period(blockSize / 48000.0);
        const auto start = Clock::now();
        for (int64_t block = 0; !stopping; ++block)
        {
            source.sendBlock(channels, blockSize, block * blockSize);
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(period * (block + 1)));
        }
    }

    CountingSource source;
    int channels;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done() && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return done();
}

/// Listens to the tap in real time until it heard `wanted` blocks carrying audio, or the
/// time runs out. Every block is checked: audio only on the routed channel, from the right
/// source channel, in order.
ChannelCheck listen(SenderTap& tap, size_t routedChannel, int sourceChannel, int wanted,
                    std::chrono::seconds timeout)
{
    ChannelCheck check;
    int blocksWithAudio = 0;
    const std::chrono::duration<double> period(blockSize / 48000.0);
    const auto start = Clock::now();
    for (int64_t n = 0; blocksWithAudio < wanted && Clock::now() - start < timeout; ++n)
    {
        const auto block = tap.next(blockSize);
        const auto heardBefore = check.samplesHeard;
        check.add(block, routedChannel, sourceChannel);
        if (check.samplesHeard > heardBefore)
            ++blocksWithAudio;
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(period * (n + 1)));
    }
    return check;
}

} // namespace

TEST(DeviceRecovery, AKilledJackServerLeavesTheRoutingOnTheSoftwareClockUntilJackReturns)
{
    JackServer jack(48000, blockSize);
    ASSERT_TRUE(jack.running()) << "jackd did not start";
    QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
    QuietListener listener;
    AudioController controller(listener);
    ASSERT_EQ(controller.runningDeviceType(), "JACK");

    // Source channel 2 on channel 1 of a four-channel sender; the other channels silent.
    const auto sourceName = fullName("Recovery Source");
    RealTimeSource source("Recovery Source", 4);
    ASSERT_TRUE(waitUntil(
        [&]
        {
            for (const auto& receiver : controller.receiverSnapshot())
                if (receiver.sourceName == sourceName && receiver.active)
                    return true;
            return false;
        },
        10s));
    controller.addConnection(sourceName, 2, "LUMB Sender 1", 1);
    controller.startSending();
    ASSERT_TRUE(waitUntil([&] { return controller.isSending(); }, 10s));
    SenderTap tap("LUMB Sender 1");

    const auto expectRouting = [&](const char* phase)
    {
        const auto check = listen(tap, 1, 2, 100, 20s);
        EXPECT_GE(check.samplesHeard, 100 * blockSize / 2) << phase << ": no routing";
        EXPECT_EQ(check.wrongChannel, 0) << phase;
        EXPECT_EQ(check.backwards, 0) << phase;
        EXPECT_EQ(check.noiseOnSilentChannels, 0) << phase;
        EXPECT_GT(check.inStep, check.samplesHeard / 2) << phase << ": not a continuous signal";
    };
    const auto cyclesGoOn = [&]
    {
        const auto before = controller.completedCycles();
        return waitUntil([&] { return controller.completedCycles() > before + 20; }, 10s);
    };

    expectRouting("on JACK");
    // Twice: the second loss finds a device that the watch itself opened.
    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        jack.kill();
        ASSERT_TRUE(waitUntil(
            [&] { return controller.runningDeviceType() == SoftwareClockDeviceType::typeName; },
            10s))
            << "still on " << controller.runningDeviceType();
        ASSERT_TRUE(cyclesGoOn()) << "no cycles on the software clock";
        EXPECT_EQ(controller.sampleRate(), 48000);
        EXPECT_EQ(controller.bufferSize(), blockSize);
        expectRouting("on the software clock");

        ASSERT_TRUE(jack.restart()) << "jackd did not start again";
        ASSERT_TRUE(waitUntil([&] { return controller.runningDeviceType() == "JACK"; }, 15s))
            << "still on " << controller.runningDeviceType();
        ASSERT_TRUE(cyclesGoOn()) << "no cycles on the returned JACK server";
        expectRouting("on JACK again");
        EXPECT_EQ(controller.deviceRecoveries(), 2 * round);
    }
}

TEST(DeviceRecovery, TheEngineStopsCleanlyRightAfterItsJackServerDied)
{
    // Destroyed while the loss is fresh: before, while and after the watch reacts to it.
    for (const auto wait : {0ms, 200ms, 400ms})
    {
        SCOPED_TRACE("destroyed " + std::to_string(wait.count()) + " ms after the kill");
        JackServer jack(48000, blockSize);
        ASSERT_TRUE(jack.running()) << "jackd did not start";
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
        lumbrel::resetRuntimeStats();
        {
            QuietListener listener;
            AudioController controller(listener);
            ASSERT_EQ(controller.runningDeviceType(), "JACK");
            controller.addSender("Kept", 2);
            ASSERT_TRUE(waitUntil([&] { return controller.pendingEventCount() == 0; }, 10s));
            jack.kill();
            std::this_thread::sleep_for(wait);
        }
        const auto stats = lumbrel::runtimeStats();
        EXPECT_EQ(stats.liveSenders, 0);
        EXPECT_EQ(stats.liveReceivers, 0);
        EXPECT_EQ(stats.destroyCalls, 1);
        EXPECT_EQ(stats.callsAfterDestroy, 0);
        QFile saved(QString::fromStdString(AudioController::defaultConfigPath()));
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << "the routing was not saved";
        EXPECT_TRUE(saved.readAll().contains("\"Kept\"")) << "the last change was not saved";
    }
}

} // namespace lumbrel
