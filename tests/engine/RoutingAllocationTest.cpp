// No routing cycle allocates or starts a thread, however many sources the network holds:
// a crowd of sources grows past the room the source tables start with, every source is
// captured in the polls, and one routed source is carried sample-exact all along. The
// allocations of routing-cycle work are counted by a replaced operator new
// (tests/support/RoutingAllocationCounter.h).

#include "routing/AudioController.h"
#include "tests/support/ControllerSteps.h"
#include "tests/support/ManualClockDevice.h"
#include "tests/support/QuietListener.h"
#include "tests/support/RoutingAllocationCounter.h"
#include "tests/support/RuntimePeers.h"

#include <QFile>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{

namespace
{

using namespace std::chrono_literals;

constexpr int blockSize = 512;

/// The controller on a manual clock, with one source routed to a sender that a tap hears.
class CrowdFixture : public ::testing::Test
{
protected:
    CrowdFixture()
    {
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
        controller = std::make_unique<AudioController>(
            listener, std::make_unique<ManualClockDeviceType>(48000.0, blockSize, device));
    }
    ~CrowdFixture() override
    {
        controller.reset();
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
    }

    size_t receivers() { return controller->receiverSnapshot().size(); }

    /// One routing cycle with a block of the routed source; checks what the sender carried.
    void cycle()
    {
        routed.sendBlock(2, blockSize, sent);
        sent += blockSize;
        device->tick();
        const auto block = tap.next(blockSize);
        if (block.size() != 2 || block[0][0] == 0.0f)
        {
            ASSERT_FALSE(next.has_value()) << "the routed source fell silent";
            return;
        }
        // Source channel 1 on sender channel 0, every sample once and in order.
        if (!next)
            next = static_cast<int64_t>(block[0][0]) - 1 - channelBand;
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ(block[0][static_cast<size_t>(i)], countingSample(1, *next + i))
                << "sample " << i << " of a block";
        *next += blockSize;
        ++carried;
    }

    QuietListener listener;
    ManualClockDevice* device = nullptr;
    std::unique_ptr<AudioController> controller;
    CountingSource routed{"Routed Source"};
    SenderTap tap{"LUMB Sender 2"};
    int64_t sent = 0;
    std::optional<int64_t> next;
    int carried = 0;
};

} // namespace

TEST_F(CrowdFixture, NoCycleAllocatesWhileTheSourcesGrowPastTheTablesFirstRoom)
{
    const auto source = fullName("Routed Source");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (receivers() < 1 && std::chrono::steady_clock::now() < deadline)
    {
        device->tick();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(receivers(), 1u);
    controller->addConnection(source, 1, "LUMB Sender 2", 0);
    ASSERT_TRUE(drainEvents(*controller, *device));
    controller->startSending();
    while (!controller->isSending() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(controller->isSending());
    // The tap is a receiver in this process: the runtime hands it the sender's first frame
    // on the sending thread, which sets up its synchroniser (the tap's own cost, not the
    // routing's). Counting starts once it hears the routed source.
    for (int i = 0; i < 100 && carried == 0; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle());
    ASSERT_GT(carried, 0);

    const auto allocationsBefore = routingCycleAllocations();
    const auto threadStartsBefore = routingCycleThreadStarts();
    // LUMBREL_TRAP_ON_ALLOCATION=1 stops at the first such allocation, for a debugger.
    trapOnRoutingCycleAllocation(std::getenv("LUMBREL_TRAP_ON_ALLOCATION") != nullptr);
    int cycles = 0;

    // The crowd joins in groups, each found by discovery and applied between cycles.
    constexpr size_t crowdSize = 1100;
    constexpr size_t group = 100;
    std::vector<std::unique_ptr<LocalOnlySource>> crowd;
    while (crowd.size() < crowdSize)
    {
        const auto end = std::min(crowd.size() + group, crowdSize);
        while (crowd.size() < end)
            crowd.push_back(
                std::make_unique<LocalOnlySource>("Crowd " + std::to_string(crowd.size())));
        const auto groupDeadline = std::chrono::steady_clock::now() + 30s;
        while (receivers() < 1 + crowd.size() && std::chrono::steady_clock::now() < groupDeadline)
        {
            ASSERT_NO_FATAL_FAILURE(cycle());
            ++cycles;
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(receivers(), 1 + crowd.size());
    }
    // On, past a poll of every source (2 s of device time).
    for (int i = 0; i < 250; ++i, ++cycles)
        ASSERT_NO_FATAL_FAILURE(cycle());

    EXPECT_EQ(routingCycleAllocations() - allocationsBefore, 0u) << "in " << cycles << " cycles";
    EXPECT_EQ(routingCycleThreadStarts() - threadStartsBefore, 0u);
    EXPECT_EQ(controller->captureTaskSnapshot().size(), (1 + crowdSize) / 8 + 1);
    // Every cycle carried the next block (cycle() checks it as it goes).
    EXPECT_GT(carried, cycles) << "the routed source was carried all along";
    std::printf("%d cycles, %zu receivers, %d blocks carried\n", cycles, receivers(), carried);
}

} // namespace lumbrel
